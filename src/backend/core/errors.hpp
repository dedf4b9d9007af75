#pragma once
// The error kinds that callers tell apart. Each carries the fixed English
// message that reaches the user; `kind()` names the kind as Python would
// ("ValueError", ...) so messages that quote an error's kind read the same.
#include <stdexcept>
#include <string>

namespace vx {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
  [[nodiscard]] virtual const char* kind() const noexcept { return "Exception"; }
};

#define VX_DECLARE_ERROR(Name, Base)                                   \
  class Name : public Base {                                           \
   public:                                                             \
    using Base::Base;                                                  \
    [[nodiscard]] const char* kind() const noexcept override { return #Name; } \
  }

VX_DECLARE_ERROR(ValueError, Error);
VX_DECLARE_ERROR(TypeError, Error);
VX_DECLARE_ERROR(LookupError, Error);
VX_DECLARE_ERROR(KeyError, LookupError);
VX_DECLARE_ERROR(IndexError, LookupError);
VX_DECLARE_ERROR(ArithmeticError, Error);
VX_DECLARE_ERROR(ZeroDivisionError, ArithmeticError);
VX_DECLARE_ERROR(OverflowError, ArithmeticError);
VX_DECLARE_ERROR(AttributeError, Error);
// A failed consistency check (a misused connective, a malformed part list).
VX_DECLARE_ERROR(AssertionError, Error);
VX_DECLARE_ERROR(NameError, Error);
VX_DECLARE_ERROR(RuntimeError, Error);
VX_DECLARE_ERROR(NotImplementedError, RuntimeError);
VX_DECLARE_ERROR(RecursionError, RuntimeError);
VX_DECLARE_ERROR(OSError, Error);
VX_DECLARE_ERROR(FileNotFound, OSError);
VX_DECLARE_ERROR(FileExists, OSError);
VX_DECLARE_ERROR(PermissionError, OSError);
VX_DECLARE_ERROR(TimeoutError, OSError);
// A resource (connection, project, execution, ...) that does not exist: 404.
VX_DECLARE_ERROR(NotFound, Error);
// A JSON path that holds no value; callers catch it alone to mean "no value".
VX_DECLARE_ERROR(PathNotFoundError, KeyError);

// A stop was requested. Deliberately not an `Error`, so a catch-all for
// `vx::Error` never swallows a cancellation.
class ExecutionCancelled : public std::runtime_error {
 public:
  explicit ExecutionCancelled(const std::string& message = "Execution stopped by user.")
      : std::runtime_error(message) {}
};

}  // namespace vx
