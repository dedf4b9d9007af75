#pragma once
// The per-record debug information of a Migrate Records run at the DEBUG log
// level: for every mapping applied to a record the value produced and how,
// the key-mapping decision, the attachments' outcomes and the record's share
// of the step's output variables. It hangs on the record reports of a
// chunk's records while the chunk is processed, and a report row carries the
// combination of the source's and the target's into the report file.
//
// Every record here is written with all of its fields, in declared order
// (absent values as null, empty lists as []), and read back with validation.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/core/model.hpp"
#include "backend/core/value.hpp"

namespace vx::projects {

class Execution;

// Name -> value, in order (the JSON object's key order).
template <class X>
using DebugMap = std::vector<std::pair<std::string, X>>;

struct DebugStep {
  std::string description;
  static const model::SchemaBase& model_schema();
  friend bool operator==(const DebugStep&, const DebugStep&) = default;
};

struct LookupDebugInfo {
  std::string lookup_name;
  std::string lookup_type = "lookup";  // "lookup", "source_correlation", "target_correlation"
  std::optional<DebugMap<Value>> query_params;
  std::int64_t match_count = 0;
  bool cache_hit = false;
  std::optional<std::int64_t> cache_size;
  static const model::SchemaBase& model_schema();
  friend bool operator==(const LookupDebugInfo&, const LookupDebugInfo&) = default;
};

struct ParentCorrelationDebugInfo {
  std::string correlation_name;
  std::optional<std::string> parent_source_id;
  bool cache_hit = false;
  std::optional<std::int64_t> cache_size;
  std::int64_t match_count = 0;
  static const model::SchemaBase& model_schema();
  friend bool operator==(const ParentCorrelationDebugInfo&, const ParentCorrelationDebugInfo&) = default;
};

// What a lookup or ID mapping adds to its entry: which lookup or table
// correlation it used and what each of their searches found.
struct FieldMappingRelations {
  std::optional<std::string> lookup_name;
  std::optional<std::string> lookup_field;
  std::optional<std::string> correlation_name;
  std::optional<std::string> correlation_source_expression;
  std::optional<LookupDebugInfo> lookup_debug;
  std::optional<LookupDebugInfo> correlation_source_lookup;
  std::optional<LookupDebugInfo> correlation_target_lookup;
  std::vector<ParentCorrelationDebugInfo> parent_correlations;
  friend bool operator==(const FieldMappingRelations&, const FieldMappingRelations&) = default;
};

struct FieldMappingDebugEntry {
  std::string field_name;
  std::string mapping_type;
  std::int64_t group_index = 0;
  std::optional<std::string> result_value;
  std::vector<DebugStep> steps;
  std::optional<std::string> formula;

  FieldMappingDebugEntry() = default;
  FieldMappingDebugEntry(const FieldMappingDebugEntry& other);
  FieldMappingDebugEntry& operator=(const FieldMappingDebugEntry& other);
  FieldMappingDebugEntry(FieldMappingDebugEntry&&) noexcept = default;
  FieldMappingDebugEntry& operator=(FieldMappingDebugEntry&&) noexcept = default;
  ~FieldMappingDebugEntry() = default;

  // The lookup and correlation parts, none for the other mappings. A
  // chunk's records hold an entry for each of their mappings while the
  // chunk is processed, and most mappings read a field or compute a value:
  // kept out of line, these parts cost such an entry one pointer.
  [[nodiscard]] const FieldMappingRelations* relations() const noexcept { return relations_.get(); }
  // The parts to fill, made empty the first time.
  FieldMappingRelations& relations_to_fill();

  static const model::SchemaBase& model_schema();
  friend bool operator==(const FieldMappingDebugEntry& a, const FieldMappingDebugEntry& b);

 private:
  std::unique_ptr<FieldMappingRelations> relations_;
};

// Filled by the key-mapping upsert for every record it decides on.
struct KeyMappingDebugEntry {
  DebugMap<std::optional<std::string>> key_fields;
  std::int64_t match_count = 0;
  std::string action_taken;
  std::string reason;
  std::optional<std::string> existing_record_id;
  std::optional<std::vector<std::string>> multiple_match_ids;
  static const model::SchemaBase& model_schema();
  friend bool operator==(const KeyMappingDebugEntry&, const KeyMappingDebugEntry&) = default;
};

struct AttachmentDebugEntry {
  std::string file_name;
  std::optional<std::int64_t> file_size;
  std::optional<std::string> file_type;
  std::string status;
  std::optional<std::string> reason;
  std::optional<std::string> matched_target_attachment;
  static const model::SchemaBase& model_schema();
  friend bool operator==(const AttachmentDebugEntry&, const AttachmentDebugEntry&) = default;
};

struct OutputVariableDebugEntry {
  std::string variable_name;
  std::string calculation;
  std::optional<std::string> contributed_value;
  static const model::SchemaBase& model_schema();
  friend bool operator==(const OutputVariableDebugEntry&, const OutputVariableDebugEntry&) = default;
};

struct RecordDebugInfo {
  std::vector<FieldMappingDebugEntry> field_mappings;
  std::optional<KeyMappingDebugEntry> key_mapping;
  std::vector<AttachmentDebugEntry> attachments;
  std::vector<OutputVariableDebugEntry> output_variables;
  static const model::SchemaBase& model_schema();
  friend bool operator==(const RecordDebugInfo&, const RecordDebugInfo&) = default;
};
using RecordDebugInfoPtr = std::shared_ptr<RecordDebugInfo>;

// Whether a run captures debug information: only when its log level is
// exactly DEBUG (never without a run).
[[nodiscard]] bool captures_debug_info(const Execution* execution);

// The compact JSON form: no whitespace between tokens, non-ASCII as UTF-8.
[[nodiscard]] std::string debug_info_to_json(const RecordDebugInfo& info);
// Reads the JSON form; throws ValueError (a JSON or validation error).
[[nodiscard]] RecordDebugInfo debug_info_from_json(std::string_view text);

// The field-mapping entries of one record in the order the report shows
// them: by group, then by field name ignoring case, otherwise as collected.
void sort_field_mapping_entries(std::vector<FieldMappingDebugEntry>& entries);

}  // namespace vx::projects
