/*
 * Tests conversion between Value and Python objects in both directions: kinds with an exact
 * counterpart, time zones, Python objects that stay wrapped, C++ objects that show attributes to
 * Python, and input that must be refused. python_value() evaluates an expression in a namespace
 * prepared once from kImports. Results are compared by kind and repr in expect_same(), and by type
 * and repr on the Python side through python_identity(). The table from round_trips() feeds both
 * the one-by-one test and the chunk test, so a row added there is checked by both.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/big_int.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/value.hpp"
#include "backend/core/value_map.hpp"
#include "backend/python/conversion.hpp"
#include "backend/python/python_object.hpp"
#include "python_test_support.hpp"

namespace vx::python {
namespace {

// Prepares the namespace for python_value() and is also run before each row of the lone surrogate
// table. Color and Text derive from int and str, and serve to show that an instance of a subclass
// is not flattened to its base type.
const char* kImports =
    "from decimal import Decimal\n"
    "from datetime import date, time, datetime, timedelta, timezone\n"
    "from zoneinfo import ZoneInfo\n"
    "from fractions import Fraction\n"
    "from collections import OrderedDict\n"
    "import enum, dateutil.tz\n"
    "class Color(enum.IntEnum):\n"
    "    RED = 1\n"
    "class Text(str):\n"
    "    pass\n";

// A Python object made from an expression.
PyRef python_value(const std::string& expression) {
  // Made on the first call and kept, so later expressions see the same Color and Text classes.
  // Expressions must not change this namespace, since all tests using it share it.
  static PyRef ns = testing::run(kImports, "conversion.py");
  Gil gil;
  return ref_of(py::eval(expression, object_of(ns)));
}

Value dec(const char* text) { return Value(Decimal::parse(text)); }
Value big(const char* text) { return Value::from_big(BigInt::parse(text)); }
Value seq(std::vector<Value> items, SeqKind kind = SeqKind::List) { return Value::list(std::move(items), kind); }
// Entries are set in the order given, which matters because the comparison by repr shows the order
// of a dict.
Value dict(std::vector<std::pair<Value, Value>> entries) {
  Value map = Value::map();
  for (auto& [key, value] : entries) map.as_map().set(std::move(key), std::move(value));
  return map;
}
Value datetime(int y, int mo, int d, int h, int mi, int s, int us, std::optional<std::int64_t> offset_us = {}) {
  DateTime dt;
  dt.date = Date{y, static_cast<std::uint8_t>(mo), static_cast<std::uint8_t>(d)};
  dt.hour = static_cast<std::uint8_t>(h);
  dt.minute = static_cast<std::uint8_t>(mi);
  dt.second = static_cast<std::uint8_t>(s);
  dt.microsecond = static_cast<std::uint32_t>(us);
  // Asks whether an offset was given, not whether it is nonzero: 0 means UTC and must still be
  // set, while no offset gives a datetime without a zone.
  if (offset_us) dt.offset = UtcOffset{*offset_us};
  return Value(dt);
}
Value time_of(int h, int mi, int s, int us, std::optional<std::int64_t> offset_us = {}) {
  Time t;
  t.hour = static_cast<std::uint8_t>(h);
  t.minute = static_cast<std::uint8_t>(mi);
  t.second = static_cast<std::uint8_t>(s);
  t.microsecond = static_cast<std::uint32_t>(us);
  if (offset_us) t.offset = UtcOffset{*offset_us};
  return Value(t);
}
// One hour in microseconds, the unit of UtcOffset: 3,600 seconds times 1,000,000. An offset of
// five and a half hours to the west is -(5 * kHour + kHour / 2) = -19,800,000,000.
constexpr std::int64_t kHour = 3'600'000'000;

// Exactly the same value: same kind and the same Python repr (which tells
// 1.50 from 1.5, -0.0 from 0.0, a tuple from a list and shows dict order).
void expect_same(const Value& got, const Value& expected) {
  EXPECT_EQ(got.kind(), expected.kind());
  EXPECT_EQ(py_repr(got), py_repr(expected));
}

// repr and type of a Python object, for exact comparison on that side.
std::string python_identity(const PyRef& object) {
  // Declared first, so the temporary Python objects made below are released while the GIL is still
  // held.
  Gil gil;
  py::handle o = object.get();
  return py::str(py::type::of(o).attr("__qualname__")).cast<std::string>() + " " + py::repr(o).cast<std::string>();
}

struct RoundTrip {
  const char* python;  // how Python writes the value
  Value value;         // what it is here
};

// Many rows sit where the form of a value changes. 2**63 - 1 is the largest 64-bit integer and
// stays a plain integer, while 2**63 and -2**63 - 1 need a BigInt. Decimals keep sign, exponent
// and trailing zeros, so -0, -0.000 and -0E-1000 are three different results. An offset of 0
// differs from no offset.
std::vector<RoundTrip> round_trips() {
  // Text and bytes with a zero byte are built with an explicit length, because a plain literal
  // would end at the zero. The offset of minus 23 hours 59 minutes is -(23 * kHour + 59 * kHour /
  // 60) = -86,340,000,000, one minute short of a full day, which Python refuses.
  return {
      {"None", Value()},
      {"True", Value(true)},
      {"False", Value(false)},
      {"0", Value(0)},
      {"-7", Value(-7)},
      {"2**63 - 1", Value(static_cast<long long>(INT64_MAX))},
      {"-2**63", Value(static_cast<long long>(INT64_MIN))},
      {"2**63", big("9223372036854775808")},
      {"-2**63 - 1", big("-9223372036854775809")},
      {"2**64", big("18446744073709551616")},
      {"2**100", big("1267650600228229401496703205376")},
      {"-2**100", big("-1267650600228229401496703205376")},
      {"1.5", Value(1.5)},
      {"-0.0", Value(-0.0)},
      {"0.1", Value(0.1)},
      {"1e-300", Value(1e-300)},
      {"5e-324", Value(5e-324)},
      {"float('inf')", Value(HUGE_VAL)},
      {"float('-inf')", Value(-HUGE_VAL)},
      {"Decimal('1.50')", dec("1.50")},
      {"Decimal('-0')", dec("-0")},
      {"Decimal('-0.000')", dec("-0.000")},
      {"Decimal('1E+3')", dec("1E+3")},
      {"Decimal('-1.23E-10')", dec("-1.23E-10")},
      {"Decimal('123456789012345678901234567890.123456789')", dec("123456789012345678901234567890.123456789")},
      {"Decimal('1E+999999999')", dec("1E+999999999")},
      {"Decimal('-0E-1000')", dec("-0E-1000")},
      {"Decimal('NaN')", dec("NaN")},
      {"Decimal('-NaN')", dec("-NaN")},
      {"Decimal('sNaN')", dec("sNaN")},
      {"Decimal('NaN123')", dec("NaN123")},
      {"Decimal('Infinity')", dec("Infinity")},
      {"Decimal('-Infinity')", dec("-Infinity")},
      {"''", Value("")},
      {"'héllo ✓ 😀'", Value("h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x98\x80")},
      {"'a\\x00b'", Value(std::string("a\0b", 3))},
      {"b''", Value(Bytes{""})},
      {"b'\\x00\\xff'", Value(Bytes{std::string("\0\xff", 2)})},
      {"date(2024, 2, 29)", Value(Date{2024, 2, 29})},
      {"date(1, 1, 1)", Value(Date{1, 1, 1})},
      {"date(9999, 12, 31)", Value(Date{9999, 12, 31})},
      {"time(12, 30, 5, 123456)", time_of(12, 30, 5, 123456)},
      {"time(0, 0, tzinfo=timezone.utc)", time_of(0, 0, 0, 0, 0)},
      {"time(1, 2, tzinfo=timezone(timedelta(hours=-5, minutes=-30)))", time_of(1, 2, 0, 0, -(5 * kHour + kHour / 2))},
      {"datetime(2024, 1, 2, 3, 4, 5, 6)", datetime(2024, 1, 2, 3, 4, 5, 6)},
      {"datetime(2024, 1, 2, 3, 4, 5, 999999, tzinfo=timezone.utc)", datetime(2024, 1, 2, 3, 4, 5, 999999, 0)},
      {"datetime(2024, 1, 2, tzinfo=timezone(timedelta(hours=1)))", datetime(2024, 1, 2, 0, 0, 0, 0, kHour)},
      {"datetime(2024, 1, 2, tzinfo=timezone(timedelta(hours=-23, minutes=-59)))",
       datetime(2024, 1, 2, 0, 0, 0, 0, -(23 * kHour + 59 * kHour / 60))},
      {"datetime(2024, 1, 2, tzinfo=timezone(timedelta(hours=1, seconds=1, microseconds=5)))",
       datetime(2024, 1, 2, 0, 0, 0, 0, kHour + 1'000'005)},
      {"datetime(1, 1, 1)", datetime(1, 1, 1, 0, 0, 0, 0)},
      {"datetime(9999, 12, 31, 23, 59, 59, 999999)", datetime(9999, 12, 31, 23, 59, 59, 999999)},
      {"timedelta(0)", Value(Duration{0, 0, 0})},
      {"timedelta(days=-1, seconds=5, microseconds=7)", Value(Duration{-1, 5, 7})},
      {"timedelta(days=999999999, seconds=86399, microseconds=999999)", Value(Duration{999999999, 86399, 999999})},
      {"timedelta(days=-999999999)", Value(Duration{-999999999, 0, 0})},
      {"[]", seq({})},
      {"[1, 'a', [2.5, None]]", seq({Value(1), Value("a"), seq({Value(2.5), Value()})})},
      {"()", seq({}, SeqKind::Tuple)},
      {"(1,)", seq({Value(1)}, SeqKind::Tuple)},
      {"(1, (2, [3]), ())",
       seq({Value(1), seq({Value(2), seq({Value(3)})}, SeqKind::Tuple), seq({}, SeqKind::Tuple)}, SeqKind::Tuple)},
      {"set()", seq({}, SeqKind::Set)},
      {"{1, 2, 3}", seq({Value(1), Value(2), Value(3)}, SeqKind::Set)},
      {"frozenset({'a'})", seq({Value("a")}, SeqKind::FrozenSet)},
      {"{}", dict({})},
      {"{'b': 1, 'a': 2, 3: [4]}", dict({{Value("b"), Value(1)}, {Value("a"), Value(2)}, {Value(3), seq({Value(4)})}})},
      {"{(1, 2): 'pair', None: {'x': Decimal('0.10')}}",
       dict({{seq({Value(1), Value(2)}, SeqKind::Tuple), Value("pair")},
             {Value(), dict({{Value("x"), dec("0.10")}})}})},
  };
}

TEST(PythonConversion, EveryKindRoundTripsExactly) {
  // Each direction is checked against a form written by hand, the Value on one side and the Python
  // expression on the other, so a mistake in one direction cannot be cancelled out by its mirror
  // image in the other.
  for (const RoundTrip& c : round_trips()) {
    SCOPED_TRACE(c.python);
    const PyRef original = python_value(c.python);
    // Python -> Value
    expect_same(from_python(original), c.value);
    // Value -> Python: the same type and repr as Python's own object.
    const PyRef made = to_python(c.value);
    EXPECT_EQ(python_identity(made), python_identity(original));
    // and back again
    expect_same(from_python(made), c.value);
  }
}

TEST(PythonConversion, NanStaysNan) {
  const Value value = from_python(python_value("float('nan')"));
  ASSERT_TRUE(value.is_float());
  // NaN is not equal to itself, so a comparison with == could not show that it survived.
  EXPECT_TRUE(std::isnan(value.as_float()));
  EXPECT_EQ(python_identity(to_python(value)), "float nan");
}

// Decimals are built straight from their text: the thread's decimal context
// (a small precision, traps on rounding) neither rounds nor refuses them.
TEST(PythonConversion, DecimalsIgnoreTheCurrentContext) {
  // The first value has 32 digits against the precision of 3 set below, and the third has an
  // exponent far beyond the 999999 that a context allows by default.
  const Value values[] = {dec("123456789012345678901234567890.50"), dec("-0.000"), dec("1E+999999999"), dec("sNaN7")};
  Gil gil;
  py::module_ decimal = py::module_::import("decimal");
  py::object saved = decimal.attr("getcontext")();
  py::object tight = decimal.attr("Context")(py::arg("prec") = 3);
  // With these traps on, an operation that rounds raises an error, so a conversion that went
  // through the context could not go unnoticed.
  tight.attr("traps")[decimal.attr("Inexact")] = true;
  tight.attr("traps")[decimal.attr("Rounded")] = true;
  decimal.attr("setcontext")(tight);
  // Puts the old context back even when a conversion throws. The context belongs to the thread, so
  // later tests would otherwise run with a precision of 3. The guard is declared after the Gil, so
  // its destructor still runs with the GIL held.
  struct Restore {
    py::module_& decimal;
    py::object& saved;
    ~Restore() { decimal.attr("setcontext")(saved); }
  } restore{decimal, saved};
  for (const Value& value : values) {
    SCOPED_TRACE(py_repr(value));
    py::object made = to_py(value);
    EXPECT_EQ(py::repr(made).cast<std::string>(), py_repr(value));
    expect_same(from_py(made), value);
  }
}

TEST(PythonConversion, HugeIntegersCrossBeyondPythonsDigitLimit) {
  // str(10**5000) fails in Python 3.11 (4300 digits at most); bytes do not.
  const Value value = from_python(python_value("-10**5000 - 1"));
  ASSERT_TRUE(value.is_big_int());
  // 10**5000 is a 1 followed by 5000 zeros, hence 5001 digits; the minus sign is not counted.
  EXPECT_EQ(value.as_big_int().decimal_digits(), 5001u);
  Gil gil;
  // Compared as Python integers, because comparing their text would run into the same digit limit.
  EXPECT_TRUE(object_of(to_python(value)).equal(object_of(python_value("-10**5000 - 1"))));
}

TEST(PythonConversion, ZonesBecomeTheirOffsetAtThatInstant) {
  struct Case {
    const char* python;
    Value value;
  };
  // Paris is two hours ahead of UTC in July and one in January. On 27 October 2024 the time 2:30
  // occurs twice there, and fold=1 means the later one, already on winter time, so the offset is
  // one hour. New York moved its clocks forward in the early morning of 10 March 2024, so noon
  // that day is at -4 hours.
  const Case cases[] = {
      {"datetime(2024, 7, 1, 12, tzinfo=ZoneInfo('Europe/Paris'))", datetime(2024, 7, 1, 12, 0, 0, 0, 2 * kHour)},
      {"datetime(2024, 1, 15, 12, tzinfo=ZoneInfo('Europe/Paris'))", datetime(2024, 1, 15, 12, 0, 0, 0, kHour)},
      // The repeated hour of the autumn change: fold picks the second one.
      {"datetime(2024, 10, 27, 2, 30, fold=1, tzinfo=ZoneInfo('Europe/Paris'))",
       datetime(2024, 10, 27, 2, 30, 0, 0, kHour)},
      {"datetime(2024, 3, 10, 12, tzinfo=dateutil.tz.gettz('America/New_York'))",
       datetime(2024, 3, 10, 12, 0, 0, 0, -4 * kHour)},
      {"datetime(2024, 1, 1, tzinfo=ZoneInfo('UTC'))", datetime(2024, 1, 1, 0, 0, 0, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.python);
    const PyRef original = python_value(c.python);
    const Value value = from_python(original);
    expect_same(value, c.value);
    // Back in Python: the same instant, as a fixed offset. (Compared by
    // timestamp: Python never calls a time in a repeated hour equal to a
    // time of another zone.)
    const PyRef made = to_python(value);
    Gil gil;
    EXPECT_TRUE(object_of(made).attr("timestamp")().equal(object_of(original).attr("timestamp")()));
    EXPECT_TRUE(object_of(made).attr("utcoffset")().equal(object_of(original).attr("utcoffset")()));
    // The zone itself does not come back: a named zone turns into a plain datetime.timezone with
    // the offset of that instant, so later arithmetic in Python no longer follows the zone's clock
    // changes.
    EXPECT_EQ(py::type::of(object_of(made).attr("tzinfo")).attr("__name__").cast<std::string>(), "timezone");
  }
}

TEST(PythonConversion, OtherObjectsStayThemselves) {
  struct Case {
    const char* python;
    const char* type_name;
    const char* repr;
  };
  const Case cases[] = {
      {"Fraction(1, 3)", "Fraction", "Fraction(1, 3)"},
      {"Color.RED", "Color", "<Color.RED: 1>"},
      {"OrderedDict(a=1)", "OrderedDict", "OrderedDict([('a', 1)])"},
      {"Text('sub')", "Text", "'sub'"},
      {"bytearray(b'x')", "bytearray", "bytearray(b'x')"},
      {"'\\udc80'", "str", "'\\udc80'"},
      {"len", "builtin_function_or_method", "<built-in function len>"},
      {"range(3)", "range", "range(0, 3)"},
      {"1j", "complex", "1j"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.python);
    const PyRef original = python_value(c.python);
    const Value value = from_python(original);
    ASSERT_TRUE(value.is_object());
    EXPECT_EQ(value.as_object()->type_name(), c.type_name);
    EXPECT_EQ(value.as_object()->repr(), c.repr);
    EXPECT_EQ(value.type_name(), c.type_name);
    // Converting back yields the very same object.
    EXPECT_EQ(to_python(value), original);
  }
  // Inside containers too.
  const PyRef fraction = python_value("Fraction(1, 3)");
  const Value list = from_python(python_value("[Fraction(1, 3), 1]"));
  Gil gil;
  // The list is rebuilt as a new Python list while the fraction inside passes through, so equality
  // is the right test here and identity would fail.
  EXPECT_TRUE(object_of(to_python(list)).equal(object_of(python_value("[Fraction(1, 3), 1]"))));
}

TEST(PythonConversion, ObjectsCompareHashAndTestAsInPython) {
  // 2/6 reduces to 1/3, so third and same come from two distinct Python objects with one value.
  // Equality and hash agree only if both are answered by Python and not by address.
  const Value third = from_python(python_value("Fraction(1, 3)"));
  const Value same = from_python(python_value("Fraction(2, 6)"));
  const Value zero = from_python(python_value("Fraction(0)"));
  EXPECT_TRUE(third == same);
  EXPECT_FALSE(third == zero);
  EXPECT_EQ(third.hash(), same.hash());
  EXPECT_TRUE(third.truthy());
  EXPECT_FALSE(zero.truthy());
  EXPECT_EQ(third.as_object()->str(), "1/3");
  // A bytearray can change and has no hash in Python; that refusal must arrive as a C++ TypeError
  // with Python's own text.
  const Value unhashable = from_python(python_value("bytearray(b'x')"));
  try {
    (void)unhashable.as_object()->hash();
    FAIL() << "hashed a bytearray";
  } catch (const vx::TypeError& e) {
    EXPECT_STREQ(e.what(), "unhashable type: 'bytearray'");
  }
}

// An object that neither wraps a Python object nor implements PythonAttributes, so there is
// nothing for Python to be shown. Described below is the counterpart that does cross.
class SystemThing : public ObjectBase {
 public:
  [[nodiscard]] std::string type_name() const override { return "SystemThing"; }
  [[nodiscard]] std::string repr() const override { return "<SystemThing>"; }
};

TEST(PythonConversion, RefusesWhatCannotConvert) {
  Value cyclic = seq({Value(1)});
  // Copies of a list Value share their items, so adding the list to itself makes a real cycle and
  // not a nested copy.
  cyclic.as_list().items.push_back(cyclic);
  Value deep = seq({});
  // Each turn wraps the list once more, which gives 600 levels, deeper than a conversion accepts.
  for (int i = 0; i < 600; ++i) deep = seq({deep});
  struct Case {
    const char* name;
    Value value;
    const char* kind;
    const char* message;
  };
  // Value can hold dates, durations, offsets and text that Python cannot, and the refusal must
  // carry Python's exception name and wording. The offset 86'400'000'000 is exactly 24 hours and
  // thus the first one out of range. In "a\xff" the bad byte is at index 1, as the message says.
  const Case cases[] = {
      {"cycle", cyclic, "ValueError", "Circular reference detected"},
      {"too deep", deep, "RecursionError", "maximum recursion depth exceeded while converting a value"},
      {"year 0", Value(Date{0, 1, 1}), "ValueError", "year 0 is out of range"},
      {"month 13", Value(Date{2024, 13, 1}), "ValueError", "month must be in 1..12"},
      {"days", Value(Duration{10'000'000'000, 0, 0}), "OverflowError",
       "days=10000000000; must have magnitude <= 999999999"},
      {"offset of a day", datetime(2024, 1, 1, 0, 0, 0, 0, 86'400'000'000), "ValueError",
       "offset must be a timedelta strictly between -timedelta(hours=24) and timedelta(hours=24), not "
       "datetime.timedelta(days=1)."},
      {"invalid UTF-8", Value(std::string("a\xff")), "UnicodeDecodeError",
       "'utf-8' codec can't decode byte 0xff in position 1: invalid start byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)to_python(c.value);
      ADD_FAILURE() << "no error";
    } catch (const vx::Error& e) {
      EXPECT_STREQ(e.kind(), c.kind);
      EXPECT_STREQ(e.what(), c.message);
    }
    // Keep the cycle row first: this runs after every row and would empty the list before a later
    // row could use it. A list that holds itself is not freed by reference counting alone.
    cyclic.as_list().items.clear();  // let the cycle go
  }
  // System objects have no Python form (yet).
  try {
    (void)to_python(Value(std::static_pointer_cast<ObjectBase>(std::make_shared<SystemThing>())));
    FAIL() << "no error";
  } catch (const vx::TypeError& e) {
    EXPECT_STREQ(e.what(), "A value of type 'SystemThing' cannot be passed to Python.");
  }
}

// An object of ours that lists its attributes, counting how often each is
// read.
class Described final : public ObjectBase, public PythonAttributes {
 public:
  explicit Described(std::string name) : name_(std::move(name)) {}
  // Mutable because python_attribute() is const. The test reads it to see when, and how often, an
  // access in Python arrives here.
  mutable int reads = 0;

  [[nodiscard]] std::string type_name() const override { return "Thing"; }
  [[nodiscard]] std::string repr() const override { return "<Thing " + name_ + ">"; }
  [[nodiscard]] std::string_view python_class() const override { return "Thing"; }
  [[nodiscard]] std::span<const std::string_view> python_attributes() const override {
    // Static, because the returned span only views the names and does not own them.
    static constexpr std::string_view kNames[] = {"name", "items"};
    return kNames;
  }
  [[nodiscard]] Value python_attribute(std::string_view attribute) const override {
    // Any name except "name" gets the items, so this relies on being asked only for names from
    // python_attributes(). An access such as x.missing has to be refused before it gets here.
    ++reads;
    if (attribute == "name") return Value(name_);
    return seq({Value(1), dec("2.50")});
  }

 private:
  std::string name_;
};

// str() of `expression` with the names bound, or the error's kind and text.
std::string outcome(const std::string& expression, const std::vector<std::pair<const char*, Value>>& names) {
  // Errors reach the catch by two ways: to_python() throws ours directly, and translate_errors()
  // turns what Python raises during eval or str() into ours. The GIL is released before the catch
  // block runs.
  try {
    Gil gil;
    py::dict ns;
    // The expressions call built-ins such as repr, dir and setattr, and this is where eval finds
    // them.
    ns["__builtins__"] = py::module_::import("builtins");
    for (const auto& [name, value] : names) ns[name] = object_of(to_python(value));
    return translate_errors([&] { return py::str(py::eval(expression, ns)).cast<std::string>(); });
  } catch (const vx::Error& e) {
    return std::string(e.kind()) + ": " + e.what();
  }
}

TEST(PythonConversion, DescribedObjectsAreReadOnlyObjectsOfTheirClass) {
  const auto first = std::make_shared<Described>("first");
  const Value x(std::static_pointer_cast<ObjectBase>(first));
  const Value other(std::static_pointer_cast<ObjectBase>(std::make_shared<Described>("other")));
  // x and again are the same value, converted by two separate calls in outcome(), so their
  // equality is tested across two crossings.
  const std::vector<std::pair<const char*, Value>> names = {{"x", x}, {"again", x}, {"other", other}};
  struct Case {
    const char* expression;
    const char* result;
  };
  // `x.items is x.items` holds only if the list made for the first access is kept; a new
  // conversion on each access would give two lists. Assignment and deletion fail with the class
  // name from python_class().
  const Case cases[] = {
      {"type(x).__name__", "Thing"},
      {"(x.name, x.items[1])", "('first', Decimal('2.50'))"},
      {"x.items is x.items", "True"},
      {"repr(x)", "<Thing first>"},
      {"[n for n in dir(x) if not n.startswith('_')]", "['items', 'name']"},
      // Equal to another crossing of the same value, as the value is.
      {"(x == again, hash(x) == hash(again), x == other, x == 'first')", "(True, True, False, False)"},
      {"setattr(x, 'name', 'y')", "AttributeError: Thing is read-only."},
      {"delattr(x, 'items')", "AttributeError: Thing is read-only."},
      {"x.missing", "AttributeError: 'Thing' object has no attribute 'missing'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    EXPECT_EQ(outcome(c.expression, names), c.result);
  }

  // Nothing is read before Python asks, and each object reads once.
  first->reads = 0;
  const PyRef made = to_python(seq({x, Value(1)}));
  // Conversion alone reads no attribute, even for an object inside a list.
  EXPECT_EQ(first->reads, 0);
  {
    // The block limits the GIL to the part that handles Python objects directly, and item is
    // released before the GIL is.
    Gil gil;
    const py::object item = object_of(made)[py::int_(0)];
    EXPECT_EQ(py::str(item.attr("name")).cast<std::string>(), "first");
    EXPECT_EQ(py::str(item.attr("name")).cast<std::string>(), "first");
  }
  // Two accesses to name cost one read; the second is answered from what the Python object has
  // kept.
  EXPECT_EQ(first->reads, 1);
  // Back to the very value it came from, inside containers too.
  const Value back = from_python(made);
  ASSERT_TRUE(back.is_list());
  // The same address: what returns is the original C++ object and not a wrapper around its Python
  // form.
  EXPECT_EQ(back.as_list().items[0].as_object().get(), first.get());
  EXPECT_EQ(back.as_list().items[1], Value(1));
}

TEST(PythonConversion, PythonStructuresThatCannotConvert) {
  struct Case {
    const char* setup;
    const char* kind;
    const char* message;
  };
  // The second cycle runs through two containers, a dict holding a list that holds the dict, so
  // comparing a container only with its direct parent would miss it. The third row has no cycle,
  // just 600 levels of nesting.
  const Case cases[] = {
      {"x = []\nx.append(x)", "ValueError", "Circular reference detected"},
      {"x = {}\nx['self'] = [x]", "ValueError", "Circular reference detected"},
      {"x = []\nfor _ in range(600): x = [x]", "RecursionError",
       "maximum recursion depth exceeded while converting a value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    PyRef ns = testing::run(c.setup);
    try {
      (void)from_python(get_item(ns, "x"));
      ADD_FAILURE() << "no error";
    } catch (const vx::Error& e) {
      EXPECT_STREQ(e.kind(), c.kind);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // The same object twice is no cycle.
  PyRef ns = testing::run("a = [1]\nx = [a, a, {'k': a}]");
  // a appears three times but never inside itself, so the cycle check must follow the containers
  // that are open at the moment, not the ones already met. Each appearance converts to an equal
  // list.
  expect_same(from_python(get_item(ns, "x")), seq({seq({Value(1)}), seq({Value(1)}), dict({{Value("k"), seq({Value(1)})}})}));
}

// A value that stays a Python object (a str subclass, a dict's views, a
// dict subclass) is searched for text without a UTF-8 form at any depth,
// in order, an entry's key before its value; the text found is its surrogate-pass UTF-8 (python3:
// chr(55296).encode('utf-8', 'surrogatepass') == b'\xed\xa0\x80'). A
// container holding itself is searched once; one nested past the
// interpreter's recursion limit is refused as Python refuses it.
TEST(PythonConversion, LoneSurrogatesAreFoundInsideObjectsThatStayPython) {
  struct Case {
    const char* setup;
    // The whole text that holds the surrogate, with the characters around it, or nullopt when no
    // such text is found.
    std::optional<std::string> found;
  };
  // Surrogates are the code points 55296 to 57343, U+D800 to U+DFFF. chr(56320) is U+DC00 and
  // gives ed b0 80, and chr(57343) gives ed bf bf. chr(128512) lies above the range and encodes
  // normally, and chr(92) + 'ud800' is an ordinary backslash followed by letters, so neither is
  // reported. In the OrderedDict with two entries, the value of the first is found before the key
  // of the second.
  const Case cases[] = {
      {"x = chr(55296)", "\xed\xa0\x80"},
      {"x = Text('a' + chr(56320))", "a\xed\xb0\x80"},
      {"x = {chr(55296): 1}.keys()", "\xed\xa0\x80"},
      {"x = {'k': 'b' + chr(56320)}.values()", "b\xed\xb0\x80"},
      {"x = {'k': ['c', (1, {chr(57343)})]}.items()", "\xed\xbf\xbf"},
      {"x = OrderedDict([('a', 'd' + chr(56320)), (chr(55296), 1)])", "d\xed\xb0\x80"},
      {"y = []\ny.append(y)\ny.append(chr(56320))\nx = {'k': y}.values()", "\xed\xb0\x80"},
      {"x = {'k': ['Zo\u00eb' + chr(128512), chr(92) + 'ud800']}.items()", std::nullopt},
      {"x = OrderedDict(a=1)", std::nullopt},
      // Any other object is written as its str()
      {"x = ValueError('e' + chr(56320))", "e\xed\xb0\x80"},
      // and what shows through a repr() in it is searched as it is held
      {"x = ValueError('e', chr(56320))", "\xed\xb0\x80"},
      {"x = KeyError('k' + chr(55296))", "k\xed\xa0\x80"},
      {"x = ValueError(['v', {'w': chr(57343)}])", "\xed\xbf\xbf"},
      {"x = slice(1, 'z' + chr(55296))", "z\xed\xa0\x80"},
      {"x = ValueError('e', chr(128512))", std::nullopt},
      {"x = Color.RED", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    // Each row gets a fresh namespace, so x and y from one row cannot reach the next.
    PyRef ns = testing::run(std::string(kImports) + c.setup);
    EXPECT_EQ(lone_surrogate_text(from_python(get_item(ns, "x"))), c.found);
  }
  // 100000 levels are far beyond Python's default recursion limit of 1000. The list is put behind
  // a dict's values() view so that it stays a Python object; as a plain list, from_python() would
  // already refuse it.
  PyRef ns = testing::run("y = [chr(55296)]\nfor _ in range(100000): y = [y]\nx = {'k': y}.values()");
  try {
    (void)lone_surrogate_text(from_python(get_item(ns, "x")));
    ADD_FAILURE() << "no error";
  } catch (const vx::Error& e) {
    EXPECT_STREQ(e.kind(), "RecursionError");
  }
}

TEST(PythonConversion, ChunksConvertInOneGo) {
  std::vector<Value> values;
  std::vector<PyRef> originals;
  for (const RoundTrip& c : round_trips()) {
    values.push_back(c.value);
    originals.push_back(python_value(c.python));
  }
  const std::vector<PyRef> made = to_python(values);
  ASSERT_EQ(made.size(), values.size());
  // back comes from the objects made by to_python() and direct from Python's own, so a mistake
  // shared by both conversions still shows up in direct.
  const std::vector<Value> back = from_python(made);
  const std::vector<Value> direct = from_python(originals);
  ASSERT_EQ(back.size(), values.size());
  // Results must keep the order of the input: item i of each chunk belongs to row i of the table.
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(py_repr(values[i]));
    expect_same(back[i], values[i]);
    expect_same(direct[i], values[i]);
    EXPECT_EQ(python_identity(made[i]), python_identity(originals[i]));
  }
  // An empty reference is refused and not taken for None.
  EXPECT_THROW((void)from_python(std::vector<PyRef>{PyRef()}), vx::ValueError);
}

}  // namespace
}  // namespace vx::python
