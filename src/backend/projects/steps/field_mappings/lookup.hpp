#pragma once
// The "Lookup" mapping: one of the step's lookups finds related records for
// a whole chunk in one fetch, and the target field takes `lookup_field` of
// the record found. The found records stay on each source record (under
// the lookup's name), so a later mapping on the same lookup fetches nothing.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/projects/steps/field_mappings/base.hpp"

namespace vx::projects {

class LookupMapping final : public FieldMapping {
 public:
  static constexpr std::string_view kTypeName = "Lookup";

  std::optional<std::string> lookup_id;
  std::optional<std::string> lookup_field;
  NoMatchAction no_match_action = NoMatchAction::SET_NONE;
  MultiMatchAction multi_match_action = MultiMatchAction::SET_FIRST;
  bool no_match_warning = true;
  bool multi_match_warning = true;

  [[nodiscard]] std::string_view type_name() const override { return kTypeName; }
  // The step's first lookup with `lookup_id`, resolved at every access.
  [[nodiscard]] std::shared_ptr<lookup::Lookup> lookup() const;
  // The former name of lookup().
  [[nodiscard]] std::shared_ptr<lookup::Lookup> related_record() const { return lookup(); }

  [[nodiscard]] FieldMappingResponses apply(const std::vector<RecordPtr>& source_records,
                                            const ApplyContext& context) const override;
  [[nodiscard]] bool mapping_variable_is_used(std::string_view variable_name) const override;
  [[nodiscard]] VariableSet uses_variables(const MappingOwner& step) const override;
  [[nodiscard]] SourceFieldSet uses_source_fields(const MappingOwner& step) const override;
  // Lookup mappings reading through the same connection never share a group.
  [[nodiscard]] bool can_run_concurrently_with(const FieldMapping& other) const override;
  // "<lookup name> / <lookup field>" ("Undefined" without a lookup).
  [[nodiscard]] std::string to_string() const override;

  [[nodiscard]] FieldMappingResponsePtr handle_no_match(Record& source_record, Logging* logger,
                                                        Value& debug_details) const;
  [[nodiscard]] FieldMappingResponsePtr handle_multi_match(Record& source_record,
                                                           const std::vector<RecordPtr>& match_records,
                                                           Logging* logger, Value& debug_details) const;

  static const model::SchemaBase& model_schema();
};

}  // namespace vx::projects
