/*
 * Runs short Python scripts in a namespace whose builtins, extra globals and import allow-list
 * come from a RestrictedScope, and checks what they can and cannot reach. small_scope builds the
 * usual scope and result_of turns a script's outcome into text, so the larger tests are tables of
 * source and expected strings. Failures inside exec_restricted arrive as vx::Error with a Python
 * kind and message, while a Python function called directly raises py::error_already_set.
 * Namespace contents are read with a Gil held, and exec_restricted is called before one is taken.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "backend/core/errors.hpp"
#include "backend/python/lookup.hpp"
#include "backend/python/python_error.hpp"
#include "python_test_support.hpp"

namespace vx::python {
namespace {

// std::nullopt means no allow-list, so imports go through unchecked; an empty vector is a list
// that refuses every import.
RestrictedScope small_scope(std::optional<std::vector<std::string>> allowed = std::vector<std::string>{"json", "os"}) {
  RestrictedScope scope;
  // open and eval are absent, and the refusal cases rely on that. The exception types are needed
  // because a script's raise and except look them up among the builtins.
  for (const char* name : {"len", "str", "int", "print", "isinstance", "Exception", "ValueError", "ImportError"}) {
    scope.builtins.emplace_back(name, builtin(name));
  }
  scope.allowed_imports = std::move(allowed);
  return scope;
}

// str(<expression>) after running the source in the scope.
std::string result_of(std::string_view source, const RestrictedScope& scope, const char* expression = "result") {
  PyRef ns = exec_restricted(std::string(source), "script.py", scope);
  Gil gil;
  // The namespace serves as the globals, so the expression sees the names the script left behind.
  // str() lets numbers and lists share one text comparison: the list [1] is compared as "[1]".
  return py::str(py::eval(expression, object_of(ns))).cast<std::string>();
}

TEST(RestrictedExec, RunsWithTheGivenBuiltinsAndImports) {
  struct Case {
    const char* source;
    const char* result;
  };
  const Case cases[] = {
      {"result = len('abc')", "3"},
      {"import json\nresult = json.dumps({'a': [1, 2]})", "{\"a\": [1, 2]}"},
      // The allow-list names top-level modules; their submodules come along.
      {"import os.path\nresult = os.path.basename('/a/b.txt')", "b.txt"},
      {"from os import path\nresult = path.join('a', 'b')", "a/b"},
      // Imports inside functions are guarded when the function runs.
      {"def f():\n    import json\n    return json.loads('[1]')\nresult = f()", "[1]"},
      // An allowed module's own imports are its business.
      {"import json\nresult = json.loads('{\"x\": 1.5}')['x']", "1.5"},
  };
  const RestrictedScope scope = small_scope();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(result_of(c.source, scope), c.result);
  }
  // The namespace holds no module attributes of its own.
  PyRef ns = exec_restricted("result = 1", "script.py", scope);
  // A missing key is expected to give an empty result here, not an exception.
  EXPECT_FALSE(get_item(ns, "__name__"));
  EXPECT_FALSE(get_item(ns, "__file__"));
  EXPECT_TRUE(get_item(ns, "__builtins__"));
  EXPECT_TRUE(get_item(ns, "result"));
}

TEST(RestrictedExec, RefusesWhatTheScopeDoesNotOffer) {
  struct Case {
    const char* source;
    const char* kind;
    const char* message;
  };
  // One allowed name does not cover the rest of its statement: json passes and socket is still
  // refused. A refusal names the full dotted module, as with xml.etree. Syntax errors carry the
  // file name handed to exec_restricted.
  const Case cases[] = {
      {"open('x')", "NameError", "name 'open' is not defined"},
      {"eval('1')", "NameError", "name 'eval' is not defined"},
      {"import subprocess", "ImportError", "Importing 'subprocess' is not allowed."},
      {"import json, socket", "ImportError", "Importing 'socket' is not allowed."},
      {"from xml.etree import ElementTree", "ImportError", "Importing 'xml.etree' is not allowed."},
      {"import importlib", "ImportError", "Importing 'importlib' is not allowed."},
      {"from . import sibling", "ImportError", "Relative imports are not allowed."},
      {"from .json import x", "ImportError", "Relative imports are not allowed."},
      {"def f():\n    import shutil\nf()", "ImportError", "Importing 'shutil' is not allowed."},
      // ImportError is catchable like any other.
      {"try:\n    import ctypes\nexcept ImportError as e:\n    raise ValueError(str(e))", "ValueError",
       "Importing 'ctypes' is not allowed."},
      {"x = (", "SyntaxError", "'(' was never closed (script.py, line 1)"},
      {"return 1", "SyntaxError", "'return' outside function (script.py, line 1)"},
      {"raise ValueError('in the body')", "ValueError", "in the body"},
  };
  const RestrictedScope scope = small_scope();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    try {
      (void)exec_restricted(c.source, "script.py", scope);
      // ADD_FAILURE records the miss and lets the remaining rows run, where FAIL would leave the
      // test.
      ADD_FAILURE() << "no error";
    } catch (const vx::Error& e) {
      EXPECT_STREQ(e.kind(), c.kind);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// Python 3.11 reports it as ValueError (later versions as SyntaxError).
TEST(RestrictedExec, NulInSourceFailsInsteadOfCuttingTheText) {
  // The explicit length carries the text past the embedded NUL. Without it the string would end
  // after the five characters of "x = 1" and the import would never reach the interpreter.
  const std::string source("x = 1\0import subprocess\n", 25);
  try {
    (void)exec_restricted(source, "script.py", small_scope());
    FAIL() << "no error";
  } catch (const vx::Error& e) {
    EXPECT_STREQ(e.kind(), "ValueError");
    EXPECT_STREQ(e.what(), "source code string cannot contain null bytes");
  }
}

TEST(RestrictedExec, WithoutAnAllowListImportsAreTheInterpretersOwn) {
  EXPECT_EQ(result_of("import subprocess\nresult = subprocess.__name__", small_scope(std::nullopt)), "subprocess");
}

// A Python function finds its builtins through the globals it was defined in, so the limits still
// hold when it is called after exec_restricted has returned.
TEST(RestrictedExec, FunctionsKeepTheirBuiltinsAfterwards) {
  const RestrictedScope scope = small_scope();
  PyRef ns = exec_restricted("def f(text):\n    return len(text)\n\ndef g():\n    return open('x')\n", "f.py", scope);
  Gil gil;
  py::object globals = object_of(ns);
  EXPECT_EQ(globals["f"]("abcd").cast<int>(), 4);
  try {
    globals["g"]();
    FAIL() << "open was reachable";
  } catch (py::error_already_set& e) {
    EXPECT_TRUE(e.matches(PyExc_NameError));
  }
}

TEST(RestrictedExec, EachNamespaceHasItsOwnBuiltinsAndGlobals) {
  RestrictedScope scope = small_scope();
  // LIMIT starts out as the len function, so a later script can call it and show that the 5
  // assigned by first.py stayed in that namespace.
  scope.globals = {{"LIMIT", builtin("len")}};
  PyRef first = exec_restricted("__builtins__['len'] = None\nLIMIT = 5\n", "first.py", scope);
  EXPECT_EQ(result_of("result = len('ab')", scope), "2");
  EXPECT_EQ(result_of("result = LIMIT('abc')", scope), "3");
  Gil gil;
  EXPECT_TRUE(object_of(first)["__builtins__"]["len"].is_none());
  EXPECT_EQ(object_of(first)["LIMIT"].cast<int>(), 5);
  // The caller's table is untouched.
  PyRef fresh = restricted_namespace(scope);
  EXPECT_FALSE(object_of(fresh)["__builtins__"]["len"].is_none());
  EXPECT_TRUE(object_of(fresh).contains("LIMIT"));
}

// Python supplies its full builtins to globals that have no __builtins__ entry, so even an empty
// table has to be put there for len to stay unknown.
TEST(RestrictedExec, AnEmptyTableStillHidesTheInterpretersBuiltins) {
  RestrictedScope scope;
  scope.allowed_imports = std::vector<std::string>{};
  try {
    (void)exec_restricted("len('x')", "empty.py", scope);
    FAIL() << "no error";
  } catch (const vx::NameError& e) {
    EXPECT_STREQ(e.what(), "name 'len' is not defined");
  }
  try {
    (void)exec_restricted("import json", "empty.py", scope);
    FAIL() << "no error";
  } catch (const PythonError& e) {
    EXPECT_STREQ(e.kind(), "ImportError");
    EXPECT_STREQ(e.what(), "Importing 'json' is not allowed.");
  }
}

}  // namespace
}  // namespace vx::python
