/*
 * Turns the text of a Python function file into a callable object, runs it for formulas and keeps
 * such functions in lists keyed by file stem. Code goes through set_code, which parses it, checks
 * its imports and compiles one definition; problems found there are kept in errors_ rather than
 * thrown. The definition itself runs only when get_function_callable is first asked for it, and
 * apply, wants_context and return_cls all go through that method. Its result and its globals are
 * cached on the object, so save has to drop them before it compiles again.
 */
#include "backend/formula/function_files.hpp"

#include <Python.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include <pybind11/eval.h>

#include "backend/core/pytext.hpp"
#include "backend/core/value_map.hpp"
#include "backend/data_model/python_models.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/formula/function_files_library.hpp"
#include "backend/python/gil.hpp"
#include "backend/python/pybind.hpp"
#include "backend/python/python_error.hpp"

namespace vx::formula {
namespace {

namespace py = pybind11;
using python::object_of;
using python::ref_of;
using python::text_of;
using python::utf8_of;

// Compares the whole text, so the caller decides how much of a dotted name counts: "import
// os.path" asks for "os.path" and is refused, while "from os.path import join" asks for "os" and
// passes.
bool importable(std::string_view name) {
  return std::find(IMPORTABLE_PACKAGES.begin(), IMPORTABLE_PACKAGES.end(), name) != IMPORTABLE_PACKAGES.end();
}

bool is_instance(py::handle node, const char* ast_class) {
  py::object cls = py::module_::import("ast").attr(ast_class);
  return PyObject_IsInstance(node.ptr(), cls.ptr()) == 1;
}

// The traceback of an error that came from Python, else its message.
std::string stack_of(const std::exception& e) {
  if (const auto* info = python::python_error_info(e)) return info->traceback();
  return e.what();
}


}  // namespace

// The keys are the names function code writes, because get_function_callable copies this dict
// entry by entry into the function's globals.
PyRef function_file_model_classes() {
  return python::translate_errors([] {
    py::dict classes;
    for (const char* name : {"Attachment", "AttachmentMetadata", "Record", "Variable", "DataTypes"}) {
      classes[name] = pymodels::model_class(name);
    }
    return ref_of(classes);
  });
}

// Bad code does not make construction fail: the object then exists with its errors filled in,
// which lets a registry hold it and report them.
AssignmentFunction::AssignmentFunction(std::string directory, std::string filename, std::optional<std::string> code,
                                       std::shared_ptr<const FunctionEnvironment> environment)
    : directory_(std::move(directory)), filename_(std::move(filename)), environment_(std::move(environment)) {
  set_code(std::move(code));
}

// Only reading problems are thrown from here; problems in the code itself end up in the errors of
// the returned object. An empty file is read as empty text and so gets "No code provided.".
std::unique_ptr<AssignmentFunction> AssignmentFunction::load(const std::string& directory, const std::string& filename,
                                                             std::shared_ptr<const FunctionEnvironment> env) {
  const std::filesystem::path path = std::filesystem::path(directory) / filename;
  // Checked before opening, since on Linux an input stream can open a directory and then fail to
  // read, which would look like an empty file.
  if (std::filesystem::is_directory(path)) throw OSError("[Errno 21] Is a directory: '" + path.string() + "'");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileNotFound("[Errno 2] No such file or directory: '" + path.string() + "'");
  std::ostringstream text;
  text << in.rdbuf();
  std::string code = text.str();
  // Text mode: "\r\n" and a lone "\r" read as "\n", as the platform's
  // newline handling does.
  std::string normalised;
  normalised.reserve(code.size());
  // The text "a\r\nb\rc" becomes "a\nb\nc": a "\r" always yields one "\n", and a "\n" right behind
  // it is skipped so that the pair does not count as two lines.
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (code[i] == '\r') {
      normalised += '\n';
      if (i + 1 < code.size() && code[i + 1] == '\n') ++i;
    } else {
      normalised += code[i];
    }
  }
  return std::make_unique<AssignmentFunction>(directory, filename, std::move(normalised), std::move(env));
}

