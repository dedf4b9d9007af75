// Adaptor script files: the source check, loading with the per-path cache,
// running with a time limit and a stop, the return-type check and the
// script listing, over real files in a temporary folder.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pybind11/eval.h>

#include "backend/adaptors/api/script_errors.hpp"
#include "backend/adaptors/api/script_loader.hpp"
#include "backend/adaptors/api/script_python.hpp"
#include "backend/core/json.hpp"
#include "backend/python/gil.hpp"
#include "backend/python/pybind.hpp"
#include "support/temp_dir.hpp"

namespace vx::adaptors::api {
namespace {

namespace fs = std::filesystem;
namespace py = pybind11;
using python::PyRef;

using Texts = std::vector<std::string>;

// Checks script loading from the source rules through to the result of a run, comparing exact
// messages. The ScriptFiles tests write a script to disk, pass its path to run_script() and read
// back either the text of the returned value or the error type. Loaded scripts are cached by path
// and modification time, so those tests set file times by hand instead of waiting for the clock.
// Python values are held in PyRef, and the GIL is taken only while they are made or read, not
// around the calls under test.
TEST(ScriptSource, FindingsFollowTheRulesInOrder) {
  struct Case {
    const char* source;
    Texts findings;
  };
  const Case cases[] = {
      {"def execute(context):\n    return 1\n", {}},
      {"def execute(context)\n    return 1\n", {"Syntax error: expected ':' (s.py, line 1)"}},
      {"import os\nfrom os.path import join\nfrom . import helpers\ndef execute(c):\n    pass\n", {}},
      {"import os.path\nfrom xml.etree import ElementTree\nfrom __future__ import annotations\ndef execute(c):\n    pass\n",
       {"Importing 'os.path' is not allowed.", "Importing from 'xml' is not allowed.",
        "Importing from '__future__' is not allowed."}},
      {"from .secret import key\ndef execute(c):\n    pass\n", {"Importing from 'secret' is not allowed."}},
      // Top-level imports before nested ones, one text per name, nothing
      // merged, the missing execute last.
      {"import socket\ndef helper(c):\n    import subprocess\n    import socket\nclass K:\n    import ctypes\n",
       {"Importing 'socket' is not allowed.", "Importing 'subprocess' is not allowed.",
        "Importing 'socket' is not allowed.", "Importing 'ctypes' is not allowed.",
        "Script must contain an 'execute' function."}},
      {"async def execute(context):\n    return 1\n", {}},
      {"import functools\n@functools.lru_cache\ndef execute(context):\n    return 1\n", {}},
      {"def other(c):\n    pass\nexecute = other\n", {"Script must contain an 'execute' function."}},
      {"if True:\n    def execute(c):\n        pass\n", {"Script must contain an 'execute' function."}},
      {"class K:\n    def execute(self, c):\n        pass\n", {"Script must contain an 'execute' function."}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_script_source(c.source, "s.py"), c.findings) << c.source;
  }
}

// Each helper that touches Python takes the GIL itself, so a test body can call it without holding
// the lock.
class ScriptFiles : public ::testing::Test {
 protected:
  // Replaces any earlier content. The stream is a temporary that closes at the end of its
  // statement, so the file is complete before the path is returned. Writing also changes the
  // modification time, which a test must put back if it wants the cached entry to be used.
  std::string write(const std::string& name, const std::string& source) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << source;
    return path.string();
  }
  // The modification time moved by `seconds` from the current one.
  static void shift_mtime(const std::string& path, int seconds) {
    fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(seconds));
  }
  // Stands in as the context argument for scripts that never use it.
  static PyRef none() {
    python::Gil gil;
    return python::ref_of(py::object(py::none()));
  }
  static std::string text_of(const PyRef& value) {
    python::Gil gil;
    return py::str(python::object_of(value)).cast<std::string>();
  }
  // Returns str() of the result, so a Python 1 reads as "1". With no timeout given, the script
  // runs without a limit.
  static std::string run_text(const std::string& path, std::optional<std::int64_t> timeout = std::nullopt,
                              const StopCheck& stop = {}) {
    return text_of(run_script(path, none(), timeout, stop));
  }

