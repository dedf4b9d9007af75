#include "backend/python/conversion.hpp"

#include <Python.h>
#include <datetime.h>

#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/eval.h>

#include "backend/core/big_int.hpp"
#include "backend/core/bit_string.hpp"
#include "backend/core/decimal.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/helpers.hpp"
#include "backend/core/value_map.hpp"
#include "backend/core/zero_date.hpp"
#include "backend/python/gil.hpp"
#include "backend/python/pybind.hpp"
#include "backend/python/python_object.hpp"

namespace vx::python {
namespace {

// decimal.Decimal, looked up once at start-up and kept, with its
// constructor and str slots: a Decimal crosses the boundary on most formula
// reads, so it skips the generic call machinery (the type is exact and has
// no __init__, so tp_new alone builds it).
PyObject* g_decimal_type = nullptr;
newfunc g_decimal_new = nullptr;
reprfunc g_decimal_str = nullptr;

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;

py::object steal_or_throw(PyObject* object) {
  if (object == nullptr) throw_python_error();
  return py::reinterpret_steal<py::object>(object);
}

py::object delta_of(std::int64_t days, std::int64_t seconds, std::int64_t micros) {
  if (days > 999'999'999 || days < -999'999'999) {
    throw vx::OverflowError("days=" + std::to_string(days) + "; must have magnitude <= 999999999");
  }
  return steal_or_throw(PyDelta_FromDSU(static_cast<int>(days), static_cast<int>(seconds), static_cast<int>(micros)));
}

py::object tzinfo_of(const std::optional<UtcOffset>& offset) {
  if (!offset) return py::none();
  if (offset->microseconds == 0) return py::reinterpret_borrow<py::object>(PyDateTime_TimeZone_UTC);
  const std::int64_t total = offset->microseconds;
  const std::int64_t days = floor_div(total, kMicrosPerDay);
  const std::int64_t rest = total - days * kMicrosPerDay;
  py::object delta = delta_of(days, rest / kMicrosPerSecond, rest % kMicrosPerSecond);
  return steal_or_throw(PyTimeZone_FromOffset(delta.ptr()));
}

// The UTC offset of an aware time or date-time, by asking the object, so a
// zone with daylight saving time answers for that very instant.
std::optional<UtcOffset> offset_of(py::handle object, bool has_tzinfo) {
  if (!has_tzinfo) return std::nullopt;
  py::object delta = steal_or_throw(PyObject_CallMethod(object.ptr(), "utcoffset", nullptr));
  if (delta.is_none()) return std::nullopt;
  if (!PyDelta_Check(delta.ptr())) throw vx::TypeError("utcoffset() did not return a timedelta");
  const std::int64_t micros = (static_cast<std::int64_t>(PyDateTime_DELTA_GET_DAYS(delta.ptr())) * 86'400 +
                               PyDateTime_DELTA_GET_SECONDS(delta.ptr())) *
                                  kMicrosPerSecond +
                              PyDateTime_DELTA_GET_MICROSECONDS(delta.ptr());
  return UtcOffset{micros};
}

// Integers beyond int64 cross as their magnitude's bytes: exact at any size,
// where the decimal text would meet Python's 4300-digit limit for int(str).
py::object big_int_to_py(const BigInt& value) {
  std::vector<unsigned char> bytes;
  bytes.reserve(value.limbs().size() * 4);
  for (std::uint32_t limb : value.limbs()) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<unsigned char>(limb >> shift));
  }
  py::object magnitude = steal_or_throw(_PyLong_FromByteArray(bytes.data(), bytes.size(), 1, 0));
  if (!value.is_negative()) return magnitude;
  return steal_or_throw(PyNumber_Negative(magnitude.ptr()));
}

