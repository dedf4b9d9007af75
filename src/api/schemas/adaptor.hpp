#pragma once
// The short records of the adaptors router: one adaptor as the adaptor
// lists show it, and one upgrade on offer from the adaptors shipped with
// the program. Neither is stored.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/adaptors/adaptor.hpp"
#include "backend/adaptors/api/connection_field_help.hpp"
#include "backend/core/model.hpp"
#include "backend/core/temporal.hpp"

namespace vx::api::schemas {

// An adaptor's identity, state and what a connection form needs of it;
// never a REST adaptor's schemes, endpoints, tables or project.
struct AdaptorLight {
  std::string type_name;
  std::string name;
  std::string id;
  std::string description;
  std::optional<std::string> image_url;
  bool multithreading_enabled = false;
  std::int64_t schema_version = 1;
  std::vector<std::string> connection_inputs;
  // Only a REST adaptor has the next three; other kinds leave them empty.
  std::vector<std::pair<std::string, adaptors::api::ConnectionFieldHelp>> connection_field_help;
  std::optional<std::int64_t> version;
  std::optional<std::string> sample_connection_id;
  std::string status = "in_progress";
  DateTime created_at;
  DateTime updated_at;

  [[nodiscard]] static AdaptorLight of(const adaptors::Adaptor& adaptor);
  static const model::SchemaBase& model_schema();
};

// An installed REST adaptor whose shipped copy carries a higher version.
struct AdaptorUpgradeInfo {
  std::string adaptor_id;
  std::string name;
  std::int64_t current_version = 0;
  std::int64_t available_version = 0;

  static const model::SchemaBase& model_schema();
};

// The JSON Schema of an adaptor's whole record as its kind writes it
// (Adaptor::to_json): one of the REST, database and CSV kinds, told apart
// by `type_name`.
[[nodiscard]] Value adaptor_record_schema(model::JsonSchemaBuilder& b);

// One database kind as the connection form lists it.
struct DatabaseTypeInfo {
  std::string key;  // the member name, "POSTGRESQL"
  std::string name;
  std::string label;
  std::vector<std::string> connection_fields;
  std::optional<std::vector<std::string>> drivers;
  std::optional<std::int64_t> default_port;

  static const model::SchemaBase& model_schema();
};

// Every database kind, in the catalogue's order.
[[nodiscard]] std::vector<DatabaseTypeInfo> database_types();

// Request body for updating a script file: the script's whole new text.
struct UpdateScriptRequest {
  std::string code;

  static const model::SchemaBase& model_schema();
};

}  // namespace vx::api::schemas
