// Configuration records built in code: defaults, the credentials rule,
// masked secrets, positions numbered from their raw sort keys, and the
// directories derived from the configuration file's place.
#include <gtest/gtest.h>

#include "backend/core/model.hpp"
#include "backend/core/value_map.hpp"
#include "backend/zendesk/sync/config.hpp"
#include "backend/zendesk/sync/yaml.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vx::Value;
using namespace vx::zendesk::sync;

// Goes straight from text to the record, so no placeholder is filled and no .env file is read;
// errors of the parser and of validation both reach the caller.
SyncConfig from_yaml_text(const std::string& text) { return SyncConfig::from_value(yaml::load(text)); }

// A subdomain and one complete credential are the least a configuration needs. A changed default
// alters what existing files mean, so each one is fixed here.
TEST(Config, DefaultsOfAMinimalConfiguration) {
  SyncConfig c = from_yaml_text("subdomain: acme\nauth: {oauth_token: t}\n");
  EXPECT_EQ(c.locale, "en-us");
  EXPECT_EQ(c.article_dir, "./articles");
  EXPECT_TRUE(c.categories.empty());
  EXPECT_FALSE(c.sync.default_draft);
  EXPECT_FALSE(c.sync.default_comments_disabled);
  EXPECT_EQ(c.sync.label_prefix, "vx_sync");
  EXPECT_FALSE(c.sync.push_deletes);
  EXPECT_TRUE(c.sync.sync_positions);
}

