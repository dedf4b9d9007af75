#pragma once
// The outcome of a step move as the API exchanges it.
#include <optional>
#include <string>
#include <vector>

#include "backend/core/model.hpp"

namespace vx::api::schemas {

struct StepMoveResponse {
  bool success = false;
  std::optional<std::vector<std::string>> errors;  // the key is required, null accepted

  static const model::SchemaBase& model_schema();
};

}  // namespace vx::api::schemas
