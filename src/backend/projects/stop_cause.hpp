#pragma once
// Who stops the runs of this process: the user (a cancel request, as a run
// assumes) or the application itself, when a worker is told to end because
// the application is closing. The texts a stopped run writes name the one
// that stopped it.
#include <functional>
#include <string>

namespace vx::projects {

// From now on a stop of this process's runs is the application's.
void set_application_stopping() noexcept;
[[nodiscard]] bool application_stopping() noexcept;

// A chunk being written: a run's chunk is read, written, committed and told
// in its report whole, so the application's stop waits for it (a user's
// stop does not). Made before the chunk's records are written, ended once
// its rows are on their way to the report, before the run looks for a stop.
class ChunkInProgress {
 public:
  ChunkInProgress();
  ~ChunkInProgress();
  ChunkInProgress(const ChunkInProgress&) = delete;
  ChunkInProgress& operator=(const ChunkInProgress&) = delete;
};

// Runs `stop` now when no chunk is in progress in this process, otherwise
// as the last of them ends.
void stop_after_chunks(std::function<void()> stop);

// "Execution stopped by user.", or "Execution stopped because the
// application was closed." once the application stops the runs.
[[nodiscard]] std::string execution_stopped_text();
// "Execution cancelled by user.", or "Execution cancelled because the
// application was closed." once the application stops the runs.
[[nodiscard]] std::string execution_cancelled_text();

}  // namespace vx::projects
