#pragma once
// The answer of every import route (connections, projects, proxies).
#include <optional>
#include <string>
#include <vector>

#include "backend/core/model.hpp"

namespace vx::api::schemas {

struct ImportResult {
  bool success = true;
  std::string entity_type;
  std::string entity_name;
  std::string entity_id;
  std::string message;
  // Null, never empty, when there is nothing to tell.
  std::optional<std::vector<std::string>> warnings;

  static const model::SchemaBase& model_schema();
};

}  // namespace vx::api::schemas
