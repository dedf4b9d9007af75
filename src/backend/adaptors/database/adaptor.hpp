#pragma once
// The one adaptor for SQL databases. The database kind belongs to each
// connection (its `db_type`), not to the adaptor, which only lists the
// connection form's inputs and builds database connections.
#include <memory>
#include <string>
#include <vector>

#include "backend/adaptors/adaptor.hpp"

namespace vx::adaptors::database {

class DatabaseAdaptor : public Adaptor {
 public:
  DatabaseAdaptor();

  [[nodiscard]] std::string_view type_name() const override { return "Database Adaptor"; }
  // Always "name", then "connection_string".
  [[nodiscard]] std::vector<std::string> connection_inputs() const override;
  // Reads "id", "name", "max_threads", "metadata_cache_enabled",
  // "connection_details", "proxy_id", "db_type" (the member's name) and
  // "db_driver"; the connection is bound to this adaptor.
  [[nodiscard]] std::shared_ptr<Connection> make_connection(const ConnectionParams& params) const override;
  [[nodiscard]] const model::SchemaBase& kind_schema() const override;
};

// Registers the adaptor kind under its union tag.
void register_database_adaptor_kind();

}  // namespace vx::adaptors::database
