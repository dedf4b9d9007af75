#pragma once
// The "ID" mapping: a formula gives each source record's identifier (or a
// list of them), one of the project's table correlations translates all
// identifiers of a chunk in one call, and the target field takes a field of
// the matching target record.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/formula/expression.hpp"
#include "backend/projects/steps/field_mappings/base.hpp"

namespace vx::projects {

class TableCorrelation;

class IDMapping final : public FieldMapping {
 public:
  static constexpr std::string_view kTypeName = "ID";

  std::optional<std::string> table_correlation_id;
  formula::ExpressionRecord source_expression;
  std::optional<std::string> target_field_name;
  NoMatchAction no_match_action = NoMatchAction::SET_NONE;
  MultiMatchAction multi_match_action = MultiMatchAction::SET_FIRST;
  bool no_match_warning = true;
  bool multi_match_warning = true;

  // Built from `source_expression` by model_post_init.
  std::shared_ptr<const formula::Expression> source_expression_instance;

  [[nodiscard]] std::string_view type_name() const override { return kTypeName; }
  void model_post_init() override;
  // The project's correlation with `table_correlation_id`, resolved at every
  // access; none without an id, a step, a project or a match.
  [[nodiscard]] std::shared_ptr<TableCorrelation> table_correlation() const;

  [[nodiscard]] FieldMappingResponses apply(const std::vector<RecordPtr>& source_records,
                                            const ApplyContext& context) const override;
  [[nodiscard]] bool mapping_variable_is_used(std::string_view variable_name) const override;
  [[nodiscard]] VariableSet uses_variables(const MappingOwner& step) const override;
  [[nodiscard]] SourceFieldSet uses_source_fields(const MappingOwner& step) const override;
  // No later mapping shares an ID mapping's group.
  [[nodiscard]] bool can_run_concurrently_with(const FieldMapping& /*other*/) const override { return false; }
  // "ID Mapping: <source table> -> <target table>", or "ID Mapping: (no
  // correlation selected)".
  [[nodiscard]] std::string to_string() const override;

  [[nodiscard]] FieldMappingResponsePtr handle_no_match(Record& source_record, Logging* logger,
                                                        const Value& source_value, Value& debug_details) const;
  [[nodiscard]] FieldMappingResponsePtr handle_multi_match(Record& source_record,
                                                           const std::vector<RecordPtr>& match_records,
                                                           Logging* logger, Value& debug_details) const;

  static const model::SchemaBase& model_schema();
};

// The `target_field_name` of every ID mapping among `mappings` that uses
// the correlation `correlation_id`, once each (what a step reports through
// Step::correlation_target_fields).
[[nodiscard]] std::vector<std::string> id_mapping_target_fields(const std::vector<FieldMappingPtr>& mappings,
                                                                std::string_view correlation_id);

}  // namespace vx::projects
