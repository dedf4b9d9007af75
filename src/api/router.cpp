#include "api/app.hpp"
#include "api/certificates.hpp"
#include "api/logs.hpp"

namespace vx::api {

http::Router api_router() {
  http::Router router("/api", "api");
  // Resource routers in their fixed order; those not written yet are absent.
  router.include(certificates_router());
  router.include(logs_router());

  // The formula library registers its function documentation here once it
  // exists; until then there is none to list.
  router.get("/formula-functions", [](http::Request&) {
    return http::Response::json(http::array());
  });
  return router;
}

}  // namespace vx::api
