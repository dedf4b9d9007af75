/*
 * Runs Python callables on C++ values and wraps C++ functions as Python callables. Every entry
 * point takes the GIL before it touches a Python object and works inside translate_errors. The two
 * value calls share one owner of converted arguments and one step that turns the raw result into a
 * value or a thrown error. The object call skips conversion and only borrows its references.
 */
#include "backend/python/call.hpp"

#include <Python.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "backend/core/errors.hpp"
#include "backend/core/value_map.hpp"
#include "backend/python/gil.hpp"
#include "backend/python/pybind.hpp"

namespace vx::python {
namespace {

// Arguments for one vectorcall, converted and owned until the call returns.
// A few arguments live on the stack: calls per record must not allocate.
class Arguments {
 public:
  explicit Arguments(std::span<const Value> args) : count_(args.size()) {
    // One slot is spare, so the nine inline slots hold up to eight arguments; a ninth needs ten
    // slots and moves to the heap.
    if (count_ + 1 > inline_.size()) {
      heap_.resize(count_ + 1);
      slots_ = heap_.data();
    }
    std::fill_n(slots_, count_ + 1, nullptr);
    for (std::size_t i = 0; i < count_; ++i) slots_[i + 1] = to_py(args[i]).release().ptr();
  }
  ~Arguments() {
    // Starts at slot 1: slot 0 is lent to the callee and owns nothing.
    for (std::size_t i = 0; i < count_; ++i) Py_XDECREF(slots_[i + 1]);
  }
  // A copy would release the same references twice, and its slots_ would still point into the
  // source's buffer.
  Arguments(const Arguments&) = delete;
  Arguments& operator=(const Arguments&) = delete;

  // The arguments, with the free slot before them that
  // PY_VECTORCALL_ARGUMENTS_OFFSET lends the callee.
  [[nodiscard]] PyObject* const* data() const noexcept { return slots_ + 1; }
  [[nodiscard]] std::size_t size() const noexcept { return count_; }

 private:
  std::size_t count_;
  std::array<PyObject*, 9> inline_{};
  std::vector<PyObject*> heap_;
  PyObject** slots_ = inline_.data();
};

Value finish_call(PyObject* result) {
  // A null result means Python has an exception set; otherwise the result is a new reference,
  // which the steal takes over.
  if (result == nullptr) throw_python_error();
  return from_py(py::reinterpret_steal<py::object>(result));
}

}  // namespace

Value call(const PyRef& callable, std::span<const Value> args) {
  Gil gil;
  return translate_errors([&] {
    Arguments converted(args);
    return finish_call(PyObject_Vectorcall(callable.get(), converted.data(),
                                           converted.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  });
}

Value call(const PyRef& callable, std::span<const Value> args, const ValueMap& kwargs) {
  Gil gil;
  return translate_errors([&] {
    Arguments converted(args);
    py::tuple positional(converted.size());
    for (std::size_t i = 0; i < converted.size(); ++i) {
      // The tuple takes its own reference, since `converted` still drops the one it holds.
      positional[i] = py::reinterpret_borrow<py::object>(converted.data()[i]);
    }
    py::dict keywords;
    for (const auto& [key, value] : kwargs) {
      if (!key.is_string()) throw vx::TypeError("keywords must be strings");
      keywords[text_of(key.as_string())] = to_py(value);
    }
    return finish_call(PyObject_Call(callable.get(), positional.ptr(), keywords.ptr()));
  });
}

PyRef call_object(const PyRef& callable, std::span<const PyRef> args) {
  Gil gil;
  return translate_errors([&] {
    std::vector<PyObject*> raw;
    raw.reserve(args.size());
    for (const PyRef& arg : args) raw.push_back(arg.get());
    // No offset flag here: `raw` has no spare slot before its first element.
    PyObject* result = PyObject_Vectorcall(callable.get(), raw.data(), raw.size(), nullptr);
    if (result == nullptr) throw_python_error();
    return PyRef::steal(result);
  });
}

PyRef make_function(std::string name, NativeFunction function) {
  Gil gil;
  return translate_errors([&] {
    auto shared = std::make_shared<const NativeFunction>(std::move(function));
    py::cpp_function wrapper(
        [shared, name](py::args args, py::kwargs kwargs) -> py::object {
          if (kwargs.size() > 0) throw py::type_error(name + "() takes no keyword arguments");
          std::vector<Value> values;
          values.reserve(args.size());
          for (py::handle arg : args) values.push_back(from_py(arg));
          Value result;
          {
            // Native code may take C++ locks and wait: not with the GIL.
            GilRelease release;
            // `result` and `values` outlive this scope, so converting and destroying them happens
            // with the GIL held again.
            result = (*shared)(values);
          }
          return to_py(result);
        },
        py::name(name.c_str()));
    return ref_of(wrapper);
  });
}

}  // namespace vx::python
