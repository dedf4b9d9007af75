#pragma once
// The project store's one mutex: held while a project file is written and
// its registry entry replaced, and while the API refills or extends the
// registry from the data folders, so no listing sees a project half saved.
#include <mutex>

namespace vx::projects {

[[nodiscard]] std::mutex& project_store_mutex();

}  // namespace vx::projects
