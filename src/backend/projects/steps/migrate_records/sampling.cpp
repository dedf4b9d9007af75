// Sampling validation of the records a Migrate Records chunk wrote.
#include "backend/projects/steps/migrate_records/migrate_records.hpp"

namespace vx::projects {

// Not checked yet: the chunk's reports stay as the write left them.
void MigrateRecords::validate_sampling_target(const std::vector<RecordPtr>& /*target_records*/,
                                              Execution& /*execution*/, StepExecution& /*step_execution*/) {}

bool MigrateRecords::values_match(const Value& value1, const Value& value2, bool /*treat_null_as_empty*/) {
  return value1 == value2;
}

}  // namespace vx::projects
