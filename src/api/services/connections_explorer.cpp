// The connection explorer: a connection's tables and fields, filtered
// counts and pages of records. Every operation works on the shared
// connection object of the registry, so what one request loads (the table
// map, a table's fields) every later request sees.
#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>

#include "api/schemas/queries.hpp"
#include "api/schemas/tables.hpp"
#include "api/services/connections.hpp"
#include "backend/adaptors/api/action_set.hpp"
#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/adaptors/api/table.hpp"
#include "backend/adaptors/database/connection.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/model.hpp"
#include "backend/core/normalised_price.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/data_types.hpp"
#include "backend/data_model/fields.hpp"
#include "backend/data_model/json_form.hpp"
#include "backend/data_model/record.hpp"
#include "backend/data_model/surrogate_text.hpp"
#include "backend/filter/language/query_language.hpp"
#include "backend/filter/query.hpp"
#include "backend/formula/expression.hpp"
#include "backend/formula/formula_record.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/logging/stack_trace.hpp"
#include "backend/projects/variables.hpp"

namespace vx::api {
namespace {

using adaptors::Connection;
using schemas::FieldData;
using schemas::NewQuery;
using schemas::QueryDataResponse;
using schemas::SourceCountResult;
using schemas::TableLight;
using schemas::VariableList;

// One lock per connection id: a first table load runs once while the others
// wait, and a saved table's map change and both writes run uninterrupted.
std::mutex& metadata_lock(const std::string& connection_id) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lock(registry_mutex);
  auto& slot = locks[connection_id];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::shared_ptr<Table> find_table(const Connection& c, const std::string& table_name) {
  if (auto map = c.tables()) {
    for (const auto& [key, table] : *map) {
      if (key == table_name) return table;
    }
  }
  // A name the connection lacks is a table that does not exist, which the
  // routes tell apart from their other failures (404).
  throw NotFound("Table " + table_name + " not found on connection " + c.name + ".");
}

// Loads an empty table map inside the connection's context, without a test:
// a database whose metadata cache holds no tables can list them only while
// it is open.
void load_tables_in_context(Connection& c) {
  if (c.tables_loaded()) return;
  std::lock_guard lock(metadata_lock(c.id));
  if (c.tables_loaded()) return;
  c.scoped([&] { c.fetch_tables(); });
}

// The query as the connection receives it: text converted for the table, a
// stored query bound to the connection and table.
std::shared_ptr<filter::Query> bind_query(const Connection& c, const Table& table,
                                          const std::optional<NewQuery>& query, const VariableList& variables) {
  if (!query) return nullptr;
  if (query->standard) return query->standard->convert(c.id, table, variables);
  auto bound = query->stored->clone();
  bound->set_connection_id(c.id);
  bound->set_table_name(table.name);
  return bound;
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (const char ch : s) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  return n;
}

// A value in the JSON forms of an answer: prices and decimals as text,
// dates and times as ISO 8601 text; lists and mappings converted inside.
Value json_form(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Price: return Value(v.as_price().to_string());
    case ValueKind::Decimal: return Value(v.as_decimal().to_string());
    case ValueKind::Date: return Value(py_str(v.as_date()));
    case ValueKind::Time: return Value(py_str(v.as_time()));
    case ValueKind::DateTime: return Value(py_isoformat(v.as_datetime()));
    case ValueKind::Duration: return Value(py_str(v.as_duration()));
    case ValueKind::Bytes: return bytes_json_form(v.as_bytes());
    case ValueKind::List: {
      std::vector<Value> items;
      for (const Value& item : v.as_list().items) items.push_back(json_form(item));
      return Value::list(std::move(items));
    }
    case ValueKind::Map: {
      Value out = Value::map();
      for (const auto& [key, item] : v.as_map()) out.as_map().set(key, json_form(item));
      return out;
    }
    default: return v;
  }
}

// `condition` with each placeholder, outside quoted text and names,
// replaced by its value written inline in the dialect's literal form.
std::string inline_parameters(const adaptors::database::Dialect& d, const std::string& condition,
                              const std::vector<Value>& params) {
  std::string out;
  std::size_t next = 0;
  char quote = 0;
  for (std::size_t i = 0; i < condition.size();) {
    const char ch = condition[i];
    if (quote) {
      out += ch;
      if (ch == quote) quote = 0;
      ++i;
      continue;
    }
    if (ch == '\'' || ch == '"' || ch == '`') {
      quote = ch;
      out += ch;
      ++i;
      continue;
    }
    if (next < params.size()) {
      const std::string mark = d.placeholder(next + 1);
      const std::size_t end = i + mark.size();
      if (condition.compare(i, mark.size(), mark) == 0 &&
          (end >= condition.size() || !std::isdigit(static_cast<unsigned char>(condition[end])))) {
        out += d.literal(params[next++]);
        i = end;
        continue;
      }
    }
    out += ch;
    ++i;
  }
  return out;
}

// Runs of white space as one blank, none at either end.
std::string collapse_space(const std::string& text) {
  std::string out;
  bool blank = false;
  for (const char ch : text) {
    if (std::isspace(static_cast<unsigned char>(ch))) {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += ch;
  }
  return out;
}

// A basic query's equalities as the standard query a query language
// writes: one condition, or all of them joined by AND; none without any.
filter::StandardQueryPtr basic_to_standard_query(const filter::BasicQuery& query, const VariableList& variables) {
  std::vector<filter::StandardQueryPtr> conditions;
  for (const auto& [field, value] : query.query_dict) {
    conditions.push_back(filter::AtomicStandardQuery::create(query.connection_id, query.table_name, field,
                                                            filter::Connective::IsEqualTo, std::nullopt,
                                                            value.fetch(variables)));
  }
  if (conditions.empty()) return nullptr;
  if (conditions.size() == 1) return conditions.front();
  return filter::CombinedStandardQuery::create(query.connection_id, query.table_name, filter::LogicalConnective::AND,
                                               std::move(conditions));
}

// The query language of the endpoint behind `action`, when the endpoint is
// one of `counting` kinds (the source-count and extract kinds) or else an
// extract endpoint. A procedure or script action has no endpoint to ask.
const filter::QueryLanguage* action_language(const adaptors::api::ActionPtr& action, bool counting) {
  if (action->action_type() != "endpoint") {
    throw ValueError("The '" + std::string(action->action_type()) + "' action of the table has no endpoint.");
  }
  const auto endpoint = static_cast<const adaptors::api::EndpointAction&>(*action).endpoint();
  if (!endpoint) return nullptr;
  if (!counting && dynamic_cast<const adaptors::api::ExtractEndpoint*>(endpoint.get()) == nullptr) return nullptr;
  return adaptors::api::query_language_of(*endpoint);
}

// A REST table's filter in the language of its count endpoint, else of its
// extract endpoint: the first text it would send.
std::optional<std::string> build_api_native_query(const Table& table, const std::shared_ptr<filter::Query>& query,
                                                  const VariableList& variables) {
  std::shared_ptr<const filter::Query> standard = query;
  if (const auto* basic = dynamic_cast<const filter::BasicQuery*>(query.get())) {
    standard = basic_to_standard_query(*basic, variables);
    if (!standard) return std::nullopt;
  }
  if (dynamic_cast<const filter::StandardQuery*>(standard.get()) == nullptr) return std::nullopt;
  const auto* api = dynamic_cast<const adaptors::api::APITable*>(&table);
  if (api == nullptr) return std::nullopt;
  const auto set = api->action_set();
  const filter::QueryLanguage* language = nullptr;
  if (set->source_count) language = action_language(set->source_count, true);
  if (language == nullptr && set->extract) language = action_language(set->extract, false);
  if (language == nullptr) return std::nullopt;
  const auto instances = language->build_query_instances(*standard, variables);
  if (instances.empty()) return std::nullopt;
  return instances.front().query_string;
}

// The filter as the connected system receives it, for display only (never
// run): a database's WHERE condition with its values inline, a REST
// service's text in its endpoint's query language; nothing for other
// kinds. Needs the connection open.
std::optional<std::string> build_native_query_string(Connection& c, const Table& table,
                                                     const std::shared_ptr<filter::Query>& query,
                                                     const VariableList& variables) {
  if (!query) return std::nullopt;
  try {
    if (dynamic_cast<adaptors::api::APIConnection*>(&c) != nullptr) return build_api_native_query(table, query, variables);
    auto* database = dynamic_cast<adaptors::database::DatabaseConnection*>(&c);
    if (!database) return std::nullopt;
    auto info = database->get_sqlalchemy_table(table);
    const auto& d = adaptors::database::Dialect::of(database->db_type.value_or(adaptors::database::DatabaseType::POSTGRESQL));
    std::vector<Value> params;
    const std::string condition = database->add_filter_from_query(*info, query, variables, params);
    if (condition.empty()) return std::nullopt;
    return collapse_space(inline_parameters(d, condition, params));
  } catch (const std::exception& e) {
    logger.debug(std::string("Failed to build native query string: ") + e.what());
  }
  return std::nullopt;
}

// An identifier as a filter value that compares equal to the stored key of
// `target`: its text (non-text values in the key type's own text form) read
// back by the key field's type, so an integer key matches "7" and a text key
// matches 7, in list and in equality filters alike.
Value key_filter_value(const Table& target, const Value& identifier) {
  const Field* key = target.primary_key_field_name ? target.fields.find(*target.primary_key_field_name) : nullptr;
  const DataType& type = key ? *DataTypes::fetch_by_field_class(key->kind().id, &DataTypes::String())
                             : static_cast<const DataType&>(DataTypes::String());
  std::string text;
  if (identifier.is_string()) {
    text = identifier.as_string();
  } else {
    std::optional<std::string> written;
    try {
      written = type.str_encode(identifier);
    } catch (const std::exception&) {
    }
    text = written ? *written : py_str(identifier);
  }
  try {
    Value decoded = type.str_decode(Value(text));
    if (!decoded.is_none()) return decoded;
  } catch (const std::exception&) {
  }
  return Value(text);
}

std::shared_ptr<filter::BasicQuery> equality_query(const Connection& c, const Table& table, const std::string& field,
                                                   Value value) {
  filter::QueryDict dict;
  dict.emplace_back(field, projects::ValueOrFormula::constant(std::move(value)));
  return filter::BasicQuery::create(c.id, table.name, std::move(dict));
}

QueryDataResponse empty_page(QueryDataResponse page) {
  page.records.clear();
  page.total_count = 0;
  return page;
}

// The record a path names, holding only its key, with its table loaded and
// completed.
RecordPtr probe_record(Connection& c, const std::string& table_name, const std::string& record_id) {
  load_tables_in_context(c);
  auto table = find_table(c, table_name);
  table->fetch(c);
  if (!table->primary_key_field_name) {
    throw ValueError("Table " + table->name + " has no primary key field, so record " + record_id +
                     " cannot be named.");
  }
  // The key in the key field's own type, so kinds that compare typed
  // values (a CSV folder reads whole numbers as integers) find the record.
  const Value key = key_filter_value(*table, Value(record_id));
  RecordInit init;
  init.table = table;
  init.data.set(*table->primary_key_field_name, key);
  init.primary_key_value = key;
  return Record::make(std::move(init));
}

// Inside the open connection: the count where `countable` (a failure
// leaves no count), then one page unless the count is 0; a failed read is
// logged and becomes the value error "<failure>: <e>".
// What a REST table's extract request does with a filter, an offset and a
// limit: its endpoint sends the filter only through a query language, and
// skips and caps only through a pagination scheme; without one the one
// request answers the whole table. Other tables, and REST tables that the
// connection serves from memory or reads through a procedure or a script,
// apply all three themselves.
struct ExtractReach {
  bool sends_filter = true;
  bool pages = true;
};

ExtractReach extract_reach(Connection& c, const Table& table) {
  const auto* api = dynamic_cast<const adaptors::api::APITable*>(&table);
  if (api == nullptr) return {};
  const auto* rest = dynamic_cast<const adaptors::api::APIConnection*>(&c);
  if (rest != nullptr && rest->should_use_in_memory(*api)) return {};
  const auto set = api->action_set();
  if (!set || !set->extract || set->extract->action_type() != "endpoint") return {};
  const auto endpoint = static_cast<const adaptors::api::EndpointAction&>(*set->extract).endpoint();
  if (!endpoint) return {};
  return {adaptors::api::query_language_of(*endpoint) != nullptr, adaptors::api::pagination_of(*endpoint) != nullptr};
}

// A basic query without conditions selects every record: no filter at all.
bool selects_some(const filter::Query& query) {
  if (const auto* basic = dynamic_cast<const filter::BasicQuery*>(&query)) return !basic->query_dict.empty();
  return true;
}

// Reads the page: counts first where the table counts, then takes the
// records after the first `skip` (those the source could not skip itself)
// and no more than the page's limit, which a source may answer beyond.
void count_and_read(Connection& c, const std::shared_ptr<Table>& table, const adaptors::ExtractOptions& options,
                    bool countable, std::optional<std::int64_t> truncate_values, const std::string& failure,
                    QueryDataResponse& out, std::int64_t skip = 0, std::optional<std::int64_t> cap = std::nullopt) {
  // The count and the read write to the application log; a page whose
  // records all failed to read is an error, not an empty page.
  adaptors::ExtractOptions read = options;
  read.logger = &logger.get();
  read.fail_when_every_read_fails = true;
  if (countable) {
    try {
      out.total_count = c.source_count(table, read.query, read.variables, read.logger, read.stop_check);
    } catch (const ExecutionCancelled&) {
      throw;
    } catch (const std::exception& e) {
      logger.debug(ConnectionService::scrub(std::string("Error getting source count: ") + e.what(), &c.connection_details));
      logger.debug(stack_trace());
    }
    // A count of 0 reads nothing; a failed count still reads the page.
    if (out.total_count && *out.total_count == 0) return;
  }
  if (!cap) cap = options.limit;
  auto full = [&] { return cap && static_cast<std::int64_t>(out.records.size()) >= *cap; };
  // A REST reply's text holding a lone surrogate came as JSON's escape of
  // one, which the answer could show only as that escape's characters: its
  // record fails the page naming it. A database's value keeps the answer
  // form every answer gives such text.
  const bool from_reply = dynamic_cast<const adaptors::api::APITable*>(table.get()) != nullptr;
  try {
    auto stream = c.extract(table, read);
    while (!full()) {
      auto chunk = stream->next();
      if (!chunk) break;
      for (const auto& record : *chunk) {
        if (skip > 0) {
          --skip;
          continue;
        }
        if (full()) break;
        if (from_reply) {
          record->data().for_each([](std::string_view key, const Value& value) {
            if (auto failure = surrogate_failure(key, value)) throw ValueError(*failure);
          });
        }
        out.records.push_back(serialize_record_data(record->data(), truncate_values));
      }
    }
  } catch (const ExecutionCancelled&) {
    throw;
  } catch (const std::exception& e) {
    // Logged as the answer shows it: the connection's secrets masked.
    logger.error(ConnectionService::scrub(failure + ": " + e.what(), &c.connection_details));
    logger.error(stack_trace());
    throw ValueError(failure + ": " + e.what());
  }
}

}  // namespace

std::string truncate_string(const std::string& value, std::int64_t max_length) {
  const std::size_t length = code_points(value);
  if (max_length < 0 || length <= static_cast<std::size_t>(max_length)) return value;
  std::size_t cut = 0;
  for (std::int64_t kept = 0; cut < value.size(); ++cut) {
    if ((static_cast<unsigned char>(value[cut]) & 0xC0) != 0x80) {
      if (kept == max_length) break;
      ++kept;
    }
  }
  return value.substr(0, cut) + "\xE2\x80\xA6[truncated, original length: " + std::to_string(length) + "]";
}

Value serialize_record_data(const RecordData& data, std::optional<std::int64_t> truncate_values) {
  Value out = Value::map();
  ValueMap& m = out.as_map();
  data.for_each([&](std::string_view key, const Value& value) {
    // Only text is shortened, a price by its text form; dates, decimals and
    // the other values whose answer form is text stay whole.
    const bool text = value.is_string() || value.kind() == ValueKind::Price;
    Value v = json_form(value);
    if (truncate_values && text) v = Value(truncate_string(v.as_string(), *truncate_values));
    m.set(Value(std::string(key)), std::move(v));
  });
  return out;
}

// ------------------------------------------------------------------ tables

void ConnectionService::ensure_tables_loaded(bool force_test) {
  Connection& c = *connection;
  if (c.tables_loaded()) return;
  std::lock_guard lock(metadata_lock(c.id));
  if (c.tables_loaded()) return;
  logger.debug("Fetching tables for connection " + c.name);
  c.scoped([&] {
    if (force_test || c.valid != true) {
      if (!c.test_connection(stop_check)) {
        const std::vector<std::string> errors = c.errors.value_or(std::vector<std::string>{});
        throw RuntimeError(errors.empty() ? std::string("Connection test failed.") : join(errors, "; "));
      }
    }
    c.fetch_tables();
  });
  if (!c.tables_loaded() && c.valid == false && c.errors && !c.errors->empty()) {
    throw RuntimeError(join(*c.errors, "; "));
  }
}

std::vector<TableLight> ConnectionService::tables(bool force_test) {
  ensure_tables_loaded(force_test);
  std::vector<TableLight> out;
  if (auto map = connection->tables()) {
    for (const auto& [key, table] : *map) out.push_back(TableLight::of(*table));
  }
  // Byte order of UTF-8 text is code point order.
  std::stable_sort(out.begin(), out.end(), [](const TableLight& a, const TableLight& b) { return a.name < b.name; });
  return out;
}

std::shared_ptr<Table> ConnectionService::table(const std::string& table_name) {
  ensure_tables_loaded(false);
  auto t = find_table(*connection, table_name);
  if (t->fields.empty()) t->fetch(*connection);
  return t;
}

FieldData ConnectionService::fields(const std::string& table_name) {
  ensure_tables_loaded(false);
  auto t = find_table(*connection, table_name);
  t->fetch(*connection);
  FieldData out;
  out.table_name = t->name;
  out.fields = t->field_json();
  std::stable_sort(out.fields.begin(), out.fields.end(), [](const Value& a, const Value& b) {
    return a.as_map().at(Value("name")).as_string() < b.as_map().at(Value("name")).as_string();
  });
  out.queryable_parameters = t->queryable_parameters();
  bool has_custom = false;
  if (out.queryable_parameters.is_list()) {
    for (const Value& p : out.queryable_parameters.as_list().items) {
      const Value* type = p.is_map() ? p.as_map().find(std::string_view("type")) : nullptr;
      if (type && type->is_string() && type->as_string() == "custom") {
        has_custom = true;
        break;
      }
    }
  }
  out.disable_native_queries = has_custom || t->fetch_in_memory;
  out.disable_list_queries = has_custom;
  return out;
}

void ConnectionService::save_table(const std::shared_ptr<Table>& table) {
  Connection& c = *connection;
  std::lock_guard lock(metadata_lock(c.id));
  auto map = c.tables();
  if (!map) throw RuntimeError("The tables of connection " + c.name + " are not loaded; nothing to save into.");
  bool replaced = false;
  for (auto& [key, existing] : *map) {
    if (key == table->name) {
      existing = table;
      replaced = true;
      break;
    }
  }
  if (!replaced) map->emplace_back(table->name, table);
  c.set_tables(std::move(map));
  c.save();
  c.save_cache();
}

Value ConnectionService::endpoints() const {
  // Only REST adaptors list endpoints.
  const auto owner = std::dynamic_pointer_cast<adaptors::api::APIAdaptor>(connection->adaptor);
  if (!owner) {
    throw RuntimeError("Connection " + connection->name + " has no endpoint list: its adaptor is not a REST adaptor.");
  }
  auto listed = owner->endpoints;
  std::stable_sort(listed.begin(), listed.end(),
                   [](const auto& a, const auto& b) { return a->identifier < b->identifier; });
  Value out = Value::list();
  for (const auto& e : listed) out.as_list().items.push_back(e->to_json());
  return out;
}

// ---------------------------------------------------------------- formulas

schemas::FormulaValidationResult ConnectionService::validate_formula(const std::string& formula, const std::optional<std::string>& table_name,
                                          const std::optional<std::vector<std::string>>& variable_names) {
  formula::Expression expression(formula);
  std::shared_ptr<Table> t;
  if (table_name && !table_name->empty()) {
    ensure_tables_loaded(false);
    if (auto map = connection->tables()) {
      for (const auto& [key, table] : *map) {
        if (key == *table_name) t = table;
      }
    }
  }
  std::optional<formula::PlainRecord> sample;
  if (t) sample.emplace(t->generate_sample_data(), t->field_names());
  ValueMap variable_dict;
  for (const auto& name : variable_names.value_or(std::vector<std::string>{})) variable_dict.set(Value(name), Value());
  const bool valid = expression.validate(sample ? &*sample : nullptr, &variable_dict);
  std::vector<projects::ValidationIssue> issues = expression.validation_issues();
  if (!valid && issues.empty()) {
    issues.push_back(projects::ValidationIssue::make(projects::Severity::Error, "Invalid formula.", "formula-invalid"));
  }
  return schemas::FormulaValidationResult{valid, std::move(issues)};
}

// ------------------------------------------------------------- source count

std::optional<std::string> ConnectionService::build_query_display_string(const std::shared_ptr<filter::Query>& query,
                                                                          const VariableList& variables) {
  if (!query) return std::nullopt;
  const auto written = [](const Value& v) { return v.is_string() ? "\"" + v.as_string() + "\"" : py_str(v); };
  try {
    if (const auto* sq = dynamic_cast<const filter::StandardQuery*>(query.get())) {
      std::string text = sq->query_string();
      if (text.empty()) return std::nullopt;
      return text;
    }
    if (const auto* bq = dynamic_cast<const filter::BasicQuery*>(query.get())) {
      std::vector<std::string> parts;
      for (const auto& [field, value] : bq->query_dict) {
        parts.push_back("[" + field + "] = " + written(value.fetch(variables)));
      }
      if (parts.empty()) return std::nullopt;
      return join(parts, " AND ");
    }
    if (const auto* lq = dynamic_cast<const filter::ListQuery*>(query.get())) {
      std::vector<std::string> parts;
      if (auto values = lq->get_values(variables)) {
        for (const Value& v : *values) parts.push_back(written(v));
      }
      if (parts.empty()) return std::nullopt;
      return "[" + lq->field + "] IN (" + join(parts, ", ") + ")";
    }
    if (const auto* nq = dynamic_cast<const filter::NativeQuery*>(query.get())) {
      const Value v = nq->query_string.fetch(variables);
      if (v.is_none() || (v.is_string() && v.as_string().empty())) return std::nullopt;
      return v.is_string() ? v.as_string() : py_str(v);
    }
  } catch (const std::exception& e) {
    logger.debug(std::string("Failed to build query display string: ") + e.what());
  }
  return std::nullopt;
}

std::shared_ptr<filter::StandardQuery> ConnectionService::parse_query(const std::string& table_name,
                                                                      const schemas::NewStandardQuery& query,
                                                                      const VariableList& variables) {
  ensure_tables_loaded(false);
  auto t = find_table(*connection, table_name);
  return query.convert(connection->id, *t, variables);
}

SourceCountResult ConnectionService::source_count(const std::string& table_name, const std::optional<NewQuery>& query,
                                                  const VariableList& variables, bool disable_retries) {
  Connection& c = *connection;
  load_tables_in_context(c);
  auto t = find_table(c, table_name);
  std::shared_ptr<filter::Query> q;
  try {
    q = bind_query(c, *t, query, variables);
  } catch (const std::exception& e) {
    return SourceCountResult::refusal(projects::Severity::Error, std::string("Error converting query: ") + e.what(),
                                      "query-conversion-error");
  }
  if (!t->supported_actions().source_count) {
    return SourceCountResult::refusal(
        projects::Severity::Error,
        "Source count not supported for connection " + c.name + " on table " + table_name + ".",
        "source-count-not-supported");
  }
  t->fetch(c);
  SourceCountResult out;
  try {
    if (q && !q->uses_variables(variables).empty()) {
      return SourceCountResult::refusal(projects::Severity::Warning,
                                        "Source count not available for queries using variables.",
                                        "source-count-variables");
    }
    c.scoped([&] {
      out.count = c.source_count(t, q, variables, nullptr, stop_check, disable_retries);
      out.native_query_string = build_native_query_string(c, *t, q, variables);
    });
  } catch (const ExecutionCancelled&) {
    throw;
  } catch (const std::exception& e) {
    logger.debug(ConnectionService::scrub(std::string("Can't get source count: ") + e.what(), &c.connection_details));
    logger.debug(stack_trace());
    return SourceCountResult::refusal(projects::Severity::Error, std::string("Error fetching source count: ") + e.what(),
                                      "source-count-fetch-error");
  }
  out.query_string = build_query_display_string(q, variables);
  return out;
}

// ---------------------------------------------------------------- query data

QueryDataResponse ConnectionService::query_data(const std::string& table_name, const std::optional<NewQuery>& query,
                                                const std::optional<std::vector<std::string>>& fields,
                                                const VariableList& variables, std::int64_t offset, std::int64_t limit,
                                                std::optional<std::int64_t> truncate_values) {
  Connection& c = *connection;
  load_tables_in_context(c);
  auto t = find_table(c, table_name);
  t->fetch(c);
  std::shared_ptr<filter::Query> q;
  try {
    q = bind_query(c, *t, query, variables);
  } catch (const std::exception& e) {
    throw ValueError(std::string("Error converting query: ") + e.what());
  }
  const ExtractReach reach = extract_reach(c, *t);
  // A filter the request cannot carry would be dropped, and the page would
  // show records it does not select.
  if (q && !reach.sends_filter && selects_some(*q)) {
    throw ValueError("Cannot filter records of table '" + t->name +
                     "' - no query language configured for this endpoint.");
  }
  QueryDataResponse out;
  out.offset = offset;
  out.limit = limit;
  adaptors::ExtractOptions options;
  options.variables = variables;
  options.query = q;
  options.fields = fields;
  options.limit = limit;
  options.offset = offset;
  options.stop_check = stop_check;
  // Without paging the one request answers from the first record: the page
  // is cut from what it read.
  std::int64_t skip = 0;
  if (!reach.pages) {
    skip = offset;
    options.offset = 0;
    options.limit = offset + limit;
  }
  c.scoped([&] {
    count_and_read(c, t, options, t->supported_actions().source_count, truncate_values, "Error extracting records",
                   out, skip, limit);
  });
  return out;
}

// ----------------------------------------------------------- relationships

TableRelationships ConnectionService::discover_relationships(const std::string& table_name, bool force_refresh) {
  Connection& c = *connection;
  // Inside the connection's context: a database reads its constraints over
  // an open session.
  TableRelationships out = c.scoped([&] { return c.discover_relationships(table_name, force_refresh); });
  logger.info("Discovered relationships for table '" + table_name + "' in connection '" + c.name + "'");
  return out;
}

adaptors::RelationshipMap ConnectionService::get_cached_relationships() {
  Connection& c = *connection;
  adaptors::RelationshipMap map = c.loaded_relationships();
  if (!map.empty()) {
    logger.debug("Loaded " + std::to_string(map.size()) + " relationships from cache for connection '" + c.name + "'");
  } else {
    logger.debug("No cached relationships found for connection '" + c.name + "'");
  }
  return map;
}

void ConnectionService::delete_relationships_cache() {
  Connection& c = *connection;
  c.delete_relationships_cache();
  c.forget_relationships();
  logger.info("Deleted relationship cache for connection '" + c.name + "'");
}

QueryDataResponse ConnectionService::query_relationship_records(const std::string& table_name,
                                                                const std::string& record_id,
                                                                const std::string& field_name,
                                                                const std::string& relationship_type,
                                                                const std::optional<std::string>& source_table,
                                                                std::int64_t offset, std::int64_t limit) {
  Connection& c = *connection;
  QueryDataResponse out;
  out.offset = offset;
  out.limit = limit;

  load_tables_in_context(c);
  auto table = find_table(c, table_name);
  table->fetch(c);

  // The source record, read by its key.
  std::optional<RecordData> source;
  c.scoped([&] {
    try {
      adaptors::ExtractOptions options;
      options.query = equality_query(c, *table, table->primary_key_field_name.value_or(""), Value(record_id));
      options.limit = 1;
      options.offset = 0;
      options.stop_check = stop_check;
      auto stream = c.extract(table, options);
      if (auto chunk = stream->next(); chunk && !chunk->empty()) source.emplace(chunk->front()->data());
    } catch (const ExecutionCancelled&) {
      throw;
    } catch (const std::exception& e) {
      logger.error(ConnectionService::scrub(std::string("Error fetching source record: ") + e.what(), &c.connection_details));
      logger.error(stack_trace());
      throw ValueError(std::string("Error fetching source record: ") + e.what());
    }
  });
  if (!source || source->empty()) throw ValueError("Source record not found: " + table_name + "/" + record_id);

  std::shared_ptr<Table> related;
  std::shared_ptr<filter::Query> query;
  if (relationship_type == "outgoing") {
    const Value* found = source->find(field_name);
    const Value value = found ? *found : Value();
    if (value.is_none()) return empty_page(out);
    const Field* field = table->fields.find(field_name);
    if (!field) throw ValueError("Field " + field_name + " not found in table " + table_name);
    const std::optional<std::string>* reference_to = nullptr;
    if (const auto* ref = dynamic_cast<const ReferenceField*>(field)) {
      reference_to = &ref->reference_to;
    } else if (const auto* list = dynamic_cast<const ListField*>(field)) {
      reference_to = &list->reference_to;
    } else {
      throw ValueError("Field " + field_name + " is not a reference or list field");
    }
    if (!*reference_to || (*reference_to)->empty()) throw ValueError("Field " + field_name + " is not a reference field");
    const std::string target_name = **reference_to;
    std::shared_ptr<Table> target;
    if (auto map = c.tables()) {
      for (const auto& [key, t] : *map) {
        if (key == target_name) target = t;
      }
    }
    if (!target) throw NotFound("Target table " + target_name + " not found");
    target->fetch(c);
    related = target;
    const std::string key_field = target->primary_key_field_name.value_or("");
    if (value.is_list()) {
      // Null elements name nothing and are left out.
      auto values = std::make_shared<filter::ValueSet>();
      for (const Value& item : value.as_list().items) {
        if (!item.is_none()) values->insert(key_filter_value(*target, item));
      }
      if (values->empty()) return empty_page(out);
      query = filter::ListQuery::create(c.id, target->name, key_field, std::nullopt, std::move(values));
    } else {
      query = equality_query(c, *target, key_field, key_filter_value(*target, value));
    }
  } else if (relationship_type == "incoming") {
    if (!source_table || source_table->empty()) throw ValueError("source_table is required for incoming relationships");
    std::shared_ptr<Table> referring;
    if (auto map = c.tables()) {
      for (const auto& [key, t] : *map) {
        if (key == *source_table) referring = t;
      }
    }
    if (!referring) throw NotFound("Source table " + *source_table + " not found");
    referring->fetch(c);
    related = referring;
    const Value* key = source->find(table->primary_key_field_name.value_or(""));
    // A record without a key value is referred to by nothing.
    if (!key || key->is_none()) return empty_page(out);
    query = equality_query(c, *referring, field_name, key_filter_value(*table, *key));
  } else {
    throw ValueError("Invalid relationship_type: " + relationship_type);
  }

  adaptors::ExtractOptions options;
  options.query = query;
  options.limit = limit;
  options.offset = offset;
  options.stop_check = stop_check;
  c.scoped([&] {
    count_and_read(c, related, options, true, std::nullopt, "Error extracting relationship records", out);
  });
  if (!out.total_count) out.total_count = static_cast<std::int64_t>(out.records.size());
  return out;
}

// ------------------------------------------------------------- attachments

std::vector<AttachmentMetadata> ConnectionService::get_record_attachments(const std::string& table_name,
                                                                          const std::string& record_id) {
  Connection& c = *connection;
  auto probe = probe_record(c, table_name, record_id);
  try {
    c.scoped([&] { c.extract_attachment_metadata({probe}); });
  } catch (const std::exception& e) {
    logger.error(ConnectionService::scrub("Error getting attachments for record " + record_id + " in table " + table_name +
                                              ": " + e.what(),
                                          &c.connection_details));
    logger.debug(stack_trace());
    throw ValueError(std::string("Error getting attachments: ") + e.what());
  }
  return probe->attachment_metadata().value_or(std::vector<AttachmentMetadata>{});
}

ConnectionService::DownloadedAttachment ConnectionService::download_attachment(const std::string& table_name,
                                                                               const std::string& record_id,
                                                                               const std::string& file_name) {
  Connection& c = *connection;
  auto probe = probe_record(c, table_name, record_id);
  try {
    return c.scoped([&] {
      c.extract_attachment_metadata({probe});
      const AttachmentMetadata* chosen = nullptr;
      if (const auto& listed = probe->attachment_metadata()) {
        for (const auto& meta : *listed) {
          if (meta.file_name == file_name) {
            chosen = &meta;
            break;
          }
        }
      }
      if (!chosen) throw ValueError("Attachment '" + file_name + "' not found for record " + record_id);
      std::optional<Attachment> attachment = c.extract_attachment(probe, *chosen, nullptr);
      if (!attachment) {
        throw ValueError("Attachment '" + file_name + "' of record " + record_id +
                         " is no longer held by the connection");
      }
      DownloadedAttachment out;
      out.content = attachment->decoded_data();
      out.file_type = attachment->file_type.value_or(guess_mimetype(attachment->file_name));
      out.file_name = attachment->file_name;
      return out;
    });
  } catch (const std::exception& e) {
    logger.error(ConnectionService::scrub(
        "Error downloading attachment '" + file_name + "' for record " + record_id + ": " + e.what(),
        &c.connection_details));
    logger.debug(stack_trace());
    throw ValueError(std::string("Error downloading attachment: ") + e.what());
  }
}

}  // namespace vx::api
