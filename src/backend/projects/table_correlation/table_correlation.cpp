/*
 * Holds a mapping from source records to target records, and builds what a run needs to work it
 * out. from_value turns a stored definition into an object; initialise_lookups then resolves
 * tables through the project and builds the source lookup, the target lookup and the list of
 * parent correlations named in the query. CorrelationCache and TableCorrelationResults share one
 * layout, a list of entries plus an index from key hash to list position, so the two parts must
 * change together. The cache's methods lock a mutex, except two helpers that expect it held; the
 * results take no lock.
 */
#include "backend/projects/table_correlation/table_correlation.hpp"

#include <algorithm>
#include <functional>
#include <set>
#include <string_view>
#include <unordered_set>

#include "backend/adaptors/connection.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/helpers.hpp"
#include "backend/core/model.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/table.hpp"
#include "backend/filter/query.hpp"
#include "backend/formula/expression.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/lookup/lookup.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/procedure.hpp"
#include "backend/projects/project.hpp"
#include "backend/projects/steps/step.hpp"
#include "backend/projects/variables.hpp"
#include "backend/util/prefetch.hpp"
#include "backend/util/utils.hpp"

namespace vx::projects {

namespace {
std::string trimmed(std::string_view text) { return std::string(py_strip(text)); }
}  // namespace

// Keys are the text form of an id, so the integer 5 and the text "5" share one key. A None id has
// no key, which keeps it apart from a record whose id is the text "None".
std::optional<std::string> correlation_key(const Value& id) {
  if (id.is_none()) return std::nullopt;
  return py_str(id);
}

// ---- the cache ------------------------------------------------------------------

namespace {

// Cache and results hash through this one function. A view hashes the same as an equal string, so
// either form of a key finds its entry.
std::size_t key_hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

}  // namespace

std::size_t CorrelationCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// The index is searched by hash, so the predicate compares the real key to tell apart two keys
// with the same hash. Takes no lock: the caller must already hold mutex_.
std::optional<std::size_t> CorrelationCache::position_of(const std::string& key, std::size_t hash) const {
  return index_.find(hash, [&](std::size_t position) { return entries_[position].first == key; });
}

// Expects mutex_ held and hash to be that of key. A known key has its targets replaced in place,
// so it keeps its position and the order that keys returns.
void CorrelationCache::put(const std::string& key, std::size_t hash, CorrelationTargets targets) {
  if (auto at = position_of(key, hash)) {
    entries_[*at].second = std::move(targets);
    return;
  }
  // The new entry's position is the list's size before it is added: with three entries present,
  // position 3. The index must therefore be told first.
  index_.insert(hash, entries_.size());
  entries_.emplace_back(key, std::move(targets));
}

bool CorrelationCache::contains(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return position_of(key, key_hash(key)).has_value();
}

// Returns a copy, so the result stays usable after the lock is released and another thread
// replaces the entry.
std::optional<CorrelationTargets> CorrelationCache::find(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto at = position_of(key, key_hash(key));
  if (!at) return std::nullopt;
  return entries_[*at].second;
}

namespace {

// The callers do this before taking the lock, so hashing a whole chunk does not hold up other
// threads.
std::vector<std::size_t> key_hashes(const std::vector<std::string>& keys) {
  std::vector<std::size_t> out;
  out.reserve(keys.size());
  for (const auto& key : keys) out.push_back(key_hash(key));
  return out;
}

// A pass over a chunk's keys in a cache of a whole run's: the index is far
// larger than the processor's caches, so each key's slot is asked for a few
// keys ahead of its look-up.
void prefetch_ahead(const HashPositions& index, const std::vector<std::size_t>& hashes, std::size_t i) {
  // The last kPrefetchAhead keys have nothing further ahead to ask for, and the test keeps the
  // read within hashes.
  if (i + kPrefetchAhead < hashes.size()) index.prefetch(hashes[i + kPrefetchAhead]);
}

}  // namespace

// Answers stand at the same positions as keys, and an unknown key leaves its slot empty. One lock
// covers the whole pass, so the answers all reflect one state of the cache, which separate find
// calls would not promise.
std::vector<std::optional<CorrelationTargets>> CorrelationCache::find_each(const std::vector<std::string>& keys) const {
  const std::vector<std::size_t> hashes = key_hashes(keys);
  std::vector<std::optional<CorrelationTargets>> out(keys.size());
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    prefetch_ahead(index_, hashes, i);
    if (auto at = position_of(keys[i], hashes[i])) out[i] = entries_[*at].second;
  }
  return out;
}

