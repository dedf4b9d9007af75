#include "backend/adaptors/registries.hpp"

namespace vx::adaptors {

constinit Registry<AdaptorUnion> ADAPTORS;
constinit Registry<ConnectionUnion> CONNECTIONS;
constinit Registry<Proxy> PROXIES;

std::shared_ptr<ConnectionUnion> find_loaded_connection(std::string_view id) {
  return CONNECTIONS.find_first([&](const ConnectionUnion& c) { return c.id == id; });
}

}  // namespace vx::adaptors
