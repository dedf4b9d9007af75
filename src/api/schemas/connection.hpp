#pragma once
// The records the connections API exchanges with the frontend: the light
// view of a connection (credentials masked), a stored connection that failed
// to load, the outcome of a temporary test, the create and update bodies,
// and one file of a CSV connection's folder.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/core/model.hpp"
#include "backend/core/temporal.hpp"
#include "backend/core/value.hpp"

namespace vx::api::schemas {

// The three connection kinds, as the `type` of a connection.
inline constexpr const char* CONNECTION_TYPES[] = {"APIConnection", "CSVConnection", "DatabaseConnection"};

struct ConnectionLight {
  std::string type;
  std::string id;
  std::string name;
  std::string server;
  std::string adaptor_id;
  std::string adaptor_name;
  Value connection_details = Value::map();
  std::int64_t max_threads = 1;
  std::optional<std::string> proxy_id;
  bool metadata_cache_enabled = true;
  std::int64_t table_count = 0;
  bool supports_create_tables = true;
  std::optional<bool> valid;
  std::optional<std::vector<std::string>> errors;
  std::optional<std::vector<std::string>> warnings;
  bool is_production = false;
  std::int64_t small_table_max_records = 5000;
  std::optional<std::int64_t> adaptor_version;
  std::optional<bool> verify_ssl;
  std::optional<std::int64_t> default_timeout_seconds;
  std::optional<std::string> auth_scheme_id;
  std::optional<std::string> db_type;
  std::optional<std::string> db_driver;
  bool redirect_localhost = true;
  DateTime created_at;
  DateTime updated_at;

  static const model::SchemaBase& model_schema();
};

struct InvalidConnectionLight {
  bool is_invalid = true;
  std::optional<std::string> id;
  std::string name;
  std::string adaptor_id = "unknown";
  std::optional<std::string> adaptor_name;
  std::vector<std::string> errors;
  std::optional<std::string> source_file;

  static const model::SchemaBase& model_schema();
};

// The JSON Schema of a connection's whole record as its kind writes it
// (Connection::to_json, its details never among it, so not required): one
// of the REST, CSV and database kinds, told apart by `type`.
[[nodiscard]] Value connection_record_schema(model::JsonSchemaBuilder& b);

struct ConnectionTestResponse {
  std::string connection_id;
  bool success = false;
  std::optional<std::vector<std::string>> errors;
  std::optional<std::vector<std::string>> warnings;

  static const model::SchemaBase& model_schema();
};

struct ConnectionCreate {
  std::string type;
  std::string adaptor_id;
  std::string name;
  Value connection_details = Value::map();
  std::int64_t max_threads = 1;
  bool metadata_cache_enabled = true;
  bool is_production = false;
  std::optional<std::string> proxy_id;
  std::optional<bool> redirect_localhost;
  // The members an update sets, so that a new connection can be saved as
  // it will be updated; left out, the connection's own defaults hold.
  std::optional<std::int64_t> small_table_max_records;
  std::optional<std::int64_t> adaptor_version;
  std::optional<bool> verify_ssl;
  std::optional<std::int64_t> default_timeout_seconds;
  std::optional<std::string> auth_scheme_id;
  std::optional<std::string> db_type;
  std::optional<std::string> db_driver;

  static const model::SchemaBase& model_schema();
};

struct ConnectionUpdate {
  std::string id;
  std::string name;
  Value connection_details = Value::map();
  std::int64_t max_threads = 1;
  bool metadata_cache_enabled = true;
  std::optional<bool> is_production;
  std::int64_t small_table_max_records = 5000;
  std::optional<std::string> proxy_id;
  std::optional<bool> redirect_localhost;
  std::optional<std::int64_t> adaptor_version;
  std::optional<bool> verify_ssl;
  std::optional<std::int64_t> default_timeout_seconds;
  std::optional<std::string> auth_scheme_id;
  std::optional<std::string> db_type;
  std::optional<std::string> db_driver;

  static const model::SchemaBase& model_schema();
};

struct CSVFileInfo {
  std::string name;
  std::int64_t size = 0;
  std::string modified;

  static const model::SchemaBase& model_schema();
};

}  // namespace vx::api::schemas
