#pragma once
// Checking the links of the articles the help centre holds for the
// configured sections: links to the help centre's own article pages are
// looked up one at a time through the help-centre client; other web
// addresses are requested with HEAD (GET after a 405) through one curl
// multi handle on the calling thread, at most 10 at once, each distinct
// address once per run.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/zendesk/client.hpp"
#include "backend/zendesk/sync/config.hpp"
#include "backend/zendesk/sync/records.hpp"

namespace vx::zendesk::sync {

// LOCAL_FILE: a relative link to a file ("./later.md", "../s/x.md#part")
// in a published body. Online it leads nowhere, so each one is recorded
// as broken, with the reason the sync did not send an address for it.
enum class LinkType { ZENDESK_ARTICLE, EXTERNAL, LOCAL_FILE };

// "zendesk_article", "external" or "local_file".
[[nodiscard]] std::string_view link_type_value(LinkType type) noexcept;

struct DiscoveredLink {
  std::string url;  // the href, trimmed, fragment kept
  std::string link_text;
  LinkType link_type;
  friend bool operator==(const DiscoveredLink&, const DiscoveredLink&) = default;
};

struct BrokenLink {
  std::int64_t article_id = 0;
  std::string article_title;
  std::string article_html_url;
  std::string url;
  std::string link_text;
  LinkType link_type = LinkType::EXTERNAL;
  std::string reason;
  friend bool operator==(const BrokenLink&, const BrokenLink&) = default;
};

struct LinkValidationResult {
  std::int64_t total_links = 0;
  std::int64_t valid_links = 0;
  std::vector<BrokenLink> broken_links;
  std::int64_t skipped_links = 0;
  std::int64_t articles_checked = 0;

  [[nodiscard]] std::int64_t broken_count() const noexcept { return static_cast<std::int64_t>(broken_links.size()); }
  [[nodiscard]] bool all_valid() const noexcept { return broken_links.empty(); }
};

// Which kind of link `url` is, or nullopt for a skipped one (anchors, mail,
// telephone and script links, relative links, other schemes). `domain` is
// the help centres' hosting domain, as the client addresses them under.
[[nodiscard]] std::optional<LinkType> classify_link(std::string_view url, std::string_view subdomain,
                                                    std::string_view domain);

// The checked links of one article body in first-occurrence order, one per
// href up to its "#".
[[nodiscard]] std::vector<DiscoveredLink> extract_article_links(std::string_view html, std::string_view subdomain,
                                                                std::string_view domain);

// The relative links to files ("./x.md", "../s/y.png", "y.md#part") of one
// article body, in first-occurrence order, one per href up to its "#".
[[nodiscard]] std::vector<DiscoveredLink> extract_file_links(std::string_view html);
// Images whose source is a path rather than an address (the alt text as
// the link text), first occurrence of each; a push sends such a source as
// it is written, and online it shows nothing.
[[nodiscard]] std::vector<DiscoveredLink> extract_image_files(std::string_view html);

// The href up to its first "#".
[[nodiscard]] std::string_view link_cache_key(std::string_view url) noexcept;

// Nothing when the linked article exists; otherwise the reason it does not
// count as good. Only Interrupted passes through.
[[nodiscard]] std::optional<std::string> check_zendesk_link(std::string_view url, ZendeskHelpCenterClient& client);

// How external addresses are requested.
struct ExternalCheckOptions {
  int max_in_flight = 10;
  // Seconds to connect, and then without any progress while receiving.
  double connect_timeout = 15.0;
  double inactivity_timeout = 15.0;
  std::filesystem::path extra_ca_file{};      // trusted beside the system's set
  std::vector<std::string> connect_to{};      // curl's CONNECT_TO entries
  // Polled while transfers run; true ends the checks with Interrupted.
  std::function<bool()> interrupted{};
};

// Requests each of `urls` (fragments are cut off before sending) and calls
// `done(index, reason)` as each ends, in completion order; the reason is
// nothing for an address that answers 200..399.
void check_external_links(const std::vector<std::string>& urls, const ExternalCheckOptions& options,
                          const std::function<void(std::size_t, const std::optional<std::string>&)>& done);

// One address alone, with the same rules.
[[nodiscard]] std::optional<std::string> check_external_link(const std::string& url,
                                                             const ExternalCheckOptions& options = {});

class LinkValidator {
 public:
  // `client` is open and stays the caller's; nothing is sent here. With
  // `config_path`, the files that relative links name are looked up in the
  // tree beside it, for the reason each such link is reported broken with.
  LinkValidator(const SyncConfig& config, ZendeskHelpCenterClient& client, ExternalCheckOptions options = {},
                std::filesystem::path config_path = {});

  // Lists the articles of every configured section that has an id, checks
  // their links, and sums up. A section that is not found is skipped with
  // a warning; any other listing failure ends the run. `progress(done,
  // total)` follows the checks.
  [[nodiscard]] LinkValidationResult validate_all(
      const std::function<void(std::int64_t, std::int64_t)>& progress = {});

 private:
  const SyncConfig& config_;
  ZendeskHelpCenterClient& client_;
  std::string subdomain_;
  ExternalCheckOptions options_;
  std::filesystem::path config_path_;
};

}  // namespace vx::zendesk::sync
