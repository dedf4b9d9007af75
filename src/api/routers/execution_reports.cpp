#include "api/routers/execution_reports.hpp"

namespace vx::api {

void add_execution_report_routes(http::Router& /*router*/) {}

}  // namespace vx::api
