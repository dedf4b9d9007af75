#include "backend/adaptors/api/connection_field_help.hpp"

#include "backend/core/model_schema.hpp"

namespace vx::adaptors::api {

const model::SchemaBase& ConnectionFieldHelp::model_schema() {
  using H = ConnectionFieldHelp;
  static const auto& schema = model::Schema<H>::define("ConnectionFieldHelp")
                                  .field("placeholder", &H::placeholder)
                                  .field("help_text", &H::help_text);
  return schema;
}

}  // namespace vx::adaptors::api
