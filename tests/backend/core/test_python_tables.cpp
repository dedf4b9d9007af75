// Differential tests against the tables Python 3.11 wrote (see
// tests/fixtures/pyvalues/generate.py): float and Decimal text, Decimal
// arithmetic, numeric hashes, equality and ordering across kinds, reprs,
// fromisoformat, json.dumps and json.loads.
#include <gtest/gtest.h>

#include <map>

#include "backend/core/big_int.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/pytext.hpp"
#include "pyvalues_table.hpp"

namespace {

using vx::Decimal;
using vx::Value;
using vx::testing::build;
using vx::testing::expect_text_or_error;
using vx::testing::is_error;
using vx::testing::read_table;

// The reference points into the row's own list, so it must not outlive the row; the tests bind it
// inside the loop over the table.
const std::vector<Value>& items(const Value& row) { return row.as_list().items; }
std::string text(const Value& v) { return v.as_string(); }
Decimal dec(const Value& v) { return Decimal::parse(v.as_string()); }

// Columns used here: 1 holds the encoded float, 2 its repr, 3 its str and 4 its text with two
// decimals.
TEST(PythonTables, FloatTextForms) {
  for (const auto& row : read_table("floats.jsonl")) {
    const auto& r = items(row);
    const Value f = build(r[1]);
    // The message shows the encoded cell rather than the built value, so a failure can be found
    // again in the table.
    const std::string context = vx::json::dump(r[1]);
    EXPECT_EQ(vx::py_float_repr(f.as_float()), text(r[2])) << context;
    EXPECT_EQ(vx::py_str(f), text(r[3])) << context;
    EXPECT_EQ(vx::py_format_fixed(f, 2), text(r[4])) << context;
  }
}

// An unlisted name makes at() throw std::out_of_range, so a mode new to the table stops the test
// instead of running under some default.
vx::Rounding rounding_named(const std::string& name) {
  static const std::map<std::string, vx::Rounding> kByName = {
      {"ROUND_HALF_EVEN", vx::Rounding::HalfEven}, {"ROUND_HALF_UP", vx::Rounding::HalfUp},
      {"ROUND_HALF_DOWN", vx::Rounding::HalfDown}, {"ROUND_UP", vx::Rounding::Up},
      {"ROUND_DOWN", vx::Rounding::Down},          {"ROUND_CEILING", vx::Rounding::Ceiling},
      {"ROUND_FLOOR", vx::Rounding::Floor},        {"ROUND_05UP", vx::Rounding::ZeroFiveUp},
  };
  return kByName.at(name);
}

// Column 0 names the operation, its operands follow, and the expected result comes last. The
// branch taken decides how many columns are read.
TEST(PythonTables, DecimalParsingArithmeticAndRounding) {
  for (const auto& row : read_table("decimal.jsonl")) {
    const auto& r = items(row);
    const std::string op = text(r[0]);
    const std::string context = vx::json::dump(row);
    if (op == "parse") {
      // A refused text has only an error to compare, while an accepted one carries a pair: str
      // first, then repr.
      if (is_error(r[2])) {
        expect_text_or_error(r[2], [&] { return Decimal::parse(text(r[1])).to_string(); }, context);
      } else {
        const Decimal d = Decimal::parse(text(r[1]));
        EXPECT_EQ(d.to_string(), text(items(r[2])[0])) << context;
        EXPECT_EQ(vx::py_repr(Value(d)), text(items(r[2])[1])) << context;
      }
    } else if (op == "add" || op == "sub" || op == "mul" || op == "div") {
      // The operands are parsed outside the lambda, so a failure to read them cannot pass for the
      // error the operation itself is expected to raise.
      const Decimal a = dec(r[1]), b = dec(r[2]);
      expect_text_or_error(
          r[3],
          [&] {
            if (op == "add") return a.add(b).to_string();
            if (op == "sub") return a.sub(b).to_string();
            if (op == "mul") return a.mul(b).to_string();
            return a.div(b).to_string();
          },
          context);
    } else if (op == "cmp") {
      // The result must be the very integer in the table, not just a number of the same sign.
      EXPECT_EQ(dec(r[1]).compare(dec(r[2])), r[3].as_int()) << context;
    } else if (op == "quantize") {
      expect_text_or_error(
          r[4], [&] { return dec(r[1]).quantize(dec(r[2]), rounding_named(text(r[3]))).to_string(); }, context);
    } else if (op == "int") {
      // The integer stays a BigInt and is compared as text, so results beyond 64 bits can be
      // checked too.
      expect_text_or_error(r[2], [&] { return dec(r[1]).to_big_int().to_string(); }, context);
    } else if (op == "float") {
      // Texts are compared instead of doubles because == on doubles takes -0.0 for 0.0 and never
      // finds NaN equal to itself.
      EXPECT_EQ(vx::py_float_repr(dec(r[1]).to_double()), text(r[2])) << context;
    } else if (op == "neg") {
      EXPECT_EQ(dec(r[1]).neg().to_string(), text(r[2])) << context;
    } else if (op == "abs") {
      EXPECT_EQ(dec(r[1]).abs().to_string(), text(r[2])) << context;
    } else if (op == "integral") {
      EXPECT_EQ(dec(r[1]).is_integral(), r[2].as_bool()) << context;
    } else if (op == "round") {
      EXPECT_EQ(dec(r[1]).round_to_precision(static_cast<int>(r[2].as_int()), rounding_named(text(r[3]))).to_string(),
                text(r[4]))
          << context;
    } else if (op == "from_float") {
      EXPECT_EQ(Decimal::from_double(build(r[1]).as_float()).to_string(), text(r[2])) << context;
    } else {
      // An operation without a branch fails here, so rows added to the table cannot pass
      // unchecked.
      ADD_FAILURE() << "unknown row " << context;
    }
  }
}

// A float taken as data is the Decimal of its shortest text, as
// Decimal(repr(f)): 0.1 stays 0.1, 1e-07 is 1E-7, the zeros keep their sign.
TEST(PythonTables, FloatAsDecimalOfItsShortestText) {
  for (const auto& row : read_table("float_decimals.jsonl")) {
    const auto& r = items(row);
    EXPECT_EQ(Decimal::from_double_shortest(build(r[1]).as_float()).to_string(), text(r[2])) << vx::json::dump(r[1]);
  }
}

// Blanks around a text send it to the general reader, while the bare text
// may take the quick road for plain cells: both roads must build the same
// Decimal (sign, coefficient, exponent) or refuse alike, on every text of
// the table and on texts at the edges of the quick road.
TEST(PythonTables, DecimalQuickAndGeneralReadersAgree) {
  // The list goes from plain forms to sizes around 64 bits (18446744073709551615 is the largest
  // unsigned value, the next text is one more), then leading zeros, exponents of nine and ten
  // digits, and last malformed texts.
  std::vector<std::string> texts = {"0", "-0", "+0", "0.", ".0", "-.0", "00.00e3", "1", "-1", "+1", "12.5",
                                    "999999999999999999", "9999999999999999999", "10000000000000000000",
                                    "18446744073709551615", "18446744073709551616", "0.9999999999999999999",
                                    "00000000000000000000009999999999999999999.5", "1e999999999", "1e-999999999",
                                    "1e1000000000", "1e0000000001", "123.456E-7", "5e", "5e+", "e5", ".", "+", "-",
                                    "1.2.3", "1e5e5", "--5", "5-", "1,5"};
  for (const auto& row : read_table("decimal.jsonl")) {
    if (text(items(row)[0]) == "parse") texts.push_back(text(items(row)[1]));
  }
  // Puts all that can differ into one string, so a single comparison covers it. For 12.5 that is
  // the str, the repr and then +125e-1. A refusal becomes a fixed word, so two refusals count as
  // agreement.
  auto outcome = [](const std::string& t) -> std::string {
    Decimal d;
    if (!Decimal::try_parse(t, d)) return "refused";
    return d.to_string() + " " + vx::py_repr(Value(d)) + " " + (d.is_negative() ? "-" : "+") + d.coefficient_digits() +
           "e" + std::to_string(d.exponent());
  };
  for (const std::string& t : texts) {
    EXPECT_EQ(outcome(t), outcome(" " + t + " ")) << vx::py_repr_string(t);
  }
}

// The outcome of a < b as the table writes it: a bool or an error.
void expect_less(const Value& a, const Value& b, const Value& expected, const std::string& context) {
  if (is_error(expected)) {
    // Any vx::Error is caught and only its message compared; the error's class is not checked
    // here.
    try {
      (void)(a < b);
      ADD_FAILURE() << context << ": expected " << vx::testing::error_message(expected);
    } catch (const vx::Error& e) {
      EXPECT_EQ(std::string(e.what()), vx::testing::error_message(expected)) << context;
    }
    // Without this return, an expected error would go on to the check below and be read as a bool.
    return;
  }
  // An exception here is reported with the row's context, and the remaining rows still run.
  try {
    EXPECT_EQ(a < b, expected.as_bool()) << context;
  } catch (const std::exception& e) {
    ADD_FAILURE() << context << ": unexpected " << e.what();
  }
}

TEST(PythonTables, HashesEqualityAndOrderingAcrossKinds) {
  for (const auto& row : read_table("numbers.jsonl")) {
    const auto& r = items(row);
    const std::string context = vx::json::dump(row);
    if (text(r[0]) == "hash") {
      // The cast makes the comparison signed, since Python's hashes can be negative: hash(-1) is
      // -2.
      EXPECT_EQ(static_cast<std::int64_t>(build(r[1]).hash()), r[2].as_int()) << context;
      // Hash rows end at column 2, so they must not reach the comparisons below, which read up to
      // column 5.
      continue;
    }
    const Value a = build(r[1]), b = build(r[2]);
    // Equality has one expected answer for both directions, while each direction of < has its own
    // column, because the answers, or the errors, can differ.
    EXPECT_EQ(a == b, r[3].as_bool()) << context;
    EXPECT_EQ(b == a, r[3].as_bool()) << context;
    expect_less(a, b, r[4], context + " a<b");
    expect_less(b, a, r[5], context + " b<a");
  }
}

TEST(PythonTables, ReprAndStrOfEveryKind) {
  for (const auto& row : read_table("text.jsonl")) {
    const auto& r = items(row);
    const std::string op = text(r[0]);
    const std::string context = vx::json::dump(row).substr(0, 200);
    if (op == "repr_str") {
      EXPECT_EQ(vx::py_repr_string(text(r[1])), text(r[2])) << context;
      EXPECT_EQ(vx::py_isprintable(text(r[1])), r[3].as_bool()) << context;
    } else if (op == "repr_bytes") {
      // Bytes are stored as a list of integers, because JSON strings hold text and not raw bytes.
      // A value above 127 keeps its bit pattern in the cast to char.
      std::string bytes;
      for (const auto& x : items(r[1])) bytes.push_back(static_cast<char>(x.as_int()));
      EXPECT_EQ(vx::py_repr_bytes(bytes), text(r[2])) << context;
    } else if (op == "value") {
      const Value v = build(r[1]);
      EXPECT_EQ(vx::py_repr(v), text(r[2])) << context;
      EXPECT_EQ(vx::py_str(v), text(r[3])) << context;
    } else if (op == "fixed2") {
      EXPECT_EQ(vx::py_format_fixed(build(r[1]), 2), text(r[2])) << context;
    } else {
      ADD_FAILURE() << "unknown row " << context;
    }
  }
}

TEST(PythonTables, FromIsoFormat) {
  for (const auto& row : read_table("isoformat.jsonl")) {
    const auto& r = items(row);
    const std::string kind = text(r[0]);
    const std::string input = text(r[1]);
    const std::string context = vx::json::dump(row);
    // Any kind other than date and time is read as a datetime. The result is turned into its repr,
    // so all three types are compared as text.
    auto parse = [&]() -> std::string {
      if (kind == "date") return vx::py_repr(Value(vx::date_fromisoformat(input)));
      if (kind == "time") return vx::py_repr(Value(vx::time_fromisoformat(input)));
      return vx::py_repr(Value(vx::datetime_fromisoformat(input)));
    };
    if (is_error(r[2])) {
      expect_text_or_error(r[2], parse, context);
    } else {
      // The expected value is built and turned into its repr too, then wrapped in a Value because
      // the helper takes its expectation in the form of a table cell.
      expect_text_or_error(Value(vx::py_repr(build(r[2]))), parse, context);
    }
  }
}

// at() throws KeyError for a missing key, so each row must carry every option, with None where it
// has no value.
vx::json::WriteOptions write_options(const vx::ValueMap& o) {
  vx::json::WriteOptions w;
  const Value& indent = o.at(Value("indent"));
  // None needs a number of its own, because an indent of 0 still breaks lines in Python.
  w.indent = indent.is_none() ? -1 : static_cast<int>(indent.as_int());
  w.ensure_ascii = o.at(Value("ensure_ascii")).as_bool();
  w.sort_keys = o.at(Value("sort_keys")).as_bool();
  w.allow_nan = o.at(Value("allow_nan")).as_bool();
  const Value& seps = o.at(Value("separators"));
  // With None the separators keep the defaults of WriteOptions. Otherwise the pair is in Python's
  // order, item separator first.
  if (!seps.is_none()) {
    w.item_separator = seps.as_list().items[0].as_string();
    w.key_separator = seps.as_list().items[1].as_string();
  }
  return w;
}

TEST(PythonTables, JsonDumps) {
  for (const auto& row : read_table("json_dumps.jsonl")) {
    const auto& r = items(row);
    const std::string context = vx::json::dump(r[1]).substr(0, 80) + " " + vx::json::dump(r[2]);
    const Value v = build(r[1]);
    // Value and options are built before the lambda, so an error in reading the row is not taken
    // for one raised by the dump.
    const auto options = write_options(r[2].as_map());
    expect_text_or_error(r[3], [&] { return vx::json::dump(v, options); }, context);
  }
}

TEST(PythonTables, JsonLoads) {
  for (const auto& row : read_table("json_loads.jsonl")) {
    const auto& r = items(row);
    const std::string context = vx::json::dump(r[1]);
    // The cell is itself a JSON string holding JSON text: text() gives the inner document, which
    // is then parsed.
    auto parse = [&] { return vx::py_repr(vx::json::parse(text(r[1]))); };
    if (is_error(r[2])) {
      expect_text_or_error(r[2], parse, context);
    } else {
      // Comparing reprs is stricter than comparing values: 1 and 1.0 are equal as values but
      // differ as text, and NaN equals itself only as text.
      expect_text_or_error(Value(vx::py_repr(build(r[2]))), parse, context);
    }
  }
}

}  // namespace
