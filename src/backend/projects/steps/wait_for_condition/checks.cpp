#include "backend/projects/steps/wait_for_condition/checks.hpp"

#include <algorithm>
#include <utility>

#include "backend/adaptors/api/endpoints.hpp"
#include "backend/adaptors/connection.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/helpers.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/record_value.hpp"
#include "backend/data_model/table.hpp"
#include "backend/filter/query.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/steps/wait_for_condition/step.hpp"

namespace vx::projects {

namespace api = adaptors::api;

namespace {

// `method` must be one of the five upper-case words (or absent).
model::Check http_method_check() {
  return model::Check{[](const Value& v) -> std::optional<model::CheckFailure> {
    if (auto problem = api::http_method_problem(v)) return model::CheckFailure{*problem, "literal_error"};
    return std::nullopt;
  }};
}

// A stored null query reads as no filter (the query union refuses null).
void drop_null_query(ValueMap& m) {
  if (const Value* q = m.find("query"); q != nullptr && q->is_none()) m.erase(Value("query"));
}

// The fields of both table checks, in their stored order.
template <class K>
model::Schema<K>& table_check_fields(model::Schema<K>& schema) {
  return schema.field("connection_id", &K::connection_id).describe("The connection to read from: a project connection's id or the connection's own id.")
      .field("table_name", &K::table_name).describe("The table's name in that connection.")
      .field("query", &K::query).describe("The filter on the table's records; without it every record counts.")
      .field("fields", &K::fields).describe("The names of the fields to read; without it every field is read.")
      .field("limit", &K::limit).describe("At most this many records are read at each poll; none sets no limit. A count ignores it.")
      // The hook's key is never stored, so it runs on every read.
      .version_key("table_check_form")
      .upgrade(1, drop_null_query)
      .validate([](const K& read) -> std::optional<std::string> {
        const_cast<K&>(read).model_post_init();
        return std::nullopt;
      });
}

}  // namespace

// ---- Check ----------------------------------------------------------------------------

Procedure* Check::procedure() const noexcept { return step_ != nullptr ? step_->procedure : nullptr; }

VariableList Check::step_variables() const {
  if (step_ == nullptr || !step_->input_variables) return {};
  return *step_->input_variables;
}

ConnectionPtr Check::resolve_connection(const std::optional<std::string>& connection_id) const {
  if (step_ == nullptr || !connection_id || connection_id->empty()) return nullptr;
  return step_->get_connection(connection_id);
}

const std::vector<std::string_view>& check_types() {
  static const std::vector<std::string_view> types = {ApiEndpointCheck::CHECK_TYPE, RecordQueryCheck::CHECK_TYPE,
                                                      RecordCountCheck::CHECK_TYPE, ExpressionCheck::CHECK_TYPE};
  return types;
}

const model::UnionBase<Check>& Check::model_union() {
  static const auto& u = model::Union<Check>::define("Check", "check_type")
                             .add<ApiEndpointCheck>(Value(std::string(ApiEndpointCheck::CHECK_TYPE)))
                             .add<RecordQueryCheck>(Value(std::string(RecordQueryCheck::CHECK_TYPE)))
                             .add<RecordCountCheck>(Value(std::string(RecordCountCheck::CHECK_TYPE)))
                             .add<ExpressionCheck>(Value(std::string(ExpressionCheck::CHECK_TYPE)));
  return u;
}

CheckPtr read_check(const Value& v) { return model::from_value_union<Check>(v); }

Value write_check(const Check& check) { return model::union_to_value(check); }

// ---- ApiEndpointCheck -----------------------------------------------------------------------

const model::SchemaBase& ApiEndpointCheck::model_schema() {
  using K = ApiEndpointCheck;
  static const auto& schema = model::Schema<K>::define("ApiEndpointCheck")
                                  .constant("check_type", Value(std::string(CHECK_TYPE))).describe("The kind of check, `api_endpoint`: call an API endpoint and check its response.")
                                  .field("connection_id", &K::connection_id).describe("The REST connection to call through: a project connection's id or the connection's own id.")
                                  .field("endpoint_id", &K::endpoint_id).describe("The `id` or `identifier` of the endpoint in that connection's adaptor.")
                                  .field("endpoint_info", &K::endpoint_info).describe("The parameters, data and headers sent with the call.")
                                  .field("inherit_headers", &K::inherit_headers).describe("Whether the request also takes the adaptor's default headers and all of the connection's; without it only the connection's authorization header is sent.")
                                  .field("method", &K::method).describe("The HTTP method to call with instead of the endpoint's own.")
                                  .check(http_method_check())
                                  .field("url", &K::url).describe("A URL to call instead of the endpoint's own, as a constant or a formula; a blank one counts as none.")
                                  .validate([](const K& read) -> std::optional<std::string> {
                                    const_cast<K&>(read).model_post_init();
                                    return std::nullopt;
                                  });
  return schema;
}

ConnectionPtr ApiEndpointCheck::connection() const { return resolve_connection(connection_id); }

std::shared_ptr<const api::Endpoint> ApiEndpointCheck::endpoint() const {
  const auto found = connection();
  if (!found || !endpoint_id || endpoint_id->empty()) return nullptr;
  // A connection of a kind without endpoints finds none.
  api::EndpointConnection* endpoints = api::endpoints_of(*found);
  return endpoints != nullptr ? endpoints->find_endpoint(*endpoint_id) : nullptr;
}

void ApiEndpointCheck::model_post_init() {
  if (!endpoint_info) {
    if (const auto found = endpoint()) endpoint_info = found->endpoint_info;
  }
  if (!endpoint_info) endpoint_info.emplace();
}

std::vector<std::string> ApiEndpointCheck::invalid_reasons() const {
  if (!connection_id || connection_id->empty()) return {"No connection specified for the API endpoint check."};
  if (!connection()) return {"Connection '" + *connection_id + "' not found."};
  // Only absence counts here: an empty id is an endpoint not found.
  if (!endpoint_id) return {"No endpoint specified for the API endpoint check."};
  if (!endpoint()) return {"Endpoint '" + *endpoint_id + "' not found on the selected connection."};
  return {};
}

VariableSet ApiEndpointCheck::uses_variables() const {
  VariableSet used;
  const VariableList variables = step_variables();
  if (endpoint_info) used.merge(endpoint_info->uses_variables(variables));
  if (url && step() != nullptr) used.merge(url->uses_variables(variables));
  return used;
}

ValueMap ApiEndpointCheck::fetch(Execution& execution, const ConnectionThreads* /*allocation*/) {
  const auto api_connection = connection();
  if (!api_connection) {
    throw ValueError("Could not find connection with ID '" + connection_id.value_or("None") + "'.");
  }
  api::EndpointConnection* endpoints = api::endpoints_of(*api_connection);
  const auto target = endpoint();
  if (endpoints == nullptr || !target) {
    throw ValueError("Could not find endpoint '" + endpoint_id.value_or("None") + "' on connection '" +
                     api_connection->name + "'.");
  }

  std::optional<std::string> force_new_url;
  if (url && !url->is_empty()) {
    const Value fetched = url->fetch_in(step() != nullptr ? step()->input_values(execution) : ValueMap{});
    if (!fetched.is_none()) {
      if (!fetched.is_string()) throw TypeError("The URL override must be a text, got " + py_repr(fetched) + ".");
      if (!py_strip(fetched.as_string()).empty()) force_new_url = fetched.as_string();
    }
  }

  api::EndpointRequest request;
  if (endpoint_info) request.endpoint_info = &*endpoint_info;
  request.variables = step_variables();
  request.method = method ? *method : target->method;
  request.force_new_url = force_new_url;
  request.logger = &execution.get_logger();
  request.inherit_headers = inherit_headers;
  request.stop_check = execution.stop_check_fn();
  const api::EndpointResponse response = endpoints->request(*target, request);

  const auto map_of = [](ValueMap m) {
    Value v = Value::map();
    v.as_map() = std::move(m);
    return v;
  };
  const auto five = [&] {
    return ValueMap{{Value("status_code"), Value(response.status_code)},
                    {Value("text"), Value(response.text.str())},
                    {Value("parameters"), map_of(response.parameter_data)},
                    {Value("url"), Value(response.url)},
                    {Value("is_success"), Value(response.is_success)}};
  };
  std::vector<Value> errors;
  for (const auto& e : response.errors) errors.emplace_back(e);
  ValueMap context{{Value("response"), map_of(five())}};
  for (auto& [key, value] : five()) context.set(key, value);
  context.set(Value("_raw_response"),
              map_of(ValueMap{{Value("status_code"), Value(response.status_code)},
                              {Value("url"), Value(response.url)},
                              {Value("text"), Value(response.text.str())},
                              {Value("errors"), Value::list(std::move(errors))},
                              {Value("is_success"), Value(response.is_success)},
                              {Value("parameter_data"), map_of(response.parameter_data)}}));
  return context;
}

// ---- RecordQueryCheck -------------------------------------------------------------------------

const model::SchemaBase& RecordQueryCheck::model_schema() {
  static const auto& schema = table_check_fields(
      model::Schema<RecordQueryCheck>::define("RecordQueryCheck").constant("check_type", Value(std::string(CHECK_TYPE))).describe("The kind of check, `record_query`: read records from a table and check the result."));
  return schema;
}

void RecordQueryCheck::model_post_init() {
  if (!query) return;
  if (step() != nullptr) query->set_step(step());
  query->set_connection_id(connection_id);
}

void RecordQueryCheck::set_step(WaitForCondition* step) noexcept {
  Check::set_step(step);
  if (query && step != nullptr) query->set_step(step);
}

ConnectionPtr RecordQueryCheck::connection() const { return resolve_connection(connection_id); }

std::shared_ptr<Table> RecordQueryCheck::table() const { return Step::loaded_table(connection(), table_name); }

std::vector<std::string> RecordQueryCheck::invalid_reasons() const {
  if (!connection_id || connection_id->empty()) return {"No connection specified for the record query check."};
  if (!connection()) return {"Connection '" + *connection_id + "' not found."};
  if (!table_name || table_name->empty()) return {"No table specified for the record query check."};
  // A negative limit has no sensible reading; the count ignores the limit.
  if (check_type() == CHECK_TYPE && limit && *limit < 0) return {"Limit must not be negative."};
  return {};
}

VariableSet RecordQueryCheck::uses_variables() const {
  if (!query || step() == nullptr) return {};
  return query->uses_variables(step_variables());
}

RecordQueryCheck::Prepared RecordQueryCheck::prepare_table() const {
  Prepared p;
  p.connection = connection();
  if (!p.connection) {
    throw ValueError("Could not find connection with ID '" + connection_id.value_or("None") + "'.");
  }
  // Loaded once, on the first poll that finds them missing; the connection
  // keeps them for the rest of the run.
  if (!p.connection->tables_loaded()) p.connection->fetch_tables();
  p.table = table();
  if (!p.table) {
    throw ValueError("Could not find table '" + table_name.value_or("None") + "' on connection '" +
                     p.connection->name + "'.");
  }
  if (p.table->fields.empty()) p.table->fetch(*p.connection);
  return p;
}

std::vector<RecordPtr> RecordQueryCheck::extract_records(Execution& execution, const ConnectionThreads* allocation) {
  const Prepared p = prepare_table();
  adaptors::ExtractOptions options;
  options.query = query;
  if (fields && !fields->empty()) options.fields = fields;
  options.limit = limit;
  options.logger = &execution.get_logger();
  if (allocation != nullptr && !allocation->empty()) {
    if (auto threads = allocation->get(*p.connection)) options.max_threads = static_cast<int>(*threads);
  }
  options.stop_check = execution.stop_check_fn();
  options.execution = &execution;
  options.variables = step_variables();

  std::vector<RecordPtr> records;
  adaptors::RecordChunks chunks = p.connection->extract(p.table, options);
  while (auto chunk = chunks->next()) {
    for (auto& r : *chunk) records.push_back(std::move(r));
    if (limit && static_cast<std::int64_t>(records.size()) >= *limit) {
      records.resize(static_cast<std::size_t>(std::max<std::int64_t>(*limit, 0)));
      break;
    }
  }
  // Abandoning the rest: the extraction stops producing and its threads
  // are joined here, before the poll ends.
  chunks->cancel();
  chunks.reset();
  return records;
}

ValueMap RecordQueryCheck::fetch(Execution& execution, const ConnectionThreads* allocation) {
  std::vector<RecordPtr> records = extract_records(execution, allocation);
  Value list = Value::list();
  auto& items = list.as_list().items;
  items.reserve(records.size());
  for (auto& r : records) items.push_back(record_value(std::move(r)));
  const auto count = static_cast<std::int64_t>(items.size());
  ValueMap context;
  context.set(Value("records"), std::move(list));
  context.set(Value("count"), Value(count));
  return context;
}

// ---- RecordCountCheck ---------------------------------------------------------------------------

const model::SchemaBase& RecordCountCheck::model_schema() {
  static const auto& schema = table_check_fields(
      model::Schema<RecordCountCheck>::define("RecordCountCheck").constant("check_type", Value(std::string(CHECK_TYPE))).describe("The kind of check, `record_count`: count a table's records and check the total."));
  return schema;
}

ValueMap RecordCountCheck::fetch(Execution& execution, const ConnectionThreads* /*allocation*/) {
  const Prepared p = prepare_table();
  const std::int64_t count = p.connection->source_count(p.table, query, step_variables(), &execution.get_logger(),
                                                        execution.stop_check_fn());
  ValueMap context;
  context.set(Value("count"), Value(count));
  return context;
}

// ---- ExpressionCheck ------------------------------------------------------------------------------

const model::SchemaBase& ExpressionCheck::model_schema() {
  static const auto& schema = model::Schema<ExpressionCheck>::define("ExpressionCheck")
                                  .constant("check_type", Value(std::string(CHECK_TYPE)))
                                  .describe("The kind of check, `expression`: work the condition out on the procedure's variables alone.");
  return schema;
}

ValueMap ExpressionCheck::fetch(Execution& /*execution*/, const ConnectionThreads* /*allocation*/) { return {}; }

}  // namespace vx::projects
