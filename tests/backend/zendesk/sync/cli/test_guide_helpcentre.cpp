// docs/helpcentre.md's try-out against a stand-in help centre, run as a
// reader runs it: every command the guide gives, in order, with the built
// tool, against the fake help centre (its domain, its test authority, its
// loopback port in the guide's own settings), and every answer it shows
// compared with the tool's: a first sync, then what a header-only edit, a
// file moved into another section and a deleted file make of a sync.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "api/guide_script.hpp"
#include "backend/core/json.hpp"
#include "backend/core/value_map.hpp"
#include "support/fake_help_centre.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

TEST(HelpCentreGuide, TheStandInTryOutRunsAsShown) {
  vx::test::isolate_process_data_root();
  // The account and credentials the guide's .env names.
  vx::test::FakeHelpCentre::Options account;
  account.subdomain = "acme";
  account.domain = "helpcentre.test";
  account.email = "you@example.com";
  account.api_token = "stand-in-token";
  vx::test::FakeHelpCentre hc(account);
  hc.add("permission_groups", vx::json::parse(R"({"id": 7, "name": "Everyone"})"));
  vx::test::TempDir dir;

  vx::test::guide::expect_runs_as_shown(
      fs::path(VX_SOURCE_DIR) / "docs" / "helpcentre.md",
      {{"TOOL", (fs::path(VX_BIN_DIR) / "vexilon-helpcentre").string()},
       {"TRY", (fs::canonical(dir.path()) / "try").string()},
       {"VX_HELPCENTRE_CA_FILE", hc.service().ca_file().string()},
       {"PORT", std::to_string(hc.service().https_port())}});

  // The guide's sync created its article in the stand-in, pushed its new
  // title with a change of its body, and made a second one of it when its
  // file moved into the other section.
  const auto articles = hc.records("articles");
  ASSERT_EQ(articles.size(), 2u);
  for (const auto& article : articles) EXPECT_EQ(article.as_map().at("title"), vx::Value("Installing Vexilon"));
  EXPECT_NE(articles.front().as_map().at("section_id"), articles.back().as_map().at("section_id"));
}

}  // namespace
