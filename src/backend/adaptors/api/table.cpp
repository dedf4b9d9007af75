/*
 * Gives a table of an API adaptor its behaviour: which action set serves it, what it supports, how
 * its field metadata is fetched, and how it is stored. Most methods start from `action_set()`,
 * which looks the adaptor up in the registry at call time, so their answers follow the adaptor
 * registered at that moment. `fetch` is the one long path: it runs the metadata actions, lays the
 * adaptor's own fields over the result and settles the primary key. It allows one run per table at
 * a time, guarded by a mutex and a condition variable held in the table.
 */
#include "backend/adaptors/api/table.hpp"

#include "backend/adaptors/api/action_set.hpp"
#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/endpoints/adaptor_endpoint.hpp"
#include "backend/adaptors/api/kept_json_schema.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/data_model/table_schema.hpp"
#include "backend/filter/language/query_language.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/projects/variables.hpp"

namespace vx::adaptors::api {

namespace {

// Unset and empty text count the same in this file: neither names an adaptor or endpoint, and
// neither overwrites a value in `update`.
bool non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

// Null for an empty slot and for an action of another type. The `static_cast` is unchecked and
// rests on the type text alone, so "endpoint" must be reported only by `EndpointAction` objects.
std::shared_ptr<AdaptorEndpoint> endpoint_of(const ActionPtr& slot) {
  if (!slot || slot->action_type() != "endpoint") return nullptr;
  return static_cast<const EndpointAction&>(*slot).endpoint();
}

projects::VariablePtr variable(const std::string& name, std::string_view type, Value value) {
  projects::VariableInit init;
  init.name = name;
  init.data_type = projects::variable_type(type);
  init.value = std::move(value);
  return projects::Variable::make(std::move(init));
}

// The adaptor file's own fields of a table stand over what the service's
// field metadata says of the same names, as they do when the table map is
// filled (the adaptor's tables are laid over it then, and only then).
void keep_own_fields(APITable& table, const APIConnection* connection) {
  const auto owner = connection != nullptr ? connection->api_adaptor() : nullptr;
  if (!owner) return;
  const APITable* own = nullptr;
  for (const auto& [key, defined] : owner->tables) {
    if (defined && defined->name == table.name) own = defined.get();  // the last of a name, as when laid over
  }
  if (own == nullptr) return;
  // Cloned so that later changes to this table's fields do not reach the adaptor's definition.
  for (const auto& [key, f] : own->fields) table.fields.set(key, f->clone());
}

}  // namespace

// The action set is copied, not shared, so editing one table's set leaves the other's alone. The
// fetch lock and its flags are not taken over: a copy made during a fetch starts with none
// running.
APITable::APITable(const APITable& other)
    : vx::APITable(other),
      table_metadata_endpoint_id(other.table_metadata_endpoint_id),
      specific_action_set(other.specific_action_set ? std::make_shared<ActionSet>(*other.specific_action_set)
                                                    : nullptr),
      metadata_fields_fetched(other.metadata_fields_fetched) {}

APITable& APITable::operator=(const APITable& other) {
  if (this == &other) return *this;
  vx::APITable::operator=(other);
  table_metadata_endpoint_id = other.table_metadata_endpoint_id;
  specific_action_set = other.specific_action_set ? std::make_shared<ActionSet>(*other.specific_action_set) : nullptr;
  metadata_fields_fetched = other.metadata_fields_fetched;
  return *this;
}

APITable::~APITable() = default;

// The first adaptor with the id decides; if it is not an `APIAdaptor` the answer is null, just as
// for an unknown id.
std::shared_ptr<APIAdaptor> APITable::api_adaptor() const {
  if (!non_empty(adaptor_id)) return nullptr;
  for (const auto& a : ADAPTORS.snapshot()) {
    if (a && a->id == *adaptor_id) return std::dynamic_pointer_cast<APIAdaptor>(a);
  }
  return nullptr;
}

// Never null, so callers use the result unchecked. The order is the endpoint's set, then the
// table's own, then an empty one. An id that finds no adaptor, no `TablesEndpoint` or an endpoint
// without a set falls through to the next choice.
std::shared_ptr<const ActionSet> APITable::action_set() const {
  if (non_empty(table_metadata_endpoint_id)) {
    if (auto adaptor = api_adaptor()) {
      const auto endpoint = adaptor->find_endpoint(*table_metadata_endpoint_id);
      if (const auto* tables = dynamic_cast<const TablesEndpoint*>(endpoint.get()); tables && tables->action_set) {
        // Shares the adaptor's ownership, so the set outlives a replaced
        // adaptor for as long as the caller holds it.
        return {endpoint, tables->action_set.get()};
      }
    }
  }
  if (specific_action_set) return specific_action_set;
  static const auto empty = std::make_shared<const ActionSet>();
  return empty;
}

// The query language of the extract endpoint decides the parameters. The base class answers
// instead when records are filtered in memory, when extraction is not done by an endpoint, or when
// the endpoint has no query language.
Value APITable::queryable_parameters() const {
  if (fetch_in_memory) return Table::queryable_parameters();
  const auto set = action_set();
  const auto endpoint = endpoint_of(set->extract);
  const auto* language = endpoint ? query_language_of(*endpoint) : nullptr;
  if (language == nullptr) return Table::queryable_parameters();
  return Value::list(language->query_parameters.generate(*this));
}

std::vector<std::string> APITable::insert_response_parameters() const {
  const auto endpoint = endpoint_of(action_set()->insert);
  std::vector<std::string> names;
  if (endpoint) {
    for (const auto& [name, path] : endpoint->response_parameters) names.push_back(name);
  }
  return names;
}

SupportedTableActions APITable::supported_actions() const {
  SupportedTableActions s = action_set()->supported_actions();
  // Querying and counting then work on the fetched records, so both hold whatever the action set
  // offers; the other flags stay as the set gives them.
  if (fetch_in_memory) {
    s.query = true;
    s.source_count = true;
  }
  return s;
}

// Merges and does not replace: fields missing from `other` stay, and its empty values erase
// nothing. With label "Orders" here and an empty label there, "Orders" remains. Only `appearance`
// is taken over unconditionally. A name mismatch throws before anything has changed.
void APITable::update(const APITable& other) {
  if (other.name != name) throw ValueError("Tables must have the same name to update");
  for (const auto& [key, f] : other.fields) fields.set(key, f->clone());
  if (non_empty(other.primary_key_field_name)) primary_key_field_name = other.primary_key_field_name;
  if (non_empty(other.label)) label = other.label;
  if (non_empty(other.description)) description = other.description;
  if (non_empty(other.table_metadata_endpoint_id)) table_metadata_endpoint_id = other.table_metadata_endpoint_id;
  if (other.specific_action_set) specific_action_set = std::make_shared<ActionSet>(*other.specific_action_set);
  appearance = other.appearance;
}

void APITable::fetch(TableConnection& connection, bool save_to_cache) { fetch(connection, save_to_cache, false); }

void APITable::fetch(TableConnection& connection, bool save_to_cache, bool force_refresh) {
  connection.fetch_tables(false);
  // A table marked as fetched but left without fields is read again, even without `force_refresh`.
  if (metadata_fields_fetched && !fields.empty() && !force_refresh) return;
  if (!action_set()->field_metadata) return;
  {
    std::unique_lock lock(fetch_mutex_);
    // A second thread waits for the running fetch and does none of its own, even with
    // `force_refresh`. The same thread would wait for itself for ever, so it gets an error: this
    // happens when A has parent B and B has parent A.
    if (fetching_fields_) {
      if (fetching_thread_ == std::this_thread::get_id()) {
        throw ValueError("Parent tables of table '" + name + "' lead back to it while its fields are fetched.");
      }
      fetch_done_.wait(lock, [&] { return !fetching_fields_; });
      return;
    }
    fetching_fields_ = true;
    fetching_thread_ = std::this_thread::get_id();
  }
  // Clears the flag on every way out, exceptions included; otherwise waiting threads would never
  // wake.
  struct Done {
    APITable& t;
    ~Done() {
      {
        std::lock_guard lock(t.fetch_mutex_);
        t.fetching_fields_ = false;
        t.fetching_thread_ = {};
      }
      t.fetch_done_.notify_all();
    }
  } done{*this};

  // Runs while the flag is set, which is what lets a loop of parents be noticed above.
  fetch_parent(connection);
  std::vector<Value> names;
  for (const auto& n : field_names()) names.emplace_back(n);
  const Field* pk = primary_key_field();
  OperationOptions options;
  options.variables = {variable("table_name", "string", Value(name)),
                       variable("table_id", "string", id ? Value(*id) : Value()),
                       variable("primary_key_field_name", "string", pk ? Value(pk->name) : Value()),
                       variable("field_names", "list", Value::list(std::move(names)))};
  options.logger = &logger.get();
  auto* api = dynamic_cast<APIConnection*>(&connection);
  auto* base = dynamic_cast<Connection*>(&connection);
  auto run = [&] {
    // The set is held in a local while its action runs, so it survives an adaptor being replaced
    // meanwhile. The choice step comes second because it works on the table, which by then holds
    // the extracted fields.
    if (const auto set = action_set(); set->field_metadata) {
      FieldMap extracted = set->field_metadata->extract_field_metadata(*this, api, options);
      for (const auto& [key, f] : extracted) fields.set(key, f->clone());
    }
    if (const auto set = action_set(); set->choice_field_metadata) {
      set->choice_field_metadata->apply_choice_field_metadata(*this, api, options);
    }
  };
  if (base != nullptr) {
    base->scoped(run);
  } else {
    run();
  }
  // Has to follow both metadata steps, or their results would cover the adaptor's fields, and
  // precede the key search, so that a key flagged in those fields is found.
  keep_own_fields(*this, api);
  // A key that already resolves to a field is kept. Otherwise the first flagged field in map order
  // wins: with `id` and `code` both flagged, in that order, the key is `id`.
  if (primary_key_field() == nullptr) {
    for (const auto& [key, f] : fields) {
      if (f->is_primary_key) {
        primary_key_field_name = f->name;
        break;
      }
    }
  }
  // Reached only if no step above threw; after a failure the flag keeps its former value.
  metadata_fields_fetched = true;
  Table::fetch(connection, save_to_cache);
}

// Leaves out the three values that are worked out from the action set, since a stored copy could
// differ from what the adaptor gives later.
Value APITable::cache_obj() const {
  Value full = to_json();
  for (const char* key : {"queryable_parameters", "insert_response_parameters", "supported_actions"}) {
    full.as_map().erase(Value(key));
  }
  return full;
}

const model::SchemaBase& APITable::kind_schema() const {
  // Built once, on the first call, and shared by all tables; the language makes that
  // initialisation thread-safe.
  static const auto& schema = [] () -> model::Schema<APITable>& {
    auto& s = table_schema<APITable>("APITable", "APITable")
                  .field("table_metadata_endpoint_id", &APITable::table_metadata_endpoint_id).describe("The Metadata Tables endpoint the table was found by; while it names one, the table takes that endpoint's action set.")
                  .accessor<std::optional<ActionSet>>(
                      "specific_action_set",
                      [](const APITable& t) { return t.specific_action_set ? t.specific_action_set->to_json() : Value(); },
                      [](APITable& t, std::optional<ActionSet> set) {
                        t.specific_action_set = set ? std::make_shared<ActionSet>(*set) : nullptr;
                      }).describe("The table's own action set: the endpoints that read and write its records, used when no Metadata Tables endpoint gives one.")
                  .field("metadata_fields_fetched", &APITable::metadata_fields_fetched).describe("Whether the table's fields have been read from the service already; they are not read again unless asked for.")
                  // Files older than schema version 2 hold the table's own set
                  // here; any other `action_set` is ignored.
                  .accessor<Value>(
                      "action_set", [](const APITable&) { return Value(); },
                      [](APITable& t, Value set) {
                        // Depends on `schema_version` having been loaded before this field. Moving
                        // it from 1 to 2 marks the table as converted, so a further `action_set`
                        // would be ignored.
                        if (t.schema_version != 1) return;
                        t.specific_action_set = std::make_shared<ActionSet>(ActionSet::from_json(set));
                        t.schema_version = 2;
                      }).describe("Read only from tables stored in the oldest form, as their own action set; never written.")
                  .never_written()
                  .computed("insert_response_parameters", [](const APITable& t) {
                    std::vector<Value> names;
                    for (auto& n : t.insert_response_parameters()) names.emplace_back(std::move(n));
                    return Value::list(std::move(names));
                  }).describe("The names of the values the table's insert endpoint takes from its answer. Worked out, not read.");
    return s;
  }();
  return schema;
}

void register_api_table_kind() {
  register_table_kind("APITable", [] { return std::make_shared<APITable>(); });
}

}  // namespace vx::adaptors::api
