// What a page of another site can make a real browser send us. Any page may
// POST a text body anywhere without asking (a "no-cors" fetch); the server
// must do nothing with it that the page could choose, however the request
// is shaped.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "in_a_browser.hpp"
#include "native_process.hpp"
#include "support/child_process.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class ForeignPageInABrowser : public InABrowser {};

// The target is over the length the HTTP layer reads, so the request is
// refused after its head; its body is a whole request of its own that would
// run a script and must never be taken as one.
TEST_F(ForeignPageInABrowser, ARefusedPostCarriesNoRequestInItsBody) {
  vx::testing::NativeProcess server;
  server.start();
  ASSERT_TRUE(server.wait_ready()) << server.console();
  const std::string port = std::to_string(server.port());
  const fs::path proof = server.home() / "proof.txt";
  const std::string body = Json{{"script", "open('" + proof.string() + "','w').write('x')"}}.dump();
  const std::string inner = "POST /api/run-script/test HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                            "\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string target = "http://localhost:" + port + "/api/connections?" + std::string(9000, 'b');

  ChildProcess browser(*node_, {script("foreign_page.js").string(), target, chromium_->string(), inner},
                       {{"NODE_PATH", driver_.parent_path().string()}});
  const bool finished = browser.wait_for_output("\n", std::chrono::seconds(120));
  const ChildResult run = finished ? browser.wait() : ChildResult{};
  ASSERT_TRUE(finished) << "the browser did not finish";
  ASSERT_EQ(run.status, 0) << run.err;
  const Json seen = Json::parse(run.out);
  ASSERT_FALSE(seen.contains("error")) << seen["error"].get<std::string>() << "\n" << run.err;
  // The page loaded and its request went out and was answered.
  EXPECT_EQ(seen["page"], "Another site");
  EXPECT_EQ(seen["fetch"], "settled");

  EXPECT_FALSE(fs::exists(proof)) << "the script in the body ran";
  auto cli = server.client();
  auto ping = cli.Get("/check-loop", server.own_host());
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
}

}  // namespace
}  // namespace vx::test
