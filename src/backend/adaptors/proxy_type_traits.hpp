#pragma once
// How ProxyType reads and writes in models: exactly its lower-case value
// text ("http", "https", "socks4", "socks5"); member names are refused.
// Include only where a model schema is defined (it needs model_schema.hpp).
#include "backend/adaptors/proxy.hpp"
#include "backend/core/model_schema.hpp"

namespace vx::model {
template <>
struct EnumTraits<vx::adaptors::ProxyType> {
  static constexpr EnumEntry<vx::adaptors::ProxyType> entries[] = {
      {vx::adaptors::ProxyType::HTTP, "HTTP", "http"},
      {vx::adaptors::ProxyType::HTTPS, "HTTPS", "https"},
      {vx::adaptors::ProxyType::SOCKS4, "SOCKS4", "socks4"},
      {vx::adaptors::ProxyType::SOCKS5, "SOCKS5", "socks5"},
  };
};
}  // namespace vx::model
