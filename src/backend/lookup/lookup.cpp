// The lookup record: its stored form, construction, the connection and
// table it reads, the questions its owning step asks, and its results.
#include "backend/lookup/lookup.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <unordered_set>

#include "backend/adaptors/connection.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/value_map.hpp"
#include "backend/data_model/table.hpp"
#include "backend/filter/query.hpp"
#include "backend/lookup/lookup_internal.hpp"
#include "backend/projects/variables.hpp"

namespace vx::model {

// A result's related records in their JSON form. Only results use it.
template <>
struct Codec<RecordPtr, void> {
  static Value json_schema(JsonSchemaBuilder& b) { return detail::self_read_ref(b, "Record"); }
  // A record is read without a table. Each validation issue is passed on with its own text and
  // type, so the reader of the enclosing result reports them all; any other ValueError becomes one
  // "value_error" issue.
  static bool read(const Value& v, RecordPtr& out, ReadContext& ctx) {
    try {
      out = Record::from_json(v, nullptr);
      return true;
    } catch (const ModelValidationError& e) {
      for (const auto& issue : e.issues()) ctx.error(issue.msg, issue.type);
    } catch (const ValueError& e) {
      ctx.error(e.what(), "value_error");
    }
    return false;
  }
  // A null record pointer is written as a default Value instead of being dereferenced.
  static Value write(const RecordPtr& r) { return r ? r->to_json() : Value(); }
};

template <>
struct EnumTraits<lookup::NullParameterAction> {
  // Derived from EnumLabels at compile time, so names and labels are kept in one place: a member
  // added there appears here in the same order, and the array size follows.
  static constexpr auto entries = [] {
    constexpr auto& members = EnumLabels<lookup::NullParameterAction>::members;
    std::array<EnumEntry<lookup::NullParameterAction>, members.size()> out{};
    for (std::size_t i = 0; i < members.size(); ++i) out[i] = {members[i].member, members[i].name, members[i].label};
    return out;
  }();
};

template <>
struct EnumTraits<lookup::LookupResultType> {
  static constexpr EnumEntry<lookup::LookupResultType> entries[] = {
      {lookup::LookupResultType::records, "records", "records"},
      {lookup::LookupResultType::null, "null", "null"},
      {lookup::LookupResultType::ignore, "ignore", "ignore"},
      {lookup::LookupResultType::error, "error", "error"}};
  static constexpr bool literal = true;
};

}  // namespace vx::model

