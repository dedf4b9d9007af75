#pragma once
// Documentation of every function a formula can call, for the formula
// editor: the out-of-the-box function files, the formula built-ins and the
// public methods of ten value classes (FUNCTIONS), and the custom function
// files (CUSTOM_FUNCTIONS). Each record comes from the callable itself: its
// signature, its docstring, the resolved types and the data-type names.
//
// GET /api/formula-functions answers function_docs_json(): FUNCTIONS, then
// CUSTOM_FUNCTIONS.
#include <optional>
#include <string>
#include <vector>

#include "backend/core/model.hpp"
#include "backend/core/value.hpp"
#include "backend/formula/function_files.hpp"
#include "backend/python/py_ref.hpp"

namespace vx::formula {

struct ArgDoc {
  std::string name;
  std::optional<std::string> description;
  PyRef type_cls;  // never serialised
  std::optional<std::string> type;
  Value default_value;  // None, bool, int, float or text (others as their repr)
  bool default_exists = false;
  bool is_args = false;
  bool is_kwargs = false;

  // "*args", "**kwargs" or "<code>name</code>: type[ = default]".
  [[nodiscard]] std::string header_str() const;
  [[nodiscard]] Value to_value() const;  // the JSON form
  static const model::SchemaBase& model_schema();
};

struct FunctionDoc {
  PyRef func;  // never serialised
  bool custom = false;
  std::optional<std::string> class_name;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::vector<ArgDoc> arguments;
  std::optional<std::string> return_description;
  std::optional<std::string> return_type;

  [[nodiscard]] std::string header() const;
  [[nodiscard]] std::string doc_html() const;
  // JSON form: custom, class_name, name, description, arguments,
  // return_description, return_type, doc_html.
  [[nodiscard]] Value to_value() const;
  static const model::SchemaBase& model_schema();
  // Every field (the arguments with their resolved types as text) and doc_html.
  [[nodiscard]] Value obj() const;
};

// Builds a record for `func` (a Python callable). `name` empty takes the
// callable's own name. Throws TypeError for a value that cannot be called;
// other errors of introspection pass through. GIL held.
[[nodiscard]] FunctionDoc make_function_doc(const PyRef& func, std::optional<std::string> name = std::nullopt,
                                            std::optional<std::string> class_name = std::nullopt,
                                            bool custom = false);

// The function object of a function file, or empty when it has errors
// (logged as a warning) or is not callable. GIL held.
[[nodiscard]] PyRef get_fn_callable(AssignmentFunction& custom_fn);

// Records of the public methods of a value class, sorted by name. GIL held.
[[nodiscard]] std::vector<FunctionDoc> get_method_doc(const PyRef& cls);

// The data-type name of a value class ("integer" for int, "numeric" for
// Decimal and float, ...), or nothing.
[[nodiscard]] std::optional<std::string> data_type_name_of_class(const PyRef& cls);
// The registry's spelling of a data-type name given in any case, or nothing.
[[nodiscard]] std::optional<std::string> data_type_name_of_name(const std::string& name);

struct FunctionDocLists {
  std::vector<FunctionDoc> functions;         // FUNCTIONS
  std::vector<FunctionDoc> custom_functions;  // CUSTOM_FUNCTIONS
};

// Builds both lists from the registries and the built-in functions (a dict
// name -> callable). Problems with one entry are logged and leave it out.
[[nodiscard]] FunctionDocLists build_function_docs(const FunctionRegistry& standard,
                                                   const PyRef& python_functions,
                                                   const FunctionRegistry& custom);

// The process-wide lists over the function library, built on first use.
[[nodiscard]] const FunctionDocLists& function_docs();

// The answer of GET /api/formula-functions: a list of records in JSON form.
[[nodiscard]] Value function_docs_json();

}  // namespace vx::formula
