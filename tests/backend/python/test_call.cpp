/*
 * Tests calls across the border in both directions: C++ calling Python through call() and
 * call_object(), and Python calling C++ functions wrapped by make_function(). scope_with() puts
 * such functions among the globals of a restricted scope, and result_in() runs a snippet there and
 * reads back its global `result`. Errors are followed along the same paths, since they must keep
 * their type and identity. The last test uses two threads to show that a native function does not
 * hold the GIL.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/value_map.hpp"
#include "backend/python/call.hpp"
#include "backend/python/conversion.hpp"
#include "backend/python/lookup.hpp"
#include "backend/python/python_error.hpp"
#include "python_test_support.hpp"

namespace vx::python {
namespace {

const ValueMap& kwargs_none() {
  static const ValueMap empty;
  return empty;
}

TEST(PythonCall, CallsWithConvertedArgumentsAndResult) {
  const PyRef dumps = get_attr(import_module("json"), "dumps");
  const std::vector<Value> one{Value::list({Value(1), Value("a")})};
  EXPECT_EQ(py_repr(call(dumps, one)), "'[1, \"a\"]'");

  ValueMap kwargs;
  kwargs.set(Value("reverse"), Value(true));
  const std::vector<Value> to_sort{Value::list({Value(3), Value(1), Value(2)})};
  EXPECT_EQ(py_repr(call(builtin("sorted"), to_sort, kwargs)), "[3, 2, 1]");

  ValueMap bad_kwargs;
  // Keyword names must be text, so the key 1 is refused with a TypeError.
  bad_kwargs.set(Value(1), Value(true));
  EXPECT_THROW((void)call(builtin("sorted"), to_sort, bad_kwargs), vx::TypeError);

  // More arguments than fit on the stack.
  std::vector<Value> many;
  for (int i = 1; i <= 12; ++i) many.emplace_back(i);
  const PyRef total = get_item(testing::run("def total(*a):\n    return sum(a)\n"), "total");
  // 1 + 2 + ... + 12 = 78, so a lost or repeated argument would change the sum.
  EXPECT_EQ(py_repr(call(total, many)), "78");
  EXPECT_EQ(py_repr(call(total, many, kwargs_none())), "78");

  // call_object() takes and returns Python references, so both conversions are written out here.
  const std::vector<PyRef> raw{to_python(Value("abc"))};
  EXPECT_EQ(py_repr(from_python(call_object(builtin("len"), raw))), "3");

  try {
    (void)call(builtin("int"), std::vector<Value>{Value("x")});
    FAIL() << "no error";
  } catch (const vx::ValueError& e) {
    EXPECT_STREQ(e.what(), "invalid literal for int() with base 10: 'x'");
  }
}

TEST(PythonCall, LooksNamesUp) {
  EXPECT_TRUE(builtin("len"));
  // A name missing from a namespace gives an empty reference, whereas get_attr() and builtin()
  // throw AttributeError and import_module() throws the error Python raised.
  EXPECT_FALSE(get_item(testing::run("x = 1"), "y"));
  EXPECT_EQ(from_python(get_item(testing::run("x = 1"), "x")), Value(1));
  try {
    (void)import_module("no_such_module_here");
    FAIL() << "no error";
  } catch (const PythonError& e) {
    EXPECT_STREQ(e.kind(), "ModuleNotFoundError");
  }
  EXPECT_THROW((void)get_attr(import_module("json"), "no_such_name"), vx::AttributeError);
  EXPECT_THROW((void)builtin("no_such_builtin"), vx::AttributeError);
}

RestrictedScope scope_with(NameTable globals) {
  RestrictedScope scope;
  scope.builtins = testing::all_builtins();
  scope.globals = std::move(globals);
  return scope;
}

// The snippet must assign `result`. It is returned as text so that one table can hold results of
// different types.
std::string result_in(const std::string& source, NameTable globals) {
  PyRef ns = exec_restricted(source, "native.py", scope_with(std::move(globals)));
  return py_str(from_python(get_item(ns, "result")));
}

TEST(PythonCall, NativeFunctionsServePython) {
  const PyRef add = make_function("add", [](std::span<const Value> args) {
    // The span holds however many arguments Python passed, so the function checks the count
    // itself. Its C++ TypeError arrives in the snippet as a Python TypeError.
    if (args.size() != 2) throw vx::TypeError("add() takes 2 arguments");
    return Value(args[0].as_int() + args[1].as_int());
  });
  // Hands its arguments back as a tuple, so the repr in Python shows each one after a trip into
  // C++ and back.
  const PyRef echo = make_function("echo", [](std::span<const Value> args) { return Value::list({args.begin(), args.end()}, SeqKind::Tuple); });
  const PyRef lookup = make_function("lookup", [](std::span<const Value>) -> Value { throw vx::KeyError("missing"); });
  NameTable globals{{"add", add}, {"echo", echo}, {"lookup", lookup}};
  struct Case {
    const char* source;
    const char* result;
  };
  // For add(1, b=2) the message comes from the wrapper, which refuses keywords before the lambda
  // could complain about the count.
  const Case cases[] = {
      {"result = add(2, 3)", "5"},
      {"result = add.__name__", "add"},
      {"from decimal import Decimal\nresult = repr(echo(Decimal('1.50'), None, b'x'))", "(Decimal('1.50'), None, b'x')"},
      {"try:\n    add(1)\nexcept TypeError as e:\n    result = str(e)", "add() takes 2 arguments"},
      {"try:\n    add(1, b=2)\nexcept TypeError as e:\n    result = str(e)", "add() takes no keyword arguments"},
      {"try:\n    lookup()\nexcept KeyError as e:\n    result = repr(e)", "KeyError('missing')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(result_in(c.source, globals), c.result);
  }
}

TEST(PythonCall, PythonErrorsGoThroughNativeCodeAsThemselves) {
  // Python -> native -> Python: the inner Python error reaches the outer
  // Python code as the very same exception object.
  PyRef inner_ns = testing::run("err = ValueError('inner')\ndef raiser():\n    raise err\n");
  const PyRef raiser = get_item(inner_ns, "raiser");
  // raiser is captured by value, so the function keeps its own reference for as long as it exists.
  const PyRef relay = make_function("relay", [raiser](std::span<const Value>) {
    return call(raiser, std::vector<Value>{});
  });
  PyRef ns = exec_restricted(
      "try:\n    relay()\nexcept ValueError as e:\n    result = e is err\n",
      "relay.py", scope_with({{"relay", relay}, {"err", get_item(inner_ns, "err")}}));
  // `e is err` tests identity: an error rebuilt with the same type and text on either crossing
  // would give False.
  EXPECT_EQ(from_python(get_item(ns, "result")), Value(true));
  // Out in C++ it is our ValueError with the whole traceback.
  try {
    (void)exec_restricted("relay()", "relay.py", scope_with({{"relay", relay}}));
    FAIL() << "no error";
  } catch (const vx::ValueError& e) {
    EXPECT_STREQ(e.what(), "inner");
    // The traceback must name both ends, the outer snippet and the inner raiser, although native
    // code lies between them.
    const std::string trace = python_error_info(e)->traceback();
    EXPECT_NE(trace.find("File \"relay.py\", line 1, in <module>"), std::string::npos) << trace;
    EXPECT_NE(trace.find("in raiser"), std::string::npos) << trace;
  }
}

// A native function may wait on a C++ lock: it runs without the GIL, so a
// thread that holds the lock and then needs the GIL gets it.
TEST(PythonCall, NativeFunctionsMayWaitOnLocks) {
  std::mutex lock;
  std::atomic<bool> entered{false};
  const PyRef wait_for_lock = make_function("wait_for_lock", [&](std::span<const Value>) {
    // Set before the lock is requested, so the main thread knows that Python has entered the
    // function.
    entered = true;
    std::lock_guard guard(lock);
    return Value("got it");
  });
  // Taken before the thread starts, so that the native function is sure to block.
  std::unique_lock held(lock);
  std::string seen;
  std::thread python_thread([&] {
    PyRef ns = exec_restricted("result = wait_for_lock()", "wait.py", scope_with({{"wait_for_lock", wait_for_lock}}));
    seen = py_str(from_python(get_item(ns, "result")));
  });
  while (!entered) std::this_thread::yield();
  // Python work while the other thread waits inside Python for our lock.
  EXPECT_EQ(py_str(call(builtin("len"), std::vector<Value>{Value("abc")})), "3");
  // Released only after the len() call above has returned. If the waiting function still held the
  // GIL, that call could not run and the test would hang.
  held.unlock();
  python_thread.join();
  EXPECT_EQ(seen, "got it");
}

}  // namespace
}  // namespace vx::python