namespace vx::lookup {

namespace {

// Null until a finder is installed. Atomic because installing it and building lookups may happen
// on different threads.
std::atomic<ExtractLanguageFinder> extract_language_finder{nullptr};

// A probe variable with a name and the type "string" but no value set, for asking a query whether
// it refers to that name.
projects::VariablePtr text_variable(const std::string& variable_name) {
  projects::VariableInit init;
  init.name = variable_name;
  init.data_type = projects::variable_type("string");
  return projects::Variable::make(std::move(init));
}

}  // namespace

void install_extract_language_finder(ExtractLanguageFinder finder) { extract_language_finder.store(finder); }

// Only the value's own emptiness counts: a list holding a single none is not null-like, nor is a
// string holding one blank.
bool is_null_like_value(const Value& value) {
  if (value.is_none()) return true;
  if (value.is_string()) return value.as_string().empty();
  if (value.is_list()) return value.as_list().items.empty();
  if (value.is_map()) return value.as_map().empty();
  return false;
}

// --- results ----------------------------------------------------------------

std::string_view result_type_text(LookupResultType type) {
  switch (type) {
    case LookupResultType::records: return "records";
    case LookupResultType::null: return "null";
    case LookupResultType::ignore: return "ignore";
    case LookupResultType::error: return "error";
  }
  // Reached only by a value outside the enumerators. With no default case above, a compiler can
  // still warn when a new enumerator is left out.
  return "records";
}

// `records` is set even when the vector is empty, so "looked and found nothing" stays distinct
// from the unset `records` of an error.
LookupResult LookupResult::found(std::vector<RecordPtr> records) {
  return LookupResult{LookupResultType::records, std::nullopt, std::move(records)};
}

LookupResult LookupResult::error(std::string message) {
  return LookupResult{LookupResultType::error, std::move(message), std::nullopt};
}

const model::SchemaBase& LookupResult::model_schema() {
  // Built once, on the first call; later calls return the same schema. Only `result_type` has to
  // be present in the stored form.
  static const auto& schema = model::Schema<LookupResult>::define("LookupResult")
                                  .field("result_type", &LookupResult::result_type)
                                  .required()
                                  .field("message", &LookupResult::message)
                                  .field("records", &LookupResult::records);
  return schema;
}

// The hash narrows the candidates and the key comparison decides, so two keys with equal hashes
// stay apart. The index holds positions in `entries_`, which holds only because entries are
// appended or replaced in place, never removed or reordered.
std::optional<std::size_t> LookupResults::position_of(std::string_view key, std::size_t hash) const {
  return index_.find(hash, [&](std::size_t i) { return entries_[i].first == key; });
}

// The pointer leads into `entries_`, so a later `set` of a new key may invalidate it by growing
// the vector. Lookups must hash keys just as `set` does, through std::hash<std::string_view>.
const LookupResult* LookupResults::find(std::string_view key) const {
  const auto at = position_of(key, std::hash<std::string_view>()(key));
  return at ? &entries_[*at].second : nullptr;
}

LookupResult* LookupResults::find(std::string_view key) {
  const auto at = position_of(key, std::hash<std::string_view>()(key));
  return at ? &entries_[*at].second : nullptr;
}

const LookupResult& LookupResults::at(std::string_view key) const {
  const LookupResult* found = find(key);
  if (found == nullptr) throw KeyError(py_repr(Value(key)));
  return *found;
}

// Setting "a", "b" and then "a" again leaves "a" first with its new result and "b" second.
void LookupResults::set(const std::string& key, LookupResult result) {
  const std::size_t hash = std::hash<std::string_view>()(key);
  if (const auto at = position_of(key, hash)) {
    entries_[*at].second = std::move(result);
    return;
  }
  // The size before the append is the new entry's position: the third distinct key is filed under
  // 2. Appending first would file it one too high.
  index_.insert(hash, entries_.size());
  entries_.emplace_back(key, std::move(result));
}

void LookupResults::reserve(std::size_t count) {
  entries_.reserve(count);
  index_.reserve(count);
}

// --- shared helpers ---------------------------------------------------------

namespace detail {

// The key holds values only, in variable order, without names: id = 7 and region = "EU" give [7,
// "EU"], and the reverse order gives a different key. A null variable still takes a slot, so the
// later values keep their positions.
CacheKey cache_key(const Variables& variables) {
  CacheKey key;
  key.reserve(variables.size());
  for (const auto& v : variables) key.push_back(v ? v->value : Value());
  return key;
}

// `position` maps each key to its place in `out`. For (a, V1), (b, V2), (a, V3) the result is (a,
// V3), (b, V2): the repeat overwrites the variables but does not move the key.
VariableLists distinct_keys(const VariableLists& lists) {
  std::unordered_map<std::string, std::size_t> position;
  position.reserve(lists.size());
  VariableLists out;
  out.reserve(lists.size());
  for (const auto& [key, variables] : lists) {
    auto [it, inserted] = position.emplace(key, out.size());
    if (inserted) {
      out.emplace_back(key, variables);
    } else {
      out[it->second].second = variables;
    }
  }
  return out;
}

// Stops at the first repeat and copies no keys, since `seen` files only positions in `lists`,
// which the comparison reads back.
bool has_repeated_keys(const VariableLists& lists) {
  HashPositions seen;
  seen.reserve(lists.size());
  for (std::size_t i = 0; i < lists.size(); ++i) {
    const std::string& key = lists[i].first;
    const std::size_t hash = std::hash<std::string_view>()(key);
    if (seen.find(hash, [&](std::size_t j) { return lists[j].first == key; })) return true;
    seen.insert(hash, i);
  }
  return false;
}

}  // namespace detail

// --- the record -------------------------------------------------------------

// What a bound lookup reads, standing in as the owner that its queries find
// their connection and table through.
class Lookup::BoundTarget final : public filter::QueryStep {
 public:
  // Both pointers must be non-null, as the getters dereference them without a check; bind_target
  // refuses null ones beforehand.
  BoundTarget(std::shared_ptr<adaptors::Connection> connection, std::shared_ptr<Table> table)
      : connection(std::move(connection)), table(std::move(table)) {}

  // No id, or the bound connection's own id, gives the bound connection even if it is not among
  // the loaded ones. Any other id is searched for there.
  [[nodiscard]] filter::ConnectionPtr get_connection(const std::optional<std::string>& connection_id) const override {
    if (!connection_id || *connection_id == connection->id) return connection;
    return adaptors::find_loaded_connection(*connection_id);
  }
  [[nodiscard]] std::shared_ptr<Table> get_table(const std::string& table_name) const override {
    return table->name == table_name ? table : nullptr;
  }

