#pragma once
// vx::Value: the one dynamic value of the data plane (record cells,
// variables, JSON documents, values crossing into Python).
//
// Semantics follow Python, because formulas, cache keys and key matching are
// specified in Python's terms: 1 == 1.0 == True, "5" != 5, hash(1) ==
// hash(1.0) == hash(Decimal(1)), and None, 0, "", [] and {} are false.
//
// Lists and maps are shared by reference, like Python's: copying a Value that
// holds a list copies the handle, not the items. Use `deep_copy` for a copy.
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "backend/core/decimal.hpp"
#include "backend/core/temporal.hpp"

namespace vx {

class BigInt;          // arbitrary-precision integer (big_int.hpp)
class ValueMap;        // insertion-ordered map (value_map.hpp)
class NormalisedPrice; // amount with an ISO 4217 code (data types)

struct NoneValue {
  friend bool operator==(NoneValue, NoneValue) { return true; }
};

struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

class Value;

// How a sequence came to us: Python keeps tuples and sets apart from lists,
// and a round trip through Python must give back the same kind.
enum class SeqKind : std::uint8_t { List, Tuple, Set, FrozenSet };

struct ValueList {
  std::vector<Value> items;
  SeqKind kind = SeqKind::List;
};

// A reference to something that is not plain data: a system object passed
// to user code, or a Python object without a Value form. Equality is
// identity unless the object says otherwise.
class ObjectBase {
 public:
  virtual ~ObjectBase() = default;
  [[nodiscard]] virtual std::string type_name() const = 0;
  [[nodiscard]] virtual std::string repr() const = 0;
  [[nodiscard]] virtual std::string str() const { return repr(); }
  [[nodiscard]] virtual bool equals(const ObjectBase& other) const { return this == &other; }
  [[nodiscard]] virtual std::size_t hash() const;
  [[nodiscard]] virtual bool truthy() const { return true; }
};

enum class ValueKind : std::uint8_t {
  None,
  Bool,
  Int,
  BigInt,
  Float,
  Decimal,
  String,
  Bytes,
  Date,
  Time,
  DateTime,
  Duration,
  List,
  Map,
  Price,
  Object,
};

[[nodiscard]] const char* value_kind_name(ValueKind kind) noexcept;

class Value {
 public:
  using List = std::shared_ptr<ValueList>;
  using Map = std::shared_ptr<ValueMap>;
  using BigPtr = std::shared_ptr<const BigInt>;
  using PricePtr = std::shared_ptr<const NormalisedPrice>;
  using ObjectPtr = std::shared_ptr<ObjectBase>;

