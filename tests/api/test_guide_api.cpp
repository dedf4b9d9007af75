// docs/api.md run as a new user runs it: every command of the guide, in
// order, against a program started here, and every answer the guide shows
// compared with the program's. When a route, a body or an answer the guide
// relies on changes, this fails at the command that stopped working.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "api/executions_http.hpp"
#include "api/guide_script.hpp"
#include "api/native_process.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

TEST(ApiGuide, EveryCommandAnswersAsTheGuideShows) {
  testing::NativeProcess server;
  server.start();
  ASSERT_TRUE(server.wait_ready()) << server.console();
  guide::expect_runs_as_shown(fs::path(VX_SOURCE_DIR) / "docs" / "api.md",
                              {{"VX", "http://localhost:" + std::to_string(server.port())},
                               {"DATA", (server.home() / "guide").string()}});
  if (::testing::Test::HasFailure()) ADD_FAILURE() << "the program's log:\n" << slurp(server.log_file());
}

}  // namespace
}  // namespace vx::test
