#pragma once
// Runs one user-written Python script in a python3 child of its own.
//
// Every user script goes through here (the Run Script step, the per-chunk
// scripts of Migrate Records, the workspace's script test): the runner
// writes "control.json" into the run's artifact directory, starts the
// shipped worker (resources/scripts/_run_script_worker.py) as
// `python3 -I -S <worker> <control.json>` under a time limit, captures its
// standard output and error, and reads "result.json" back. A failed or
// timed-out script comes back as data in a ScriptRunResult; only failures
// outside the script (the control file cannot be written, the worker cannot
// be started, the result file is not UTF-8 text) and a stop request raise.
//
// The child is no sandbox: it runs with the user's rights. It gets our
// environment without the credentials we read (ENV_DENYLIST), a process
// group of its own that is killed whole at the limit, and dies with us.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/secret_variables.hpp"
#include "backend/core/value.hpp"

namespace vx {
class Logging;
}

namespace vx::projects {
class Execution;
struct ArtifactFile;
}  // namespace vx::projects

namespace vx::projects::steps {

// Each captured stream reaches the result capped at this many bytes.
inline constexpr std::size_t STDIO_TRUNCATE_BYTES = 1000000;

// Environment variables a script never sees: every credential the program
// reads from its environment. The program takes them out of its own
// environment at its start; a process that did not (a test) still keeps
// them from its scripts here.
inline constexpr const auto& ENV_DENYLIST = SECRET_VARIABLES;

// The shipped worker: resources/scripts/_run_script_worker.py beside the
// executable.
[[nodiscard]] const std::filesystem::path& worker_path();

struct ScriptRunArgs {
  std::string script;
  Value inputs = Value::map();  // input name -> value, as the script reads vx.inputs
  std::vector<std::string> declared_outputs;
  std::filesystem::path artifact_dir;  // absolute, existing, this run's alone
  int timeout_seconds = 60;
  std::optional<std::filesystem::path> shared_artifact_dir;
  Value batch;  // per-chunk scripts' payload; None otherwise
  std::string step_id;
  std::string step_identifier;
};

struct ScriptRunResult {
  bool ok = false;
  Value outputs = Value::map();
  Value batch;
  std::vector<std::string> artifact_paths;
  std::vector<std::string> shared_artifact_paths;
  std::string log;
  std::string stdout_text;  // JSON and the step record call these "stdout" and "stderr"
  std::string stderr_text;
  bool timeout = false;
  int subprocess_returncode = 0;
  std::optional<std::string> error_type;
  std::optional<std::string> error_message;
  std::optional<std::string> traceback;
};

// The execution's stop check: returns, or throws ExecutionCancelled.
using StopCheck = std::function<void()>;

// Runs the script and waits for it. A stop noticed by `stop_check` while
// the script runs kills its process group and raises the stop.
[[nodiscard]] ScriptRunResult run_script_subprocess(const ScriptRunArgs& args, const StopCheck& stop_check = {});

// The input names a script reads as vx.inputs['name'] (a lexical scan:
// names in comments and strings count, computed keys are not found).
[[nodiscard]] std::set<std::string> scan_input_references(const std::optional<std::string>& script);

// The files of `paths` that exist, as listed under `root`: names relative
// to it (subfolders kept), sizes as they are now. A script writes the
// result file, so its paths are not trusted: one that resolves (links
// followed) outside `root` is skipped with a warning on `log`.
[[nodiscard]] std::vector<ArtifactFile> artifact_files_in(const std::filesystem::path& root,
                                                          const std::vector<std::string>& paths,
                                                          Logging* log = nullptr);

// Records each of `abs_paths` on the execution's shared artifact list: a
// file already listed under the same name keeps its place with its new
// size, a new one is appended; paths are checked as artifact_files_in
// checks them, skipped ones warned of on the run's log once it is open.
// The list is read and replaced under the execution's lock (steps of a step
// group run on threads of their own). An empty list leaves the record
// untouched. The record is not saved here.
void merge_shared_artifacts(Execution& execution, const std::filesystem::path& shared_artifact_dir,
                            const std::vector<std::string>& abs_paths);

}  // namespace vx::projects::steps
