// The script runner with a real python3 child: captured streams, time
// limits, stops, the child's environment, result handling and the exchange
// files byte for byte; input-reference scanning and shared-artifact merging.
#include "backend/projects/steps/script_runner.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/core/big_int.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/value_map.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/execution_support.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vx::Value;
using vx::projects::ArtifactFile;
using vx::projects::steps::ScriptRunArgs;
using vx::projects::steps::ScriptRunResult;
using vx::test::TempDir;

// The steady clock does not jump when the system time is changed, so the limits checked with it
// hold.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Members of process group `pgid` that still run (zombies waiting for
// their parent do not count).
std::vector<int> live_group_members(int pgid) {
  // Scans /proc, where each running process has a folder named by its number, and so finds
  // children that the test did not start itself and cannot wait for.
  std::vector<int> live;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends meanwhile fails the read with ESRCH, which the
    // stream's reader throws: it is no process to count.
    std::string stat;
    try {
      std::ifstream in(entry.path() / "stat");
      stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      continue;
    }
    // The second field of stat is the command name in parentheses, and the name may hold spaces
    // and parentheses of its own. Searching for the last ")" is what makes the fields after it
    // reliable.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // Skips the parenthesis and the space after it. From "812 (sleep) S 800 790 ..." the stream
    // then reads state S, parent 800 and group 790.
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    // Z is a process that has ended but has not been waited for, and X is a dead one; neither
    // still runs anything.
    if (pgrp == pgid && state != 'Z' && state != 'X') live.push_back(std::stoi(name));
  }
  return live;
}

// Reads numbers parted by white space and stops at the end or at the first word that is not a
// number. The callers check the count before they use an index.
std::vector<int> read_pids(const fs::path& file) {
  std::istringstream in(vx::test::read_file(file));
  std::vector<int> pids;
  for (int pid = 0; in >> pid;) pids.push_back(pid);
  return pids;
}

class ScriptRunner : public ::testing::Test {
 protected:
  // The runner does not create this folder: a missing one makes it throw, as a later test shows.
  // It is also the child's working directory, so files that a script opens by a bare name land
  // here.
  void SetUp() override { fs::create_directories(art()); }

  [[nodiscard]] fs::path art() const { return dir_.path() / "art"; }

  // Leaves inputs, declared outputs and the shared folder at their defaults. Tests that need those
  // fill in ScriptRunArgs themselves.
  ScriptRunResult run(const std::string& script, int timeout_seconds = 30,
                      const vx::projects::steps::StopCheck& stop = {}) const {
    ScriptRunArgs args;
    args.script = script;
    args.artifact_dir = art();
    args.timeout_seconds = timeout_seconds;
    return vx::projects::steps::run_script_subprocess(args, stop);
  }

  TempDir dir_;
};

TEST_F(ScriptRunner, StdoutIsCappedAtOneMillionBytes) {
  struct Case {
    long bytes;
    std::string tail;
  };
  for (const Case& c : {Case{1000000, "x"}, Case{1000001, "x\n\n... [truncated 1 bytes] ..."}}) {
    SCOPED_TRACE(c.bytes);
    const ScriptRunResult r = run("import sys\nsys.stdout.write('x' * " + std::to_string(c.bytes) + ")");
    EXPECT_TRUE(r.ok);
    // The tail starts with the last "x" that is kept, hence the minus one. For 1000001 bytes the
    // text is a million letters and a notice of 29 bytes, 1000029 in all: the notice comes on top
    // of the cap and counts the bytes dropped.
    EXPECT_EQ(r.stdout_text.size(), 1000000 - 1 + c.tail.size());
    EXPECT_TRUE(r.stdout_text.ends_with(c.tail));
    EXPECT_EQ(r.stderr_text, "");
  }
}