// Errors are cleared first, so the list describes this code alone. Missing and empty code are
// treated alike and never reach the parser.
void AssignmentFunction::set_code(std::optional<std::string> code) {
  code_ = std::move(code);
  errors_.clear();
  tree_.reset();
  if (!code_ || code_->empty()) {
    errors_.emplace_back("No code provided.");
    return;
  }
  try {
    parse_and_compile();
  } catch (const ExecutionCancelled&) {
    throw;
  } catch (const std::exception& e) {
    logger.error("Unexpected error processing function '" + filename_ + "': " + e.what());
    logger.info(stack_of(e));
    errors_.push_back(std::string("Unexpected error: ") + e.what());
  }
}

// Fills tree_, function_name_ and func_ in that order, as each step reads the one before. A
// refused import does not stop the later steps: the name is still found and the code compiled, and
// the recorded error is what keeps the function from running.
void AssignmentFunction::parse_and_compile() {
  python::Gil gil;
  python::translate_errors([&] {
    py::object ast = py::module_::import("ast");
    py::object tree;
    try {
      tree = ast.attr("parse")(text_of(*code_));
    } catch (py::error_already_set& e) {
      // IndentationError and TabError are subclasses of SyntaxError, so they are handled here too;
      // other exceptions go on to the caller.
      if (!e.matches(PyExc_SyntaxError)) throw;
      const std::string text = utf8_of(py::str(e.value()));
      logger.error("Syntax error in function '" + filename_ + "': " + text);
      logger.info(utf8_of(py::str("").attr("join")(
          py::module_::import("traceback").attr("format_exception")(e.type(), e.value(), e.trace()))));
      errors_.push_back(text);
      return 0;
    }
    tree_ = ref_of(tree);

    // Every import statement counts, whether it would ever run or not.
    for (py::handle node : ast.attr("walk")(tree)) {
      if (is_instance(node, "Import")) {
        for (py::handle alias : node.attr("names")) {
          const std::string name = utf8_of(alias.attr("name"));
          if (!importable(name)) errors_.push_back("Importing " + name + " is not allowed.");
        }
      } else if (is_instance(node, "ImportFrom")) {
        py::object module = node.attr("module");
        // A relative import that names a module is refused as relative too:
        // it would reach files beside the function's folder.
        if (module.is_none() || node.attr("level").cast<int>() > 0) {
          errors_.emplace_back("Relative imports are not allowed.");
          continue;
        }
        const std::string full = utf8_of(module);
        // "os.path" gives "os". Without a dot, find returns npos and substr keeps the whole name.
        const std::string first = full.substr(0, full.find('.'));
        if (!importable(first)) errors_.push_back("Importing from " + first + " is not allowed.");
      }
    }

    function_name_ = extract_function_name();
    if (function_name_) {
      func_ = compile_function();
      // From here on the file name follows the function, not the file read: "vat.py" defining
      // add_vat reports "add_vat.py". The registry key is still "vat", as the directory loader
      // takes it from the path.
      filename_ = *function_name_ + ".py";
    }
    return 0;
  });
}

// Looks only at statements directly in the module, so methods and nested functions are not
// candidates. With functions a and then b, the result is b.
std::optional<std::string> AssignmentFunction::extract_function_name() {
  std::optional<std::string> last;
  for (py::handle statement : object_of(tree_).attr("body")) {
    // "async def" parses to AsyncFunctionDef, a separate class that does not match here.
    if (is_instance(statement, "FunctionDef")) last = utf8_of(statement.attr("name"));
  }
  if (!last) errors_.emplace_back("No function found in code.");
  return last;
}

