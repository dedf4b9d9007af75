/*
 * Registers the two help texts with the model layer by field name and description.
 */
#include "backend/adaptors/api/connection_field_help.hpp"

#include "backend/core/model_schema.hpp"

namespace vx::adaptors::api {

const model::SchemaBase& ConnectionFieldHelp::model_schema() {
  using H = ConnectionFieldHelp;
  // Initialised on the first call, even with several threads arriving at once; later calls return
  // the same schema.
  static const auto& schema = model::Schema<H>::define("ConnectionFieldHelp")
                                  .field("placeholder", &H::placeholder).describe("The text shown in the input while it is empty.")
                                  .field("help_text", &H::help_text).describe("The help shown beside the input.");
  return schema;
}

}  // namespace vx::adaptors::api
