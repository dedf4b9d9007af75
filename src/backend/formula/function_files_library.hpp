#pragma once
// The process-wide function library: the function-file environment, the
// type resolver and the three registries, loaded once on first use (after
// `settings` and `logger` exist) and only read afterwards. Function files
// added or changed later take effect in processes started later.
#include <filesystem>
#include <memory>
#include <optional>

#include "backend/formula/function_files.hpp"
#include "backend/formula/type_resolution.hpp"

namespace vx::formula {

struct FunctionLibrary {
  std::shared_ptr<const FunctionEnvironment> environment;
  FunctionRegistry standard;  // STANDARD_ASSIGNMENT_FUNCTIONS (OTB_FUNCTIONS)
  FunctionRegistry custom;    // CUSTOM_ASSIGNMENT_FUNCTIONS (CUSTOM_FUNCTIONS)
  FunctionRegistry all;       // ASSIGNMENT_FUNCTIONS: standard, custom replacing equal stems
  PyRef python_functions;     // the formula built-in functions, documented beside the files
};

// The built-ins table, the system's helper functions and the built-in
// functions formulas call (dicts) the library is built over. Must be called
// before the first use of resolver() or function_library(); later calls are
// ignored.
void configure_function_library(PyRef safe_builtins, PyRef vxn_functions, PyRef python_functions);

// The folders the library loads instead of settings' OTB_FUNCTIONS and
// CUSTOM_FUNCTIONS (tests, tools). Other folders than before load the
// library again on its next use; a library loaded earlier stays valid.
void configure_function_folders(std::filesystem::path otb, std::filesystem::path custom);

// Loads the registries on first use. Thread-safe; takes the GIL itself.
[[nodiscard]] const FunctionLibrary& function_library();

// The process-wide resolver over the configured built-ins and the stub
// shipped beside the executable. Built on first use; GIL held.
[[nodiscard]] TypeResolver& resolver();

}  // namespace vx::formula
