#include "api/globals.hpp"

#include <string>

namespace vx::api {

void update_adaptor(const std::shared_ptr<adaptors::AdaptorUnion>& adaptor,
                    const std::function<void()>& reload_connections) {
  const std::string id = adaptor->id;
  ADAPTORS.replace_first([&](const adaptors::AdaptorUnion& a) { return a.id == id; }, adaptor);
  // Projects hold their connections' adaptors; they are loaded again on
  // their next use.
  PROJECTS.clear();
  CONNECTIONS.remove_if([&](const adaptors::ConnectionUnion& c) { return c.adaptor_id == id; });
  if (reload_connections) reload_connections();
}

}  // namespace vx::api
