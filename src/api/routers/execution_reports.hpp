#pragma once
// The read-only routes of the executions router that show what a run left
// behind for one step: its per-record report and its artifact files.
#include "api/http/http.hpp"

namespace vx::api {

void add_execution_report_routes(http::Router& router);

}  // namespace vx::api
