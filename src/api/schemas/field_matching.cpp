/*
 * Sets the shape and limits of a field-matching request. The two map members are plain Value
 * objects, whose C++ type says nothing about their content, so the schema adds a hand-written JSON
 * type and a check for each. Both checks go through map_problem, which gives them the same
 * wording.
 */
#include "api/schemas/field_matching.hpp"

#include "backend/core/model_schema.hpp"

namespace vx::api::schemas {

namespace {

// A map from text to anything, or (with `of_maps`) to maps.
std::optional<std::string> map_problem(const Value& v, bool of_maps) {
  // The outer value is tested first because as_map below needs a map. An empty map passes in both
  // modes.
  if (!v.is_map()) return "Input should be a valid dictionary";
  if (!of_maps) return std::nullopt;
  for (const auto& [key, entry] : v.as_map()) {
    // One bad entry refuses the whole map, and the text does not name its key: {"a": {}, "b": 1}
    // fails at "b" with the same message as a value that is no map.
    if (!entry.is_map()) return "Input should be a valid dictionary";
  }
  return std::nullopt;
}

}  // namespace

const model::SchemaBase& FieldMatchRequest::model_schema() {
  using C = FieldMatchRequest;
  static const auto& schema =
      model::Schema<C>::define("FieldMatchRequest")
          .field("step_data", &C::step_data).required()
          .describe("Step data dictionary containing connection IDs and table names")
          .described_as([](model::JsonSchemaBuilder&) { return model::detail::json_type("object"); })
          .check(model::Check{[](const Value& v) -> std::optional<model::CheckFailure> {
            if (auto p = map_problem(v, false)) return model::CheckFailure{*p, "dict_type"};
            return std::nullopt;
          }})
          .field("connection_dict", &C::connection_dict).required()
          .describe("Project connection dictionary mapping connection IDs to project_connection IDs")
          .described_as([](model::JsonSchemaBuilder&) {
            // Has to agree with the check below, which passes true for of_maps: the description
            // promises a map of objects and the check enforces it.
            return model::detail::json_map_of(model::detail::json_type("object"));
          })
          .check(model::Check{[](const Value& v) -> std::optional<model::CheckFailure> {
            if (auto p = map_problem(v, true)) return model::CheckFailure{*p, "dict_type"};
            return std::nullopt;
          }})
          .field("target_field_names", &C::target_field_names).required()
          .describe("Target field names to find matches for")
          .field("type_conversion", &C::type_conversion)
          .describe("Type matching strictness: exact, compatible or any")
          .described_as([](model::JsonSchemaBuilder&) {
            return model::detail::json_enum({"exact", "compatible", "any"});
          })
          .check(model::Check{[](const Value& v) -> std::optional<model::CheckFailure> {
            // The comparison is exact and case-sensitive, so "Exact" is refused. A new strictness
            // word has to be added here, in the enum above and in the message below.
            if (v.is_string() && (v.as_string() == "exact" || v.as_string() == "compatible" || v.as_string() == "any")) {
              return std::nullopt;
            }
            return model::CheckFailure{"Input should be 'exact', 'compatible' or 'any'", "literal_error"};
          }})
          .field("threshold", &C::threshold).describe("Minimum similarity score (0-100)")
          .check(model::ge(0)).check(model::le(100));
  return schema;
}

}  // namespace vx::api::schemas
