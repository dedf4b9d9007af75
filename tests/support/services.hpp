#pragma once
// Addresses of the services that scripts/test-services.sh starts (database
// servers, the JSON REST server, the OAuth2 issuer). A test that needs one calls
// VX_REQUIRE_SERVICE: under CI a missing service is a failure, on a developer
// machine it is a loud skip.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace vx::test {

// Returns the value of `env_name` (e.g. VX_TEST_PG), or "" when unset.
inline std::string service_address(const char* env_name) {
  const char* v = std::getenv(env_name);
  return v ? std::string(v) : std::string();
}

inline bool running_in_ci() {
  const char* ci = std::getenv("CI");
  return ci && *ci && std::string(ci) != "false" && std::string(ci) != "0";
}

}  // namespace vx::test

// Use at the top of a test body: fails under CI, skips loudly elsewhere.
#define VX_REQUIRE_SERVICE(env_name, out_var)                                          \
  std::string out_var = ::vx::test::service_address(env_name);                        \
  if (out_var.empty()) {                                                              \
    if (::vx::test::running_in_ci()) {                                                \
      FAIL() << env_name << " is not set: start the servers with scripts/test-services.sh"; \
    }                                                                                 \
    GTEST_SKIP() << "MISSING SERVICE " << env_name                                    \
                 << ": run the tests through scripts/test.sh";                        \
  }
