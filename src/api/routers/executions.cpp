#include "api/routers/executions.hpp"

#include "api/routers/execution_reports.hpp"

namespace vx::api {

http::Router executions_router() {
  http::Router router("/executions", "executions");
  add_execution_report_routes(router);
  return router;
}

}  // namespace vx::api
