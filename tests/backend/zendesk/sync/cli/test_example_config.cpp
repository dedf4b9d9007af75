// The sample configuration that docs/helpcentre.md walks through, as a
// reader uses it: copied beside a .env file that holds the account and its
// credentials, with a few articles in its folders, then the tool's
// --list-sections, --plan and a first sync against the fake help centre.
// The values the guide states come from these runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backend/core/json.hpp"
#include "backend/core/value_map.hpp"
#include "support/child_process.hpp"
#include "support/fake_help_centre.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vx::test::ChildProcess;
using vx::test::ChildResult;

const fs::path kTool = fs::path(VX_BIN_DIR) / "vexilon-helpcentre";
const fs::path kExample = fs::path(VX_SOURCE_DIR) / "docs" / "examples" / "helpcentre-sync.yaml";

class ExampleConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    vx::test::isolate_process_data_root();
    hc.add("permission_groups", vx::json::parse(R"({"id": 7, "name": "Everyone"})"));
    root = fs::canonical(dir.path());
    fs::copy_file(kExample, config());
    // The account and credentials only in the .env file: the configuration
    // names them as ${...} placeholders.
    vx::test::write_file(root / ".env",
                         "ZENDESK_SUBDOMAIN=acme\nZENDESK_EMAIL=agent@acme.test\nZENDESK_API_TOKEN=hc-token-123\n");
  }
  [[nodiscard]] fs::path config() const { return root / "helpcentre-sync.yaml"; }
  void write_article(const std::string& rel, const std::string& text) const {
    vx::test::write_file(root / "articles" / rel, text);
  }
  ChildResult tool(const std::vector<std::string>& args) const {
    const auto o = hc.client_options();
    std::string connect;
    for (const auto& e : o.connect_to) connect += (connect.empty() ? "" : ",") + e;
    // The placeholders' variables must come from the .env file alone.
    ChildProcess child(kTool, args,
                       {{"VX_HELPCENTRE_DOMAIN", o.domain},
                        {"VX_HELPCENTRE_CA_FILE", o.extra_ca_file.string()},
                        {"VX_HELPCENTRE_CONNECT_TO", connect},
                        {"NO_COLOR", ""},
                        {"FORCE_COLOR", ""}});
    child.close_stdin();
    return child.wait();
  }

  vx::test::FakeHelpCentre hc;
  vx::test::TempDir dir;
  fs::path root;
};

TEST_F(ExampleConfig, PlansListsSyncsAndShowsAConflict) {
  ASSERT_EQ(std::getenv("ZENDESK_API_TOKEN"), nullptr) << "the test's own environment must not hold the credentials";
  write_article("getting-started/first-steps/01.install.md", "---\ntitle: Install Vexilon\n---\n\nRun `scripts/run.sh`.\n");
  write_article("getting-started/first-steps/02.first-job.md",
                "---\ntitle: Your first job\n---\n\nSee [Install Vexilon](./01.install.md).\n");
  write_article("reference/api/01.routes.md", "---\ntitle: Routes\n---\n\nEvery route is under `/api`.\n");

  // The plan writes no article; it does create the categories and
  // sections the help centre lacks, so that it can plan inside them.
  const ChildResult plan = tool({config().string(), "--plan"});
  ASSERT_EQ(plan.status, 0) << plan.out << plan.err;
  EXPECT_EQ(plan.out,
            "  [CREATE] Getting started/First steps: Install Vexilon  \u2014 New local article: Install Vexilon\n"
            "  [CREATE] Getting started/First steps: Your first job  \u2014 New local article: Your first job\n"
            "  [CREATE] Reference/API: Routes  \u2014 New local article: Routes\n"
            "\nPlan: 3 item(s) \u2014 3 to create\n");
  EXPECT_TRUE(hc.records("articles").empty());
  EXPECT_NE(plan.err.find("Created category: 'Getting started'"), std::string::npos) << plan.err;
  EXPECT_NE(plan.err.find("Section directory does not exist, skipping: " +
                          (root / "articles" / "getting-started" / "connections").string()),
            std::string::npos)
      << plan.err;

  const ChildResult listed = tool({config().string(), "--list-sections"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out.find("Category: Getting started (ID: "), 0u) << listed.out;
  for (const char* line : {"  Section: First steps (ID: ", "  Section: Connections (ID: ", "Category: Reference (ID: ",
                           "  Section: API (ID: "}) {
    EXPECT_NE(listed.out.find(line), std::string::npos) << line << "\n" << listed.out;
  }

  const ChildResult synced = tool({config().string()});
  ASSERT_EQ(synced.status, 0) << synced.out << synced.err;
  EXPECT_NE(synced.out.find("Sync complete: 3 created, 0 pushed, 0 pulled, 0 deleted, 1 re-linked, 0 up to date, "
                            "0 conflict(s)\n"),
            std::string::npos)
      << synced.out;
  EXPECT_NE(synced.out.find("All links verified!"), std::string::npos) << synced.out;
  // default_draft: every article the sync created is a draft; the local
  // files now carry their help-centre ids.
  ASSERT_EQ(hc.records("articles").size(), 3u);
  for (const auto& a : hc.records("articles")) EXPECT_EQ(a.as_map().at("draft"), vx::Value(true)) << vx::json::dump(a);
  const std::string install = vx::test::read_file(root / "articles/getting-started/first-steps/01.install.md");
  EXPECT_NE(install.find("\nzendesk_id: "), std::string::npos) << install;
  EXPECT_NE(tool({config().string(), "--plan"}).out.find("\nPlan: 3 item(s) \u2014 3 up to date\n"), std::string::npos);

  // Both sides change one article: the plan names the conflict and ends 1.
  write_article("getting-started/first-steps/01.install.md", install + "\nAlso see the README.\n");
  for (const auto& a : hc.records("articles")) {
    if (a.as_map().at("title") != vx::Value("Install Vexilon")) continue;
    hc.edit("articles", a.as_map().at("id").as_int(), [](vx::Value& r) { r.as_map().set("body", "<p>Edited online.</p>"); });
  }
  const ChildResult conflict = tool({config().string(), "--plan"});
  EXPECT_EQ(conflict.status, 1) << conflict.out << conflict.err;
  EXPECT_NE(conflict.out.find("  [CONFLICT] Getting started/First steps: Install Vexilon"), std::string::npos)
      << conflict.out;
  EXPECT_NE(conflict.out.find("\nPlan: 3 item(s) \u2014 1 conflict(s), 2 up to date\n"), std::string::npos)
      << conflict.out;
}

}  // namespace
