#pragma once
// The process-wide registries as the API names them: the loaded adaptors,
// connections and proxies live in the backend (registries.hpp); the loaded
// projects here.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "backend/adaptors/adaptor.hpp"
#include "backend/adaptors/connection.hpp"
#include "backend/adaptors/proxy.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/projects/project.hpp"

namespace vx::api {

using vx::Registry;
using vx::ADAPTORS;
using vx::CONNECTIONS;
using vx::PROXIES;

extern Registry<projects::Project> PROJECTS;
// After `adaptor` was saved: replaces the first adaptor with its id (an
// unknown id adds nothing), clears PROJECTS, removes the adaptor's
// connections from CONNECTIONS, then calls `reload_connections` (the
// connections listing, which loads the removed connections again against
// the new adaptor). An error of the reload reaches the caller; the earlier
// steps stay done.
void update_adaptor(const std::shared_ptr<adaptors::AdaptorUnion>& adaptor,
                    const std::function<void()>& reload_connections);

}  // namespace vx::api
