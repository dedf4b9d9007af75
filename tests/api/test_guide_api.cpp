// docs/api.md run as a new user runs it: every command of the guide, in
// order, against a program started here, and every answer the guide shows
// compared with the program's. When a route, a body or an answer the guide
// relies on changes, this fails at the command that stopped working. Every
// request the guide sends, and every JSON answer, goes through a proxy and
// is held against the program's own description. The guide's PostgreSQL
// and MariaDB targets are the test services' servers; its small service
// of orders listens on the port given here.
//
// A recipe the guide shows on a few records is run here too where its
// reader may run it on many: the one that finds the rows a rerun left in
// the target for the records deleted from the source, on a report of more
// records than a page of the report answers.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/executions_http.hpp"
#include "api/guide_script.hpp"
#include "api/instant_targets.hpp"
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

// The commands of the guide's section `heading` (a "### " line).
std::vector<guide::Step> section_steps(const std::string& markdown, const std::string& heading) {
  const std::size_t at = markdown.find("\n### " + heading + "\n");
  if (at == std::string::npos) return {};
  const std::size_t from = at + 1;
  std::size_t end = markdown.size();
  for (const char* next : {"\n## ", "\n### "}) end = std::min(end, markdown.find(next, from + 1));
  return guide::runnable_steps(markdown.substr(from, end - from));
}

// The shell line of the guide that defines `name` as a function.
std::string shell_function(const std::string& markdown, const std::string& name) {
  const std::size_t at = markdown.find("\n" + name + "() {");
  if (at == std::string::npos) return "";
  return markdown.substr(at + 1, markdown.find('\n', at + 1) - at);
}

class ApiGuideAtSize : public InstantTargets {};

