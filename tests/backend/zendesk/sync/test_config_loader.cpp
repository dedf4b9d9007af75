// Loading the configuration file: its failures in loading order, the
// placeholders, the .env file beside the resolved file and its precedence.
#include <gtest/gtest.h>

#include <cstdlib>

#include "backend/core/model.hpp"
#include "backend/zendesk/sync/config_loader.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vx::zendesk::sync;

// The least that loads; tests append further top-level keys to it, so it must end with a newline.
const std::string kMinimal = "subdomain: acme\nauth: {oauth_token: t}\n";

// Sets (or unsets, for nullopt) a variable for one test.
class EnvVar {
 public:
  // Overwrites a value that is already there. Passing nullopt guarantees that the variable is
  // absent at the start of the test.
  EnvVar(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  // Unsets the variable and does not bring back an earlier value, so use names that nothing else
  // in the process needs. This also clears a value that a load took from a .env file.
  ~EnvVar() { ::unsetenv(name_.c_str()); }

 private:
  std::string name_;
};

// Turns the outcome into text that begins with the kind of error, so one comparison checks both
// type and message. Other exceptions pass through and fail the test.
std::string load_error(const fs::path& path) {
  try {
    (void)SyncConfig::from_yaml(path);
  } catch (const vx::FileNotFound& e) {
    return std::string("FileNotFound: ") + e.what();
  } catch (const vx::ValueError& e) {
    return std::string("ValueError: ") + e.what();
  }
  return "loaded";
}

// The file must exist, then be valid UTF-8, then parse as one YAML document, then hold a mapping.
// The bad byte is reported by its offset counted from 0: "a: " takes 0 to 2, so 0xff is at 3.
TEST(ConfigLoader, FailuresInLoadingOrder) {
  vx::test::TempDir dir;
  struct Case {
    std::string text;
    std::string expected;  // "<path>" stands for the file's path
  };
  // Kind names as python3-yaml's safe_load gives them for these documents.
  const std::vector<Case> cases = {
      {"", "ValueError: Expected a YAML mapping in <path>, got NoneType"},
      {"# only a comment\n", "ValueError: Expected a YAML mapping in <path>, got NoneType"},
      {"~\n", "ValueError: Expected a YAML mapping in <path>, got NoneType"},
      {"- a\n", "ValueError: Expected a YAML mapping in <path>, got list"},
      {"x\n", "ValueError: Expected a YAML mapping in <path>, got str"},
      {"3\n", "ValueError: Expected a YAML mapping in <path>, got int"},
      {"2.5\n", "ValueError: Expected a YAML mapping in <path>, got float"},
      {"yes\n", "ValueError: Expected a YAML mapping in <path>, got bool"},
      {"2024-01-02\n", "ValueError: Expected a YAML mapping in <path>, got date"},
      {"2024-01-02 10:00:00\n", "ValueError: Expected a YAML mapping in <path>, got datetime"},
      {"a: 1\n---\nb: 2\n", "ValueError: Invalid YAML in <path>: "},
      {"a: [1\n", "ValueError: Invalid YAML in <path>: "},
      {"a: !!python/object:os.system x\n", "ValueError: Invalid YAML in <path>: "},
      {"a: \xff\n", "ValueError: 'utf-8' codec can't decode byte 0xff in position 3: invalid utf-8"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].text);
    fs::path p = dir / ("c" + std::to_string(i) + ".yaml");
    vx::test::write_file(p, cases[i].text);
    std::string expected = cases[i].expected;
    // The 6 is the length of "<path>".
    if (auto at = expected.find("<path>"); at != std::string::npos) expected.replace(at, 6, p.string());
    std::string got = load_error(p);
    // Only the beginning is compared, because the parser's own description of a syntax error
    // follows the fixed part. An expected text that ends in a blank marks such a case, and the
    // check below then requires that some description does follow.
    EXPECT_EQ(got.substr(0, std::min(got.size(), expected.size())), expected) << got;
    if (expected.back() == ' ') {
      EXPECT_GT(got.size(), expected.size());
    }
  }
  EXPECT_EQ(load_error(dir / "missing.yaml"), "FileNotFound: Sync config not found: " + (dir / "missing.yaml").string());
  // A directory is treated like a missing file, and a relative path is reported as it was given,
  // not made absolute.
  EXPECT_EQ(load_error(dir.path()), "FileNotFound: Sync config not found: " + dir.path().string());
  EXPECT_EQ(load_error("rel/missing.yaml"), "FileNotFound: Sync config not found: rel/missing.yaml");
}

