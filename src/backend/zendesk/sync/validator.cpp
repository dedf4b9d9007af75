/*
 * Finds the links and images in published article bodies and settles each one as valid or broken.
 * The extract functions turn HTML into DiscoveredLink lists, and the address up to its "#" decides
 * both what counts as a duplicate and which links share one check. validate_all drives the run: it
 * lists the sections' articles, settles relative paths on disk, looks up article links through the
 * client, then passes the distinct outside addresses to ExternalRun. That class keeps a bounded
 * number of curl transfers going on the calling thread and reports each by index through a
 * callback. An interrupt leaves as an exception, so no partial result is returned.
 */
#include "backend/zendesk/sync/validator.hpp"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cmath>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/zendesk/content.hpp"
#include "backend/zendesk/exceptions.hpp"
#include "backend/zendesk/sync/article_files.hpp"
#include "backend/zendesk/sync/engine.hpp"
#include "backend/zendesk/sync/frontmatter.hpp"
#include "backend/zendesk/sync/links.hpp"
#include "backend/zendesk/sync/regex.hpp"

namespace vx::zendesk::sync {

namespace {

// substr clamps to the length of `s`, so a text shorter than the prefix compares unequal instead
// of being read past its end.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Puts a backslash before each character that has a meaning in a pattern, so configured text
// matches literally: "a.b" becomes "a\.b" and does not match "axb".
std::string escape_for_pattern(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}-/#").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// The result is a view into the argument and lives only as long as that text. White space alone
// gives an empty view.
std::string_view trim_ws(std::string_view s) {
  // Python's str.strip(): ASCII white space and the C0 separators.
  const char* ws = " \t\n\r\f\v\x1c\x1d\x1e\x1f";
  std::size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

std::string_view link_type_value(LinkType type) noexcept {
  switch (type) {
    case LinkType::ZENDESK_ARTICLE: return "zendesk_article";
    case LinkType::LOCAL_FILE: return "local_file";
    case LinkType::EXTERNAL: break;
  }
  return "external";
}

// Without a "#", find gives npos and substr keeps the whole text. Two links that differ only after
// the "#" have one key and so count as one target. The view points into `url`.
std::string_view link_cache_key(std::string_view url) noexcept { return url.substr(0, url.find('#')); }

// The order of the tests decides. An article's address also begins with http, so the article
// pattern has to come before the general web test or such a link would be taken as EXTERNAL. What
// matches nothing, such as "/hc/x", gives nullopt.
std::optional<LinkType> classify_link(std::string_view url, std::string_view subdomain, std::string_view domain) {
  if (url.empty()) return std::nullopt;
  for (std::string_view skipped : {"#", "mailto:", "tel:", "javascript:"}) {
    if (starts_with(url, skipped)) return std::nullopt;
  }
  const Regex article("https?://" + escape_for_pattern(subdomain) + "\\." + escape_for_pattern(domain) +
                      "/hc/[^/]+/articles/[0-9]+");
  if (article.search(url)) return LinkType::ZENDESK_ARTICLE;
  if (starts_with(url, "http://") || starts_with(url, "https://")) return LinkType::EXTERNAL;
  return std::nullopt;
}

// An href enters `seen` before it is classified, so hrefs equal up to the "#" are handled once
// whether or not the first was kept. Two links to one page ending in "#one" and "#two" give one
// entry, with the url and text of the first.
std::vector<DiscoveredLink> extract_article_links(std::string_view html, std::string_view subdomain,
                                                  std::string_view domain) {
  std::vector<DiscoveredLink> links;
  std::set<std::string, std::less<>> seen;
  for (const auto& embedded : extract_urls(html)) {
    std::string_view href = trim_ws(embedded.href);
    if (!seen.emplace(link_cache_key(href)).second) continue;
    std::optional<LinkType> type = classify_link(href, subdomain, domain);
    if (!type) continue;
    links.push_back({std::string(href), embedded.text, *type});
  }
  return links;
}

// "./a.txt" and "a.md?x" match, but "a.txt" does not: without "./" or "../" in front only a name
// ending in ".md" counts. "x:a.md" is refused because it begins with a scheme.
std::vector<DiscoveredLink> extract_file_links(std::string_view html) {
  // A path from the article's own folder ("./x", "../s/y.md#part") or a
  // bare "x.md": online it resolves under the help centre's article pages,
  // where no such file is.
  static const Regex file_link("^(?:\\.\\.?/.|(?![A-Za-z][A-Za-z0-9+.-]*:)[^/#?][^#?]*\\.md(?:[#?].*)?$)");
  std::vector<DiscoveredLink> links;
  std::set<std::string, std::less<>> seen;
  for (const auto& embedded : extract_urls(html)) {
    std::string_view href = trim_ws(embedded.href);
    // The pattern is tested first, so only hrefs that name a file are entered in `seen`.
    if (!file_link.search(href) || !seen.emplace(link_cache_key(href)).second) continue;
    links.push_back({std::string(href), embedded.text, LinkType::LOCAL_FILE});
  }
  return links;
}

// Any file name counts here, whatever its ending: "img/a.png" and "./a.png" both match, while a
// "data:" source is refused for its scheme. An empty source does not match, as one character is
// required.
std::vector<DiscoveredLink> extract_image_files(std::string_view html) {
  // A path, not an address: no scheme, and neither "/" (the help centre's
  // own paths, "//" another host's) nor "#" nor "?" first.
  static const Regex file_src("^(?![A-Za-z][A-Za-z0-9+.-]*:)[^/#?]");
  std::vector<DiscoveredLink> links;
  std::set<std::string, std::less<>> seen;
  for (const auto& image : extract_images(html)) {
    std::string_view src = trim_ws(image.src);
    if (!file_src.search(src) || !seen.emplace(link_cache_key(src)).second) continue;
    links.push_back({std::string(src), image.alt, LinkType::LOCAL_FILE});
  }
  return links;
}

// A normal return of get_article means the article exists; its exceptions supply the reasons.
// Interrupted is caught first and rethrown, so the general handler at the end cannot turn a stop
// request into a broken link.
std::optional<std::string> check_zendesk_link(std::string_view url, ZendeskHelpCenterClient& client) {
  static const Regex id_re("/articles/([0-9]+)");
  auto m = id_re.search(url);
  if (!m) return "Cannot parse article ID from URL: " + std::string(url);
  std::string_view digits = m->group(1);
  // Drops leading zeros: "00012" becomes "12". For "000" find_first_not_of gives npos, so size() -
  // 1 is the smaller and one "0" stays for stoll to read.
  digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size() - 1));
  const std::string shown(digits);
  try {
    std::size_t used = 0;
    std::int64_t id = std::stoll(shown, &used);
    (void)client.get_article(id);
    return std::nullopt;
  } catch (const Interrupted&) {
    throw;
  } catch (const ZendeskNotFoundError&) {
    return "Zendesk article " + shown + " not found (404)";
  } catch (const std::out_of_range&) {
    // No article id is that large, so no such article exists.
    return "Zendesk article " + shown + " not found (404)";
  } catch (const std::exception& e) {
    // Any other failure becomes this link's reason, so one failed lookup does not end the run.
    return "Error checking Zendesk article " + shown + ": " + e.what();
  }
}

// --- external addresses ---------------------------------------------------

namespace {

// curl's global setup has to run before the first handle is made; call_once keeps it to one run
// even when several threads start a check together.
void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A file that cannot be opened throws, so a missing authority file stops the check instead of
// being passed over.
std::string read_pem(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw OSError("Could not read " + py_repr_string(file.string()));
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One run's transfers: the multi handle, the trusted authorities (read
// once), and the connection cache the transfers share.
class ExternalRun {
 public:
  // `options` is kept by reference and must outlive this object.
  explicit ExternalRun(const ExternalCheckOptions& options) : options_(options) {
    ensure_curl();
    multi_ = curl_multi_init();
    authorities_ = X509_STORE_new();
    if (multi_ == nullptr || authorities_ == nullptr || X509_STORE_set_default_paths(authorities_) != 1)
      throw RuntimeError("Could not set up the link checker's HTTP client");
    if (!options.extra_ca_file.empty()) {
      const std::string pem = read_pem(options.extra_ca_file);
      BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
      // A PEM file may hold several certificates: each call reads the next, and a null return ends
      // the loop. The store takes its own reference, so the local one is freed at once.
      while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(authorities_, cert);
        X509_free(cert);
      }
      BIO_free(bio);
    }
    for (const auto& entry : options.connect_to) connect_to_ = curl_slist_append(connect_to_, entry.c_str());
    curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(options.max_in_flight));
  }
  // Transfers are still present here when run() was left by an exception. Each easy handle leaves
  // the multi handle before it is freed, and the list and the store go last because the handles
  // refer to them.
  ~ExternalRun() {
    for (auto& [handle, transfer] : transfers_) {
      curl_multi_remove_handle(multi_, handle);
      curl_easy_cleanup(handle);
    }
    curl_multi_cleanup(multi_);
    if (connect_to_) curl_slist_free_all(connect_to_);
    X509_STORE_free(authorities_);
  }
  ExternalRun(const ExternalRun&) = delete;
  ExternalRun& operator=(const ExternalRun&) = delete;

