// The built vexilon-helpcentre as a user runs it: arguments, printed
// output, exit statuses, the console through a pseudo-terminal, and
// interrupts; against the fake help centre over TLS and a loopback site.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

#include "backend/core/json.hpp"
#include "backend/core/value_map.hpp"
#include "backend/zendesk/sync/cli/commands.hpp"
#include "backend/zendesk/sync/frontmatter.hpp"
#include "backend/zendesk/sync/yaml.hpp"
#include "support/child_process.hpp"
#include "support/fake_help_centre.hpp"
#include "support/temp_dir.hpp"
#include "../deep_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vx::zendesk::sync;
using vx::test::ChildProcess;
using vx::test::ChildResult;
using vx::test::FixtureAnswer;
using vx::test::FixtureHost;

const fs::path kTool = fs::path(VX_BIN_DIR) / "vexilon-helpcentre";

TEST(ClientArguments, OAuthTokenWins) {
  auto config = [](const std::string& auth) {
    return SyncConfig::from_value(yaml::load("subdomain: acme\nauth: " + auth + "\n"));
  };
  EXPECT_EQ(cli::make_client_kwargs(config("{email: e, api_token: k, oauth_token: o}")),
            (cli::ClientArgs{"acme", "", "", "o"}));
  EXPECT_EQ(cli::make_client_kwargs(config("{email: e, api_token: k, oauth_token: ''}")),
            (cli::ClientArgs{"acme", "e", "k", ""}));
}

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vx::test::isolate_process_data_root();
    hc.add("permission_groups", vx::json::parse(R"({"id": 7, "name": "Everyone"})"));
    root = resolve_path(dir.path());
    web.route("HEAD", "/page", {FixtureAnswer::text("", "text/html")});
    FixtureAnswer gone = FixtureAnswer::text("", "text/html");
    gone.status = 404;
    web.route("HEAD", "/gone", {gone});
  }

  void write_config(const std::string& rest, const std::string& token = "hc-token-123") {
    vx::test::write_file(root / "cfg.yaml", "subdomain: acme\nauth:\n  email: agent@acme.test\n  api_token: " + token +
                                                "\n" + rest);
  }
  static std::string two_categories() {
    return "categories:\n"
           "- name: Guides\n  directory: guides\n  sections:\n  - {name: Basics, directory: basics}\n"
           "- name: Reference\n  directory: reference\n  sections:\n  - {name: API, directory: api}\n";
  }
  void write_article(const std::string& rel, const std::string& text) { vx::test::write_file(root / "articles" / rel, text); }
  [[nodiscard]] std::string read_article(const std::string& rel) const {
    return vx::test::read_file(root / "articles" / rel);
  }

  [[nodiscard]] std::vector<std::pair<std::string, std::string>> env() const {
    auto o = hc.client_options();
    std::string connect;
    for (const auto& e : o.connect_to) connect += (connect.empty() ? "" : ",") + e;
    return {{"VX_HELPCENTRE_DOMAIN", o.domain},
            {"VX_HELPCENTRE_CA_FILE", o.extra_ca_file.string()},
            {"VX_HELPCENTRE_CONNECT_TO", connect},
            {"NO_COLOR", ""},
            {"FORCE_COLOR", ""}};
  }
  ChildResult tool(const std::vector<std::string>& args, const std::string& input = "") {
    ChildProcess child(kTool, args, env());
    child.write(input);
    child.close_stdin();
    return child.wait();
  }
  // The tool held to 2 GB of address space, and killed after two minutes:
  // a run that reads without end or waits on a pipe fails its test instead
  // of taking the test process or the suite with it. (A sanitizer's build
  // reserves terabytes of shadow address space, so there only the time
  // bound holds.)
  ChildResult bounded_tool(const std::vector<std::string>& args) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    std::vector<std::string> all = {"-s", "KILL", "120", kTool.string()};
#else
    std::vector<std::string> all = {"-s", "KILL", "120", "/usr/bin/prlimit", "--as=2147483648", "--", kTool.string()};
#endif
    all.insert(all.end(), args.begin(), args.end());
    ChildProcess child("/usr/bin/timeout", all, env());
    child.close_stdin();
    return child.wait();
  }
  [[nodiscard]] std::size_t writes_since(std::size_t mark) const {
    auto all = hc.requests();
    std::size_t n = 0;
    for (std::size_t i = mark; i < all.size(); ++i) n += all[i].method != "GET";
    return n;
  }
  // "METHOD path body" of every request but the reads, from `mark` on.
  [[nodiscard]] std::vector<std::string> writes_from(std::size_t mark) const {
    auto all = hc.requests();
    std::vector<std::string> out;
    for (std::size_t i = mark; i < all.size(); ++i) {
      if (all[i].method != "GET") out.push_back(all[i].method + " " + vx::test::FakeHelpCentre::path_of(all[i]) + " " + all[i].body);
    }
    return out;
  }
  std::int64_t id_of(const std::string& rel) const {
    return *parse_frontmatter(read_article(rel)).first.zendesk_id_value();
  }

  vx::test::FakeHelpCentre hc;
  vx::test::FixtureService web;
  vx::test::TempDir dir;
  fs::path root;
};

TEST_F(ToolTest, ArgumentsStreamsAndStatuses) {
  write_config(two_categories());
  vx::test::write_file(root / "bad.yaml", "a: [1\n");
  vx::test::write_file(root / "wrong.yaml",
                       "subdomain: acme\nauth: {email: agent@acme.test, api_token: wrong}\n" + two_categories());
  vx::test::write_file(root / "nocreds.yaml", "subdomain: acme\nauth: {email: agent@acme.test}\n");
  const std::string cfg = (root / "cfg.yaml").string();
  struct Case {
    std::vector<std::string> args;
    std::string stream;  // "out" or "err"
    std::string text;    // found in that stream
    int status;
  };
  const std::vector<Case> cases = {
      {{"--help"}, "out", "Usage: vexilon-helpcentre [OPTIONS] config", 0},
      {{"-h", "x.yaml"}, "out", "Show what would change without executing (dry run).", 0},
      {{}, "err", "usage: vexilon-helpcentre [-h] [--plan]", 2},
      {{cfg, "--bogus"}, "err", "vexilon-helpcentre: error: The following argument was not expected: --bogus", 2},
      {{"missing.yaml"}, "err", "Error: Sync config not found: missing.yaml\n", 1},
      {{"missing.yaml", "--list-sections"}, "err", "Error: Sync config not found: missing.yaml\n", 1},
      {{(root / "bad.yaml").string()}, "err", "Configuration error: Invalid YAML in " + (root / "bad.yaml").string(), 1},
      {{(root / "nocreds.yaml").string(), "--rehash"}, "err",
       "Provide either (email + api_token) or oauth_token for authentication.", 1},
      {{(root / "wrong.yaml").string(), "--plan"}, "err", "Zendesk API error: Zendesk API error (401): ", 1},
      // Precedence: listing, then rehash, then link validation, then sync.
      {{cfg, "--rehash", "--validate-links", "--list-sections", "--plan"}, "out", "\n", 0},
      {{cfg, "--validate-links", "--rehash", "--plan"}, "out", "Rehashed 0 article(s).\n", 0},
      {{cfg, "--validate-links", "--plan"}, "out", "All links verified!\n", 0},
  };
  const std::size_t before = hc.requests().size();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    ChildResult r = tool(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const std::string& stream = c.stream == "out" ? r.out : r.err;
    EXPECT_NE(stream.find(c.text), std::string::npos) << "out: " << r.out << "\nerr: " << r.err;
    // Nothing is sent before the configuration has loaded.
    if (i < 8) {
      EXPECT_EQ(hc.requests().size(), before);
    }
  }
  // The rehash wrote the state file, although it recorded nothing.
  EXPECT_TRUE(fs::exists(root / "articles" / ".sync-state.json"));
}

// The token goes to "<subdomain>.<domain>" alone: a subdomain that would
// name another host or path, written in the file or brought in by the
// tree's .env, is refused before any request.
TEST_F(ToolTest, ASubdomainThatIsNotOneLabelIsRefusedBeforeAnyRequest) {
  const std::vector<std::string> subdomains = {"other.example#", "acme.hc.test/zz?", "acme@other.example",
                                               "other.example:443#"};
  const std::size_t before = hc.requests().size();
  for (const auto& subdomain : subdomains) {
    for (const bool from_dotenv : {false, true}) {
      SCOPED_TRACE(subdomain + (from_dotenv ? " from .env" : " in the file"));
      const fs::path folder = root / (from_dotenv ? "dotenv" : "file");
      fs::create_directories(folder);
      vx::test::write_file(folder / ".env", "ZENDESK_SUBDOMAIN=" + subdomain + "\n");
      vx::test::write_file(folder / "cfg.yaml", "subdomain: \"" + (from_dotenv ? "${ZENDESK_SUBDOMAIN}" : subdomain) +
                                                    "\"\nauth: {oauth_token: hc-oauth-secret}\n" + two_categories());
      for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--list-sections"}}) {
        std::vector<std::string> args = {(folder / "cfg.yaml").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        ChildResult r = tool(args);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("Invalid subdomain '" + subdomain + "'"), std::string::npos) << r.out << r.err;
        EXPECT_EQ((r.out + r.err).find("hc-oauth-secret"), std::string::npos);
      }
    }
  }
  EXPECT_EQ(hc.requests().size(), before);
}

// A credential left as the placeholder of an unset variable is named as
// such before any request, not sent to be answered with a bare 401.
TEST_F(ToolTest, ACredentialOfAnUnsetVariableIsNamedBeforeAnyRequest) {
  struct Case {
    std::string auth;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"{oauth_token: '${VX_HC_TOKEN_NOT_SET}'}",
       "Configuration error: auth.oauth_token is '${VX_HC_TOKEN_NOT_SET}', but the environment variable "
       "VX_HC_TOKEN_NOT_SET is not set\n"},
      {"{email: agent@acme.test, api_token: '${VX_HC_TOKEN_NOT_SET}'}",
       "Configuration error: auth.api_token is '${VX_HC_TOKEN_NOT_SET}', but the environment variable "
       "VX_HC_TOKEN_NOT_SET is not set\n"},
      {"{email: '${VX_HC_EMAIL_NOT_SET}', api_token: k}",
       "Configuration error: auth.email is '${VX_HC_EMAIL_NOT_SET}', but the environment variable "
       "VX_HC_EMAIL_NOT_SET is not set\n"},
  };
  const std::size_t before = hc.requests().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth);
    vx::test::write_file(root / "cfg.yaml", "subdomain: acme\nauth: " + c.auth + "\n" + two_categories());
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--plan"}, {"--list-sections"}}) {
      std::vector<std::string> args = {(root / "cfg.yaml").string()};
      args.insert(args.end(), extra.begin(), extra.end());
      ChildResult r = tool(args);
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_EQ(r.err, c.message) << r.out;
    }
  }
  EXPECT_EQ(hc.requests().size(), before);
}

// A configured id the help centre does not know is the run's error, under
// --plan as in a sync: what the configuration names is not synced.
TEST_F(ToolTest, AConfiguredIdTheHelpCentreDoesNotKnowFailsThePlanAndTheSync) {
  struct Case {
    std::string categories;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"categories:\n- {name: Guides, directory: guides, category_id: 999001, sections: "
       "[{name: Basics, directory: basics}]}\n",
       "Category ID 999001 not found (404). Skipping category 'Guides'."},
      {"categories:\n- name: Guides\n  directory: guides\n  sections:\n"
       "  - {name: Basics, directory: basics, section_id: 999002}\n",
       "Section ID 999002 not found (404). Skipping section 'Basics'."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    write_config(c.categories);
    for (const std::vector<std::string>& extra : {std::vector<std::string>{"--plan"}, {"--skip-link-validation"}}) {
      std::vector<std::string> args = {(root / "cfg.yaml").string()};
      args.insert(args.end(), extra.begin(), extra.end());
      ChildResult r = tool(args);
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out << r.err;
    }
  }
}