TEST(ConfigLoader, PlaceholdersAreFilledFromTheEnvironment) {
  // The last variable's name really contains ":-fallback". It shows that the shell's default-value
  // form is not known here: everything between the braces is the name.
  EnvVar a("VX_CFG_A", "alpha"), b("VX_CFG_B", ""), unset("VX_CFG_UNSET", std::nullopt),
      odd("VX_CFG:-fallback", "odd");
  // A variable that is set but empty gives an empty text, while an unset one leaves its
  // placeholder standing. A doubled dollar is no escape: "$${VX_CFG_A}" becomes "$alpha". Blanks
  // inside the braces belong to the name, and in a nested placeholder the inner one is not filled
  // on its own.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"${VX_CFG_A}", "alpha"},
      {"x${VX_CFG_A}${VX_CFG_A}y", "xalphaalphay"},
      {"${VX_CFG_B}|", "|"},
      {"${VX_CFG_UNSET}", "${VX_CFG_UNSET}"},
      {"$${VX_CFG_A}", "$alpha"},
      {"${VX_CFG:-fallback}", "odd"},
      {"${}", "${}"},
      {"$VX_CFG_A", "$VX_CFG_A"},
      {"${ VX_CFG_A}", "${ VX_CFG_A}"},
      {"${${VX_CFG_A}}", "${${VX_CFG_A}}"},
      {"${VX_CFG_A", "${VX_CFG_A"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(resolve_env_vars(in), out) << in;
  // Replacement text is not scanned again.
  EnvVar nested("VX_CFG_N", "${VX_CFG_A}");
  EXPECT_EQ(resolve_env_vars("${VX_CFG_N}"), "${VX_CFG_A}");
}

TEST(ConfigLoader, DotenvSyntax) {
  auto entries = parse_dotenv(
      "# comment\n\nA=1\nexport B = two \nC='lit \\n ${X}'\nD=\"q\\n\\t\\\"\\\\ \\z\"\nE=val # note\n"
      "F=a#b\nno equals sign\n=novalue\nG=\n");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"A", "1"},           {"B", "two"},   {"C", "lit \\n ${X}"}, {"D", "q\n\t\"\\ \\z"},
      {"E", "val"},         {"F", "a#b"},   {"G", ""},
  };
  EXPECT_EQ(entries, expected);
}

TEST(ConfigLoader, DotenvBesideTheResolvedFileFillsOnlyUnsetVariables) {
  vx::test::TempDir dir;
  // One variable is missing and one is already set, so the same .env file shows both sides of the
  // precedence.
  EnvVar token("VX_CFG_TOKEN", std::nullopt), preset("VX_CFG_SUB", "from-process");
  fs::create_directories(dir / "real");
  vx::test::write_file(dir / "real/.env", "VX_CFG_TOKEN=from-dotenv\nVX_CFG_SUB=from-dotenv\n");
  vx::test::write_file(dir / "real/cfg.yaml",
                       "# ${VX_CFG_SUB} in a comment\nsubdomain: ${VX_CFG_SUB}\nauth: {oauth_token: '${VX_CFG_TOKEN}'}\n");
  fs::create_directories(dir / "link");
  fs::create_symlink(dir / "real/cfg.yaml", dir / "link/cfg.yaml");
  // A decoy beside the link: reading this file instead of the one beside the real configuration
  // would give "wrong-dotenv" as the token.
  vx::test::write_file(dir / "link/.env", "VX_CFG_TOKEN=wrong-dotenv\n");
  SyncConfig c = SyncConfig::from_yaml(dir / "link/cfg.yaml");
  EXPECT_EQ(c.subdomain, "from-process");
  EXPECT_EQ(c.auth.oauth_token.get_secret_value(), "from-dotenv");
  // The load puts the .env values into the process environment itself, where they remain after it
  // returns.
  EXPECT_STREQ(std::getenv("VX_CFG_TOKEN"), "from-dotenv");
  // Without a .env file the load is the same, silently; positions come
  // numbered from their sort keys.
  vx::test::write_file(dir / "plain.yaml",
                       kMinimal + "categories:\n- {directory: a}\n- {directory: b, position: 7}\n");
  SyncConfig plain = SyncConfig::from_yaml(dir / "plain.yaml");
  EXPECT_EQ(plain.subdomain, "acme");
  ASSERT_EQ(plain.categories.size(), 2u);
  EXPECT_EQ(plain.categories[0]->directory, "b");
  EXPECT_EQ(plain.categories[0]->position, 0);
  EXPECT_EQ(plain.categories[1]->position, 1);
}