TEST_F(ScriptRunner, InvalidUtf8IsReadAsReplacementCharacters) {
  const ScriptRunResult r = run(
      "import sys\nsys.stdout.buffer.write(b'a\\xffb\\xe2\\x82')\nsys.stderr.buffer.write(b'\\xed\\xa0\\x80z')");
  // The byte ff can start no character and gives one mark. e2 82 is the beginning of a three-byte
  // character cut short, and gives one mark for both bytes. ed a0 80 would be a surrogate, which
  // UTF-8 forbids, so each of its three bytes gets a mark.
  EXPECT_EQ(r.stdout_text, "a\uFFFDb\uFFFD");
  EXPECT_EQ(r.stderr_text, "\uFFFD\uFFFD\uFFFDz");
}

TEST_F(ScriptRunner, TimeLimitEndsTheRunEvenWhileAnotherSessionHoldsStdout) {
  const auto start = Clock::now();
  // Both sleepers inherit the script's stdout. "near" stays in the script's process group and has
  // to die with it, while "away" has a session and group of its own and keeps the pipe open, so
  // waiting for the end of the stream would take 30 seconds.
  const ScriptRunResult r = run(
      "import os, subprocess, time\n"
      "away = subprocess.Popen(['/bin/sleep', '30'], start_new_session=True)\n"
      "near = subprocess.Popen(['/bin/sleep', '30'])\n"
      "open('pids', 'w').write('%d %d %d' % (os.getpid(), away.pid, near.pid))\n"
      "open(vx.artifact_path('early.txt'), 'w').write('x')\n"
      "print('printed before the limit', flush=True)\n"
      "time.sleep(30)\n",
      2);
  const double took = seconds_since(start);
  const std::vector<int> pids = read_pids(art() / "pids");
  // The numbers are used as process ids right below, so a short list must end the test before
  // kill() is called.
  ASSERT_EQ(pids.size(), 3u);
  ::kill(pids[1], SIGKILL);  // the sleeper in its own session outlives the group by design

  // The limit, then at most a second of reading the pipes the sleeper holds.
  EXPECT_GE(took, 2.0);
  EXPECT_LT(took, 4.5);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.timeout);
  // A run cut off by the limit reports -1 in place of an exit code.
  EXPECT_EQ(r.subprocess_returncode, -1);
  EXPECT_EQ(r.error_type, "TimeoutError");
  EXPECT_EQ(r.error_message, "Script timed out after 2 seconds.");
  EXPECT_EQ(r.traceback, std::nullopt);
  // The line was flushed before the limit, yet a timed-out run gives back no output. early.txt is
  // not listed either, since paths come from the result file, which the killed child did not
  // write.
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_TRUE(r.artifact_paths.empty());
  // The script's own pid is used as the group id, so an empty list means that both the script and
  // "near" are gone. "away" has another group and would not be seen here.
  EXPECT_EQ(live_group_members(pids[0]), std::vector<int>{});
}

