#pragma once
// The variables an endpoint offers to the formulas and <name> placeholders
// written against it, as formula editors list them: one `VariableInfo` per
// variable. The shared entries below are created once and every catalogue
// that lists one hands out that same record.
//
// `EndpointParameter` is a parameter an endpoint declares for its callers:
// a variable (its default value among its fields) with a description.
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/model.hpp"
#include "backend/core/value.hpp"
#include "backend/projects/variables.hpp"

namespace vx::adaptors::api {

// Entries are constants of the program: `data_type` is the name of one of
// the data types ("string", "integer", ...).
struct VariableInfo {
  std::string_view name;
  std::string_view data_type;
  std::string_view description;

  // {"name": ..., "data_type": {"name": "<type>"}, "description": ...}
  [[nodiscard]] Value to_json() const;
};

using VariableCatalogue = std::vector<const VariableInfo*>;
// The catalogue's entries in JSON, in order.
[[nodiscard]] Value catalogue_json(const VariableCatalogue& catalogue);
[[nodiscard]] std::vector<std::string> catalogue_names(const VariableCatalogue& catalogue);

// The shared catalogue entries.
inline constexpr VariableInfo VAR_TYPE{"type", "string", "The content type of the response (e.g. 'application/json')."};
inline constexpr VariableInfo VAR_JSON{"json", "other", "The response body parsed as a JSON object."};
inline constexpr VariableInfo VAR_TABLE_NAME{"table_name", "string", "The name of the table."};
inline constexpr VariableInfo VAR_TABLE_ID{"table_id", "string", "The unique identifier of the table."};
inline constexpr VariableInfo VAR_PRIMARY_KEY_FIELD_NAME{"primary_key_field_name", "string",
                                                         "The name of the primary key field on the table."};
inline constexpr VariableInfo VAR_ITEM{"item", "other", "The current record item being processed from the response."};
inline constexpr VariableInfo VAR_EXTRACT_QUERY{"extract_query", "string",
                                                "The query string built by the query language for filtering records."};
inline constexpr VariableInfo VAR_PAGINATION_OFFSET{"pagination_offset", "integer",
                                                    "The current pagination offset (number of records to skip)."};
inline constexpr VariableInfo VAR_PAGINATION_PAGE_INDEX{"pagination_page_index", "integer",
                                                        "The current page index for paginated requests."};
inline constexpr VariableInfo VAR_PAGINATION_PAGE_SIZE{"pagination_page_size", "integer",
                                                       "The number of records per page for paginated requests."};
inline constexpr VariableInfo VAR_ID{"id", "string", "The primary key value of the record."};
inline constexpr VariableInfo VAR_WRITABLE_RECORD_DATA{"writable_record_data", "other",
                                                       "The formatted record data ready to be sent to the API."};
inline constexpr VariableInfo VAR_WRITABLE_RECORD_DATA_JSON{"writable_record_data_json", "string",
                                                            "The writable record data serialised as a JSON string."};
inline constexpr VariableInfo VAR_USERNAME{"username", "string", "The username credential."};
inline constexpr VariableInfo VAR_PASSWORD{"password", "string", "The password credential."};

// The members of `new_variables`, in order, whose name no member of
// `existing_variables` has (names compared exactly). Used where variables
// from user data join a request's own, so a user value never replaces an
// endpoint's variable of the same name.
[[nodiscard]] std::vector<projects::VariablePtr> non_colliding(const std::vector<projects::VariablePtr>& new_variables,
                                                               const std::vector<projects::VariablePtr>& existing_variables);

// A variable plus a description; its JSON is the variable's with
// "description" added last.
struct EndpointParameter {
  projects::VariablePtr variable;
  std::string description;

  [[nodiscard]] Value to_json() const;
  // ModelValidationError for an invalid variable or a missing description.
  [[nodiscard]] static EndpointParameter from_json(const Value& v);
};

}  // namespace vx::adaptors::api

namespace vx::model {

template <class X, class Enable>
struct Codec;

template <>
struct Codec<adaptors::api::EndpointParameter, void> {
  // A variable's keys and its description.
  static Value json_schema(JsonSchemaBuilder& b);
  static bool read(const Value& v, adaptors::api::EndpointParameter& out, ReadContext& ctx);
  static Value write(const adaptors::api::EndpointParameter& p) { return p.to_json(); }
};

}  // namespace vx::model
