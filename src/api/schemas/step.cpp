/*
 * Binds the result of a step move to its two JSON keys, both required, in a schema built once and
 * then shared.
 */
#include "api/schemas/step.hpp"

#include "backend/core/model_schema.hpp"

namespace vx::api::schemas {

const model::SchemaBase& StepMoveResponse::model_schema() {
  using C = StepMoveResponse;
  static const auto& schema = model::Schema<C>::define("StepMoveResponse")
                                  .field("success", &C::success).required()
                                  .field("errors", &C::errors).required();
  return schema;
}

}  // namespace vx::api::schemas
