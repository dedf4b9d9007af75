/*
 * Follows an AssignmentFunction from source text through checking, building, calling and saving,
 * then loads whole folders of such files into registries. Findings of the check can be read
 * without running anything; building executes the chosen definition and may add an execution error
 * of its own. make creates a function from text, and call runs it under the interpreter lock and
 * returns the repr() of the result, so expected values are written as Python prints them. The
 * final test loads the function files in the resources folder and runs one of them against a small
 * Python model.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "backend/core/errors.hpp"
#include "backend/core/value_map.hpp"
#include "backend/formula/function_files.hpp"
#include "function_files_test_support.hpp"
#include "support/temp_dir.hpp"

namespace vx::formula {
namespace {

using namespace testing;

const std::filesystem::path kFixtures = std::filesystem::path(VX_FIXTURES_DIR) / "formula_functions";

// The code is passed as text; nullopt means no code at all, which the checks report in the same
// way as an empty text.
std::unique_ptr<AssignmentFunction> make(const std::optional<std::string>& code, const std::string& filename = "f.py") {
  return std::make_unique<AssignmentFunction>("/tmp", filename, code, test_environment());
}

// repr() of fn(*args, **kwargs) with the context given as a Python
// expression (or none).
std::string call(AssignmentFunction& fn, const char* args = "()", const char* kwargs = "{}",
                 const char* context = nullptr) {
  // Declared first so that it is released last, after the Python objects below are gone and the
  // result has been copied into a C++ string.
  python::Gil gil;
  // Must evaluate to a tuple: "(2.5,)" needs its comma, as "(2.5)" is just a number.
  py::object a = py::eval(args);
  py::object k = py::eval(kwargs);
  // No context is an empty reference, which is not the same as passing Python's None.
  PyRef ctx = context ? ref_of(py::eval(context)) : PyRef();
  return py::repr(object_of(fn.apply(ctx, ref_of(a), ref_of(k)))).cast<std::string>();
}

// Errors and function name are separate expectations: a file with a refused import still has a
// name, while one that does not parse has none.
struct CheckCase {
  const char* what;
  std::optional<std::string> code;
  std::vector<std::string> errors;
  std::optional<std::string> function_name;
  const char* filename;  // after checking; the file was "f.py"
};

TEST(FunctionFiles, CheckingAFile) {
  // The file name follows the function found, so "b" turns f.py into b.py, and it stays as given
  // when there is none. The two import forms are judged differently: "import os.path" is refused
  // as a whole name, while "from os.path import join" passes because its first part, os, is
  // allowed. Errors come in source order, here socket before ctypes. A syntax error hides the
  // import findings, as there is no parsed code to look through.
  const std::vector<CheckCase> cases = {
      {"empty file", "", {"No code provided."}, std::nullopt, "f.py"},
      {"no code at all", std::nullopt, {"No code provided."}, std::nullopt, "f.py"},
      {"last top-level def wins", "def a():\n  return 1\ndef b():\n  return 2\n", {}, "b", "b.py"},
      {"async only", "async def a():\n  pass\n", {"No function found in code."}, std::nullopt, "f.py"},
      {"functions only inside a class", "class C:\n  def a(self): pass\n", {"No function found in code."},
       std::nullopt, "f.py"},
      {"allowed imports", "import os\nimport datetime as d\nfrom os.path import join\nfrom json import dumps\n"
                          "def f(): pass\n", {}, "f", "f.py"},
      {"import of a dotted name is judged whole", "import os.path\ndef f(): pass\n",
       {"Importing os.path is not allowed."}, "f", "f.py"},
      {"from-import judged by its first part", "from xml.etree import ElementTree\ndef f(): pass\n",
       {"Importing from xml is not allowed."}, "f", "f.py"},
      {"one statement, one refused name", "import os, subprocess\ndef f(): pass\n",
       {"Importing subprocess is not allowed."}, "f", "f.py"},
      {"relative import", "from . import x\ndef f(): pass\n", {"Relative imports are not allowed."}, "f", "f.py"},
      {"relative import naming a module", "from .sibling import x\ndef f(): pass\n",
       {"Relative imports are not allowed."}, "f", "f.py"},
      {"refused imports anywhere count", "def g():\n  import socket\ndef f():\n  import ctypes\n",
       {"Importing socket is not allowed.", "Importing ctypes is not allowed."}, "f", "f.py"},
      {"syntax error: one entry only", "import subprocess\ndef f(:\n",
       {"invalid syntax (<unknown>, line 2)"}, std::nullopt, "f.py"},
  };
  for (const auto& c : cases) {
    auto fn = make(c.code);
    EXPECT_EQ(fn->errors(), c.errors) << c.what;
    EXPECT_EQ(fn->function_name(), c.function_name) << c.what;
    EXPECT_EQ(fn->filename(), c.filename) << c.what;
  }
}

TEST(FunctionFiles, AFunctionWithErrorsRefusesToRun) {
  auto empty = make("");
  python::Gil gil;
  try {
    (void)empty->apply({}, {}, {});
    FAIL() << "expected ValueError";
  } catch (const vx::ValueError& e) {
    // A missing name is printed as None, and the errors as a Python list.
    EXPECT_STREQ(e.what(), "Errors in function 'None': ['No code provided.']");
  }
  auto refused = make("import subprocess\ndef f():\n  return 1\n");
  // The name is known although the function may not run. Asking for the callable throws, whereas
  // asking for the return class just gives nothing.
  EXPECT_EQ(refused->function_name(), "f");
  EXPECT_THROW((void)refused->get_function_callable(), vx::ValueError);
  EXPECT_FALSE(refused->return_cls());
}

TEST(FunctionFiles, TheDefinitionRunsAloneWithTheFormulaBuiltins) {
  // The first of two equal names compiles; top-level statements never run.
  auto twice = make("def f():\n  return 1\ndef f():\n  return 2\n");
  // The name comes from the last definition, but a name that occurs twice leads to the first
  // definition bearing it, hence 1 and not 2.
  EXPECT_EQ(call(*twice), "1");
  auto top_import = make("import math\ndef f():\n  return math.pi\n");
  // The import is allowed by the check, yet it is a top-level statement and is not executed, so
  // math is unknown when the body runs. The import inside the body of the next function does run.
  EXPECT_THROW(call(*top_import), vx::NameError);
  auto inner_import = make("def f(x):\n  import math\n  return math.floor(x)\n");
  EXPECT_EQ(call(*inner_import, "(2.5,)"), "2");
  // Built-ins outside the table are not there; the model classes are.
  auto no_eval = make("def f():\n  return eval('1')\n");
  EXPECT_THROW(call(*no_eval), vx::NameError);
  auto model = make("def f():\n  return Record(data={'a': 1}).data['a']\n");
  EXPECT_EQ(call(*model), "1");
  // A class statement works, with the module name "__name__".
  auto cls = make("def f():\n  class P:\n    pass\n  return P.__module__\n");
  // Python takes a class's __module__ from the __name__ of the function's globals; the inner
  // quotes come from repr().
  EXPECT_EQ(call(*cls), "'__name__'");
  // Globals the function assigns persist between calls.
  auto counter = make("def f():\n  global n\n  try:\n    n += 1\n  except NameError:\n    n = 1\n  return n\n");
  // On the first call n does not exist, so the NameError branch sets it to 1. The second call
  // finds it and adds 1, which works only if both calls share one set of globals.
  EXPECT_EQ(call(*counter), "1");
  EXPECT_EQ(call(*counter), "2");
  auto keyword = make("def f(a, b=2):\n  return a * b\n");
  EXPECT_EQ(call(*keyword, "(3,)", "{'b': 5}"), "15");
  // The function's own errors pass through with their kind.
  auto raising = make("def f():\n  raise KeyError('gone')\n");
  // The Python exception arrives as the C++ type of the same kind, not as the ValueError used for
  // a function that cannot be built.
  EXPECT_THROW(call(*raising), vx::KeyError);
}

TEST(FunctionFiles, ContextGoesOnlyToFunctionsThatAskForIt) {
  auto wants = make("def f(_context=None):\n  return _context\n");
  // Without a context the function still receives an empty dict, which replaces its own default of
  // None.
  EXPECT_EQ(call(*wants), "{}");
  EXPECT_EQ(call(*wants, "()", "{}", "{}"), "{}");
  // The context given to apply wins over a _context among the keyword arguments.
  EXPECT_EQ(call(*wants, "()", "{'_context': 'mine'}", "{'x': 1}"), "{'x': 1}");
  // A local variable named _context counts too.
  auto local = make("def f(**kw):\n  _context = kw.get('_context')\n  return _context\n");
  EXPECT_EQ(call(*local, "()", "{}", "{'x': 1}"), "{'x': 1}");
  auto not_wanted = make("def f(**kw):\n  return kw\n");
  // Because kw collects unknown keywords, a context passed to a function that does not mention
  // _context would become visible here.
  EXPECT_EQ(call(*not_wanted, "()", "{}", "{'x': 1}"), "{}");
}

TEST(FunctionFiles, DefinitionsThatBindNothingOrFail) {
  // The decorator returns None, so the definition runs without an exception but leaves f bound to
  // something that cannot be called.
  auto decorated = make("@(lambda fn: None)\ndef f():\n  return 1\n");
  {
    python::Gil gil;
    try {
      (void)decorated->apply({}, {}, {});
      FAIL() << "expected ValueError";
    } catch (const vx::ValueError& e) {
      EXPECT_STREQ(e.what(), "Function f not found in the code.");
    }
    // A failed build leaves no callable behind.
    EXPECT_FALSE(decorated->callable_if_built());
  }
  // Nothing was raised while the definition ran, so nothing is recorded; the message exists only
  // in the exception. The next case differs, as its NameError is kept as an execution error.
  EXPECT_TRUE(decorated->errors().empty());
  // Other top-level names are not in scope when f's definition runs alone.
  auto helper = make("def drop(fn):\n  return None\n@drop\ndef f():\n  return 1\n");
  EXPECT_THROW(call(*helper), vx::ValueError);
  EXPECT_EQ(helper->errors(), (std::vector<std::string>{"Execution error: name 'drop' is not defined"}));

  auto bad_default = make("def f(x=1 / 0):\n  return x\n");
  python::Gil gil;
  try {
    (void)bad_default->get_function_callable();
    FAIL() << "expected ValueError";
  } catch (const vx::ValueError& e) {
    // Python evaluates defaults when the def statement runs, so the division fails while building,
    // before any call.
    EXPECT_STREQ(e.what(), "Errors in function 'f': ['Execution error: division by zero']");
  }
  EXPECT_FALSE(bad_default->return_cls());
}

TEST(FunctionFiles, ReturnTypeComesFromTheResolver) {
  auto typed = make("def f() -> int:\n  return 1\n");
  python::Gil gil;
  // The type is given as the text Python prints for the class, not as its bare name; to_value
  // stores the same text.
  EXPECT_EQ(typed->return_type(), "<class 'int'>");
  auto untyped = make("def f():\n  return 1\n");
  EXPECT_EQ(untyped->return_type(), std::nullopt);
  Value stored = typed->to_value();
  EXPECT_EQ(stored.as_map().at("return_type").as_string(), "<class 'int'>");
  EXPECT_EQ(stored.as_map().at("filename").as_string(), "f.py");
}

TEST(FunctionFiles, LoadingAFolder) {
  auto env = test_environment();
  FunctionRegistry otb = load_functions_from_directory(kFixtures / "otb", "OTB", env);
  std::vector<std::string> stems;
  for (const auto& [stem, fn] : otb) stems.push_back(stem);
  // Sorted because a directory listing comes in no guaranteed order.
  std::sort(stems.begin(), stems.end());
  // .PY, files in sub-folders and the sub-folder named nested.py (which
  // fails to open) are not registered; broken.py is, with its error.
  EXPECT_EQ(stems, (std::vector<std::string>{"add_vat", "broken", "greet"}));
  EXPECT_EQ(find_function(otb, "broken")->errors(),
            (std::vector<std::string>{"Importing subprocess is not allowed."}));
  EXPECT_TRUE(load_functions_from_directory(kFixtures / "missing", "OTB", env).empty());
  // A file where the folder should be gives no functions and does not throw.
  EXPECT_TRUE(load_functions_from_directory(kFixtures / "otb" / "greet.py", "OTB", env).empty());

  FunctionRegistry custom = load_functions_from_directory(kFixtures / "custom", "Custom", env);
  FunctionRegistry all = merge_function_registries(otb, custom);
  // Three entries plus two, less the greet they share.
  ASSERT_EQ(all.size(), 4u);
  // Identity is compared, not content: the merged registry holds the custom function object
  // itself, and the registry it was merged from keeps its own greet.
  EXPECT_EQ(find_function(all, "greet"), find_function(custom, "greet"));
  EXPECT_NE(find_function(otb, "greet"), find_function(custom, "greet"));
  // The custom greet keeps the out-of-the-box entry's place.
  auto greet_at = std::find_if(all.begin(), all.end(), [](const auto& e) { return e.first == "greet"; });
  auto otb_at = std::find_if(otb.begin(), otb.end(), [](const auto& e) { return e.first == "greet"; });
  EXPECT_EQ(greet_at - all.begin(), otb_at - otb.begin());
  // A name that only the custom folder has goes to the end.
  EXPECT_EQ(all.back().first, "len");
  EXPECT_EQ(call(*find_function(all, "greet"), "('Ann',)", "{}", "{'salutation': 'Dear'}"), "'Dear Ann'");
}

TEST(FunctionFiles, AStemThatDiffersFromTheFunctionName) {
  vx::test::TempDir dir;
  vx::test::write_file(dir / "Foo.py", "def bar():\n  return 'bar'\n");
  FunctionRegistry reg = load_functions_from_directory(dir.path(), "Custom", test_environment());
  ASSERT_EQ(reg.size(), 1u);
  // The registry is keyed by the stem on disk, while the function reports the name and file name
  // derived from its code. A lookup for this entry therefore needs "Foo", not "bar".
  EXPECT_EQ(reg[0].first, "Foo");
  EXPECT_EQ(reg[0].second->function_name(), "bar");
  EXPECT_EQ(reg[0].second->filename(), "bar.py");
}

TEST(FunctionFiles, SavingStaysInTheCustomFolder) {
  vx::test::TempDir dir;
  auto env = test_environment();
  AssignmentFunction fn(dir.path().string(), "x.py", "def total(a):\n  return a + 1\n", env);
  // There is no previous name on a first save. The file is written as total.py, after the
  // function, and not as the x.py given above.
  fn.save(std::nullopt, dir.path());
  EXPECT_EQ(vx::test::read_file(dir / "total.py"), "def total(a):\n  return a + 1\n");

  // A rename removes the previous function's file once the new name is free.
  fn.set_code("def grand_total(a):\n  return a + 2\n");
  // The first argument is the name the function was saved under before; it decides which file is
  // removed once the new one is written.
  fn.save("total", dir.path());
  EXPECT_TRUE(std::filesystem::exists(dir / "grand_total.py"));
  EXPECT_FALSE(std::filesystem::exists(dir / "total.py"));
  // 1 + 2 from the new code; the old code would have given 2.
  EXPECT_EQ(call(fn, "(1,)"), "3");

  // A clash leaves both files as they were.
  vx::test::write_file(dir / "other.py", "def other():\n  return 0\n");
  fn.set_code("def other(a):\n  return a\n");
  try {
    // The new name, other, belongs to a file that is not this function's own, so the save must
    // fail before it writes or removes anything.
    fn.save("grand_total", dir.path());
    FAIL() << "expected FileExists";
  } catch (const vx::FileExists& e) {
    EXPECT_EQ(std::string(e.what()), "File " + dir.path().string() + "/other.py already exists.");
  }
  EXPECT_EQ(vx::test::read_file(dir / "other.py"), "def other():\n  return 0\n");
  EXPECT_TRUE(std::filesystem::exists(dir / "grand_total.py"));

  // Same name: overwritten without a check.
  fn.save("other", dir.path());
  EXPECT_EQ(vx::test::read_file(dir / "other.py"), "def other(a):\n  return a\n");

  // Never outside the custom folder, never a path from outside.
  vx::test::TempDir elsewhere;
  AssignmentFunction outside(elsewhere.path().string(), "x.py", "def f():\n  pass\n", env);
  // The function's own folder differs from the custom folder passed in, which is enough to refuse
  // the save; no file may appear in either case below.
  EXPECT_THROW(outside.save(std::nullopt, dir.path()), vx::ValueError);
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "f.py"));
  fn.set_code("def renamed():\n  pass\n");
  // The new name is fine here; it is the previous name, which would select a file to remove, that
  // must not contain a path.
  EXPECT_THROW(fn.save("../victim", dir.path()), vx::ValueError);
  // Without code there is no function name, and so no file name to write to.
  AssignmentFunction nameless(dir.path().string(), "x.py", "", env);
  try {
    nameless.save(std::nullopt, dir.path());
    FAIL() << "expected ValueError";
  } catch (const vx::ValueError& e) {
    EXPECT_STREQ(e.what(), "Cannot save a function without a function name.");
  }
}

}  // namespace
}  // namespace vx::formula

namespace vx::formula {
namespace {

TEST(ShippedFunctionFiles, LoadWithoutErrorsAndRun) {
  const std::filesystem::path folder = std::filesystem::path(VX_SOURCE_DIR) / "resources" / "functions";
  FunctionRegistry shipped = load_functions_from_directory(folder, "OTB", test_environment());
  // A folder that does not exist loads as an empty registry without throwing, and the loop below
  // would then pass without checking anything.
  ASSERT_FALSE(shipped.empty());
  for (const auto& [stem, fn] : shipped) {
    EXPECT_TRUE(fn->errors().empty()) << stem << ": " << fn->errors_text();
    // Ties the registry key to the name in the code, which need not agree in general.
    EXPECT_EQ(fn->function_name(), stem);
  }
  auto cache = find_function(shipped, "correlation_cache");
  ASSERT_TRUE(cache);
  python::Gil gil;
  py::dict ns;
  // The smallest objects that lead from the context to a cached record: _execution, its project,
  // the correlation by name, and a cache from an id to a tuple of targets. An unknown correlation
  // name gives None.
  py::exec(R"(
class Target:
    def __init__(self, key):
        self.primary_key_value = key
class Correlation:
    def __init__(self, cache):
        self.cache = cache
class Project:
    def get_correlation(self, name):
        return {'Companies': Correlation({7: (Target(107), Target(108)), 9: ()})}.get(name)
class Execution:
    project = Project()
context = {'_execution': Execution()}
)", ns);
  // Positional arguments are the correlation's name and the id to look up; the keyword arguments
  // are left empty.
  auto run = [&](const char* name, int id, py::object context) {
    py::tuple args = py::make_tuple(name, id);
    return py::repr(object_of(cache->apply(ref_of(context), ref_of(args), {}))).cast<std::string>();
  };
  // The first target record's key; nothing cached or nothing found: None.
  EXPECT_EQ(run("Companies", 7, ns["context"]), "107");
  // Id 8 has no cache entry, while 9 has an entry with no targets; both give None rather than an
  // error.
  EXPECT_EQ(run("Companies", 8, ns["context"]), "None");
  EXPECT_EQ(run("Companies", 9, ns["context"]), "None");
  // An unknown correlation and a context without _execution are errors, unlike an id that is
  // merely not found.
  EXPECT_THROW(run("Nobody", 7, ns["context"]), vx::ValueError);
  EXPECT_THROW(run("Companies", 7, py::dict()), vx::ValueError);
}

}  // namespace
}  // namespace vx::formula
