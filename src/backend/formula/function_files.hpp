#pragma once
// Formula function files: one Python 3 function per ".py" file, from the
// out-of-the-box folder (OTB_FUNCTIONS) and the user's Custom Functions
// folder. Formulas call a function by its file stem.
//
// A file is parsed, its imports checked against IMPORTABLE_PACKAGES and its
// last top-level `def` compiled alone; problems are collected in `errors`
// and logged, and a function with errors stays registered but refuses to
// run. The definition runs once, on first use, with the formula built-ins
// and a few model classes as its only globals. That environment guards
// against mistakes (a name nobody meant to offer); it does not contain
// hostile code.
//
// Unless stated otherwise the operations take the GIL themselves.
//
//   auto fn = AssignmentFunction::load(folder, "add_vat.py", environment);
//   if (fn->errors().empty()) PyRef r = fn->apply(context, args, kwargs);
#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/core/value.hpp"
#include "backend/python/py_ref.hpp"

namespace vx::formula {

using python::PyRef;

// Modules a function file may import (the whole dotted name for `import`,
// the first part of the module for `from ... import`).
inline constexpr std::array<std::string_view, 27> IMPORTABLE_PACKAGES{
    "asyncio", "base64",   "bs4",    "collections", "copy",   "csv",    "datetime", "decimal",   "enum",
    "functools", "io",     "itertools", "json",     "lxml",   "math",   "mimetypes", "os",       "pathlib",
    "random",  "re",       "requests", "string",    "sys",    "time",   "traceback", "typing",   "uuid"};

// What a function's definition sees besides its own body: the built-ins
// table (a copy, with the interpreter's __import__ added), the system's own
// helper functions and the model classes, in that order. Dicts.
struct FunctionEnvironment {
  PyRef safe_builtins;
  PyRef vxn_functions;
  PyRef model_classes;
};

// Attachment, AttachmentMetadata, Record, Variable and DataTypes as the
// Python classes function files see. GIL held.
[[nodiscard]] PyRef function_file_model_classes();

class AssignmentFunction {
 public:
  // Runs set_code(code).
  AssignmentFunction(std::string directory, std::string filename, std::optional<std::string> code,
                     std::shared_ptr<const FunctionEnvironment> environment);
  AssignmentFunction(const AssignmentFunction&) = delete;
  AssignmentFunction& operator=(const AssignmentFunction&) = delete;

  // Reads directory/filename (errors of reading pass to the caller).
  [[nodiscard]] static std::unique_ptr<AssignmentFunction> load(const std::string& directory,
                                                                const std::string& filename,
                                                                std::shared_ptr<const FunctionEnvironment> env);

  // Replaces the code, clears `errors` and checks and compiles again.
  void set_code(std::optional<std::string> code);

  // The function object, running the definition on first use. Throws
  // ValueError "Errors in function '<name>': [...]" while errors stand.
  // Empty when the definition bound nothing (a decorator returning None).
  // GIL held.
  [[nodiscard]] PyRef get_function_callable();

  // Calls the function with `args` (tuple) and `kwargs` (dict or empty).
  // A function with `_context` among its variable names gets the context
  // (a dict; an empty dict when `context` is empty or falsy). Whatever the
  // function raises passes through. GIL held.
  [[nodiscard]] PyRef apply(const PyRef& context, const PyRef& args, const PyRef& kwargs);

  // The resolved return type of the function, or empty (errors, no
  // function, nothing resolved). Asked anew on every call. GIL held.
  [[nodiscard]] PyRef return_cls();
  // str() of return_cls, e.g. "<class 'int'>". GIL held.
  [[nodiscard]] std::optional<std::string> return_type();

  // Writes the code to <directory>/<function_name>.py. The folder must be
  // `custom_folder`; a rename names the previous function, whose file in
  // that folder is removed once the new one cannot clash. Never writes or
  // removes any other path.
  void save(const std::optional<std::string>& previous_function_name,
            const std::filesystem::path& custom_folder);

  // The stored JSON form: directory, filename, code, function_name, errors,
  // return_type. GIL taken.
  [[nodiscard]] Value to_value();

  [[nodiscard]] const std::string& directory() const noexcept { return directory_; }
  [[nodiscard]] const std::string& filename() const noexcept { return filename_; }
  [[nodiscard]] std::string filepath() const { return directory_ + "/" + filename_; }
  [[nodiscard]] const std::optional<std::string>& code() const noexcept { return code_; }
  [[nodiscard]] const std::optional<std::string>& function_name() const noexcept { return function_name_; }
  [[nodiscard]] const std::vector<std::string>& errors() const noexcept { return errors_; }
  // True when the function has `_context` among its variable names (runs
  // the definition on first use). GIL held.
  [[nodiscard]] bool wants_context();
  // The function object once the definition has run, else empty.
  [[nodiscard]] const PyRef& callable_if_built() const noexcept { return callable_; }
  // The errors as Python writes a list of texts: ['No code provided.'].
  [[nodiscard]] std::string errors_text() const;

 private:
  void parse_and_compile();
  std::optional<std::string> extract_function_name();
  PyRef compile_function();
  std::string name_text() const { return function_name_ ? *function_name_ : "None"; }

  std::string directory_;
  std::string filename_;
  std::optional<std::string> code_;
  std::optional<std::string> function_name_;
  std::vector<std::string> errors_;
  std::shared_ptr<const FunctionEnvironment> environment_;
  PyRef tree_;
  PyRef func_;      // compiled code of the one definition
  PyRef callable_;  // built on first use
  PyRef global_env_;
  std::optional<bool> wants_context_;
};

using FunctionRegistry = std::vector<std::pair<std::string, std::shared_ptr<AssignmentFunction>>>;

// Every "<stem>.py" directly in `directory` (file-system order), keyed by
// stem; files with errors are registered too. A missing folder gives an
// empty registry. `label` ("OTB", "Custom") names the folder in the log.
[[nodiscard]] FunctionRegistry load_functions_from_directory(const std::filesystem::path& directory,
                                                             std::string_view label,
                                                             std::shared_ptr<const FunctionEnvironment> env);

// The out-of-the-box entries, then the custom ones; a custom function
// replaces an out-of-the-box one of the same stem in its place.
[[nodiscard]] FunctionRegistry merge_function_registries(const FunctionRegistry& standard,
                                                         const FunctionRegistry& custom);

// Finds a stem in a registry, or nullptr.
[[nodiscard]] std::shared_ptr<AssignmentFunction> find_function(const FunctionRegistry& registry,
                                                                std::string_view stem);

}  // namespace vx::formula
