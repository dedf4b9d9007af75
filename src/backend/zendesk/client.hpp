#pragma once
// The client of the help centre's REST API (version 2): categories,
// sections, articles with their translations, article attachments and
// Guide permission groups.
//
// Blocking calls. One open client may be used from several threads at once:
// its calls share one connection cache, each call works
// on a handle of its own, and a rate-limit wait holds up only the call that
// waits. Listings are pull pagers that ask for the next page only when the
// current one has been taken.
//
//   ZendeskHelpCenterClient client("acme", {.email = "me@acme.test", .api_token = token});
//   auto open = client.scope();              // closes when it goes out of scope
//   auto categories = client.list_categories();
//   while (auto c = categories.next()) use(*c);
//
// Credentials go only to the help centre's own origin: an absolute URL on
// another host (an attachment's content URL) is fetched without them.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/core/value.hpp"
#include "backend/zendesk/exceptions.hpp"
#include "backend/zendesk/models.hpp"

namespace vx::zendesk {

// Retries after an answer with status 429: one request is sent at most
// MAX_RATE_LIMIT_RETRIES + 1 times.
inline constexpr int MAX_RATE_LIMIT_RETRIES = 5;
// The page size of the listings.
inline constexpr std::int64_t DEFAULT_PAGE_SIZE = 100;
// A rate-limit wait is kept within 0..MAX_RATE_LIMIT_WAIT seconds, whatever
// the answer asks for.
inline constexpr double MAX_RATE_LIMIT_WAIT = 300.0;
// Bound on one answer's body (after decompression) unless
// VX_MAX_REST_RESPONSE_BYTES or the client's options say otherwise.
inline constexpr std::uint64_t DEFAULT_MAX_RESPONSE_BYTES = 256ull * 1024 * 1024;

// Either an OAuth token, or an e-mail address with an API token.
struct Credentials {
  std::string email{};
  std::string api_token{};
  std::string oauth_token{};
};

struct ClientOptions {
  // The default locale of locale-scoped paths.
  std::string locale = "en-us";
  // Seconds allowed to connect, and then to go without any progress while
  // sending or receiving (not a bound on a whole transfer).
  double timeout = 30.0;
  // The help centre's host is "<subdomain>.<domain>".
  std::string domain = "zendesk.com";
  // A PEM file of further authorities, trusted beside the system's set.
  std::filesystem::path extra_ca_file{};
  // "host:port:connect-to-host:connect-to-port" entries (curl's
  // CONNECT_TO), so a test reaches a loopback server under a real name.
  std::vector<std::string> connect_to{};
  // Carries out a rate-limit wait of that many seconds. Empty: the calling
  // thread sleeps.
  std::function<void(double seconds)> sleeper{};
  // Receives the rate-limit log line. Empty: the application log at INFO.
  std::function<void(const std::string& line)> log{};
  // 0: VX_MAX_REST_RESPONSE_BYTES when set, else DEFAULT_MAX_RESPONSE_BYTES.
  std::uint64_t max_response_bytes = 0;
};

using QueryParams = std::vector<std::pair<std::string, std::string>>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// One file of a multipart form.
struct FilePart {
  std::string field{};
  std::string file_name{};
  std::string content{};
  std::string content_type{};
};

// What a request carries besides its method and URL; an empty member adds
// nothing. `data` travels with `files` in one multipart form.
struct RequestOptions {
  std::optional<Value> json{};
  Headers data{};
  std::vector<FilePart> files{};
  QueryParams params{};
};

// One answer of the help centre.
struct HttpAnswer {
  long status = 0;
  Headers headers{};  // of the final answer, in arrival order
  std::string body{};

  // The first value of header `name` (any case); nullopt when absent.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // The body decoded as JSON (vx::ValueError when it is not JSON).
  [[nodiscard]] Value json() const;
  // The body decoded by the charset the answer declares (UTF-8 when none),
  // undecodable bytes replaced.
  [[nodiscard]] std::string text() const;
};

class ZendeskHelpCenterClient;

// The non-template part of a listing: the walk over pages of one list
// member. Pager<T> turns its items into records.
class PageWalk {
 public:
  PageWalk(ZendeskHelpCenterClient& client, std::string url, QueryParams params, std::string list_member);
  // The next raw item; nullopt when the walk has ended.
  [[nodiscard]] std::optional<Value> next();
  // Ends the walk; nothing more is sent.
  void end() noexcept { ended_ = true; }
  // The page asked for last (0 before the first request).
  [[nodiscard]] std::int64_t page() const noexcept { return page_; }

