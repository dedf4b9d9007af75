#pragma once
// The process-wide registries of loaded adaptors, connections and proxies.
// Services fill them on demand; the domain code (filters, lookups, runs)
// reads them.
#include <memory>
#include <string_view>

#include "backend/adaptors/adaptor.hpp"
#include "backend/adaptors/connection.hpp"
#include "backend/adaptors/proxy.hpp"
#include "backend/concurrency/registry.hpp"

namespace vx::adaptors {

extern Registry<AdaptorUnion> ADAPTORS;
extern Registry<ConnectionUnion> CONNECTIONS;
extern Registry<Proxy> PROXIES;

// How a process loads its stored proxies into PROXIES (the proxies service
// sets it); load_stored_proxies does nothing until one is set.
void set_proxies_loader(void (*loader)());
void load_stored_proxies();

// The first loaded connection whose `id` is `id`, in load order; nullptr
// when none has it.
[[nodiscard]] std::shared_ptr<ConnectionUnion> find_loaded_connection(std::string_view id);

}  // namespace vx::adaptors