  // Each round fills the free slots, asks for an interrupt, lets curl work, collects what has
  // ended and then waits. `done` gets the index in `urls` and runs on this thread; an exception
  // from it ends the run.
  void run(const std::vector<std::string>& urls,
           const std::function<void(std::size_t, const std::optional<std::string>&)>& done) {
    std::size_t next = 0;
    // At least one slot: with a limit of zero nothing would start and the loop would not end.
    const std::size_t limit = static_cast<std::size_t>(std::max(1, options_.max_in_flight));
    while (next < urls.size() || !transfers_.empty()) {
      while (next < urls.size() && transfers_.size() < limit) start(next, urls[next]), ++next;
      // Asked on each round, and the wait below lasts at most 100 ms, so a stop is noticed soon
      // even while no data moves.
      if (options_.interrupted && options_.interrupted()) throw Interrupted("Interrupted");
      int running = 0;
      if (CURLMcode rc = curl_multi_perform(multi_, &running); rc != CURLM_OK)
        throw RuntimeError(std::string("Link check failed: ") + curl_multi_strerror(rc));
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* handle = msg->easy_handle;
        // Copied out here, because `msg` is no longer valid once its handle has left the multi
        // handle.
        CURLcode code = msg->data.result;
        Transfer& t = transfers_.at(handle);
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        // `tried_get` allows one repeat only: a second 405 falls through and is reported as "HTTP
        // 405".
        if (code == CURLE_OK && status == 405 && !t.tried_get) {
          // The server refuses HEAD: the same address once more with GET,
          // on the same slot.
          t.tried_get = true;
          // A finished handle starts again only after it is removed and added anew. Its entry
          // stays in transfers_, which keeps the slot taken and the outer loop running.
          curl_multi_remove_handle(multi_, handle);
          t.error[0] = '\0';
          curl_easy_setopt(handle, CURLOPT_NOBODY, 0L);
          curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
          curl_multi_add_handle(multi_, handle);
          continue;
        }
        // Only `discard` refuses data, and only once the answer's status is in.
        if (code == CURLE_WRITE_ERROR && status != 0) code = CURLE_OK;
        // The reason and the index are taken from the Transfer before its entry is erased. The
        // handle is cleaned up before the erase too, since curl holds a pointer to the entry's
        // error buffer.
        std::optional<std::string> reason = outcome(code, status, t.error);
        std::size_t index = t.index;
        curl_multi_remove_handle(multi_, handle);
        curl_easy_cleanup(handle);
        transfers_.erase(handle);
        done(index, reason);
      }
      // Sleeps until a socket is ready or 100 ms have passed, instead of spinning.
      if (!transfers_.empty()) curl_multi_poll(multi_, nullptr, 0, 100, nullptr);
    }
  }