// Replacement works on the file's raw text, so a variable's value is read as YAML and can change
// the type of a field or add keys.
TEST(ConfigLoader, PlaceholdersTakeEffectBeforeParsing) {
  vx::test::TempDir dir;
  // One value holds a line break and a second key, which sets the locale; the other brings its own
  // quotes, so the id arrives as text and is converted to 77.
  EnvVar unset("VX_CFG_UNSET", std::nullopt), empty("VX_CFG_EMPTY", ""),
      yaml_syntax("VX_CFG_SYNTAX", "acme\nlocale: de"), id("VX_CFG_ID", "'77'");
  struct Case {
    std::string body;
    std::string outcome;  // "ok", or a location that fails validation
  };
  // An unset placeholder is valid as a token because it stays as text, but not as a category_id,
  // which must be a number. The empty variable shows what quotes do: without them the token is
  // null and fails by itself at "auth.api_token"; with them it is an empty text and the
  // credentials rule fails at "auth".
  const std::vector<Case> cases = {
      {"subdomain: acme\nauth:\n  email: e\n  api_token: ${VX_CFG_UNSET}\n", "ok"},
      {"subdomain: acme\nauth: {email: e, api_token: x}\ncategories:\n- directory: d\n  category_id: ${VX_CFG_UNSET}\n",
       "categories.0.category_id"},
      {"subdomain: acme\nauth: {email: e, api_token: ${VX_CFG_EMPTY}}\n", "auth.api_token"},
      {"subdomain: acme\nauth: {email: e, api_token: '${VX_CFG_EMPTY}'}\n", "auth"},
      {"subdomain: ${VX_CFG_SYNTAX}\nauth: {oauth_token: t}\n", "ok"},
      {"subdomain: acme\nauth: {oauth_token: t}\ncategories:\n- {directory: d, category_id: ${VX_CFG_ID}}\n", "ok"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].body);
    fs::path p = dir / ("c" + std::to_string(i) + ".yaml");
    vx::test::write_file(p, cases[i].body);
    try {
      SyncConfig c = SyncConfig::from_yaml(p);
      // Fails when a case that should be refused loads after all.
      EXPECT_EQ(cases[i].outcome, "ok");
      // These checks pick their case by its index in the table, so a new case belongs at the end.
      if (i == 0) {
        EXPECT_EQ(c.auth.api_token.get_secret_value(), "${VX_CFG_UNSET}");
      }
      if (i == 4) {
        EXPECT_EQ(c.locale, "de");
      }
      if (i == 5) {
        EXPECT_EQ(c.categories[0]->category_id, 77);
      }
    } catch (const vx::model::ModelValidationError& e) {
      // Exactly one issue is allowed, so a replaced value must not upset other fields. The
      // assertion also guards the access to the first issue below.
      ASSERT_EQ(e.issues().size(), 1u) << e.what();
      EXPECT_EQ(e.issues()[0].loc_text(), cases[i].outcome) << e.what();
    }
  }
}

}  // namespace
