#include "backend/adaptors/api/test_endpoint/attachment_results.hpp"

#include <memory>

#include "backend/adaptors/api/endpoint_response/extract_response.hpp"
#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/core/errors.hpp"
#include "backend/data_model/record.hpp"
#include "backend/data_model/table.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/projects/steps/failure_trace.hpp"

namespace vx::adaptors::api::test_endpoint {

void build_extract_attachment_results(const Endpoint& endpoint, const ExtractEndpointResponse& response,
                                      const std::vector<Value>& raw_rows,
                                      const std::vector<Value>& flattened_records, ValueMap& result,
                                      const std::optional<std::string>& primary_key_field_name) {
  const auto* extract = dynamic_cast<const ExtractEndpoint*>(&endpoint);
  if (extract == nullptr) return;
  if (extract->attachment_list_path.is_empty() && extract->attachment_path.is_empty()) return;

  // The test has no target table: each row's lookup runs on a record of
  // an empty table that carries only the row's primary key.
  const auto no_table = std::make_shared<Table>("attachments");
  const bool keyed = primary_key_field_name && !primary_key_field_name->empty();
  std::vector<Value> per_record;
  std::vector<Value> all;
  const std::size_t pairs = std::min(raw_rows.size(), flattened_records.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    RecordInit init;
    init.table = no_table;
    const RecordPtr holder = Record::make(std::move(init));
    const Value& flat = flattened_records[i];
    if (keyed && flat.is_map()) {
      // From the flattened record: a key inside a nested part of the row
      // is found there.
      const Value* key = flat.as_map().find(*primary_key_field_name);
      holder->set_primary_key_value(key != nullptr ? *key : Value());
    }
    try {
      response.find_attachment_details(*holder, &raw_rows[i]);
    } catch (const ExecutionCancelled&) {
      throw;
    } catch (const std::exception& e) {
      logger.debug("Failed to resolve attachment metadata on Extract row: " + projects::failure_trace(e));
    }
    std::vector<Value> row;
    if (const auto& found = holder->attachment_metadata()) {
      for (const auto& metadata : *found) {
        row.push_back(metadata.to_json());
        all.push_back(row.back());
      }
    }
    per_record.push_back(Value::list(std::move(row)));
  }
  const auto count = static_cast<std::int64_t>(all.size());
  result.set(Value("attachments_per_record"), Value::list(std::move(per_record)));
  result.set(Value("attachments"), Value::list(std::move(all)));
  result.set(Value("attachment_count"), Value(count));
}

}  // namespace vx::adaptors::api::test_endpoint
