#pragma once
// The records the API gives the frontend for runs: one row of the
// executions lists, also the answer of a started run (`ExecutionSummary`),
// and one page of rows with the total (`ExecutionSummaryPage`). Response
// bodies only. Four fields are worked out from the disk each time a row is
// written: whether the run and project folders exist, the run's log file,
// and whether the run folder holds a report.
#include <optional>
#include <string>
#include <vector>

#include "backend/core/model.hpp"
#include "backend/core/temporal.hpp"
#include "backend/core/value.hpp"
#include "backend/core/value_map.hpp"

namespace vx::api::schemas {

struct ExecutionSummary {
  std::string flow_run_id;
  std::string deployment_id;
  std::string deployment_name;
  std::optional<std::string> project_id;
  std::string project_name;
  std::string project_path;
  std::string procedure_name;
  std::string procedure_id;
  std::optional<std::string> execution_name;
  std::optional<std::string> execution_path;
  std::string execution_type;                // "immediate" or "scheduled"
  std::optional<std::string> schedule_type;  // "single", "repeated"
  std::string status;
  std::optional<std::string> message;
  // "user_cancelled", "schedule_deactivated", "concurrency_limit"
  std::optional<std::string> cancellation_reason;
  std::optional<std::string> created_at;
  std::optional<std::string> start_time;
  std::optional<std::string> end_time;
  std::optional<std::string> expected_start_time;
  std::optional<Duration> total_run_time;
  std::optional<double> vx_duration_seconds;
  std::vector<std::string> tags;

  // Builds a row from named values, one per stored field (a missing
  // optional takes its default; other keys are ignored). Throws
  // model::ModelValidationError naming every field that is missing, null
  // where it is required, of the wrong type, or outside its set of texts.
  [[nodiscard]] static ExecutionSummary from_fields(const ValueMap& fields);

  // Computed, never failing: a path that cannot be examined counts as missing.
  [[nodiscard]] bool execution_path_exists() const;
  [[nodiscard]] bool project_path_exists() const;
  [[nodiscard]] std::optional<std::string> log_path() const;
  [[nodiscard]] bool has_reports() const;

  // The 22 stored keys in order, then the 4 computed ones.
  [[nodiscard]] Value to_value() const;
  static const model::SchemaBase& model_schema();
};

struct ExecutionSummaryPage {
  std::vector<ExecutionSummary> executions;
  std::int64_t total_count = 0;

  [[nodiscard]] Value to_value() const;
  static const model::SchemaBase& model_schema();
};

}  // namespace vx::api::schemas
