#pragma once
// One schedule as the API shows it: a procedure of a project that the
// outside orchestrator starts by a recurrence rule through a deployment,
// joined with that deployment's live data. A response body only.
#include <optional>
#include <string>

#include "backend/core/model.hpp"
#include "backend/core/temporal.hpp"

namespace vx::api::schemas {

// Schedule information combining VXN procedure linkage with live Prefect
// deployment data.
struct Schedule {
  std::string deployment_id;
  std::optional<std::string> deployment_name;
  std::optional<std::string> project_id;
  std::optional<std::string> project_path;
  std::string procedure_id;
  std::optional<std::string> project_name;
  std::optional<std::string> procedure_name;
  std::optional<bool> active;
  std::optional<DateTime> next_run;
  std::optional<DateTime> last_run;
  std::optional<std::string> rrule;
  std::optional<std::string> timezone;
  std::optional<std::string> work_pool_name;
  std::optional<DateTime> created_at;
  std::optional<std::string> schedule_type;  // "single" or "repeated"
  bool hidden = false;

  // Whether every run of the schedule has finished: a single schedule once
  // it has run; a repeated one once it has run, has no next run and is
  // still active (a paused one is only inactive). Without a type, never.
  [[nodiscard]] bool is_complete() const;
  // Active, not complete, and no next run known: the orchestrator's data
  // should be read again.
  [[nodiscard]] bool needs_refresh() const;
  // Whether `project_path` names an existing folder (links followed; a path
  // that cannot be examined counts as missing).
  [[nodiscard]] bool project_path_exists() const;

  static const model::SchemaBase& model_schema();
};

}  // namespace vx::api::schemas
