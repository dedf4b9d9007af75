#pragma once
// The union of field-mapping kinds: a stored mapping is read back as the
// kind its `type_name` names, exactly ("Formula", "ID", "Lookup", "Match",
// "Simple"; letter case counts), and written as the object of its own kind.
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

}  // namespace vx::projects
