#pragma once
// ProxyService: the process-wide proxy registry PROXIES kept in step with
// the proxies folder ("config/Proxies/<name>/proxy.json").
//
// One mutex is held over each operation's registry and folder work (the
// fills, create, update, delete, and the import from choosing a free name to
// appending), so no operation sees a registry another one has emptied or
// half changed; it is never held across the TCP test of a proxy.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/schemas/proxy.hpp"
#include "backend/adaptors/proxy.hpp"
#include "backend/adaptors/unreadable_proxies.hpp"
#include "backend/core/value.hpp"

namespace vx::api {

class ProxyService {
 public:
  // Fills PROXIES from disk when `force_fetch` is set or it is empty (every
  // stored proxy, active or not; a file that cannot be loaded is skipped),
  // then answers the registered proxies, only the active ones when
  // `active_only`.
  [[nodiscard]] static std::vector<adaptors::ProxyPtr> all(bool force_fetch = false, bool active_only = true);
  [[nodiscard]] static std::vector<adaptors::ProxyPtr> list_active() { return all(false, true); }
  // The registered proxy with that id; a miss refills the registry from disk
  // and searches once more.
  [[nodiscard]] static adaptors::ProxyPtr get(const std::string& proxy_id);
  // `proxy_data`: a map of Proxy field values. Refuses a name that is not
  // one plain folder name, one a registered proxy has, or one whose folder
  // exists; fills an empty registry first, so a stored proxy is never
  // written over.
  [[nodiscard]] static adaptors::ProxyPtr create(Value proxy_data);
  // Applies the keys of `proxy_data` to the stored proxy (its id stays).
  // Everything is checked before anything changes; a failure while moving
  // or saving moves the folder back and keeps the old registry entry. The
  // changed proxy goes to the end of the registry.
  [[nodiscard]] static adaptors::ProxyPtr update(const std::string& proxy_id, const Value& proxy_data);
  // False when no proxy has the id.
  [[nodiscard]] static bool remove(const std::string& proxy_id);
  // Tests the body's settings, lending the stored proxy's password when the
  // body's is empty. Validation errors reach the caller.
  [[nodiscard]] static schemas::ProxyTestResponse test(const std::string& proxy_id, const schemas::ProxyCreate& proxy_data);

  // The stored proxies that the last fill could not read, with their
  // reasons.
  [[nodiscard]] static std::vector<adaptors::UnreadableProxy> unreadable();
  // Why no usable proxy has the id `proxy_id` ("not found", or the reason
  // its file cannot be read); nothing when one has it. A miss refills the
  // registry first.
  [[nodiscard]] static std::optional<std::string> missing(const std::string& proxy_id);
  // Refuses, as request validation refuses a value at `loc` (422), a
  // `proxy_id` that names no usable proxy: a connection never stores one.
  // No id, or an empty one, is no proxy and passes. `hint` ends the message.
  static void refuse_unknown(const std::optional<std::string>& proxy_id, std::vector<std::string> loc,
                             std::string_view hint = {});
  // The registered proxies that a connection's export describes (the public
  // members of the proxy it named there): the same proxy moved here, told by
  // its host, port, type and creation time; the one of the same name alone
  // when there is one. Empty when no registered proxy is that one; more than
  // one when copies of it, renamed, cannot be told apart.
  [[nodiscard]] static std::vector<adaptors::ProxyPtr> moved_here(const Value& exported);

  // Why `name` cannot name a proxy folder (one plain component, no drive
  // designator), or nothing.
  [[nodiscard]] static std::optional<std::string> name_problem(std::string_view name);
  // The lock the operations hold; the proxy import holds it from choosing a
  // free name to appending.
  [[nodiscard]] static std::mutex& mutex();
};

}  // namespace vx::api
