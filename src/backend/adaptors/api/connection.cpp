#include "backend/adaptors/api/connection.hpp"

#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/api/authentication/list.hpp"
#include "backend/adaptors/api/endpoints/adaptor_endpoint.hpp"
#include "backend/adaptors/api/retry.hpp"
#include "backend/adaptors/api/table.hpp"
#include "backend/adaptors/connection_schema.hpp"

namespace vx::adaptors::api {

APIConnection::APIConnection() = default;
APIConnection::~APIConnection() = default;

const model::SchemaBase& APIConnection::kind_schema() const {
  static const auto& schema = connection_schema<APIConnection>("APIConnection", "APIConnection")
                                  .field("adaptor_version", &APIConnection::adaptor_version)
                                  .required()
                                  .field("auth_scheme_id", &APIConnection::auth_scheme_id)
                                  .field("verify_ssl", &APIConnection::verify_ssl)
                                  .field("default_timeout_seconds", &APIConnection::default_timeout_seconds);
  return schema;
}

std::shared_ptr<APIAdaptor> APIConnection::api_adaptor() const { return std::dynamic_pointer_cast<APIAdaptor>(adaptor); }

void APIConnection::post_init() {
  default_retry_strategy =
      RetryStrategy::make("default-" + id, name + " - Default Retry Strategy", default_timeout_seconds);
  const auto owner = api_adaptor();
  if (!owner) return;
  if (!owner->auth_schemes.empty() && (!auth_scheme_id || !owner->find_auth_scheme(*auth_scheme_id))) {
    auth_scheme_id = owner->auth_schemes.front()->id;
  }
  for (const auto& variable_name : owner->variable_names()) {
    const Value* v = connection_details.find(variable_name);
    variable_values.set(Value(variable_name), v ? *v : Value());
  }
}

void APIConnection::not_available(std::string_view operation) const {
  throw NotImplementedError(std::string(operation) + " of the REST connection '" + name + "' is not available yet.");
}

void APIConnection::fetch_tables(bool force_refresh) {
  fetch_tables_base(force_refresh);
  if (tables_loaded()) return;
  TableMap own;
  for (const auto& [table_name, table] : hardcoded_tables) {
    auto copy = std::make_shared<APITable>(*table);
    copy->connection_id = id;
    copy->adaptor_id = adaptor_id;
    own.emplace_back(table_name, std::move(copy));
  }
  set_tables(std::move(own));
}

bool APIConnection::test_connection(const StopCheck&) { not_available("Testing"); }

RecordChunks APIConnection::extract(const std::shared_ptr<Table>&, const ExtractOptions&) {
  not_available("Reading records");
}

void APIConnection::insert(const std::shared_ptr<Table>&, const RecordList&, std::optional<std::int64_t>,
                           const OperationOptions&) {
  not_available("Creating records");
}

void APIConnection::update(const std::shared_ptr<Table>&, const RecordList&, const RecordList&,
                           std::optional<std::int64_t>, const OperationOptions&) {
  not_available("Updating records");
}

std::int64_t APIConnection::source_count(const std::shared_ptr<Table>&, const QueryPtr&, const VariableList&,
                                         Logging*, const StopCheck&, bool) {
  not_available("Counting records");
}

EndpointPtr APIConnection::find_endpoint(std::string_view endpoint_id) const {
  const auto owner = api_adaptor();
  if (!owner) return nullptr;
  return owner->find_endpoint(endpoint_id);
}

EndpointResponse APIConnection::request(const Endpoint&, const EndpointRequest&) {
  not_available("Sending requests");
}

}  // namespace vx::adaptors::api
