#include "api/app.hpp"
#include "api/http/route_doc.hpp"
#include "api/certificates.hpp"
#include "api/logs.hpp"
#include "api/routers/adaptors.hpp"
#include "api/routers/connections.hpp"
#include "api/routers/executions.hpp"
#include "api/routers/formula.hpp"
#include "api/routers/preferences.hpp"
#include "api/routers/projects.hpp"
#include "api/routers/proxies.hpp"
#include "api/routers/run_script.hpp"
#include "api/routers/schedules.hpp"
#include "api/routers/volume.hpp"
#include "backend/adaptors/api/install.hpp"
#include "backend/filter/language/vxn_query_language.hpp"
#include "backend/formula/bounds.hpp"
#include "backend/formula/calls.hpp"
#include "backend/formula/formula_expressions.hpp"
#include "backend/formula/function_docs.hpp"

namespace vx::api {

http::Router api_router() {
  // Values-or-formulas evaluate through the formula engine, and formulas
  // call functions and comprehensions through the function library; both
  // are put in place here, before the first request, as is the built-in
  // query language that writes every standard query's text.
  formula::install_formula_expressions();
  formula::install_formula_functions();
  filter::install_vxn_query_string_renderer();
  adaptors::api::install_rest_kinds();
  // The routes evaluate formulas in this process, on its one interpreter:
  // a formula that computed for ever or made gigabytes would hold it from
  // every other request, so here each is bounded in size and time.
  formula::bound_formulas();
  http::Router router("/api", "api");
  // Resource routers in their fixed order; those not written yet are absent.
  router.include(adaptors_router());
  router.include(certificates_router());
  router.include(connections_router());
  router.include(executions_router());
  router.include(formula_router());
  router.include(logs_router());
  router.include(projects_router());
  router.include(proxies_router());
  router.include(preferences_router());
  router.include(volume_router());
  router.include(run_script_router());
  router.include(schedules_router());

  // The documentation of every formula function: FUNCTIONS, then
  // CUSTOM_FUNCTIONS, built once from the function library.
  router.get("/formula-functions", [](http::Request&) {
    return http::Response::json(formula::function_docs_json());
  }, {.summary = "The documentation of every formula function.",
.description = "Every function a formula can call, built in or from a custom function file, with its arguments and what it gives.",
.answer = http::list_of<formula::FunctionDoc>});
  return router;
}

}  // namespace vx::api
