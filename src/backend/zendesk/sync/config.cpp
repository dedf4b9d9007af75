/*
 * Describes each configuration record to the model library and turns mappings into checked
 * SyncConfig objects. from_value is where both ways in meet: it validates against the schemas,
 * then numbers the positions, and build reaches it by first writing its fields out as a mapping.
 * Secrets are masked whenever they are written, so build has to restore them before validating.
 * The directory methods build on one another, from the configuration file's place to the article,
 * category and section directories.
 */
#include "backend/zendesk/sync/config.hpp"

#include <algorithm>

#include "backend/core/model_schema.hpp"
#include "backend/core/pytext.hpp"
#include "backend/zendesk/client.hpp"
#include "backend/zendesk/sync/links.hpp"

namespace vx::model {

// Credentials read as text; what a validation error quotes is masked.
template <>
struct Codec<vx::zendesk::sync::SecretText> {
  // This specialisation has to stand before the schemas below, which use it for the token fields.
  static Value json_schema(JsonSchemaBuilder&) { return detail::json_type("string"); }
  static bool read(const Value& v, vx::zendesk::sync::SecretText& out, ReadContext& ctx) {
    // Only strings are accepted: a token written as a bare number in the YAML is refused rather
    // than converted. `out` is left untouched on failure.
    if (!v.is_string()) {
      ctx.error("Input should be a valid string", "string_type");
      return false;
    }
    out = vx::zendesk::sync::SecretText(v.as_string());
    return true;
  }
  // str() gives the mask, so a written configuration does not carry the tokens and cannot be read
  // back as it is.
  static Value write(const vx::zendesk::sync::SecretText& s) { return Value(s.str()); }
};

}  // namespace vx::model

namespace fs = std::filesystem;

namespace vx::zendesk::sync {

std::optional<std::string> check_auth(const AuthConfig& auth) {
  // Half a pair does not count: an e-mail without an API token fails unless an OAuth token is
  // given. Supplying both kinds is accepted, and nullopt means the rule holds.
  bool token_auth = !auth.email.empty() && !auth.api_token.empty();
  if (token_auth || !auth.oauth_token.empty()) return std::nullopt;
  return "Provide either (email + api_token) or oauth_token for authentication.";
}

std::string AuthConfig::repr() const {
  // The tokens go through str() and appear masked, or as an empty string when unset, which still
  // shows which ones were given. The e-mail is printed in full.
  return "AuthConfig(email=" + py_repr(Value(email)) + ", api_token=" + py_repr(Value(api_token.str())) +
         ", oauth_token=" + py_repr(Value(oauth_token.str())) + ")";
}

const model::SchemaBase& AuthConfig::model_schema() {
  // The static is initialised once, on the first call, and later calls return the same schema. The
  // credentials rule is attached to the whole record because it compares several fields.
  static const auto& schema = model::Schema<AuthConfig>::define("AuthConfig")
                                  .field("email", &AuthConfig::email)
                                  .field("api_token", &AuthConfig::api_token)
                                  .field("oauth_token", &AuthConfig::oauth_token)
                                  .validate(check_auth);
  return schema;
}

const model::SchemaBase& SyncBehaviour::model_schema() {
  static const auto& schema = model::Schema<SyncBehaviour>::define("SyncBehaviour")
                                  .field("default_draft", &SyncBehaviour::default_draft)
                                  .field("default_comments_disabled", &SyncBehaviour::default_comments_disabled)
                                  .field("label_prefix", &SyncBehaviour::label_prefix)
                                  .field("push_deletes", &SyncBehaviour::push_deletes)
                                  .field("sync_positions", &SyncBehaviour::sync_positions);
  return schema;
}

const model::SchemaBase& SectionMapping::model_schema() {
  // required() applies to the field named just before it, here the directory. The name may be left
  // out, as display_name() then falls back to the directory.
  static const auto& schema = model::Schema<SectionMapping>::define("SectionMapping")
                                  .field("section_id", &SectionMapping::section_id)
                                  .field("name", &SectionMapping::name)
                                  .field("directory", &SectionMapping::directory)
                                  .required()
                                  .field("position", &SectionMapping::position);
  return schema;
}

const model::SchemaBase& CategoryMapping::model_schema() {
  static const auto& schema = model::Schema<CategoryMapping>::define("CategoryMapping")
                                  .field("category_id", &CategoryMapping::category_id)
                                  .field("name", &CategoryMapping::name)
                                  .field("directory", &CategoryMapping::directory)
                                  .required()
                                  .field("sections", &CategoryMapping::sections)
                                  .field("position", &CategoryMapping::position);
  return schema;
}

namespace {

// The locale stands in every request's path: letters, digits and hyphens
// ("en-us", "es-419"), so that it names a locale and nothing else.
std::optional<std::string> locale_problem(const std::string& locale) {
  const auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  };
  // The empty test comes first because front() and back() need at least one character. "en-us"
  // passes, while "-en", "en-" and "en/us" are refused. The ranges are spelled out so that the
  // result does not depend on the C locale, as isalnum would.
  if (!locale.empty() && std::all_of(locale.begin(), locale.end(), allowed) && locale.front() != '-' &&
      locale.back() != '-') {
    return std::nullopt;
  }
  return "Invalid locale " + py_repr(Value(locale)) + ": a locale is letters, digits and hyphens, such as 'en-us'";
}

}  // namespace

