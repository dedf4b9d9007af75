#pragma once
// The help-centre tool's configuration records: the account and its
// credentials, the categories and sections synchronised and their local
// directories, and the sync behaviour. Built from values in code or loaded
// from the YAML file; construction checks the fields,
// applies the credentials rule and numbers the positions 0, 1, 2, ...
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend/core/value.hpp"

namespace vx::model {
class SchemaBase;
}

namespace vx::zendesk::sync {

// A credential: every printed form shows "**********" (or "" when empty).
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string value) : value_(std::move(value)) {}
  [[nodiscard]] const std::string& get_secret_value() const { return value_; }
  [[nodiscard]] bool empty() const { return value_.empty(); }
  [[nodiscard]] std::string str() const { return value_.empty() ? std::string() : std::string("**********"); }
  friend bool operator==(const SecretText&, const SecretText&) = default;

 private:
  std::string value_;
};

struct AuthConfig {
  std::string email;
  SecretText api_token;
  SecretText oauth_token;
  static const model::SchemaBase& model_schema();
  [[nodiscard]] std::string repr() const;
};

// The credentials rule: an e-mail with an API token, or an OAuth token.
[[nodiscard]] std::optional<std::string> check_auth(const AuthConfig& auth);

struct SyncBehaviour {
  bool default_draft = false;
  bool default_comments_disabled = false;
  std::string label_prefix = "vx_sync";
  bool push_deletes = false;
  bool sync_positions = true;
  static const model::SchemaBase& model_schema();
};

struct SectionMapping {
  std::optional<std::int64_t> section_id;
  std::string name;
  std::string directory;
  std::optional<std::int64_t> position;
  static const model::SchemaBase& model_schema();
  [[nodiscard]] const std::string& display_name() const { return name.empty() ? directory : name; }
};

struct CategoryMapping {
  std::optional<std::int64_t> category_id;
  std::string name;
  std::string directory;
  std::vector<std::shared_ptr<SectionMapping>> sections;
  std::optional<std::int64_t> position;
  static const model::SchemaBase& model_schema();
  [[nodiscard]] const std::string& display_name() const { return name.empty() ? directory : name; }
};

struct SyncConfig {
  std::string subdomain;
  AuthConfig auth;
  std::string locale = "en-us";
  std::string article_dir = "./articles";
  // Shared: the engine writes resolved ids into the caller's mappings.
  std::vector<std::shared_ptr<CategoryMapping>> categories;
  SyncBehaviour sync;
  static const model::SchemaBase& model_schema();

  // Validates a mapping (every failing field reported at once, secrets
  // masked), then numbers the positions.
  [[nodiscard]] static SyncConfig from_value(const Value& mapping);
  // Loads a configuration file (config_loader.hpp). vx::FileNotFound "Sync
  // config not found: <path>" when `path` is not a regular file;
  // vx::ValueError for bad UTF-8, bad YAML, a document that is not a
  // mapping, or a failing validation (vx::model::ModelValidationError).
  [[nodiscard]] static SyncConfig from_yaml(const std::filesystem::path& path);
  // The same checks for a configuration built field by field in code.
  [[nodiscard]] static SyncConfig build(SyncConfig fields);

  [[nodiscard]] std::filesystem::path resolve_article_dir(const std::filesystem::path& config_path) const;
  [[nodiscard]] std::filesystem::path get_category_dir(const std::filesystem::path& config_path,
                                                       const CategoryMapping& category) const;
  [[nodiscard]] std::filesystem::path get_section_dir(const std::filesystem::path& config_path,
                                                      const CategoryMapping& category,
                                                      const SectionMapping& section) const;

  // Orders categories and each category's sections and numbers them from 0.
  void assign_positions_from_order();
};

// Stable order by raw position, items without one last in list order; each
// returned item gets its index through `setter`. `items` is not reordered.
template <class T>
[[nodiscard]] std::vector<T> normalise_positions(const std::vector<T>& items,
                                                 const std::function<std::optional<std::int64_t>(const T&)>& key,
                                                 const std::function<void(T&, std::int64_t)>& setter) {
  std::vector<T> positioned;
  std::vector<T> unpositioned;
  for (const auto& item : items) (key(item) ? positioned : unpositioned).push_back(item);
  std::stable_sort(positioned.begin(), positioned.end(), [&](const T& a, const T& b) { return *key(a) < *key(b); });
  positioned.insert(positioned.end(), unpositioned.begin(), unpositioned.end());
  for (std::size_t i = 0; i < positioned.size(); ++i) setter(positioned[i], static_cast<std::int64_t>(i));
  return positioned;
}

}  // namespace vx::zendesk::sync