std::vector<bool> CorrelationCache::contains_each(const std::vector<std::string>& keys) const {
  const std::vector<std::size_t> hashes = key_hashes(keys);
  std::vector<bool> out(keys.size(), false);
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    prefetch_ahead(index_, hashes, i);
    out[i] = position_of(keys[i], hashes[i]).has_value();
  }
  return out;
}

void CorrelationCache::set(const std::string& key, CorrelationTargets targets) {
  std::lock_guard lock(mutex_);
  put(key, key_hash(key), std::move(targets));
}

// Entries are filed in order, so when a key occurs twice the later targets win. The index is sized
// as if all keys were new, an upper limit when some are already filed.
void CorrelationCache::set_all(std::vector<std::pair<std::string, CorrelationTargets>> entries) {
  std::vector<std::size_t> hashes;
  hashes.reserve(entries.size());
  for (const auto& entry : entries) hashes.push_back(key_hash(entry.first));
  std::lock_guard lock(mutex_);
  // Room in the index for them all first (it grows by doubling), so no
  // slot asked for ahead moves before its key is filed.
  index_.reserve(entries_.size() + entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    prefetch_ahead(index_, hashes, i);
    put(entries[i].first, hashes[i], std::move(entries[i].second));
  }
}

// Keys come in the order they were first filed.
std::vector<std::string> CorrelationCache::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

// Both parts are emptied under one lock; an index left behind would point past the end of the
// list.
void CorrelationCache::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  index_.clear();
}

// ---- results ----------------------------------------------------------------

std::optional<std::size_t> TableCorrelationResults::position_of(std::string_view key, std::size_t hash) const {
  return index_.find(hash, [&](std::size_t position) { return entries_[position].first == key; });
}

// An unknown key gives the end iterator, so compare before dereferencing.
TableCorrelationResults::const_iterator TableCorrelationResults::find(std::string_view key) const {
  const auto at = position_of(key, key_hash(key));
  return at ? entries_.begin() + static_cast<std::ptrdiff_t>(*at) : entries_.end();
}

// For keys that must be present: an unknown one throws a KeyError carrying the quoted key.
const TableCorrelationResult& TableCorrelationResults::at(std::string_view key) const {
  const auto it = find(key);
  if (it == entries_.end()) throw KeyError(py_repr(Value(std::string(key))));
  return it->second;
}

// Files an empty result under an unknown key, so even a read can add an entry; find and at look
// without adding. The reference may dangle once a later new key makes the list grow beyond its
// reserve.
TableCorrelationResult& TableCorrelationResults::operator[](const std::string& key) {
  const std::size_t hash = key_hash(key);
  if (const auto at = position_of(key, hash)) return entries_[*at].second;
  index_.insert(hash, entries_.size());
  entries_.emplace_back(key, TableCorrelationResult{});
  return entries_.back().second;
}

// count is the total to make room for, not a number on top of the entries already present.
void TableCorrelationResults::reserve(std::size_t count) {
  entries_.reserve(count);
  index_.reserve(count);
}

// ---- stored form --------------------------------------------------------------------

TableCorrelation::TableCorrelation() : id(id_generator()) {}
TableCorrelation::~TableCorrelation() { drop_read_ahead(); }

namespace {

// An absent key leaves out as it was, so a definition without an id keeps the generated one. None
// is an issue here, unlike in read_optional_text. Problems are added to issues rather than thrown,
// which lets from_value report them together.
void read_text(const ValueMap& m, const char* key, std::string& out, std::vector<model::Issue>& issues) {
  const Value* v = m.find(key);
  if (v == nullptr) return;
  if (v->is_string()) {
    out = v->as_string();
  } else {
    issues.push_back({{std::string(key)}, "Input should be a valid string", "string_type"});
  }
}

void read_optional_text(const ValueMap& m, const char* key, std::optional<std::string>& out,
                        std::vector<model::Issue>& issues) {
  const Value* v = m.find(key);
  // Absent and None both mean unset. to_value writes None for an unset text, so the stored form
  // reads back the same.
  if (v == nullptr || v->is_none()) return;
  if (v->is_string()) {
    out = v->as_string();
  } else {
    issues.push_back({{std::string(key)}, "Input should be a valid string", "string_type"});
  }
}

Value optional_text(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }

}  // namespace

