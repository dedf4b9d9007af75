#pragma once
// The process-wide registries of loaded adaptors, connections, projects and
// proxies, under the API's names. Services fill them on demand; the domain
// code reads them. Each is one object for the whole process, changed in
// place: readers take a snapshot, writers append, replace or remove whole
// entries under the registry's mutex.
#include <functional>
#include <memory>

#include "backend/adaptors/registries.hpp"
#include "backend/concurrency/registry.hpp"
#include "backend/projects/project.hpp"

namespace vx::api {

// The registries live in the backend, which reads them; the API keeps its
// names for them.
template <class T>
using Registry = vx::Registry<T>;

using adaptors::ADAPTORS;
using adaptors::CONNECTIONS;
using adaptors::PROXIES;
using projects::PROJECTS;

// After `adaptor` was saved: replaces the first adaptor with its id (an
// unknown id adds nothing), clears PROJECTS, removes the adaptor's
// connections from CONNECTIONS, then calls `reload_connections` (the
// connections listing, which loads the removed connections again against
// the new adaptor). An error of the reload reaches the caller; the earlier
// steps stay done.
void update_adaptor(const std::shared_ptr<adaptors::AdaptorUnion>& adaptor,
                    const std::function<void()>& reload_connections);

}  // namespace vx::api
