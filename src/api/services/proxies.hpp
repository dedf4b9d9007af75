#pragma once
// ProxyService: the process-wide proxy registry PROXIES kept in step with
// the proxies folder ("config/Proxies/<name>/proxy.json").
#include <vector>

#include "backend/adaptors/proxy.hpp"

namespace vx::api {

class ProxyService {
 public:
  // Fills PROXIES from disk when `force_fetch` is set or it is empty (every
  // stored proxy, active or not; a file that cannot be loaded is skipped),
  // then answers the registered proxies, only the active ones when
  // `active_only`.
  [[nodiscard]] static std::vector<adaptors::ProxyPtr> all(bool force_fetch = false, bool active_only = true);
};

}  // namespace vx::api
