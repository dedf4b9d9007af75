#pragma once
// Python exceptions seen from C++.
//
// A Python exception that reaches C++ becomes the error of the matching kind
// (ValueError, KeyError, ... of backend/core/errors.hpp, found along the
// exception's class hierarchy, so UnicodeDecodeError is caught as
// vx::ValueError); a class with no counterpart becomes vx::python::PythonError.
// Either way the message is str(exc), kind() is the Python class name and
// the mixin PythonErrorInfo gives the traceback. The Python class
// vexilon.ExecutionCancelled becomes vx::ExecutionCancelled.
//
//   try {
//     vx::python::call(fn, args);
//   } catch (const vx::ValueError& e) {
//     e.what();   // "invalid literal for int() with base 10: 'x'"
//     e.kind();   // "ValueError"
//     if (auto* info = vx::python::python_error_info(e)) info->traceback();
//   }
//
// The error keeps the exception object, and with it the frames of its
// traceback, alive: keep the texts, not the error, when storing it for long.
#include <exception>
#include <memory>
#include <string>

#include "backend/core/errors.hpp"
#include "backend/python/py_ref.hpp"

namespace vx::python {

class PythonErrorInfo {
 public:
  struct State;

  // Python's name of the exception's class, as type(exc).__name__.
  [[nodiscard]] const std::string& python_type() const noexcept;
  // The text traceback.format_exception gives, ending with
  // "<qualified class name>: <message>\n". Formatted on first use.
  [[nodiscard]] std::string traceback() const;
  // The exception object. Raising this error into Python raises it again.
  [[nodiscard]] const PyRef& exception() const noexcept;

 protected:
  explicit PythonErrorInfo(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
  ~PythonErrorInfo() = default;
  PythonErrorInfo(const PythonErrorInfo&) = default;
  PythonErrorInfo& operator=(const PythonErrorInfo&) = default;

 private:
  std::shared_ptr<State> state_;
};

template <class Base>
class PythonException final : public Base, public PythonErrorInfo {
 public:
  PythonException(const std::string& message, std::shared_ptr<State> state)
      : Base(message), PythonErrorInfo(std::move(state)) {}
  [[nodiscard]] const char* kind() const noexcept override { return python_type().c_str(); }
};

// A Python exception whose class has no counterpart among our kinds
// (AssertionError, ImportError, SyntaxError, StopIteration, user classes).
using PythonError = PythonException<vx::Error>;

// The Python side of a caught error, or nullptr when it did not come from
// Python.
[[nodiscard]] inline const PythonErrorInfo* python_error_info(const std::exception& e) noexcept {
  return dynamic_cast<const PythonErrorInfo*>(&e);
}

}  // namespace vx::python
