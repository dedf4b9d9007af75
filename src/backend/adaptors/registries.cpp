#include "backend/adaptors/registries.hpp"

#include "backend/adaptors/adaptor.hpp"
#include "backend/adaptors/connection.hpp"
#include "backend/adaptors/proxy.hpp"

namespace vx {

constinit Registry<adaptors::Adaptor> ADAPTORS;
constinit Registry<adaptors::Connection> CONNECTIONS;
constinit Registry<adaptors::Proxy> PROXIES;

}  // namespace vx