 private:
  // State of one running address, stored under its handle. Elements of an unordered_map do not
  // move when it grows, so the pointer to `error` that curl holds stays good until the entry is
  // erased.
  struct Transfer {
    std::size_t index = 0;
    std::string url;
    bool tried_get = false;
    char error[CURL_ERROR_SIZE] = {};
  };

  // Redirects have been followed by now, so a 3xx seen here is a final answer and passes, while
  // 404 gives "HTTP 404". Failures to resolve, connect or verify share one message; the default
  // case prefers the text curl wrote to the buffer over its general one.
  static std::optional<std::string> outcome(CURLcode code, long status, const char* error) {
    switch (code) {
      case CURLE_OK:
        if (status >= 200 && status <= 399) return std::nullopt;
        return "HTTP " + std::to_string(status);
      case CURLE_OPERATION_TIMEDOUT:
        return std::string("Connection timed out");
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_CONNECT:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
        return std::string("Connection failed");
      default:
        return "Request error: " + std::string(error[0] != '\0' ? error : curl_easy_strerror(code));
    }
  }

  // curl calls this for each TLS context it sets up. "set1" makes the context take a reference of
  // its own, so freeing a context leaves the shared store to the destructor.
  static CURLcode use_authorities(CURL*, void* ssl_ctx, void* store) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
    return CURLE_OK;
  }
  // The body of a GET is not wanted: the status line has settled the check,
  // so the transfer ends at the body's first bytes (a body that trickles on
  // for ever would otherwise hold its slot for good).
  static size_t discard(char*, size_t, size_t, void*) { return 0; }

  // The handle is entered in transfers_ at once, so the destructor frees it even if a later step
  // throws.
  void start(std::size_t index, const std::string& url) {
    CURL* h = curl_easy_init();
    if (h == nullptr) throw RuntimeError("Could not set up a link check");
    Transfer& t = transfers_[h];
    t.index = index;
    t.url = std::string(link_cache_key(url));
    curl_easy_setopt(h, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    // Both lists are limited to web protocols, so a redirect cannot lead to a local file or
    // another protocol.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 20L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "VX-LinkValidator/1.0");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // The default bundle and directory are switched off, so peers are verified against the store
    // that use_authorities installs.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &ExternalRun::use_authorities);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, authorities_);
    if (connect_to_) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to_);
    // Rounded up to milliseconds with a floor of 1, since curl takes 0 as its own default: 15.0
    // becomes 15000, and 0 becomes 1.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::ceil(std::max(options_.connect_timeout, 0.001) * 1000)));
    // With the time below, this ends a transfer that stays under one byte per second for that
    // long, as a timeout. The time is in whole seconds and 0 would switch the rule off: 0.2
    // becomes 1 and 2.5 becomes 3.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, static_cast<long>(std::ceil(options_.inactivity_timeout))));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &ExternalRun::discard);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.error);
    curl_multi_add_handle(multi_, h);
  }

  const ExternalCheckOptions& options_;
  CURLM* multi_ = nullptr;
  X509_STORE* authorities_ = nullptr;
  curl_slist* connect_to_ = nullptr;
  std::unordered_map<CURL*, Transfer> transfers_;
};

}  // namespace

