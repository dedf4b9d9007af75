/*
 * Holds what the filter kinds share: a set with Python equality, helpers for tables, fields and
 * formula checks, a slot for the query text renderer, and the base filter's lookups and loaders.
 * Loading starts in Query::load_from_dict, which picks a kind by class name and hands the same
 * arguments to that kind's loader; the standard kinds can also be reached through
 * StandardQuery::load_from_dict, which parses text as well. Connection and table are looked up
 * again on each call, with the owning step asked before the loaded connections. The renderer slot
 * is the state shared between threads here, and a mutex guards it.
 */
#include "backend/filter/query.hpp"

#include <mutex>

#include "backend/adaptors/connection.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/utf8.hpp"
#include "backend/data_model/data_types.hpp"
#include "backend/data_model/record.hpp"
#include "backend/data_model/surrogate_text.hpp"
#include "backend/data_model/table.hpp"
#include "backend/filter/query_internal.hpp"
#include "backend/filter/query_language.hpp"
#include "backend/logging/csv_logging.hpp"

namespace vx::filter {

// --- ValueSet ----------------------------------------------------------------

bool ValueSet::insert(const Value& v) { return insert(Value(v)); }

// The hash finds candidate positions and equality decides among them, so values that merely share
// a hash stay separate members. Adding 1 and then 1.0 keeps 1 and returns false the second time.
bool ValueSet::insert(Value&& v) {
  // Taken first: an unhashable value throws here before the set has changed, and `v` is moved from
  // further down.
  const std::size_t h = v.hash();
  if (index_.find(h, [&](std::size_t i) { return items_[i] == v; })) return false;
  // The size before the push is the position the new item will get: with two items held, 2 is
  // recorded and the value lands at items_[2].
  index_.insert(h, items_.size());
  items_.push_back(std::move(v));
  return true;
}

void ValueSet::reserve(std::size_t count) {
  items_.reserve(count);
  index_.reserve(count);
}

bool ValueSet::contains(const Value& v) const {
  const std::size_t h = v.hash();
  return index_.find(h, [&](std::size_t i) { return items_[i] == v; }).has_value();
}

// Order does not matter. As neither set holds duplicates, equal sizes and every member of `a`
// being in `b` are enough, with no need to check the other way round.
bool operator==(const ValueSet& a, const ValueSet& b) {
  if (a.size() != b.size()) return false;
  for (const auto& v : a.items_) {
    if (!b.contains(v)) return false;
  }
  return true;
}

// --- helpers -------------------------------------------------------------------

namespace detail {

std::string text_or_none(const std::optional<std::string>& text) { return text ? *text : std::string("None"); }

// A field kind with no data type of its own falls back to the string type, so the lookup result
// can be dereferenced without a null check.
const DataType& field_data_type(const Field& field) {
  return *DataTypes::fetch_by_field_class(field.kind().id, &DataTypes::String());
}

const Field& field_of(const Table& table, const std::string& field_name) {
  const Field* f = table.fields.find(field_name);
  if (f == nullptr) throw KeyError(py_repr(Value(field_name)));
  return *f;
}

// The reference points into `obj`, so it must not be used after the map is changed or gone. The
// KeyError carries the key in its Python quoted form.
const Value& entry(const ValueMap& obj, std::string_view key) {
  const Value* v = obj.find(key);
  if (v == nullptr) throw KeyError(py_repr(Value(key)));
  return *v;
}

const std::string& text_entry(const ValueMap& obj, std::string_view key) {
  const Value& v = entry(obj, key);
  if (!v.is_string()) {
    throw ValueError("'" + std::string(key) + "' should be a valid string, not " + py_repr(v) + ".");
  }
  return v.as_string();
}

// Gives nullptr when no id is given, the connection is not loaded or its tables are not. Once
// tables are loaded, a missing table name is looked up as the text "None", and a table that is not
// there raises the connection's own error.
std::shared_ptr<Table> loader_table(const std::optional<std::string>& connection_id,
                                    const std::optional<std::string>& table_name) {
  if (!connection_id) return nullptr;
  const auto connection = adaptors::find_loaded_connection(*connection_id);
  if (!connection || !connection->tables_loaded()) return nullptr;
  return connection->get_table_by_name(text_or_none(table_name));
}

// Turns the nullptr cases of loader_table into a ValueError, for loaders that cannot go on without
// a table.
std::shared_ptr<Table> strict_loader_table(const std::optional<std::string>& connection_id,
                                           const std::optional<std::string>& table_name) {
  auto table = loader_table(connection_id, table_name);
  if (!table) {
    throw ValueError("Table '" + text_or_none(table_name) + "' not found in connection '" + text_or_none(connection_id) +
                     "'.");
  }
  return table;
}

// Evaluates the formula against a made-up record, so mistakes show when the filter is loaded and
// not at the first real record. The issues are joined one per line, with the prefix before the
// first one alone.
void validate_on_sample(QueryExpression& expression, const std::shared_ptr<Table>& table, const Variables& variables,
                        const std::string& prefix) {
  const auto sample = sample_record(table);
  if (expression.validate(sample.get(), variable_dict(variables))) return;
  std::string message = prefix;
  bool first = true;
  for (const auto& issue : expression.validation_issues()) {
    if (!first) message += "\n";
    first = false;
    message += issue.message;
  }
  throw ValueError(message);
}

// Gives each field of the table its kind's sample value, so a formula may refer to any of them.
std::shared_ptr<Record> sample_record(const std::shared_ptr<Table>& table) {
  ValueMap data;
  for (const auto& [key, field] : table->fields) data.set(Value(key), field->kind().sample());
  RecordInit init;
  init.table = table;
  init.data = RecordData::from_map(data);
  return Record::make(std::move(init));
}

projects::VariablePtr field_variable(const std::string& name, const Value& value, const DataType& type) {
  projects::VariableInit init;
  init.name = name;
  init.data_type = projects::variable_type(type.name());
  init.value = value;
  try {
    // Passed without a move, because the fallback below still needs the name and value in `init`.
    return projects::Variable::make(init);
  } catch (const NoTextFormError&) {
    // Text with a lone surrogate has no form of the field's type: it is
    // kept as given, and the connection that would send it refuses it,
    // naming the filter's field and value.
    init.data_type = projects::variable_type("other");
    return projects::Variable::make(std::move(init));
  }
}

// Follows Python iteration: a list gives its items, a mapping its keys, a text its characters and
// bytes their numbers. The text "aba" becomes the two members "a" and "b", while a lone number
// raises TypeError, as does an unhashable list item.
ValueSetPtr to_value_set(const Value& result) {
  auto out = std::make_shared<ValueSet>();
  if (result.is_list()) {
    for (const auto& item : result.as_list().items) out->insert(item);
  } else if (result.is_map()) {
    for (const auto& [k, v] : result.as_map()) out->insert(k);
  } else if (result.is_string()) {
    const std::string& s = result.as_string();
    const char* p = s.data();
    const char* end = p + s.size();
    while (p < end) {
      const char* start = p;
      // Called to move `p` past one character; the member is then cut from the original bytes. In
      // "aé", three bytes long, the slices are one and two bytes.
      static_cast<void>(utf8::decode(p, end));
      out->insert(Value(std::string_view(start, static_cast<std::size_t>(p - start))));
    }
  } else if (result.is_bytes()) {
    for (unsigned char c : result.as_bytes().data) out->insert(Value(static_cast<int>(c)));
  } else {
    throw TypeError("'" + result.type_name() + "' object is not iterable");
  }
  return out;
}

}  // namespace detail

// --- the renderer hook -------------------------------------------------------------

namespace {
// The mutex and the slot are function statics, built on first use, so a renderer can be installed
// while other static objects are still being set up.
std::mutex& renderer_mutex() {
  static std::mutex m;
  return m;
}
VxnQueryRenderer& renderer_slot() {
  static VxnQueryRenderer r;
  return r;
}
}  // namespace

void install_vxn_query_renderer(VxnQueryRenderer renderer) {
  std::lock_guard lock(renderer_mutex());
  renderer_slot() = std::move(renderer);
}

// Returns a copy, so the caller runs the renderer without holding the lock, and a later install
// does not disturb it.
VxnQueryRenderer vxn_query_renderer() {
  std::lock_guard lock(renderer_mutex());
  return renderer_slot();
}

// --- Query -------------------------------------------------------------------------

Query::Query(const Query& other) = default;
// A copy keeps the same unowned `step` pointer, so the step must outlive the copy's use or be
// replaced through set_step.
Query& Query::operator=(const Query& other) = default;

// With a step set its answer is final: a nullptr from it does not lead to a search among all
// loaded connections.
ConnectionPtr Query::connection() const {
  if (step != nullptr) return step->get_connection(connection_id);
  if (!connection_id) return nullptr;
  return adaptors::find_loaded_connection(*connection_id);
}

std::shared_ptr<Table> Query::table() const {
  if (step != nullptr && table_name && !table_name->empty()) {
    // A table held by the step is returned without needing a connection; nullptr here means the
    // search goes on in the connection.
    if (auto held = step->get_table(*table_name)) return held;
  }
  const auto conn = connection();
  if (!conn || !table_name || table_name->empty() || !conn->tables_loaded()) return nullptr;
  return conn->get_table_by_name(*table_name);
}

void Query::check_table() const {
  if (!table_name || table_name->empty()) return;
  if (step != nullptr && step->get_table(*table_name)) return;
  const auto conn = connection();
  if (!conn) return;
  if (conn->tables_loaded()) {
    // Called for its error alone: a loaded connection that lacks the table throws here.
    static_cast<void>(conn->get_table_by_name(*table_name));
    return;
  }
  logger.warning("Could not load table for query on connection '" + conn->name + "', as tables have not been loaded.");
}

// These base setters change this node alone and do not run check_table again; they are virtual so
// that a combined query can pass the value down to its sub-queries.
void Query::set_connection_id(const std::optional<std::string>& id) { connection_id = id; }
void Query::set_table_name(const std::optional<std::string>& name) { table_name = name; }
void Query::set_step(const QueryStep* s) { step = s; }

// A value for which the type gives no text becomes "", so the result does not tell it apart from
// an empty text.
std::string Query::encode_field_value(const Table& table, const std::string& field_name, const Value& value) {
  return detail::field_data_type(detail::field_of(table, field_name)).str_encode(value).value_or("");
}

Value Query::decode_field_value(const Table& table, const std::string& field_name, const std::string& string_value) {
  return field_value_type(table, field_name).str_decode(Value(string_value));
}

const DataType& Query::field_value_type(const Table& table, const std::string& field_name) {
  return detail::field_data_type(detail::field_of(table, field_name));
}

namespace {

// The wanted class name: a non-empty "type", else "type_name".
std::string wanted_kind(const ValueMap& obj) {
  const Value* type = obj.find("type");
  // An empty or null "type" counts as absent: {"type": "", "type_name": "ListQuery"} gives
  // "ListQuery". With neither key the result is "", which the loaders reject as an unknown kind.
  if (type != nullptr && type->truthy()) return type->is_string() ? type->as_string() : py_str(*type);
  const Value* type_name = obj.find("type_name");
  if (type_name != nullptr && type_name->is_string()) return type_name->as_string();
  return type_name != nullptr ? py_str(*type_name) : std::string();
}

[[noreturn]] void unknown_kind(const std::string& wanted) {
  throw ValueError("No query kind named '" + wanted + "'.");
}

}  // namespace

// Matches exact class names, not the stored names such as "basic".
QueryPtr Query::load_from_dict(const std::optional<std::string>& connection_id,
                               const std::optional<std::string>& table_name, const ValueMap& obj,
                               const Variables& variables, bool strict) {
  const std::string wanted = wanted_kind(obj);
  if (wanted == "BasicQuery") return BasicQuery::load_from_dict(connection_id, table_name, obj, variables, strict);
  if (wanted == "NativeQuery") return NativeQuery::load_from_dict(connection_id, table_name, obj, variables, strict);
  if (wanted == "ListQuery") return ListQuery::load_from_dict(connection_id, table_name, obj, variables, strict);
  if (wanted == "StandardQuery") {
    return StandardQuery::load_from_dict(connection_id, table_name, obj, variables, strict);
  }
  if (wanted == "AtomicStandardQuery") {
    return AtomicStandardQuery::load_from_dict(connection_id, table_name, obj, variables, strict);
  }
  if (wanted == "CombinedStandardQuery") {
    return CombinedStandardQuery::load_from_dict(connection_id, table_name, obj, variables, strict);
  }
  unknown_kind(wanted);
}

QueryPtr StandardQuery::load_from_dict(const std::optional<std::string>& connection_id,
                                       const std::optional<std::string>& table_name, const ValueMap& obj,
                                       const Variables& variables, bool strict) {
  // This loader requires the "type" key and raises KeyError without it, even when "type_name" is
  // present.
  const Value& type = detail::entry(obj, "type");
  if (type.is_string() && type.as_string() == "StandardQuery") {
    const std::string& text = detail::text_entry(obj, "query_string");
    return load_from_vxn_query_string(connection_id, table_name, text, variables, strict);
  }
  // Only the two standard kinds are candidates here.
  const std::string wanted = wanted_kind(obj);
  if (wanted == "AtomicStandardQuery") {
    return AtomicStandardQuery::load_from_dict(connection_id, table_name, obj, variables, strict);
  }
  if (wanted == "CombinedStandardQuery") {
    return CombinedStandardQuery::load_from_dict(connection_id, table_name, obj, variables, strict);
  }
  // Reached for the other kinds too: "BasicQuery" is refused here although Query::load_from_dict
  // accepts it.
  unknown_kind(wanted);
}

}  // namespace vx::filter
