#pragma once
// Both directions of the references between one connection's tables, as the
// connection discovers them and keeps them in `relationships.json`.
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backend/core/model.hpp"
#include "backend/core/value.hpp"

namespace vx {

// "one-to-one", "one-to-many", "many-to-one" or "many-to-many"; nullopt for
// a reference whose cardinality nobody gave.
using Cardinality = std::optional<std::string>;

[[nodiscard]] bool is_cardinality(std::string_view text) noexcept;

struct OutgoingEntry {
  std::string target_table;
  Cardinality cardinality;
  friend bool operator==(const OutgoingEntry&, const OutgoingEntry&) = default;
  static const model::SchemaBase& model_schema();
};

struct IncomingEntry {
  std::string field;
  Cardinality cardinality;
  friend bool operator==(const IncomingEntry&, const IncomingEntry&) = default;
  static const model::SchemaBase& model_schema();
};

class TableRelationships {
 public:
  explicit TableRelationships(std::string table_name = {}) : table_name(std::move(table_name)) {}

  std::string table_name;
  // Insertion-ordered: field name -> entry; source table -> entries.
  std::vector<std::pair<std::string, OutgoingEntry>> outgoing;
  std::vector<std::pair<std::string, std::vector<IncomingEntry>>> incoming;

  // The last call for a field wins.
  void add_outgoing(const std::string& field_name, const std::string& target_table, Cardinality cardinality = {});
  // The first call for a (source table, field) pair wins.
  void add_incoming(const std::string& source_table, const std::string& field_name, Cardinality cardinality = {});
  [[nodiscard]] std::set<std::string> get_all_related_tables() const;

  [[nodiscard]] const OutgoingEntry* find_outgoing(std::string_view field_name) const;
  [[nodiscard]] const std::vector<IncomingEntry>* find_incoming(std::string_view source_table) const;

  [[nodiscard]] Value to_json() const;
  [[nodiscard]] static TableRelationships from_json(const Value& v);
  friend bool operator==(const TableRelationships&, const TableRelationships&) = default;
  static const model::SchemaBase& model_schema();
};

class RelationshipCache {
 public:
  std::string updated_at;
  std::vector<std::pair<std::string, TableRelationships>> relationships;

  [[nodiscard]] Value to_json() const;
  [[nodiscard]] static RelationshipCache from_json(const Value& v);
  friend bool operator==(const RelationshipCache&, const RelationshipCache&) = default;
  static const model::SchemaBase& model_schema();
};

}  // namespace vx
