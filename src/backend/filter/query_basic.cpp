// Basic queries (an AND of field equalities) and native queries (text in
// the target's own syntax).
#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/data_types.hpp"
#include "backend/data_model/record.hpp"
#include "backend/data_model/table.hpp"
#include "backend/filter/query.hpp"
#include "backend/filter/query_internal.hpp"

namespace vx::filter {

// --- BasicQuery --------------------------------------------------------------

std::shared_ptr<BasicQuery> BasicQuery::create(std::optional<std::string> connection_id,
                                               std::optional<std::string> table_name,
                                               QueryDict query_dict) {
  auto q = std::make_shared<BasicQuery>();
  q->connection_id = std::move(connection_id);
  q->table_name = std::move(table_name);
  q->query_dict = std::move(query_dict);
  q->check_table();
  return q;
}

// Compares in three steps, each looser than the one before: the raw values, then the record's
// value as text against the raw expected value, then both as text. With a type that writes 5 as
// "5", a record's 5 matches an expected "5" at the second step. The table is needed only once the
// raw values differ.
bool BasicQuery::check_pair(const Record& record, const std::string& field_name, const Value& query_value) {
  const Value* data_value = record.data().find(field_name);
  if (data_value == nullptr) throw KeyError("Field '" + field_name + "' does not exist.");
  if (*data_value == query_value) return true;
  const auto& table = record.table();
  if (!table) throw ValueError("Record has no table to compare field '" + field_name + "' by its data type.");
  // Encoding the record's own value stands outside the try below, so an error there reaches the
  // caller instead of counting as a mismatch.
  const DataType& type = detail::field_data_type(detail::field_of(*table, field_name));
  // A type whose text form of a value is None compares as None.
  const auto encoded = type.str_encode(*data_value);
  const Value data_string = encoded ? Value(*encoded) : Value();
  if (data_string == query_value) return true;
  // An expected value the field's type cannot write (a text where a date
  // is expected) simply differs from the record's value.
  Value query_string;
  try {
    const auto q = type.str_encode(query_value);
    query_string = q ? Value(*q) : Value();
  } catch (const ValueError&) {
    return false;
  } catch (const TypeError&) {
    return false;
  }
  return data_string == query_string;
}

// Pairs are tested in order up to the first mismatch, so a missing field after it is not reported.
// A query without pairs passes every record.
bool BasicQuery::record_passes_query(const Record& record, const Variables& variables) const {
  for (const auto& [field_name, vof] : query_dict) {
    // Looked up before the fetch, so a missing field raises its KeyError before the pair's value
    // is worked out; check_pair repeats the lookup for its own use.
    const Value* present = record.data().find(field_name);
    if (present == nullptr) throw KeyError("Field '" + field_name + "' does not exist.");
    if (!check_pair(record, field_name, vof.fetch(variables))) return false;
  }
  return true;
}

// No value is fetched here, so false means only that nothing was ruled out; record_passes_query
// may still reject every record.
bool BasicQuery::is_unsatisfiable(const Variables&) const { return false; }

projects::VariableSet BasicQuery::uses_variables(const Variables& possible_variables) const {
  projects::VariableSet used;
  for (const auto& [field_name, vof] : query_dict) used.merge(vof.uses_variables(possible_variables));
  return used;
}

std::set<std::string> BasicQuery::get_referenced_fields() const {
  std::set<std::string> out;
  for (const auto& [field_name, vof] : query_dict) out.insert(field_name);
  return out;
}

// Yields one variable per pair whose value can be fetched, in pair order. A pair whose fetch
// throws ValueError is left out rather than failing the whole call.
Variables BasicQuery::field_values(const Variables& variables) const {
  Variables out;
  for (const auto& [field_name, vof] : query_dict) {
    Value value;
    try {
      value = vof.fetch(variables);
    } catch (const ValueError&) {
      continue;
    }
    // Asked for only after a value was fetched, so a query with no pairs, or with none that fetch,
    // returns an empty list without needing a table.
    const auto own_table = table();
    if (!own_table) {
      throw ValueError("Table '" + detail::text_or_none(table_name) + "' not found in connection '" +
                       detail::text_or_none(connection_id) + "' when generating field values.");
    }
    const DataType& type = detail::field_data_type(detail::field_of(*own_table, field_name));
    out.push_back(detail::field_variable(field_name, value, type));
  }
  return out;
}

// Reads {"query_dict": {field: stored value or formula}} and keeps the pairs in the order the map
// gives them. The variables and the strict flag are ignored. Ending in create puts a loaded query
// through check_table as well.
std::shared_ptr<BasicQuery> BasicQuery::load_from_dict(const std::optional<std::string>& connection_id,
                                                       const std::optional<std::string>& table_name,
                                                       const ValueMap& obj, const Variables&, bool) {
  const Value& stored = detail::entry(obj, "query_dict");
  if (!stored.is_map()) throw ValueError("'query_dict' should be a dictionary, not " + py_repr(stored) + ".");
  QueryDict pairs;
  for (const auto& [key, value] : stored.as_map()) {
    if (!key.is_string()) throw ValueError("Field names of 'query_dict' must be text, not " + py_repr(key) + ".");
    if (!value.is_map()) {
      throw ValueError("The value of field '" + key.as_string() + "' should be a dictionary, not " +
                       py_repr(value) + ".");
    }
    pairs.emplace_back(key.as_string(), projects::ValueOrFormula::load_from_dict(value.as_map()));
  }
  return create(connection_id, table_name, std::move(pairs));
}

std::string BasicQuery::repr() const {
  std::string out = "<BasicQuery {";
  bool first = true;
  for (const auto& [field_name, vof] : query_dict) {
    if (!first) out += ", ";
    first = false;
    out += py_repr(Value(field_name)) + ": " + vof.to_string();
  }
  return out + "}>";
}

// --- NativeQuery -------------------------------------------------------------

NativeQuery::NativeQuery() : query_string(projects::ValueOrFormula::constant(Value(std::string())) ) {}

std::shared_ptr<NativeQuery> NativeQuery::create(std::optional<std::string> connection_id,
                                                 std::optional<std::string> table_name,
                                                 projects::ValueOrFormula query_string) {
  auto q = std::make_shared<NativeQuery>();
  q->connection_id = std::move(connection_id);
  q->table_name = std::move(table_name);
  q->query_string = std::move(query_string);
  // Set here rather than in the constructor, so a NativeQuery built directly keeps the member's
  // default.
  q->schema_version = 1;
  q->check_table();
  return q;
}

// Text in the target's own syntax is not tested against a record in memory, so a caller must leave
// this filtering to the target.
bool NativeQuery::record_passes_query(const Record&, const Variables&) const { throw NotImplementedError(""); }

bool NativeQuery::is_unsatisfiable(const Variables&) const { return false; }

projects::VariableSet NativeQuery::uses_variables(const Variables& possible_variables) const {
  return query_string.uses_variables(possible_variables);
}

// Empty because the text is not parsed here, not because it names no fields.
std::set<std::string> NativeQuery::get_referenced_fields() const { return {}; }

std::optional<std::vector<QueryPtr>> NativeQuery::combine_on_variables(const std::vector<Variables>&,
                                                                       const QueryLanguage*) const {
  return std::nullopt;
}

Variables NativeQuery::field_values(const Variables&) const {
  throw ValueError("Native queries do not support generating field values");
}

std::shared_ptr<NativeQuery> NativeQuery::load_from_dict(const std::optional<std::string>& connection_id,
                                                         const std::optional<std::string>& table_name,
                                                         const ValueMap& obj, const Variables&, bool) {
  const Value& stored = detail::entry(obj, "query_string");
  projects::ValueOrFormula text;
  // Plain text is taken as a constant as it stands; only a non-text entry is read as the stored
  // form of a value or formula.
  if (stored.is_string()) {
    text = projects::ValueOrFormula::constant(stored);
  } else {
    text = model::from_value<projects::ValueOrFormula>(stored);
  }
  return create(connection_id, table_name, std::move(text));
}

std::string NativeQuery::repr() const { return "<NativeQuery " + query_string.to_string() + ">"; }

}  // namespace vx::filter