// A header or configuration nested thousands of levels deep is refused
// with its file and line, and the run goes no further with it: the
// configuration before any request, the article before anything is made
// for it, and a second run makes nothing either.
TEST_F(ToolTest, ADeeplyNestedHeaderOrConfigurationIsRefusedWithItsFileAndLine) {
  const std::vector<std::pair<std::string, std::string>> floods = {
      {"20,000 open brackets", std::string(20000, '[')},
      {"17,000 balanced levels", std::string(17000, '[') + std::string(17000, ']')},
  };
  for (const auto& [name, flood] : floods) {
    SCOPED_TRACE(name);
    const std::string cfg = (root / "cfg.yaml").string();
    write_config("x: " + flood + "\n" + two_categories());
    const std::size_t before = hc.requests().size();
    ChildResult bad_config = tool({cfg});
    EXPECT_EQ(bad_config.status, 1) << bad_config.out << bad_config.err;
    EXPECT_NE(bad_config.err.find("Configuration error: Invalid YAML in " + cfg + ": nesting deeper than 100 levels"),
              std::string::npos)
        << bad_config.err.substr(0, 400);
    EXPECT_NE(bad_config.err.find(", line 5, "), std::string::npos) << bad_config.err.substr(0, 400);
    EXPECT_EQ(hc.requests().size(), before);

    write_config(two_categories());
    write_article("guides/basics/deep.md", "---\ntitle: Deep\nx: " + flood + "\n---\n\nBody.\n");
    for (int run = 0; run < 2; ++run) {
      ChildResult r = tool({cfg, "--skip-link-validation"});
      EXPECT_EQ(r.status, 1) << r.out.substr(0, 400) << r.err.substr(0, 400);
      const std::string file = (root / "articles" / "guides/basics/deep.md").string();
      EXPECT_NE(r.out.find(file + ": "), std::string::npos) << r.out.substr(0, 400);
      EXPECT_NE(r.out.find("nesting deeper than 100 levels\n  in \"<unicode string>\", line 3, "), std::string::npos)
          << r.out.substr(0, 600);
      EXPECT_TRUE(hc.records("articles").empty());
      EXPECT_EQ(hc.records("categories").size(), 2u);
      EXPECT_EQ(hc.records("sections").size(), 2u);
    }
    fs::remove(root / "articles" / "guides/basics/deep.md");
  }
}

// Two runs of one tree at once would each create what the other is
// creating. While a sync holds the tree (here held as it creates its
// article), a second sync, plan, rehash or link check of it is refused;
// what the first makes exists once, and a run after it makes nothing.
TEST_F(ToolTest, ASecondRunOfTheSameTreeIsRefusedWhileASyncRuns) {
  write_config(two_categories());
  write_article("guides/basics/a.md", "---\ntitle: A\n---\n\nBody.\n");
  const std::string cfg = (root / "cfg.yaml").string();
  std::mutex m;
  std::condition_variable cv;
  bool held = false, released = false;
  hc.on_request([&](std::size_t, const vx::test::FixtureRequest& request) {
    const std::string path = vx::test::FakeHelpCentre::path_of(request);
    if (request.method != "POST" || !path.ends_with("/articles")) return false;
    std::unique_lock lock(m);
    if (held) return false;
    held = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(120), [&] { return released; });
    return false;
  });
  auto release = [&] {
    std::lock_guard lock(m);
    released = true;
    cv.notify_all();
  };
  ChildProcess first(kTool, {cfg, "--skip-link-validation"}, env());
  first.close_stdin();
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return held; }));
  }
  for (const std::vector<std::string>& args : {std::vector<std::string>{cfg, "--skip-link-validation"},
                                               {cfg, "--plan"}, {cfg, "--rehash"}, {cfg, "--validate-links"}}) {
    SCOPED_TRACE(args.back());
    ChildResult second = tool(args);
    EXPECT_EQ(second.status, 1) << second.out << second.err;
    EXPECT_NE(second.err.find("Error: Another sync is running on " + (root / "articles").string()), std::string::npos)
        << second.out << second.err;
  }
  release();
  ChildResult r = first.wait();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(hc.records("categories").size(), 2u);
  EXPECT_EQ(hc.records("sections").size(), 2u);
  EXPECT_EQ(hc.records("articles").size(), 1u);
  const std::size_t mark = hc.requests().size();
  ChildResult again = tool({cfg, "--skip-link-validation"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(writes_from(mark), std::vector<std::string>{});
}

// A category or section renamed online is still the one the tree's state
// recorded: found by that id, not looked for by its old name and made
// again with copies of its articles. The online name is left as it is.
TEST_F(ToolTest, CategoriesAndSectionsRenamedOnlineAreFoundByTheirIds) {
  struct Case {
    std::string name;
    bool category;
    bool section;
  };
  const std::vector<Case> cases = {{"section", false, true}, {"category", true, false}, {"both", true, true}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string n = std::to_string(i);
    const fs::path folder = root / ("tree" + n);
    vx::test::write_file(folder / "cfg.yaml", "subdomain: acme\nauth:\n  email: agent@acme.test\n  api_token: hc-token-123\n"
                                              "categories:\n- name: Guide " + n + "\n  directory: guide\n  sections:\n"
                                              "  - {name: Basics " + n + ", directory: basics}\n");
    vx::test::write_file(folder / "articles/guide/basics/a.md", "---\ntitle: A\n---\n\nFirst.\n");
    vx::test::write_file(folder / "articles/guide/basics/b.md", "---\ntitle: B\n---\n\nSecond.\n");
    const std::string cfg = (folder / "cfg.yaml").string();
    ChildResult first = tool({cfg, "--skip-link-validation"});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    const std::size_t categories = hc.records("categories").size(), sections = hc.records("sections").size(),
                      articles = hc.records("articles").size();
    auto id_named = [&](const std::string& kind, const std::string& name) {
      for (const auto& r : hc.records(kind)) {
        if (r.as_map().at("name").as_string() == name) return r.as_map().at("id").as_int();
      }
      ADD_FAILURE() << "no " << kind << " named " << name;
      return std::int64_t{0};
    };
    const std::int64_t category_id = id_named("categories", "Guide " + n);
    const std::int64_t section_id = id_named("sections", "Basics " + n);
    if (c.category) hc.edit("categories", category_id, [](vx::Value& r) { r.as_map().set("name", "Handbook"); });
    if (c.section) hc.edit("sections", section_id, [](vx::Value& r) { r.as_map().set("name", "Essentials"); });

    const std::size_t mark = hc.requests().size();
    ChildResult plan = tool({cfg, "--plan"});
    EXPECT_EQ(plan.status, 0) << plan.out << plan.err;
    ChildResult second = tool({cfg, "--skip-link-validation"});
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_EQ(writes_from(mark), std::vector<std::string>{});
    EXPECT_EQ(hc.records("categories").size(), categories);
    EXPECT_EQ(hc.records("sections").size(), sections);
    EXPECT_EQ(hc.records("articles").size(), articles);
    EXPECT_EQ(hc.record("categories", category_id)->as_map().at("name").as_string(),
              c.category ? "Handbook" : "Guide " + n);
    EXPECT_EQ(hc.record("sections", section_id)->as_map().at("name").as_string(),
              c.section ? "Essentials" : "Basics " + n);
  }
}

// Shapes of a tree that give one file two articles (or flip its id from
// run to run) are refused, naming the files, before any request.
TEST_F(ToolTest, TreeShapesThatWouldDuplicateAreRefusedBeforeAnyRequest) {
  struct Case {
    std::string name;
    std::string sections;                                  // under the category "Guides"
    std::vector<std::pair<std::string, std::string>> links;  // link -> target, from the category's folder
    std::vector<std::string> named;                          // from the category's folder
  };
  const std::vector<Case> cases = {
      {"two sections in one directory",
       "  - {name: Basics, directory: basics}\n  - {name: Other, directory: basics}\n",
       {},
       {"basics"}},
      {"one file linked into two sections",
       "  - {name: Basics, directory: basics}\n  - {name: Other, directory: other}\n",
       {{"other/a-too.md", "../basics/a.md"}},
       {"basics/a.md", "other/a-too.md"}},
      {"an alias within a section", "  - {name: Basics, directory: basics}\n", {{"basics/alias.md", "a.md"}},
       {"basics/a.md", "basics/alias.md"}},
      {"a section's folder linked to another's",
       "  - {name: Basics, directory: basics}\n  - {name: Other, directory: other}\n",
       {{"other", "basics"}},
       {"basics"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path folder = root / ("tree" + std::to_string(i));
    const fs::path guides = folder / "articles" / "guides";
    vx::test::write_file(folder / "cfg.yaml", "subdomain: acme\nauth:\n  email: agent@acme.test\n  api_token: hc-token-123\n"
                                              "categories:\n- name: Guides\n  directory: guides\n  sections:\n" +
                                                  c.sections);
    vx::test::write_file(guides / "basics" / "a.md", "---\ntitle: A\n---\n\nBody.\n");
    for (const auto& [link, target] : c.links) {
      fs::create_directories((guides / link).parent_path());
      fs::create_symlink(target, guides / link);
    }
    const std::size_t before = hc.requests().size();
    for (const char* mode : {"--skip-link-validation", "--plan", "--validate-links"}) {
      ChildResult r = tool({(folder / "cfg.yaml").string(), mode});
      EXPECT_EQ(r.status, 1) << mode << "\n" << r.out << r.err;
      for (const auto& name : c.named) {
        EXPECT_NE(r.err.find((guides / name).string()), std::string::npos) << mode << "\n" << r.out << r.err;
      }
    }
    EXPECT_EQ(hc.requests().size(), before);
  }
}

// An article moved online into another section is a move, not a deleted
// article and a new one: the run says where it went and makes nothing;
// once the file follows it (or the old file is deleted, and the article
// is pulled into its new section) the tree holds it once.
TEST_F(ToolTest, AnArticleMovedOnlineIsNotCopiedBack) {
  for (const bool follow : {true, false}) {
    SCOPED_TRACE(follow ? "the file follows" : "the old file is deleted");
    const fs::path folder = root / (follow ? "follow" : "delete");
    // Names of this case's own: both cases sync one help centre.
    const std::string n = follow ? "1" : "2";
    vx::test::write_file(folder / "cfg.yaml",
                         "subdomain: acme\nauth:\n  email: agent@acme.test\n  api_token: hc-token-123\ncategories:\n"
                         "- name: Guides " + n + "\n  directory: guides\n  sections:\n"
                         "  - {name: Basics " + n + ", directory: basics}\n"
                         "- name: Reference " + n + "\n  directory: reference\n  sections:\n"
                         "  - {name: API " + n + ", directory: api}\n");
    const fs::path old_file = folder / "articles/guides/basics/a.md";
    vx::test::write_file(old_file, "---\ntitle: Moving " + std::string(follow ? "F" : "D") + "\n---\n\nBody.\n");
    const std::string cfg = (folder / "cfg.yaml").string();
    ChildResult first = tool({cfg, "--skip-link-validation"});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    const std::int64_t id = *parse_frontmatter(vx::test::read_file(old_file)).first.zendesk_id_value();
    std::int64_t api = 0;
    for (const auto& r : hc.records("sections")) {
      if (r.as_map().at("name").as_string() == "API " + n) api = r.as_map().at("id").as_int();
    }
    hc.edit("articles", id, [&](vx::Value& a) { a.as_map().set("section_id", api); });
    const std::size_t articles = hc.records("articles").size();

    const std::size_t mark = hc.requests().size();
    for (const char* mode : {"--plan", "--skip-link-validation"}) {
      ChildResult r = tool({cfg, mode});
      EXPECT_EQ(r.status, 1) << mode << "\n" << r.out << r.err;
      EXPECT_NE(r.out.find(old_file.string() + ": article " + std::to_string(id) +
                           " was moved online to the section 'Reference " + n + "' / 'API " + n + "'; move this file into " +
                           (folder / "articles/reference/api").string()),
                std::string::npos)
          << mode << "\n" << r.out;
    }
    EXPECT_EQ(writes_from(mark), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(folder / "articles/reference/api"));

    const fs::path new_file = folder / "articles/reference/api/a.md";
    if (follow) {
      fs::create_directories(new_file.parent_path());
      fs::rename(old_file, new_file);
    } else {
      fs::remove(old_file);
    }
    ChildResult settled = tool({cfg, "--skip-link-validation"});
    EXPECT_EQ(settled.status, 0) << settled.out << settled.err;
    EXPECT_EQ(hc.records("articles").size(), articles);
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(folder / "articles")) {
      if (e.path().extension() == ".md") files.push_back(e.path());
    }
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].parent_path(), new_file.parent_path());
    EXPECT_EQ(*parse_frontmatter(vx::test::read_file(files[0])).first.zendesk_id_value(), id);
  }
}

