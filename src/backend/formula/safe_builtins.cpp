/*
 * Builds, once per process, the dicts of names that function files and formulas can use, and
 * answers name checks without touching Python. The two name arrays drive both: build() looks their
 * entries up in builtins or datetime, swaps in helpers compiled from the embedded Python source,
 * and copies the results into a wide table and a formula table. builtin_tables() publishes the
 * finished set through an atomic pointer, while is_safe_builtin_name() scans the arrays directly.
 * A name added to an array therefore reaches both tables and the check together.
 */
#include "backend/formula/safe_builtins.hpp"

#include <array>
#include <atomic>

#include "backend/core/errors.hpp"
#include "backend/util/json_path_lookup.hpp"
#include "backend/python/call.hpp"
#include "backend/python/gil.hpp"
#include "backend/python/pybind.hpp"

#include <pybind11/eval.h>

namespace vx::formula {

namespace {

namespace py = pybind11;
using python::ref_of;

// Each name must exist in the running interpreter's builtins, since build() reads it as an
// attribute and a missing one fails the whole build; EncodingWarning, for one, needs Python 3.10.
// EnvironmentError and IOError are aliases, so their keys hold the same class as OSError. The
// array size must match the list: a larger one leaves empty names at the end, which no attribute
// lookup can find.
constexpr std::array<std::string_view, 67> kExceptionNames = {
    "BaseException", "Exception", "EOFError", "GeneratorExit", "KeyboardInterrupt", "ValueError", "TypeError",
    "IndexError", "KeyError", "ZeroDivisionError", "AttributeError", "MemoryError", "UnboundLocalError",
    "EnvironmentError", "IOError", "BlockingIOError", "ChildProcessError", "ConnectionError", "BrokenPipeError",
    "ConnectionAbortedError", "ConnectionRefusedError", "ConnectionResetError", "FileExistsError",
    "ProcessLookupError", "IsADirectoryError", "NotADirectoryError", "InterruptedError", "IndentationError",
    "FileNotFoundError", "NotImplementedError", "PermissionError", "OSError", "SyntaxError", "ImportError",
    "ModuleNotFoundError", "NameError", "LookupError", "RuntimeError", "RecursionError", "AssertionError",
    "ArithmeticError", "BufferError", "SystemExit", "FloatingPointError", "ReferenceError", "RuntimeWarning",
    "OverflowError", "SystemError", "StopIteration", "StopAsyncIteration", "TabError", "TimeoutError",
    "UnicodeError", "UnicodeEncodeError", "UnicodeDecodeError", "UnicodeTranslateError", "Warning", "UserWarning",
    "DeprecationWarning", "PendingDeprecationWarning", "SyntaxWarning", "FutureWarning", "ImportWarning",
    "UnicodeWarning", "BytesWarning", "ResourceWarning", "EncodingWarning"};

constexpr std::array<std::string_view, 39> kFunctionNames = {
    "str",     "bool",   "int",      "float",      "abs",      "min",      "max",     "pow",
    "round",   "range",  "list",     "tuple",      "dict",     "set",      "len",     "sum",
    "zip",     "type",   "isinstance", "sorted",   "reversed", "enumerate", "all",    "any",
    "filter",  "map",    "next",     "iter",       "hasattr",  "slice",    "chr",     "ord",
    "callable", "getattr", "issubclass", "datetime", "date",   "time",     "timedelta"};

// safe_next is part of the function-file contract (its signature, annotations
// and documentation are read by the type resolver and the documentation), so
// it is an ordinary Python function. The narrowed getattr, hasattr and type
// are what formulas call under those names.
constexpr const char* kHelpers = R"PY(
from typing import Any
_MISSING = object()

def safe_next(iterable_or_iterator: Any, default: Any = _MISSING) -> Any:
    """A wrapper around next() that also accepts iterables like lists and tuples.

    In standard Python, next() only works on iterators (objects with __next__).
    This wrapper automatically converts iterables (lists, tuples, sets, etc.)
    to iterators before calling next(), making it more convenient in expressions.
    """
    if not hasattr(iterable_or_iterator, '__next__') and hasattr(iterable_or_iterator, '__iter__'):
        iterable_or_iterator = iter(iterable_or_iterator)
    if default is _MISSING:
        return next(iterable_or_iterator)
    return next(iterable_or_iterator, default)

def find_by_json_path(obj, json_path, multiple=False):
    """Looks a value up in obj by key, dotted path with list indexes, or extended JSONPath."""
    return _find_by_json_path(obj, json_path, bool(multiple))

def _private(name):
    return isinstance(name, str) and name.startswith('_')

def formula_getattr(obj, name, *default):
    """getattr() for formulas: names that begin with '_' are not reachable."""
    if _private(name):
        if default:
            return default[0]
        raise AttributeError(f"attribute '{name}' is not accessible in formulas")
    return getattr(obj, name, *default)

def formula_hasattr(obj, name):
    """hasattr() for formulas: names that begin with '_' are never found."""
    if _private(name):
        return False
    return hasattr(obj, name)

def formula_type(*args):
    """type() for formulas: the type of one value."""
    if len(args) != 1:
        raise TypeError('type() takes exactly one argument in formulas')
    return type(args[0])
)PY";

BuiltinTables build() {
  // Taken before translate_errors, so the GIL is still held while a Python error is being turned
  // into a C++ one and while the local dicts are released.
  python::Gil gil;
  return python::translate_errors([] {
    BuiltinTables t;
    py::module_ builtins = py::module_::import("builtins");
    py::module_ datetime = py::module_::import("datetime");
    py::dict helpers;
    // This dict becomes the globals of the helper functions. They look up _MISSING, _private and
    // _find_by_json_path in it at call time, so those entries must stay in place after the exec.
    helpers["__builtins__"] = builtins;
    helpers["_find_by_json_path"] = python::object_of(
        python::make_function("find_by_json_path", [](std::span<const Value> args) {
          // Reads three arguments without checking the count: the Python wrapper in kHelpers
          // passes exactly three and has already turned the last into a bool.
          return vx::find_by_json_path(args[0], args[1].as_string(), args[2].as_bool());
        }));
    py::exec(kHelpers, helpers);

    py::dict functions;
    for (auto name : kFunctionNames) {
      const std::string key(name);
      // The names that do not come straight from builtins. "next" gets the wrapper that also takes
      // lists and tuples, and the four date names get the classes inside the datetime module, so
      // "datetime" is the class and not the module. A new name in kFunctionNames that builtins
      // lacks needs a branch here.
      if (key == "next") functions[key.c_str()] = helpers["safe_next"];
      else if (key == "datetime" || key == "date" || key == "time" || key == "timedelta")
        functions[key.c_str()] = datetime.attr(key.c_str());
      else functions[key.c_str()] = builtins.attr(key.c_str());
    }
    py::dict exceptions;
    for (auto name : kExceptionNames) {
      const std::string key(name);
      exceptions[key.c_str()] = builtins.attr(key.c_str());
    }
    // The wide table: 4 names set here, 67 exceptions and 39 functions share no key, which gives
    // 110 entries. is_safe_builtin_name() repeats these four names by hand, so a change here must
    // be made there too.
    py::dict safe;
    safe["print"] = builtins.attr("print");
    safe["open"] = builtins.attr("open");
    safe["__build_class__"] = builtins.attr("__build_class__");
    safe["__name__"] = py::str("__name__");
    for (auto item : exceptions) safe[item.first] = item.second;
    for (auto item : functions) safe[item.first] = item.second;

    // Formulas call plain functions on plain data: nothing that opens files,
    // builds classes or reaches private attributes.
    py::dict formula;
    formula["print"] = builtins.attr("print");
    for (auto item : exceptions) formula[item.first] = item.second;
    for (auto item : functions) formula[item.first] = item.second;
    // These three must follow the copy loop, which has just stored the plain versions under the
    // same keys. Assigning to an existing key keeps its place in the dict, so the order still
    // follows kFunctionNames. The wide table was filled separately and keeps the plain versions.
    formula["getattr"] = helpers["formula_getattr"];
    formula["hasattr"] = helpers["formula_hasattr"];
    formula["type"] = helpers["formula_type"];

    // The local dicts are moved from here on and are null afterwards, so every loop that copies
    // from them has to come earlier.
    t.python_functions = ref_of(std::move(functions));
    py::dict vxn;
    vxn["find_by_json_path"] = helpers["find_by_json_path"];
    t.vxn_functions = ref_of(std::move(vxn));
    t.exceptions = ref_of(std::move(exceptions));
    t.safe_builtins = ref_of(std::move(safe));
    t.formula_functions = ref_of(std::move(formula));
    t.safe_next = ref_of(py::object(helpers["safe_next"]));
    t.missing = ref_of(py::object(helpers["_MISSING"]));
    return t;
  });
}

}  // namespace