TEST_F(ScriptRunner, StopRequestEndsTheWaitAndKillsTheGroup) {
  // The stop comes once the script has surely started.
  std::atomic<bool> stop{false};
  // A plain variable is enough: the stopper writes it before it sets the flag, and this thread
  // reads it after join().
  Clock::time_point stopped_at;
  std::thread stopper([&] {
    // Limits the wait for the pid file, so that a script that does not start leads to a failed
    // check and not to a hung test. The stop is set in either case.
    const auto give_up = Clock::now() + std::chrono::seconds(20);
    while (!fs::exists(art() / "pid") && Clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stopped_at = Clock::now();
    stop = true;
  });
  // The runner calls the stop check while it waits, and what the check throws comes out unchanged.
  // The script sleeps 30 seconds under a limit of 60, so neither its end nor the limit can explain
  // a quick return.
  EXPECT_THROW((void)run("import os, time\nopen('pid', 'w').write(str(os.getpid()))\ntime.sleep(30)", 60,
                         [&] {
                           if (stop) throw vx::ExecutionCancelled();
                         }),
               vx::ExecutionCancelled);
  stopper.join();
  EXPECT_LT(seconds_since(stopped_at), 1.0);
  const std::vector<int> pids = read_pids(art() / "pid");
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_EQ(live_group_members(pids[0]), std::vector<int>{});
}

TEST_F(ScriptRunner, ChildEnvironmentLacksTheCredentials) {
  ::setenv("VX_SECRET_KEY", "hunter2", 1);
  ::setenv("VX_ENCRYPTION_KEY", "00112233445566778899aabbccddeeff", 1);
  ::setenv("VX_ORCHESTRATOR_API_KEY", "orchestrator-bearer", 1);
  ::setenv("VX_SCRIPT_RUNNER_MARK", "kept = as is", 1);
  // The child gets the parent's environment without the three named variables, which read as None
  // and so as null. The fourth shows that others pass through, with spaces and an equals sign
  // intact.
  const ScriptRunResult r = run(
      "import os\n"
      "vx.set_output('env', [os.environ.get(k) for k in ('VX_SECRET_KEY', 'VX_ENCRYPTION_KEY', "
      "'VX_ORCHESTRATOR_API_KEY', 'VX_SCRIPT_RUNNER_MARK')])\n"
      "vx.set_output('cwd', os.getcwd())");
  ::unsetenv("VX_SECRET_KEY");
  ::unsetenv("VX_ENCRYPTION_KEY");
  ::unsetenv("VX_ORCHESTRATOR_API_KEY");
  ::unsetenv("VX_SCRIPT_RUNNER_MARK");
  // Checked after the variables are removed again, because a failed ASSERT returns at once and
  // would leave them set for later tests in this process.
  ASSERT_TRUE(r.ok) << r.stderr_text;
  // The script reports the directory through os.getcwd(), which gives a path with symbolic links
  // resolved, so the expected one is made canonical too.
  EXPECT_EQ(vx::json::dump(r.outputs),
            "{\"env\": [null, null, null, \"kept = as is\"], \"cwd\": " +
                vx::json::dump(Value(fs::canonical(art()).string())) + "}");
}

TEST_F(ScriptRunner, ResultsOfFailedRuns) {
  struct Case {
    const char* name;
    std::string script;
    std::function<void()> before;
    // A child ended by a signal is reported with the negative signal number, -9 for SIGKILL; an
    // ordinary exit keeps its own code.
    int code;
    std::string error_type;
    std::string error_message;
    std::string outputs;
    std::string log;
    std::string stdout_text;
  };
  const fs::path result = art() / "result.json";
  // In the first case the exit hook runs after the worker has written a successful result, so the
  // exit code overrules the file while outputs and log are kept. In the second an old result.json
  // is put in place beforehand; its "old" output must not show up when the new child writes none.
  const std::vector<Case> cases = {
      {"success, then a non-zero exit",
       "import atexit, os\natexit.register(os._exit, 7)\nvx.set_output('a', 1)\nvx.log('x')", {}, 7, "WorkerError",
       "Script subprocess reported success but exited with code 7. Treating as failure.", "{\"a\": 1}", "x", ""},
      {"a stale result is never read", "import os\nos._exit(5)",
       [&] { vx::test::write_file(result, "{\"ok\": true, \"outputs\": {\"old\": 1}}"); }, 5, "WorkerError",
       "Script subprocess did not produce a result file. Exit code: 5.", "{}", "", ""},
      {"killed by a signal", "import os, signal\nos.kill(os.getpid(), signal.SIGKILL)", {}, -9, "WorkerError",
       "Script subprocess did not produce a result file. Exit code: -9.", "{}", "", ""},
      {"the script raises after printing", "print('hello')\nvx.set_output('a', 1)\nvx.log('l')\nraise KeyError('k')",
       {}, 1, "KeyError", "'k'", "{\"a\": 1}", "l", "hello\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty std::function throws when it is called, so cases without preparation are passed
    // over.
    if (c.before) c.before();
    const ScriptRunResult r = run(c.script);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.timeout);
    EXPECT_EQ(r.subprocess_returncode, c.code);
    EXPECT_EQ(r.error_type, c.error_type);
    EXPECT_EQ(r.error_message, c.error_message);
    EXPECT_EQ(vx::json::dump(r.outputs), c.outputs);
    EXPECT_EQ(r.log, c.log);
    EXPECT_EQ(r.stdout_text, c.stdout_text);
    // A traceback exists when Python code raised the error. WorkerError is the runner's own
    // verdict on the child and has none.
    EXPECT_EQ(r.traceback.has_value(), c.error_type != "WorkerError");
  }
}

// Python reads an integer of more than 4300 digits from text only when told
// to: an input that long is refused by the worker before the script runs,
// and the failure says why, naming the digits.
TEST_F(ScriptRunner, AnInputThePythonCannotReadSaysWhy) {
  ScriptRunArgs args;
  args.script = "vx.set_output('n', 1)";
  args.artifact_dir = art();
  // A 1 and 100000 zeros make 100001 digits, the count that Python names in its message.
  args.inputs.as_map().set(Value("big"), Value::from_big(vx::BigInt::parse("1" + std::string(100000, '0'))));
  const ScriptRunResult r = vx::projects::steps::run_script_subprocess(args);
  EXPECT_FALSE(r.ok);
  // Tells a worker that could not read its inputs from a script that raised, which exits with 1 in
  // the cases above.
  EXPECT_EQ(r.subprocess_returncode, 3);
  EXPECT_EQ(r.error_type, "WorkerError");
  // Python's own words (python3 -c "import json; json.loads('1' + '0' * 100000)").
  EXPECT_EQ(r.error_message,
            "Script subprocess could not read its inputs: Exceeds the limit (4300 digits) for integer string "
            "conversion: value has 100001 digits; use sys.set_int_max_str_digits() to increase the limit. Exit "
            "code: 3.");
}

// A MemoryError says nothing of itself; the result gives its reason.
TEST_F(ScriptRunner, AMemoryErrorHasAReason) {
  // Raised by hand, so the test needs no real shortage. str() of this exception is empty, and the
  // type alone would leave the reader without a reason.
  const ScriptRunResult r = run("raise MemoryError()");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error_type, "MemoryError");
  EXPECT_EQ(r.error_message,
            "out of memory: the script asked for more memory than the system could give (a value too large to hold)");
}

