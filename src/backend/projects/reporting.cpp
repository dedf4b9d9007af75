/*
 * Maps report levels to names and numbers and decides which per-record rows are kept, each level
 * from 1 to 4 keeping no more than the one before.
 */
#include "backend/projects/reporting.hpp"

#include "backend/core/errors.hpp"
#include "backend/data_model/record.hpp"
#include "backend/projects/steps/migrate_records_report/report.hpp"

namespace vx::projects {

namespace {
// `[[noreturn]]` lets the callers end without a return value.
[[noreturn]] void unknown_level(ReportLevel level) {
  throw ValueError("Unknown report level: " + std::to_string(static_cast<int>(level)));
}
}  // namespace

std::string_view report_level_name(ReportLevel level) {
  switch (level) {
    case ReportLevel::ALL: return "ALL";
    case ReportLevel::ERRORS_WARNINGS_SKIPPED: return "ERRORS_WARNINGS_SKIPPED";
    case ReportLevel::ERRORS_WARNINGS: return "ERRORS_WARNINGS";
    case ReportLevel::ERRORS: return "ERRORS";
  }
  unknown_level(level);
}

std::optional<ReportLevel> report_level_from_number(std::int64_t number) noexcept {
  // Checked before the cast, which would accept 0 or 5 and leave the failure to a later switch.
  if (number < 1 || number > 4) return std::nullopt;
  return static_cast<ReportLevel>(number);
}

bool include_record_status(ReportLevel level, const MigrateRecordsRecordReport& report) {
  const bool error = report.status == RecordStatus::ERROR;
  switch (level) {
    case ReportLevel::ALL: return true;
    case ReportLevel::ERRORS_WARNINGS_SKIPPED:
      // A skipped record without warnings is kept here but dropped at `ERRORS_WARNINGS`.
      return error || report.status == RecordStatus::SKIPPED || report.has_warnings();
    case ReportLevel::ERRORS_WARNINGS: return error || report.has_warnings();
    case ReportLevel::ERRORS: return error;
  }
  unknown_level(level);
}

}  // namespace vx::projects
