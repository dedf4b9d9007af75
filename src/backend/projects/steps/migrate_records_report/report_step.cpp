/*
 * Builds the report of one Migrate Records run from its step, in two stages: the step's names are
 * gathered into a plain struct, then the new report is attached to its execution record and
 * completed from that struct.
 */
#include "backend/projects/steps/migrate_records_report/report_step.hpp"

#include "backend/adaptors/connection.hpp"
#include "backend/data_model/table.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/steps/migrate_records/migrate_records.hpp"

namespace vx::projects {

ReportStepNames report_step_names(const MigrateRecords& step) {
  ReportStepNames names;
  if (const auto c = step.source_connection()) names.source_connection_name = c->name;
  if (const auto c = step.target_connection()) names.target_connection_name = c->name;
  if (const auto t = step.source_table()) names.source_table_name = t->name;
  if (const auto t = step.target_table()) names.target_table_name = t->name;
  // Set even when false: an absent value here would mean a step without options.
  names.migrate_attachments = step.options.migrate_attachments;
  return names;
}

std::shared_ptr<MigrateRecordsReport> make_migrate_records_report(StepExecution& step_execution,
                                                                  const MigrateRecords& step) {
  auto report = std::make_shared<MigrateRecordsReport>();
  // Attached before completion: model_post_init receives only the names, so anything it needs of
  // the record must be in place by now.
  step_execution.set_report(report);
  const ReportStepNames names = report_step_names(step);
  report->model_post_init(&names);
  return report;
}

}  // namespace vx::projects
