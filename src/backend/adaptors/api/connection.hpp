#pragma once
// A connection of a REST adaptor, made by its adaptor (make_connection)
// whenever its stored settings are read. It holds its stored record, the
// request parts every request inherits (the adaptor's default headers), a
// deep copy of the adaptor's tables, its default retry strategy and the
// values of the adaptor's variables taken from its details.
//
// The HTTP side is not built yet: reading, writing, counting and testing
// raise a clear error naming the connection ("... is not available yet."),
// so a run over such a connection ends FAILED rather than as if it had
// moved records.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/adaptors/api/endpoint_info.hpp"
#include "backend/adaptors/api/endpoints.hpp"
#include "backend/adaptors/connection.hpp"

namespace vx::adaptors::api {

class APIAdaptor;
class APITable;
class RetryStrategy;

class APIConnection : public Connection, public EndpointConnection {
 public:
  APIConnection();
  ~APIConnection() override;

  std::int64_t adaptor_version = 1;
  std::optional<std::string> auth_scheme_id;
  bool verify_ssl = true;
  std::int64_t default_timeout_seconds = 60;
  EndpointInfo endpoint_info;  // never written
  std::vector<std::pair<std::string, std::shared_ptr<APITable>>> hardcoded_tables;  // never written
  std::shared_ptr<RetryStrategy> default_retry_strategy;
  ValueMap variable_values;  // the adaptor's variables, from the details

  [[nodiscard]] std::string_view type() const override { return "APIConnection"; }
  [[nodiscard]] const model::SchemaBase& kind_schema() const override;
  // The default retry strategy, the authentication scheme and the variable
  // values, once the adaptor is bound.
  void post_init() override;

  [[nodiscard]] std::shared_ptr<APIAdaptor> api_adaptor() const;

  // The cached tables, else the adaptor's own tables (table discovery
  // through Metadata Tables endpoints is not built yet).
  void fetch_tables(bool force_refresh = false) override;
  bool test_connection(const StopCheck& stop_check = {}) override;
  [[nodiscard]] RecordChunks extract(const std::shared_ptr<Table>& table, const ExtractOptions& options = {}) override;
  void insert(const std::shared_ptr<Table>& table, const RecordList& records,
              std::optional<std::int64_t> batch_size = std::nullopt, const OperationOptions& options = {}) override;
  void update(const std::shared_ptr<Table>& table, const RecordList& records, const RecordList& existing_records,
              std::optional<std::int64_t> batch_size = std::nullopt, const OperationOptions& options = {}) override;
  [[nodiscard]] std::int64_t source_count(const std::shared_ptr<Table>& table, const QueryPtr& query = nullptr,
                                          const VariableList& variables = {}, Logging* logger = nullptr,
                                          const StopCheck& stop_check = {}, bool disable_retries = false) override;

  // EndpointConnection: the adaptor's endpoints; sending is not built yet.
  [[nodiscard]] EndpointPtr find_endpoint(std::string_view endpoint_id) const override;
  [[nodiscard]] EndpointResponse request(const Endpoint& endpoint, const EndpointRequest& request) override;

 private:
  [[noreturn]] void not_available(std::string_view operation) const;
};

}  // namespace vx::adaptors::api
