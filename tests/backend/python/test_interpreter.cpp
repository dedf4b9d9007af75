#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/python/gil.hpp"
#include "backend/python/interpreter.hpp"
#include "python_test_support.hpp"
#include "support/temp_dir.hpp"

namespace vx::python {
namespace {

using testing::eval_text;

// A test run as a child process (run_child below) writes its full name to
// the file VX_CHILD_MARK names once it reached its end, so the parent can
// tell it ran: a filter matching no test would exit 0 all the same.
void leave_child_mark() {
  const char* mark = std::getenv("VX_CHILD_MARK");
  if (mark == nullptr) return;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::ofstream(mark) << info->test_suite_name() << "." << info->name();
}

TEST(PythonInterpreter, StartsOnFirstUseAndReleasesTheGil) {
  ensure_started();
  EXPECT_TRUE(is_started());
  EXPECT_FALSE(holds_gil());
  {
    Gil gil;
    EXPECT_TRUE(holds_gil());
    {
      Gil nested;
      EXPECT_TRUE(holds_gil());
    }
    EXPECT_TRUE(holds_gil());
    {
      GilRelease release;
      EXPECT_FALSE(holds_gil());
    }
    EXPECT_TRUE(holds_gil());
  }
  EXPECT_FALSE(holds_gil());
  GilRelease without_gil;  // harmless without the GIL
  EXPECT_FALSE(holds_gil());
}

// Run again as a child process with a hostile environment (see below), so
// it must hold whatever PYTHON* variables say.
TEST(PythonInterpreter, UsesDebiansPythonAndModulePath) {
  struct Case {
    const char* expression;
    const char* expected;
  };
  const Case cases[] = {
      {"sys.version_info[:2]", "(3, 11)"},
      {"sys.executable", VX_PYTHON_EXECUTABLE},
      {"sys.prefix", "/usr"},
      {"'/usr/lib/python3/dist-packages' in sys.path", "True"},
      {"'/usr/lib/python3.11' in sys.path", "True"},
      {"[p for p in sys.path if not p.startswith('/usr/')]", "[]"},
      {"[p for p in sys.path if 'pyenv' in p]", "[]"},
      {"sys.flags.isolated, sys.flags.ignore_environment, sys.flags.no_user_site", "(1, 1, 1)"},
      {"os.path.dirname(requests.__file__)", "/usr/lib/python3/dist-packages/requests"},
      {"os.path.dirname(bs4.__file__)", "/usr/lib/python3/dist-packages/bs4"},
      {"os.path.dirname(lxml.etree.__file__)", "/usr/lib/python3/dist-packages/lxml"},
      {"os.path.dirname(dateutil.__file__)", "/usr/lib/python3/dist-packages/dateutil"},
  };
  const char* setup = "import sys, os, signal, asyncio, subprocess, requests, bs4, lxml.etree, dateutil";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    EXPECT_EQ(eval_text(setup, c.expression), c.expected);
  }
  // Python took no signal over, although the modules above import its
  // signal module (which would install a SIGINT handler).
  for (int signal_number : {SIGINT, SIGTERM, SIGPIPE, SIGXFSZ}) {
    struct sigaction action {};
    ASSERT_EQ(sigaction(signal_number, nullptr, &action), 0);
    EXPECT_EQ(action.sa_handler, SIG_DFL) << "signal " << signal_number;
  }
  leave_child_mark();
}

struct ChildRun {
  int status = -1;   // the wait status
  std::string mark;  // what the child test left, empty when it did not run
};

// Runs this test binary again with one test and extra environment.
ChildRun run_child(const std::string& test, const std::vector<std::string>& extra_env) {
  vx::test::TempDir dir;
  const std::filesystem::path mark = dir / "mark";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("PYTHON")) continue;
    env.emplace_back(*e);
  }
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  env.push_back("VX_CHILD_MARK=" + mark.string());
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=" + test;
  std::string name = "test_core";
  char* argv[] = {name.data(), filter.data(), nullptr};
  pid_t child = 0;
  ChildRun run;
  if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) return run;
  if (waitpid(child, &run.status, 0) != child) run.status = -1;
  if (std::filesystem::exists(mark)) run.mark = vx::test::read_file(mark);
  return run;
}

TEST(PythonInterpreter, IgnoresPythonVariablesOfTheEnvironment) {
  // A fresh process, since the interpreter of this one may run already.
  const std::string test = "PythonInterpreter.UsesDebiansPythonAndModulePath";
  const ChildRun run = run_child(test, {"PYTHONHOME=/nonexistent/home", "PYTHONPATH=/tmp/vx-not-a-module-path",
                                        "PYTHONSTARTUP=/nonexistent/startup.py", "PYTHONSAFEPATH=0"});
  ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  EXPECT_EQ(run.mark, test);
}

// The process must end cleanly while other threads are still inside Python
// and references are still held.
TEST(PythonInterpreter, ExitsWhileThreadsAreStillInPython) {
  if (std::getenv("VX_PYTHON_EXIT_CHILD") != nullptr) {
    // Process-lifetime references live on the heap, never destroyed.
    static PyRef* kept_until_exit = new PyRef(testing::run("x = [1, 2, 3]"));
    std::thread([] { (void)testing::run("while True:\n    pass\n", "spin.py"); }).detach();
    std::thread([] { (void)testing::run("import time\nwhile True:\n    time.sleep(0.001)\n", "sleep.py"); }).detach();
    std::thread([] {
      for (;;) PyRef copy = *kept_until_exit;  // references taken and dropped until the end
    }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    leave_child_mark();
    return;  // and the process exits with the threads running
  }
  const std::string test = "PythonInterpreter.ExitsWhileThreadsAreStillInPython";
  const ChildRun run = run_child(test, {"VX_PYTHON_EXIT_CHILD=1"});
  ASSERT_TRUE(WIFEXITED(run.status)) << "ended by signal " << (WIFSIGNALED(run.status) ? WTERMSIG(run.status) : 0);
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  EXPECT_EQ(run.mark, test);
}

}  // namespace
}  // namespace vx::python