// Reads all the fields before throwing, so one error lists everything found wrong; only a value
// that is not a map ends the reading at once. Keys it does not know are ignored.
std::shared_ptr<TableCorrelation> TableCorrelation::from_value(const Value& v) {
  std::vector<model::Issue> issues;
  if (!v.is_map()) {
    issues.push_back({{}, "Input should be a valid dictionary or instance of TableCorrelation", "model_type"});
    throw model::ModelValidationError("TableCorrelation", std::move(issues));
  }
  auto c = std::make_shared<TableCorrelation>();
  const ValueMap& m = v.as_map();
  read_text(m, "id", c->id, issues);
  read_text(m, "name", c->name, issues);
  read_optional_text(m, "source_connection_id", c->source_connection_id, issues);
  read_optional_text(m, "source_table_name", c->source_table_name, issues);
  read_optional_text(m, "target_connection_id", c->target_connection_id, issues);
  read_optional_text(m, "target_table_name", c->target_table_name, issues);
  if (const Value* q = m.find("query"); q != nullptr && !q->is_none()) {
    try {
      c->query = filter::Query::from_value(*q);
    } catch (const model::ModelValidationError& e) {
      for (auto issue : e.issues()) {
        // Puts the issue's path in terms of the whole definition: one at "name" within the query
        // becomes "query", "name".
        issue.loc.insert(issue.loc.begin(), std::string("query"));
        issues.push_back(std::move(issue));
      }
    } catch (const Error& e) {
      // Other errors carry no path and count as one issue of the query as a whole.
      issues.push_back({{std::string("query")}, e.what(), "value_error"});
    }
  }
  if (const Value* s = m.find("use_simple_mapping"); s != nullptr) {
    if (s->is_bool()) {
      c->use_simple_mapping = s->as_bool();
    } else {
      issues.push_back({{std::string("use_simple_mapping")}, "Input should be a valid boolean", "bool_type"});
    }
  }
  if (!issues.empty()) throw model::ModelValidationError("TableCorrelation", std::move(issues));
  // Must follow the reading of both the ids and the query, since it hands the target's id to the
  // query.
  c->model_post_init();
  return c;
}

// Writes the keys from_value reads. What a run adds, such as the lookups, the parents and the
// cache, is left out.
Value TableCorrelation::to_value() const {
  Value out = Value::map();
  ValueMap& m = out.as_map();
  m.set(Value("id"), Value(id));
  m.set(Value("name"), Value(name));
  m.set(Value("source_connection_id"), optional_text(source_connection_id));
  m.set(Value("source_table_name"), optional_text(source_table_name));
  m.set(Value("target_connection_id"), optional_text(target_connection_id));
  m.set(Value("target_table_name"), optional_text(target_table_name));
  m.set(Value("query"), query ? query->to_value() : Value());
  m.set(Value("use_simple_mapping"), Value(use_simple_mapping));
  return out;
}

// The lookups and queries keep their own connection id, so this must run again after an id changes
// or they go on with the old one. The correlation's own query searches the target and gets the
// target's id.
void TableCorrelation::model_post_init() {
  if (source_lookup) {
    source_lookup->connection_id = source_connection_id;
    if (source_lookup->query) source_lookup->query->set_connection_id(source_connection_id);
  }
  if (target_lookup) {
    target_lookup->connection_id = target_connection_id;
    if (target_lookup->query) target_lookup->query->set_connection_id(target_connection_id);
  }
  if (query) query->set_connection_id(target_connection_id);
}

// ---- resolution ------------------------------------------------------------------------

