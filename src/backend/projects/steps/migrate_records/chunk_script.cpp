// Per-chunk user scripts of a Migrate Records run.
#include "backend/core/errors.hpp"
#include "backend/projects/steps/migrate_records/migrate_records.hpp"

namespace vx::projects {

void MigrateRecords::run_per_chunk_script(const std::string& /*script*/, std::int64_t /*timeout_seconds*/,
                                          const std::vector<RecordPtr>& /*target_records*/,
                                          Execution& /*execution*/, StepExecution& /*step_execution*/,
                                          std::int64_t /*chunk_index*/,
                                          std::optional<std::int64_t> /*total_chunks*/) {
  throw RuntimeError("Per-chunk script failed to launch: per-chunk scripts are not available yet");
}

}  // namespace vx::projects