  const std::shared_ptr<adaptors::Connection> connection;
  const std::shared_ptr<Table> table;
};

// The mutex and cache sit behind a pointer because a mutex cannot be moved and a lookup can. A
// moved-from lookup has no `guarded_`, so nothing that locks it may be called on it.
Lookup::Lookup() : id(id_generator()), guarded_(std::make_unique<Guarded>()) {}
// The step is cleared only if it is still this lookup's binding; a query since given to another
// step keeps that one.
Lookup::~Lookup() {
  // A query kept beyond the lookup must not point at the binding.
  if (bound_ && query && query->step == bound_.get()) query->set_step(nullptr);
}
// Defaulted here because Guarded and BoundTarget are incomplete types in the header. Moving hands
// over the pointer to the binding, not the binding itself, so the query's step stays valid.
Lookup::Lookup(Lookup&&) noexcept = default;
Lookup& Lookup::operator=(Lookup&&) noexcept = default;

const model::SchemaBase& Lookup::model_schema() {
  static const auto& schema =
      model::Schema<Lookup>::define("Lookup")
          .field("id", &Lookup::id)
          .field("name", &Lookup::name).describe("The lookup's name.")
          .required()
          .field("connection_id", &Lookup::connection_id).describe("The id of the project's connection slot to look in.")
          .field("table_name", &Lookup::table_name).describe("The table of that connection to look in.")
          .field("query", &Lookup::query).describe("The filter that finds the related records, naming the source record's fields.")
          .field("limit", &Lookup::limit).describe("The most records found for one source record.")
          .field("null_parameter_action", &Lookup::null_parameter_action).describe("What a source record gets when a value the filter names is null.")
          .field("cache_enabled", &Lookup::cache_enabled).describe("Whether records found are kept and reused for later source records.")
          .field("max_cache_size", &Lookup::max_cache_size).describe("How many results the cache keeps.")
          .field("variables_used", &Lookup::variables_used).describe("The names of the variables the lookup refers to, kept with it.")
          .field("fields", &Lookup::fields).describe("The fields of the records found to read.")
          .field("notes", &Lookup::notes).describe("The user's notes.")
          .field("use_keyset_pagination", &Lookup::use_keyset_pagination).describe("Whether the table is read page by page after the last key read instead of by offset.")
          // A lookup without a filter is written with a null "query"; it
          // reads back as no filter. The hook's key is never stored, so it
          // runs on every read.
          .version_key("lookup_form")
          .upgrade(1,
                   [](ValueMap& m) {
                     if (const Value* q = m.find("query"); q != nullptr && q->is_none()) m.erase(Value("query"));
                   })
          // Construction completion runs on the record the kit has just
          // filled, as it does for one built in code.
          .validate([](const Lookup& read) -> std::optional<std::string> {
            // The hook hands out a const reference, but the record being read is a non-const
            // object that completion has to change. Returning nullopt reports no issue.
            const_cast<Lookup&>(read).post_init();
            return std::nullopt;
          });
  return schema;
}

Value Lookup::to_value() const { return model::to_value(*this); }

// The new lookup has no step and no binding while it is read, so its connection is sought among
// the loaded ones only. If none is found, `connection_id` stays as stored.
std::shared_ptr<Lookup> Lookup::from_value(const Value& stored) {
  auto lookup = std::make_shared<Lookup>();
  model::ReadContext ctx;
  model_schema().read_into(lookup.get(), stored, ctx);
  // Issues are collected over the whole read and thrown as one error, so no partly read lookup is
  // returned.
  if (ctx.issue_count() > 0) throw model::ModelValidationError(model_schema().name(), ctx.issues());
  return lookup;
}

void Lookup::bind_target(std::shared_ptr<adaptors::Connection> connection, std::shared_ptr<Table> table) {
  // Checked before any field changes, so a refused call leaves the lookup as it was.
  if (!connection || !table) throw ValueError("Lookup '" + name + "' needs a connection and a table to read.");
  // The id and name must be copied before the pointers are moved into the binding below.
  connection_id = connection->id;
  table_name = table->name;
  bound_ = std::make_unique<BoundTarget>(std::move(connection), std::move(table));
  if (query) {
    // post_init repeats the connection id and the step but not the table name, so a query set
    // after this call would miss the latter.
    query->set_connection_id(connection_id);
    query->set_table_name(table_name);
    query->set_step(bound_.get());
  }
}

// May be run again: it resolves everything anew and drops the cached results.
void Lookup::post_init() {
  // Comes first because the query is then given the resolved id. When nothing is found, the id is
  // kept and passed on unchanged.
  if (auto found = connection()) connection_id = found->id;
  if (query) query->set_connection_id(connection_id);
  if (query && bound_) query->set_step(bound_.get());
  // Cleared first, so that a second run that finds no table or has no finder does not keep the
  // earlier language.
  query_language_ = nullptr;
  if (ExtractLanguageFinder finder = extract_language_finder.load()) {
    if (auto related = table()) query_language_ = finder(*related);
  }
  // Overrides any value set or read: a stored 50 becomes 10000, and the new cache gets the same
  // bound.
  max_cache_size = kMaxCacheSize;
  std::lock_guard lock(guarded_->mutex);
  guarded_->cache = LookupCache(static_cast<std::size_t>(kMaxCacheSize));
}

std::shared_ptr<adaptors::Connection> Lookup::connection() const {
  if (bound_) return bound_->connection;
  // The step's answer is final: if it returns nullptr, the loaded connections are not tried.
  if (migrate_records_step != nullptr) return migrate_records_step->get_connection(connection_id);
  if (!connection_id) return nullptr;
  return adaptors::find_loaded_connection(*connection_id);
}

std::shared_ptr<Table> Lookup::table() const {
  if (bound_) return bound_->table;
  auto found = connection();
  if (!found || !table_name) return nullptr;
  const auto tables = found->tables();
  // Null means that the tables are not loaded, unlike a loaded set lacking the name;
  // resolve_target words its error by that difference.
  if (!tables) return nullptr;
  for (const auto& [key, entry] : *tables) {
    if (key == *table_name) return entry;
  }
  return nullptr;
}

// The connection is settled first, because the message about a missing table names it. Callers
// therefore receive two non-null pointers or a ValueError.
std::pair<std::shared_ptr<adaptors::Connection>, std::shared_ptr<Table>> Lookup::resolve_target() const {
  auto found = connection();
  if (!found) {
    throw ValueError("Lookup '" + name + "' cannot fetch related records: no loaded connection has the id '" +
                     connection_id.value_or("None") + "'.");
  }
  auto related = table();
  if (!related) {
    const std::string why = found->tables() ? "is not among its tables" : "cannot be found: its tables are not loaded";
    throw ValueError("Lookup '" + name + "' cannot fetch related records: the table '" + table_name.value_or("None") +
                     "' of connection '" + found->name + "' " + why + ".");
  }
  return {std::move(found), std::move(related)};
}

bool Lookup::variable_is_used(const std::string& variable_name) const {
  {
    // Held only while the stored names are read. If there are any, they decide alone; otherwise
    // the query is examined after the lock is released.
    std::lock_guard lock(guarded_->mutex);
    if (variables_used && !variables_used->empty()) {
      return std::find(variables_used->begin(), variables_used->end(), variable_name) != variables_used->end();
    }
  }
  if (!query) return false;
  return !query->uses_variables({text_variable(variable_name)}).empty();
}

// Works backwards from the source table: a raw field "First Name" with the safe name "first_name"
// becomes the candidate "source_first_name", and if the query uses that, "First Name" is returned.
std::vector<std::string> Lookup::uses_source_fields(const LookupStep& step) const {
  std::vector<std::string> out;
  if (!query) return out;
  const auto source = step.source_table();
  if (!source) return out;
  const SafeNameMap safe_to_raw = source->safe_to_raw_field_map();
  Variables candidates;
  candidates.reserve(safe_to_raw.size());
  for (const auto& [safe, raw] : safe_to_raw) candidates.push_back(text_variable("source_" + safe));
  static constexpr std::string_view kPrefix = "source_";
  for (const auto& used : query->uses_variables(candidates)) {
    if (used->name.rfind(kPrefix, 0) != 0) continue;
    const std::string rest = used->name.substr(kPrefix.size());
    auto it = std::find_if(safe_to_raw.begin(), safe_to_raw.end(), [&](const auto& entry) { return entry.first == rest; });
    if (it == safe_to_raw.end()) continue;
    // Keeps each raw name once, in the order in which the query reports its variables.
    if (std::find(out.begin(), out.end(), it->second) == out.end()) out.push_back(it->second);
  }
  return out;
}

// Drops the entries but keeps the cache's capacity.
void Lookup::clear_cache() {
  std::lock_guard lock(guarded_->mutex);
  guarded_->cache.clear();
}

std::size_t Lookup::cache_size() const {
  std::lock_guard lock(guarded_->mutex);
  return guarded_->cache.size();
}

}  // namespace vx::lookup
