/*
 * Sets up the adaptor record for SQL databases and turns the connection form's parameters into
 * database connections. Registration hands over a factory, and an adaptor made by it builds
 * connections that carry its own id. make_connection gathers the known parameters in a field map,
 * adds the fixed type and the adaptor id, and lets init fill a fresh connection from that map.
 */
#include "backend/adaptors/database/adaptor.hpp"

#include "backend/adaptors/adaptor_schema.hpp"
#include "backend/adaptors/database/connection.hpp"
#include "backend/adaptors/union.hpp"

namespace vx::adaptors::database {

DatabaseAdaptor::DatabaseAdaptor() {
  name = "Database";
  id = "database";
  image_url = "/static/images/platforms/database.svg";
  description = "Adaptor for reading and writing to databases.";
  multithreading_enabled = true;
  status = AdaptorStatus::published;
}

std::vector<std::string> DatabaseAdaptor::connection_inputs() const { return {"name", "connection_string"}; }

const model::SchemaBase& DatabaseAdaptor::kind_schema() const {
  static const auto& schema = adaptor_schema<DatabaseAdaptor>("DatabaseAdaptor", "Database Adaptor", false);
  return schema;
}

std::shared_ptr<Connection> DatabaseAdaptor::make_connection(const ConnectionParams& params) const {
  ValueMap fields;
  for (const char* key : {"id", "name", "max_threads", "metadata_cache_enabled", "connection_details", "proxy_id",
                          "db_type", "db_driver"}) {
    // Absent and none parameters are both left out, so init gets no entry for them instead of an
    // explicit none.
    if (const Value* v = params.find(key); v && !v->is_none()) fields.set(Value(key), *v);
  }
  fields.set(Value("type"), Value("DatabaseConnection"));
  fields.set(Value("adaptor_id"), Value(id));
  auto connection = std::make_shared<DatabaseConnection>();
  connection->init(fields);
  return connection;
}

void register_database_adaptor_kind() {
  register_adaptor_kind("Database Adaptor", [] { return std::make_shared<DatabaseAdaptor>(); });
}

}  // namespace vx::adaptors::database