// Wraps the chosen definition in a module of its own, so other top-level statements never run: a
// helper function or an import beside it is not there when the function is called. An import it
// needs belongs inside its body.
PyRef AssignmentFunction::compile_function() {
  py::object definition = py::none();
  for (py::handle statement : object_of(tree_).attr("body")) {
    if (is_instance(statement, "FunctionDef") && utf8_of(statement.attr("name")) == *function_name_) {
      // Takes its own reference, so the node stays valid after the loop's iterator is gone.
      definition = py::reinterpret_borrow<py::object>(statement);
      break;
    }
  }
  if (definition.is_none()) {
    errors_.push_back("Function " + name_text() + " not found in the code.");
    return PyRef();
  }
  try {
    py::object ast = py::module_::import("ast");
    py::list body;
    body.append(definition);
    py::object module = ast.attr("Module")(py::arg("body") = body, py::arg("type_ignores") = py::list());
    // In "exec" mode the code object does not call the function; evaluating it carries out the
    // "def" and binds the name. The nodes keep their positions, so tracebacks show the line
    // numbers of the full source.
    py::object code = py::module_::import("builtins").attr("compile")(module, "<ast>", "exec");
    return ref_of(code);
  } catch (py::error_already_set& e) {
    // KeyboardInterrupt and SystemExit do not derive from Exception and are passed on instead of
    // being recorded as compile errors.
    if (!e.matches(PyExc_Exception)) throw;
    const std::string text = utf8_of(py::str(e.value()));
    logger.error("Failed to compile function '" + name_text() + "': " + text);
    errors_.push_back("Compilation error: " + text);
    return PyRef();
  }
}

std::string AssignmentFunction::errors_text() const {
  std::string out = "[";
  for (std::size_t i = 0; i < errors_.size(); ++i) {
    if (i) out += ", ";
    out += py_repr_string(errors_[i]);
  }
  return out + "]";
}

// The cached object is returned before errors_ is looked at; otherwise standing errors refuse the
// call before any Python code runs.
PyRef AssignmentFunction::get_function_callable() {
  if (callable_) return callable_;
  if (!errors_.empty()) throw ValueError("Errors in function '" + name_text() + "': " + errors_text());
  py::dict global_env;
  py::dict local_env;
  python::translate_errors([&] {
    if (!global_env_) {
      // One global table for the life of the object: globals the function
      // assigns keep their values between calls.
      py::dict builtins;
      if (environment_ && environment_->safe_builtins) {
        for (auto [k, v] : object_of(environment_->safe_builtins).cast<py::dict>()) builtins[k] = v;
      }
      // Import statements in a function body look up __import__ in this table and fail without it.
      // Set after the copy, it replaces an entry of that name.
      builtins["__import__"] = py::module_::import("builtins").attr("__import__");
      global_env["__builtins__"] = builtins;
      if (environment_ && environment_->vxn_functions) {
        for (auto [k, v] : object_of(environment_->vxn_functions).cast<py::dict>()) global_env[k] = v;
      }
      // Copied last, so a model class wins over a helper function of the same name.
      if (environment_ && environment_->model_classes) {
        for (auto [k, v] : object_of(environment_->model_classes).cast<py::dict>()) global_env[k] = v;
      }
      // Stored only once it is complete; if a copy above fails, the next call builds the table
      // from the start.
      global_env_ = ref_of(global_env);
    } else {
      global_env = object_of(global_env_);
    }
    return 0;
  });
  if (!func_) throw ValueError("Errors in function '" + name_text() + "': " + errors_text());
  // Decorators and default values are evaluated here, so "def f(x=1/0)" fails at this point. The
  // name is bound in local_env, which is new for each run, and not in the lasting globals.
  PyObject* result = PyEval_EvalCode(func_.get(), global_env.ptr(), local_env.ptr());
  if (result == nullptr) {
    std::string text;
    try {
      python::throw_python_error();
    } catch (const ExecutionCancelled&) {
      throw;
    } catch (const std::exception& e) {
      text = e.what();
    }
    logger.error("Error executing function definition '" + name_text() + "': " + text);
    // Recording the failure makes later calls stop at the errors_ check above instead of running
    // the definition again.
    errors_.push_back("Execution error: " + text);
    throw ValueError("Errors in function '" + name_text() + "': " + errors_text());
  }
  Py_DECREF(result);
  // The dict lends this reference and local_env goes away on return, so callable_ must take its
  // own. When the name is bound to None, nothing is cached and the next call runs the definition
  // again.
  PyObject* fn = PyDict_GetItemString(local_env.ptr(), function_name_->c_str());
  if (fn != nullptr && fn != Py_None) callable_ = PyRef::borrow(fn);
  return callable_;
}

