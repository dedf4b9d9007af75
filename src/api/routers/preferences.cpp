/*
 * Passes the stored preferences between the client and PreferencesService: one route loads them as
 * JSON, the other reads a body into the same schema and saves it.
 */
#include "api/routers/preferences.hpp"
#include "api/http/route_doc.hpp"

#include "api/http/model_body.hpp"
#include "api/services/preferences.hpp"

namespace vx::api {

http::Router preferences_router() {
  http::Router router("/preferences", "preferences");

  router.get("", [](http::Request&) {
    return http::guard("loading preferences", [&] {
      return http::Response::json(model::to_value(PreferencesService::load()));
    }, http::every_failure_as(400));
  }, {.summary = "Load the preferences.",
.description = "The program's preferences, among them `project_directory`, the folder new projects go in by default.",
.answer = http::model_of<schemas::Preferences>,
.refusals = {400}});

  router.post("", [](http::Request& req) {
    // Reads the whole body before the guard, so a body that does not fit is refused as raised, not
    // as a failed save, and nothing is saved.
    const auto pref = http::read_body_with(
        req, [](const Value& body) { return model::from_value<schemas::Preferences>(body); });
    return http::guard("saving preferences", [&] {
      PreferencesService::save(pref);
      return http::Response::json(Value());
    }, http::every_failure_as(400));
  }, {.summary = "Save the preferences.",
.body = http::model_of<schemas::Preferences>,
.answer = http::nothing,
.refusals = {400}});

  return router;
}

}  // namespace vx::api