// A run of 150,002 members into MariaDB, whose report is more than the
// 100,000 records a page of it answers, and four rows in the target that no
// record of the run wrote, as rows deleted from the source are left: the
// recipe that lists the rows to look at names those four and no other.
// Live keys and left ones hold what a text key may: a tab, a line break, a
// backslash, a comma and a quote, a character beyond the first plane; none
// may be taken for another. The expected lines are python3's sorted() of
// the left keys, printed as the recipe says.
TEST_F(ApiGuideAtSize, TheRecipeForRowsDeletedFromTheSourceReadsTheWholeReport) {
  VX_REQUIRE_SERVICE("VX_TEST_MARIADB", maria);
  const auto url = adaptors::database::DbUrl::parse(maria);
  const std::string markdown = guide::read_text(fs::path(VX_SOURCE_DIR) / "docs" / "api.md");
  const std::vector<guide::Step> section = section_steps(markdown, "Running again: what stays");
  ASSERT_FALSE(section.empty()) << "the guide has no section \"Running again: what stays\" with commands";
  const guide::Step& recipe = section.back();
  const std::string maria_function = shell_function(markdown, "maria");
  ASSERT_FALSE(maria_function.empty()) << "the guide defines no maria()";

  start();
  ASSERT_FALSE(HasFatalFailure());
  // A database of the test's own: the guide's test fills `members` in the
  // services' database at the same time.
  const std::string database = "vx_recipe_" + std::to_string(::getpid());
  const std::vector<std::pair<std::string, std::string>> env = {
      {"VX", "http://127.0.0.1:" + std::to_string(server.port())},
      {"DATA", server.home().string()},
      {"MARIA_HOST", url.host.value_or("")},
      {"MARIA_PORT", std::to_string(url.port.value_or(0))},
      {"MARIA_USER", url.username.value_or("")},
      {"MARIA_PASSWORD", url.password.value_or("")},
      {"MARIA_DATABASE", database},
      {"no_proxy", "localhost,127.0.0.1"},
      {"NO_PROXY", "localhost,127.0.0.1"}};
  auto shell = [&](const std::string& commands) {
    return guide::run({guide::Step{guide::Block{"sh", maria_function + commands, 0}, std::nullopt}}, env);
  };
  const guide::Run made = shell("MARIA_DATABASE=mysql maria -e 'DROP DATABASE IF EXISTS " + database +
                                "; CREATE DATABASE " + database + " CHARACTER SET utf8mb4'\n"
                                "maria -e 'CREATE TABLE members (email varchar(64) PRIMARY KEY, name text)'\n");
  ASSERT_EQ(made.status, 0) << made.err;
  struct Drop {
    std::function<void()> drop;
    ~Drop() { drop(); }
  } drop{[&] { (void)shell("MARIA_DATABASE=mysql maria -e 'DROP DATABASE IF EXISTS " + database + "'\n"); }};

  constexpr int kMembers = 150002;
  std::string text = "email,name\n";
  for (int i = 1; i <= kMembers - 5; ++i) text += "m" + std::to_string(i) + "@example.test,Member " + std::to_string(i) + "\n";
  text += "\"tab\there@example.test\",Tab\n"
          "\"line\nbreak@example.test\",Line\n"
          "back\\slash@example.test,Backslash\n"
          "\"comma,quote\"\"@example.test\",Comma\n"
          "emoji-\xF0\x9F\x98\x80@example.test,Emoji\n";
  spit(server.home() / "club" / "members.csv", text);
  const auto [files_id, members_csv] = save(csv_connection_body(server.home() / "club", "Club files"), "members");
  ASSERT_FALSE(members_csv.empty());
  OJson target = target_body("mariadb", maria, "Club DB");
  target["connection_details"]["database"] = database;
  const auto [db_id, members_table] = save(target, "members");
  ASSERT_FALSE(members_table.empty());
  OJson step = migrate_records(members_csv, members_table, {{"email", simple_mapping("email")}, {"name", simple_mapping("name")}},
                               "copy-members");
  step["id"] = "copy-members";
  OJson project = new_project("Club at size");
  project["connection_dict"] = {{"Club files", {{"id", "src"}, {"connection_id", files_id}}},
                                {"Club DB", {{"id", "dst"}, {"connection_id", db_id}}}};
  project["procedures"] = main_procedure(OJson::array({step}));
  const fs::path run = save_and_start(project);
  ASSERT_FALSE(run.empty());
  ASSERT_EQ(final_status(run, std::chrono::seconds(600)), "COMPLETED") << slurp(run / "execution.log").substr(0, 4000);
  const HttpAnswer page = record_report(run, "copy-members");
  ASSERT_EQ(page.status, 200) << page.text.substr(0, 2000);
  ASSERT_EQ(page.json()["created"], kMembers);
  ASSERT_LT(page.json()["record_reports"].size(), static_cast<std::size_t>(kMembers)) << "a page answers the whole report";

  // Four members deleted from the source since the run, their rows left in
  // the target.
  const guide::Run left = shell("maria -e \"INSERT INTO members VALUES ('gone-1@example.test', 'Gone'), "
                                "('zz-gone-2@example.test', 'Gone'), (CONCAT('gone', CHAR(10), '3@example.test'), 'Gone'), "
                                "(CONVERT(X'676F6E652DF09F9880406578616D706C652E74657374' USING utf8mb4), 'Gone')\"\n");
  ASSERT_EQ(left.status, 0) << left.err;

  std::vector<guide::Step> steps = {guide::Step{guide::Block{"sh", maria_function, 0}, std::nullopt}, recipe};
  std::vector<std::pair<std::string, std::string>> with_run = env;
  with_run.emplace_back("RUN_CLUB2", run.string());
  const guide::Run found = guide::run(steps, with_run);
  ASSERT_EQ(found.status, 0) << "the recipe at line " << recipe.command.line << " failed: " << found.err;
  ASSERT_EQ(found.outputs.size(), 2U);
  EXPECT_EQ(guide::non_blank_lines(found.outputs[1]),
            (std::vector<std::string>{"'gone\\n3@example.test'", "gone-1@example.test",
                                      "gone-\xF0\x9F\x98\x80@example.test", "zz-gone-2@example.test"}))
      << "the recipe at line " << recipe.command.line << " printed " << found.outputs[1].size() << " bytes:\n"
      << found.outputs[1].substr(0, 2000);
}

}  // namespace
}  // namespace vx::test