// Empty input returns before any curl or certificate setup. Otherwise the call blocks until the
// last address has ended or an exception leaves it.
void check_external_links(const std::vector<std::string>& urls, const ExternalCheckOptions& options,
                          const std::function<void(std::size_t, const std::optional<std::string>&)>& done) {
  if (urls.empty()) return;
  ExternalRun run(options);
  run.run(urls, done);
}

// `done` has run by the time the inner call returns, so `reason` holds the single outcome.
std::optional<std::string> check_external_link(const std::string& url, const ExternalCheckOptions& options) {
  std::optional<std::string> reason;
  check_external_links({url}, options, [&](std::size_t, const std::optional<std::string>& r) { reason = r; });
  return reason;
}

// --- the run ------------------------------------------------------------

LinkValidator::LinkValidator(const SyncConfig& config, ZendeskHelpCenterClient& client, ExternalCheckOptions options,
                             std::filesystem::path config_path)
    : config_(config),
      client_(client),
      subdomain_(config.subdomain),
      options_(std::move(options)),
      config_path_(std::move(config_path)) {}

namespace {

// The configured sections' folders, and the article file of each article
// id in them.
struct ArticleTree {
  // Resolved paths, including those of sections whose folder does not exist.
  std::set<std::filesystem::path> section_dirs;
  // One file per id: emplace keeps the first file met when a second names the same id, though both
  // enter with_article.
  std::map<std::int64_t, std::filesystem::path> files;
  std::set<std::filesystem::path> with_article;  // resolved
};

// Reads the header of each ".md" file directly in a section's folder, without entering subfolders.
// A file without an id is in neither `files` nor `with_article`, which is how check_files tells it
// from an article's file.
ArticleTree article_tree(const SyncConfig& config, const std::filesystem::path& config_path) {
  namespace fs = std::filesystem;
  ArticleTree tree;
  const fs::path root = config.resolve_article_dir(config_path);
  for (const auto& category : config.categories) {
    for (const auto& section : category->sections) {
      const fs::path dir = config.get_section_dir(config_path, *category, *section);
      tree.section_dirs.insert(resolve_path(dir));
      std::error_code ec;
      if (!fs::is_directory(dir, ec)) continue;
      for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (entry.path().extension() != ".md") continue;
        try {
          if (auto id = parse_frontmatter(read_article_text(entry.path(), root)).first.zendesk_id_value()) {
            tree.files.emplace(*id, entry.path());
            tree.with_article.insert(resolve_path(entry.path()));
          }
        } catch (const std::exception&) {
          // The sync reports a file it cannot read; here it holds no article.
        }
      }
    }
  }
  return tree;
}

}  // namespace