std::shared_ptr<adaptors::Connection> TableCorrelation::resolve_connection(
    const std::optional<std::string>& connection_id) const {
  // Without a project or an id the answer is nullptr, not an error. Nothing is remembered: each
  // call asks the project again with a fresh snapshot of the registry.
  if (project == nullptr || !connection_id || connection_id->empty()) return nullptr;
  return project->get_connection(*connection_id, adaptors::CONNECTIONS.snapshot());
}

namespace {
std::shared_ptr<Table> table_in(const std::shared_ptr<adaptors::Connection>& connection,
                                const std::optional<std::string>& table_name) {
  if (!connection || !table_name) return nullptr;
  const auto tables = connection->tables();
  if (!tables) return nullptr;
  // Names must match exactly. nullptr can mean an unknown name, no connection or tables not yet
  // loaded, which is why initialise_lookups loads them first.
  for (const auto& [key, table] : *tables)
    if (key == *table_name) return table;
  return nullptr;
}
}  // namespace

std::shared_ptr<adaptors::Connection> TableCorrelation::source_connection() const {
  return resolve_connection(source_connection_id);
}
std::shared_ptr<Table> TableCorrelation::source_table() const {
  return table_in(source_connection(), source_table_name);
}
std::shared_ptr<adaptors::Connection> TableCorrelation::target_connection() const {
  return resolve_connection(target_connection_id);
}
std::shared_ptr<Table> TableCorrelation::target_table() const {
  return table_in(target_connection(), target_table_name);
}

std::string TableCorrelation::to_string() const {
  return "TableCorrelation(name='" + name + "', source='" + source_table_name.value_or("None") + "', target='" +
         target_table_name.value_or("None") + "')";
}

// ---- lookups ----------------------------------------------------------------------------

namespace {

VariablePtr string_variable(const std::string& variable_name, const Value& value) {
  VariableInit init;
  init.id = variable_name;  // per-record variables need no random id
  init.name = variable_name;
  init.data_type = variable_type("string");
  init.value = value;
  return Variable::make(std::move(init));
}

}  // namespace

// Works out which source fields the query reads, as raw names. nullopt means this cannot be told,
// for want of a query or a table, while an empty list means it reads none. The query is offered
// one variable per field: if the map pairs order_no with "Order No", use of source_order_no yields
// "Order No".
std::optional<std::vector<std::string>> TableCorrelation::source_lookup_fields() const {
  if (!query) return std::nullopt;
  const auto table = source_table();
  if (!table) return std::nullopt;
  const SafeNameMap safe_to_raw = table->safe_to_raw_field_map();
  std::vector<VariablePtr> candidates;
  candidates.reserve(safe_to_raw.size());
  for (const auto& [safe, raw] : safe_to_raw) candidates.push_back(string_variable("source_" + safe, Value()));
  std::vector<std::string> out;
  for (const auto& used : query->uses_variables(candidates)) {
    if (!used || used->name.rfind("source_", 0) != 0) continue;
    // Drops the 7 characters of "source_" to get back to the safe name.
    const std::string safe = used->name.substr(7);
    for (const auto& [s, raw] : safe_to_raw) {
      if (s == safe && std::find(out.begin(), out.end(), raw) == out.end()) out.push_back(raw);
    }
  }
  return out;
}

// Joins the fields, in order of first appearance, that the steps of all the project's procedures
// ask of this correlation, not just those of the procedure being run. nullopt again stands for
// unknown rather than none.
std::optional<std::vector<std::string>> TableCorrelation::target_lookup_fields(const Project& owner) const {
  if (!query || !target_table()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& procedure : owner.procedures) {
    if (!procedure) continue;
    for (const auto& step : procedure->steps) {
      if (!step) continue;
      for (const auto& field : step->correlation_target_fields(id))
        if (!field.empty() && std::find(out.begin(), out.end(), field) == out.end()) out.push_back(field);
    }
  }
  return out;
}

namespace {

// A run's connections hold no tables until a step asks for them, and the
// lookups are built before the first step: without the tables the
// correlation's source and target tables resolve to nothing and no lookup
// is built. They are loaded as the explorer loads them: from the
// connection's metadata cache, else fetched from its system while it is
// open. A connection that cannot give them leaves its lookups unbuilt, as a
// missing table does.
void load_correlation_tables(adaptors::Connection& connection, const std::string& correlation, Logging& log) {
  // When source and target share a connection, the second call ends here once the first has loaded
  // the tables.
  if (connection.tables_loaded()) return;
  try {
    connection.scoped([&] { connection.fetch_tables(); });
  } catch (const ExecutionCancelled&) {
    // A stop has to reach the run; the handler below would reduce it to a warning.
    throw;
  } catch (const std::exception& e) {
    log.warning("Correlation '" + correlation + "': could not load the tables of connection '" + connection.name +
                "': " + e.what());
  }
}

}  // namespace

