// A REST page whose answer outlasts the deadline of one exchange
// (VX_MAX_REST_REQUEST_SECONDS), however steadily it arrives, through the
// explorer of a running program: the read ends with the deadline's own
// message after that one request. A smaller page would take as long, and
// asking again would only multiply the wait.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "api/executions_http.hpp"
#include "api/rest_adaptor_files.hpp"
#include "support/fixture_service.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

const std::string kSuffix = std::to_string(::getpid());
const std::string kAdaptorName = "Deadline " + kSuffix;
const std::string kAdaptorId = "deadline-" + kSuffix;

// The service's "slow" records, two a page by "_start" and "_limit", asked
// for by a strategy that retries time-outs.
OJson slow_adaptor() {
  const OJson fields = {{"id", field("id", "Integer")}, {"name", field("name", "String")}};
  OJson slow = endpoint("Extract", "slow", "GET", "slow");
  slow["pagination_id"] = "pairs";
  slow["record_list_path"] = constant("$[*]");
  slow["retry_strategy_id"] = "patient";
  return api_adaptor(
      kAdaptorName, kAdaptorId,
      {{"retry_strategies", OJson::array({{{"id", "patient"},
                                           {"name", "Patient"},
                                           {"total", 3},
                                           {"status_forcelist", OJson::array()},
                                           {"backoff_max", 0},
                                           {"backoff_factor", 0},
                                           {"timeout", 30},
                                           {"retry_timeouts", true}}})},
       {"pagination_schemes", OJson::array({{{"id", "pairs"},
                                             {"name", "pairs"},
                                             {"per_page_value", 2},
                                             {"per_page_parameter", "_limit"},
                                             {"offset_parameter", "_start"}}})},
       {"endpoints", OJson::array({slow})},
       {"tables", {{"slow", api_table(kAdaptorId, "slow", fields, {{"extract", endpoint_action("slow")}})}}}});
}

class RestRequestDeadline : public RestExplorerServer {
 protected:
  // A connection of this file's adaptor `name` to `root` with `threads`
  // requests at a time: its id.
  std::string save_connection(const std::string& name, const std::string& root, int threads) const {
    return RestExplorerServer::save_connection(kAdaptorId, name, root, threads);
  }
};

TEST_F(RestRequestDeadline, APagePastTheRequestDeadlineEndsTheReadAtOnce) {
  FixtureService service;
  FixtureAnswer trickle = FixtureAnswer::json("[" + std::string(58, ' ') + "]");
  trickle.chunk_size = 1;
  trickle.chunk_delay = std::chrono::milliseconds(1000);
  service.route(FixtureHost::primary, "GET", "/slow", {trickle});
  server.set_env("VX_MAX_REST_REQUEST_SECONDS", "1");
  write_adaptor_file(server.data_root(), slow_adaptor());
  start();
  if (HasFatalFailure()) return;
  const std::string root = service.url(FixtureHost::primary, "/");
  const std::string connection = save_connection("slow", root, 1);
  ASSERT_FALSE(connection.empty());
  const std::size_t before = service.journal().size();

  const HttpAnswer page = query(connection, "slow", 0, 10);
  EXPECT_EQ(page.status, 400) << page.text;
  const std::string host = root.substr(std::string("http://").size(), root.size() - std::string("http://").size() - 1);
  EXPECT_EQ(page.detail(), "Error extracting records: Request to " + host +
                               " did not finish within its deadline of 1 s (VX_MAX_REST_REQUEST_SECONDS).");
  EXPECT_EQ(service.journal().size() - before, 1U);
}

}  // namespace
}  // namespace vx::test