const BuiltinTables& builtin_tables() {
  // Built without a once-guard: a thread that holds the GIL must never wait
  // for another thread, and building runs Python code, which may hand the
  // GIL over. Two threads may then both build; the first to publish wins.
  // Never destroyed: Python objects are not released at process exit.
  static std::atomic<const BuiltinTables*> tables{nullptr};
  if (const BuiltinTables* t = tables.load(std::memory_order_acquire)) return *t;
  // If build() throws, nothing has been published and the next call starts again from the
  // beginning.
  auto* built = new BuiltinTables(build());
  const BuiltinTables* expected = nullptr;
  // The release half of the exchange pairs with the acquire load above: a thread that sees the
  // pointer also sees the filled tables.
  if (tables.compare_exchange_strong(expected, built, std::memory_order_acq_rel)) return *built;
  return *expected;  // the other build won; ours is left unreleased on purpose
}

// Answers for the wide table, not the formula one: "open" is true here although formula_functions
// has no such key. It compares against constant arrays only, so it neither triggers the build nor
// allocates.
bool is_safe_builtin_name(std::string_view name) noexcept {
  if (name == "print" || name == "open" || name == "__build_class__" || name == "__name__") return true;
  for (auto n : kFunctionNames)
    if (n == name) return true;
  for (auto n : kExceptionNames)
    if (n == name) return true;
  return false;
}

}  // namespace vx::formula
