// docs/adaptors.md run as its reader runs it: every example adaptor file
// under docs/examples uploaded through the adaptors API and used against
// json-server (and the OAuth 2.0 token issuer) on loopback, as the guide's
// commands do: explored, read with a filter and by pages, written from a CSV
// file with a key mapping and again, copied into SQLite, and a table read
// by a script action; and against the guide's own small service of pages
// (docs/examples/pages-service.py, which the guide starts on the port given
// here), read by every kind of paging, read with an API key and an access
// code in default headers (the code shown in clear until the adaptor
// declares it secret), written with batched key lookups, through a retry
// strategy while the service refuses requests, and read and written by a
// script extract that pages by a token, and by the scripts of an account's
// feed, which show what a script sees and wait out 429s themselves until
// their run is stopped. An update through
// PUT is shown losing a field the step does not map, and keeping it through
// PATCH. Every answer the guide shows is compared with the program's,
// and every request and JSON answer is held against the program's own
// description.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <random>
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

TEST(AdaptorsGuide, EveryExampleAnswersAsTheGuideShows) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", json_server);
  VX_REQUIRE_SERVICE("VX_TEST_OAUTH2", issuer);
  testing::NativeProcess server;
  server.start();
  ASSERT_TRUE(server.wait_ready()) << server.console();
  // json-server is shared: the notes this run writes carry a tag of its own.
  const std::string tag = "guide-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
  const int pages_port = testing::free_port();
  traffic::RecordingProxy proxy(server.port());
  guide::expect_runs_as_shown(fs::path(VX_SOURCE_DIR) / "docs" / "adaptors.md",
                              {{"VX", proxy.url()},
                               {"API", json_server},
                               {"TOKEN_URL", issuer + "/token"},
                               {"TAG", tag},
                               {"PAGES_PORT", std::to_string(pages_port)},
                               {"EXAMPLES", (fs::path(VX_SOURCE_DIR) / "docs" / "examples").string()},
                               {"DATA", (server.home() / "guide").string()}});
  // The guide stops its service of pages at its end, or when a command
  // stops it; one cut short by the time limit leaves its pid file behind.
  if (const std::string pid = slurp(server.home() / "guide" / "pages-service.pid"); !pid.empty()) {
    ::kill(static_cast<pid_t>(std::stol(pid)), SIGTERM);
  }
  traffic::expect_described(traffic::server_description(server.port()), proxy.exchanges(), server.home() / "traffic");
  if (::testing::Test::HasFailure()) {
    ADD_FAILURE() << "the program's log:\n" << slurp(server.log_file());
    // A run's own log says why its records failed; the program's log does not.
    std::error_code ec;
    for (fs::recursive_directory_iterator it(server.home(), ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename() == "execution.log") {
        ADD_FAILURE() << it->path().string() << ":\n" << slurp(it->path());
      }
    }
  }
}

}  // namespace
}  // namespace vx::test
