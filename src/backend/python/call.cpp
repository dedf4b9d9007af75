#include "backend/python/call.hpp"

#include <Python.h>

#include <memory>
#include <vector>

#include "backend/core/errors.hpp"
#include "backend/core/value_map.hpp"
#include "backend/python/gil.hpp"
#include "backend/python/pybind.hpp"

namespace vx::python {
namespace {

// Arguments for one vectorcall, converted and owned until the call returns.
struct Arguments {
  explicit Arguments(std::span<const Value> args) {
    owned.reserve(args.size());
    raw.reserve(args.size() + 1);
    raw.push_back(nullptr);  // the slot PY_VECTORCALL_ARGUMENTS_OFFSET lends the callee
    for (const Value& arg : args) {
      owned.push_back(to_py(arg));
      raw.push_back(owned.back().ptr());
    }
  }
  std::vector<py::object> owned;
  std::vector<PyObject*> raw;
};

Value finish_call(PyObject* result) {
  if (result == nullptr) throw_python_error();
  return from_py(py::reinterpret_steal<py::object>(result));
}

}  // namespace

Value call(const PyRef& callable, std::span<const Value> args) {
  Gil gil;
  return translate_errors([&] {
    Arguments converted(args);
    return finish_call(PyObject_Vectorcall(callable.get(), converted.raw.data() + 1,
                                           converted.owned.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  });
}

Value call(const PyRef& callable, std::span<const Value> args, const ValueMap& kwargs) {
  Gil gil;
  return translate_errors([&] {
    Arguments converted(args);
    py::tuple positional(converted.owned.size());
    for (std::size_t i = 0; i < converted.owned.size(); ++i) positional[i] = converted.owned[i];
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
            result = (*shared)(values);
          }
          return to_py(result);
        },
        py::name(name.c_str()));
    return ref_of(wrapper);
  });
}

}  // namespace vx::python
