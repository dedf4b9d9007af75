#pragma once
// The exchange records of field-name matching: the request the frontend
// sends for a step being edited, and the matcher's own result records.
#include <string>
#include <vector>

#include "backend/core/model.hpp"
#include "backend/core/value.hpp"
#include "backend/projects/steps/field_matching.hpp"

namespace vx::api::schemas {

// Request for field name matching between source and target tables.
struct FieldMatchRequest {
  Value step_data = Value::map();        // the step's connection ids and table names
  Value connection_dict = Value::map();  // the project's connection slots
  std::vector<std::string> target_field_names;
  std::string type_conversion = "compatible";  // "exact", "compatible" or "any"
  double threshold = 80.0;                     // 0 to 100

  static const model::SchemaBase& model_schema();
};

using FieldMatch = projects::FieldMatch;
using FieldMatchResponse = projects::FieldMatchResponse;

}  // namespace vx::api::schemas
