// docs/api.md run as a new user runs it: every command of the guide, in
// order, against a program started here, and every answer the guide shows
// compared with the program's. When a route, a body or an answer the guide
// relies on changes, this fails at the command that stopped working. Every
// request the guide sends, and every JSON answer, goes through a proxy and
// is held against the program's own description.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "api/executions_http.hpp"
#include "api/guide_script.hpp"
#include "api/native_process.hpp"
#include "api/openapi_traffic.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

TEST(ApiGuide, EveryCommandAnswersAsTheGuideShows) {
  testing::NativeProcess server;
  server.start();
  ASSERT_TRUE(server.wait_ready()) << server.console();
  traffic::RecordingProxy proxy(server.port());
  guide::expect_runs_as_shown(fs::path(VX_SOURCE_DIR) / "docs" / "api.md",
                              {{"VX", proxy.url()}, {"DATA", (server.home() / "guide").string()}});
  traffic::expect_described(traffic::server_description(server.port()), proxy.exchanges(), server.home() / "traffic");
  if (::testing::Test::HasFailure()) ADD_FAILURE() << "the program's log:\n" << slurp(server.log_file());
}

}  // namespace
}  // namespace vx::test