// A file saved in another encoding cannot be read, but it still names its
// article (by its header's id line, or else by the state's record of the
// file): nothing is pulled into a second file for it, and once it is
// saved as UTF-8 again the online edit comes back as a pull, not pushed
// over by the file's old body.
TEST_F(ToolTest, AFileSavedInAnotherEncodingKeepsItsArticleAndTheOnlineEdit) {
  // The synced text as another encoding writes it (the oracle: Python's codecs).
  const std::vector<std::pair<std::string, std::function<std::string(const std::string&)>>> encodings = {
      {"Latin-1",
       [](std::string text) { return text.replace(text.find("\u00e9"), std::string("\u00e9").size(), "\xe9"); }},
      {"UTF-16 with its byte-order mark",
       [](const std::string& text) {
         std::string out = "\xff\xfe";
         for (std::size_t i = 0; i < text.size(); ++i) {
           if (text.compare(i, 2, "\u00e9") == 0) {
             out += std::string("\xe9\0", 2);
             ++i;
             continue;
           }
           out += text[i];
           out += '\0';
         }
         return out;
       }},
  };
  for (std::size_t i = 0; i < encodings.size(); ++i) {
    SCOPED_TRACE(encodings[i].first);
    // A tree and names of each case's own: both sync one help centre.
    const std::string n = std::to_string(i);
    const fs::path articles = root / ("tree" + n) / "articles";
    vx::test::write_file(root / ("tree" + n) / "cfg.yaml",
                         "subdomain: acme\nauth:\n  email: agent@acme.test\n  api_token: hc-token-123\ncategories:\n"
                         "- name: Guides " + n + "\n  directory: guides\n  sections:\n"
                         "  - {name: Basics " + n + ", directory: basics}\n");
    const std::string cfg = (root / ("tree" + n) / "cfg.yaml").string();
    const fs::path file = articles / "guides/basics/resaved.md";
    vx::test::write_file(file, "---\ntitle: Resaved\n---\n\nCaf\u00e9 au lait.\n");
    ChildResult first = tool({cfg, "--skip-link-validation"});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    const std::string synced = vx::test::read_file(file);
    // ASCII but for the one letter the encodings above write.
    std::string rest = synced;
    rest.erase(rest.find("\u00e9"), 2);
    ASSERT_TRUE(std::all_of(rest.begin(), rest.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
    const std::int64_t id = *parse_frontmatter(vx::test::read_file(file)).first.zendesk_id_value();
    hc.edit("articles", id, [](vx::Value& a) { a.as_map().set("body", "<p>Edited online.</p>"); });
    vx::test::write_file(file, encodings[i].second(synced));

    const std::size_t mark = hc.requests().size();
    ChildResult unreadable = tool({cfg, "--skip-link-validation", "-v"});
    EXPECT_EQ(unreadable.status, 1) << unreadable.out << unreadable.err;
    EXPECT_NE(unreadable.out.find(file.string() + ": 'utf-8' codec can't decode byte "), std::string::npos)
        << unreadable.out;
    EXPECT_EQ(unreadable.out.find("[PULL"), std::string::npos) << unreadable.out;
    EXPECT_EQ(writes_from(mark), std::vector<std::string>{});
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(file.parent_path())) files += e.path().extension() == ".md";
    EXPECT_EQ(files, 1u);

    vx::test::write_file(file, synced);
    ChildResult again = tool({cfg, "--skip-link-validation"});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(writes_from(mark), std::vector<std::string>{});
    EXPECT_NE(vx::test::read_file(file).find("Edited online."), std::string::npos) << vx::test::read_file(file);
    EXPECT_EQ(hc.record("articles", id)->as_map().at("body").as_string(), "<p>Edited online.</p>");
  }
}

TEST_F(ToolTest, ListsEveryPageOfCategoriesAndSections) {
  write_config("");
  for (int i = 1; i <= 101; ++i) {
    hc.add("categories", vx::json::parse(R"({"id": )" + std::to_string(i) + R"(, "name": "C)" + std::to_string(i) +
                                         R"(", "locale": "en-us", "position": )" + std::to_string(i) + "}"));
  }
  hc.add("sections", vx::json::parse(R"({"id": 500, "name": "S", "category_id": 2, "locale": "en-us"})"));
  ChildResult r = tool({(root / "cfg.yaml").string(), "--list-sections"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Category: C1 (ID: 1)\nCategory: C2 (ID: 2)\n  Section: S (ID: 500)\nCategory: C3 (ID: 3)\n", 0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("Category: C101 (ID: 101)\n\n"), std::string::npos);
}

TEST_F(ToolTest, SyncPlanConflictByHandAndQuietThirdRun) {
  write_config(two_categories());
  const std::string site = web.url(FixtureHost::primary, "/page");
  write_article("guides/basics/01.intro.md",
                "---\ntitle: Einf\u00fchrung \u00e4\u00f6\u00fc\n---\n\nSee [setup](./02.setup.md) and [the API](../../reference/api/calls.md).\n\n"
                "| a | b |\n|---|---|\n| 1 | 2 |\n\n```\ncode [not](./a.md)\n```\n\n[site](" + site + ")\n");
  write_article("guides/basics/02.setup.md", "---\ntitle: Setup\n---\n\nBack to [intro](./01.intro.md).\n");
  write_article("reference/api/calls.md", "---\ntitle: Calls\n---\n\nStart at [intro](../../guides/basics/01.intro.md).\n");
  const std::string cfg = (root / "cfg.yaml").string();

  ChildResult first = tool({cfg});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("Sync complete: 3 created"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("All links verified!"), std::string::npos) << first.out;
  const std::int64_t intro = id_of("guides/basics/01.intro.md");
  const std::int64_t setup = id_of("guides/basics/02.setup.md");
  const std::int64_t calls = id_of("reference/api/calls.md");
  auto remote_body = [&](std::int64_t id) {
    for (const auto& a : hc.records("articles")) {
      if (a.as_map().at("id") == vx::Value(id)) return a.as_map().at("body").as_string();
    }
    return std::string();
  };
  EXPECT_NE(remote_body(intro).find("/articles/" + std::to_string(setup)), std::string::npos) << remote_body(intro);
  EXPECT_NE(remote_body(intro).find("/articles/" + std::to_string(calls)), std::string::npos);

  // Both sides change; a new article appears last in its section.
  write_article("guides/basics/02.setup.md", read_article("guides/basics/02.setup.md") + "\nLocal addition.\n");
  hc.edit("articles", calls, [](vx::Value& a) { a.as_map().set("body", "<p>Remote rewrite.</p>"); });
  write_article("guides/basics/01.intro.md", read_article("guides/basics/01.intro.md") + "\nLocal too.\n");
  hc.edit("articles", intro, [](vx::Value& a) { a.as_map().set("body", "<p>Remote too.</p>"); });
  auto section_of = [&](std::int64_t id) {
    for (const auto& a : hc.records("articles")) {
      if (a.as_map().at("id") == vx::Value(id)) return a.as_map().at("section_id");
    }
    return vx::Value();
  };
  hc.add("articles", vx::json::parse(R"({"id": 777, "title": "Fresh", "body": "<p>new</p>", "locale": "en-us",
      "position": 2, "section_id": )" + vx::json::dump(section_of(setup)) + "}"));

  ChildResult plan = tool({cfg, "--plan"});
  EXPECT_EQ(plan.status, 1) << plan.out << plan.err;
  for (const char* line : {"  [PUSH  ] Guides/Basics: Setup", "  [PULL  ] Reference/API: Calls",
                           "  [CONFLICT] Guides/Basics: Einf\u00fchrung \u00e4\u00f6\u00fc", "  [PULL  ] Guides/Basics: Fresh"}) {
    EXPECT_NE(plan.out.find(line), std::string::npos) << line << "\n" << plan.out;
  }

  // The conflict merged by hand at a terminal.
  ChildProcess sync(kTool, {cfg}, env(), /*terminal=*/true);
  ASSERT_TRUE(sync.wait_for_output("Choice [d/r/l/m/s]: ")) << sync.output();
  sync.write("d\r");
  ASSERT_TRUE(sync.wait_for_output("(green)  = zendesk remote")) << sync.output();
  EXPECT_NE(sync.output().find("  \x1b[31m---\x1b[0m (red)    = local file"), std::string::npos);
  sync.write("m\r");
  ASSERT_TRUE(sync.wait_for_output("Press Enter when done editing...")) << sync.output();
  EXPECT_TRUE(fs::exists(root / "articles/guides/basics/01.intro.remote.md"));
  write_article("guides/basics/01.intro.md", "---\ntitle: Merged\nzendesk_id: " + std::to_string(intro) +
                                                 "\n---\n\nMerged by hand, see [setup](./02.setup.md).\n");
  sync.write("\r");
  ChildResult merged = sync.wait();
  EXPECT_EQ(merged.status, 0) << merged.out;
  EXPECT_FALSE(fs::exists(root / "articles/guides/basics/01.intro.remote.md"));
  EXPECT_NE(remote_body(intro).find("Merged by hand"), std::string::npos);
  EXPECT_NE(read_article("reference/api/calls.md").find("Remote rewrite."), std::string::npos);

  ChildResult third = tool({cfg, "--plan"});
  EXPECT_EQ(third.status, 0) << third.out;
  EXPECT_NE(third.out.find("\nPlan: 4 item(s) \u2014 4 up to date\n"), std::string::npos) << third.out;
  const std::size_t mark = hc.requests().size();
  ChildResult quiet = tool({cfg});
  EXPECT_EQ(quiet.status, 0) << quiet.out << quiet.err;
  EXPECT_EQ(writes_since(mark), 0u);
}

TEST_F(ToolTest, BrokenLinksAndInterruptsEndTheRun) {
  write_config(two_categories());
  write_article("guides/basics/a.md", "---\ntitle: A\n---\n\n[gone](" + web.url(FixtureHost::primary, "/gone") + ")\n");
  write_article("guides/basics/b.md", "---\ntitle: B\n---\n\nplain\n");
  const std::string cfg = (root / "cfg.yaml").string();
  ChildResult first = tool({cfg});
  EXPECT_EQ(first.status, 1) << first.out;
  EXPECT_NE(first.out.find("Reason: HTTP 404"), std::string::npos) << first.out;
  EXPECT_EQ(tool({cfg, "--validate-links"}).status, 1);
  EXPECT_EQ(tool({cfg, "--skip-link-validation"}).status, 0);

  // Ctrl-C while the plan is carried out: the item under way finishes, the
  // state is saved, and the next run completes the rest.
  write_article("guides/basics/c.md", "---\ntitle: C\n---\n\nthree\n");
  write_article("guides/basics/d.md", "---\ntitle: D\n---\n\nfour\n");
  std::atomic<bool> held{false};
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  hc.on_request([&](std::size_t, const vx::test::FixtureRequest& r) {
    if (r.method == "POST" && !held.exchange(true)) {
      std::unique_lock lock(m);
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
    }
    return false;
  });
  ChildProcess interrupted(kTool, {cfg, "--skip-link-validation"}, env());
  interrupted.close_stdin();
  for (int i = 0; i < 3000 && !held; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(held);
  interrupted.signal(SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  ChildResult r = interrupted.wait();
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  EXPECT_NE(r.out.find("\nInterrupted.\n"), std::string::npos) << r.out;
  hc.on_request({});
  ChildResult rest = tool({cfg, "--skip-link-validation"});
  EXPECT_EQ(rest.status, 0) << rest.out << rest.err;
  std::size_t titled = 0;
  for (const auto& a : hc.records("articles")) titled += a.as_map().at("title").as_string().size() == 1;
  EXPECT_EQ(titled, 4u);
  EXPECT_NE(tool({cfg, "--plan"}).out.find("4 up to date"), std::string::npos);

  // Killed outright at a request held open: the next run completes and no
  // article is lost.
  write_article("guides/basics/e.md", "---\ntitle: E\n---\n\nfive\n");
  write_article("guides/basics/c.md", read_article("guides/basics/c.md") + "\nchanged\n");
  held = false;
  release = false;
  hc.on_request([&](std::size_t, const vx::test::FixtureRequest& r) {
    if (r.method != "GET" && !held.exchange(true)) {
      std::unique_lock lock(m);
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
      return true;
    }
    return false;
  });
  ChildProcess killed(kTool, {cfg, "--skip-link-validation"}, env());
  killed.close_stdin();
  for (int i = 0; i < 3000 && !held; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(held);
  killed.signal(SIGKILL);
  EXPECT_EQ(killed.wait().status, 128 + SIGKILL);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  hc.on_request({});
  ChildResult after = tool({cfg, "--skip-link-validation"});
  EXPECT_EQ(after.status, 0) << after.out << after.err;
  std::set<std::string> titles;
  for (const auto& a : hc.records("articles")) titles.insert(a.as_map().at("title").as_string());
  EXPECT_EQ(titles, (std::set<std::string>{"A", "B", "C", "D", "E"}));
  EXPECT_NE(tool({cfg, "--plan"}).out.find("5 up to date"), std::string::npos);
}

// The tool writes its log lines into the workbench's application log and
// lays out nothing else of the data folder, on a desktop and in a
// container alike.
TEST_F(ToolTest, LogsIntoTheWorkbenchLogAndMakesNothingElse) {
  write_config(two_categories());
  write_article("guides/basics/a.md", "---\ntitle: A\n---\n\nbody\n");
  const std::string cfg = (root / "cfg.yaml").string();
  for (bool container : {false, true}) {
    SCOPED_TRACE(container ? "container" : "desktop");
    vx::test::TempDir home;
    const fs::path data_root = container ? home.path() / "vx" : home.path() / "data/Vexilon";
    vx::test::write_file(home.path() / "marker", "");
    auto environment = env();
    environment.emplace_back("HOME", home.path().string());
    environment.emplace_back("XDG_DATA_HOME", (home.path() / "data").string());
    environment.emplace_back("VX_CONTAINER_MARKER", (home.path() / (container ? "marker" : "no-marker")).string());
    environment.emplace_back("VX_CONTAINER_DATA_ROOT", (home.path() / "vx").string());
    ChildProcess child(kTool, {cfg, "--skip-link-validation"}, environment);
    child.close_stdin();
    ChildResult r = child.wait();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::set<std::string> made;
    for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
      made.insert(fs::relative(entry.path(), home.path()).string());
    }
    const std::string top = fs::relative(data_root, home.path()).begin()->string();
    const std::string rel = fs::relative(data_root, home.path()).string();
    std::set<std::string> expected = {"marker", top, rel + "/config", rel + "/config/Logs", rel + "/config/Logs/log.csv"};
    if (rel != top) expected.insert(rel);
    EXPECT_EQ(made, expected);
    EXPECT_EQ(fs::status(data_root).permissions(), fs::perms::owner_all);
    const std::string log = vx::test::read_file(data_root / "config/Logs/log.csv");
    EXPECT_NE(log.find("Default permission group: 'Everyone' (ID: 7)"), std::string::npos) << log;
  }
}

// A termination request during the push is taken as a first Ctrl-C: the
// article being created is finished and keeps its id, the state is saved,
// and the run ends with the status a shell gives SIGTERM. The next run
// creates the rest, none twice.
TEST_F(ToolTest, ATerminationFinishesTheArticleUnderWay) {
  write_config(two_categories());
  for (const char* name : {"a", "b", "c"}) {
    write_article(std::string("guides/basics/") + name + ".md",
                  std::string("---\ntitle: T") + name + "\n---\n\nbody " + name + "\n");
  }
  const std::string cfg = (root / "cfg.yaml").string();
  std::atomic<bool> held{false};
  std::string held_body;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  hc.on_request([&](std::size_t, const vx::test::FixtureRequest& r) {
    if (r.method == "POST" && r.target.find("/articles") != std::string::npos && !held.exchange(true)) {
      std::unique_lock lock(m);
      held_body = r.body;
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
    }
    return false;
  });
  ChildProcess run(kTool, {cfg, "--skip-link-validation"}, env());
  run.close_stdin();
  for (int i = 0; i < 3000 && !held; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(held);
  run.signal(SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  ChildResult r = run.wait();
  hc.on_request({});
  EXPECT_EQ(r.status, 143) << r.out << r.err;
  EXPECT_NE(r.out.find("\nInterrupted.\n"), std::string::npos) << r.out;
  // Only the held article was created, and its file and the state know it.
  ASSERT_EQ(hc.records("articles").size(), 1U);
  const vx::Value created = hc.records("articles")[0];
  const std::string title = created.as_map().at("title").as_string();
  EXPECT_NE(held_body.find(title), std::string::npos);
  const std::string file = "guides/basics/" + std::string(1, title[1]) + ".md";
  EXPECT_EQ(id_of(file), created.as_map().at("id").as_int());
  EXPECT_NE(read_article(".sync-state.json").find("\"" + std::to_string(id_of(file)) + "\""), std::string::npos);

  ChildResult rest = tool({cfg, "--skip-link-validation"});
  EXPECT_EQ(rest.status, 0) << rest.out << rest.err;
  EXPECT_NE(rest.out.find("Sync complete: 2 created"), std::string::npos) << rest.out;
  std::map<std::string, int> titles;
  for (const auto& a : hc.records("articles")) ++titles[a.as_map().at("title").as_string()];
  EXPECT_EQ(titles, (std::map<std::string, int>{{"Ta", 1}, {"Tb", 1}, {"Tc", 1}}));
}

// A copy of an article file, id and all, edited beside the original:
// neither is planned, one error names both files and the article, and the
// article's position stays as it is, so that no run sends anything.
TEST_F(ToolTest, TwoFilesThatClaimOneArticle) {
  write_config(two_categories());
  write_article("guides/basics/a.md", "---\ntitle: A\n---\n\nfirst\n");
  write_article("guides/basics/g-same1.md", "---\ntitle: Same\n---\n\nthe same body\n");
  const std::string cfg = (root / "cfg.yaml").string();
  ChildResult first = tool({cfg, "--skip-link-validation"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const std::int64_t same = id_of("guides/basics/g-same1.md");
  const std::string id = std::to_string(same);
  // Read before the original: "-" sorts before ".".
  write_article("guides/basics/g-same1-copy.md", read_article("guides/basics/g-same1.md") + "\nedited in the copy\n");
  // A file that cannot be sent keeps the section's positions looked at.
  write_article("guides/basics/z-bad.md", "---\ntitle: Bad\ndraft: 1\n---\n\nbad\n");
  const fs::path copy = root / "articles/guides/basics/g-same1-copy.md";
  const fs::path original = root / "articles/guides/basics/g-same1.md";
  const std::string claim = copy.string() + ": claims article " + id + ", also claimed by " + original.string();

  ChildResult plan = tool({cfg, "--plan"});
  EXPECT_EQ(plan.status, 1) << plan.out << plan.err;
  EXPECT_NE(plan.out.find("  [ERROR ] Guides/Basics: Same  \u2014 " + claim + ";"), std::string::npos) << plan.out;
  EXPECT_EQ(plan.out.find("  [OK    ] Guides/Basics: Same  \u2014"), std::string::npos) << plan.out;
  EXPECT_NE(plan.out.find("\nPlan: 3 item(s) \u2014 2 error(s), 1 up to date\n"), std::string::npos) << plan.out;

  // Positions by file name would be: a 0, the copy 1, the original 2, z-bad
  // 3; the first run put the article at 1, and there it stays.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const std::size_t mark = hc.requests().size();
    ChildResult r = tool({cfg, "--skip-link-validation"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("\n2 error(s):\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  - Error syncing " + copy.string() + ": claims article "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(": claims article " + id + ", also claimed by " + original.string() + ";"), std::string::npos)
        << r.out;
    EXPECT_EQ(writes_from(mark), std::vector<std::string>{});
  }
  EXPECT_EQ(hc.record("articles", same)->as_map().at("body").as_string().find("edited"), std::string::npos);
}

// Two files that name one article, in one section or in two, in a tree of
// any locale: while both do, neither is sent and the article is not pulled
// over either. One error names both files and the article, and the online
// text stays; once the copy's zendesk_id is removed it is a new article.
TEST_F(ToolTest, TwoFilesThatClaimOneArticleAreBothLeftAlone) {
  struct Case {
    std::string name;
    // The tree the copy is put into: its own ("") or one of locale "de",
    // synced from the same help centre, where the article is German.
    std::string other_locale;
    std::string copy;  // where the copy goes, under that tree's articles
    // The copy's text, from the original file's.
    std::function<std::string(const std::string&)> made;
  };
  const std::vector<Case> cases = {
      {"a template copy beside its original", "", "guides/basics/new-feature.md",
       [](std::string text) {
         text.replace(text.find("title: Getting started"), 22, "title: New feature");
         return text.substr(0, text.find("Start here.")) + "A draft of the new feature.\n";
       }},
      {"an en-us file moved into the section of the de tree", "de", "guides/basics/moved-getting-started.md",
       [](const std::string& text) { return text; }},
      {"an en-us file moved into another section of the de tree", "de", "reference/api/getting-started.md",
       [](const std::string& text) { return text; }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Trees and names of each case's own: all sync one help centre.
    const std::string n = std::to_string(i);
    auto write_tree_config = [&](const fs::path& folder, const std::string& locale) {
      vx::test::write_file(folder / "cfg.yaml",
                           "subdomain: acme\nlocale: " + locale +
                               "\nauth:\n  email: agent@acme.test\n  api_token: hc-token-123\ncategories:\n"
                               "- name: Guides " + n + "\n  directory: guides\n  sections:\n"
                               "  - {name: Basics " + n + ", directory: basics}\n"
                               "- name: Reference " + n + "\n  directory: reference\n  sections:\n"
                               "  - {name: API " + n + ", directory: api}\n");
    };
    const fs::path en_tree = root / ("en" + n);
    write_tree_config(en_tree, "en-us");
    const fs::path en_file = en_tree / "articles/guides/basics/getting-started.md";
    vx::test::write_file(en_file, "---\ntitle: Getting started\n---\n\nStart here.\n");
    ChildResult first = tool({(en_tree / "cfg.yaml").string(), "--skip-link-validation"});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    const std::int64_t id = *parse_frontmatter(vx::test::read_file(en_file)).first.zendesk_id_value();
    fs::path tree = en_tree;
    fs::path original = en_file;
    if (!c.other_locale.empty()) {
      // The German translation, pulled into a tree of its own.
      hc.edit("articles", id, [](vx::Value& a) { a.as_map().set("body", "<p>Hier beginnen.</p>"); });
      tree = root / (c.other_locale + n);
      write_tree_config(tree, c.other_locale);
      ChildResult pulled = tool({(tree / "cfg.yaml").string(), "--skip-link-validation"});
      ASSERT_EQ(pulled.status, 0) << pulled.out << pulled.err;
      original = tree / "articles/guides/basics/getting-started.md";
      ASSERT_EQ(*parse_frontmatter(vx::test::read_file(original)).first.zendesk_id_value(), id);
    }
    const std::string original_text = vx::test::read_file(original);
    const fs::path copy = tree / "articles" / c.copy;
    const std::string copy_text = c.made(vx::test::read_file(en_file));
    vx::test::write_file(copy, copy_text);
    if (copy_text == vx::test::read_file(en_file) && en_file != original) fs::remove(en_file);
    const vx::Value online = hc.record("articles", id)->as_map().at("body");
    const std::size_t articles = hc.records("articles").size();
    const std::string cfg = (tree / "cfg.yaml").string();
    // The file the last sync left the article in is named last.
    const std::string claim = copy.string() + ": claims article " + std::to_string(id) +
                              ", also claimed by " + original.string();

    const std::size_t mark = hc.requests().size();
    ChildResult plan = tool({cfg, "--plan"});
    EXPECT_EQ(plan.status, 1) << plan.out << plan.err;
    EXPECT_NE(plan.out.find("  [ERROR ] "), std::string::npos) << plan.out;
    EXPECT_NE(plan.out.find(claim), std::string::npos) << plan.out;
    for (const char* sent : {"[PUSH", "[CREATE", "[PULL", "[OK"}) {
      EXPECT_EQ(plan.out.find(sent), std::string::npos) << sent << "\n" << plan.out;
    }
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      ChildResult r = tool({cfg, "--skip-link-validation"});
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_NE(r.out.find("\n1 error(s):\n  - Error syncing " + claim), std::string::npos) << r.out;
    }
    EXPECT_EQ(writes_from(mark), std::vector<std::string>{});
    EXPECT_EQ(hc.record("articles", id)->as_map().at("body"), online);
    EXPECT_EQ(hc.records("articles").size(), articles);
    EXPECT_EQ(vx::test::read_file(original), original_text);
    EXPECT_EQ(vx::test::read_file(copy), copy_text);

    // The writer makes the copy a new article: its id line removed.
    std::string unclaimed = copy_text;
    const std::size_t line = unclaimed.find("zendesk_id: ");
    ASSERT_NE(line, std::string::npos);
    unclaimed.erase(line, unclaimed.find('\n', line) + 1 - line);
    vx::test::write_file(copy, unclaimed);
    ChildResult settled = tool({cfg, "--skip-link-validation"});
    EXPECT_EQ(settled.status, 0) << settled.out << settled.err;
    EXPECT_NE(settled.out.find("Sync complete: 1 created, 0 pushed, 0 pulled"), std::string::npos) << settled.out;
    EXPECT_EQ(hc.records("articles").size(), articles + 1);
    EXPECT_EQ(hc.record("articles", id)->as_map().at("body"), online);
    EXPECT_NE(*parse_frontmatter(vx::test::read_file(copy)).first.zendesk_id_value(), id);
  }
}

// An article file saved under a new name in an encoding the reader refuses,
// while the article is edited online: the file still claims the article
// (its id line read in that encoding, or the state's record of the file;
// where neither names it, the article whose file is gone is held for it),
// so nothing is pulled into a second file, in any run while it stays so;
// saved as UTF-8 again, the online edit comes back to it as a pull.
TEST_F(ToolTest, AnUnreadableFileUnderANewNameKeepsItsArticleAndTheOnlineEdit) {
  // The text as UTF-16 writes it (the oracle: Python's str.encode for ASCII).
  auto utf16 = [](const std::string& text, bool little, bool bom) {
    std::string out = bom ? (little ? "\xff\xfe" : "\xfe\xff") : "";
    for (char ch : text) {
      out += little ? std::string{ch, '\0'} : std::string{'\0', ch};
    }
    return out;
  };
  // Printable ASCII and LF as EBCDIC writes them (the oracle: Python's cp500).
  auto ebcdic = [](const std::string& text) {
    static const std::string printable =
        "\x40\x4f\x7f\x7b\x5b\x6c\x50\x7d\x4d\x5d\x5c\x4e\x6b\x60\x4b\x61\xf0\xf1\xf2\xf3\xf4\xf5\xf6\xf7"
        "\xf8\xf9\x7a\x5e\x4c\x7e\x6e\x6f\x7c\xc1\xc2\xc3\xc4\xc5\xc6\xc7\xc8\xc9\xd1\xd2\xd3\xd4\xd5\xd6"
        "\xd7\xd8\xd9\xe2\xe3\xe4\xe5\xe6\xe7\xe8\xe9\x4a\xe0\x5a\x5f\x6d\x79\x81\x82\x83\x84\x85\x86\x87"
        "\x88\x89\x91\x92\x93\x94\x95\x96\x97\x98\x99\xa2\xa3\xa4\xa5\xa6\xa7\xa8\xa9\xc0\xbb\xd0\xa1";
    std::string out;
    for (char ch : text) out += ch == '\n' ? '\x25' : printable[static_cast<unsigned char>(ch) - 0x20];
    return out;
  };
  struct Case {
    std::string name;
    std::string saved_as;  // the new name, or the old one
    std::function<std::string(const std::string&)> encoded;
  };
  const std::vector<Case> cases = {
      {"renamed, UTF-16 with its byte-order mark", "01.a-renamed.md",
       [&](const std::string& text) { return utf16(text, true, true); }},
      {"renamed, UTF-16 big-endian with its byte-order mark", "01.a-renamed.md",
       [&](const std::string& text) { return utf16(text, false, true); }},
      {"the same name, UTF-16 with its byte-order mark", "01.a.md",
       [&](const std::string& text) { return utf16(text, true, true); }},
      {"renamed, EBCDIC, where no id line can be read", "01.a-renamed.md", ebcdic},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // A tree and names of each case's own: all sync one help centre.
    const std::string n = std::to_string(i);
    const fs::path folder = root / ("tree" + n);
    vx::test::write_file(folder / "cfg.yaml",
                         "subdomain: acme\nauth:\n  email: agent@acme.test\n  api_token: hc-token-123\ncategories:\n"
                         "- name: Guides " + n + "\n  directory: guides\n  sections:\n"
                         "  - {name: Basics " + n + ", directory: basics}\n");
    const std::string cfg = (folder / "cfg.yaml").string();
    const fs::path dir = folder / "articles/guides/basics";
    vx::test::write_file(dir / "01.a.md", "---\ntitle: A\n---\n\nWritten here.\n");
    ChildResult first = tool({cfg, "--skip-link-validation"});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    const std::string synced = vx::test::read_file(dir / "01.a.md");
    ASSERT_TRUE(std::all_of(synced.begin(), synced.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }));
    const std::int64_t id = *parse_frontmatter(synced).first.zendesk_id_value();
    hc.edit("articles", id, [](vx::Value& a) { a.as_map().set("body", "<p>Edited online.</p>"); });
    fs::remove(dir / "01.a.md");
    const fs::path file = dir / c.saved_as;
    vx::test::write_file(file, c.encoded(synced));
    auto md_files = [&] {
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() == ".md") names.push_back(e.path().filename().string());
      }
      return names;
    };

    const std::size_t mark = hc.requests().size();
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      ChildResult unreadable = tool({cfg, "--skip-link-validation", "-v"});
      EXPECT_EQ(unreadable.status, 1) << unreadable.out << unreadable.err;
      EXPECT_NE(unreadable.out.find(file.string() + ": 'utf-8' codec can't decode byte "), std::string::npos)
          << unreadable.out;
      EXPECT_EQ(unreadable.out.find("[PULL"), std::string::npos) << unreadable.out;
      EXPECT_EQ(md_files(), std::vector<std::string>{c.saved_as});
    }
    EXPECT_EQ(writes_from(mark), std::vector<std::string>{});

    vx::test::write_file(file, synced);
    ChildResult plan = tool({cfg, "--plan"});
    EXPECT_NE(plan.out.find("  [PULL  ] Guides " + n + "/Basics " + n + ": A  \u2014 Remote content changed.\n"),
              std::string::npos)
        << plan.out;
    ChildResult again = tool({cfg, "--skip-link-validation"});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(writes_from(mark), std::vector<std::string>{});
    EXPECT_EQ(md_files(), std::vector<std::string>{c.saved_as});
    EXPECT_NE(vx::test::read_file(file).find("Edited online."), std::string::npos) << vx::test::read_file(file);
    EXPECT_EQ(hc.record("articles", id)->as_map().at("body").as_string(), "<p>Edited online.</p>");
  }
}

// A file whose header cannot be read is left alone, and the run says so:
// an error item with the reader's message, counted, and status 1.
TEST_F(ToolTest, AFileThatCannotBeReadIsAnErrorOfTheRun) {
  write_config(two_categories());
  write_article("guides/basics/bad.md", "---\ntitle: [unclosed\n---\n\nbody\n");
  write_article("guides/basics/good.md", "---\ntitle: Good\n---\n\nbody\n");
  const std::string cfg = (root / "cfg.yaml").string();
  const std::string bad = (root / "articles/guides/basics/bad.md").string();
  ChildResult plan = tool({cfg, "--plan"});
  EXPECT_EQ(plan.status, 1) << plan.out << plan.err;
  // The reader's own words, as its warning gives them.
  const std::string warned = "Failed to read " + bad + ": ";
  const std::size_t at = plan.err.find(warned);
  ASSERT_NE(at, std::string::npos) << plan.err;
  const std::size_t from = at + warned.size();
  // It runs over several lines, up to the next log line.
  std::smatch next;
  const std::string rest = plan.err.substr(from);
  const std::string problem =
      std::regex_search(rest, next, std::regex("\n[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} \\| "))
          ? rest.substr(0, static_cast<std::size_t>(next.position(0)))
          : rest.substr(0, rest.find_last_not_of('\n') + 1);
  ASSERT_NE(problem.find("did not find expected ',' or ']'"), std::string::npos) << problem;
  EXPECT_NE(plan.out.find("  [ERROR ] Guides/Basics: bad.md  \u2014 " + bad + ": " + problem + "\n"), std::string::npos)
      << plan.out;
  EXPECT_NE(plan.out.find("\nPlan: 2 item(s) \u2014 1 to create, 1 error(s)\n"), std::string::npos) << plan.out;

  const std::size_t mark = hc.requests().size();
  ChildResult r = tool({cfg});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("Sync complete: 1 created, "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n1 error(s):\n  - Error syncing " + bad + ": "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(": " + problem + "\n"), std::string::npos) << r.out;
  // The good file alone was sent; the bad one is as it was.
  std::vector<std::string> creates;
  for (const auto& w : writes_from(mark)) {
    if (w.rfind("POST ", 0) == 0 && w.find("/articles") != std::string::npos) creates.push_back(w);
  }
  ASSERT_EQ(creates.size(), 1U);
  EXPECT_NE(creates[0].find("\"title\": \"Good\""), std::string::npos) << creates[0];
  EXPECT_EQ(read_article("guides/basics/bad.md"), "---\ntitle: [unclosed\n---\n\nbody\n");
}

// Files nested deeper than a pull converts are refused by the plan and by
// the sync before anything is sent for them, each named; the rest syncs.
TEST_F(ToolTest, AFileNestedDeeperThanAPullTakesIsNeverSent) {
  write_config(two_categories());
  std::vector<vx::zendesk::sync::test::DeepFile> deep;
  for (const auto& f : vx::zendesk::sync::test::deep_files()) {
    write_article("guides/basics/" + f.name, f.text);
    if (!f.depth.empty()) deep.push_back(f);
  }
  const std::string cfg = (root / "cfg.yaml").string();
  auto article_writes = [&](std::size_t mark) {
    std::vector<std::string> out;
    for (const auto& w : writes_from(mark)) {
      if (w.find("/articles") != std::string::npos) out.push_back(w.substr(0, w.find(' ', w.find(' ') + 1)));
    }
    return out;
  };
  std::size_t mark = hc.requests().size();
  ChildResult plan = tool({cfg, "--plan", "--skip-link-validation"});
  EXPECT_EQ(plan.status, 1) << plan.out << plan.err;
  EXPECT_EQ(article_writes(mark), std::vector<std::string>{});
  for (const auto& d : deep) {
    const std::string path = (root / "articles/guides/basics" / d.name).string();
    const std::string line =
        "  [ERROR ] Guides/Basics: " + d.title + "  \u2014 " + path + ": the body nests elements " + d.depth + " deep";
    EXPECT_NE(plan.out.find(line), std::string::npos) << plan.out;
  }
  EXPECT_NE(plan.out.find("\nPlan: 4 item(s) \u2014 2 to create, 2 error(s)\n"), std::string::npos) << plan.out;

  mark = hc.requests().size();
  ChildResult r = tool({cfg, "--skip-link-validation"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("Sync complete: 2 created, "), std::string::npos) << r.out;
  for (const auto& d : deep) {
    const std::string path = (root / "articles/guides/basics" / d.name).string();
    const std::string line = "  - Error syncing " + path + ": the body nests elements " + d.depth + " deep";
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    EXPECT_EQ(read_article("guides/basics/" + d.name), d.text);
  }
  // Only the two shallow files were created; nothing was sent for the deep ones.
  EXPECT_EQ(article_writes(mark).size(), 2U);
  std::set<std::string> titles;
  for (const auto& a : hc.records("articles")) titles.insert(a.as_map().at("title").as_string());
  EXPECT_EQ(titles, (std::set<std::string>{"Deep brackets", "Deep emph"}));
}

// A 60 KB article the help centre refuses: its error line names the file
// and the reason, on both streams, and never the article's body.
TEST_F(ToolTest, AnErrorLineNamesTheFileAndTheReason) {
  write_config(two_categories());
  write_article("guides/basics/big.md", "---\ntitle: Big\n---\n\nsmall at first\n");
  const std::string cfg = (root / "cfg.yaml").string();
  ASSERT_EQ(tool({cfg, "--skip-link-validation"}).status, 0);
  const std::int64_t id = id_of("guides/basics/big.md");
  std::string body;
  while (body.size() < 60000) body += "A line of the big article, long enough to count. ";
  write_article("guides/basics/big.md", "---\ntitle: Big\nzendesk_id: " + std::to_string(id) +
                                             "\n---\n\n" + body + "\n");
  // The body goes with the translation.
  hc.script("PUT", "/api/v2/help_center/articles/" + std::to_string(id) + "/translations/en-us",
            {FixtureAnswer::json(R"({"error": "RecordInvalid", "description": "Body is too long"})", 422)});
  ChildResult r = tool({cfg, "--skip-link-validation"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::string path = (root / "articles/guides/basics/big.md").string();
  const std::size_t at = r.out.find("\n1 error(s):\n  - Error syncing " + path + ": ");
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string line = r.out.substr(at + 13, r.out.find('\n', at + 13) - at - 13);
  EXPECT_LT(line.size(), path.size() + 200) << line;
  EXPECT_NE(line.find("422"), std::string::npos) << line;
  EXPECT_NE(r.err.find("Error syncing " + path + ": "), std::string::npos) << r.err;
  for (const std::string* stream : {&r.out, &r.err}) {
    EXPECT_EQ(stream->find("A line of the big article"), std::string::npos);
    EXPECT_EQ(stream->find("LocalArticle("), std::string::npos);
  }
}

// A conflict met without a terminal (a script, a pipe): the run says once
// that choosing a side needs one, leaves the conflict as it is, carries out
// the rest and ends with status 1.
TEST_F(ToolTest, AConflictWithoutATerminalIsLeftAndSaidOnce) {
  write_config(two_categories());
  write_article("guides/basics/01.both.md", "---\ntitle: Both\n---\n\nfirst\n");
  write_article("guides/basics/02.local.md", "---\ntitle: Local\n---\n\nfirst\n");
  const std::string cfg = (root / "cfg.yaml").string();
  ASSERT_EQ(tool({cfg, "--skip-link-validation"}).status, 0);
  const std::int64_t both = id_of("guides/basics/01.both.md");
  write_article("guides/basics/01.both.md", read_article("guides/basics/01.both.md") + "\nlocal edit\n");
  hc.edit("articles", both, [](vx::Value& a) { a.as_map().set("body", "<p>online edit</p>"); });
  write_article("guides/basics/02.local.md", read_article("guides/basics/02.local.md") + "\nlocal only\n");
  const std::string local_text = read_article("guides/basics/01.both.md");

  ChildResult r = tool({cfg, "--skip-link-validation"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::string said = "Choosing a side needs a terminal";
  const std::size_t first = r.out.find(said);
  ASSERT_NE(first, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(said, first + 1), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Choice [d/r/l/m/s]"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("[CONFLICT]"), r.out.rfind("[CONFLICT]")) << r.out;
  for (const std::string* stream : {&r.out, &r.err}) EXPECT_EQ(stream->find("EOF when reading a line"), std::string::npos);
  EXPECT_NE(r.out.find("Sync complete: 0 created, 1 pushed, 0 pulled, 0 deleted, 0 re-linked, 0 up to date, "
                       "1 conflict(s)"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(read_article("guides/basics/01.both.md"), local_text);
  for (const auto& a : hc.records("articles")) {
    if (a.as_map().at("id") == vx::Value(both)) {
      EXPECT_EQ(a.as_map().at("body").as_string(), "<p>online edit</p>");
    }
  }
}

// Ctrl-C at a conflict's prompts ends the run before anything is carried
// out. At the choice it is no answer; during a manual merge the merge has
// not happened, and the online version stays beside the file.
TEST_F(ToolTest, CtrlCDuringAConflictLeavesTheMergeUndone) {
  write_config(two_categories());
  write_article("guides/basics/intro.md", "---\ntitle: Intro\n---\n\nfirst\n");
  const std::string cfg = (root / "cfg.yaml").string();
  ASSERT_EQ(tool({cfg, "--skip-link-validation"}).status, 0);
  const std::int64_t intro = id_of("guides/basics/intro.md");
  write_article("guides/basics/intro.md", read_article("guides/basics/intro.md") + "\nlocal edit\n");
  hc.edit("articles", intro, [](vx::Value& a) { a.as_map().set("body", "<p>remote edit</p>"); });
  const fs::path reference = root / "articles/guides/basics/intro.remote.md";
  const std::string local_text = read_article("guides/basics/intro.md");

  for (const bool merging : {false, true}) {
    SCOPED_TRACE(merging ? "during the merge" : "at the choice");
    const std::size_t mark = hc.requests().size();
    ChildProcess sync(kTool, {cfg, "--skip-link-validation"}, env(), /*terminal=*/true);
    ASSERT_TRUE(sync.wait_for_output("Choice [d/r/l/m/s]: ")) << sync.output();
    if (merging) {
      sync.write("m\r");
      ASSERT_TRUE(sync.wait_for_output("Press Enter when done editing...")) << sync.output();
      ASSERT_TRUE(fs::exists(reference));
    }
    sync.write("\x03");  // Ctrl-C at the terminal
    ChildResult r = sync.wait();
    EXPECT_EQ(r.status, 130) << r.out;
    for (std::size_t at = 0; (at = r.out.find("\r\n", at)) != std::string::npos;) r.out.erase(at, 1);
    const std::size_t end = r.out.find("\nInterrupted.\n");
    ASSERT_NE(end, std::string::npos) << r.out;
    const std::size_t asked = r.out.rfind(merging ? "Press Enter when done editing..." : "Choice [d/r/l/m/s]: ");
    const std::string between = r.out.substr(asked, end - asked);
    EXPECT_EQ(between.find("Invalid choice."), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Resolved manually"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Sync complete"), std::string::npos) << r.out;
    EXPECT_EQ(fs::exists(reference), merging);
    if (merging) {
      EXPECT_EQ(vx::test::read_file(reference), "remote edit\n");
    }
    EXPECT_EQ(writes_from(mark), std::vector<std::string>{});
    EXPECT_EQ(read_article("guides/basics/intro.md"), local_text);
  }
}

// The same when the interrupt lands while no read is under way (between
// two prompts, say) and a line comes after it: that line is no answer.
TEST_F(ToolTest, ALineTypedAfterCtrlCIsNoAnswer) {
  write_config(two_categories());
  write_article("guides/basics/intro.md", "---\ntitle: Intro\n---\n\nfirst\n");
  const std::string cfg = (root / "cfg.yaml").string();
  ASSERT_EQ(tool({cfg, "--skip-link-validation"}).status, 0);
  const std::int64_t intro = id_of("guides/basics/intro.md");
  write_article("guides/basics/intro.md", read_article("guides/basics/intro.md") + "\nlocal edit\n");
  hc.edit("articles", intro, [](vx::Value& a) { a.as_map().set("body", "<p>remote edit</p>"); });
  const fs::path reference = root / "articles/guides/basics/intro.remote.md";
  const std::string local_text = read_article("guides/basics/intro.md");
  cli::ToolSettings settings;
  const auto options = hc.client_options();
  settings.domain = options.domain;
  settings.extra_ca_file = options.extra_ca_file;
  settings.connect_to = options.connect_to;

  struct Case {
    std::vector<std::string> answers;  // the last one comes after Ctrl-C
    bool reference_kept;
  };
  for (const Case& c : {Case{{""}, false}, Case{{"m", ""}, true}}) {
    SCOPED_TRACE(c.answers.size());
    SyncToken token;
    std::atomic<bool> executing{false};
    std::size_t asked = 0;
    auto input = [&](const std::string&) -> std::string {
      if (asked == c.answers.size()) throw vx::RuntimeError("EOF when reading a line");
      if (asked + 1 == c.answers.size()) token.request_abort();
      return c.answers[asked++];
    };
    std::ostringstream out, err;
    cli::Console console{out, err, input, &token, &executing, false};
    const std::size_t mark = hc.requests().size();
    EXPECT_EQ(cli::main({cfg, "--skip-link-validation"}, settings, console), 130) << out.str() << err.str();
    const std::string printed = out.str();
    EXPECT_EQ(asked, c.answers.size());
    EXPECT_NE(printed.find("\nInterrupted.\n"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("Invalid choice."), std::string::npos) << printed;
    EXPECT_EQ(printed.find("Resolved manually"), std::string::npos) << printed;
    EXPECT_EQ(fs::exists(reference), c.reference_kept);
    EXPECT_EQ(writes_from(mark), std::vector<std::string>{});
    EXPECT_EQ(read_article("guides/basics/intro.md"), local_text);
    fs::remove(reference);
  }
}

// A relative link to a file that is not there goes out as written, and the
// link report names it: the article, the link as published, its text, the
// file it names and the file that holds it.
TEST_F(ToolTest, ALinkToAMissingFileIsReportedBroken) {
  write_config(two_categories());
  write_article("guides/basics/now.md", "---\ntitle: Now\n---\n\nRead [later](./later.md) and [site](" +
                                            web.url(FixtureHost::primary, "/page") + ").\n");
  const std::string cfg = (root / "cfg.yaml").string();
  const std::size_t mark = hc.requests().size();
  ChildResult r = tool({cfg});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::int64_t now = id_of("guides/basics/now.md");
  const fs::path holder = root / "articles/guides/basics/now.md";
  const fs::path named = root / "articles/guides/basics/later.md";
  const std::string indent(20, ' ');
  EXPECT_NE(r.out.find("\nBroken links found (1):\n\n  [     local_file] Now (ID: " + std::to_string(now) + ")\n" + indent +
                       "-> ./later.md\n" + indent + "Reason: No such file: " + named.string() +
                       ", linked as \"later\" from " + holder.string() + "\n\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Link validation: 1 article(s) checked, 2 link(s) found, 1 valid, 1 broken\n"), std::string::npos)
      << r.out;
  // What was sent keeps the link as written.
  bool sent = false;
  for (const auto& w : writes_from(mark)) {
    if (w.rfind("POST ", 0) == 0 && w.find("/articles") != std::string::npos) {
      sent = true;
      EXPECT_NE(w.find("<a href=\\\"./later.md\\\">later</a>"), std::string::npos) << w;
    }
  }
  EXPECT_TRUE(sent);
  ChildResult check = tool({cfg, "--validate-links"});
  EXPECT_EQ(check.status, 1) << check.out;
  EXPECT_NE(check.out.find("Reason: No such file: " + named.string()), std::string::npos) << check.out;
  // Once the file is there, the link is no longer reported.
  write_article("guides/basics/later.md", "---\ntitle: Later\n---\n\nlater\n");
  ChildResult mended = tool({cfg});
  EXPECT_EQ(mended.status, 0) << mended.out;
  EXPECT_NE(mended.out.find("All links verified!"), std::string::npos) << mended.out;
}

// Only regular files inside the article folder, once links are followed,
// are articles. A link out of the tree (to the credentials beside the
// configuration, or in a home folder), a FIFO, a device, a folder, a link
// to nothing or to itself is an error of the run that names it, nothing
// is read from it, and the rest of its section is synced. A link to an
// article file elsewhere in the tree is that file.
TEST_F(ToolTest, OnlyRegularFilesInsideTheTreeAreArticles) {
  const std::string secret = "hc-secret-5d41402abc";
  using Make = std::function<void(const fs::path& folder, const fs::path& entry)>;
  auto link = [](const std::string& target) -> Make {
    return [target](const fs::path&, const fs::path& entry) { fs::create_symlink(target, entry); };
  };
  struct Case {
    std::string name;
    std::string entry;  // its name in the section's folder
    Make make;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"a link to the .env beside the configuration", "notes.md",
       [&](const fs::path& folder, const fs::path& entry) {
         vx::test::write_file(folder / ".env", "ZENDESK_SUBDOMAIN=acme\nZENDESK_OAUTH_TOKEN=" + secret + "\n");
         fs::create_symlink("../../../.env", entry);
       },
       true},
      {"the same with a title header", "notes.md",
       [&](const fs::path& folder, const fs::path& entry) {
         vx::test::write_file(folder / ".env",
                              "---\ntitle: Notes\n---\nZENDESK_SUBDOMAIN=acme\nZENDESK_OAUTH_TOKEN=" + secret + "\n");
         fs::create_symlink("../../../.env", entry);
       },
       true},
      {"a link to a credentials file in a home folder", "creds.md",
       [&](const fs::path& folder, const fs::path& entry) {
         vx::test::write_file(folder / "home/.config/hc/credentials.md",
                              "---\ntitle: Credentials\n---\n\ntoken: " + secret + "\n");
         fs::create_symlink(folder / "home/.config/hc/credentials.md", entry);
       },
       true},
      {"a FIFO", "pipe.md", [](const fs::path&, const fs::path& entry) { ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0); },
       true},
      {"a link to /dev/zero", "zero.md", link("/dev/zero"), true},
      {"a folder", "old.md", [](const fs::path&, const fs::path& entry) { fs::create_directories(entry); }, true},
      {"a link to nothing", "gone.md", link("missing.md"), true},
      {"a link to itself", "loop.md", link("loop.md"), true},
      {"a link to an article elsewhere in the tree", "inner.md",
       [](const fs::path& folder, const fs::path& entry) {
         vx::test::write_file(folder / "articles/shared/inner.md", "---\ntitle: Inner\n---\n\nInner body.\n");
         fs::create_symlink("../../shared/inner.md", entry);
       },
       false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // A tree and names of each case's own: all sync one help centre.
    const std::string n = std::to_string(i);
    const fs::path folder = root / ("entries" + n);
    const fs::path basics = folder / "articles/guides/basics";
    vx::test::write_file(folder / "cfg.yaml",
                         "subdomain: acme\nauth:\n  email: agent@acme.test\n  api_token: hc-token-123\ncategories:\n"
                         "- name: Guides " + n + "\n  directory: guides\n  sections:\n"
                         "  - {name: Basics " + n + ", directory: basics}\n");
    vx::test::write_file(basics / "good.md", "---\ntitle: Good " + n + "\n---\n\nGood body.\n");
    const fs::path entry = basics / c.entry;
    c.make(folder, entry);
    const std::size_t mark = hc.requests().size();
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {(folder / "cfg.yaml").string(), "--plan"}, {(folder / "cfg.yaml").string()}}) {
      SCOPED_TRACE(args.back());
      ChildResult r = bounded_tool(args);
      EXPECT_EQ(r.status, c.refused ? 1 : 0) << r.out << r.err;
      if (c.refused) {
        EXPECT_NE((r.out + r.err).find(entry.string()), std::string::npos) << r.out << r.err;
      }
    }
    const auto sent = hc.requests();
    for (std::size_t k = mark; k < sent.size(); ++k) {
      EXPECT_EQ((sent[k].target + sent[k].body).find(secret), std::string::npos) << sent[k].request_line;
    }
    std::vector<std::string> titles;
    for (const auto& a : hc.records("articles")) {
      const std::string title = a.as_map().at("title").as_string();
      if (title == "Good " + n || title == "Inner" || title.empty() || title == "Notes" || title == "Credentials") {
        titles.push_back(title);
      }
    }
    const std::vector<std::string> expected =
        c.refused ? std::vector<std::string>{"Good " + n} : std::vector<std::string>{"Good " + n, "Inner"};
    EXPECT_EQ(titles, expected);
    EXPECT_TRUE(parse_frontmatter(vx::test::read_file(basics / "good.md")).first.zendesk_id_value());
    if (!c.refused) {
      EXPECT_TRUE(fs::is_symlink(entry));
      EXPECT_TRUE(parse_frontmatter(vx::test::read_file(folder / "articles/shared/inner.md")).first.zendesk_id_value());
    }
  }
}

// A header whose labels stand for billions of texts (nine anchors, each a
// list that names the one before nine times, the outermost its first
// label) is refused as it is read, in a dry run as in a sync, by a message
// that names the file and shows no label; the rest of the section syncs.
TEST_F(ToolTest, AHeaderOfExpandingAliasesIsRefusedUnexpanded) {
  std::string nested = "&l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]";
  for (int level = 1; level < 9; ++level) {
    std::string list = "&l" + std::to_string(level) + " [" + nested;
    for (int i = 1; i < 9; ++i) list += ", *l" + std::to_string(level - 1);
    nested = list + "]";
  }
  const std::string labels = "labels: [" + nested + "]\n";
  write_config("categories:\n- name: Guides\n  directory: guides\n  sections:\n  - {name: Basics, directory: basics}\n");
  write_article("guides/basics/good.md", "---\ntitle: Good\n---\n\nGood body.\n");
  write_article("guides/basics/bomb.md", "---\ntitle: Bomb\n" + labels + "---\n\nBody.\n");
  const fs::path bomb = root / "articles/guides/basics/bomb.md";
  const std::string cfg = (root / "cfg.yaml").string();
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{cfg, "--plan"}, {cfg}}) {
    SCOPED_TRACE(args.back());
    ChildResult r = bounded_tool(args);
    EXPECT_EQ(r.status, 1) << r.out.substr(0, 2000) << r.err.substr(0, 2000);
    EXPECT_NE((r.out + r.err).find(bomb.string() + ": "), std::string::npos) << r.out.substr(0, 2000);
    EXPECT_NE((r.out + r.err).find("labels"), std::string::npos) << r.out.substr(0, 2000);
    EXPECT_EQ((r.out + r.err).find("lol"), std::string::npos) << r.out.substr(0, 2000);
  }
  for (const auto& request : hc.requests()) EXPECT_EQ(request.body.find("lol"), std::string::npos) << request.request_line;
  EXPECT_TRUE(parse_frontmatter(read_article("guides/basics/good.md")).first.zendesk_id_value());
  EXPECT_EQ(read_article("guides/basics/bomb.md"), "---\ntitle: Bomb\n" + labels + "---\n\nBody.\n");
}

// A category or section name the listing gives in bytes that are no UTF-8
// cannot be shown or compared with a configured name: the command fails
// naming the record and the bytes, and makes nothing.
TEST_F(ToolTest, ACategoryOrSectionNameThatIsNoUtf8FailsNamingItAndTheBytes) {
  struct Case {
    const char* kind;  // the collection
    const char* what;  // as the error names it
    std::int64_t id;
    std::string bad;   // the name as the help centre holds it
    std::string good;  // the name before
    std::string said;  // what the error says of it
  };
  hc.add("categories", vx::json::parse(R"({"id": 900001, "name": "Guides", "locale": "en-us", "position": 0})"));
  hc.add("sections", vx::json::parse(
                         R"({"id": 900005, "name": "Basics", "category_id": 900001, "locale": "en-us", "position": 0})"));
  write_config("categories:\n- name: Guides\n  directory: guides\n  sections:\n  - {name: Basics, directory: basics}\n");
  write_article("guides/basics/01.a.md", "---\ntitle: A\n---\n\nBody.\n");
  const std::string cfg = (root / "cfg.yaml").string();
  const std::vector<Case> cases = {
      {"categories", "category", 900001, "R\xEF", "Guides",
       "Error: category 900001: its name holds bytes that are no UTF-8 at byte 1: \"R\\xef\""},
      {"sections", "section", 900005, "\xFF", "Basics",
       "Error: section 900005: its name holds bytes that are no UTF-8 at byte 0: \"\\xff\""},
  };
  for (const Case& c : cases) {
    hc.edit(c.kind, c.id, [&](vx::Value& r) { r.as_map().set("name", c.bad); });
    for (const char* mode : {"--list-sections", "--plan", "--skip-link-validation"}) {
      SCOPED_TRACE(std::string(c.what) + " " + mode);
      const std::size_t mark = hc.requests().size();
      ChildResult r = tool({cfg, mode});
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_NE(r.err.find(c.said), std::string::npos) << r.out << r.err;
      EXPECT_EQ(r.out.find("\xEF\xBF\xBD"), std::string::npos) << r.out;
      EXPECT_EQ(writes_from(mark), std::vector<std::string>{});
    }
    hc.edit(c.kind, c.id, [&](vx::Value& r) { r.as_map().set("name", c.good); });
  }
  EXPECT_EQ(hc.records("categories").size(), 1U);
  EXPECT_EQ(hc.records("sections").size(), 1U);
  EXPECT_EQ(hc.records("articles").size(), 0U);
}

}  // namespace

namespace {

std::int64_t page_of(const vx::test::FixtureRequest& request) {
  for (const auto& [key, value] : vx::test::FakeHelpCentre::query_of(request)) {
    if (key == "page") return std::stoll(value);
  }
  return 1;
}

}  // namespace

// A lookup by name over a listing that ended before its count found
// nothing only because it did not read the rest: the plan of a fresh tree
// creates nothing and names the listing.
TEST_F(ToolTest, ALookupByNameOverAListingCutShortCreatesNothing) {
  struct Case {
    const char* name;
    std::string path;    // the listing that stops early
    std::string member;  // its list member
    std::vector<std::string> records;
  };
  // Seven categories before "Reference" (ID 8); seven sections before "API".
  // Both at the first place, where the configuration puts them.
  std::vector<std::string> categories, sections;
  for (int i = 1; i <= 8; ++i) {
    const std::string name = i == 8 ? "Reference" : "Other " + std::to_string(i);
    categories.push_back(R"({"id": )" + std::to_string(i) + R"(, "name": ")" + name +
                         R"(", "locale": "en-us", "position": )" + std::to_string(i % 8) + "}");
    const std::string section = i == 8 ? "API" : "Part " + std::to_string(i);
    sections.push_back(R"({"id": )" + std::to_string(500 + i) + R"(, "name": ")" + section +
                       R"(", "category_id": 8, "locale": "en-us", "position": )" + std::to_string(i % 8) + "}");
  }
  for (const auto& c : categories) hc.add("categories", vx::json::parse(c));
  for (const auto& c : sections) hc.add("sections", vx::json::parse(c));
  hc.set_max_per_page(5);
  const std::vector<Case> cases = {
      {"the categories", "/api/v2/help_center/en-us/categories", "categories", categories},
      {"the sections", "/api/v2/help_center/en-us/categories/8/sections", "sections", sections},
  };
  write_config("categories:\n- name: Reference\n  directory: ref\n  sections:\n  - {name: API, directory: api}\n");
  write_article("ref/api/01.routes.md", "---\ntitle: Routes\n---\n\nGET /x\n");
  const std::string cfg = (root / "cfg.yaml").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Page 1 names no next page, though its count says 8.
    std::string first = "{\"" + c.member + "\": [";
    for (std::size_t i = 0; i < 5; ++i) first += (i == 0 ? "" : ", ") + c.records[i];
    first += R"(], "page": 1, "per_page": 5, "page_count": 2, "count": 8, "next_page": null})";
    hc.script("GET", c.path, {FixtureAnswer::json(first)});
    const std::size_t mark = hc.requests().size();
    ChildResult plan = tool({cfg, "--plan"});
    EXPECT_EQ(plan.status, 1) << plan.out << plan.err;
    EXPECT_NE(plan.err.find(c.path + ", page 1: the listing ends after 5 record(s), but its count is 8"),
              std::string::npos)
        << plan.err;
    EXPECT_EQ(writes_from(mark), std::vector<std::string>{});
  }
  EXPECT_EQ(hc.records("categories").size(), 8U);
  EXPECT_EQ(hc.records("sections").size(), 8U);
  // Listed whole, both are found and only the article is to be made.
  ChildResult plan = tool({cfg, "--plan"});
  EXPECT_EQ(plan.status, 0) << plan.out << plan.err;
  EXPECT_NE(plan.out.find("[CREATE] Reference/API: Routes"), std::string::npos) << plan.out;
}

// A record deleted and another added between the pages of a listing keep
// its count, and shift a record onto a page already read: a lookup by name
// that missed it would make a second one. A fresh tree creates nothing.
TEST_F(ToolTest, ALookupByNameOverAListingThatMovedCreatesNothing) {
  struct Case {
    const char* name;
    std::string path;  // the listing that moves between its pages
    std::string kind;  // its records in the store
    vx::Value late;    // the record added online
    std::string said;
  };
  // Five others, then "Reference" (ID 6) and "API" (ID 506) on page 2, at
  // the first place, where the configuration puts them.
  for (int i = 0; i <= 6; ++i) {
    const int n = i == 6 ? 9 : i == 5 ? 0 : i + 1;
    const std::string category = i == 5 ? "Reference" : "Other " + std::to_string(i);
    const std::string section = i == 5 ? "API" : "Part " + std::to_string(i);
    hc.add("categories", vx::json::parse(R"({"id": )" + std::to_string(i + 1) + R"(, "name": ")" + category +
                                         R"(", "locale": "en-us", "position": )" + std::to_string(n) + "}"));
    hc.add("sections", vx::json::parse(R"({"id": )" + std::to_string(501 + i) + R"(, "name": ")" + section +
                                       R"(", "category_id": 6, "locale": "en-us", "position": )" + std::to_string(n) +
                                       "}"));
  }
  hc.set_max_per_page(5);
  const std::vector<Case> cases = {
      {"the categories", "/api/v2/help_center/en-us/categories", "categories",
       vx::json::parse(R"({"id": 50, "name": "Late", "locale": "en-us", "position": 50})"),
       "The listing of categories changed between two readings"},
      {"the sections", "/api/v2/help_center/en-us/categories/6/sections", "sections",
       vx::json::parse(R"({"id": 550, "name": "Late", "category_id": 6, "locale": "en-us", "position": 50})"),
       "The listing of the sections of category 'Reference' (ID: 6) changed between two readings"},
  };
  write_config("categories:\n- name: Reference\n  directory: ref\n  sections:\n  - {name: API, directory: api}\n");
  write_article("ref/api/01.routes.md", "---\ntitle: Routes\n---\n\nGET /x\n");
  const std::string cfg = (root / "cfg.yaml").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool moved = false;
    hc.on_answer([&](std::size_t, const vx::test::FixtureRequest& request) {
      if (!moved && request.method == "GET" && vx::test::FakeHelpCentre::path_of(request) == c.path &&
          page_of(request) == 1) {
        moved = true;
        hc.rearrange(c.kind, [&](std::vector<vx::Value>& records) {
          records.erase(records.begin());
          records.push_back(c.late);
        });
      }
      return false;
    });
    const std::size_t mark = hc.requests().size();
    ChildResult run = tool({cfg});
    hc.on_answer(nullptr);
    EXPECT_TRUE(moved);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_EQ(writes_from(mark), std::vector<std::string>{});
  }
  EXPECT_EQ(hc.records("categories").size(), 7U);
  EXPECT_EQ(hc.records("sections").size(), 7U);
}