  test::TempDir dir_;
};

TEST_F(ScriptFiles, LoadAndRunFailuresCarryTheirMessages) {
  struct Case {
    const char* name;
    const char* source;  // nullptr: no file at all
    std::string expected;  // "{path}" stands for the path as passed
    bool traceback = false;
  };
  // The rows follow the stages a script goes through. A top-level return parses, so the source
  // check accepts it, and it fails only when compiled. 'execute = None' passes the check because
  // the def is there, but counts as undefined once the body has run; 'execute = 5' loads and fails
  // at the call. A TimeoutError raised by the script itself is reported as an ordinary error, not
  // as the time limit of 5 seconds.
  const Case cases[] = {
      {"missing.py", nullptr, "Script file not found: {path}"},
      {"refused.py", "import socket\n",
       "Validation errors in script 'refused.py': Importing 'socket' is not allowed.; Script must contain an "
       "'execute' function."},
      {"toplevel_return.py", "return 1\ndef execute(c):\n    pass\n",
       "Syntax error in script '{path}': 'return' outside function (toplevel_return.py, line 1)"},
      {"relative.py", "from . import helpers\ndef execute(c):\n    pass\n",
       // The namespace has no module attributes, so the import finds no package.
       "Error executing script '{path}': \"'__name__' not in globals\""},
      {"body_raises.py", "raise ValueError('boom')\ndef execute(c):\n    pass\n",
       "Error executing script '{path}': boom"},
      {"unbound.py", "def execute(c):\n    pass\nexecute = None\n",
       "Script '{path}' does not define an 'execute' function."},
      {"not_callable.py", "def execute(c):\n    pass\nexecute = 5\n",
       "Error in script 'not_callable.py': 'int' object is not callable", true},
      {"no_parameter.py", "def execute():\n    return 1\n",
       "Error in script 'no_parameter.py': execute() takes 0 positional arguments but 1 was given", true},
      {"own_timeout.py", "async def execute(c):\n    raise TimeoutError('late')\n",
       "Error in script 'own_timeout.py': late", true},
  };
  for (const auto& c : cases) {
    const std::string path = c.source ? write(c.name, c.source) : (dir_ / c.name).string();
    std::string expected = c.expected;
    // Replaces the first placeholder only, so a row can name the path once.
    if (auto at = expected.find("{path}"); at != std::string::npos) expected.replace(at, 6, path);
    try {
      (void)run_script(path, none(), 5);
      ADD_FAILURE() << c.name << " ran";
    } catch (const Error& e) {
      const std::string message = e.what();
      if (c.traceback) {
        // Both failure kinds are caught as Error, and the cast tells them apart: load errors carry
        // one exact message, while execution errors add a traceback.
        EXPECT_NE(dynamic_cast<const ScriptExecutionError*>(&e), nullptr) << c.name;
        // The extra character is the newline, so the first line must match in full and not merely
        // begin with the expected text. What follows is not compared exactly.
        EXPECT_EQ(message.substr(0, expected.size() + 1), expected + "\n") << c.name;
        EXPECT_NE(message.find("Traceback (most recent call last):"), std::string::npos) << c.name;
      } else {
        EXPECT_NE(dynamic_cast<const ScriptLoadError*>(&e), nullptr) << c.name;
        EXPECT_EQ(message, expected) << c.name;
      }
    }
  }
}