// Entries are gathered in full before the first request, so the total is fixed when progress
// starts. After that each entry passes through `record` once, either from the article loop or from
// the external callback.
LinkValidationResult LinkValidator::validate_all(const std::function<void(std::int64_t, std::int64_t)>& progress) {
  struct Entry {
    std::int64_t article_id;
    std::string title;
    std::string html_url;
    DiscoveredLink link;
  };
  LinkValidationResult result;
  std::vector<Entry> entries;
  // Relative links to files, checked on disk without a request: each one
  // is found, and valid or broken.
  std::vector<BrokenLink> missing_files;
  std::int64_t file_links = 0;
  ArticleTree tree;
  // Without a config path the tree stays empty, and check_files then uses the messages that name
  // no file on disk.
  if (!config_path_.empty()) tree = article_tree(config_, config_path_);
  // Every relative link to a file in a published body is dead there: a
  // link to an article goes out as the article's address, so one left as a
  // path is broken whatever the file is.
  auto check_files = [&](const Article& article) {
    auto holder = tree.files.find(article.id);
    for (auto& link : extract_file_links(*article.body)) {
      ++file_links;
      std::string reason;
      if (holder == tree.files.end()) {
        reason = "Relative link to a file, not an address: " + link.url + ", linked as \"" + link.link_text + "\"";
      } else {
        // Resolved from the folder of the article's own file, with the part from "#" cut off as it
        // belongs to no file name. The tests below run from the narrowest finding to the widest:
        // missing, has an article, lies in a section's folder, anything else.
        const std::filesystem::path named =
            link_target(holder->second.parent_path(), link_cache_key(link.url));
        std::error_code ec;
        std::string problem;
        if (!std::filesystem::exists(named, ec)) {
          problem = "No such file: ";
        } else if (tree.with_article.count(named) != 0) {
          problem = "Sent as a file path, not as its article's address: ";
        } else if (tree.section_dirs.count(named.parent_path()) != 0) {
          // An article file of the tree that names no article (its header
          // cannot be read, or it was never created): nothing took its
          // address, so the link went out as written.
          problem = "No article for file: ";
        } else {
          problem = "Not an article of the help centre: ";
        }
        reason = problem + named.string() + ", linked as \"" + link.link_text + "\" from " + holder->second.string();
      }
      missing_files.push_back(
          {article.id, article.title, article.html_url, link.url, link.link_text, LinkType::LOCAL_FILE, reason});
    }
    // An image of the tree went out with its file's path, which online
    // shows nothing.
    for (auto& image : extract_image_files(*article.body)) {
      ++file_links;
      std::string reason;
      if (holder == tree.files.end()) {
        reason = "Image published with a file's path, not an address: " + image.url + ", shown as \"" +
                 image.link_text + "\"";
      } else {
        const std::filesystem::path named = link_target(holder->second.parent_path(), link_cache_key(image.url));
        std::error_code ec;
        reason = (std::filesystem::exists(named, ec) ? "Image published with its file's path, not an address: "
                                                     : "No such file: ") +
                 named.string() + ", shown as \"" + image.link_text + "\" from " + holder->second.string();
      }
      missing_files.push_back(
          {article.id, article.title, article.html_url, image.url, image.link_text, LinkType::LOCAL_FILE, reason});
    }
  };
  for (const auto& category : config_.categories) {
    for (const auto& section : category->sections) {
      // A section without an id cannot be listed, so it adds nothing to the counts.
      if (!section->section_id) continue;
      // Read whole before any is checked: a section's listing that failed
      // or stopped short would leave links unchecked under "All links
      // verified!".
      for (const Article& article : list_section_articles(client_, *section, config_.locale)) {
        ++result.articles_checked;
        if (!article.body || article.body->empty()) continue;
        for (auto& link : extract_article_links(*article.body, subdomain_, client_.domain()))
          entries.push_back({article.id, article.title, article.html_url, std::move(link)});
        check_files(article);
      }
    }
  }
  result.total_links = static_cast<std::int64_t>(entries.size()) + file_links;
  result.broken_links = std::move(missing_files);
  // With no web links everything is settled: each file link is already in broken_links, and
  // progress is not called.
  if (entries.empty()) return result;

  // The links to files took no request: they count as done from the start.
  std::int64_t checked = file_links;
  // With 3 file links and 2 web links the first call is progress(4, 5) and the last progress(5,
  // 5).
  auto tick = [&] {
    ++checked;
    if (progress) progress(checked, result.total_links);
  };
  auto record = [&](const Entry& e, const std::optional<std::string>& reason) {
    if (reason && !reason->empty()) {
      result.broken_links.push_back(
          {e.article_id, e.title, e.html_url, e.link.url, e.link.link_text, e.link.link_type, *reason});
    } else {
      ++result.valid_links;
    }
    tick();
  };

  // Article links one after another, each distinct one looked up once.
  std::map<std::string, std::optional<std::string>, std::less<>> zendesk_cache;
  for (const auto& e : entries) {
    if (e.link.link_type != LinkType::ZENDESK_ARTICLE) continue;
    if (options_.interrupted && options_.interrupted()) throw Interrupted("Interrupted");
    std::string key(link_cache_key(e.link.url));
    auto it = zendesk_cache.find(key);
    // A failure is cached like a success, so a repeated address gets the same reason without a
    // second request.
    if (it == zendesk_cache.end()) it = zendesk_cache.emplace(key, check_zendesk_link(e.link.url, client_)).first;
    record(e, it->second);
  }

  // External links: one transfer per distinct address; the entries that
  // share it wait without a slot and take its outcome when it ends.
  std::vector<std::string> keys;
  // waiting[i] belongs to keys[i], and the two grow together. The pointers refer into `entries`,
  // which must not grow or be reordered from here on.
  std::vector<std::vector<const Entry*>> waiting;
  std::map<std::string, std::size_t, std::less<>> key_index;
  for (const auto& e : entries) {
    if (e.link.link_type != LinkType::EXTERNAL) continue;
    std::string key(link_cache_key(e.link.url));
    // emplace leaves a known key's index alone: for the addresses A, B, A the keys are A and B,
    // and waiting[0] gets two entries.
    auto [it, fresh] = key_index.emplace(key, keys.size());
    if (fresh) {
      keys.push_back(key);
      waiting.emplace_back();
    }
    waiting[it->second].push_back(&e);
  }
  check_external_links(keys, options_, [&](std::size_t i, const std::optional<std::string>& reason) {
    for (const Entry* e : waiting[i]) record(*e, reason);
  });

  result.skipped_links = result.total_links - result.valid_links - result.broken_count();
  return result;
}

}  // namespace vx::zendesk::sync
