#include "api/routers/schedules.hpp"

namespace vx::api {

http::Router schedules_router() { return http::Router("/schedules", "schedules"); }

}  // namespace vx::api
