#pragma once
// Pages of the "Metadata Choice Fields" endpoints (the options of choice
// fields, each with its field and, where the reply says so, its table) and
// of the "Metadata Relationships" endpoints (which tables have fields that
// refer to a target table, named to the endpoint as "table_name").
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/adaptors/api/endpoint_response/extract_response.hpp"

namespace vx::adaptors::api {

struct ChoiceFieldEndpoint;
struct RelationshipSearchEndpoint;

class ChoiceFieldEndpointResponse : public ExtractEndpointResponse {
 public:
  // One option of one field.
  struct ChoiceItem {
    std::optional<std::string> table_name;
    std::string field_name;
    std::string value;
    std::string label;

    // Refuses a missing member or one of another kind (TypeError).
    [[nodiscard]] static ChoiceItem make(const Value& table_name, const Value& field_name, const Value& value,
                                         const Value& label);
  };

  // Fails when the endpoint's suggested_choices cannot be evaluated.
  ChoiceFieldEndpointResponse(const ChoiceFieldEndpoint& endpoint, Connection* connection,
                              std::shared_ptr<const HTTPResponse> http_response,
                              std::optional<std::int64_t> pagination_offset_value = std::nullopt,
                              const std::vector<std::shared_ptr<projects::Variable>>* variables = nullptr);

  const ChoiceFieldEndpoint* choice_endpoint = nullptr;
  Value suggested_choices = Value(true);  // true for a failed page

  // The page's options in reply order, built anew at every call; failures
  // reach the caller.
  [[nodiscard]] std::vector<ChoiceItem> choices() const;
};

// One field of another table that refers to the target table.
struct Relationship {
  std::string source_table;
  std::string field;
  std::optional<std::string> cardinality;
};

class RelationshipSearchResponse : public ExtractEndpointResponse {
 public:
  RelationshipSearchResponse(const RelationshipSearchEndpoint& endpoint, Connection* connection,
                             std::shared_ptr<const HTTPResponse> http_response,
                             std::optional<std::int64_t> pagination_offset_value = std::nullopt,
                             const std::vector<std::shared_ptr<projects::Variable>>* variables = nullptr);

  const RelationshipSearchEndpoint* relationship_endpoint = nullptr;
  std::vector<Relationship> relationship_list;  // empty unless every item was read

  // Items that are not objects or lack a table or field name are skipped.
  [[nodiscard]] std::vector<Relationship> get_relationships() const;
};

}  // namespace vx::adaptors::api
