// The built-in tables and safe_next, and the narrowed functions formulas call.
#include <gtest/gtest.h>

#include <pybind11/eval.h>

#include "backend/formula/safe_builtins.hpp"
#include "backend/python/gil.hpp"
#include "backend/python/pybind.hpp"

namespace vx::formula {
namespace {

namespace py = pybind11;

// Evaluates `code` with the given table as its only names; "!Kind: text" on error.
std::string run(const python::PyRef& table, const std::string& code) {
  // Held until the function returns, because the namespace, the result and the caught error are
  // all Python objects.
  python::Gil gil;
  py::dict ns;
  // Python's eval adds the real builtins to a globals dict that has no "__builtins__" entry. The
  // empty dict prevents that, so a name missing from the table fails instead of resolving
  // elsewhere.
  ns["__builtins__"] = py::dict();
  // Entries are copied into a fresh dict, so names bound during one evaluation never reach the
  // shared table.
  for (auto item : python::object_of(table).cast<py::dict>()) ns[item.first] = item.second;
  try {
    // The result is a repr, which is why expected strings carry their own quotes, as in "'a'".
    return py::repr(py::eval(code, ns)).cast<std::string>();
  } catch (py::error_already_set& e) {
    std::string kind = py::str(e.type().attr("__name__"));
    // An exception without arguments has empty text, hence "!StopIteration: " with its trailing
    // space.
    return "!" + kind + ": " + py::str(e.value()).cast<std::string>();
  }
}

TEST(SafeBuiltins, Tables) {
  const auto& t = builtin_tables();
  python::Gil gil;
  py::dict safe = python::object_of(t.safe_builtins);
  // Dicts keep insertion order, so these positions pin the order of the table as well as its
  // contents: adding a name anywhere changes the count or shifts the last index.
  py::list keys = py::list(safe.attr("keys")());
  ASSERT_EQ(keys.size(), 110U);
  EXPECT_EQ(keys[0].cast<std::string>(), "print");
  EXPECT_EQ(keys[1].cast<std::string>(), "open");
  EXPECT_EQ(keys[2].cast<std::string>(), "__build_class__");
  EXPECT_EQ(keys[3].cast<std::string>(), "__name__");
  EXPECT_EQ(keys[109].cast<std::string>(), "timedelta");
  EXPECT_EQ(safe["__name__"].cast<std::string>(), "__name__");
  EXPECT_EQ(py::object(safe["next"]).ptr(), t.safe_next.get());
  py::dict exceptions = python::object_of(t.exceptions);
  EXPECT_EQ(exceptions.size(), 67U);
  // Python 3 makes both names aliases of OSError, so the objects must be identical. The 67 above
  // counts names, not distinct classes.
  EXPECT_EQ(py::object(exceptions["IOError"]).ptr(), py::object(exceptions["OSError"]).ptr());
  EXPECT_EQ(py::object(exceptions["EnvironmentError"]).ptr(), py::object(exceptions["OSError"]).ptr());
  EXPECT_EQ(py::len(python::object_of(t.python_functions)), 39U);
  // The dict and the name predicate are checked together because they must agree on what is left
  // out.
  for (const char* absent : {"__import__", "eval", "repr", "exec", "compile", "setattr"}) {
    EXPECT_FALSE(safe.contains(absent)) << absent;
    EXPECT_FALSE(is_safe_builtin_name(absent)) << absent;
  }
  for (const char* present : {"print", "open", "len", "datetime", "KeyError"}) EXPECT_TRUE(is_safe_builtin_name(present));
}

// The leading "$." is optional. "a.b[1]" takes the second item of [1, 2] and gives 2, while
// multiple=True collects every match of the wildcard into a list.
TEST(SafeBuiltins, FindByJsonPathForFunctionFiles) {
  const auto& vxn = builtin_tables().vxn_functions;
  EXPECT_EQ(run(vxn, "find_by_json_path({'a': {'b': [1, 2]}}, 'a.b[1]')"), "2");
  EXPECT_EQ(run(vxn, "find_by_json_path({'a': [{'b': 1}, {'b': 2}]}, '$.a[*].b', multiple=True)"), "[1, 2]");
  EXPECT_EQ(run(vxn, "find_by_json_path({'a': 1}, 'a')"), "1");
  python::Gil gil;
  EXPECT_EQ(py::len(python::object_of(vxn)), 1U);
}

// A plain iterable is started afresh by each call, so a list gives (10, 10), while a real iterator
// keeps its position and gives (10, 20).
TEST(SafeBuiltins, SafeNext) {
  const auto& safe = builtin_tables().safe_builtins;
  struct Case {
    const char* code;
    const char* expected;
  };
  // The default replaces exhaustion only: next(5, 0) still raises TypeError. An explicit None
  // counts as a default, so next([], None) returns None where next([]) raises StopIteration.
  for (const auto& c : std::vector<Case>{
           {"(lambda l: (next(l), next(l)))([10, 20])", "(10, 10)"},
           {"(lambda i: (next(i), next(i)))(iter([10, 20]))", "(10, 20)"},
           {"(lambda i: (next(i), next(i), next(i)))(iter([10, 20]))", "!StopIteration: "},
           {"next([])", "!StopIteration: "},
           {"next([], None)", "None"},
           {"next([], 0)", "0"},
           {"next('ab')", "'a'"},
           {"next({'k': 1})", "'k'"},
           {"next(range(3, 5))", "3"},
           {"next(5)", "!TypeError: 'int' object is not an iterator"},
           {"next(5, 0)", "!TypeError: 'int' object is not an iterator"},
           {"next(None, 1)", "!TypeError: 'NoneType' object is not an iterator"},
           {"next(iterable_or_iterator=[1], default=2)", "1"},
       }) {
    EXPECT_EQ(run(safe, c.code), c.expected) << c.code;
  }
}

// A refused name behaves like a missing attribute: getattr raises AttributeError or returns its
// default, and hasattr answers False. Only the one-argument form of type() works, so a formula
// cannot create a class.
TEST(SafeBuiltins, FormulaFunctionsAreNarrowed) {
  const auto& formula = builtin_tables().formula_functions;
  struct Case {
    const char* code;
    const char* expected;
  };
  for (const auto& c : std::vector<Case>{
           {"getattr(1, 'real')", "1"},
           {"getattr(1, '__class__')", "!AttributeError: attribute '__class__' is not accessible in formulas"},
           {"getattr(1, '_x', 'd')", "'d'"},
           {"hasattr(1, '__class__')", "False"},
           {"hasattr(1, 'real')", "True"},
           {"type(1)", "<class 'int'>"},
           {"type('X', (), {})", "!TypeError: type() takes exactly one argument in formulas"},
           {"len([1, 2])", "2"},
       }) {
    EXPECT_EQ(run(formula, c.code), c.expected) << c.code;
  }
  python::Gil gil;
  py::dict table = python::object_of(formula);
  // Both names are present in safe_builtins, so the formula table cannot simply be that table
  // passed on.
  EXPECT_FALSE(table.contains("open"));
  EXPECT_FALSE(table.contains("__build_class__"));
}

}  // namespace
}  // namespace vx::formula
