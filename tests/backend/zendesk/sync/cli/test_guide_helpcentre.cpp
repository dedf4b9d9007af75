// docs/helpcentre.md's try-out against a stand-in help centre, run as a
// reader runs it: every command the guide gives, in order, with the built
// tool, against the fake help centre (its domain, its test authority, its
// loopback port in the guide's own settings), and every answer it shows
// compared with the tool's.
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

  // The guide's sync created its article in the stand-in.
  ASSERT_EQ(hc.records("articles").size(), 1u);
  EXPECT_EQ(hc.records("articles").front().as_map().at("title"), vx::Value("Install Vexilon"));
}

}  // namespace
