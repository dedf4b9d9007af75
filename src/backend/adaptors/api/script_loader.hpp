#pragma once
// Adaptor script files: checking their source, loading them once per change
// of the file, running their `execute(context)`, checking what they return,
// and listing an adaptor's scripts.
//
// A script runs in this process's embedded interpreter, in a namespace of
// its own whose built-ins are the reduced table function files also get;
// its imports are checked against the allow-list on the source text, when
// it is loaded. That guards against mistakes (a module nobody meant to
// allow); it does not contain hostile code.
//
// Loaded scripts are cached per process by the path text as given, and
// each run costs one `stat` of the file: a changed modification time loads
// the file again. Loads of one path are serialised by a lock of their own,
// taken before the GIL; runs of a loaded script share its namespace.
//
// Script files are UTF-8 text; line ends read as "\n".
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/adaptors/api/script_errors.hpp"
#include "backend/concurrency/async_task.hpp"
#include "backend/core/model.hpp"
#include "backend/core/value.hpp"
#include "backend/python/py_ref.hpp"

namespace vx::adaptors::api {

// The findings of the source check, empty when the source is valid: one
// "Syntax error: <e>" alone, or the refused imports in the order met
// (breadth-first) followed by "Script must contain an 'execute' function."
// when the module has no top-level `execute` definition. Takes the GIL.
[[nodiscard]] std::vector<std::string> validate_script_source(const std::string& code,
                                                              const std::string& filename = "<script>");

// The script's `execute`, from the cache or by loading the file (check,
// compile, run the module body). ScriptLoadError for a missing, invalid or
// failing script; errors of reading and decoding the file pass unchanged.
// May be called with or without the GIL.
[[nodiscard]] python::PyRef load_script(const std::string& filepath);

// Loads the script and calls `execute(context)`: a plain one on this
// thread; a coroutine one on this thread's private event loop, under
// `timeout_seconds` when given and not 0, and cancelled at once when
// `stop_check` reports a stop (polled while the coroutine waits), which
// then comes out as ExecutionCancelled. Errors raised by the script become
// ScriptExecutionError "Error in script '<name>': <e>" with the traceback;
// a ScriptExecutionError (a failed request) and a cancellation pass
// unchanged. Returns whatever `execute` returned. Takes the GIL.
//
// What the script writes to its standard output and error has the
// credentials `output_secrets` gives masked (as CurrentCredentials::kMask)
// when it is given, so the console shows it as the log shows the script's
// lines: a line at a time (a text written in pieces is masked whole), on
// this thread and the tasks of its loop, on every thread the script
// starts, and on any thread without a script of its own while the script
// runs. `output_secrets` is asked afresh for each line while the run
// lasts and once at its end: a thread the script left running masks with
// those for as long as it prints. What the run's thread has not ended
// with a newline is written out when the run ends, and what a thread the
// script started has not, when that thread ends; a flush leaves an
// unfinished line held. A line is held up to 64 KiB, then written out in
// parts, all but its last 32 KiB (more for a long secret) at a time, a
// secret across the cut masked whole.
[[nodiscard]] python::PyRef run_script(const std::string& filepath, const python::PyRef& context,
                                       std::optional<std::int64_t> timeout_seconds = std::nullopt,
                                       const StopCheck& stop_check = {},
                                       const std::function<std::vector<std::string>()>& output_secrets = {});

// Forgets every loaded script.
void clear_cache();

// Throws ScriptReturnTypeError when `result` does not have the type the
// operation promises: None never passes; for `list` any list passes, for
// `int` an int or float (bool too); otherwise an instance of the type or a
// subclass. Takes the GIL. The message names the type of `result`, which
// the script chose: the caller masks its connection's credentials in it.
void validate_return_type(const python::PyRef& result, const python::PyRef& expected_type,
                          std::string_view action_name, std::string_view script_file);

// The names of the ".py" files in "<adaptor_directory>/scripts" that do
// not begin with "_", sorted by character code; empty when that is not a
// folder.
[[nodiscard]] std::vector<std::string> list_scripts(const std::string& adaptor_directory);

// The action name from a script's "Script action for: <Label>" header
// within its first 500 characters: the label's action, else the label in
// lower case with spaces as "_"; none without a header. Takes the GIL.
[[nodiscard]] std::optional<std::string> parse_action_type(const std::string& code);

struct ScriptInfo {
  std::string filename;
  std::optional<std::string> action_type;
  bool valid = false;
  std::vector<std::string> errors;

  // {"filename", "action_type", "valid", "errors"}.
  [[nodiscard]] Value to_json() const;
  static const model::SchemaBase& model_schema();
};

// One entry per listed script; a file that cannot be read or decoded is
// listed with its error as the only finding.
[[nodiscard]] std::vector<ScriptInfo> list_scripts_info(const std::string& adaptor_directory);

}  // namespace vx::adaptors::api