  Value() noexcept : v_(NoneValue{}) {}
  Value(std::nullptr_t) noexcept : v_(NoneValue{}) {}
  Value(NoneValue) noexcept : v_(NoneValue{}) {}
  Value(bool b) noexcept : v_(b) {}
  Value(int i) noexcept : v_(static_cast<std::int64_t>(i)) {}
  Value(long i) noexcept : v_(static_cast<std::int64_t>(i)) {}
  Value(long long i) noexcept : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned i) noexcept : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) noexcept : v_(d) {}
  Value(Decimal d) noexcept : v_(std::move(d)) {}
  Value(std::string s) noexcept : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Bytes b) noexcept : v_(std::move(b)) {}
  Value(Date d) noexcept : v_(d) {}
  Value(Time t) noexcept : v_(t) {}
  Value(DateTime dt) noexcept : v_(dt) {}
  Value(Duration d) noexcept : v_(d) {}
  Value(List l) noexcept : v_(std::move(l)) {}
  Value(Map m) noexcept : v_(std::move(m)) {}
  Value(BigPtr b) noexcept : v_(std::move(b)) {}
  Value(PricePtr p) noexcept : v_(std::move(p)) {}
  Value(ObjectPtr o) noexcept : v_(std::move(o)) {}
  // Unsigned 64-bit values beyond int64 become big integers.
  static Value from_uint64(std::uint64_t u);
  // A big integer that fits int64 is stored as Int (one canonical form).
  static Value from_big(BigInt b);

  // Text that its reader has already checked to be strict UTF-8 (no lone
  // surrogate, no byte that is not UTF-8), so that a write need not scan
  // it again. Copies keep the mark; any other text is unmarked, and a
  // marked value compares, hashes and converts as the same unmarked text.
  static Value checked_utf8(std::string s) noexcept {
    Value v(std::move(s));
    v.checked_utf8_ = true;
    return v;
  }
  static Value checked_utf8(std::string_view s) { return checked_utf8(std::string(s)); }

  static Value list(std::vector<Value> items = {}, SeqKind kind = SeqKind::List);
  static Value map();  // empty ordered map

  [[nodiscard]] ValueKind kind() const noexcept { return static_cast<ValueKind>(v_.index()); }
  [[nodiscard]] bool is_none() const noexcept { return kind() == ValueKind::None; }
  [[nodiscard]] bool is_bool() const noexcept { return kind() == ValueKind::Bool; }
  [[nodiscard]] bool is_int() const noexcept { return kind() == ValueKind::Int; }
  [[nodiscard]] bool is_big_int() const noexcept { return kind() == ValueKind::BigInt; }
  // int in Python's sense: Int or BigInt (bool excluded).
  [[nodiscard]] bool is_integer() const noexcept { return is_int() || is_big_int(); }
  [[nodiscard]] bool is_float() const noexcept { return kind() == ValueKind::Float; }
  [[nodiscard]] bool is_decimal() const noexcept { return kind() == ValueKind::Decimal; }
  // Python's numbers.Number without bool: int, float, Decimal.
  [[nodiscard]] bool is_number() const noexcept { return is_integer() || is_float() || is_decimal(); }
  [[nodiscard]] bool is_string() const noexcept { return kind() == ValueKind::String; }
  [[nodiscard]] bool is_bytes() const noexcept { return kind() == ValueKind::Bytes; }
  [[nodiscard]] bool is_date() const noexcept { return kind() == ValueKind::Date; }
  [[nodiscard]] bool is_time() const noexcept { return kind() == ValueKind::Time; }
  [[nodiscard]] bool is_datetime() const noexcept { return kind() == ValueKind::DateTime; }
  [[nodiscard]] bool is_duration() const noexcept { return kind() == ValueKind::Duration; }
  [[nodiscard]] bool is_list() const noexcept { return kind() == ValueKind::List; }
  [[nodiscard]] bool is_map() const noexcept { return kind() == ValueKind::Map; }
  [[nodiscard]] bool is_price() const noexcept { return kind() == ValueKind::Price; }
  [[nodiscard]] bool is_object() const noexcept { return kind() == ValueKind::Object; }
  // Text made by checked_utf8 (or copied from such a value).
  [[nodiscard]] bool is_checked_utf8() const noexcept { return checked_utf8_ && is_string(); }

  // Accessors throw vx::TypeError naming the expected and actual kinds.
  [[nodiscard]] bool as_bool() const;
  [[nodiscard]] std::int64_t as_int() const;
  [[nodiscard]] const BigInt& as_big_int() const;
  [[nodiscard]] double as_float() const;
  [[nodiscard]] const Decimal& as_decimal() const;
  [[nodiscard]] const std::string& as_string() const;
  [[nodiscard]] const Bytes& as_bytes() const;
  [[nodiscard]] const Date& as_date() const;
  [[nodiscard]] const Time& as_time() const;
  [[nodiscard]] const DateTime& as_datetime() const;
  [[nodiscard]] const Duration& as_duration() const;
  [[nodiscard]] ValueList& as_list() const;
  [[nodiscard]] ValueMap& as_map() const;
  [[nodiscard]] const NormalisedPrice& as_price() const;
  [[nodiscard]] const ObjectPtr& as_object() const;
  [[nodiscard]] const List& list_ptr() const;
  [[nodiscard]] const Map& map_ptr() const;
  [[nodiscard]] const PricePtr& price_ptr() const;

  // Python's truth value.
  [[nodiscard]] bool truthy() const;
  // Python's hash (consistent with ==; numbers hash as Python hashes them).
  // Throws TypeError("unhashable type: 'list'") for lists, maps and sets.
  [[nodiscard]] std::size_t hash() const;
  // Python's ==.
  friend bool operator==(const Value& a, const Value& b);
  // Python's <; throws TypeError("'<' not supported between instances of
  // 'str' and 'int'") for kinds Python cannot order.
  friend bool operator<(const Value& a, const Value& b);
  // Python's type name of the value: "NoneType", "int", "str", "Decimal", ...
  [[nodiscard]] std::string type_name() const;

  // Independent copy of nested lists and maps.
  [[nodiscard]] Value deep_copy() const;

  using Storage = std::variant<NoneValue, bool, std::int64_t, BigPtr, double, Decimal, std::string, Bytes, Date,
                               Time, DateTime, Duration, List, Map, PricePtr, ObjectPtr>;
  [[nodiscard]] const Storage& storage() const noexcept { return v_; }

 private:
  [[no_unique_address]] Storage v_;
  // Kept in the variant's tail padding (no_unique_address lets it go
  // there), so a Value stays the size of its variant.
  bool checked_utf8_ = false;
};

struct ValueHash {
  std::size_t operator()(const Value& v) const { return v.hash(); }
};

}  // namespace vx
