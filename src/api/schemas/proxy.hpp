#pragma once
// The records that carry proxies between the frontend and the proxy routes.
// None of them carries a password out: a proxy is shown with the length of
// its password only.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/adaptors/proxy.hpp"
#include "backend/core/model.hpp"
#include "backend/core/temporal.hpp"

namespace vx::api::schemas {

// Lightweight proxy model for listing/display purposes.
struct ProxyDetail {
  std::string id;
  std::string name;
  std::string host;
  std::int64_t port = 0;
  adaptors::ProxyType type = adaptors::ProxyType::HTTP;
  std::optional<std::string> description;
  bool is_active = true;
  bool has_auth = false;
  std::optional<std::string> username;
  std::optional<std::int64_t> password_length;
  DateTime created_at;
  DateTime updated_at;

  // The view of a stored proxy; password_length always filled (0 without a
  // password).
  [[nodiscard]] static ProxyDetail of(const adaptors::Proxy& proxy);
  static const model::SchemaBase& model_schema();
};

// A stored proxy whose file cannot be read (written under another
// installation's key, broken JSON, values out of range), listed beside the
// good ones as connections that cannot be read are.
struct InvalidProxyDetail {
  bool is_invalid = true;
  std::optional<std::string> id;
  std::string name;
  std::vector<std::string> errors;
  std::optional<std::string> source_file;

  static const model::SchemaBase& model_schema();
};

// Schema for creating a new proxy.
struct ProxyCreate {
  std::string name;
  std::string host;
  std::int64_t port = 0;
  adaptors::ProxyType type = adaptors::ProxyType::HTTP;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> description;
  bool is_active = true;

  static const model::SchemaBase& model_schema();
};

// Schema for updating an existing proxy.
struct ProxyUpdate {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> host;
  std::optional<std::int64_t> port;
  std::optional<adaptors::ProxyType> type;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> description;
  std::optional<bool> is_active;

  static const model::SchemaBase& model_schema();
};

// Response schema for proxy connection test.
struct ProxyTestResponse {
  bool success = false;
  std::optional<std::string> message;
  std::optional<std::string> error;

  static const model::SchemaBase& model_schema();
};

}  // namespace vx::api::schemas
