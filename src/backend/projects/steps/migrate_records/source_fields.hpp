#pragma once
// Which source fields a Migrate Records run extracts: the source table's
// primary key and exactly the fields that the step's mappings (those of the
// target fields and of the mapping variables) and its custom-dictionary
// output variables read. Worked out once per run.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/projects/steps/field_mappings/base.hpp"

namespace vx::projects {

class MigrateRecords;

// The source field named by an output variable's calculation of the form
// "__custom_dict__<source>__<target>" (angle brackets included, more text
// may follow); none for any other calculation.
[[nodiscard]] std::optional<std::string> custom_dict_source_field(std::string_view calculation);
// Both names of such a calculation: (source field, target field).
[[nodiscard]] std::optional<std::pair<std::string, std::string>> custom_dict_fields(std::string_view calculation);

// The names to extract, each once, in no particular order. `primary_key`
// is the source table's key field (none: the table declares no key, and no
// name stands in for it); `mappings` are read through `owner`.
[[nodiscard]] std::vector<std::string> source_fields_to_extract(const std::optional<std::string>& primary_key,
                                                                const std::vector<FieldMappingPtr>& mappings,
                                                                const MappingOwner& owner,
                                                                const VariableList& output_variables);

// The same for a step: its source table's key, its combined field
// mappings and its output variables.
[[nodiscard]] std::vector<std::string> source_fields_to_extract(const MigrateRecords& step);

}  // namespace vx::projects
