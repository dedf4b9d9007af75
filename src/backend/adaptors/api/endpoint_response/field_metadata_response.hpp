#pragma once
// One page of a "Metadata Fields" endpoint: the fields of a table, one per
// entry of the page (a list of entries, or a dictionary of entries keyed
// by field name). Each entry gives the field's name, label, description
// and remote type name; the endpoint's settings give its flags, marks the
// primary-key and display fields, and may give it a maximum length, turn
// it into a choice field with its choices, or name the table it refers
// to. Fields come out sorted stably by their lower-cased names, each with
// its entry in its context as "api_object".
//
// A page whose fields cannot all be built becomes unsuccessful with the
// failure's trace and keeps no field at all.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/adaptors/api/endpoint_response/table_metadata_response.hpp"

namespace vx::adaptors::api {

struct FieldsEndpoint;

class FieldMetadataEndpointResponse : public ExtractEndpointResponse {
 public:
  FieldMetadataEndpointResponse(const FieldsEndpoint& endpoint, Connection* connection,
                                std::shared_ptr<const HTTPResponse> http_response,
                                std::optional<std::int64_t> pagination_offset_value = std::nullopt,
                                std::optional<CustomFieldTypes> custom_field_types = std::nullopt,
                                const std::vector<std::shared_ptr<projects::Variable>>* variables = nullptr);

  const FieldsEndpoint* fields_endpoint = nullptr;
  std::optional<CustomFieldTypes> custom_field_types;
  std::vector<std::shared_ptr<Field>> field_list;

  // The page's fields, built anew on every call; failures reach the caller.
  [[nodiscard]] std::vector<std::shared_ptr<Field>> get_fields() const;

 private:
  [[nodiscard]] std::shared_ptr<Field> build_field(const Value& obj, const std::optional<std::string>& name,
                                                   const std::optional<std::string>& primary_key) const;
  [[nodiscard]] std::optional<std::string> primary_key_name() const;
};

// The text form the metadata responses give values: text unchanged, an
// integer in decimal digits, None, True and False by name.
[[nodiscard]] std::string metadata_text(const Value& v);

}  // namespace vx::adaptors::api