bool AssignmentFunction::wants_context() {
  if (wants_context_) return *wants_context_;
  PyRef f = get_function_callable();
  // Not cached, so the question is asked again once a function object exists.
  if (!f) return false;
  const bool wants = python::translate_errors([&] {
    // A decorator may return an object without __code__, which then gets no context. For a wrapper
    // function it is the wrapper's own variable names that count.
    py::object code = py::getattr(object_of(f), "__code__", py::none());
    return !code.is_none() && py::bool_(code.attr("co_varnames").attr("__contains__")("_context")).cast<bool>();
  });
  wants_context_ = wants;
  return wants;
}

// Missing args become an empty tuple and missing kwargs an empty dict, since PyObject_Call
// requires a tuple for the positional arguments.
PyRef AssignmentFunction::apply(const PyRef& context, const PyRef& args, const PyRef& kwargs) {
  PyRef f = get_function_callable();
  const bool callable_true = f && PyObject_IsTrue(f.get()) == 1;
  if (!callable_true) throw ValueError("Function " + name_text() + " not found in the code.");
  return python::translate_errors([&] {
    py::object fn = object_of(f);
    py::dict kw = kwargs ? py::dict(object_of(kwargs)) : py::dict();
    if (wants_context()) {
      const bool usable = context && PyObject_IsTrue(context.get()) == 1;
      kw["_context"] = usable ? object_of(context) : py::dict();
    }
    py::object positional = args ? object_of(args) : py::tuple();
    PyObject* out = PyObject_Call(fn.ptr(), positional.ptr(), kw.ptr());
    if (out == nullptr) python::throw_python_error();
    // The call returned a new reference, which is handed over without another increment.
    return PyRef::steal(out);
  });
}

// May run the definition. A failure there means only that no type is known, so it gives an empty
// result, while cancellation still passes through.
PyRef AssignmentFunction::return_cls() {
  if (!function_name_ || !errors_.empty()) return PyRef();
  PyRef f;
  try {
    f = get_function_callable();
  } catch (const ExecutionCancelled&) {
    throw;
  } catch (const std::exception&) {
    return PyRef();
  }
  if (!f) return PyRef();
  return resolver().get_return_type(f);
}

std::optional<std::string> AssignmentFunction::return_type() {
  PyRef cls = return_cls();
  if (!cls) return std::nullopt;
  return python::translate_errors([&] { return utf8_of(py::str(object_of(cls))); });
}

void AssignmentFunction::save(const std::optional<std::string>& previous_function_name,
                              const std::filesystem::path& custom_folder) {
  if (!function_name_) throw ValueError("Cannot save a function without a function name.");
  namespace fs = std::filesystem;
  std::error_code ec;
  // Both paths are resolved before comparing, so "..", links and different spellings of the same
  // folder do not matter.
  const fs::path folder = fs::weakly_canonical(fs::path(directory_), ec);
  const fs::path allowed = fs::weakly_canonical(custom_folder, ec);
  if (ec || folder != allowed) throw ValueError("Function files are saved only in the Custom Functions folder.");
  auto plain_name = [](const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
           name != "." && name != ".." && name.find('\0') == std::string::npos;
  };
  // Checked before the name becomes part of a path: a name such as "../x" would lead out of the
  // folder. The previous name, given by the caller, gets the same test below.
  if (!plain_name(*function_name_)) throw ValueError("Invalid function name '" + *function_name_ + "'.");
  filename_ = *function_name_ + ".py";
  const fs::path target = folder / filename_;
  // Saving under an unchanged name, or with no previous name, skips the clash test and overwrites
  // the target.
  if (previous_function_name && !previous_function_name->empty() && *previous_function_name != *function_name_) {
    if (!plain_name(*previous_function_name)) {
      throw ValueError("Invalid function name '" + *previous_function_name + "'.");
    }
    // Comes before the removal, so a clash leaves the previous file in place. symlink_status does
    // not follow links, so even a dangling link counts as existing.
    if (fs::exists(fs::symlink_status(target))) throw FileExists("File " + filepath() + " already exists.");
    const fs::path previous = folder / (*previous_function_name + ".py");
    // A link or folder under the old name is left alone; only a regular file is removed.
    if (fs::is_regular_file(fs::symlink_status(previous))) fs::remove(previous);
  }
  {
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) throw OSError("Could not write " + target.string());
    out << (code_ ? *code_ : std::string());
    if (!out) throw OSError("Could not write " + target.string());
  }
  // set_code does not touch these three, and a callable_ left in place would be returned by
  // get_function_callable without a look at the new code.
  callable_.reset();  // the saved code is what runs from now on
  global_env_.reset();
  wants_context_.reset();
  // The parameter is taken by value, so code_ is copied before set_code assigns to it.
  set_code(code_);
}

