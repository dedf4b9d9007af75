#pragma once
// Who stops the runs of this process: the user (a cancel request, as a run
// assumes) or the application itself, when a worker is told to end because
// the application is closing. The texts a stopped run writes name the one
// that stopped it.
#include <string>

namespace vx::projects {

// From now on a stop of this process's runs is the application's.
void set_application_stopping() noexcept;
[[nodiscard]] bool application_stopping() noexcept;

// "Execution stopped by user.", or "Execution stopped because the
// application was closed." once the application stops the runs.
[[nodiscard]] std::string execution_stopped_text();
// "Execution cancelled by user.", or "Execution cancelled because the
// application was closed." once the application stops the runs.
[[nodiscard]] std::string execution_cancelled_text();

}  // namespace vx::projects
