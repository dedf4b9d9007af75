#pragma once
// Per-record debug information of a Migrate Records run, kept on the
// record's report at the run's DEBUG level. Deliberately minimal: the
// key-mapping entry the key-mapping upsert fills. The full report module
// replaces this file; keep the fields.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vx::projects {

struct KeyMappingDebugEntry {
  std::vector<std::pair<std::string, std::optional<std::string>>> key_fields;
  std::int64_t match_count = 0;
  std::string action_taken;
  std::string reason;
  std::optional<std::string> existing_record_id;
  std::optional<std::vector<std::string>> multiple_match_ids;
};

struct RecordDebugInfo {
  std::optional<KeyMappingDebugEntry> key_mapping;
};

}  // namespace vx::projects
