#pragma once
// The report of a Migrate Records step's run, made from the step itself.
#include <memory>

#include "backend/projects/steps/migrate_records_report/report.hpp"

namespace vx::projects {

class MigrateRecords;
class StepExecution;

// The names the report copies: the step's connections and tables where it
// has them, and whether it migrates attachments.
[[nodiscard]] ReportStepNames report_step_names(const MigrateRecords& step);

// A new report for one run of `step`, held by `step_execution` and
// completed (its run folder's parent made, the step's names copied).
std::shared_ptr<MigrateRecordsReport> make_migrate_records_report(StepExecution& step_execution,
                                                                  const MigrateRecords& step);

}  // namespace vx::projects
