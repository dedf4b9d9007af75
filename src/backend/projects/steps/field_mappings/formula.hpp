#pragma once
// The "Formula" mapping: the target field takes the result of a formula
// evaluated on each source record, with the record's mapping variables and
// the procedure's variables in view (a procedure variable wins over a
// record variable of the same name).
#include <memory>
#include <string>

#include "backend/projects/steps/field_mappings/base.hpp"

namespace vx::formula {
class Expression;
}  // namespace vx::formula

namespace vx::projects {

class FormulaMapping final : public FieldMapping {
 public:
  static constexpr std::string_view kTypeName = "Formula";

  std::string expression;
  // Built from `expression` by model_post_init and only there: a later
  // change of `expression` is seen by the analysis at once, by `apply` only
  // once the mapping is built again.
  std::shared_ptr<const formula::Expression> expression_instance;

  [[nodiscard]] std::string_view type_name() const override { return kTypeName; }
  // Builds the formula object. The default value is kept as given: it is
  // not decoded through the target data type.
  void model_post_init() override;
  [[nodiscard]] FieldMappingResponses apply(const std::vector<RecordPtr>& source_records,
                                            const ApplyContext& context) const override;
  // The name stands in `expression` as a whole word.
  [[nodiscard]] bool variable_is_used(std::string_view variable_name) const;
  [[nodiscard]] bool mapping_variable_is_used(std::string_view variable_name) const override {
    return variable_is_used(variable_name);
  }
  [[nodiscard]] VariableSet uses_variables(const MappingOwner& step) const override;
  [[nodiscard]] SourceFieldSet uses_source_fields(const MappingOwner& step) const override;
  [[nodiscard]] std::string to_string() const override { return expression; }

  static const model::SchemaBase& model_schema();
};

}  // namespace vx::projects