// The link check reads each section whole or ends with an error: a page
// after the first that fails, or a listing that stops before its count,
// leaves articles unchecked, and is never "All links verified!".
TEST_F(ToolTest, ALinkCheckOverASectionListedShortEndsWithAnError) {
  write_config("categories:\n- name: Guides\n  directory: guides\n  sections:\n  - {name: Basics, directory: basics}\n");
  for (int n = 1; n <= 12; ++n) {
    write_article("guides/basics/a" + std::to_string(n) + ".md",
                  "---\ntitle: Article " + std::to_string(n) + "\n---\n\nBody " + std::to_string(n) + ".\n");
  }
  const std::string cfg = (root / "cfg.yaml").string();
  ASSERT_EQ(tool({cfg, "--skip-link-validation"}).status, 0);
  const std::int64_t sid = hc.records("sections").at(0).as_map().at("id").as_int();
  const std::string path = "/api/v2/help_center/en-us/sections/" + std::to_string(sid) + "/articles";
  hc.set_max_per_page(5);
  ChildResult whole = tool({cfg, "--validate-links"});
  ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
  ASSERT_NE(whole.out.find("Link validation: 12 article(s) checked"), std::string::npos) << whole.out;
  struct Case {
    const char* name;
    std::int64_t after_page;  // the page answered before the fault is set (0: set before the run)
    FixtureAnswer next;       // the answer of the page after it
    std::string said;
  };
  const std::vector<Case> cases = {
      {"a 404 on page 3", 2, FixtureAnswer::json(R"({"error": "RecordNotFound"})", 404),
       "Listing the articles of section 'Basics' (ID: " + std::to_string(sid) +
           ") failed on page 3: Zendesk API error (404): RecordNotFound"},
      // The section itself is still there: its listing failed, nothing
      // says the section is gone.
      {"a 404 on page 1", 0, FixtureAnswer::json(R"({"error": "RecordNotFound"})", 404),
       "Listing the articles of section 'Basics' (ID: " + std::to_string(sid) +
           ") failed on page 1: Zendesk API error (404): RecordNotFound"},
      {"page 2 ends before the count", 1,
       FixtureAnswer::json(R"({"articles": [], "page": 2, "per_page": 5, "page_count": 3, "count": 12,
                               "next_page": null})"),
       path + ", page 2: the listing ends after 5 record(s), but its count is 12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool set = false;
    if (c.after_page == 0) {
      set = true;
      hc.script("GET", path, {c.next});
    }
    hc.on_answer([&](std::size_t, const vx::test::FixtureRequest& request) {
      if (!set && request.method == "GET" && vx::test::FakeHelpCentre::path_of(request) == path &&
          page_of(request) == c.after_page) {
        set = true;
        hc.script("GET", path, {c.next});
      }
      return false;
    });
    ChildResult check = tool({cfg, "--validate-links"});
    hc.on_answer(nullptr);
    EXPECT_TRUE(set);
    EXPECT_EQ(check.status, 1) << check.out << check.err;
    EXPECT_EQ(check.out.find("All links verified!"), std::string::npos) << check.out;
    EXPECT_NE(check.err.find(c.said), std::string::npos) << check.err;
  }
}

