#pragma once
// How much of a Migrate Records step's per-record report a run keeps: every
// row, or only the rows of records that failed, were skipped or were warned
// about. The counters of a report always cover every record.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vx::projects {

struct MigrateRecordsRecordReport;

// Stored in the execution settings as its number.
enum class ReportLevel : int { ALL = 1, ERRORS_WARNINGS_SKIPPED = 2, ERRORS_WARNINGS = 3, ERRORS = 4 };

// "ALL", "ERRORS", ...; throws ValueError "Unknown report level: <level>"
// for a value outside the four.
[[nodiscard]] std::string_view report_level_name(ReportLevel level);
// The member of a stored number; nullopt outside 1..4.
[[nodiscard]] std::optional<ReportLevel> report_level_from_number(std::int64_t number) noexcept;

// Whether the row of `report` belongs in the report file at `level`.
// Throws ValueError "Unknown report level: <level>" for a value outside the
// four members.
[[nodiscard]] bool include_record_status(ReportLevel level, const MigrateRecordsRecordReport& report);

}  // namespace vx::projects
