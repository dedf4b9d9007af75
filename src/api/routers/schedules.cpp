#include "api/routers/schedules.hpp"
#include "api/http/route_doc.hpp"
#include "api/schemas/answers.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/services/schedules.hpp"
#include "backend/core/model.hpp"
#include "backend/execution_engine/orchestrator.hpp"

namespace vx::api {
namespace {

// Desktop installations have no orchestrator and so no schedules: every
// switch is refused before anything else happens.
void check_scheduling_available() {
  if (execution_engine::native_mode()) {
    throw http::HttpError(501,
                          "Scheduling is not available in the native installation of Vexilon. Use the Docker "
                          "deployment for scheduling support.");
  }
}

http::GuardOptions listing_failure() { return http::every_failure_as(400); }

// A failed switch logs the deployment it was for; the answer names only the
// action ("Error activating schedule: <e>").
http::GuardOptions switch_failure(const std::string& action) {
  http::GuardOptions o = listing_failure();
  o.stack_trace = false;
  o.detail = [action](const std::string&, const std::string& message) {
    return "Error " + action + " schedule: " + message;
  };
  return o;
}

std::optional<std::string> optional_query(const http::Request& req, std::string_view name) {
  return req.query(name);
}

// One switch route: the mode check, then the service's operation, then the
// route's answer.
template <class Operation>
http::Handler switch_route(std::string action, Operation operation, bool with_message, std::string done) {
  return [action = std::move(action), operation, with_message, done = std::move(done)](http::Request& req) {
    const std::string deployment_id = req.query_required("deployment_id");
    check_scheduling_available();
    return http::guard(action + " schedule " + deployment_id, [&] {
      const ScheduleService schedule_service(deployment_id);
      (schedule_service.*operation)();
      if (!with_message) return http::Response::json(Value());
      return http::Response::json(
          model::to_value(schemas::Message{"Schedule " + deployment_id + " " + done + " successfully"}));
    }, switch_failure(action));
  };
}

}  // namespace

http::Router schedules_router() {
  // The one parameter of the switch routes.
  const std::vector<http::QueryParam> kDeploymentId = {{.name = "deployment_id", .required = true}};
  http::Router router("/schedules", "schedules");

  router.get("", [](http::Request& req) {
    ScheduleFilter filter;
    filter.deployment_id = optional_query(req, "deployment_id");
    filter.procedure_id = optional_query(req, "procedure_id");
    filter.project_path = optional_query(req, "project_path");
    filter.force_fetch = req.query_bool("force_fetch", false);
    // The desktop has no schedules: nothing is loaded or asked.
    if (execution_engine::native_mode()) return http::Response::json(http::array());
    return http::guard("fetching schedules", [&] {
      std::vector<Value> out;
      for (const auto& schedule : ScheduleService::get_schedules_filtered(filter)) {
        out.push_back(model::to_value(schedule));
      }
      return http::Response::json(http::array(std::move(out)));
    }, listing_failure());
  }, {.summary = "Get all schedules, optionally filtered by deployment, procedure or project path.",
      .query = {{.name = "deployment_id"}, {.name = "procedure_id"}, {.name = "project_path"},
                {.name = "force_fetch", .type = http::QueryParam::Type::Boolean, .default_value = Value(false)}},
.answer = http::list_of<schemas::Schedule>,
.refusals = {400}});

  router.post("/activate", switch_route("activating", &ScheduleService::activate, true, "activated"),
              {.summary = "Activate (resume) a schedule.", .query = kDeploymentId,
.answer = http::model_of<schemas::Message>,
.refusals = {400, 501}});
  router.post("/deactivate", switch_route("deactivating", &ScheduleService::deactivate, true, "deactivated"),
              {.summary = "Deactivate (pause) a schedule and cancel its pending runs.", .query = kDeploymentId,
.answer = http::model_of<schemas::Message>,
.refusals = {400, 501}});
  router.post("/hide", switch_route("hiding", &ScheduleService::hide, false, ""),
              {.summary = "Hide a schedule from the lists.", .query = kDeploymentId,
.answer = http::nothing,
.refusals = {400, 501}});
  router.post("/unhide", switch_route("unhiding", &ScheduleService::unhide, false, ""),
              {.summary = "Show a hidden schedule again.", .query = kDeploymentId,
.answer = http::nothing,
.refusals = {400, 501}});
  return router;
}

}  // namespace vx::api
