#pragma once
// How a mapping result becomes a debug entry: the value's shortened
// printable form, and the result's debug details told as numbered steps.
// Pure functions of their arguments; nothing is cached between calls.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/value.hpp"
#include "backend/projects/steps/migrate_records_report/debug_info.hpp"

namespace vx::projects {

class FieldMapping;

// Longest printable form shown before it is cut and "..." appended.
inline constexpr std::size_t kLogValueLimit = 200;

// The value's repr, cut to its first 200 code points followed by "..." when
// longer. A large value's repr is built only as far as the cut shows.
[[nodiscard]] std::string log_value(const Value& value);

// The calculation behind a result, from its debug details (None or a map).
// `type_name` is the mapping's kind; the details alone decide the steps.
[[nodiscard]] std::vector<DebugStep> build_debug_steps(const Value& details, std::string_view type_name);

// The entry of one mapping (or mapping variable) applied to one record.
// `field_mapping` may be null (a mapping variable without a mapping).
[[nodiscard]] FieldMappingDebugEntry build_field_mapping_entry(std::int64_t group_index, const std::string& field_name,
                                                               const std::string& type_name, const Value& value,
                                                               const Value& details,
                                                               const FieldMapping* field_mapping);

}  // namespace vx::projects