TEST_F(ScriptRunner, SuccessWithArtifactsAndNoOutputs) {
  ScriptRunArgs args;
  args.script = "open(vx.artifact_path('a.txt'), 'w').write('1')\nopen(vx.shared_artifact_path('s.txt'), 'w').write('2')";
  args.artifact_dir = art();
  args.shared_artifact_dir = dir_.path() / "shared";
  fs::create_directories(*args.shared_artifact_dir);
  const ScriptRunResult r = vx::projects::steps::run_script_subprocess(args);
  ASSERT_TRUE(r.ok) << r.error_message.value_or("");
  EXPECT_EQ(vx::json::dump(r.outputs), "{}");
  EXPECT_TRUE(r.batch.is_none());
  // The worker reports absolute paths with links resolved, so the expected folder is made
  // canonical before the name is added.
  EXPECT_EQ(r.artifact_paths, std::vector<std::string>{fs::canonical(art()).string() + "/a.txt"});
  EXPECT_EQ(r.shared_artifact_paths,
            std::vector<std::string>{fs::canonical(dir_.path() / "shared").string() + "/s.txt"});
  EXPECT_EQ(r.error_type, std::nullopt);
  // Without a shared folder the list stays empty.
  EXPECT_TRUE(run("pass").shared_artifact_paths.empty());
}

