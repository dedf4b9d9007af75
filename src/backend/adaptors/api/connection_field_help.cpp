#include "backend/adaptors/api/connection_field_help.hpp"

#include "backend/core/model_schema.hpp"

namespace vx::adaptors::api {

const model::SchemaBase& ConnectionFieldHelp::model_schema() {
  static const auto& schema = model::Schema<ConnectionFieldHelp>::define("ConnectionFieldHelp")
                                  .field("placeholder", &ConnectionFieldHelp::placeholder)
                                  .field("help_text", &ConnectionFieldHelp::help_text);
  return schema;
}

}  // namespace vx::adaptors::api