// Another writer's push reorders the section while this run lists it in
// pages of five: what the listing missed is still the files' own article.
// A page that fails leaves the section's listing unfinished: the run ends
// naming it before it writes anything.
TEST_F(ToolTest, ASectionListedShortCreatesNothing) {
  write_config("categories:\n- name: Guides\n  directory: guides\n  sections:\n  - {name: Basics, directory: basics}\n");
  for (int n = 1; n <= 12; ++n) {
    write_article("guides/basics/a" + std::to_string(n) + ".md",
                  "---\ntitle: Article " + std::to_string(n) + "\n---\n\nBody " + std::to_string(n) + ".\n");
  }
  const std::string cfg = (root / "cfg.yaml").string();
  ChildResult first = tool({cfg, "--skip-link-validation"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const std::int64_t sid = hc.records("sections").at(0).as_map().at("id").as_int();
  const std::string path = "/api/v2/help_center/en-us/sections/" + std::to_string(sid) + "/articles";
  const std::size_t articles = hc.records("articles").size();
  ASSERT_EQ(articles, 12u);
  hc.set_max_per_page(5);

  std::set<std::int64_t> answered;
  hc.on_answer([&](std::size_t, const vx::test::FixtureRequest& request) {
    if (request.method != "GET" || vx::test::FakeHelpCentre::path_of(request) != path) return false;
    // Once the first page is out, the section's order turns round.
    if (page_of(request) == 1 && answered.insert(1).second) {
      hc.rearrange("articles", [](std::vector<vx::Value>& all) { std::reverse(all.begin(), all.end()); });
    }
    return false;
  });
  std::size_t mark = hc.requests().size();
  ChildResult reordered = tool({cfg, "--skip-link-validation"});
  hc.on_answer(nullptr);
  EXPECT_EQ(reordered.status, 0) << reordered.out << reordered.err;
  EXPECT_NE(reordered.out.find("Sync complete: 0 created, 0 pushed, 0 pulled, 0 deleted, 0 re-linked, 12 up to date"),
            std::string::npos)
      << reordered.out;
  EXPECT_EQ(writes_from(mark), std::vector<std::string>{});
  EXPECT_EQ(hc.records("articles").size(), articles);

  write_article("guides/basics/a1.md", read_article("guides/basics/a1.md") + "\nEdited.\n");
  const std::string edited = read_article("guides/basics/a1.md");
  const std::string state = read_article(".sync-state.json");
  hc.on_answer([&](std::size_t, const vx::test::FixtureRequest& request) {
    if (request.method == "GET" && vx::test::FakeHelpCentre::path_of(request) == path && page_of(request) == 2) {
      hc.script("GET", path, {FixtureAnswer::json(R"({"error": "RecordNotFound"})", 404)});
    }
    return false;
  });
  for (const char* mode : {"--plan", "--skip-link-validation"}) {
    SCOPED_TRACE(mode);
    mark = hc.requests().size();
    ChildResult failed = tool({cfg, mode});
    EXPECT_EQ(failed.status, 1) << failed.out << failed.err;
    // The log's lines come first on the same stream.
    const std::string said = "\nError: Listing the articles of section 'Basics' (ID: " + std::to_string(sid) +
                             ") failed on page 3: Zendesk API error (404): RecordNotFound\n";
    EXPECT_TRUE(failed.err.size() >= said.size() && failed.err.compare(failed.err.size() - said.size(), said.size(), said) == 0)
        << failed.err;
    EXPECT_EQ(failed.out.find("Sync complete"), std::string::npos) << failed.out;
    EXPECT_EQ(writes_from(mark), std::vector<std::string>{});
    EXPECT_EQ(read_article("guides/basics/a1.md"), edited);
    EXPECT_EQ(read_article(".sync-state.json"), state);
  }
  hc.on_answer(nullptr);
  EXPECT_EQ(hc.records("articles").size(), articles);
}
