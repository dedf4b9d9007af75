#include "backend/adaptors/registries.hpp"

#include <atomic>

namespace vx::adaptors {

constinit Registry<AdaptorUnion> ADAPTORS;
constinit Registry<ConnectionUnion> CONNECTIONS;
constinit Registry<Proxy> PROXIES;

namespace {
std::atomic<void (*)()> g_proxies_loader{nullptr};
}  // namespace

void set_proxies_loader(void (*loader)()) { g_proxies_loader.store(loader); }

void load_stored_proxies() {
  if (auto* loader = g_proxies_loader.load()) loader();
}

std::shared_ptr<ConnectionUnion> find_loaded_connection(std::string_view id) {
  return CONNECTIONS.find_first([&](const ConnectionUnion& c) { return c.id == id; });
}

}  // namespace vx::adaptors
