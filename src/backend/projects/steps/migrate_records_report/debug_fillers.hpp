#pragma once
// The run's side of debug information: where each part is put on a record's
// report while a chunk is processed, and what a record contributes to the
// step's output variables. Callers check captures_debug_info first; nothing
// here is called at other log levels.
#include <optional>
#include <string>
#include <vector>

#include "backend/data_model/record.hpp"
#include "backend/projects/steps/migrate_records_report/debug_info.hpp"

namespace vx::projects {

// The record report's debug information, an empty one put in first when the
// slot holds none.
RecordDebugInfo& debug_info_slot(RecordReport& report);

// The end of a chunk's target-record build: the record's mapping entries,
// sorted, as a fresh value in its slot (whatever the slot held is dropped).
void set_field_mapping_debug_info(Record& source_record, std::vector<FieldMappingDebugEntry> entries);

// What a written record pair contributes to an output variable with this
// calculation, as text ("None" for a value that is none or missing); none
// when it contributes nothing. `source_key` and `target_key` are the
// primary-key field names of the step's source and target tables.
[[nodiscard]] std::optional<std::string> output_variable_contribution(const std::string& calculation,
                                                                      const Record& source_record,
                                                                      const Record& target_record,
                                                                      const std::optional<std::string>& source_key,
                                                                      const std::optional<std::string>& target_key);

// An output variable as the debug entries need it.
struct OutputVariableFacts {
  std::string name;
  std::string calculation;
};

// The output-variable entries of one written record pair, put on the target
// record's report when there is at least one.
void add_output_variable_debug_entries(const Record& source_record, Record& target_record,
                                       const std::vector<OutputVariableFacts>& variables,
                                       const std::optional<std::string>& source_key,
                                       const std::optional<std::string>& target_key);

}  // namespace vx::projects
