#pragma once
// The union of field-mapping kinds: a stored mapping is read back as the
// kind its `type_name` names, exactly ("Formula", "ID", "Lookup", "Match",
// "Simple"; letter case counts), and written as the object of its own kind.
//
// The ID and Lookup kinds are not built yet: they read as placeholders that
// keep the stored object, write it back unchanged, use no variable or field
// and refuse to be applied.
#include <string>
#include <string_view>

#include "backend/projects/steps/field_mappings/base.hpp"

namespace vx::projects {

// The five tags in union order.
[[nodiscard]] const std::vector<std::string_view>& field_mapping_type_names();

// A stored mapping read through the union (construction step included);
// ModelValidationError when the tag is missing or unknown, a field is
// invalid, or the construction step fails.
[[nodiscard]] FieldMappingPtr read_field_mapping(const Value& v);
// The mapping's stored object.
[[nodiscard]] Value write_field_mapping(const FieldMapping& mapping);

// A mapping kind that is not available yet (ID, Lookup).
class PlaceholderMapping final : public FieldMapping {
 public:
  explicit PlaceholderMapping(std::string_view type_name) : type_name_(type_name) {}

  [[nodiscard]] std::string_view type_name() const override { return type_name_; }
  // Keeps the stored object as read: nothing is decoded.
  void model_post_init() override {}
  // RuntimeError "Field mapping type '<type_name>' is not available in this
  // version (target field '<target_field>')."
  [[nodiscard]] FieldMappingResponses apply(const std::vector<RecordPtr>& source_records,
                                            const ApplyContext& context) const override;
  [[nodiscard]] bool mapping_variable_is_used(std::string_view) const override { return false; }
  [[nodiscard]] VariableSet uses_variables(const MappingOwner&) const override { return {}; }
  [[nodiscard]] SourceFieldSet uses_source_fields(const MappingOwner&) const override { return {}; }
  [[nodiscard]] std::string to_string() const override { return type_name_ + " mapping"; }

  Value stored = Value::map();

 private:
  std::string type_name_;
};

}  // namespace vx::projects