TEST_F(ScriptFiles, ModuleStateLastsUntilTheModificationTimeChanges) {
  // The count lives in the script's globals, so its value shows whether the loaded module was
  // reused: 1, 2 and 3 come from one load, and the final 1 from a fresh load that starts again at
  // 0.
  const char* counter = "count = 0\ndef execute(c):\n    global count\n    count += 1\n    return count\n";
  const std::string path = write("counter.py", counter);
  EXPECT_EQ(run_text(path), "1");
  EXPECT_EQ(run_text(path), "2");
  // A rewrite that keeps the modification time is not noticed.
  const auto kept = fs::last_write_time(path);
  write("counter.py", "def execute(c):\n    return 'rewritten'\n");
  // Without this the write would have changed the time, and the next run would load the new text
  // instead of returning 3.
  fs::last_write_time(path, kept);
  EXPECT_EQ(run_text(path), "3");
  // A new time, in either direction, loads the file again.
  shift_mtime(path, -10);
  EXPECT_EQ(run_text(path), "rewritten");
  write("counter.py", counter);
  shift_mtime(path, 20);
  EXPECT_EQ(run_text(path), "1");
  // Deleted, it is gone although its entry is still cached.
  fs::remove(path);
  try {
    (void)run_script(path, none());
    ADD_FAILURE() << "a deleted script ran";
  } catch (const ScriptLoadError& e) {
    EXPECT_EQ(std::string(e.what()), "Script file not found: " + path);
  }
}

TEST_F(ScriptFiles, AFailedLoadIsTriedAgainAndKeepsTheLastGoodEntry) {
  const std::string path = write("flaky.py", "def execute(c):\n    return 'good'\n");
  EXPECT_EQ(run_text(path), "good");
  const auto good_time = fs::last_write_time(path);
  write("flaky.py", "import socket\ndef execute(c):\n    return 'bad'\n");
  // Ten seconds ahead, so the time differs from the cached one even where file times are coarse.
  fs::last_write_time(path, good_time + std::chrono::seconds(10));
  EXPECT_THROW((void)run_script(path, none()), ScriptLoadError);
  // The second call must fail as well: a failed load leaves nothing behind that a later call could
  // run.
  EXPECT_THROW((void)run_script(path, none()), ScriptLoadError);
  // The good entry is served again once the time comes back to it.
  fs::last_write_time(path, good_time);
  EXPECT_EQ(run_text(path), "good");
  // This path has no good entry from before, so the later success must come from loading the
  // corrected file.
  const std::string never = write("never.py", "import socket\n");
  EXPECT_THROW((void)run_script(never, none()), ScriptLoadError);
  write("never.py", "def execute(c):\n    return 'fixed'\n");
  shift_mtime(never, 5);
  EXPECT_EQ(run_text(never), "fixed");
}

TEST_F(ScriptFiles, ScriptNamespaceHasTheReducedBuiltinsAndTheModelNames) {
  // The script reports on its own namespace as JSON. Imports are tried both at the top and inside
  // the function. The membership test on __builtins__ needs a container there rather than the
  // module, and it shows that eval is left out.
  const std::string path = write("names.py",
                                 "import json\n"
                                 "def execute(c):\n"
                                 "    import base64\n"
                                 "    present = [Attachment.__name__, AttachmentMetadata.__name__, Field.__name__,\n"
                                 "               Record.__name__, Variable.__name__, DataTypes.__name__,\n"
                                 "               ScriptContext.__name__, callable(find_by_json_path)]\n"
                                 "    return json.dumps([__name__, present, 'eval' in __builtins__,\n"
                                 "                       base64.b64encode(b'x').decode()])\n");
  EXPECT_EQ(run_text(path),
            "[\"__name__\", [\"Attachment\", \"AttachmentMetadata\", \"Field\", \"Record\", \"Variable\", "
            "\"DataTypes\", \"ScriptContext\", true], false, \"eA==\"]");
}

TEST_F(ScriptFiles, TimeLimitAppliesToCoroutinesOnly) {
  const std::string slow = write("slow.py", "import asyncio\nasync def execute(c):\n    await asyncio.sleep(5)\n");
  try {
    (void)run_script(slow, none(), 1);
    ADD_FAILURE() << "the limit did not apply";
  } catch (const ScriptExecutionError& e) {
    EXPECT_STREQ(e.what(), "Script 'slow.py' timed out after 1 seconds.");
  }
  const std::string quick =
      write("quick.py", "import asyncio\nasync def execute(c):\n    await asyncio.sleep(0.01)\n    return 'done'\n");
  // A limit of 0 would expire during the 0.01 second sleep if it were taken literally, so
  // finishing shows that it means no limit, the same as passing none.
  EXPECT_EQ(run_text(quick, 0), "done");
  EXPECT_EQ(run_text(quick), "done");
  // Sleeps past its limit of 1 second on purpose; the plain function still returns its value
  // because it is not cut off.
  const std::string plain = write("plain.py", "import time\ndef execute(c):\n    time.sleep(1.2)\n    return 'plain'\n");
  EXPECT_EQ(run_text(plain, 1), "plain");
}

