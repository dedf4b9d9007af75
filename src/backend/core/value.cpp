/*
 * Gives a dynamically typed value Python's behaviour: checked access to what it holds, truth,
 * hashing, equality, ordering and deep copies. The accessors throw TypeError on a wrong kind, and
 * the other operations switch on the kind first and then read through them. Numbers of different
 * kinds compare by amount, so hashing must give equal numbers the same result; a change to
 * equality needs the matching change in the hash. Lists, tuples and both set kinds share one
 * storage type and are told apart by a tag. Containers are held by shared pointer, so a write
 * through one value shows in its copies until deep_copy separates them.
 */
#include "backend/core/value.hpp"

#include <cmath>
#include <functional>
#include <unordered_map>

#include "backend/core/big_int.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/normalised_price.hpp"
#include "backend/core/value_map.hpp"

namespace vx {

namespace {

constexpr std::uint64_t kHashModulus = (std::uint64_t{1} << 61) - 1;
constexpr int kHashBits = 61;

// Python's integer hash: the magnitude modulo 2^61 - 1 with the sign put back. 2^61 - 1 itself
// hashes to 0 and 2^61 to 1.
std::int64_t int_hash(std::int64_t v) {
  // The negation is done unsigned because -INT64_MIN does not fit the signed type. Its magnitude
  // here is 2^63, which leaves 4, so the hash is -4.
  std::uint64_t m = v < 0 ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
  auto h = static_cast<std::int64_t>(m % kHashModulus);
  if (v < 0) h = -h;
  // CPython reserves -1 as an error result, so -1 hashes as -2. The two integers then collide, and
  // equality tells them apart.
  return h == -1 ? -2 : h;
}

// CPython's _Py_HashDouble, so that hash(2.0) == hash(2) == hash(Decimal(2)).
std::int64_t float_hash(double v) {
  if (std::isinf(v)) return v > 0 ? 314159 : -314159;
  // A NaN equals nothing in operator==, so one shared hash for all of them can only cause
  // collisions.
  if (std::isnan(v)) return 0;
  int e = 0;
  double m = std::frexp(v, &e);
  int sign = 1;
  if (m < 0) {
    sign = -1;
    m = -m;
  }
  std::uint64_t x = 0;
  // Each round rotates x by 28 bits within 61, which multiplies it by 2^28 modulo 2^61 - 1, and
  // adds the next 28 bits of the mantissa. A double has 53 of them, so two rounds at most empty m;
  // zero skips the loop and hashes to 0.
  while (m != 0) {
    x = ((x << 28) & kHashModulus) | x >> (kHashBits - 28);
    m *= 268435456.0;
    e -= 28;
    auto y = static_cast<std::uint64_t>(m);
    m -= static_cast<double>(y);
    x += y;
    if (x >= kHashModulus) x -= kHashModulus;
  }
  // Since 2^61 is 1 under the modulus, the exponent can be brought into 0..60, and a negative one
  // wraps: -1 becomes 60. For 2.0 the loop leaves x = 2^27 and e = -26; e becomes 35, and the
  // rotation below turns x into 2, the hash of the integer 2.
  e = e >= 0 ? e % kHashBits : kHashBits - 1 - ((-1 - e) % kHashBits);
  x = ((x << e) & kHashModulus) | x >> (kHashBits - e);
  auto h = static_cast<std::int64_t>(x) * sign;
  return h == -1 ? -2 : h;
}

// MurmurHash3's 64-bit finaliser. Each step can be undone, so different inputs stay different
// while close ones are spread over all the bits.
std::size_t mix(std::size_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

bool is_numeric_kind(ValueKind k) {
  return k == ValueKind::Bool || k == ValueKind::Int || k == ValueKind::BigInt || k == ValueKind::Float ||
         k == ValueKind::Decimal;
}

// Callers pass numeric kinds only, so the default case means Decimal; another kind would throw
// from as_decimal.
Decimal exact_decimal(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Bool: return Decimal::from_int(v.as_bool() ? 1 : 0);
    case ValueKind::Int: return Decimal::from_int(v.as_int());
    case ValueKind::BigInt: return Decimal::from_big(v.as_big_int());
    case ValueKind::Float: return Decimal::from_double(v.as_float());
    default: return v.as_decimal();
  }
}

// For Bool and Int only: as_int throws on a BigInt, so callers check the kind first.
std::int64_t small_int(const Value& v) { return v.is_bool() ? (v.as_bool() ? 1 : 0) : v.as_int(); }

// Python's exact comparison across bool, int, float and Decimal; nullopt
// when a NaN makes the pair unordered.
std::optional<int> numeric_compare(const Value& a, const Value& b) {
  // Cheap comparisons come first. A pair goes on to Decimal only when neither integers nor doubles
  // can settle it exactly.
  const ValueKind ka = a.kind(), kb = b.kind();
  const bool a_small = ka == ValueKind::Bool || ka == ValueKind::Int;
  const bool b_small = kb == ValueKind::Bool || kb == ValueKind::Int;
  if (a_small && b_small) {
    std::int64_t x = small_int(a), y = small_int(b);
    return x == y ? 0 : (x < y ? -1 : 1);
  }
  // Integers up to 2^53 in magnitude convert to double exactly.
  auto exact_in_double = [](std::int64_t i) { return i >= -(std::int64_t{1} << 53) && i <= (std::int64_t{1} << 53); };
  auto cmp_double = [](double x, double y) -> std::optional<int> {
    if (std::isnan(x) || std::isnan(y)) return std::nullopt;
    return x == y ? 0 : (x < y ? -1 : 1);
  };
  if (ka == ValueKind::Float && kb == ValueKind::Float) return cmp_double(a.as_float(), b.as_float());
  // Beyond 2^53 the cast could round: 9007199254740993 would become 9007199254740992.0 and wrongly
  // equal that float. Such pairs fall through to the Decimal comparison.
  if (a_small && kb == ValueKind::Float && exact_in_double(small_int(a))) {
    return cmp_double(static_cast<double>(small_int(a)), b.as_float());
  }
  if (b_small && ka == ValueKind::Float && exact_in_double(small_int(b))) {
    return cmp_double(a.as_float(), static_cast<double>(small_int(b)));
  }
  // Two small integers were answered above, so at least one side is a BigInt here and the other is
  // widened to match.
  if ((ka == ValueKind::BigInt || a_small) && (kb == ValueKind::BigInt || b_small)) {
    BigInt x = a.is_big_int() ? a.as_big_int() : BigInt(small_int(a));
    BigInt y = b.is_big_int() ? b.as_big_int() : BigInt(small_int(b));
    return x.compare(y);
  }
  // A float NaN is settled before the conversion; a Decimal NaN is found after it.
  if ((ka == ValueKind::Float && std::isnan(a.as_float())) || (kb == ValueKind::Float && std::isnan(b.as_float()))) {
    return std::nullopt;
  }
  Decimal x = exact_decimal(a), y = exact_decimal(b);
  if (x.is_nan() || y.is_nan()) return std::nullopt;
  return x.compare(y);
}

bool is_decimal_nan(const Value& v) { return v.is_decimal() && v.as_decimal().is_nan(); }

[[noreturn]] void unorderable(const Value& a, const Value& b) {
  throw TypeError("'<' not supported between instances of '" + a.type_name() + "' and '" + b.type_name() + "'");
}

const char* seq_type_name(SeqKind k) {
  switch (k) {
    case SeqKind::List: return "list";
    case SeqKind::Tuple: return "tuple";
    case SeqKind::Set: return "set";
    case SeqKind::FrozenSet: return "frozenset";
  }
  return "list";
}

bool is_set_kind(SeqKind k) { return k == SeqKind::Set || k == SeqKind::FrozenSet; }

// A linear search by operator==, so the items need not be hashable.
bool set_contains(const ValueList& s, const Value& v) {
  for (const auto& item : s.items) {
    if (item == v) return true;
  }
  return false;
}

// a is a subset of b.
bool set_subset(const ValueList& a, const ValueList& b) {
  // The count can rule out inclusion only if a set lists no item twice: items 1, 1 against 1 would
  // be refused, though each of them is present.
  if (a.items.size() > b.items.size()) return false;
  // As a has no more items than b, the nested scan makes at most 15 * 15 = 225 comparisons. Larger
  // sets are looked up through an index built from b.
  if (b.items.size() < 16) {
    for (const auto& item : a.items) {
      if (!set_contains(b, item)) return false;
    }
    return true;
  }
  ValueMap index;
  for (const auto& item : b.items) index.set(item, Value());
  for (const auto& item : a.items) {
    if (!index.contains(item)) return false;
  }
  return true;
}

// Being noreturn, it lets the accessors end without a return value. `expected` is a Python type
// name, as in "expected str, got int".
[[noreturn]] void wrong_kind(const char* expected, const Value& v) {
  throw TypeError(std::string("expected ") + expected + ", got " + v.type_name());
}

}  // namespace

// Hashing by address fits objects that are equal only to themselves. Where equals() accepts two
// distinct objects, they need a hash that agrees, or look-ups miss.
std::size_t ObjectBase::hash() const { return std::hash<const void*>()(this); }

// Names the storage kind, unlike type_name: a BigInt is "big_int" here and "int" there, and a
// tuple or set is "list".
const char* value_kind_name(ValueKind kind) noexcept {
  switch (kind) {
    case ValueKind::None: return "none";
    case ValueKind::Bool: return "bool";
    case ValueKind::Int: return "int";
    case ValueKind::BigInt: return "big_int";
    case ValueKind::Float: return "float";
    case ValueKind::Decimal: return "decimal";
    case ValueKind::String: return "string";
    case ValueKind::Bytes: return "bytes";
    case ValueKind::Date: return "date";
    case ValueKind::Time: return "time";
    case ValueKind::DateTime: return "datetime";
    case ValueKind::Duration: return "duration";
    case ValueKind::List: return "list";
    case ValueKind::Map: return "map";
    case ValueKind::Price: return "price";
    case ValueKind::Object: return "object";
  }
  return "unknown";
}

// Int is used as far as it reaches: 9223372036854775807 stays an Int, and one more becomes a
// BigInt.
Value Value::from_uint64(std::uint64_t u) {
  if (u <= static_cast<std::uint64_t>(INT64_MAX)) return Value(static_cast<long long>(u));
  return Value(std::make_shared<const BigInt>(BigInt::from_uint64(u)));
}

// A big result that fits 64 bits goes back to Int, so a number made here has the same kind as one
// made from a plain integer.
Value Value::from_big(BigInt b) {
  if (b.fits_int64()) return Value(static_cast<long long>(b.to_int64()));
  return Value(std::make_shared<const BigInt>(std::move(b)));
}

// The items are stored as given. For a set kind the caller must already have dropped duplicates,
// since set comparison relies on the item count.
Value Value::list(std::vector<Value> items, SeqKind kind) {
  auto l = std::make_shared<ValueList>();
  l->items = std::move(items);
  l->kind = kind;
  return Value(std::move(l));
}

Value Value::map() { return Value(std::make_shared<ValueMap>()); }

bool Value::as_bool() const {
  if (const bool* b = std::get_if<bool>(&v_)) return *b;
  wrong_kind("bool", *this);
}
// No conversion takes place: a Bool or BigInt throws here, although Python counts both as int.
std::int64_t Value::as_int() const {
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  wrong_kind("int", *this);
}
const BigInt& Value::as_big_int() const {
  if (const auto* b = std::get_if<BigPtr>(&v_)) return **b;
  wrong_kind("int", *this);
}
double Value::as_float() const {
  if (const auto* d = std::get_if<double>(&v_)) return *d;
  wrong_kind("float", *this);
}
const Decimal& Value::as_decimal() const {
  if (const auto* d = std::get_if<Decimal>(&v_)) return *d;
  wrong_kind("Decimal", *this);
}
// The reference points into this Value, so it must not outlive it or be kept across an assignment
// to it.
const std::string& Value::as_string() const {
  if (const auto* s = std::get_if<std::string>(&v_)) return *s;
  wrong_kind("str", *this);
}
const Bytes& Value::as_bytes() const {
  if (const auto* b = std::get_if<Bytes>(&v_)) return *b;
  wrong_kind("bytes", *this);
}
const Date& Value::as_date() const {
  if (const auto* d = std::get_if<Date>(&v_)) return *d;
  wrong_kind("date", *this);
}
const Time& Value::as_time() const {
  if (const auto* t = std::get_if<Time>(&v_)) return *t;
  wrong_kind("time", *this);
}
const DateTime& Value::as_datetime() const {
  if (const auto* d = std::get_if<DateTime>(&v_)) return *d;
  wrong_kind("datetime", *this);
}
const Duration& Value::as_duration() const {
  if (const auto* d = std::get_if<Duration>(&v_)) return *d;
  wrong_kind("timedelta", *this);
}
// Const covers the pointer, not the container: the list can be changed through a const Value, and
// the change reaches the other Values sharing it.
ValueList& Value::as_list() const { return *list_ptr(); }
ValueMap& Value::as_map() const { return *map_ptr(); }
const NormalisedPrice& Value::as_price() const { return *price_ptr(); }
const Value::ObjectPtr& Value::as_object() const {
  if (const auto* o = std::get_if<ObjectPtr>(&v_)) return *o;
  wrong_kind("object", *this);
}
const Value::List& Value::list_ptr() const {
  if (const auto* l = std::get_if<List>(&v_)) return *l;
  wrong_kind("list", *this);
}
const Value::Map& Value::map_ptr() const {
  if (const auto* m = std::get_if<Map>(&v_)) return *m;
  wrong_kind("dict", *this);
}
const Value::PricePtr& Value::price_ptr() const {
  if (const auto* p = std::get_if<PricePtr>(&v_)) return *p;
  wrong_kind("NormalisedPrice", *this);
}

bool Value::truthy() const {
  switch (kind()) {
    case ValueKind::None: return false;
    case ValueKind::Bool: return as_bool();
    case ValueKind::Int: return as_int() != 0;
    case ValueKind::BigInt: return !as_big_int().is_zero();
    case ValueKind::Float: return as_float() != 0.0;  // NaN is true, as in Python
    case ValueKind::Decimal: return !as_decimal().is_zero();
    case ValueKind::String: return !as_string().empty();
    case ValueKind::Bytes: return !as_bytes().data.empty();
    case ValueKind::Duration: return as_duration() != Duration{};
    case ValueKind::List: return !as_list().items.empty();
    case ValueKind::Map: return !as_map().empty();
    case ValueKind::Object: return as_object()->truthy();
    // Dates and times are true whatever they hold, midnight included.
    case ValueKind::Date:
    case ValueKind::Time:
    case ValueKind::DateTime:
    case ValueKind::Price: return true;
  }
  return true;
}

// Numbers are hashed without mixing, so that True, 1 and 1.0 all give 1, as their equality
// requires.
std::size_t Value::hash() const {
  switch (kind()) {
    case ValueKind::None: return 0x9e3779b97f4a7c15ULL;
    case ValueKind::Bool: return static_cast<std::size_t>(as_bool() ? 1 : 0);
    case ValueKind::Int: return static_cast<std::size_t>(int_hash(as_int()));
    case ValueKind::BigInt: return static_cast<std::size_t>(as_big_int().py_hash());
    case ValueKind::Float: return static_cast<std::size_t>(float_hash(as_float()));
    case ValueKind::Decimal: return as_decimal().hash();
    case ValueKind::String: return std::hash<std::string_view>()(as_string());
    // The added 1 and the mixing keep bytes away from the hash of a string with the same content,
    // which is never equal to them.
    case ValueKind::Bytes: return mix(std::hash<std::string_view>()(as_bytes().data) + 1);
    // The constant keeps a date's day count from hashing like a time or duration with the same
    // number.
    case ValueKind::Date: return mix(static_cast<std::size_t>(days_from_civil(as_date())) ^ 0xd47e);
    case ValueKind::Time: {
      const Time& t = as_time();
      // The same reckoning as in operator==, without wrapping at midnight: 12:00+05:30 and
      // 06:30+00:00 both give 23400000000. A naive 06:30 gives it too and is merely a collision.
      std::int64_t us = time_microseconds(t) - (t.offset ? t.offset->microseconds : 0);
      return mix(static_cast<std::size_t>(us) ^ 0x7143);
    }
    case ValueKind::DateTime: {
      const DateTime& dt = as_datetime();
      return mix(static_cast<std::size_t>(dt.offset ? utc_microseconds(dt) : local_microseconds(dt)));
    }
    case ValueKind::Duration: return mix(static_cast<std::size_t>(as_duration().total_microseconds()) ^ 0xd0);
    case ValueKind::List: {
      const ValueList& l = as_list();
      if (l.kind == SeqKind::Tuple) {
        std::size_t h = 0x345678;
        // The running hash goes into each step, so the order of the items counts. An unhashable
        // item, such as a list inside the tuple, throws from its own hash().
        for (const auto& item : l.items) h = mix(h ^ item.hash()) + 0x9e3779b9;
        return h;
      }
      if (l.kind == SeqKind::FrozenSet) {
        // Order-independent, since equal sets may list items differently.
        std::size_t h = 0x1f5e7;
        // Items are mixed before they are added; plain sums would make {1, 4} and {2, 3} collide
        // at 5.
        for (const auto& item : l.items) h += mix(item.hash());
        return mix(h);
      }
      // Lists and sets can change, and a key changed after insertion would sit under its old hash.
      throw TypeError(std::string("unhashable type: '") + seq_type_name(l.kind) + "'");
    }
    case ValueKind::Map: throw TypeError("unhashable type: 'dict'");
    case ValueKind::Price: throw TypeError("unhashable type: 'NormalisedPrice'");
    case ValueKind::Object: return as_object()->hash();
  }
  return 0;
}

// Numbers are handled before the kinds are compared, since 1 and 1.0 differ in kind. Other pairs
// of different kinds are unequal and do not throw.
bool operator==(const Value& a, const Value& b) {
  const ValueKind ka = a.kind(), kb = b.kind();
  if (is_numeric_kind(ka) && is_numeric_kind(kb)) {
    auto c = numeric_compare(a, b);
    // An unordered pair is unequal, so a NaN differs even from itself.
    return c && *c == 0;
  }
  if (ka != kb) return false;
  switch (ka) {
    case ValueKind::None: return true;
    case ValueKind::String: return a.as_string() == b.as_string();
    case ValueKind::Bytes: return a.as_bytes() == b.as_bytes();
    case ValueKind::Date: return a.as_date() == b.as_date();
    case ValueKind::Time: {
      const Time &x = a.as_time(), &y = b.as_time();
      // A naive time never equals an aware one, even with an offset of zero.
      if (x.offset.has_value() != y.offset.has_value()) return false;
      if (!x.offset) return time_microseconds(x) == time_microseconds(y);
      return time_microseconds(x) - x.offset->microseconds == time_microseconds(y) - y.offset->microseconds;
    }
    case ValueKind::DateTime: {
      const DateTime &x = a.as_datetime(), &y = b.as_datetime();
      if (x.offset.has_value() != y.offset.has_value()) return false;
      return x.offset ? utc_microseconds(x) == utc_microseconds(y) : local_microseconds(x) == local_microseconds(y);
    }
    case ValueKind::Duration: return a.as_duration() == b.as_duration();
    case ValueKind::List: {
      const ValueList &x = a.as_list(), &y = b.as_list();
      // Shared storage is equal without a look at the items. This also ends the comparison of a
      // list that holds itself with itself, and makes a list holding a NaN equal to itself.
      if (&x == &y) return true;
      // A set and a frozenset with the same items are equal, while a list and a tuple are not.
      // Equal sizes and inclusion one way are enough, as no item is listed twice.
      if (is_set_kind(x.kind) && is_set_kind(y.kind)) {
        return x.items.size() == y.items.size() && set_subset(x, y);
      }
      if (x.kind != y.kind || x.items.size() != y.items.size()) return false;
      for (std::size_t i = 0; i < x.items.size(); ++i) {
        if (!(x.items[i] == y.items[i])) return false;
      }
      return true;
    }
    case ValueKind::Map: return a.map_ptr() == b.map_ptr() || a.as_map() == b.as_map();
    case ValueKind::Price: return a.as_price().equals(b.as_price());
    case ValueKind::Object: return a.as_object()->equals(*b.as_object());
    default: return false;
  }
}

bool operator<(const Value& a, const Value& b) {
  const ValueKind ka = a.kind(), kb = b.kind();
  if (is_numeric_kind(ka) && is_numeric_kind(kb)) {
    auto c = numeric_compare(a, b);
    if (!c) {
      // A Decimal NaN on either side throws, while a pair unordered only by a float NaN answers
      // false.
      if (is_decimal_nan(a) || is_decimal_nan(b)) throw ValueError("[<class 'decimal.InvalidOperation'>]");
      return false;
    }
    return *c < 0;
  }
  // Tested before the general check on kinds, which would throw the plain "not supported" message
  // instead.
  if ((ka == ValueKind::Date && kb == ValueKind::DateTime) || (ka == ValueKind::DateTime && kb == ValueKind::Date)) {
    throw TypeError("can't compare datetime.datetime to datetime.date");
  }
  if (ka != kb) unorderable(a, b);
  switch (ka) {
    // std::string compares its chars as unsigned bytes, which puts UTF-8 text in code point order,
    // as Python does.
    case ValueKind::String: return a.as_string() < b.as_string();
    case ValueKind::Bytes: return a.as_bytes().data < b.as_bytes().data;
    case ValueKind::Date: return a.as_date() < b.as_date();
    case ValueKind::Time: {
      const Time &x = a.as_time(), &y = b.as_time();
      if (x.offset.has_value() != y.offset.has_value()) {
        throw TypeError("can't compare offset-naive and offset-aware times");
      }
      // Either both offsets are present or neither is, so the 0 stands in only for a naive pair.
      // 10:00+02:00 is less than 09:00+00:00, being 08:00 in UTC.
      std::int64_t ox = x.offset ? x.offset->microseconds : 0, oy = y.offset ? y.offset->microseconds : 0;
      return time_microseconds(x) - ox < time_microseconds(y) - oy;
    }
    case ValueKind::DateTime: {
      const DateTime &x = a.as_datetime(), &y = b.as_datetime();
      if (x.offset.has_value() != y.offset.has_value()) {
        throw TypeError("can't compare offset-naive and offset-aware datetimes");
      }
      return x.offset ? utc_microseconds(x) < utc_microseconds(y) : local_microseconds(x) < local_microseconds(y);
    }
    case ValueKind::Duration: return a.as_duration() < b.as_duration();
    case ValueKind::List: {
      const ValueList &x = a.as_list(), &y = b.as_list();
      // {1} and {2} are neither equal nor less either way, so sorting sets by this operator gives
      // no dependable order.
      if (is_set_kind(x.kind) && is_set_kind(y.kind)) {
        // Set order is inclusion: a proper subset is "less".
        return x.items.size() < y.items.size() && set_subset(x, y);
      }
      if (x.kind != y.kind || is_set_kind(x.kind)) unorderable(a, b);
      const std::size_t n = std::min(x.items.size(), y.items.size());
      for (std::size_t i = 0; i < n; ++i) {
        // The first unequal pair decides and later items are not looked at: [1, "a"] < [2, 3] is
        // true without comparing "a" with 3. When all pairs match, the shorter sequence is less.
        if (!(x.items[i] == y.items[i])) return x.items[i] < y.items[i];
      }
      return x.items.size() < y.items.size();
    }
    case ValueKind::Price: return a.as_price().less(b.as_price());
    // None, maps and objects have no order, so even None < None throws.
    default: unorderable(a, b);
  }
}

std::string Value::type_name() const {
  switch (kind()) {
    case ValueKind::None: return "NoneType";
    case ValueKind::Bool: return "bool";
    case ValueKind::Int:
    case ValueKind::BigInt: return "int";
    case ValueKind::Float: return "float";
    case ValueKind::Decimal: return "Decimal";
    case ValueKind::String: return "str";
    case ValueKind::Bytes: return "bytes";
    case ValueKind::Date: return "date";
    case ValueKind::Time: return "time";
    case ValueKind::DateTime: return "datetime";
    case ValueKind::Duration: return "timedelta";
    case ValueKind::List: return seq_type_name(as_list().kind);
    case ValueKind::Map: return "dict";
    case ValueKind::Price: return "NormalisedPrice";
    // A null object pointer still gets a name, so an error message about it can be built without
    // following it.
    case ValueKind::Object: return as_object() ? as_object()->type_name() : "object";
  }
  return "object";
}

namespace {

// copy.deepcopy's memo: a container met twice (shared, or holding itself)
// is copied once, so the copy has the same shape and cycles terminate.
Value deep_copy_with(const Value& v, std::unordered_map<const void*, Value>& memo) {
  // Only lists and maps are rebuilt; other values are returned as they are.
  if (!v.is_list() && !v.is_map()) return v;
  const void* key = v.is_list() ? static_cast<const void*>(v.list_ptr().get()) : v.map_ptr().get();
  if (auto it = memo.find(key); it != memo.end()) return it->second;
  if (v.is_list()) {
    const ValueList& l = v.as_list();
    Value copy = Value::list({}, l.kind);
    // Entered before the items are copied. For a list holding itself, the inner visit then finds
    // this entry and returns the same new list; entered later, the recursion would not end. The
    // entry shares its storage with `copy`, so it sees the items added below.
    memo.emplace(key, copy);
    copy.as_list().items.reserve(l.items.size());
    for (const auto& item : l.items) copy.as_list().items.push_back(deep_copy_with(item, memo));
    return copy;
  }
  Value copy = Value::map();
  memo.emplace(key, copy);
  // Keys are copied as well, since a tuple used as a key is itself a container.
  for (const auto& [k, x] : v.as_map()) copy.as_map().set(deep_copy_with(k, memo), deep_copy_with(x, memo));
  return copy;
}

}  // namespace

// The memo lasts for one call, so two calls give separate copies. Its keys are bare addresses,
// which stay valid because this value keeps the source containers alive.
Value Value::deep_copy() const {
  std::unordered_map<const void*, Value> memo;
  return deep_copy_with(*this, memo);
}

}  // namespace vx
