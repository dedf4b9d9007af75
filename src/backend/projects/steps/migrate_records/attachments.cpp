// Attachment migration of a Migrate Records chunk.
#include "backend/projects/steps/migrate_records/migrate_records.hpp"

namespace vx::projects {

// Not moved yet: a run with attachment migration on copies the records only.
void MigrateRecords::migrate_attachments(const std::vector<RecordPtr>& /*target_records*/,
                                         StepExecution& /*step_execution*/, Execution& /*execution*/,
                                         const ConnectionThreads* /*allocation*/) {}

}  // namespace vx::projects