Value big_int_from_py(PyObject* o) {
  py::object magnitude = steal_or_throw(PyNumber_Absolute(o));
  const std::size_t bits = _PyLong_NumBits(magnitude.ptr());
  if (bits == static_cast<std::size_t>(-1) && PyErr_Occurred()) throw_python_error();
  std::vector<unsigned char> bytes((bits + 7) / 8 + 1);
  if (_PyLong_AsByteArray(reinterpret_cast<PyLongObject*>(magnitude.ptr()), bytes.data(), bytes.size(), 1, 0) != 0) {
    throw_python_error();
  }
  BigInt result;
  for (std::size_t end = bytes.size(); end > 0;) {
    const std::size_t start = end >= 4 ? end - 4 : 0;
    std::uint64_t limb = 0;
    for (std::size_t i = end; i > start; --i) limb = (limb << 8) | bytes[i - 1];
    result = result.shifted_left(8 * (end - start)) + BigInt::from_uint64(limb);
    end = start;
  }
  if (Py_SIZE(o) < 0) result = -result;
  return Value::from_big(std::move(result));
}

// Decimal(str) of the exact text: the one constructor that keeps every
// digit, the exponent (1.50 stays 1.50), the sign of zero and NaN payloads.
// The text is ASCII, so it is copied into the str without decoding.
py::object decimal_to_py(const Decimal& value) {
  const std::string text = value.to_string();
  const auto size = static_cast<Py_ssize_t>(text.size());
  py::object str = steal_or_throw(PyUnicode_New(size, 127));
  std::memcpy(PyUnicode_1BYTE_DATA(str.ptr()), text.data(), text.size());
  py::object args = steal_or_throw(PyTuple_New(1));
  PyTuple_SET_ITEM(args.ptr(), 0, str.release().ptr());
  return steal_or_throw(g_decimal_new(reinterpret_cast<PyTypeObject*>(g_decimal_type), args.ptr(), nullptr));
}

// str() of a Decimal is its exact to-scientific-string, which our parser
// reads back to the same value; the str's own ASCII buffer is read in place.
Value decimal_from_py(PyObject* o) {
  py::object text = steal_or_throw(g_decimal_str(o));
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) throw_python_error();
  return Value(Decimal::parse(std::string_view(data, static_cast<std::size_t>(size))));
}

// The read-only objects that PythonAttributes values become. The value rides
// along in a capsule under `_vx_value` (a name formulas cannot reach), which
// is how such an object converts back to the very value it came from. An
// attribute is read on first use and kept in the object's own dict, which
// then answers before the class's descriptor does.
constexpr const char* kAttributesSource = R"PY(
class SystemObject:
    __slots__ = ("_vx_value", "__dict__")
    def __setattr__(self, name, value):
        raise AttributeError(type(self).__name__ + " is read-only.")
    def __delattr__(self, name):
        raise AttributeError(type(self).__name__ + " is read-only.")
    def __repr__(self):
        return _repr(self._vx_value)
    def __eq__(self, other):
        if not isinstance(other, SystemObject):
            return NotImplemented
        return _equal(self._vx_value, other._vx_value)
    def __hash__(self):
        return _hash(self._vx_value)

class _Attribute:
    __slots__ = ("name",)
    def __init__(self, name):
        self.name = name
    def __get__(self, instance, owner=None):
        if instance is None:
            return self
        value = _read(instance._vx_value, self.name)
        instance.__dict__[self.name] = value
        return value

def make_class(name, attributes):
    namespace = {"__slots__": (), "__module__": "vexilon"}
    for attribute in attributes:
        namespace[attribute] = _Attribute(attribute)
    return type(name, (SystemObject,), namespace)
)PY";

constexpr const char* kCapsuleName = "vexilon.value";

// Made at start-up and kept (the interpreter is never finalised). The class
// map is read and changed only with the GIL held.
PyObject* g_system_object_type = nullptr;
PyObject* g_make_class = nullptr;
PyObject* g_value_slot = nullptr;
std::map<std::string, py::object, std::less<>>* g_attribute_classes = nullptr;

// Runs under the GIL when Python frees the object; letting a value go takes
// no lock of ours (Python objects inside it are released re-entrantly).
void drop_capsule(PyObject* capsule) { delete static_cast<Value*>(PyCapsule_GetPointer(capsule, kCapsuleName)); }

