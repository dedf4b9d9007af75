#include "api/services/proxies.hpp"

#include <filesystem>
#include <mutex>

#include "backend/adaptors/registries.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/logging/stack_trace.hpp"
#include "settings/settings.hpp"

namespace vx::api {
namespace fs = std::filesystem;

namespace {

std::mutex& fill_mutex() {
  static std::mutex m;
  return m;
}

// Empties the registry in place and appends every stored proxy, in the
// folder listing's order.
void load_all_proxies() {
  std::vector<adaptors::ProxyPtr> loaded;
  const fs::path dir = settings().PROXIES;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      try {
        if (!entry.is_directory()) continue;
        auto proxy = adaptors::Proxy::load_from_file(entry.path() / "proxy.json");
        if (!proxy) continue;
        loaded.push_back(proxy);
        logger.debug("Loaded proxy: " + proxy->name);
      } catch (const std::exception& e) {
        logger.error("Error loading proxy from " + name + ": " + e.what());
        logger.debug(stack_trace());
      }
    }
  }
  adaptors::PROXIES.assign(std::move(loaded));
}

}  // namespace

std::vector<adaptors::ProxyPtr> ProxyService::all(bool force_fetch, bool active_only) {
  std::vector<adaptors::ProxyPtr> current;
  {
    std::lock_guard lock(fill_mutex());
    if (force_fetch || adaptors::PROXIES.empty()) load_all_proxies();
    current = adaptors::PROXIES.snapshot();
  }
  if (!active_only) return current;
  std::vector<adaptors::ProxyPtr> active;
  for (const auto& p : current) {
    if (p->is_active) active.push_back(p);
  }
  return active;
}

}  // namespace vx::api