// Order matters: tables are loaded before they are resolved, and the source's metadata is fetched
// before its primary key is tested. A table that does not resolve leaves its lookup unbuilt
// without an error, but a source table without a primary key throws. With simple mapping, neither
// the lookups nor parents are touched.
void TableCorrelation::initialise_lookups(Execution& execution) {
  if (!cache.empty()) throw RuntimeError("Expected correlation cache to be empty when initializing lookups");
  Logging& log = execution.get_logger();
  if (use_simple_mapping) {
    log.debug("Skipping lookup initialization for correlation '" + name + "' - using simple mapping mode");
    return;
  }
  for (const auto& connection : {source_connection(), target_connection()}) {
    if (connection) load_correlation_tables(*connection, name, log);
  }
  if (auto table = source_table()) {
    if (auto connection = source_connection()) {
      try {
        // The fetch may supply the primary key tested next. Its failure only warns, because the
        // key may already be known.
        table->fetch(*connection);
      } catch (const std::exception& e) {
        log.warning("Correlation '" + name + "': could not fetch field metadata for source table '" + table->name +
                    "': " + e.what());
      }
    }
    if (!table->primary_key_field_name || table->primary_key_field_name->empty()) {
      throw ValueError("Correlation '" + name + "': source table '" + table->name +
                       "' has no primary key configured. Set a primary key on the table in the adaptor, or change "
                       "the correlation to use a different source table.");
    }
    auto connection = source_connection();
    auto l = std::make_shared<lookup::Lookup>();
    l->name = table->name + " source correlation lookup";
    l->connection_id = connection ? std::optional<std::string>(connection->id) : source_connection_id;
    l->table_name = source_table_name;
    filter::QueryDict dict;
    // The text id is a formula, not a literal: the lookup seeks the record whose primary key
    // equals the id it is given at run time.
    dict.emplace_back(*table->primary_key_field_name, ValueOrFormula::formula("id"));
    l->query = filter::BasicQuery::create(l->connection_id, source_table_name, std::move(dict));
    l->fields = source_lookup_fields();
    // Two records are enough to tell one source record from several; with
    // the default of one a duplicated key would pass as a single record.
    l->limit = 2;
    l->cache_enabled = false;
    // The two lookups differ here: a null id gives the source lookup nothing to seek, while the
    // target lookup below uses RUN_QUERY for null parameters.
    l->null_parameter_action = lookup::NullParameterAction::RETURN_NULL;
    l->post_init();
    source_lookup = std::move(l);
  }
  if (auto table = target_table(); table && query) {
    auto connection = target_connection();
    const std::optional<std::string> connection_id =
        connection ? std::optional<std::string>(connection->id) : target_connection_id;
    auto l = std::make_shared<lookup::Lookup>();
    l->name = table->name + " target correlation lookup";
    l->connection_id = connection_id;
    l->table_name = target_table_name;
    // A clone, because a connection id is set on it below and the correlation's own query should
    // not change with it.
    l->query = query->clone();
    const Project* owner = dynamic_cast<const Project*>(execution.project().get());
    // The correlation's own project is the fallback when the run's is null or of another type.
    // With neither, the field list keeps its default.
    if (owner == nullptr) owner = project;
    if (owner != nullptr) l->fields = target_lookup_fields(*owner);
    l->cache_enabled = false;
    l->null_parameter_action = lookup::NullParameterAction::RUN_QUERY;
    l->post_init();
    l->query->set_connection_id(connection_id);
    target_lookup = std::move(l);
  }
  parents = parent_correlations(execution);
}

// ---- parents ----------------------------------------------------------------------------------

