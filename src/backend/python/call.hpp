#pragma once
// Calling into Python from C++, and C++ into Python, with vx::Value
// arguments and results.
//
//   using namespace vx::python;
//   PyRef dumps = get_attr(import_module("json"), "dumps");
//   std::vector<Value> args{Value::list({1, 2})};
//   Value text = call(dumps, args);   // "[1, 2]"
//
// Python exceptions come out as our errors (python_error.hpp); our errors
// thrown by a native function reach Python as exceptions of their kind.
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "backend/core/value.hpp"
#include "backend/python/lookup.hpp"
#include "backend/python/py_ref.hpp"

namespace vx::python {

// callable(*args, **kwargs) with the arguments and the result converted.
// `kwargs` keys must be strings.
[[nodiscard]] Value call(const PyRef& callable, std::span<const Value> args);
[[nodiscard]] Value call(const PyRef& callable, std::span<const Value> args, const ValueMap& kwargs);
// callable(*args) on Python objects, without conversion.
[[nodiscard]] PyRef call_object(const PyRef& callable, std::span<const PyRef> args);

// A Python callable that runs `function` on its converted positional
// arguments and returns its converted result. The function runs without the
// GIL, so it may take C++ locks and wait; keyword arguments are refused with
// TypeError.
using NativeFunction = std::function<Value(std::span<const Value> args)>;
[[nodiscard]] PyRef make_function(std::string name, NativeFunction function);

}  // namespace vx::python