TEST_F(ScriptFiles, FailedRequestsAndStopsPassUnchanged) {
  // The script calls its context, which lets the test pass in a C++ function that throws in the
  // middle of a coroutine.
  const std::string path = write("calls.py", "async def execute(c):\n    c()\n");
  // Declared outside the block so that it outlives the lock, which is released before run_script()
  // is called.
  PyRef failing;
  {
    python::Gil gil;
    failing = python::ref_of(py::object(py::cpp_function(
        [] { throw script_http_error("get", "/items", 500, "server down"); })));
  }
  try {
    (void)run_script(path, failing);
    ADD_FAILURE() << "no error";
  } catch (const ScriptExecutionError& e) {
    // The exact match shows that the error crosses Python without the "Error in script" prefix or
    // a traceback.
    EXPECT_STREQ(e.what(), "HTTP GET /items returned 500. Response: server down");
  }
  // The stop is seen while the coroutine waits; a script that was not
  // cancelled would sleep on and return.
  const std::string waiting =
      write("waiting.py", "import asyncio\nasync def execute(c):\n    await asyncio.sleep(30)\n    return 'woke'\n");
  int polls = 0;
  // Throws on the third poll, so the test passes only if the stop is checked repeatedly during the
  // wait and not just once at the start. The counter is captured by reference and must outlive the
  // run.
  StopCheck stop = [&polls] {
    if (++polls >= 3) throw ExecutionCancelled("Execution stopped by user.");
  };
  // No time limit is given, so only the stop can end the 30 second sleep early.
  EXPECT_THROW((void)run_script(waiting, none(), std::nullopt, stop), ExecutionCancelled);
}

