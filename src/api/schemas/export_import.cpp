/*
 * Defines the fields of the import answer once and returns the same schema object on each call.
 */
#include "api/schemas/export_import.hpp"

#include "backend/core/model_schema.hpp"

namespace vx::api::schemas {

const model::SchemaBase& ImportResult::model_schema() {
  using C = ImportResult;
  // Built on the first call only. Of the six fields, warnings alone is not marked required, which
  // fits its optional member.
  static const auto& schema = model::Schema<C>::define("ImportResult")
                                  .field("success", &C::success).required()
                                  .field("entity_type", &C::entity_type).required()
                                  .field("entity_name", &C::entity_name).required()
                                  .field("entity_id", &C::entity_id).required()
                                  .field("message", &C::message).required()
                                  .field("warnings", &C::warnings);
  return schema;
}

}  // namespace vx::api::schemas
