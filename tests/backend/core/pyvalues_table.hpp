/*
 * Turns files of one JSON document per line into expectations for the value tests. read_table()
 * gives one Value per line, build() recursively turns a tagged map into the typed Value it
 * describes, and expect_text_or_error() runs a callable and compares its text or its error with
 * the row. A tagged map holds the type name under "t" and the payload under "v"; an expected error
 * is a map with an "error" key. Problems are reported as gtest failures of the running test.
 */
#pragma once
// Reads the committed tables of tests/fixtures/pyvalues (written once by its
// generate.py with Python 3.11) and rebuilds the tagged values they hold.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "backend/core/big_int.hpp"
#include "backend/core/json.hpp"
#include "backend/core/value.hpp"
#include "backend/core/value_map.hpp"

namespace vx::testing {

inline std::vector<Value> read_table(const std::string& name) {
  std::ifstream in(std::string(VX_FIXTURES_DIR) + "/pyvalues/" + name);
  // EXPECT is used because ASSERT needs a function returning void. After a missing file the loop
  // reads nothing, so the check for empty rows fails as well.
  EXPECT_TRUE(in.good()) << name;
  std::vector<Value> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) rows.push_back(json::parse(line));
  }
  EXPECT_FALSE(rows.empty()) << name;
  return rows;
}

inline double float_from_tag(const std::string& s) {
  if (s == "nan") return NAN;
  if (s == "inf") return HUGE_VAL;
  if (s == "-inf") return -HUGE_VAL;
  // float.hex: [-]0x<h>.<hhh>p<exp>
  std::string_view v = s;
  bool neg = false;
  if (v[0] == '-') {
    neg = true;
    v.remove_prefix(1);
  }
  // The 0x has to go because from_chars in hex format takes no prefix and would stop at the x,
  // having read 0. For "-0x1.8p+1" the sign goes first, then "1.8p+1" reads as 3.0 and the result
  // is -3.0.
  v.remove_prefix(2);
  double d = 0;
  std::from_chars(v.data(), v.data() + v.size(), d, std::chars_format::hex);
  // Negating the parsed number also keeps the sign of zero: "-0x0.0p+0" gives -0.0.
  return neg ? -d : d;
}

inline std::optional<UtcOffset> offset_from_tag(const Value& v) {
  // None means no offset at all, which is different from an offset of 0.
  if (v.is_none()) return std::nullopt;
  return UtcOffset{v.as_int()};
}

inline std::uint8_t u8(const Value& v) { return static_cast<std::uint8_t>(v.as_int()); }

// The tagged form of generate.py back into a Value.
inline Value build(const Value& t) {
  if (t.is_list()) {
    std::vector<Value> items;
    for (const auto& x : t.as_list().items) items.push_back(build(x));
    return Value::list(std::move(items));
  }
  // Scalars other than the tagged kinds stand for themselves. A map is read as a tag from here on,
  // so a real dict must come in its tagged form.
  if (!t.is_map()) return t;
  const std::string& tag = t.as_map().at(Value("t")).as_string();
  const Value& v = t.as_map().at(Value("v"));
  if (tag == "float") return Value(float_from_tag(v.as_string()));
  if (tag == "decimal") return Value(Decimal::parse(v.as_string()));
  if (tag == "tuple" || tag == "set" || tag == "frozenset") {
    std::vector<Value> items;
    for (const auto& x : v.as_list().items) items.push_back(build(x));
    SeqKind k = tag == "tuple" ? SeqKind::Tuple : tag == "set" ? SeqKind::Set : SeqKind::FrozenSet;
    return Value::list(std::move(items), k);
  }
  if (tag == "dict") {
    Value m = Value::map();
    // The payload is a list of [key, value] pairs because JSON object keys can only be strings.
    // Both halves go through build(), so a key may itself be a tuple or a float.
    for (const auto& kv : v.as_list().items) m.as_map().set(build(kv.as_list().items[0]), build(kv.as_list().items[1]));
    return m;
  }
  if (tag == "bytes") {
    Bytes b;
    for (const auto& x : v.as_list().items) b.data.push_back(static_cast<char>(x.as_int()));
    return Value(b);
  }
  // The remaining tags store their parts in a fixed order and are read by index.
  const auto& f = v.as_list().items;
  if (tag == "date") return Value(Date{static_cast<std::int32_t>(f[0].as_int()), u8(f[1]), u8(f[2])});
  if (tag == "time") {
    return Value(Time{u8(f[0]), u8(f[1]), u8(f[2]), static_cast<std::uint32_t>(f[3].as_int()), offset_from_tag(f[4])});
  }
  if (tag == "datetime") {
    DateTime d;
    d.date = Date{static_cast<std::int32_t>(f[0].as_int()), u8(f[1]), u8(f[2])};
    d.hour = u8(f[3]);
    d.minute = u8(f[4]);
    d.second = u8(f[5]);
    d.microsecond = static_cast<std::uint32_t>(f[6].as_int());
    d.offset = offset_from_tag(f[7]);
    return Value(d);
  }
  if (tag == "timedelta") {
    return Value(Duration{f[0].as_int(), static_cast<std::int32_t>(f[1].as_int()), static_cast<std::int32_t>(f[2].as_int())});
  }
  ADD_FAILURE() << "unknown tag " << tag;
  // ADD_FAILURE does not stop the test, so a placeholder value lets the caller carry on.
  return Value();
}

inline bool is_error(const Value& expected) { return expected.is_map() && expected.as_map().find("error") != nullptr; }

inline std::string error_kind(const Value& expected) { return expected.as_map().at(Value("error")).as_string(); }
inline std::string error_message(const Value& expected) { return expected.as_map().at(Value("message")).as_string(); }

// Our error kind for the Python exception class a table names.
inline std::string vx_kind_for(const std::string& py_kind) {
  // These are the names of Python's decimal signals; a name without an entry here is taken to be
  // the same on both sides.
  if (py_kind == "InvalidOperation") return "ValueError";
  if (py_kind == "DivisionByZero") return "ZeroDivisionError";
  if (py_kind == "Overflow") return "OverflowError";
  return py_kind;
}

// Runs `f` against a table row's expectation: either its text, or an error
// whose message must match (the kind is checked by the caller's mapping).
template <typename F>
void expect_text_or_error(const Value& expected, F&& f, const std::string& context) {
  // Only vx::Error counts as the expected failure here. In the text case below, a std::exception
  // of whatever type is reported together with the row's context.
  if (is_error(expected)) {
    try {
      std::string got = f();
      ADD_FAILURE() << context << ": expected " << error_kind(expected) << " '" << error_message(expected)
                    << "', got " << got;
    } catch (const vx::Error& e) {
      EXPECT_EQ(std::string(e.what()), error_message(expected)) << context;
      EXPECT_EQ(std::string(e.kind()), vx_kind_for(error_kind(expected))) << context;
    }
    return;
  }
  try {
    EXPECT_EQ(f(), expected.as_string()) << context;
  } catch (const std::exception& e) {
    ADD_FAILURE() << context << ": unexpected error " << e.what();
  }
}

}  // namespace vx::testing