const model::SchemaBase& SyncConfig::model_schema() {
  static const auto& schema = model::Schema<SyncConfig>::define("SyncConfig")
                                  .field("subdomain", &SyncConfig::subdomain)
                                  .required()
                                  .check([](const Value& v) -> std::optional<std::string> {
                                    // as_string() is called for strings only; a value of another
                                    // type is not judged by this check.
                                    if (!v.is_string()) return std::nullopt;
                                    return subdomain_problem(v.as_string());
                                  })
                                  .field("auth", &SyncConfig::auth)
                                  .required()
                                  .field("locale", &SyncConfig::locale)
                                  .check([](const Value& v) -> std::optional<std::string> {
                                    if (!v.is_string()) return std::nullopt;
                                    return locale_problem(v.as_string());
                                  })
                                  .field("article_dir", &SyncConfig::article_dir)
                                  .field("categories", &SyncConfig::categories)
                                  .field("sync", &SyncConfig::sync);
  return schema;
}

SyncConfig SyncConfig::from_value(const Value& mapping) {
  SyncConfig config = model::from_value<SyncConfig>(mapping);
  // Runs only once validation has succeeded, since a failure throws on the line above.
  config.assign_positions_from_order();
  return config;
}

SyncConfig SyncConfig::build(SyncConfig fields) {
  // One validation for both roads: the fields as the mapping they stand
  // for. The written form masks secrets, so the real ones go back in.
  Value v = model::to_value(fields);
  Value auth = v.as_map().at("auth");
  // Without these two lines the mask itself would be read as the token: ten asterisks are a
  // non-empty string, so the credentials rule would accept them. An empty token stays empty, so
  // the rule still sees it as absent.
  auth.as_map().set("api_token", fields.auth.api_token.get_secret_value());
  auth.as_map().set("oauth_token", fields.auth.oauth_token.get_secret_value());
  return from_value(v);
}

void SyncConfig::assign_positions_from_order() {
  using Cat = std::shared_ptr<CategoryMapping>;
  using Sec = std::shared_ptr<SectionMapping>;
  // The type is named because it cannot be deduced from lambdas passed for std::function
  // parameters. Raw positions 5, none and 2 come out in the order 2, 5, none and are renumbered 0,
  // 1, 2; equal positions keep their list order. A second run changes nothing. The vector holds
  // shared pointers, so the numbers land in the mappings themselves, and none of the pointers may
  // be null.
  categories = normalise_positions<Cat>(
      categories, [](const Cat& c) { return c->position; }, [](Cat& c, std::int64_t i) { c->position = i; });
  for (auto& category : categories) {
    // Sections are numbered within their own category, so each category starts again at 0.
    category->sections = normalise_positions<Sec>(
        category->sections, [](const Sec& s) { return s->position; },
        [](Sec& s, std::int64_t i) { s->position = i; });
  }
}

fs::path SyncConfig::resolve_article_dir(const fs::path& config_path) const {
  // The article directory is relative to the configuration file, not to the working directory:
  // /srv/hc/sync.yaml with "./articles" leads to /srv/hc/articles. The file's path is resolved
  // first because a bare "sync.yaml" has an empty parent. An absolute article_dir replaces the
  // parent, as operator/ does for absolute paths.
  return resolve_path(resolve_path(config_path).parent_path() / article_dir);
}

fs::path SyncConfig::get_category_dir(const fs::path& config_path, const CategoryMapping& category) const {
  // Uses the mapping's directory, not its display name, so renaming a category does not move its
  // files. An absolute directory here replaces the article directory.
  return resolve_path(resolve_article_dir(config_path) / category.directory);
}

fs::path SyncConfig::get_section_dir(const fs::path& config_path, const CategoryMapping& category,
                                     const SectionMapping& section) const {
  // Continues the chain: "guides" and "faq" under /srv/hc/articles give
  // /srv/hc/articles/guides/faq. The section must be paired with its own category, as nothing here
  // checks that they belong together.
  return resolve_path(get_category_dir(config_path, category) / section.directory);
}

}  // namespace vx::zendesk::sync
