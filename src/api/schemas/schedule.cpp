/*
 * Works out the derived state of a schedule and publishes it as computed fields beside the stored
 * ones. needs_refresh builds on is_complete, so a change to what counts as complete also changes
 * which schedules ask for fresh data. project_path_exists looks at the file system on every call,
 * so its answer can change while the object does not.
 */
#include "api/schemas/schedule.hpp"

#include <filesystem>
#include <system_error>

#include "backend/core/model_schema.hpp"

namespace vx::api::schemas {

namespace {

// Only the two kinds of schedule the run route makes.
model::Check single_or_repeated() {
  // None passes because schedule_type is optional. The match is exact, so "Single" is refused.
  return model::Check{[](const Value& v) -> std::optional<model::CheckFailure> {
    if (v.is_none() || (v.is_string() && (v.as_string() == "single" || v.as_string() == "repeated"))) {
      return std::nullopt;
    }
    return model::CheckFailure{"Input should be 'single' or 'repeated'", "literal_error"};
  }};
}

}  // namespace

bool Schedule::is_complete() const {
  const bool has_run = last_run.has_value();
  // An unset optional never equals a text, so a schedule without a type falls through to the final
  // false.
  if (schedule_type == "single") return has_run;
  // active is an optional bool, so the comparison with true is needed: a bare test would take a
  // held false for true. With a last run and no next run, active true gives complete, while false
  // or unset does not.
  if (schedule_type == "repeated") return has_run && !next_run && active == true;
  return false;
}

// For an active schedule with no next run, the answer turns on the last run: without one this is
// true, and once there is one, a single or repeated schedule is complete and this turns false.
// Without a type it stays true.
bool Schedule::needs_refresh() const { return active == true && !is_complete() && !next_run; }

bool Schedule::project_path_exists() const {
  if (!project_path) return false;
  std::error_code ec;
  // The error_code overload makes a failed lookup return false instead of throwing.
  return std::filesystem::is_directory(*project_path, ec);
}

const model::SchemaBase& Schedule::model_schema() {
  using C = Schedule;
  static const auto& schema =
      model::Schema<C>::define("Schedule")
          .field("deployment_id", &C::deployment_id).required().describe("Prefect deployment ID")
          .field("deployment_name", &C::deployment_name).describe("Prefect deployment name")
          .field("project_id", &C::project_id).describe("Unique ID of the VXN project")
          .field("project_path", &C::project_path).describe("Path to the VXN project")
          .field("procedure_id", &C::procedure_id).required().describe("ID of the scheduled procedure")
          .field("project_name", &C::project_name).describe("Name of the project")
          .field("procedure_name", &C::procedure_name).describe("Name of the scheduled procedure")
          .field("active", &C::active).describe("Whether the deployment is active")
          .field("next_run", &C::next_run).describe("Next scheduled execution time")
          .field("last_run", &C::last_run).describe("Last execution time")
          .field("rrule", &C::rrule).describe("RRule string for the schedule")
          .field("timezone", &C::timezone).describe("Schedule timezone")
          .field("work_pool_name", &C::work_pool_name).describe("Prefect work pool name")
          .field("created_at", &C::created_at).describe("When the deployment was created")
          .field("schedule_type", &C::schedule_type)
          .check(single_or_repeated())
          .describe("Type of schedule: 'single' or 'repeated'")
          .field("hidden", &C::hidden).describe("Whether the schedule is hidden from the UI")
          .computed("is_complete", [](const C& s) { return Value(s.is_complete()); })
          .computed("needs_refresh", [](const C& s) { return Value(s.needs_refresh()); })
          .computed("project_path_exists", [](const C& s) { return Value(s.project_path_exists()); });
  return schema;
}

}  // namespace vx::api::schemas
