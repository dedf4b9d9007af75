#pragma once
// A Python object kept inside a vx::Value because it has no plain value
// form. It behaves as the object does in Python: type name, repr, str,
// ==, hash and truth are the object's own (each takes the GIL).
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backend/core/value.hpp"
#include "backend/python/py_ref.hpp"

namespace vx::python {

class PythonObject final : public ObjectBase {
 public:
  explicit PythonObject(PyRef object) noexcept : object_(std::move(object)) {}

  [[nodiscard]] const PyRef& object() const noexcept { return object_; }

  [[nodiscard]] std::string type_name() const override;
  [[nodiscard]] std::string repr() const override;
  [[nodiscard]] std::string str() const override;
  // Python's ==; false against objects that are not Python objects.
  [[nodiscard]] bool equals(const ObjectBase& other) const override;
  // Python's hash; throws vx::TypeError for unhashable objects.
  [[nodiscard]] std::size_t hash() const override;
  [[nodiscard]] bool truthy() const override;

 private:
  PyRef object_;
};

// The first text with a lone surrogate in it (no UTF-8 form, so it stays a
// Python object) that the Python object `value` is or holds (inside its
// lists, tuples, sets and dicts, keys too, and a dict's views), or, for any
// other object, that its str() gives, each surrogate in its three-byte
// form, as a JSON reader keeps a "\ud800"; none for any other value. Takes
// the GIL only for a Python object.
[[nodiscard]] std::optional<std::string> lone_surrogate_text(const Value& value);

// The repr() of the first bytes without UTF-8 form that the Python object
// `value` holds inside its lists, tuples, sets and dicts (keys too), a
// dict's views, an exception's arguments and a slice's ends, at any depth:
// it is written as its str(), which shows them by their escapes. None for
// any other value. Takes the GIL only for a Python object.
[[nodiscard]] std::optional<std::string> bytes_without_text_in(const Value& value);

// An object that is no value: an iterator (a zip, map or filter, what
// iter() gives), whose str() is its address and whose items are gone once
// read, or a function, method or class.
struct Valueless {
  bool iterator = false;  // else a function, method or class
  std::string type;       // its type's name
};

// The first such object that the Python object `value` is or holds, searched
// as bytes_without_text_in searches. None for any other value. Takes the GIL
// only for a Python object.
[[nodiscard]] std::optional<Valueless> valueless_in(const Value& value);

// An object of ours that Python code sees through a view of its own making
// (a Value holding it converts to that view). The view is built on each
// conversion, with the GIL held; it must not keep the object alive longer
// than its owners do.
class PythonView {
 public:
  virtual ~PythonView() = default;
  [[nodiscard]] virtual PyRef python_view() const = 0;
};

// An object of ours that Python code sees as a read-only object of the class
// it names, with the attributes it lists. Each attribute is read when Python
// first asks for it and kept on that object, so a long list of such objects
// crosses cheaply. Converting the object back gives the very value it came
// from. The class is made once per name: every object of one class name
// lists the same attributes.
class PythonAttributes {
 public:
  virtual ~PythonAttributes() = default;
  [[nodiscard]] virtual std::string_view python_class() const = 0;
  [[nodiscard]] virtual std::span<const std::string_view> python_attributes() const = 0;
  // Called with the GIL held, for a name of python_attributes().
  [[nodiscard]] virtual Value python_attribute(std::string_view name) const = 0;
};

}  // namespace vx::python