// The value a capsule holds, or nullptr for anything else.
const Value* capsule_value(PyObject* capsule) {
  if (!PyCapsule_IsValid(capsule, kCapsuleName)) return nullptr;
  return static_cast<const Value*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

const Value& held_value(py::handle capsule) {
  const Value* value = capsule_value(capsule.ptr());
  if (value == nullptr) throw vx::TypeError("Not a value of the system.");
  return *value;
}

py::object attributes_class(const PythonAttributes& described) {
  const std::string_view name = described.python_class();
  if (auto found = g_attribute_classes->find(name); found != g_attribute_classes->end()) return found->second;
  py::tuple attributes(described.python_attributes().size());
  for (std::size_t i = 0; i < attributes.size(); ++i) attributes[i] = text_of(described.python_attributes()[i]);
  py::object made =
      steal_or_throw(PyObject_CallFunctionObjArgs(g_make_class, text_of(name).ptr(), attributes.ptr(), nullptr));
  // Making the class ran Python code, so another thread may have made one
  // meanwhile: the first one stays.
  return g_attribute_classes->emplace(std::string(name), std::move(made)).first->second;
}

py::object attributes_object(const Value& value, const PythonAttributes& described) {
  py::object made = steal_or_throw(PyObject_CallNoArgs(attributes_class(described).ptr()));
  auto held = std::make_unique<Value>(value);
  py::object capsule = steal_or_throw(PyCapsule_New(held.get(), kCapsuleName, drop_capsule));
  held.release();  // the capsule owns it now
  if (PyObject_GenericSetAttr(made.ptr(), g_value_slot, capsule.ptr()) != 0) throw_python_error();
  return made;
}

// The value behind one of those objects, or nullptr for any other object.
const Value* attributes_value(PyObject* o) {
  if (g_system_object_type == nullptr) return nullptr;
  if (!PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(g_system_object_type))) return nullptr;
  PyObject* capsule = PyObject_GenericGetAttr(o, g_value_slot);
  if (capsule == nullptr) {
    PyErr_Clear();  // a subclass made in Python, without a value
    return nullptr;
  }
  const Value* value = capsule_value(capsule);
  Py_DECREF(capsule);  // the object keeps the capsule alive
  return value;
}

void init_attribute_objects() {
  py::dict ns;
  ns["__builtins__"] = py::module_::import("builtins");
  ns["__name__"] = "vexilon";
  ns["_read"] = py::cpp_function([](py::handle capsule, py::handle name) -> py::object {
    const Value& value = held_value(capsule);
    const auto* described = dynamic_cast<const PythonAttributes*>(value.as_object().get());
    if (described == nullptr) throw vx::TypeError("Not a value of the system.");
    return to_py(described->python_attribute(utf8_of(name)));
  });
  ns["_repr"] = py::cpp_function([](py::handle capsule) { return text_of(held_value(capsule).as_object()->repr()); });
  ns["_equal"] = py::cpp_function([](py::handle a, py::handle b) { return held_value(a) == held_value(b); });
  ns["_hash"] = py::cpp_function([](py::handle capsule) {
    return static_cast<Py_ssize_t>(held_value(capsule).as_object()->hash());
  });
  py::exec(kAttributesSource, ns);
  g_system_object_type = py::object(ns["SystemObject"]).release().ptr();
  g_make_class = py::object(ns["make_class"]).release().ptr();
  g_value_slot = PyUnicode_InternFromString("_vx_value");
  if (g_value_slot == nullptr) throw_python_error();
  g_attribute_classes = new std::map<std::string, py::object, std::less<>>();
}