 private:
  ZendeskHelpCenterClient* client_;
  std::string url_;
  QueryParams params_;
  std::string list_member_;
  std::int64_t page_ = 0;  // 0: nothing requested yet
  Value answer_;
  Value items_;
  Value previous_items_;
  std::size_t at_ = 0;
  bool ended_ = false;
  // What the walk has seen, to tell a listing read whole from one that
  // ended early, moved while read, or goes round.
  std::optional<std::int64_t> count_{};  // the first page's `count`
  std::optional<std::int64_t> page_count_{};  // the last page's `page_count`
  bool page_counted_ = false;                 // whether the last page gave a `count`
  std::int64_t received_ = 0;            // records of every page so far
  std::set<std::int64_t> ids_{};
};

// Records one at a time in page order; nothing is sent before the first
// next(). A failure ends the pager: records already taken stay taken. The
// client must stay open while the pager is used.
template <vx::model::Model T>
class Pager {
 public:
  explicit Pager(std::unique_ptr<PageWalk> walk) : walk_(std::move(walk)) {}
  [[nodiscard]] std::optional<T> next() {
    try {
      std::optional<Value> item = walk_->next();
      if (!item) return std::nullopt;
      return model_validate<T>(*item);
    } catch (...) {
      walk_->end();
      throw;
    }
  }
  // The page asked for last, as PageWalk::page().
  [[nodiscard]] std::int64_t page() const noexcept { return walk_->page(); }

 private:
  std::unique_ptr<PageWalk> walk_;
};

struct ListOptions {
  std::int64_t per_page = DEFAULT_PAGE_SIZE;
  std::string locale{};  // empty: the client's
};

struct ListSectionsOptions {
  std::optional<std::int64_t> category_id{};  // none: every section
  std::int64_t per_page = DEFAULT_PAGE_SIZE;
  std::string locale{};
};

// Empty texts are not sent.
struct ListArticlesOptions {
  std::optional<std::int64_t> section_id{};  // none: every article
  std::int64_t per_page = DEFAULT_PAGE_SIZE;
  std::string locale{};
  std::string sort_by{};
  std::string sort_order{};
  std::string label_names{};  // comma-separated
};

// Why `subdomain` cannot be an account's subdomain, or none when it can.
// The credentials go to "<subdomain>.<domain>", so the subdomain must be
// one DNS label (letters, digits and hyphens, not at either end, at most
// 63): a dot, "#", "?", "/", "@" or ":" would move the requests, and the
// token with them, to another host or path.
[[nodiscard]] std::optional<std::string> subdomain_problem(std::string_view subdomain);

class ZendeskHelpCenterClient {
 public:
  // vx::ValueError naming `subdomain` when it is not one DNS label.
  // vx::ValueError "Provide either (email + api_token) or oauth_token for
  // authentication." unless the OAuth token, or both e-mail address and API
  // token, are non-empty. The OAuth token wins when both kinds are given.
  ZendeskHelpCenterClient(std::string subdomain, Credentials credentials, ClientOptions options = {});
  ~ZendeskHelpCenterClient();
  ZendeskHelpCenterClient(const ZendeskHelpCenterClient&) = delete;
  ZendeskHelpCenterClient& operator=(const ZendeskHelpCenterClient&) = delete;

  [[nodiscard]] const std::string& subdomain() const noexcept { return subdomain_; }
  [[nodiscard]] const std::string& locale() const noexcept { return options_.locale; }
  // The hosting domain the subdomain is addressed under.
  [[nodiscard]] const std::string& domain() const noexcept { return options_.domain; }
  // "https://<subdomain>.<domain>": no port, no path, no trailing slash.
  [[nodiscard]] const std::string& base_url() const noexcept { return base_url_; }
  [[nodiscard]] double timeout() const noexcept { return options_.timeout; }

  // While set, a transfer in progress ends as soon as `abort` returns true
  // (the call fails with HelpCentreTransportError), and a rate-limit wait
  // ends early the same way. Empty: nothing is checked. The sync engine
  // sets it for the length of a run it may have to abort.
  void set_abort_check(std::function<bool()> abort);

  // Opens the connection cache every request of the open state uses
  // (opening an open client first closes it). Closing an unopened or closed
  // client does nothing; calls still running finish on what they hold.
  void open();
  void close();
  [[nodiscard]] bool is_open() const;

