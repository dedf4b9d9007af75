#pragma once
// ScheduleService: the schedules of container mode. A schedule is not a
// file of ours but a deployment of the outside orchestrator that starts one
// procedure by a recurrence rule; the service reaches it only through the
// execution engine's deployment operations, keeps nothing between calls and
// never asks which mode the process runs in (on the desktop the engine finds
// no deployment and changes nothing).
#include <optional>
#include <string>
#include <vector>

#include "api/schemas/schedule.hpp"
#include "backend/core/temporal.hpp"

namespace vx::api {

// The listing's filters; an empty text counts as not given, and every
// filter given applies.
struct ScheduleFilter {
  std::optional<std::string> deployment_id{};
  std::optional<std::string> procedure_id{};
  std::optional<std::string> project_path{};
  std::optional<std::string> project_id{};
  // Load the projects (and their connections) again first.
  bool force_fetch = false;
};

// The tag that hides a schedule from the frontend's lists.
inline constexpr const char* HIDDEN_TAG = "vx_hidden";

class ScheduleService {
 public:
  explicit ScheduleService(std::string deployment_id) : deployment_id(std::move(deployment_id)) {}

  // Every deployment marked as a schedule that passes the filters, joined
  // with its loaded project and procedure and its next and last run times,
  // in the orchestrator's order. Loads the projects first when none are
  // loaded (or `force_fetch`); a failure there reaches the caller. A failure
  // while reading deployments or building a record is logged ("Error
  // fetching schedules: <e>") and the schedules built before it returned.
  [[nodiscard]] static std::vector<schemas::Schedule> get_schedules_filtered(const ScheduleFilter& filter = {});
  // The expected start of the deployment's earliest scheduled run.
  [[nodiscard]] static std::optional<DateTime> get_next_run(const std::string& deployment_id);
  // The start of its latest completed or failed run.
  [[nodiscard]] static std::optional<DateTime> get_last_run(const std::string& deployment_id);

  // Resumes the schedule. Failures are logged and raised again.
  void activate() const;
  // Pauses it and cancels its pending runs. Failures logged and raised.
  void deactivate() const;
  // Adds the hidden tag. vx::RuntimeError "Deployment not found: <id>";
  // vx::ValueError (not logged) while the schedule is active and has a
  // scheduled run. Other failures are logged and raised.
  void hide() const;
  // Removes one hidden tag. vx::RuntimeError "Deployment not found: <id>".
  void unhide() const;

  std::string deployment_id;
};

}  // namespace vx::api