// One conversion of a value tree: keeps the containers on the way down, so a
// container that holds itself fails instead of recursing forever.
class Converter {
 public:
  py::object to(const Value& value) {
    switch (value.kind()) {
      case ValueKind::None: return py::none();
      case ValueKind::Bool: return py::bool_(value.as_bool());
      case ValueKind::Int: return steal_or_throw(PyLong_FromLongLong(value.as_int()));
      case ValueKind::BigInt: return big_int_to_py(value.as_big_int());
      case ValueKind::Float: return steal_or_throw(PyFloat_FromDouble(value.as_float()));
      case ValueKind::Decimal: return decimal_to_py(value.as_decimal());
      case ValueKind::String: {
        const std::string& s = value.as_string();
        return steal_or_throw(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr));
      }
      case ValueKind::Bytes: {
        const std::string& b = value.as_bytes().data;
        return steal_or_throw(PyBytes_FromStringAndSize(b.data(), static_cast<Py_ssize_t>(b.size())));
      }
      case ValueKind::Date: {
        const Date& d = value.as_date();
        return steal_or_throw(PyDate_FromDate(d.year, d.month, d.day));
      }
      case ValueKind::Time: {
        const Time& t = value.as_time();
        py::object tz = tzinfo_of(t.offset);
        return steal_or_throw(PyDateTimeAPI->Time_FromTime(t.hour, t.minute, t.second,
                                                           static_cast<int>(t.microsecond), tz.ptr(),
                                                           PyDateTimeAPI->TimeType));
      }
      case ValueKind::DateTime: {
        const DateTime& dt = value.as_datetime();
        py::object tz = tzinfo_of(dt.offset);
        return steal_or_throw(PyDateTimeAPI->DateTime_FromDateAndTime(
            dt.date.year, dt.date.month, dt.date.day, dt.hour, dt.minute, dt.second,
            static_cast<int>(dt.microsecond), tz.ptr(), PyDateTimeAPI->DateTimeType));
      }
      case ValueKind::Duration: {
        const Duration& d = value.as_duration();
        return delta_of(d.days, d.seconds, d.microseconds);
      }
      case ValueKind::List: return list_to_py(value.as_list());
      case ValueKind::Map: return map_to_py(value.as_map());
      case ValueKind::Price: break;
      case ValueKind::Object: {
        if (const auto* object = dynamic_cast<const PythonObject*>(value.as_object().get())) {
          return object_of(object->object());
        }
        if (const auto* viewed = dynamic_cast<const PythonView*>(value.as_object().get())) {
          PyRef view = viewed->python_view();
          if (view) return object_of(std::move(view));
        }
        if (const auto* described = dynamic_cast<const PythonAttributes*>(value.as_object().get())) {
          return attributes_object(value, *described);
        }
        // Python has no date without a month or day: code sees the text.
        if (const ZeroDate* zero = zero_date_of(value)) return to(Value(zero->text()));
        if (const BitString* bits = bit_string_of(value)) return to(bits->plain());
        break;
      }
    }
    throw vx::TypeError("A value of type '" + value.type_name() + "' cannot be passed to Python.");
  }

  Value from(py::handle object) {
    PyObject* o = object.ptr();
    PyTypeObject* type = Py_TYPE(o);
    if (o == Py_None) return Value();
    if (type == &PyBool_Type) return Value(o == Py_True);
    if (type == &PyLong_Type) return int_from_py(o);
    if (type == &PyFloat_Type) return Value(PyFloat_AS_DOUBLE(o));
    if (type == &PyUnicode_Type) {
      Py_ssize_t size = 0;
      if (const char* data = PyUnicode_AsUTF8AndSize(o, &size)) return Value(std::string(data, size));
      PyErr_Clear();  // lone surrogates: no UTF-8 form, so it stays a Python str
      return opaque(object);
    }
    if (type == &PyBytes_Type) return Value(Bytes{std::string(PyBytes_AS_STRING(o), PyBytes_GET_SIZE(o))});
    if (reinterpret_cast<PyObject*>(type) == g_decimal_type) return decimal_from_py(o);
    if (PyDateTime_CheckExact(o)) {
      DateTime dt;
      dt.date = Date{PyDateTime_GET_YEAR(o), static_cast<std::uint8_t>(PyDateTime_GET_MONTH(o)),
                     static_cast<std::uint8_t>(PyDateTime_GET_DAY(o))};
      dt.hour = static_cast<std::uint8_t>(PyDateTime_DATE_GET_HOUR(o));
      dt.minute = static_cast<std::uint8_t>(PyDateTime_DATE_GET_MINUTE(o));
      dt.second = static_cast<std::uint8_t>(PyDateTime_DATE_GET_SECOND(o));
      dt.microsecond = static_cast<std::uint32_t>(PyDateTime_DATE_GET_MICROSECOND(o));
      dt.offset = offset_of(object, PyDateTime_DATE_GET_TZINFO(o) != Py_None);
      return Value(dt);
    }
    if (PyDate_CheckExact(o)) {
      return Value(Date{PyDateTime_GET_YEAR(o), static_cast<std::uint8_t>(PyDateTime_GET_MONTH(o)),
                        static_cast<std::uint8_t>(PyDateTime_GET_DAY(o))});
    }
    if (PyTime_CheckExact(o)) {
      Time t;
      t.hour = static_cast<std::uint8_t>(PyDateTime_TIME_GET_HOUR(o));
      t.minute = static_cast<std::uint8_t>(PyDateTime_TIME_GET_MINUTE(o));
      t.second = static_cast<std::uint8_t>(PyDateTime_TIME_GET_SECOND(o));
      t.microsecond = static_cast<std::uint32_t>(PyDateTime_TIME_GET_MICROSECOND(o));
      t.offset = offset_of(object, PyDateTime_TIME_GET_TZINFO(o) != Py_None);
      return Value(t);
    }
    if (PyDelta_CheckExact(o)) {
      return Value(Duration{PyDateTime_DELTA_GET_DAYS(o), PyDateTime_DELTA_GET_SECONDS(o),
                            PyDateTime_DELTA_GET_MICROSECONDS(o)});
    }
    if (type == &PyList_Type) return sequence_from_py(object, SeqKind::List);
    if (type == &PyTuple_Type) return sequence_from_py(object, SeqKind::Tuple);
    if (type == &PySet_Type) return sequence_from_py(object, SeqKind::Set);
    if (type == &PyFrozenSet_Type) return sequence_from_py(object, SeqKind::FrozenSet);
    if (type == &PyDict_Type) return dict_from_py(object);
    // A float of a script's JSON body that also keeps the digits the body
    // wrote is, as a value, the float (a Numeric field reads the digits).
    if (PyFloat_Check(o) && keeps_written_digits(o)) return Value(PyFloat_AS_DOUBLE(o));
    if (const Value* original = attributes_value(o)) return *original;
    return opaque(object);
  }

 private:
  // Entered for each container on the way down; left on the way up.
  class Level {
   public:
    Level(Converter& c, const void* container) : c_(c) {
      if (c_.open_.size() >= kMaxConversionDepth) {
        throw vx::RecursionError("maximum recursion depth exceeded while converting a value");
      }
      for (const void* open : c_.open_) {
        if (open == container) throw vx::ValueError("Circular reference detected");
      }
      c_.open_.push_back(container);
    }
    ~Level() { c_.open_.pop_back(); }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;

   private:
    Converter& c_;
  };

  static bool keeps_written_digits(PyObject* o) {
    PyObject* digits = PyObject_GetAttrString(o, "_vx_digits");
    if (digits == nullptr) {
      PyErr_Clear();
      return false;
    }
    const bool text = PyUnicode_Check(digits);
    Py_DECREF(digits);
    return text;
  }

  static Value opaque(py::handle object) {
    return Value(std::static_pointer_cast<ObjectBase>(std::make_shared<PythonObject>(ref_of(object))));
  }

  static Value int_from_py(PyObject* o) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow == 0) {
      if (v == -1 && PyErr_Occurred()) throw_python_error();
      return Value(v);
    }
    return big_int_from_py(o);
  }

  py::object list_to_py(const ValueList& list) {
    Level level(*this, &list);
    const auto size = static_cast<Py_ssize_t>(list.items.size());
    if (list.kind == SeqKind::List || list.kind == SeqKind::Tuple) {
      py::object result = steal_or_throw(list.kind == SeqKind::List ? PyList_New(size) : PyTuple_New(size));
      for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* item = to(list.items[static_cast<std::size_t>(i)]).release().ptr();
        if (list.kind == SeqKind::List) {
          PyList_SET_ITEM(result.ptr(), i, item);
        } else {
          PyTuple_SET_ITEM(result.ptr(), i, item);
        }
      }
      return result;
    }
    py::object result = steal_or_throw(list.kind == SeqKind::Set ? PySet_New(nullptr) : PyFrozenSet_New(nullptr));
    for (const Value& item : list.items) {
      py::object converted = to(item);
      if (PySet_Add(result.ptr(), converted.ptr()) != 0) throw_python_error();
    }
    return result;
  }

  py::object map_to_py(const ValueMap& map) {
    Level level(*this, &map);
    py::object result = steal_or_throw(PyDict_New());
    for (const auto& [key, value] : map) {
      py::object k = to(key);
      py::object v = to(value);
      if (PyDict_SetItem(result.ptr(), k.ptr(), v.ptr()) != 0) throw_python_error();
    }
    return result;
  }

  Value sequence_from_py(py::handle object, SeqKind kind) {
    Level level(*this, object.ptr());
    std::vector<Value> items;
    if (kind == SeqKind::List || kind == SeqKind::Tuple) {
      // Re-read the size each time: converting an item may run Python code
      // (a tzinfo's utcoffset) that lets another thread change the list.
      for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(object.ptr()); ++i) {
        py::object item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(object.ptr(), i));
        items.push_back(from(item));
      }
    } else {
      items.reserve(static_cast<std::size_t>(PySet_GET_SIZE(object.ptr())));
      py::object iterator = steal_or_throw(PyObject_GetIter(object.ptr()));
      while (PyObject* item = PyIter_Next(iterator.ptr())) {
        py::object held = py::reinterpret_steal<py::object>(item);
        items.push_back(from(held));
      }
      if (PyErr_Occurred()) throw_python_error();
    }
    return Value::list(std::move(items), kind);
  }

  Value dict_from_py(py::handle object) {
    Level level(*this, object.ptr());
    Value result = Value::map();
    ValueMap& map = result.as_map();
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(object.ptr(), &position, &key, &value)) {
      py::object k = py::reinterpret_borrow<py::object>(key);
      py::object v = py::reinterpret_borrow<py::object>(value);
      Value converted_key = from(k);
      map.set(std::move(converted_key), from(v));
    }
    return result;
  }

  std::vector<const void*> open_;
};

}  // namespace

