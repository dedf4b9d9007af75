#include "backend/projects/steps/wait_for_condition/checks.hpp"

#include <algorithm>
#include <utility>

#include "backend/adaptors/connection.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/data_model/record_value.hpp"
#include "backend/data_model/table.hpp"
#include "backend/filter/query.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/steps/wait_for_condition/step.hpp"

namespace vx::projects {

namespace {

constexpr std::string_view kHttpMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};

// `method` must be one of the five upper-case words (or absent).
model::Check http_method_check() {
  return model::Check{[](const Value& v) -> std::optional<model::CheckFailure> {
    if (v.is_none()) return std::nullopt;
    if (v.is_string() && std::find(std::begin(kHttpMethods), std::end(kHttpMethods), v.as_string()) !=
                             std::end(kHttpMethods)) {
      return std::nullopt;
    }
    const std::vector<std::string_view> choices(std::begin(kHttpMethods), std::end(kHttpMethods));
    return model::CheckFailure{"Input should be " + model::detail::choices_text(choices), "literal_error"};
  }};
}

// A stored null query reads as no filter (the query union refuses null).
void drop_null_query(ValueMap& m) {
  if (const Value* q = m.find("query"); q != nullptr && q->is_none()) m.erase(Value("query"));
}

// The fields of both table checks, in their stored order.
template <class K>
model::Schema<K>& table_check_fields(model::Schema<K>& schema) {
  return schema.field("connection_id", &K::connection_id)
      .field("table_name", &K::table_name)
      .field("query", &K::query)
      .field("fields", &K::fields)
      .field("limit", &K::limit)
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
                                  .constant("check_type", Value(std::string(CHECK_TYPE)))
                                  .field("connection_id", &K::connection_id)
                                  .field("endpoint_id", &K::endpoint_id)
                                  .field("endpoint_info", &K::endpoint_info)
                                  .field("inherit_headers", &K::inherit_headers)
                                  .field("method", &K::method)
                                  .check(http_method_check())
                                  .field("url", &K::url);
  return schema;
}

std::vector<std::string> ApiEndpointCheck::invalid_reasons() const {
  return {"The API endpoint check is not available in this version."};
}

ValueMap ApiEndpointCheck::fetch(Execution& /*execution*/, const ConnectionThreads* /*allocation*/) {
  throw RuntimeError("The API endpoint check is not available in this version.");
}

// ---- RecordQueryCheck -------------------------------------------------------------------------

const model::SchemaBase& RecordQueryCheck::model_schema() {
  static const auto& schema = table_check_fields(
      model::Schema<RecordQueryCheck>::define("RecordQueryCheck").constant("check_type", Value(std::string(CHECK_TYPE))));
  return schema;
}

void RecordQueryCheck::model_post_init() {
  if (!query) return;
  if (step() != nullptr) query->set_step(step());
  query->set_connection_id(connection_id);
}

ConnectionPtr RecordQueryCheck::connection() const { return resolve_connection(connection_id); }

std::shared_ptr<Table> RecordQueryCheck::table() const {
  const auto found = connection();
  if (!found || !table_name || table_name->empty()) return nullptr;
  const auto tables = found->tables();
  if (!tables || tables->empty()) return nullptr;
  for (const auto& [key, t] : *tables) {
    if (key == *table_name) return t;
  }
  return nullptr;
}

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
      model::Schema<RecordCountCheck>::define("RecordCountCheck").constant("check_type", Value(std::string(CHECK_TYPE))));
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
                                  .constant("check_type", Value(std::string(CHECK_TYPE)));
  return schema;
}

ValueMap ExpressionCheck::fetch(Execution& /*execution*/, const ConnectionThreads* /*allocation*/) { return {}; }

}  // namespace vx::projects