// Validation goes on after the first failure and gives each failing field a dotted location, with
// list entries by index, as in "categories.0.sections.1.directory".
TEST(Config, ValidationReportsEveryFailingField) {
  struct Case {
    std::string yaml;
    std::vector<std::string> locations;
  };
  // Several cases rest on how YAML reads a value: an unquoted 12 is a number and `no` a boolean,
  // so neither passes as text, and `sections:` or `sync:` with nothing after it is null, not an
  // empty list or mapping. A missing or incomplete credential is reported at "auth" as a whole,
  // because the rule spans several fields. A category without a name is accepted, one without a
  // directory is not.
  const std::vector<Case> cases = {
      {"auth: {oauth_token: t}\n", {"subdomain"}},
      {"subdomain: acme\n", {"auth"}},
      {"subdomain: acme\nauth: {api_token: t}\n", {"auth"}},
      {"subdomain: acme\nauth: {email: e, api_token: ''}\n", {"auth"}},
      {"subdomain: acme\nauth: {}\n", {"auth"}},
      {"subdomain: 12\nauth: {oauth_token: t}\nlocale: no\n", {"subdomain", "locale"}},
      {"subdomain: a\nauth: {oauth_token: t}\ncategories:\n- name: x\n  sections:\n  - {name: s}\n  - {}\n",
       {"categories.0.directory", "categories.0.sections.0.directory", "categories.0.sections.1.directory"}},
      {"subdomain: a\nauth: {oauth_token: t}\ncategories:\n- directory: d\n  sections:\n", {"categories.0.sections"}},
      {"subdomain: a\nauth: {oauth_token: t}\nsync:\n", {"sync"}},
      {"subdomain: a\nauth: {oauth_token: t}\ncategories:\n- {directory: d, position: 2.5}\n",
       {"categories.0.position"}},
      {"subdomain: 'other.example#'\nauth: {oauth_token: t}\n", {"subdomain"}},
      {"subdomain: acme.hc.test/zz?\nauth: {oauth_token: t}\n", {"subdomain"}},
      {"subdomain: ''\nauth: {oauth_token: t}\n", {"subdomain"}},
      {"subdomain: a.b\nauth: {oauth_token: t}\n", {"subdomain"}},
      {"subdomain: a\nauth: {oauth_token: t}\nlocale: ''\n", {"locale"}},
      {"subdomain: a\nauth: {oauth_token: t}\nlocale: ' '\n", {"locale"}},
      {"subdomain: a\nauth: {oauth_token: t}\nlocale: en-us/../x\n", {"locale"}},
      {"subdomain: a\nauth: {oauth_token: t}\nlocale: 'de?x=1'\n", {"locale"}},
      // Dots alone: ".." would climb out of the locale's place in every request path.
      {"subdomain: a\nauth: {oauth_token: t}\nlocale: ..\n", {"locale"}},
      {"subdomain: a\nauth: {oauth_token: t}\nlocale: en.us\n", {"locale"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    try {
      (void)from_yaml_text(c.yaml);
      // Reached only when the text loads; without it a case that wrongly passes would go
      // unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const vx::model::ModelValidationError& e) {
      std::vector<std::string> locations;
      for (const auto& issue : e.issues()) locations.push_back(issue.loc_text());
      // The lists must be equal, so an extra issue or another order fails as well as a missing
      // one.
      EXPECT_EQ(locations, c.locations) << e.what();
    }
  }
}

// Values that convert without loss are taken: the quoted 'Yes' and the number 1 become true, '77'
// becomes 77 and 2.0 a whole position, whereas 2.5 fails in the test above. The unknown key
// push_delete does not stop the load.
TEST(Config, LaxValuesConvertAndSecretsPrintMasked) {
  SyncConfig c = from_yaml_text(
      "subdomain: '12'\nauth: {email: e, api_token: secret-value}\nsync: {default_draft: yes, push_deletes: 'Yes', "
      "default_comments_disabled: 1, push_delete: true}\n"
      "categories:\n- {directory: d, category_id: '77', position: 2.0}\n");
  EXPECT_EQ(c.subdomain, "12");
  EXPECT_TRUE(c.sync.default_draft);
  EXPECT_TRUE(c.sync.push_deletes);
  EXPECT_TRUE(c.sync.default_comments_disabled);
  EXPECT_EQ(c.categories[0]->category_id, 77);
  EXPECT_EQ(c.auth.api_token.get_secret_value(), "secret-value");
  // A set secret prints as ten asterisks whatever its length, and an unset one as an empty text,
  // so a printout still tells which credential is in use.
  EXPECT_EQ(c.auth.repr(), "AuthConfig(email='e', api_token='**********', oauth_token='')");
  try {
    (void)from_yaml_text("subdomain: a\nauth: {api_token: secret-value}\n");
    ADD_FAILURE() << "accepted";
  } catch (const vx::ValueError& e) {
    // The token stands here without an email, so the credentials rule fails while a secret is
    // present. The message must explain the rule without quoting the input.
    EXPECT_EQ(std::string(e.what()).find("secret-value"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("Provide either (email + api_token) or oauth_token for authentication."),
              std::string::npos)
        << e.what();
  }
}

// Entries with a position come first in ascending order, ties keep the file's order, and those
// without one follow in the file's order. Here D (1), B (5), E (5), A and C give "DBEAC".
TEST(Config, PositionsAreNumberedFromTheirSortKeys) {
  SyncConfig c = from_yaml_text(
      "subdomain: a\nauth: {oauth_token: t}\ncategories:\n"
      "- {directory: A}\n- {directory: B, position: 5}\n- {directory: C}\n- {directory: D, position: 1}\n"
      "- directory: E\n  position: 5\n  sections:\n  - {directory: s1, position: 200}\n  - {directory: s2, position: 0}\n"
      "  - {directory: s3}\n  - {directory: s4, position: -3}\n");
  std::string order;
  for (std::size_t i = 0; i < c.categories.size(); ++i) {
    order += c.categories[i]->directory;
    // The raw key is replaced by the place in the list: D goes from 1 to 0, B from 5 to 1, E from
    // 5 to 2, and A and C get 3 and 4.
    EXPECT_EQ(c.categories[i]->position, static_cast<std::int64_t>(i));
  }
  EXPECT_EQ(order, "DBEAC");
  std::string sections;
  // Index 2 is E after sorting. Its sections are numbered on their own from 0: s4 (-3), s2 (0), s1
  // (200), then s3, which had no position.
  for (const auto& s : c.categories[2]->sections) sections += s->directory + "=" + std::to_string(*s->position) + " ";
  EXPECT_EQ(sections, "s4=0 s2=1 s1=2 s3=3 ");
  // Normalising again changes nothing.
  c.assign_positions_from_order();
  EXPECT_EQ(c.categories[0]->directory, "D");
  EXPECT_EQ(c.categories[2]->sections[0]->directory, "s4");
}

// build applies the same numbering and credentials rule as a load from YAML: b has position 0 and
// a has none, so b moves to the front.
TEST(Config, BuiltInCodeLikeALoadedOne) {
  SyncConfig fields;
  fields.subdomain = "acme";
  fields.auth.oauth_token = SecretText("tok");
  auto a = std::make_shared<CategoryMapping>();
  a->directory = "a";
  auto b = std::make_shared<CategoryMapping>();
  b->directory = "b";
  b->position = 0;
  fields.categories = {a, b};
  SyncConfig c = SyncConfig::build(fields);
  EXPECT_EQ(c.categories[0]->directory, "b");
  EXPECT_EQ(c.auth.oauth_token.get_secret_value(), "tok");
  // Takes the credentials away again, so the same fields that were just accepted must now be
  // refused.
  fields.auth = AuthConfig{};
  EXPECT_THROW((void)SyncConfig::build(fields), vx::ValueError);
}

TEST(Config, DirectoriesFollowTheConfigurationFile) {
  vx::test::TempDir dir;
  // The resolved directories are compared as paths, so the expected ones must start from the
  // temporary folder with its own symbolic links resolved. The weak form allows for "p", which
  // does not exist yet.
  fs::path p = fs::weakly_canonical(dir.path()) / "p";
  vx::test::write_file(p / "cfg.yaml", "x");
  SyncConfig c = from_yaml_text("subdomain: a\nauth: {oauth_token: t}\n");
  CategoryMapping guides;
  guides.directory = "guides";
  // Has no directory, so its articles lie directly in the category's folder.
  SectionMapping here;
  EXPECT_EQ(c.resolve_article_dir(p / "cfg.yaml"), p / "articles");
  EXPECT_EQ(c.get_category_dir(p / "cfg.yaml", guides), p / "articles/guides");
  EXPECT_EQ(c.get_section_dir(p / "cfg.yaml", guides, here), p / "articles/guides");
  c.article_dir = "../docs";
  // Relative directories start at the configuration file's folder, not the working directory, and
  // the result has no ".." left in it: "p/../docs" becomes "docs" beside "p".
  EXPECT_EQ(c.resolve_article_dir(p / "cfg.yaml"), fs::weakly_canonical(dir.path()) / "docs");
  c.article_dir = "/abs/dir";
  // An absolute directory is taken as it is; it need not exist.
  EXPECT_EQ(c.resolve_article_dir(p / "cfg.yaml"), fs::path("/abs/dir"));
  // Reached through a symbolic link, the linked file's own directory counts.
  fs::create_directories(p.parent_path() / "elsewhere");
  // If the link's own folder counted, the result would be "elsewhere/articles".
  fs::create_symlink(p / "cfg.yaml", p.parent_path() / "elsewhere/link.yaml");
  c.article_dir = "./articles";
  EXPECT_EQ(c.resolve_article_dir(p.parent_path() / "elsewhere/link.yaml"), p / "articles");
}

}  // namespace