Value AssignmentFunction::to_value() {
  Value out = Value::map();
  ValueMap& m = out.as_map();
  m.set("directory", directory_);
  m.set("filename", filename_);
  m.set("code", code_ ? Value(*code_) : Value());
  m.set("function_name", function_name_ ? Value(*function_name_) : Value());
  std::vector<Value> errors(errors_.begin(), errors_.end());
  m.set("errors", Value::list(std::move(errors)));
  std::optional<std::string> rt;
  {
    // Held only around return_type, which may run the definition and ask the resolver; the other
    // fields are plain C++ data.
    python::Gil gil;
    rt = return_type();
  }
  m.set("return_type", rt ? Value(*rt) : Value());
  return out;
}

// Works in two passes: the folder is listed completely, then each file is loaded on its own, so
// one that cannot be read is logged and skipped while the rest still load.
FunctionRegistry load_functions_from_directory(const std::filesystem::path& directory, std::string_view label,
                                               std::shared_ptr<const FunctionEnvironment> env) {
  namespace fs = std::filesystem;
  FunctionRegistry out;
  std::error_code ec;
  if (!fs::exists(directory, ec)) return out;
  // A folder that cannot be listed (a file in its place, no permission)
  // is logged and gives no functions; it never stops the start.
  std::vector<fs::path> entries;
  try {
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) entries.push_back(entry.path());
  } catch (const fs::filesystem_error& e) {
    logger.error("Failed to list " + std::string(label) + " functions in '" + directory.string() + "': " + e.what());
    return out;
  }
  for (const fs::path& entry_path : entries) {
    const fs::path name = entry_path.filename();
    const std::string entry_name = name.string();
    // The final suffix, as a path sees it: ".py" alone is a stem, not a suffix.
    if (name.extension() != ".py") continue;
    try {
      std::shared_ptr<AssignmentFunction> fn = AssignmentFunction::load(directory.string(), entry_name, env);
      if (!fn->errors().empty()) {
        logger.error(std::string(label) + " function '" + entry_name + "' loaded with errors: " + fn->errors_text());
      }
      // Taken from the path and not from the function, so formulas keep calling by file name;
      // "a.b.py" has the stem "a.b".
      std::string stem = name.stem().string();
      auto same = [&](const auto& e) { return e.first == stem; };
      if (auto it = std::find_if(out.begin(), out.end(), same); it != out.end()) {
        it->second = std::move(fn);
      } else {
        out.emplace_back(std::move(stem), std::move(fn));
      }
    } catch (const ExecutionCancelled&) {
      throw;
    } catch (const std::exception& e) {
      logger.error("Failed to load " + std::string(label) + " function '" + entry_name + "': " + e.what());
      logger.info(stack_of(e));
    }
  }
  return out;
}

// Standard [a, b] and custom [b, c] give [a, custom b, c]. The result shares its function objects
// with both inputs, so a definition run through one registry is already built in the others.
FunctionRegistry merge_function_registries(const FunctionRegistry& standard, const FunctionRegistry& custom) {
  FunctionRegistry out = standard;
  for (const auto& [stem, fn] : custom) {
    // The capture gives stem a new name because, before C++20, a lambda cannot capture a
    // structured binding directly.
    auto it = std::find_if(out.begin(), out.end(), [&stem = stem](const auto& e) { return e.first == stem; });
    if (it != out.end()) {
      it->second = fn;
    } else {
      out.emplace_back(stem, fn);
    }
  }
  return out;
}

// A linear search for the exact, case-sensitive stem. The shared pointer keeps the function alive
// even if the registry goes away.
std::shared_ptr<AssignmentFunction> find_function(const FunctionRegistry& registry, std::string_view stem) {
  for (const auto& [name, fn] : registry) {
    if (name == stem) return fn;
  }
  return nullptr;
}

}  // namespace vx::formula