py::object to_py(const Value& value) { return Converter().to(value); }

Value from_py(py::handle object) { return Converter().from(object); }

PyRef to_python(const Value& value) {
  Gil gil;
  return translate_errors([&] { return ref_of(to_py(value)); });
}

Value from_python(const PyRef& object) {
  if (!object) throw vx::ValueError("No Python object to convert.");
  Gil gil;
  return translate_errors([&] { return from_py(object.get()); });
}

std::vector<PyRef> to_python(std::span<const Value> values) {
  std::vector<PyRef> result;
  result.reserve(values.size());
  Gil gil;
  translate_errors([&] {
    for (const Value& value : values) result.push_back(ref_of(to_py(value)));
  });
  return result;
}

std::vector<Value> from_python(std::span<const PyRef> objects) {
  std::vector<Value> result;
  result.reserve(objects.size());
  Gil gil;
  translate_errors([&] {
    for (const PyRef& object : objects) {
      if (!object) throw vx::ValueError("No Python object to convert.");
      result.push_back(from_py(object.get()));
    }
  });
  return result;
}

namespace detail {

void init_conversions() {
  PyDateTime_IMPORT;
  if (PyDateTimeAPI == nullptr) throw_python_error();
  PyObject* decimal = PyImport_ImportModule("decimal");
  if (decimal == nullptr) throw_python_error();
  g_decimal_type = PyObject_GetAttrString(decimal, "Decimal");
  Py_DECREF(decimal);
  if (g_decimal_type == nullptr) throw_python_error();
  if (!PyType_Check(g_decimal_type)) throw vx::TypeError("decimal.Decimal is not a type");
  auto* type = reinterpret_cast<PyTypeObject*>(g_decimal_type);
  g_decimal_new = type->tp_new;
  g_decimal_str = type->tp_str != nullptr ? type->tp_str : PyObject_Str;
  if (g_decimal_new == nullptr) throw vx::TypeError("decimal.Decimal cannot be instantiated");
  translate_errors([] { init_attribute_objects(); });
}

}  // namespace detail
}  // namespace vx::python