std::vector<std::string> split_correlation_arguments(std::string_view text) {
  // Splits at commas outside brackets and quotes and trims each part: 'Orders', f(a, b) gives
  // 'Orders' and f(a, b), as the second comma sits at depth 1. Quotes stay in the parts. An empty
  // part between two commas is kept, so a,,b gives three, but a trailing comma adds none.
  std::vector<std::string> out;
  std::string current;
  int depth = 0;
  bool in_string = false;
  for (char ch : text) {
    if (ch == ',' && depth == 0 && !in_string) {
      out.push_back(trimmed(current));
      current.clear();
      continue;
    }
    current += ch;
    if (ch == '\'' || ch == '"') {
      in_string = !in_string;
      continue;
    }
    // Brackets inside quotes are plain text: 'a(b', c still splits at its comma.
    if (in_string) continue;
    if (ch == '(' || ch == '[') {
      ++depth;
    } else if (ch == ')' || ch == ']') {
      if (--depth < 0) throw ValueError("Unmatched closing bracket");
    }
  }
  std::string last = trimmed(current);
  if (!last.empty()) out.push_back(std::move(last));
  return out;
}

// Finds the correlations whose cache a field of the query consults. Only a BasicQuery is searched;
// for another kind, or for no query, the cast gives null and the list is empty. A bad call is
// logged and passed over, so it does not hide parents named by other fields.
std::vector<TableCorrelationParent> TableCorrelation::parent_correlations(Execution& execution) const {
  std::vector<TableCorrelationParent> out;
  const auto* basic = dynamic_cast<const filter::BasicQuery*>(query.get());
  if (basic == nullptr) return out;
  Logging& log = execution.get_logger();
  static constexpr std::string_view kPrefix = "correlation_cache(";
  std::set<std::string> met;
  for (const auto& [field_name, value] : basic->query_dict) {
    if (!value.assignment || value.assignment->empty()) continue;
    const std::string formula = trimmed(*value.assignment);
    // The prefix is tested first, so back is not reached on an empty formula. Passing both tests
    // means at least 19 characters, which keeps the subtraction below from wrapping.
    if (formula.rfind(kPrefix, 0) != 0 || formula.back() != ')') continue;
    // Takes the text between the brackets: correlation_cache('A', x) has 25 characters, and 25
    // less 18 for the prefix and 1 for the bracket leaves the 6 of 'A', x.
    const std::string argument_text = trimmed(formula.substr(kPrefix.size(), formula.size() - kPrefix.size() - 1));
    try {
      // A longer formula such as correlation_cache('A', x) + f(y) also gets this far; its text
      // 'A', x) + f(y closes a bracket it never opened, so the split throws and the field is
      // passed over.
      const auto arguments = split_correlation_arguments(argument_text);
      if (arguments.size() != 2) {
        throw ValueError("Invalid number of arguments, expected 2, got " + std::to_string(arguments.size()) + ".");
      }
      std::string parent_name = arguments[0];
      // Arguments arrive with their quotes, while the project is asked for the bare name.
      while (!parent_name.empty() && (parent_name.front() == '\'' || parent_name.front() == '"'))
        parent_name.erase(0, 1);
      while (!parent_name.empty() && (parent_name.back() == '\'' || parent_name.back() == '"'))
        parent_name.pop_back();
      const std::string source_id_formula = trimmed(arguments[1]);
      log.debug("Found correlation '" + parent_name + "' in query '" + query->repr() + "': " + formula + ".");
      // One entry per parent: the first valid call wins, and a later one with another id formula
      // is not recorded.
      if (met.count(parent_name) != 0) continue;
      TableCorrelationPtr found = project != nullptr ? project->get_correlation(parent_name) : nullptr;
      if (!found) throw ValueError("Correlation '" + parent_name + "' not found in the project.");
      out.push_back({found, std::make_shared<formula::Expression>(source_id_formula)});
      // Marked only once the entry is made, so a call that failed does not block a later valid
      // one.
      met.insert(parent_name);
    } catch (const ValueError& e) {
      // Only a ValueError is absorbed; other exceptions leave the method and end
      // initialise_lookups.
      log.debug("Invalid correlation_cache() function in query '" + query->repr() + "': " + formula +
                ". Error: " + e.what());
    }
  }
  return out;
}

}  // namespace vx::projects
