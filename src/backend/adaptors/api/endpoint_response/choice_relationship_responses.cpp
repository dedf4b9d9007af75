#include "backend/adaptors/api/endpoint_response/choice_relationship_responses.hpp"

#include <utility>

#include "backend/adaptors/api/endpoint_response/field_metadata_response.hpp"
#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"
#include "backend/projects/variables.hpp"

namespace vx::adaptors::api {
namespace {

bool without_elements(const Value& v) {
  if (v.is_none()) return true;
  if (v.is_list()) return v.as_list().items.empty();
  if (v.is_map()) return v.as_map().empty();
  if (v.is_string()) return v.as_string().empty();
  return false;
}

// The elements of a data list: a list's items, a map's values.
std::vector<Value> elements_of(const Value& v) {
  if (v.is_list()) return v.as_list().items;
  std::vector<Value> out;
  if (v.is_map()) {
    for (const auto& [key, value] : v.as_map()) out.push_back(value);
  } else {
    out.push_back(v);
  }
  return out;
}

const std::string& required_text(const Value& v, const char* member) {
  if (!v.is_string()) throw TypeError(std::string("ChoiceItem.") + member + ": Input should be a valid string, not " + py_repr(v) + ".");
  return v.as_string();
}

bool falsy(const Value& v) { return v.is_none() || !v.truthy(); }

}  // namespace

ChoiceFieldEndpointResponse::ChoiceItem ChoiceFieldEndpointResponse::ChoiceItem::make(const Value& table_name,
                                                                                       const Value& field_name,
                                                                                       const Value& value,
                                                                                       const Value& label) {
  ChoiceItem item;
  if (!table_name.is_none()) item.table_name = required_text(table_name, "table_name");
  item.field_name = required_text(field_name, "field_name");
  item.value = required_text(value, "value");
  item.label = required_text(label, "label");
  return item;
}

ChoiceFieldEndpointResponse::ChoiceFieldEndpointResponse(const ChoiceFieldEndpoint& endpoint_in, Connection* connection_in,
                                                         std::shared_ptr<const HTTPResponse> http_response_in,
                                                         std::optional<std::int64_t> pagination_offset_value_in,
                                                         const std::vector<std::shared_ptr<projects::Variable>>* variables)
    : ExtractEndpointResponse(endpoint_in, connection_in, std::move(http_response_in), pagination_offset_value_in,
                              variables),
      choice_endpoint(&endpoint_in) {
  if (is_success) suggested_choices = get_value_by_path(endpoint_in.suggested_choices);
}

std::vector<ChoiceFieldEndpointResponse::ChoiceItem> ChoiceFieldEndpointResponse::choices() const {
  std::vector<ChoiceItem> items;
  if (without_elements(data_list)) return items;
  const ChoiceFieldEndpoint& e = *choice_endpoint;
  for (const Value& item : elements_of(data_list)) {
    const Value value = get_value_by_path(e.choice_value_path, false, item);
    Value label = get_value_by_path(e.choice_label_path, false, item);
    if (falsy(label)) label = get_value_by_path(e.choice_value_path, false, item);
    const Value table = get_value_by_path(e.choice_table_path, false, item);
    const Value field = get_value_by_path(e.choice_field_path, false, item);
    items.push_back(ChoiceItem::make(table, field, value, label));
  }
  return items;
}

RelationshipSearchResponse::RelationshipSearchResponse(const RelationshipSearchEndpoint& endpoint_in, Connection* connection_in,
                                                       std::shared_ptr<const HTTPResponse> http_response_in,
                                                       std::optional<std::int64_t> pagination_offset_value_in,
                                                       const std::vector<std::shared_ptr<projects::Variable>>* variables)
    : ExtractEndpointResponse(endpoint_in, connection_in, std::move(http_response_in), pagination_offset_value_in,
                              variables),
      relationship_endpoint(&endpoint_in) {
  if (!is_success) return;
  try {
    relationship_list = get_relationships();
  } catch (const ExecutionCancelled&) {
    throw;
  } catch (const std::exception& e) {
    relationship_list.clear();
    fail_with(e);
  }
}

std::vector<Relationship> RelationshipSearchResponse::get_relationships() const {
  std::vector<Relationship> out;
  if (without_elements(data_list)) return out;
  const RelationshipSearchEndpoint& e = *relationship_endpoint;
  for (const Value& item : elements_of(data_list)) {
    if (!item.is_map()) continue;
    const Value table = get_value_by_path(e.source_table_path, false, item);
    const Value field = get_value_by_path(e.source_field_path, false, item);
    if (falsy(table) || falsy(field)) continue;
    Value cardinality;
    if (!e.cardinality_path.is_empty()) cardinality = get_value_by_path(e.cardinality_path, false, item);
    Relationship r;
    r.source_table = metadata_text(table);
    r.field = metadata_text(field);
    if (!falsy(cardinality)) r.cardinality = metadata_text(cardinality);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace vx::adaptors::api
