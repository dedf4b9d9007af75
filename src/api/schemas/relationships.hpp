#pragma once
// The bodies of relationship discovery and of browsing a record's related
// records, read by hand like the other explorer bodies.
#include <cstdint>
#include <optional>
#include <string>

#include "backend/core/model.hpp"
#include "backend/core/value.hpp"

namespace vx::api::schemas {

// Discover (and cache) the relationships of one table.
struct DiscoverRelationshipsRequest {
  std::string table_name;  // at least one character
  bool force_refresh = false;

  [[nodiscard]] static DiscoverRelationshipsRequest read(const Value& body);
  static const model::SchemaBase& model_schema();
};

// Follow one relationship from a record to a page of related records.
struct RelationshipQueryRequest {
  std::string field_name;
  std::string relationship_type;  // "outgoing" or "incoming", exact case
  std::optional<std::string> source_table;
  std::int64_t offset = 0;  // at least 0
  std::int64_t limit = 10;  // 1 to 100

  [[nodiscard]] static RelationshipQueryRequest read(const Value& body);
  static const model::SchemaBase& model_schema();
};

}  // namespace vx::api::schemas
