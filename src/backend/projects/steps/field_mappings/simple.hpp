#pragma once
// The "Simple" mapping: the target field takes, without a formula, the value
// of a source field, of one of the record's mapping variables, of a
// procedure variable, of a JSON path over the record's data, or a constant.
#include <optional>
#include <string>

#include "backend/projects/steps/field_mappings/base.hpp"

namespace vx::jsonpath {
class JsonPath;
}  // namespace vx::jsonpath

namespace vx::projects {

enum class SimpleMappingType { SOURCE_FIELD, VARIABLE, PROCEDURE_VARIABLE, JSON_PATH, CONSTANT_VALUE };

class SimpleMapping final : public FieldMapping {
 public:
  static constexpr std::string_view kTypeName = "Simple";

  std::optional<std::string> source_field;
  std::optional<std::string> variable;
  VariablePtr procedure_variable;  // a stored copy; only its id is used
  std::optional<std::string> json_path;
  Value constant_value;  // in the target type's value form once built
  std::optional<SimpleMappingType> simple_mapping_type;

  // Compiled from `json_path` by model_post_init; none without a path.
  std::shared_ptr<const jsonpath::JsonPath> cached_parsed_path;

  [[nodiscard]] std::string_view type_name() const override { return kTypeName; }
  // Compiles the path (a path the engine refuses fails with its error) and
  // decodes the constant through the target data type. The default value is
  // kept as read.
  void model_post_init() override;
  [[nodiscard]] FieldMappingResponses apply(const std::vector<RecordPtr>& source_records,
                                            const ApplyContext& context) const override;
  // What `apply` gives a source-field mapping whose every record has the
  // field: the values alone, in record order, without a response per record
  // (for callers that read no debug details). False for any other mapping or
  // when a record lacks the field, where `apply` must serve.
  [[nodiscard]] bool source_field_values(const std::vector<RecordPtr>& source_records, std::vector<Value>& values) const;
  // Whether `source_field_values` serves `source_records`: a source-field
  // mapping and every record has the field. Reads the records only.
  [[nodiscard]] bool source_field_everywhere(const std::vector<RecordPtr>& source_records) const;
  [[nodiscard]] bool mapping_variable_is_used(std::string_view variable_name) const override {
    return variable && *variable == variable_name;
  }
  [[nodiscard]] VariableSet uses_variables(const MappingOwner& step) const override;
  [[nodiscard]] SourceFieldSet uses_source_fields(const MappingOwner& step) const override;
  void populate_type_compatibility_issues() override;
  [[nodiscard]] Value serialize_constant_value(const Value& value) const;
  [[nodiscard]] std::string to_string() const override;

  static const model::SchemaBase& model_schema();
};

// "Source Field", "Variable", "Procedure Variable", "JSON Path", "Constant Value".
[[nodiscard]] std::string_view simple_mapping_type_label(SimpleMappingType type);

}  // namespace vx::projects
