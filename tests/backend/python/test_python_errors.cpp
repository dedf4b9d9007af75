/*
 * Checks error translation in both directions between Python and C++. Scripts that raise are run
 * through run, and the C++ error that comes out is compared by class, kind, message and traceback.
 * For the way back, a native function named throw in a script's globals raises a chosen C++ error,
 * which the script either catches and describes or lets travel out again. That last path shows
 * when the original C++ error returns and when a new one is built from what Python raised.
 */
#include <gtest/gtest.h>

#include <string>

#include "backend/core/errors.hpp"
#include "backend/python/python_error.hpp"
#include "python_test_support.hpp"

namespace vx::python {
namespace {

using testing::eval_text;
using testing::run;

// The pointer form of dynamic_cast gives null on a mismatch instead of throwing, so a wrong class
// becomes a failed expectation. Classes derived from E match too. As a template it yields one
// plain function per class, which a table row can hold as a pointer.
template <class E>
bool is(const std::exception& e) {
  return dynamic_cast<const E*>(&e) != nullptr;
}

// One row: a script and the error it must turn into. Class and kind are separate because they can
// differ: b'\xff'.decode() is caught as vx::ValueError while its kind stays UnicodeDecodeError.
struct PythonToCpp {
  const char* source;
  bool (*has_type)(const std::exception&);
  const char* kind;
  // The whole text of what(), except for RecursionError, where it is only the beginning. An empty
  // string means the exception carries no message, as with StopIteration.
  const char* message;
};

TEST(PythonErrors, PythonExceptionsBecomeOurKindsWithTheirMessages) {
  const PythonToCpp cases[] = {
      {"int('x')", is<vx::ValueError>, "ValueError", "invalid literal for int() with base 10: 'x'"},
      {"'a' + 1", is<vx::TypeError>, "TypeError", "can only concatenate str (not \"int\") to str"},
      {"{}['k']", is<vx::KeyError>, "KeyError", "'k'"},
      {"[][1]", is<vx::IndexError>, "IndexError", "list index out of range"},
      {"1 / 0", is<vx::ZeroDivisionError>, "ZeroDivisionError", "division by zero"},
      {"2.0 ** 10000", is<vx::OverflowError>, "OverflowError", "(34, 'Numerical result out of range')"},
      {"None.x", is<vx::AttributeError>, "AttributeError", "'NoneType' object has no attribute 'x'"},
      {"undefined_name", is<vx::NameError>, "NameError", "name 'undefined_name' is not defined"},
      {"raise RuntimeError('r')", is<vx::RuntimeError>, "RuntimeError", "r"},
      {"raise NotImplementedError('later')", is<vx::NotImplementedError>, "NotImplementedError", "later"},
      {"def f(): f()\nf()", is<vx::RecursionError>, "RecursionError", "maximum recursion depth exceeded"},
      {"open('/nonexistent/x')", is<vx::FileNotFound>, "FileNotFoundError",
       "[Errno 2] No such file or directory: '/nonexistent/x'"},
      {"raise FileExistsError('there')", is<vx::FileExists>, "FileExistsError", "there"},
      {"raise TimeoutError('slow')", is<vx::TimeoutError>, "TimeoutError", "slow"},
      {"raise LookupError('l')", is<vx::LookupError>, "LookupError", "l"},
      // Subclasses are caught as the nearest kind we know, and keep their name.
      {"b'\\xff'.decode()", is<vx::ValueError>, "UnicodeDecodeError",
       "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"},
      {"import decimal\ndecimal.Decimal(1) / decimal.Decimal(0)", is<vx::ZeroDivisionError>, "DivisionByZero",
       "[<class 'decimal.DivisionByZero'>]"},
      {"import json\njson.loads('{')", is<vx::ValueError>, "JSONDecodeError",
       "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"x = 1\ndel x\ndef f():\n    y\n    y = 1\nf()", is<vx::NameError>, "UnboundLocalError",
       "cannot access local variable 'y' where it is not associated with a value"},
      // Classes without a counterpart.
      {"assert 1 == 2, 'boom'", is<PythonError>, "AssertionError", "boom"},
      {"class MyError(Exception): pass\nraise MyError('mine')", is<PythonError>, "MyError", "mine"},
      {"import no_such_module_here", is<PythonError>, "ModuleNotFoundError", "No module named 'no_such_module_here'"},
      {"next(iter([]))", is<PythonError>, "StopIteration", ""},
      // Exiting is only an exception here: the process goes on.
      {"raise SystemExit(3)", is<PythonError>, "SystemExit", "3"},
      {"raise KeyboardInterrupt", is<PythonError>, "KeyboardInterrupt", ""},
      {"class Odd(Exception):\n    def __str__(self): raise ValueError()\nraise Odd()", is<PythonError>, "Odd",
       "<exception str() failed>"},
  };
  for (const PythonToCpp& c : cases) {
    SCOPED_TRACE(c.source);
    try {
      (void)run(c.source);
      // Non-fatal, so the remaining rows still run.
      ADD_FAILURE() << "no error";
    } catch (const vx::Error& e) {
      // This accepts derived classes, so the kind compared next is what pins down the exact Python
      // exception.
      EXPECT_TRUE(c.has_type(e)) << typeid(e).name();
      EXPECT_STREQ(e.kind(), c.kind);
      // Python may add words to this message depending on where the limit was hit, so only its
      // start is compared. The continue also skips the traceback checks below for this row.
      if (std::string(c.kind) == "RecursionError") {
        EXPECT_TRUE(std::string(e.what()).starts_with(c.message)) << e.what();
        continue;
      }
      EXPECT_EQ(std::string(e.what()), c.message);
      const PythonErrorInfo* info = python_error_info(e);
      // Fatal, since info is dereferenced right after. A failure here ends the test and leaves the
      // later rows unchecked.
      ASSERT_NE(info, nullptr);
      EXPECT_EQ(info->python_type(), c.kind);
      const std::string trace = info->traceback();
      EXPECT_TRUE(trace.starts_with("Traceback (most recent call last):\n")) << trace;
      // The script was run without a file name, so snippet.py is the default the trace must show.
      EXPECT_NE(trace.find("File \"snippet.py\", line "), std::string::npos) << trace;
      // Without a message Python prints the bare class name with no colon: "StopIteration\n",
      // against "ValueError: deep\n" with one. Comparing only the end leaves room for a module
      // name in front of the class, which Python prints for classes such as JSONDecodeError.
      const std::string last = std::string(c.kind) + (*c.message != '\0' ? std::string(": ") + c.message : "") + "\n";
      EXPECT_TRUE(trace.ends_with(last)) << trace;
      EXPECT_EQ(info->traceback(), trace);  // formatted once, then kept
    }
  }
}

// Python raises MemoryError without a message; the error says what it means.
TEST(PythonErrors, ABareMemoryErrorSaysWhatItMeans) {
  struct Case {
    const char* source;
    const char* message;
  };
  // The explanation replaces only a missing message; a text given by the script is passed on as it
  // is.
  for (const Case& c : {Case{"raise MemoryError", "out of memory: a value was too large for the memory there was to hold it"},
                        Case{"raise MemoryError('own words')", "own words"}}) {
    SCOPED_TRACE(c.source);
    try {
      (void)run(c.source);
      ADD_FAILURE() << "no error";
    } catch (const vx::Error& e) {
      EXPECT_STREQ(e.kind(), "MemoryError");
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(PythonErrors, TracebackNamesEveryFrame) {
  try {
    (void)run("def inner():\n    raise ValueError('deep')\n\ndef outer():\n    inner()\n\nouter()\n", "frames.py");
    FAIL() << "no error";
  } catch (const vx::ValueError& e) {
    EXPECT_EQ(python_error_info(e)->traceback(),
              "Traceback (most recent call last):\n"
              "  File \"frames.py\", line 7, in <module>\n"
              "  File \"frames.py\", line 5, in outer\n"
              "  File \"frames.py\", line 2, in inner\n"
              "ValueError: deep\n");
  }
}

// Native functions for the C++ -> Python direction.
PyRef throwing_function() {
  // Creating the function object needs the GIL. Declared first, gil is released last, after the
  // temporary cpp_function has dropped its reference.
  Gil gil;
  // The argument picks the error. An unknown name throws nothing and returns None to Python, which
  // caught_in_python reports as 'nothing'.
  return ref_of(py::cpp_function([](const std::string& which) {
    if (which == "value") throw vx::ValueError("bad value");
    if (which == "key") throw vx::KeyError("k");
    if (which == "type") throw vx::TypeError("bad type");
    if (which == "index") throw vx::IndexError("out");
    if (which == "zero") throw vx::ZeroDivisionError("zero");
    if (which == "attribute") throw vx::AttributeError("no attr");
    if (which == "name") throw vx::NameError("no name");
    if (which == "runtime") throw vx::RuntimeError("rt");
    if (which == "file") throw vx::FileNotFound("no file");
    if (which == "exists") throw vx::FileExists("exists");
    if (which == "timeout") throw vx::TimeoutError("late");
    if (which == "notfound") throw vx::NotFound("Connection not found");
    if (which == "path") throw vx::PathNotFoundError("$.a");
    if (which == "generic") throw vx::Error("plain");
    if (which == "cancel") throw vx::ExecutionCancelled();
    // Not one of the vx classes. pybind11 by itself would turn it into IndexError, but the table
    // below expects RuntimeError.
    if (which == "std") throw std::out_of_range("std range");
  }));
}

// The scripts need the built-ins too, for names such as BaseException, type and isinstance.
RestrictedScope scope_with_thrower() {
  RestrictedScope scope;
  scope.builtins = testing::all_builtins();
  scope.globals = {{"throw", throwing_function()}};
  return scope;
}

// Returns a one-line description of the exception as Python sees it. The name is pasted into the
// script unescaped, so it must not contain quotes, backslashes or line breaks. The script catches
// BaseException because cancellation is not an Exception and would otherwise escape.
std::string caught_in_python(const std::string& which) {
  PyRef ns = exec_restricted(
      "try:\n"
      "    throw('" + which + "')\n"
      "    result = 'nothing'\n"
      "except BaseException as e:\n"
      "    bases = [c.__name__ for c in type(e).__mro__ if c.__module__ == 'builtins']\n"
      "    result = f'{type(e).__module__}.{type(e).__name__} {bases[0]} {isinstance(e, Exception)} {str(e)}'\n",
      "catch.py", scope_with_thrower());
  // Taken after the script has finished, for the lookup and the cast, which touch Python objects
  // directly.
  Gil gil;
  return object_of(ns)["result"].cast<std::string>();
}

// For "path", the class lives in vexilon, so the first built-in class in its method resolution
// order is KeyError. The quotes in '$.a' come from KeyError, whose str() shows the repr of a
// single argument.
TEST(PythonErrors, OurErrorsReachPythonWithTheirKindAndMessage) {
  struct Case {
    const char* which;
    const char* seen;  // module.class, first built-in base, is an Exception, str(e)
  };
  const Case cases[] = {
      {"value", "builtins.ValueError ValueError True bad value"},
      {"key", "builtins.KeyError KeyError True 'k'"},
      {"type", "builtins.TypeError TypeError True bad type"},
      {"index", "builtins.IndexError IndexError True out"},
      {"zero", "builtins.ZeroDivisionError ZeroDivisionError True zero"},
      {"attribute", "builtins.AttributeError AttributeError True no attr"},
      {"name", "builtins.NameError NameError True no name"},
      {"runtime", "builtins.RuntimeError RuntimeError True rt"},
      {"file", "builtins.FileNotFoundError FileNotFoundError True no file"},
      {"exists", "builtins.FileExistsError FileExistsError True exists"},
      {"timeout", "builtins.TimeoutError TimeoutError True late"},
      {"notfound", "vexilon.NotFound Exception True Connection not found"},
      {"path", "vexilon.PathNotFoundError KeyError True '$.a'"},
      {"generic", "builtins.Exception Exception True plain"},
      {"std", "builtins.RuntimeError RuntimeError True std range"},
      // Not an Exception: `except Exception` in user code lets it through.
      {"cancel", "vexilon.ExecutionCancelled BaseException False Execution stopped by user."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.which);
    EXPECT_EQ(caught_in_python(c.which), c.seen);
  }
}

// The 'std' case is the telling one: Python sees a RuntimeError, yet std::out_of_range comes out,
// so the result cannot be derived from the Python class alone.
TEST(PythonErrors, OurErrorsComeBackThroughPythonUnchanged) {
  const RestrictedScope scope = scope_with_thrower();
  EXPECT_THROW((void)exec_restricted("throw('notfound')", "through.py", scope), vx::NotFound);
  EXPECT_THROW((void)exec_restricted("throw('path')", "through.py", scope), vx::PathNotFoundError);
  EXPECT_THROW((void)exec_restricted("throw('std')", "through.py", scope), std::out_of_range);
  // A bare re-raise keeps our error too.
  EXPECT_THROW((void)exec_restricted("try:\n    throw('value')\nexcept ValueError:\n    raise\n", "reraise.py", scope),
               vx::ValueError);
  try {
    (void)exec_restricted("throw('value')", "through.py", scope);
  } catch (const vx::ValueError& e) {
    EXPECT_STREQ(e.what(), "bad value");
    // Null marks an error that did not originate in Python, unlike the rows of the first table,
    // which must have this info.
    EXPECT_EQ(python_error_info(e), nullptr) << "the original C++ error, not a copy from Python";
  }
  // Cancellation is never swallowed by user code catching Exception.
  try {
    (void)exec_restricted(
        "try:\n    throw('cancel')\nexcept Exception:\n    pass\n", "swallow.py", scope);
    FAIL() << "cancellation was swallowed";
  } catch (const vx::ExecutionCancelled& e) {
    // The default message of ExecutionCancelled, which throw raises without arguments.
    EXPECT_STREQ(e.what(), "Execution stopped by user.");
  }
  // Python code that raises the cancellation class itself cancels too.
  try {
    (void)exec_restricted("try:\n    throw('cancel')\nexcept BaseException as e:\n    raise type(e)('again')\n",
                          "cancel.py", scope);
    FAIL() << "no error";
  } catch (const vx::ExecutionCancelled& e) {
    // This instance was made by the script, so no C++ error stands behind it. Its class alone
    // makes it a cancellation, and the message is the script's own.
    EXPECT_STREQ(e.what(), "again");
  }
  // A new error raised while handling ours is the new error.
  try {
    (void)exec_restricted("try:\n    throw('key')\nexcept KeyError as e:\n    raise ValueError('other') from e\n",
                          "chain.py", scope);
    FAIL() << "no error";
  } catch (const vx::ValueError& e) {
    EXPECT_STREQ(e.what(), "other");
    // The info exists here because the ValueError was raised by Python code. "from e" records the
    // KeyError as its cause, and the traceback must include that cause as well.
    EXPECT_NE(python_error_info(e)->traceback().find("KeyError: 'k'"), std::string::npos);
  }
}

}  // namespace
}  // namespace vx::python
