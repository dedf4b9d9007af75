#include "backend/adaptors/api/test_endpoint/sample_records.hpp"

#include <set>
#include <utility>

#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/table.hpp"
#include "backend/adaptors/api/test_endpoint/table_metadata.hpp"
#include "backend/adaptors/api/test_endpoint/variables.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/model.hpp"
#include "backend/data_model/record.hpp"
#include "backend/data_model/table_schema.hpp"
#include "backend/logging/csv_logging.hpp"

namespace vx::adaptors::api::test_endpoint {
namespace {

using test_endpoint::TestEndpointRequest;

const std::vector<Value>& samples_of(const TestEndpointRequest& request) {
  static const std::vector<Value> none;
  return request.sample_records ? *request.sample_records : none;
}

// A sample record as record data; anything but a map has no fields.
RecordData sample_data(const Value& sample) {
  return sample.is_map() ? RecordData::from_map(sample.as_map()) : RecordData();
}

}  // namespace

std::shared_ptr<APITable> build_sample_table(const TestEndpointRequest& request,
                                             const std::optional<std::string>& primary_key_field_name,
                                             const APIConnection& connection) {
  const auto real = loaded_table(connection, request.table_name);
  const FieldMap* real_fields = real && !real->fields.empty() ? &real->fields : nullptr;

  std::string name = request.table_name && !request.table_name->empty() ? *request.table_name : "test_table";
  // Validated as any table's name is.
  if (auto failure = table_name_check(Value(name))) {
    throw model::ModelValidationError("APITable", {model::Issue{{std::string("name")}, failure->msg, failure->type}});
  }
  auto table = std::make_shared<APITable>(std::move(name));
  // Each name once, whichever record holds it.
  std::set<std::string> seen;
  for (const Value& sample : samples_of(request)) {
    if (!sample.is_map()) continue;
    for (const auto& [key, value] : sample.as_map()) {
      if (!key.is_string() || !seen.insert(key.as_string()).second) continue;
      const std::string& name = key.as_string();
      const Field* own = real_fields != nullptr ? real_fields->find(name) : nullptr;
      if (own != nullptr) {
        // The real kind and settings, so formatting that depends on a
        // field's kind sees the truth.
        table->fields.set(name, own->clone());
        continue;
      }
      auto text = std::make_unique<StringField>();
      text->name = name;
      text->post_init();
      table->fields.set(name, std::move(text));
    }
  }
  table->primary_key_field_name =
      primary_key_field_name && !primary_key_field_name->empty() ? *primary_key_field_name : std::string("id");
  return table;
}

std::vector<std::shared_ptr<Record>> build_sample_records(const TestEndpointRequest& request,
                                                          const std::shared_ptr<APITable>& table) {
  std::vector<std::shared_ptr<Record>> records;
  for (const Value& sample : samples_of(request)) {
    RecordInit init;
    init.table = table;
    init.data = sample_data(sample);
    records.push_back(Record::make(std::move(init)));
  }
  return records;
}

PreparedRequest prepare_record_request(const AbstractInsertEndpoint& endpoint, const APIConnection& connection,
                                       const TestEndpointRequest& request,
                                       const std::vector<projects::VariablePtr>& variables) {
  const auto primary_key = resolve_primary_key_field_name(connection, request.table_name);
  const auto table = build_sample_table(request, primary_key, connection);
  const auto records = build_sample_records(request, table);
  if (records.empty()) throw ValueError("No sample records to prepare the request with.");
  Logging& log = logger.get();
  if (const auto* multiple = dynamic_cast<const InsertMultipleEndpoint*>(&endpoint)) {
    return multiple->prepare_record_list_request(records, nullptr, &variables, &log);
  }
  if (const auto* single = dynamic_cast<const InsertEndpoint*>(&endpoint)) {
    // The further samples are built, but only the first is sent.
    return single->prepare_record_request(*records.front(), nullptr, &variables, &log);
  }
  throw TypeError("Endpoint type '" + std::string(endpoint.name()) + "' does not write records.");
}

}  // namespace vx::adaptors::api::test_endpoint
