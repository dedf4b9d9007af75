// docs/api.md run as a new user runs it: every command of the guide, in
// order, against a program started here, and every answer the guide shows
// compared with the program's. When a route, a body or an answer the guide
// relies on changes, this fails at the command that stopped working. Every
// request the guide sends, and every JSON answer, goes through a proxy and
// is held against the program's own description. The guide's PostgreSQL
// and MariaDB targets are the test services' servers; its small service
// of orders listens on the port given here.
#include <signal.h>

#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "api/executions_http.hpp"
#include "api/guide_script.hpp"
#include "api/native_process.hpp"
#include "api/openapi_traffic.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

TEST(ApiGuide, EveryCommandAnswersAsTheGuideShows) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", pg);
  // postgresql://user:password@host:port/database
  std::smatch parts;
  const std::regex form(R"(^postgresql://([^:@/]+):([^@/]*)@([^:/]+):([0-9]+)/([^/?]+)$)");
  ASSERT_TRUE(std::regex_match(pg, parts, form)) << pg;
  VX_REQUIRE_SERVICE("VX_TEST_MARIADB", maria);
  // mysql://user:password@host:port/database
  std::smatch maria_parts;
  const std::regex maria_form(R"(^[a-z+]+://([^:@/]+):([^@/]*)@([^:/]+):([0-9]+)/([^/?]+)$)");
  ASSERT_TRUE(std::regex_match(maria, maria_parts, maria_form)) << maria;
  // One key for both copies of the program the guide runs, as for every
  // copy a user starts: the credentials it exports from one import into
  // the other.
  constexpr const char* kKey = "8c1d3e5f7a9b0c2d4e6f8a0b1c3d5e7f";
  testing::NativeProcess server;
  server.set_env("VX_ENCRYPTION_KEY", kKey);
  server.start();
  ASSERT_TRUE(server.wait_ready()) << server.console();
  traffic::RecordingProxy proxy(server.port());
  guide::expect_runs_as_shown(fs::path(VX_SOURCE_DIR) / "docs" / "api.md",
                              {{"VX", proxy.url()},
                               {"DATA", (server.home() / "guide").string()},
                               {"PG_USER", parts[1].str()},
                               {"PG_PASSWORD", parts[2].str()},
                               {"PG_HOST", parts[3].str()},
                               {"PG_PORT", parts[4].str()},
                               {"PG_DATABASE", parts[5].str()},
                               {"MARIA_USER", maria_parts[1].str()},
                               {"MARIA_PASSWORD", maria_parts[2].str()},
                               {"MARIA_HOST", maria_parts[3].str()},
                               {"MARIA_PORT", maria_parts[4].str()},
                               {"MARIA_DATABASE", maria_parts[5].str()},
                               {"SHOP_PORT", std::to_string(testing::free_port())},
                               {"VEXILON", (testing::bin_dir() / "VexilonNative").string()},
                               {"OTHER_PORT", std::to_string(testing::free_port())}},
                              // The second copy the guide starts is the desktop program
                              // whatever machine the tests run on, with the first one's key.
                              {{"VX_ENCRYPTION_KEY", kKey},
                               {"VX_CONTAINER_MARKER", (server.home() / "no-container-marker").string()}});
  // The guide stops its service of orders and its second program once their
  // section is done, or when a command stops it; one cut short by the time
  // limit leaves its pid file.
  for (const char* pid_file : {"shop-service.pid", "other-program.pid"}) {
    if (const std::string pid = slurp(server.home() / "guide" / pid_file); !pid.empty()) {
      ::kill(static_cast<pid_t>(std::stol(pid)), SIGTERM);
    }
  }
  traffic::expect_described(traffic::server_description(server.port()), proxy.exchanges(), server.home() / "traffic");
  if (::testing::Test::HasFailure()) ADD_FAILURE() << "the program's log:\n" << slurp(server.log_file());
}

}  // namespace
}  // namespace vx::test
