/*
 * Keeps both directions of table references as insertion-ordered vectors of pairs searched from
 * the front, and converts them to and from JSON through schemas. Each add method writes one
 * direction of one object, so recording a reference from both ends takes an add_outgoing on the
 * referring table and an add_incoming on the table it points to. The cardinality rule sits in the
 * schemas' check; the add methods store whatever text they are given.
 */
#include "backend/data_model/table_relationships.hpp"

#include <algorithm>

#include "backend/core/value_map.hpp"
#include "backend/core/model_schema.hpp"

namespace vx {

namespace {

constexpr std::string_view kCardinalities[] = {"one-to-one", "one-to-many", "many-to-one", "many-to-many"};

// None passes because a reference may have no cardinality. Text must match exactly, case included:
// "one-to-many" passes, while "One-to-Many" and the number 1 give a literal_error. The is_string
// test has to come before as_string.
std::optional<model::CheckFailure> cardinality_check(const Value& v) {
  if (v.is_none() || (v.is_string() && is_cardinality(v.as_string()))) return std::nullopt;
  return model::CheckFailure{"Input should be 'one-to-one', 'one-to-many', 'many-to-one' or 'many-to-many'",
                             "literal_error"};
}

}  // namespace

bool is_cardinality(std::string_view text) noexcept {
  return std::find(std::begin(kCardinalities), std::end(kCardinalities), text) != std::end(kCardinalities);
}

void TableRelationships::add_outgoing(const std::string& field_name, const std::string& target_table,
                                      Cardinality cardinality) {
  // Overwriting in place keeps the field's position: adding a, b and then a again leaves the order
  // a, b, with a holding the new entry.
  for (auto& [field, entry] : outgoing) {
    if (field == field_name) {
      entry = OutgoingEntry{target_table, std::move(cardinality)};
      return;
    }
  }
  outgoing.emplace_back(field_name, OutgoingEntry{target_table, std::move(cardinality)});
}

void TableRelationships::add_incoming(const std::string& source_table, const std::string& field_name,
                                      Cardinality cardinality) {
  auto it = std::find_if(incoming.begin(), incoming.end(), [&](const auto& e) { return e.first == source_table; });
  if (it == incoming.end()) {
    incoming.emplace_back(source_table, std::vector<IncomingEntry>{});
    // emplace_back may reallocate the vector and in any case invalidates the old end iterator, so
    // the iterator is taken again.
    it = std::prev(incoming.end());
  }
  auto& list = it->second;
  const bool known = std::any_of(list.begin(), list.end(), [&](const IncomingEntry& e) { return e.field == field_name; });
  // A repeated pair drops its new cardinality even when the stored one is nullopt: a field first
  // added without one and then with "many-to-one" stays without.
  if (!known) list.push_back(IncomingEntry{field_name, std::move(cardinality)});
}

std::set<std::string> TableRelationships::get_all_related_tables() const {
  std::set<std::string> out;
  for (const auto& [field, entry] : outgoing) {
    // Only outgoing targets are tested for emptiness. The set merges a table that is both target
    // and source, and a self-reference puts this table's own name in the result.
    if (!entry.target_table.empty()) out.insert(entry.target_table);
  }
  for (const auto& [table, entries] : incoming) out.insert(table);
  return out;
}

// The pointer leads into the `outgoing` vector: adding a new field may reallocate it and leave the
// pointer dangling, so don't keep it across an add_outgoing.
const OutgoingEntry* TableRelationships::find_outgoing(std::string_view field_name) const {
  for (const auto& [field, entry] : outgoing) {
    if (field == field_name) return &entry;
  }
  return nullptr;
}

// The same lifetime rule holds here: adding a new source table to `incoming` may invalidate the
// returned pointer.
const std::vector<IncomingEntry>* TableRelationships::find_incoming(std::string_view source_table) const {
  for (const auto& [table, entries] : incoming) {
    if (table == source_table) return &entries;
  }
  return nullptr;
}

const model::SchemaBase& OutgoingEntry::model_schema() {
  // A function-local static, so the chain runs once, on the first call, and later calls return the
  // same schema.
  static const auto& schema = model::Schema<OutgoingEntry>::define("OutgoingEntry")
      .field("target_table", &OutgoingEntry::target_table).required()
      .field("cardinality", &OutgoingEntry::cardinality).required().check(model::Check{cardinality_check});
  return schema;
}

const model::SchemaBase& IncomingEntry::model_schema() {
  static const auto& schema = model::Schema<IncomingEntry>::define("IncomingEntry")
      .field("field", &IncomingEntry::field).required()
      .field("cardinality", &IncomingEntry::cardinality).required().check(model::Check{cardinality_check});
  return schema;
}

const model::SchemaBase& TableRelationships::model_schema() {
  using T = TableRelationships;
  static const auto& schema = model::Schema<T>::define("TableRelationships")
      .field("table_name", &T::table_name).required()
      .describe("Name/ID of the table these relationships belong to")
      .field("outgoing", &T::outgoing)
      .describe("Fields on this table that reference other tables. Key: field name, Value: {target_table, cardinality}")
      .field("incoming", &T::incoming)
      .describe("Fields on other tables that reference this table. Key: source table name, Value: list of {field, "
                "cardinality} dicts");
  return schema;
}

const model::SchemaBase& RelationshipCache::model_schema() {
  using C = RelationshipCache;
  static const auto& schema = model::Schema<C>::define("RelationshipCache")
      .field("updated_at", &C::updated_at).required().describe("ISO timestamp of when relationships were last discovered")
      .field("relationships", &C::relationships).describe("Complete relationship map for all tables in the connection");
  return schema;
}

Value TableRelationships::to_json() const { return model::to_value(*this); }

TableRelationships TableRelationships::from_json(const Value& v) { return model::from_value<TableRelationships>(v); }

Value RelationshipCache::to_json() const { return model::to_value(*this); }

RelationshipCache RelationshipCache::from_json(const Value& v) { return model::from_value<RelationshipCache>(v); }

}  // namespace vx