TEST(ScriptReturnTypes, CheckTheOuterTypeOnly) {
  struct Case {
    const char* value;      // a Python expression
    const char* expected;   // the expected type's name in the runtime
    const char* action;
    const char* message;    // nullptr: passes
  };
  // A subclass of Record passes, and list elements are not examined. For int the check is wider
  // than the name: 7.5 and True pass, while the string '7' is refused.
  const Case cases[] = {
      {"None", "Record", "update", "Script 's.py' returned None for 'update' action. Expected: Record"},
      {"{}", "Record", "update", "Script 's.py' returned dict for 'update' action. Expected: Record"},
      {"Record(data={})", "Record", "update", nullptr},
      {"type('Sub', (Record,), {})()", "Record", "insert", nullptr},
      {"[]", "list", "extract", nullptr},
      {"[1, 'a', None]", "list", "extract", nullptr},
      {"(1,)", "list", "extract", "Script 's.py' returned tuple for 'extract' action. Expected: list"},
      {"None", "list", "extract", "Script 's.py' returned None for 'extract' action. Expected: list"},
      {"7", "int", "source_count", nullptr},
      {"7.5", "int", "source_count", nullptr},
      {"True", "int", "source_count", nullptr},
      {"'7'", "int", "source_count", "Script 's.py' returned str for 'source_count' action. Expected: int"},
      {"[]", "dict", "field_metadata", "Script 's.py' returned list for 'field_metadata' action. Expected: dict"},
  };
  for (const auto& c : cases) {
    // Kept outside the block because validate_return_type() is called after the block's lock has
    // been released.
    PyRef value, type;
    {
      python::Gil gil;
      py::dict ns = py::dict(script_python::runtime());
      // Needed so that expected names such as list, int and dict resolve next to the runtime's own
      // Record.
      ns["__builtins__"] = py::module_::import("builtins");
      value = python::ref_of(py::eval(c.value, ns));
      type = python::ref_of(py::eval(c.expected, ns));
    }
    if (c.message == nullptr) {
      EXPECT_NO_THROW(validate_return_type(value, type, c.action, "s.py")) << c.value;
      continue;
    }
    try {
      validate_return_type(value, type, c.action, "s.py");
      ADD_FAILURE() << c.value << " passed";
    } catch (const ScriptReturnTypeError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(ScriptListing, HeaderNamesTheAction) {
  // Pushes the header to offset 501, beyond the part of the text that is searched, so that row
  // finds no action.
  const std::string far(501, ' ');
  struct Case {
    std::string code;
    std::optional<std::string> action;
  };
  // The name may stand on the line after the colon. 'Extract Single Record' is shortened to
  // extract_single, while 'Extract Users' simply becomes lower case with an underscore.
  const Case cases[] = {
      {"\"\"\"\nScript action for: Extract Single Record\n\"\"\"\n", "extract_single"},
      {"Script action for:\nUpdate Multiple\n", "update_multiple"},
      {"Script action for: extract_single\n", "extract_single"},
      {"Script action for: Extract Users\n", "extract_users"},
      {far + "Script action for: Extract\n", std::nullopt},
      {"def execute(c):\n    pass\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_action_type(c.code), c.action) << c.code;
}

TEST(ScriptListing, ListsPythonFilesOfTheScriptsFolder) {
  test::TempDir dir;
  EXPECT_TRUE(list_scripts(dir.path().string()).empty());
  // A plain file in the folder's place must give an empty list rather than an error, just like a
  // missing folder.
  std::ofstream(dir / "scripts") << "a file, not a folder";
  EXPECT_TRUE(list_scripts(dir.path().string()).empty());
  fs::remove(dir / "scripts");
  fs::create_directories(dir / "scripts");
  // Names that start with an underscore and endings other than lower-case .py are left out. A.py
  // and a.py are two files only on a case-sensitive file system, which the expected three entries
  // depend on.
  for (const char* name : {"b.py", "A.py", "a.py", "__init__.py", "_private.py", "notes.txt", "Upper.PY"}) {
    std::ofstream(dir / "scripts" / name) << "\"\"\"\nScript action for: Insert\n\"\"\"\ndef execute(c):\n    pass\n";
  }
  // Overwrites the valid script with one that lacks its colon, which also removes the header that
  // named the action.
  std::ofstream(dir / "scripts" / "b.py", std::ios::trunc) << "def execute(c)\n";
  // The byte 0xff can never occur in UTF-8, so decoding fails at position 0.
  std::ofstream(dir / "scripts" / "a.py", std::ios::trunc | std::ios::binary) << "\xff\xfe not text";
  // Scripts with errors are still listed, since this listing goes by name. Upper case sorts before
  // lower case, which puts A.py first.
  EXPECT_EQ(list_scripts(dir.path().string()), (Texts{"A.py", "a.py", "b.py"}));

  const auto infos = list_scripts_info(dir.path().string());
  // Stops the test here on a wrong count, because the lines below index the list directly.
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_EQ(infos[0].filename, "A.py");
  EXPECT_EQ(infos[0].action_type, "insert");
  EXPECT_TRUE(infos[0].valid);
  EXPECT_TRUE(infos[0].errors.empty());
  EXPECT_EQ(infos[1].filename, "a.py");
  // A file that can't be decoded still gets an entry: it has no action, and the decoding error is
  // its one finding.
  EXPECT_EQ(infos[1].action_type, std::nullopt);
  EXPECT_FALSE(infos[1].valid);
  EXPECT_EQ(infos[1].errors, (Texts{"'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"}));
  EXPECT_EQ(infos[2].filename, "b.py");
  EXPECT_FALSE(infos[2].valid);
  EXPECT_EQ(infos[2].errors, (Texts{"Syntax error: expected ':' (b.py, line 1)"}));
  // A missing action is written as null, not left out. The raw string needs its J delimiter
  // because the text itself contains a closing parenthesis followed by a quote.
  EXPECT_EQ(json::dump(infos[2].to_json()),
            R"J({"filename": "b.py", "action_type": null, "valid": false, "errors": ["Syntax error: expected ':' (b.py, line 1)"]})J");
}

}  // namespace
}  // namespace vx::adaptors::api