TEST_F(ScriptRunner, ControlAndResultFilesByteForByte) {
  ScriptRunArgs args;
  args.script = "vx.set_output('echo', vx.inputs)";
  // One value for each conversion that JSON needs. A date and a decimal become strings, the
  // decimal keeping its last zero; NaN is written as the bare word that Python accepts; the empty
  // set turns into the text "set()"; and the character beyond 16 bits is escaped as a surrogate
  // pair.
  Value inputs = Value::map();
  inputs.as_map().set("name", "Zo\u00eb \U0001F600");
  inputs.as_map().set("when", vx::Date{2024, 1, 31});
  inputs.as_map().set("price", vx::Decimal::parse("1.50"));
  inputs.as_map().set("nan", std::nan(""));
  inputs.as_map().set("nested", Value::list({1, 2.5, true, Value(), Value::list({}, vx::SeqKind::Set)}));
  args.inputs = inputs;
  args.declared_outputs = {"echo"};
  args.artifact_dir = art();
  args.step_id = "abc123";
  args.step_identifier = "Step \"1\"";
  const ScriptRunResult r = vx::projects::steps::run_script_subprocess(args);
  ASSERT_TRUE(r.ok) << r.error_message.value_or("") << r.stderr_text;

  const std::string dir = art().string();
  // The same text is expected in both files. The script sees the converted values, so echoing them
  // back converts nothing a second time, and their order is kept.
  const std::string bindings =
      "{\"name\": \"Zo\\u00eb \\ud83d\\ude00\", \"when\": \"2024-01-31\", \"price\": \"1.50\", \"nan\": NaN, "
      "\"nested\": [1, 2.5, true, null, \"set()\"]}";
  // The folder stands here as it was passed in, without links being resolved, and an absent shared
  // folder or batch is written as null instead of being left out.
  EXPECT_EQ(vx::test::read_file(art() / "control.json"),
            "{\"script\": \"vx.set_output('echo', vx.inputs)\", \"input_bindings\": " + bindings +
                ", \"declared_outputs\": [\"echo\"], \"artifact_dir\": \"" + dir +
                "\", \"shared_artifact_dir\": null, \"batch\": null, \"step_id\": \"abc123\", "
                "\"step_identifier\": \"Step \\\"1\\\"\", \"result_path\": \"" + dir + "/result.json\"}");
  EXPECT_EQ(vx::test::read_file(art() / "result.json"),
            "{\"ok\": true, \"outputs\": {\"echo\": " + bindings +
                "}, \"artifact_paths\": [], \"shared_artifact_paths\": [], \"log\": \"\"}");
}

TEST_F(ScriptRunner, FailuresOutsideTheScriptRaise) {
  ScriptRunArgs args;
  args.script = "pass";
  args.artifact_dir = dir_.path() / "missing";
  // A folder that is not there is the caller's mistake and not the script's, so it is thrown and
  // not returned as a result with ok set to false.
  EXPECT_THROW((void)vx::projects::steps::run_script_subprocess(args), vx::FileNotFound);

  // A result file that is not UTF-8 cannot be read as text.
  const ScriptRunResult never = run("pass");
  ASSERT_TRUE(never.ok);
  // The hook runs as the interpreter exits, after the worker has written its result, and puts a
  // byte that is not UTF-8 in its place.
  EXPECT_THROW((void)run("import atexit\n"
                         "def spoil():\n"
                         "    open(vx.artifact_dir + '/result.json', 'wb').write(b'{\"ok\": \"\\xff\"}')\n"
                         "atexit.register(spoil)"),
               vx::ValueError);
}

