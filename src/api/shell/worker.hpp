#pragma once
// The execution worker role of the program: one run, in a process of its
// own, started by the execution engine as
// "VexilonNative --vx-worker=<absolute run folder>".
#include <string>

namespace vx::shell {

// Loads the components, runs the prepared run in `execution_path` with
// periodic saving, records its start time in the stored project and removes
// the cancel flag. Ordinary errors are logged ("Native worker error: <e>")
// and still give 0; 1 when the routine was cancelled, 2 for a bad folder
// argument. SIGTERM and SIGINT stop the run, which ends with its final save.
[[nodiscard]] int run_native_worker(const std::string& execution_path);

}  // namespace vx::shell
