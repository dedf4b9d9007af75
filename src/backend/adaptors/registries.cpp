#include "backend/adaptors/registries.hpp"
#include "backend/adaptors/unreadable_proxies.hpp"

#include <atomic>
#include <mutex>

namespace vx::adaptors {

constinit Registry<AdaptorUnion> ADAPTORS;
constinit Registry<ConnectionUnion> CONNECTIONS;
constinit Registry<Proxy> PROXIES;

namespace {
std::atomic<void (*)()> g_proxies_loader{nullptr};

std::mutex g_unreadable_mutex;
std::vector<UnreadableProxy>& unreadable_list() {
  static std::vector<UnreadableProxy> list;
  return list;
}
}  // namespace

void set_proxies_loader(void (*loader)()) { g_proxies_loader.store(loader); }

void load_stored_proxies() {
  if (auto* loader = g_proxies_loader.load()) loader();
}

void set_unreadable_proxies(std::vector<UnreadableProxy> entries) {
  std::lock_guard lock(g_unreadable_mutex);
  unreadable_list() = std::move(entries);
}

std::vector<UnreadableProxy> unreadable_proxies() {
  std::lock_guard lock(g_unreadable_mutex);
  return unreadable_list();
}

std::optional<std::string> unreadable_proxy_error(std::string_view id) {
  std::lock_guard lock(g_unreadable_mutex);
  for (const auto& entry : unreadable_list()) {
    if (entry.id && *entry.id == id) return entry.error;
  }
  return std::nullopt;
}

std::shared_ptr<ConnectionUnion> find_loaded_connection(std::string_view id) {
  return CONNECTIONS.find_first([&](const ConnectionUnion& c) { return c.id == id; });
}

}  // namespace vx::adaptors