TEST(ScanInputReferences, FindsLiteralKeysOnly) {
  using vx::projects::steps::scan_input_references;
  struct Case {
    std::optional<std::string> script;
    std::set<std::string> names;
  };
  // The scan works on text and does not parse Python: a reference in a comment counts, as does one
  // behind a longer name such as myvx, and white space or line breaks may surround the bracket and
  // the key. Opening and closing quotes must match. A stray byte that is not UTF-8 does not end
  // the search.
  const std::vector<Case> cases = {
      {std::nullopt, {}},
      {"", {}},
      {"a = vx.inputs['first']\nb = vx.inputs[ \"second\" ]\nc = vx.inputs['first']", {"first", "second"}},
      {"vx.inputs['mixed\"]", {}},
      {"key = 'x'\nvx.inputs[key]\nvx.inputs.get('y')", {}},
      {"# vx.inputs['in comment']\nmyvx.inputs  [\n'tail'\n]", {"in comment", "tail"}},
      {"vx.inputs['Zoë']", {"Zoë"}},
      {"\xff vx.inputs['after a stray byte']", {"after a stray byte"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script.value_or("<null>"));
    EXPECT_EQ(scan_input_references(c.script), c.names);
  }
}

class MergeSharedArtifacts : public ::testing::Test {
 protected:
  void SetUp() override {
    project_->path = dir_.path() / "Orders";
    project_->add_procedure("proc00000001", "Nightly", {{"s1", "Run Script", "Tidy", true}});
    run_ = vx::projects::Execution::create({.project = project_, .procedure_id = "proc00000001"});
    // The run's log is open while steps run; skipped paths are warned of there.
    (void)run_->get_logger();
  }
  [[nodiscard]] fs::path shared() const { return run_->shared_artifact_dir(); }
  [[nodiscard]] std::vector<ArtifactFile> files() const { return run_->shared_artifact_files(); }

  // The run's shared folder is passed as the base, so accepted paths are listed relative to it.
  void merge(const std::vector<std::string>& paths) {
    vx::projects::steps::merge_shared_artifacts(*run_, shared(), paths);
  }

  TempDir dir_;
  std::shared_ptr<vx::test::FakeProject> project_ = std::make_shared<vx::test::FakeProject>();
  vx::projects::ExecutionPtr run_;
};

TEST_F(MergeSharedArtifacts, GrownFileKeepsOneEntryInItsPlace) {
  const fs::path a = shared() / "a.json";
  const fs::path b = shared() / "sub" / "b.csv";
  vx::test::write_file(a, "12");
  vx::test::write_file(b, "1");
  merge({a.string(), b.string()});
  // The file grows from 2 bytes to 5 and is merged again by itself. Its entry takes the new size
  // without moving behind sub/b.csv, which keeps its entry though it is not named this time.
  vx::test::write_file(a, "12345");
  merge({a.string()});
  EXPECT_EQ(files(), (std::vector<ArtifactFile>{{"a.json", 5}, {"sub/b.csv", 1}}));
}

TEST_F(MergeSharedArtifacts, SkipsVanishedAndOutsidePaths) {
  run_->set_shared_artifact_files({{"kept.txt", 3}});
  // An empty list of paths adds nothing and must not clear what earlier steps recorded.
  merge({});
  EXPECT_EQ(files(), (std::vector<ArtifactFile>{{"kept.txt", 3}}));

  const fs::path outside = dir_.path() / "secret.txt";
  vx::test::write_file(outside, "secret");
  // The link lies inside the folder but leads out of it, so a check of the path's text would
  // accept it; the target has to be resolved first.
  fs::create_symlink(outside, shared() / "link.txt");
  vx::test::write_file(shared() / "new.txt", "1");
  merge({(shared() / "gone.txt").string(), outside.string(), (shared() / "link.txt").string(),
         (shared() / "new.txt").string()});
  EXPECT_EQ(files(), (std::vector<ArtifactFile>{{"kept.txt", 3}, {"new.txt", 1}}));
  const auto rows = run_->get_logger().rows(vx::LogLevel::WARNING);
  // Of the four paths the vanished one is dropped without a word, the outside file and the link
  // give one warning each, and new.txt is added after the entry that was there.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].message, "Skipping artifact outside its artifact folder: '" + outside.string() + "'");
}

}  // namespace