  class Scope {
   public:
    explicit Scope(ZendeskHelpCenterClient& client) : client_(&client) { client_->open(); }
    ~Scope() {
      if (client_) client_->close();
    }
    Scope(Scope&& other) noexcept : client_(std::exchange(other.client_, nullptr)) {}
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    Scope& operator=(Scope&&) = delete;

   private:
    ZendeskHelpCenterClient* client_;
  };
  [[nodiscard]] Scope scope() { return Scope(*this); }

  // "/api/v2/help_center/<locale>/<path>" (empty locale: the client's) and
  // "/api/v2/help_center/<path>"; leading slashes of `path` are dropped.
  [[nodiscard]] std::string hc_url(std::string_view path, std::string_view locale = {}) const;
  [[nodiscard]] std::string api_url(std::string_view path) const;

  // Sends one request (a path is taken relative to base_url(), an absolute
  // URL as it is), retrying on status 429, and returns a success answer;
  // any other answer raises through raise_for_status. vx::RuntimeError
  // "Client is not open. Use 'async with' to manage the session." when the
  // client is not open.
  HttpAnswer request(const std::string& method, const std::string& url, const RequestOptions& options = {});
  // Nothing for status 200..299; otherwise the family's error for the status.
  // The tool's own credentials are masked in the message and details.
  void raise_for_status(const HttpAnswer& answer) const;

  // Categories and sections.
  [[nodiscard]] Pager<Category> list_categories(const ListOptions& options = {});
  [[nodiscard]] Category get_category(std::int64_t category_id, std::string_view locale = {});
  Category create_category(const CategoryCreate& category);
  Category update_category(std::int64_t category_id, const CategoryUpdate& category);
  void delete_category(std::int64_t category_id);
  [[nodiscard]] Pager<Section> list_sections(const ListSectionsOptions& options = {});
  [[nodiscard]] Section get_section(std::int64_t section_id, std::string_view locale = {});
  Section create_section(std::int64_t category_id, const SectionCreate& section);
  Section update_section(std::int64_t section_id, const SectionUpdate& section);
  void delete_section(std::int64_t section_id);

  // Articles. An update sends title and body to the article's translation
  // in the client's locale and the other fields to the article.
  [[nodiscard]] Pager<Article> list_articles(const ListArticlesOptions& options = {});
  [[nodiscard]] Article get_article(std::int64_t article_id, std::string_view locale = {});
  Article create_article(std::int64_t section_id, const ArticleCreate& article);
  Article update_article(std::int64_t article_id, const ArticleUpdate& article);
  void delete_article(std::int64_t article_id);

  // Attachments and permission groups.
  [[nodiscard]] Pager<ArticleAttachment> list_attachments(std::int64_t article_id);
  ArticleAttachment upload_attachment(std::int64_t article_id, const std::filesystem::path& file_path,
                                      bool inline_ = false);
  ArticleAttachment upload_inline_image(std::int64_t article_id, const std::filesystem::path& file_path);
  [[nodiscard]] ArticleAttachment get_attachment(std::int64_t article_id, std::int64_t attachment_id);
  void delete_attachment(std::int64_t article_id, std::int64_t attachment_id);
  // The raw bytes at the attachment's content URL: one GET, no retry.
  [[nodiscard]] std::string download_attachment(const ArticleAttachment& attachment);
  [[nodiscard]] Pager<PermissionGroup> list_permission_groups(std::int64_t per_page = DEFAULT_PAGE_SIZE);

 private:
  struct Session;
  [[nodiscard]] std::shared_ptr<Session> session() const;
  HttpAnswer send(Session& session, const std::string& method, const std::string& url,
                  const RequestOptions& options) const;
  [[nodiscard]] double rate_limit_wait(const HttpAnswer& answer, int attempt) const;

  std::string subdomain_;
  ClientOptions options_;
  std::string base_url_;
  std::string authorization_;  // the whole "Authorization" header value
  std::vector<std::string> secrets_;  // what masked() hides: the token, or the key and the encoded pair
  [[nodiscard]] std::string masked(std::string text) const;
  [[nodiscard]] Value masked(const Value& value) const;
  std::uint64_t max_response_bytes_;
  mutable std::mutex mutex_;
  std::shared_ptr<Session> session_;
  std::shared_ptr<const std::function<bool()>> abort_;  // under mutex_
};

}  // namespace vx::zendesk
