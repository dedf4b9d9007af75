/*
 * Talks to the Zendesk Help Center REST API over libcurl and turns its JSON answers into typed
 * records. open() must come before a request: it builds the Session with the connection cache,
 * certificate store and idle handles, and each call holds a shared pointer to it, so close() may
 * run while a transfer is under way. The record methods build a path and a body and go through
 * request(), which sends, waits and repeats on status 429, and lets raise_for_status() turn other
 * failures into exceptions. Listings are read lazily by PageWalk, which fetches page after page
 * through the same request() and checks that the pages add up to one whole listing. The mutex
 * guards the session pointer and the abort check, the two members that other threads may replace
 * at any time.
 */
#include "backend/zendesk/client.hpp"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>
#include <thread>

#include "backend/core/base64.hpp"
#include "backend/core/charset.hpp"
#include "backend/core/environment.hpp"
#include "backend/core/helpers.hpp"
#include "backend/core/json.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/utf8.hpp"
#include "backend/core/value_map.hpp"
#include "backend/logging/csv_logging.hpp"

namespace vx::zendesk {

namespace {

// Text of the RuntimeError that session() throws before open() and after close().
constexpr const char* kNotOpen = "Client is not open. Use 'async with' to manage the session.";
// Counted in code points, not bytes, so cutting an error text cannot split a UTF-8 sequence.
constexpr std::size_t kErrorTextChars = 500;

// curl_global_init must run before other curl calls and must not race with itself; the once_flag
// lets several clients open at the same time from different threads.
void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The explicit option wins over the environment, and the environment over the default. The
// variable counts when the whole trimmed text is a positive number: "1000" is taken, while "5k",
// "0" or a number too big for 64 bits falls through to the default without an error.
std::uint64_t configured_max_response_bytes(std::uint64_t given) {
  if (given > 0) return given;
  if (auto env = get_environment("VX_MAX_REST_RESPONSE_BYTES")) {
    std::uint64_t n = 0;
    const std::string_view text = trim(*env);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size() && n > 0) return n;
  }
  return DEFAULT_MAX_RESPONSE_BYTES;
}

// Lets callers write "articles" or "/articles"; the URL builders put in the separating slash
// themselves.
std::string_view strip_leading_slashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

// Eight characters are enough to hold the longer of the two prefixes. Plain http counts as
// absolute too, so that it is not glued onto the base URL; send() then refuses it, as it allows
// curl the https protocol alone.
bool is_absolute(std::string_view url) {
  const auto lower = lower_ascii(url.substr(0, 8));
  return lower.starts_with("https://") || lower.starts_with("http://");
}

// "scheme://authority" of an absolute URL, lower-cased, with the default
// port of https written out; "" when it cannot be told.
std::string origin_of(std::string_view url) {
  // Used to decide whether a URL may carry the credentials, so two spellings of one origin must
  // compare equal. Scheme HTTPS with host Shop and path /a gives host "shop" with ":443" written
  // out, the same as when the port was spelled in the URL.
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const std::string scheme = lower_ascii(url.substr(0, scheme_end));
  std::string_view rest = url.substr(scheme_end + 3);
  // The authority ends at the first slash, question mark or hash; find_first_of gives npos when
  // there is none, and substr then keeps the whole rest.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // A user part before the host makes the origin unknown, so the URL does not match the client's
  // own origin.
  if (rest.find('@') != std::string_view::npos) return {};
  std::string authority = lower_ascii(rest);
  if (authority.find(':') == std::string::npos) authority += scheme == "https" ? ":443" : ":80";
  return scheme + "://" + authority;
}

// Everything but the unreserved characters escaped, as URL query members
// are written.
std::string percent_encode(std::string_view text) {
  // The escaped text is allocated by curl and has to be released with curl_free, after the copy
  // into a std::string.
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (escaped == nullptr) throw std::bad_alloc();
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

// Appends the parameters in their given order. A URL that already has a query is extended with
// '&', so "/a?x=1" with page 2 becomes "/a?x=1&page=2". Keys are escaped as well as values.
std::string with_query(const std::string& url, const QueryParams& params) {
  if (params.empty()) return url;
  std::string out = url;
  out += url.find('?') == std::string::npos ? '?' : '&';
  bool first = true;
  for (const auto& [key, value] : params) {
    if (!first) out += '&';
    first = false;
    out += percent_encode(key);
    out += '=';
    out += percent_encode(value);
  }
  return out;
}


// --- Retry-After ----------------------------------------------------------

// Python's float() of the header: decimal with optional fraction and
// exponent, "inf"/"infinity", surrounding white space, single underscores
// between digits. NaN is refused: it is no wait at all.
std::optional<double> parse_seconds(std::string_view raw) {
  // Worked example: " 1_5.5e1 " is trimmed, loses its underscore to become "15.5e1" and gives 155.
  // The text is checked by hand before from_chars sees it, because from_chars would take "nan" and
  // would stop quietly at trailing characters. An empty optional tells rate_limit_wait() to try
  // the header as a date.
  std::string_view text = trim(raw);
  std::string clean;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      // The index tests come first, as they keep the looks at the neighbours in range. "1__5" is
      // refused because the neighbour of an underscore is then another underscore.
      if (i == 0 || i + 1 == text.size() || !std::isdigit(static_cast<unsigned char>(text[i - 1])) ||
          !std::isdigit(static_cast<unsigned char>(text[i + 1])))
        return std::nullopt;
      continue;
    }
    clean += c;
  }
  std::string_view s = clean;
  bool negative = false;
  // from_chars accepts no leading plus, so the sign is taken off here and put back at the end. A
  // second sign is no digit and fails the digit count below.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  const std::string word = lower_ascii(s);
  if (word == "inf" || word == "infinity")
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  // Digits, at most one point, at least one digit, then an optional exponent.
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  // Refuses "", ".", "nan" and the start of an HTTP date such as "Wed", while ".5" and "5." pass
  // with one digit each.
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // A number too big for a double, such as 1e999, counts as infinity, which the caller clamps to
  // its longest wait.
  if (ec == std::errc::result_out_of_range) value = std::numeric_limits<double>::infinity();
  else if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return negative ? -value : value;
}

// --- media types ----------------------------------------------------------

std::string media_type_for(const std::filesystem::path& file_name) {
  // Suffixes are in lower case, as the extension is lowered before the search. A name without a
  // listed suffix gets the generic binary type, and just the last suffix counts: "a.tar.gz" is
  // looked up as ".gz" and is not found.
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {".png", "image/png"},       {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".jpe", "image/jpeg"},      {".gif", "image/gif"},         {".svg", "image/svg+xml"},
      {".webp", "image/webp"},     {".bmp", "image/bmp"},         {".ico", "image/vnd.microsoft.icon"},
      {".tif", "image/tiff"},      {".tiff", "image/tiff"},       {".avif", "image/avif"},
      {".pdf", "application/pdf"}, {".txt", "text/plain"},       {".md", "text/markdown"},
      {".html", "text/html"},      {".htm", "text/html"},         {".css", "text/css"},
      {".js", "text/javascript"},  {".json", "application/json"}, {".xml", "text/xml"},
      {".csv", "text/csv"},        {".zip", "application/zip"},   {".tar", "application/x-tar"},
      {".mp4", "video/mp4"},       {".mov", "video/quicktime"},   {".webm", "video/webm"},
      {".mp3", "audio/mpeg"},      {".wav", "audio/x-wav"},       {".ogg", "audio/ogg"},
      {".doc", "application/msword"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".xls", "application/vnd.ms-excel"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".ppt", "application/vnd.ms-powerpoint"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
  };
  const std::string ext = lower_ascii(file_name.extension().string());
  for (const auto& [suffix, type] : table)
    if (ext == suffix) return std::string(type);
  return "application/octet-stream";
}

// Reads the file as raw bytes into memory. The checks run from the most to the least specific, so
// that a missing path and a directory get their own exception types before the open is tried; an
// open that fails after them is reported as a permission error.
std::string read_whole_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec))
    throw FileNotFound("[Errno 2] No such file or directory: " + py_repr_string(path.string()));
  if (std::filesystem::is_directory(path, ec))
    throw OSError("[Errno 21] Is a directory: " + py_repr_string(path.string()));
  std::ifstream in(path, std::ios::binary);
  if (!in) throw PermissionError("[Errno 13] Permission denied: " + py_repr_string(path.string()));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw OSError("Could not read " + py_repr_string(path.string()));
  return bytes;
}

// The one member of an answer that carries a resource.
Value member_of(const Value& answer, std::string_view name) {
  // Answers wrap their record in an object, as in {"article": {...}}. The member is returned by
  // value, so the result does not point into the parsed answer, which callers pass as a temporary.
  if (!answer.is_map()) throw TypeError("The answer is not a JSON object");
  const Value* v = answer.as_map().find(name);
  if (v == nullptr) throw KeyError(py_repr_string(name));
  return *v;
}

// For requests with a JSON body; send() looks at this member only when the options hold no files.
RequestOptions with_json(Value body) {
  RequestOptions options;
  options.json = std::move(body);
  return options;
}

RequestOptions with_params(QueryParams params) {
  RequestOptions options;
  options.params = std::move(params);
  return options;
}

// Builds the wrapper object the endpoints take, the counterpart of member_of(): "section" and a
// record give {"section": {...}}.
Value body_with(std::string_view member, Value content) {
  Value body = Value::map();
  body.as_map().set(Value(std::string(member)), std::move(content));
  return body;
}

}  // namespace

// --- answers --------------------------------------------------------------

std::optional<std::string> HttpAnswer::header(std::string_view name) const {
  // Header names are compared without regard to case, as HTTP requires. When a header came more
  // than once, the first one received is returned.
  const std::string wanted = lower_ascii(name);
  for (const auto& [key, value] : headers)
    if (lower_ascii(key) == wanted) return value;
  return std::nullopt;
}

Value HttpAnswer::json() const { return vx::json::parse(body); }

std::string HttpAnswer::text() const {
  // The charset comes from the answer's own Content-Type, so an error page that is not UTF-8 is
  // still decoded for the message raise_for_status() builds.
  const auto content_type = header("Content-Type");
  return charset::decode(body, content_type ? charset::of_content_type(*content_type) : std::string());
}

// --- the open state -------------------------------------------------------

// What one open period shares between its calls: the connection cache and
// DNS answers (through a curl share), the trusted authorities
// (read once: parsing the system's set for every handshake would cost more
// than the handshake), and idle handles for reuse.
struct ZendeskHelpCenterClient::Session {
  CURLSH* share = nullptr;
  // One mutex for each kind of data a curl share can lock, indexed by the curl_lock_data value
  // that curl hands to the callbacks.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  X509_STORE* authorities = nullptr;
  // Entries for CURLOPT_CONNECT_TO. curl keeps a pointer to this list and does not copy it, so it
  // must live as long as the handles that use it.
  curl_slist* connect_to = nullptr;
  std::mutex idle_mutex;
  std::vector<CURL*> idle;

  Session(const ClientOptions& options) {
    ensure_curl_initialised();
    share = curl_share_init();
    if (share == nullptr) throw HelpCentreTransportError("Could not set up the HTTP client");
    // The callbacks and their user pointer are set while no handle uses the share yet; curl
    // refuses changes to a share in use. The user pointer is this object, which is one reason why
    // a Session is neither copied nor moved.
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Session::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Session::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    // TLS sessions stay with their connection: one session resumed by
    // several connections at once races inside OpenSSL (ThreadSanitizer
    // shows it), and kept-alive connections rarely need a resumption.
    for (const auto& entry : options.connect_to) connect_to = curl_slist_append(connect_to, entry.c_str());
    // Starts from the system's authorities; the extra file adds to them and does not replace them.
    authorities = X509_STORE_new();
    if (authorities == nullptr || X509_STORE_set_default_paths(authorities) != 1)
      throw HelpCentreTransportError("Could not read the system's certificate authorities");
    if (!options.extra_ca_file.empty()) load_authorities(options.extra_ca_file);
  }
  ~Session() {
    // The order matters: easy handles stay attached to the share, and curl_share_cleanup fails
    // while a handle still uses it. The connect_to list goes after the handles that point to it.
    for (CURL* h : idle) curl_easy_cleanup(h);
    if (share) curl_share_cleanup(share);
    if (connect_to) curl_slist_free_all(connect_to);
    if (authorities) X509_STORE_free(authorities);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void load_authorities(const std::filesystem::path& file) {
    const std::string pem = read_whole_file(file);
    // The memory BIO reads straight from the string without copying, so pem has to outlive it;
    // declaring pem first gives that order of destruction.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    int added = 0;
    // Reads certificates one after another until no further one can be parsed, so one file may
    // hold a whole bundle. The null at the end of the input is the normal way out of the loop.
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(authorities, cert);
      // The store takes its own reference in X509_STORE_add_cert; this releases the one the reader
      // returned.
      X509_free(cert);
      ++added;
    }
    // A file without a single readable certificate is an error at open, where the cause is plain,
    // and not a failed handshake later.
    if (added == 0) throw ValueError("No certificate found in " + py_repr_string(file.string()));
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Session*>(self)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Session*>(self)->locks[static_cast<std::size_t>(data)].unlock();
  }
  // Every handshake verifies against the store read at open: the system's
  // set and the extra authorities.
  static CURLcode use_authorities(CURL*, void* ssl_ctx, void* self) {
    // The set1 form takes its own reference to the store, so freeing an SSL_CTX after a connection
    // does not free the store the Session still owns.
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<Session*>(self)->authorities);
    return CURLE_OK;
  }

  // Hands out the handle returned last, or a new one when none is idle. The inner block ends the
  // lock before curl_easy_init, so other threads need not wait for the creation. Each taken handle
  // must come back through give_back(), or it is never cleaned up.
  CURL* take() {
    {
      std::lock_guard lock(idle_mutex);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    CURL* h = curl_easy_init();
    if (h == nullptr) throw HelpCentreTransportError("Could not set up an HTTP request");
    return h;
  }
  void give_back(CURL* h) {
    // Clears the options, which point to buffers, lists and callbacks of the finished send(); a
    // pooled handle must not keep them. The reset leaves live connections and the share in place.
    // It runs before the lock, while the handle still belongs to this thread alone.
    curl_easy_reset(h);
    std::lock_guard lock(idle_mutex);
    idle.push_back(h);
  }
};

namespace {

// What the two curl callbacks fill during one transfer. too_large records why the body callback
// stopped, as curl itself reports a plain write error for that.
struct Transfer {
  HttpAnswer answer;
  std::uint64_t limit = 0;
  bool too_large = false;
};

// The limit is on the decoded body, since curl unpacks gzip and deflate before it calls here; a
// small compressed answer cannot grow past it. With a limit of 100 and 90 bytes stored, a piece of
// 10 is taken and a piece of 11 is refused.
std::size_t collect_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t bytes = size * n;
  if (t->answer.body.size() + bytes > t->limit) {
    t->too_large = true;
    // A return value other than the number of bytes offered makes curl end the transfer.
    return 0;
  }
  t->answer.body.append(data, bytes);
  return bytes;
}

// curl calls this once for each header line, including the status line and the blank line at the
// end, which has no colon and is passed over.
std::size_t collect_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t bytes = size * n;
  std::string_view line(data, bytes);
  // A new status line starts the headers of a new answer (after a 1xx).
  if (line.starts_with("HTTP/")) {
    t->answer.headers.clear();
    return bytes;
  }
  // The split is at the first colon, so a value that holds colons itself, such as a time of day,
  // stays whole.
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return bytes;
  t->answer.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return bytes;
}

}  // namespace

// --- the client -----------------------------------------------------------

std::optional<std::string> subdomain_problem(std::string_view subdomain) {
  // Returns the message for a bad name and nothing for a good one. The name becomes part of the
  // host in base_url_, so a dot, slash or '@' in it could point the requests and their credentials
  // at another host. "my-shop" passes; "-shop", "a.b" and an empty text do not.
  constexpr std::size_t kMaxLabel = 63;
  const auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  };
  // The test for emptiness comes first, since front() and back() must not be called on an empty
  // view.
  const bool label = !subdomain.empty() && subdomain.size() <= kMaxLabel &&
                     std::all_of(subdomain.begin(), subdomain.end(), allowed) && subdomain.front() != '-' &&
                     subdomain.back() != '-';
  if (label) return std::nullopt;
  return "Invalid subdomain " + py_repr_string(subdomain) +
         ": a subdomain is one DNS label of letters, digits and hyphens";
}

ZendeskHelpCenterClient::ZendeskHelpCenterClient(std::string subdomain, Credentials credentials, ClientOptions options)
    : subdomain_(std::move(subdomain)),
      options_(std::move(options)),
      base_url_("https://" + subdomain_ + "." + options_.domain),
      max_response_bytes_(configured_max_response_bytes(options_.max_response_bytes)) {
  // The initialisers above read subdomain_ and options_ and not the parameters, which are already
  // moved from; the class must therefore declare those two before base_url_ and
  // max_response_bytes_. An invalid name throws here, before a request could use the URL.
  if (auto problem = subdomain_problem(subdomain_)) throw ValueError(*problem);
  // An OAuth token wins when both kinds of credentials are given. Email and API token count as a
  // pair: one without the other ends in the ValueError.
  if (!credentials.oauth_token.empty()) {
    authorization_ = "Bearer " + credentials.oauth_token;
    secrets_ = {credentials.oauth_token};
  } else if (!credentials.email.empty() && !credentials.api_token.empty()) {
    // Zendesk's form of basic authentication for API tokens: the user name is the email with
    // "/token" appended, and the token takes the place of the password.
    const std::string basic = base64_encode(credentials.email + "/token:" + credentials.api_token);
    authorization_ = "Basic " + basic;
    // Both forms are kept for masking, as base64 text does not contain the raw token: an echo of
    // the header shows the one, an echo of the token the other.
    secrets_ = {basic, credentials.api_token};
  } else {
    throw ValueError("Provide either (email + api_token) or oauth_token for authentication.");
  }
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte `text` holds at `at` in one of the spellings an echo may give
// it (as itself, percent-encoded, or JSON-escaped as "\/" or "\u00XX"),
// and how many characters that spelling takes; 0 when none.
std::size_t spelling_of(std::string_view text, std::size_t at, unsigned char byte) {
  // Reads a fixed number of hex digits, or gives -1 when the text ends or another character comes
  // first. As -1 equals no byte value, a cut-off escape counts as no match.
  auto hex_at = [&](std::size_t from, std::size_t digits) {
    int v = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      const int d = from + i < text.size() ? hex_value(text[from + i]) : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  };
  if (static_cast<unsigned char>(text[at]) == byte) return 1;
  if (text[at] == '%' && hex_at(at + 1, 2) == byte) return 3;
  if (text[at] == '\\' && at + 1 < text.size()) {
    if (text[at + 1] == '/' && byte == '/') return 2;
    if (text[at + 1] == 'u' && byte < 0x80 && hex_at(at + 2, 4) == byte) return 6;
  }
  return 0;
}

}  // namespace

// A service may echo what it was sent in its error: the tool's own
// credentials are masked there as everywhere it shows them, also where the
// echo spells them as a query string or a JSON text would.
std::string ZendeskHelpCenterClient::masked(std::string text) const {
  for (const std::string& secret : secrets_) {
    // An empty secret would match at each position without moving forward, and the loop below
    // would not end.
    if (secret.empty()) continue;
    std::string out;
    std::size_t at = 0;
    // Tries the whole secret at each position and allows each of its bytes its own spelling. With
    // the secret "a/b", the text "x a%2Fb y" becomes "x ********** y". A failed try copies one
    // character and starts again at the next, so a match that begins inside a failed one is still
    // found.
    while (at < text.size()) {
      std::size_t end = at;
      std::size_t matched = 0;
      while (matched < secret.size() && end < text.size()) {
        const std::size_t n = spelling_of(text, end, static_cast<unsigned char>(secret[matched]));
        if (n == 0) break;
        end += n;
        ++matched;
      }
      if (matched == secret.size()) {
        out += "**********";
        at = end;
      } else {
        out += text[at++];
      }
    }
    // The next secret is searched for in the text that is already masked.
    text = std::move(out);
  }
  return text;
}

// Walks lists and maps to any depth and masks map keys as well as values. Numbers, booleans and
// null come back unchanged.
Value ZendeskHelpCenterClient::masked(const Value& value) const {
  if (value.is_string()) return Value(masked(value.as_string()));
  if (value.is_list()) {
    Value out = Value::list();
    for (const Value& item : value.as_list().items) out.as_list().items.push_back(masked(item));
    return out;
  }
  if (value.is_map()) {
    Value out = Value::map();
    for (const auto& [key, item] : value.as_map()) out.as_map().set(masked(key), masked(item));
    return out;
  }
  return value;
}

ZendeskHelpCenterClient::~ZendeskHelpCenterClient() = default;

void ZendeskHelpCenterClient::open() {
  // Built before the lock is taken, since reading the certificate authorities is slow. If it
  // throws, a session that was open before stays in place.
  auto fresh = std::make_shared<Session>(options_);
  std::lock_guard lock(mutex_);
  session_ = std::move(fresh);
}

void ZendeskHelpCenterClient::close() {
  // Takes the pointer out under the lock and lets it go after the lock has ended, so closing
  // connections does not hold up other threads. A request still running has its own reference, and
  // the Session is then destroyed when that request ends.
  std::shared_ptr<Session> old;
  {
    std::lock_guard lock(mutex_);
    old = std::move(session_);
  }
}

bool ZendeskHelpCenterClient::is_open() const {
  std::lock_guard lock(mutex_);
  return session_ != nullptr;
}

// Returns a shared pointer and not a reference, so the caller's session outlives a close() from
// another thread.
std::shared_ptr<ZendeskHelpCenterClient::Session> ZendeskHelpCenterClient::session() const {
  std::lock_guard lock(mutex_);
  if (!session_) throw RuntimeError(kNotOpen);
  return session_;
}

// Gives a path without a host, which send() completes. With the option locale "en-us", an empty
// argument and the path "articles", the result is "/api/v2/help_center/en-us/articles".
std::string ZendeskHelpCenterClient::hc_url(std::string_view path, std::string_view locale) const {
  const std::string_view chosen = locale.empty() ? std::string_view(options_.locale) : locale;
  std::string out = "/api/v2/help_center/";
  out += chosen;
  out += '/';
  out += strip_leading_slashes(path);
  return out;
}

// The form without a locale, for endpoints that address a record by its id alone, such as updates,
// deletions and attachments.
std::string ZendeskHelpCenterClient::api_url(std::string_view path) const {
  return "/api/v2/help_center/" + std::string(strip_leading_slashes(path));
}

namespace {

// curl's progress callback: non-zero ends the transfer.
int abort_progress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // The data pointer is the function inside the shared pointer that send() holds for the length of
  // the transfer.
  return (*static_cast<const std::function<bool()>*>(data))() ? 1 : 0;
}

}  // namespace

HttpAnswer ZendeskHelpCenterClient::send(Session& session, const std::string& method, const std::string& url,
                                         const RequestOptions& options) const {
  // Performs one exchange: no retry and no judgement of the status, which are left to the callers.
  // It throws when no complete answer arrived, so a 404 or 429 is a normal return here. A relative
  // URL is completed with the client's own host.
  std::string full = is_absolute(url) ? url : base_url_ + (url.starts_with('/') ? "" : "/") + url;
  full = with_query(full, options.params);
  // Decides whether the Authorization header goes out. An absolute URL to another host, as an
  // attachment's content_url may be, is fetched without the credentials.
  const bool own_origin = origin_of(full) == origin_of(base_url_);

  CURL* h = session.take();
  // Returns the handle to the pool on each way out, exceptions included. curl does not copy the
  // header list or the mime structure, so both live until the transfer is over and are freed
  // before the handle can be taken by another thread.
  struct HandleGuard {
    Session& session;
    CURL* h;
    curl_slist* headers = nullptr;
    curl_mime* mime = nullptr;
    ~HandleGuard() {
      if (headers) curl_slist_free_all(headers);
      if (mime) curl_mime_free(mime);
      session.give_back(h);
    }
  } guard{session, h};

  Transfer transfer;
  transfer.limit = max_response_bytes_;
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, full.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, session.share);
  // Keeps curl from using signals for its time-outs, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are not followed: a 3xx answer comes back as it is, and raise_for_status() treats it
  // as an error. This also keeps the hand-written Authorization header from travelling on to the
  // target of a redirect.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // curl reads no bundle of its own; the callback hands it the session's.
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &Session::use_authorities);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &session);
  if (session.connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, session.connect_to);
  // Zero would mean curl's own default connect time-out, so the value is held at 1 ms or more and
  // fractions are rounded up: 2.5 seconds give 2500, 0 gives 1.
  const long timeout_ms = static_cast<long>(std::ceil(std::max(options_.timeout, 0.001) * 1000));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  // No progress at all for the time-out ends the transfer; a slow but
  // moving download is not cut off.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // curl takes whole seconds here, so the value is rounded up: 2500 ms become 3 seconds, and 1 ms
  // becomes 1 second. Rounding down could give 0, which switches the check off.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, (timeout_ms + 999) / 1000));
  // gzip and deflate, not br: a brotli answer costs the server far more to
  // make than it saves on the wire.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);

  const bool multipart = !options.files.empty();
  // For a multipart body curl writes the Content-Type itself, since it has to name the boundary
  // curl picked.
  if (!multipart) guard.headers = curl_slist_append(guard.headers, "Content-Type: application/json");
  guard.headers = curl_slist_append(guard.headers, "Accept: application/json");
  const std::string authorization = "Authorization: " + authorization_;
  if (own_origin) guard.headers = curl_slist_append(guard.headers, authorization.c_str());
  // A header name with nothing after the colon removes curl's own header. Without it, curl may
  // announce a larger body with "Expect: 100-continue" and wait for the server before it sends the
  // body.
  guard.headers = curl_slist_append(guard.headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, guard.headers);

  // Declared outside the branches because CURLOPT_POSTFIELDS stores the pointer and does not copy;
  // the text must still exist while the transfer runs.
  std::string json_body;
  // Files decide the form of the body. When there are any, options.json is not looked at, and the
  // plain data fields travel only here, beside files.
  if (multipart) {
    guard.mime = curl_mime_init(h);
    for (const auto& [name, value] : options.data) {
      curl_mimepart* part = curl_mime_addpart(guard.mime);
      curl_mime_name(part, name.c_str());
      curl_mime_data(part, value.data(), value.size());
    }
    for (const auto& file : options.files) {
      curl_mimepart* part = curl_mime_addpart(guard.mime);
      curl_mime_name(part, file.field.c_str());
      curl_mime_filename(part, file.file_name.c_str());
      curl_mime_type(part, file.content_type.c_str());
      curl_mime_data(part, file.content.data(), file.content.size());
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, guard.mime);
    // Setting a body makes curl choose POST; the custom request replaces just the verb, which is
    // how a PUT can carry the same kind of body.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (options.json) {
    json_body = vx::json::dump(*options.json);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, json_body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body.size()));
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "POST" || method == "PUT") {
    // An empty body with an explicit size of 0 makes curl send a Content-Length of 0 for a POST or
    // PUT without content.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    // Other verbs without a body, such as DELETE, run as curl's default request with the verb
    // replaced.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  std::shared_ptr<const std::function<bool()>> abort;
  {
    // The lock covers just the copy of the pointer. set_abort_check() may then install another
    // function during the transfer, while this one stays alive until send() returns.
    std::lock_guard lock(mutex_);
    abort = abort_;
  }
  if (abort) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &abort_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, abort.get());
    // curl does not call the progress function until this switch is turned off.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }

  const CURLcode code = curl_easy_perform(h);
  // The URL in a message carries no credentials: they travel in headers only.
  const std::string what = method + " " + full.substr(0, full.find('?'));
  // Looked at before the curl code, because the refused piece also shows up there, as a write
  // error that would hide the real reason.
  if (transfer.too_large)
    throw HelpCentreTransportError(what + " failed: the answer is larger than " + std::to_string(max_response_bytes_) +
                                   " bytes");
  if (code != CURLE_OK) {
    // curl does not fill the buffer for each error; the general text for the code stands in when
    // it is empty.
    const std::string reason = error_buffer[0] ? std::string(error_buffer) : curl_easy_strerror(code);
    throw HelpCentreTransportError(what + " failed: " + reason);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  transfer.answer.status = status;
  return std::move(transfer.answer);
}

double ZendeskHelpCenterClient::rate_limit_wait(const HttpAnswer& answer, int attempt) const {
  const std::optional<std::string> header = answer.header("Retry-After");
  // Without a header the wait doubles with each attempt: 1, 2, 4 and so on, as attempt counts from
  // 0.
  double wait = std::ldexp(1.0, attempt);
  if (header) {
    if (auto seconds = parse_seconds(*header)) {
      wait = *seconds;
    } else {
      // An HTTP date: wait until then.
      const std::time_t when = curl_getdate(header->c_str(), nullptr);
      // The header was neither a number nor a date that curl can read.
      if (when == -1) throw ValueError("could not convert string to float: " + py_repr_string(*header));
      const auto now = std::chrono::system_clock::now();
      wait = std::chrono::duration<double>(std::chrono::system_clock::from_time_t(when) - now).count();
    }
  }
  // A date in the past gives a negative wait, which becomes 0; a very long or infinite one is cut
  // to the maximum.
  return std::clamp(wait, 0.0, MAX_RATE_LIMIT_WAIT);
}

HttpAnswer ZendeskHelpCenterClient::request(const std::string& method, const std::string& url,
                                            const RequestOptions& options) {
  // One session serves all attempts, so a close() during the pause does not break the retries of a
  // request that has begun.
  std::shared_ptr<Session> open = session();
  for (int attempt = 0;; ++attempt) {
    HttpAnswer answer = send(*open, method, url, options);
    if (answer.status != 429) {
      raise_for_status(answer);
      return answer;
    }
    const double wait = rate_limit_wait(answer, attempt);
    // The wait is worked out before this test so that the error can tell the caller how long to
    // hold off. With a maximum of n retries the request is sent n + 1 times at most.
    if (attempt >= MAX_RATE_LIMIT_RETRIES) throw ZendeskRateLimitError(wait);
    const std::string line = "Zendesk rate limit hit. Retrying in " + py_float_repr(wait) + "s (attempt " +
                             std::to_string(attempt + 1) + ").";
    if (options_.log) options_.log(line);
    else logger.info(line);
    std::shared_ptr<const std::function<bool()>> abort;
    {
      // Read anew in each round, so a check installed during an earlier pause counts from the next
      // one on.
      std::lock_guard lock(mutex_);
      abort = abort_;
    }
    // A given sleeper receives the whole wait in one call; the abort check is then asked only
    // after it returns.
    if (options_.sleeper) {
      options_.sleeper(wait);
    } else {
      // In slices, so an abort does not wait out the whole pause.
      using Clock = std::chrono::steady_clock;
      const Clock::time_point until =
          Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait));
      // A wait of 0.25 seconds sleeps about 100, 100 and 50 ms and asks the abort check before
      // each slice. The steady clock keeps the pause right when the system time is changed.
      while (Clock::now() < until && !(abort && (*abort)())) {
        const Clock::duration left = until - Clock::now();
        std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(100), left));
      }
    }
    // Asked once more after the pause, so an aborted call throws instead of sending the request
    // again.
    if (abort && (*abort)()) throw HelpCentreTransportError(method + " " + url + " failed: aborted");
  }
}

void ZendeskHelpCenterClient::set_abort_check(std::function<bool()> abort) {
  std::lock_guard lock(mutex_);
  // An empty function is stored as a null pointer, which callers test for; calling an empty
  // std::function would throw. Transfers already running keep the check they started with.
  abort_ = abort ? std::make_shared<const std::function<bool()>>(std::move(abort)) : nullptr;
}

void ZendeskHelpCenterClient::raise_for_status(const HttpAnswer& answer) const {
  // Returns quietly for 2xx. Everything else throws, with a message from the "error" member, else
  // from "message", else from the start of the body text.
  if (answer.status >= 200 && answer.status <= 299) return;
  Value body;
  try {
    body = answer.json();
  } catch (const std::exception&) {
    // A body that is not JSON, such as a proxy's HTML page, must not hide the HTTP error, so it is
    // treated as an empty object and its text is used below.
    body = Value::map();
  }
  std::string message;
  Value details = Value::map();
  // The member may be an object or a number and not a string; it is then written out in Python's
  // notation.
  const auto text_of = [](const Value& v) { return v.is_string() ? v.as_string() : py_str(v); };
  const Value* error = body.is_map() ? body.as_map().find("error") : nullptr;
  const Value* msg = body.is_map() ? body.as_map().find("message") : nullptr;
  if (error) {
    message = text_of(*error);
  } else if (msg) {
    message = text_of(*msg);
  } else {
    // Masked before the cut, which could leave a part of a credential: the
    // text it keeps and room for one credential at its end, spelled at its
    // longest (six characters a byte).
    std::size_t room = 0;
    // With a longest secret of 40 bytes, room is 240: 740 code points are kept, masked, and then
    // cut to 500. A credential that begins before the cut is thus seen whole.
    for (const std::string& secret : secrets_) room = std::max(room, 6 * secret.size());
    const std::string head(utf8::first_code_points(answer.text(), kErrorTextChars + room));
    message = std::string(utf8::first_code_points(masked(head), kErrorTextChars));
  }
  if (body.is_map()) {
    if (const Value* d = body.as_map().find("details")) details = *d;
  }
  // Covers the messages taken from JSON members, which have not been masked yet.
  message = masked(std::move(message));
  details = masked(details);
  switch (answer.status) {
    case 401: throw ZendeskAuthenticationError(message, details);
    case 404: throw ZendeskNotFoundError(message, details);
    case 422: throw ZendeskValidationError(message, details);
    // A 429 ends here when it comes from download_attachment(), which does not go through the
    // retry loop.
    default: throw ZendeskAPIError(answer.status, message, details);
  }
}

// --- the paging walk ------------------------------------------------------

PageWalk::PageWalk(ZendeskHelpCenterClient& client, std::string url, QueryParams params, std::string list_member)
    : client_(&client), url_(std::move(url)), params_(std::move(params)), list_member_(std::move(list_member)) {}

namespace {

// Whether a page without `next_page` still says that more follows, as a
// listing paged by cursor does: `meta.has_more` true or a `links.next`.
bool says_more_follows(const Value& answer) {
  if (!answer.is_map()) return false;
  // Types are checked strictly: a has_more that is the text "true", or a next that is null or
  // empty, does not count as a sign of more pages.
  if (const Value* meta = answer.as_map().find("meta"); meta && meta->is_map()) {
    if (const Value* more = meta->as_map().find("has_more"); more && more->is_bool() && more->as_bool()) return true;
  }
  if (const Value* links = answer.as_map().find("links"); links && links->is_map()) {
    if (const Value* next = links->as_map().find("next"); next && next->is_string() && !next->as_string().empty()) {
      return true;
    }
  }
  return false;
}

// A whole-number paging member of the answer, when it has one.
std::optional<std::int64_t> paging_member(const Value& answer, const char* name) {
  // Gives nothing for a missing member and for one of another type. next() reads record ids with
  // it, so a record without a whole-number id is left out of the check for duplicates.
  if (!answer.is_map()) return std::nullopt;
  const Value* member = answer.as_map().find(name);
  if (member == nullptr || !member->is_int()) return std::nullopt;
  return member->as_int();
}

// A listing's `count` or `page_count`, when the answer has it: a member
// that is there but no whole number >= 0 is no measure of the listing.
std::optional<std::int64_t> listing_measure(const Value& answer, const char* name,
                                            const std::function<std::string(const std::string&)>& failure) {
  if (!answer.is_map()) return std::nullopt;
  const Value* member = answer.as_map().find(name);
  // A missing member is allowed and turns off the checks built on it, while one that is present as
  // null or as text throws.
  if (member == nullptr) return std::nullopt;
  if (!member->is_int() || member->as_int() < 0) {
    throw ZendeskListingError(failure(std::string("`") + name + "` is " + py_repr(*member) +
                                      ", not a whole number >= 0"));
  }
  return member->as_int();
}

}  // namespace

// Returns one record per call and fetches the next page when the current one is used up; an empty
// optional means the listing is complete. With 3 records and 2 to a page, page 1 brings received_
// to 2, page 2 brings it to 3, and the end is accepted because the count is 3 as well.
std::optional<Value> PageWalk::next() {
  // Every listing error names the listing and its page.
  const auto failure = [this](const std::string& what) {
    return url_ + ", page " + std::to_string(page_) + ": " + what;
  };
  while (!ended_) {
    // page_ is 0 until the first fetch, so nothing is handed out or judged before there is an
    // answer.
    if (page_ > 0 && at_ < items_.as_list().items.size()) return items_.as_list().items[at_++];
    if (page_ > 0) {
      const auto paging = model_validate<PaginatedResponse>(answer_);
      // Just the presence of next_page matters. Its URL is not followed; the walk counts its own
      // page numbers and repeats the original parameters.
      if (!paging.next_page || paging.next_page->empty()) {
        // Ending here would take the first pages for the whole listing.
        if (says_more_follows(answer_)) {
          throw ZendeskListingError(failure(
              "no next_page but says more follows (meta.has_more or links.next): a listing paged by cursor is "
              "not read"));
        }
        // count_ is the total that the first page gave. A listing that stops short of it is an
        // error, so a caller cannot mistake a part for the whole.
        if (count_ && received_ < *count_) {
          throw ZendeskListingError(failure("the listing ends after " + std::to_string(received_) +
                                            " record(s), but its count is " + std::to_string(*count_)));
        }
        if (page_count_ && page_ < *page_count_) {
          throw ZendeskListingError(failure("the listing ends here, but its page_count is " +
                                            std::to_string(*page_count_)));
        }
        ended_ = true;
        break;
      }
      // A next page past the listing's end would be followed for ever.
      if (page_count_ && page_ >= *page_count_) {
        throw ZendeskListingError(failure("names a next page, but the listing has " + std::to_string(*page_count_) +
                                          " page(s)"));
      }
      // An empty page is passed over while records are still due. Once all counted records have
      // arrived, an empty page that names another one has no end in sight.
      if (count_ && items_.as_list().items.empty() && received_ >= *count_) {
        throw ZendeskListingError(failure("holds no records and names a next page after all " +
                                          std::to_string(*count_) + " record(s) of the listing"));
      }
      // Offset pages hold records up to the last one: an empty page before
      // the end means nothing, and with no count to say where the end is,
      // empty pages naming the next one would be followed for ever.
      if (!page_counted_ && items_.as_list().items.empty()) {
        throw ZendeskListingError(failure("holds no records and names a next page, and the listing gives no count"));
      }
    }
    // Raised before the request, as the service counts pages from 1 and the errors below should
    // name the page just fetched.
    ++page_;
    QueryParams params = params_;
    params.emplace_back("page", std::to_string(page_));
    // The last answer and its records are kept for one round to compare them with the new ones.
    Value previous = std::move(answer_);
    previous_items_ = std::move(items_);
    answer_ = client_->request("GET", url_, with_params(std::move(params))).json();
    items_ = Value::list();
    at_ = 0;
    // An answer without the list member counts as a page with no records; a member of another type
    // is an error.
    if (answer_.is_map()) {
      if (const Value* items = answer_.as_map().find(list_member_)) {
        if (!items->is_list()) throw TypeError(py_repr_string(list_member_) + " of the answer is not a list");
        items_ = *items;
      }
    }
    // A help centre that does not turn the page answers the same page for
    // ever; its records taken again would be the listing's only records.
    if (page_ > 1 && (answer_ == previous || (!items_.as_list().items.empty() && items_ == previous_items_))) {
      // Comparing the records as well as the answers finds a repeated page whose other members
      // differ, such as its next_page. Two empty lists are no proof of that, so they are left out
      // of the records test.
      throw ZendeskListingError(failure("repeats page " + std::to_string(page_ - 1) +
                                        ": the help centre did not turn the page"));
    }
    // Records added or removed between pages shift the rest from one page
    // to another: some come twice and as many are never shown.
    const auto count = listing_measure(answer_, "count", failure);
    // Taken from the newest page, while count_ stays that of the first page and later counts are
    // compared with it.
    page_count_ = listing_measure(answer_, "page_count", failure);
    page_counted_ = count.has_value();
    if (page_ == 1) {
      count_ = count;
    } else if (count_ && count && *count != *count_) {
      throw ZendeskListingChangedError(failure("the listing's count changed from " + std::to_string(*count_) +
                                               " to " + std::to_string(*count) + " while it was read"));
    }
    // ids_ holds the ids of all pages so far. insert() reports false in its second member for an
    // id that is already there, which covers a duplicate within one page too.
    for (const Value& item : items_.as_list().items) {
      const auto id = paging_member(item, "id");
      if (id && !ids_.insert(*id).second) {
        throw ZendeskListingChangedError(failure("record " + std::to_string(*id) +
                                                 " was listed before: the listing moved while it was read, or "
                                                 "goes round"));
      }
    }
    // Counts the records fetched, not those already handed to the caller; the checks at the end of
    // the listing rely on this.
    received_ += static_cast<std::int64_t>(items_.as_list().items.size());
  }
  return std::nullopt;
}

// --- categories and sections ----------------------------------------------

Pager<Category> ZendeskHelpCenterClient::list_categories(const ListOptions& options) {
  // No request is made here. The walk keeps a pointer to this client, so the client must outlive
  // the pager.
  return Pager<Category>(std::make_unique<PageWalk>(*this, hc_url("categories", options.locale),
                                                    QueryParams{{"per_page", std::to_string(options.per_page)}},
                                                    "categories"));
}

Category ZendeskHelpCenterClient::get_category(std::int64_t category_id, std::string_view locale) {
  const HttpAnswer answer = request("GET", hc_url("categories/" + std::to_string(category_id), locale));
  return model_validate<Category>(member_of(answer.json(), "category"));
}

Category ZendeskHelpCenterClient::create_category(const CategoryCreate& category) {
  RequestOptions options = with_json(body_with("category", model_dump(category, true)));
  // Created under the default locale, as the call passes none.
  const HttpAnswer answer = request("POST", hc_url("categories"), options);
  return model_validate<Category>(member_of(answer.json(), "category"));
}

Category ZendeskHelpCenterClient::update_category(std::int64_t category_id, const CategoryUpdate& category) {
  RequestOptions options = with_json(body_with("category", model_dump(category, true)));
  // Addressed by id without a locale, unlike get_category(), which reads one language's version.
  const HttpAnswer answer = request("PUT", api_url("categories/" + std::to_string(category_id)), options);
  return model_validate<Category>(member_of(answer.json(), "category"));
}

void ZendeskHelpCenterClient::delete_category(std::int64_t category_id) {
  (void)request("DELETE", api_url("categories/" + std::to_string(category_id)));
}

Pager<Section> ZendeskHelpCenterClient::list_sections(const ListSectionsOptions& options) {
  // With category 7 the path is "categories/7/sections"; without one, the sections of the whole
  // help centre are listed.
  const std::string path =
      options.category_id ? "categories/" + std::to_string(*options.category_id) + "/sections" : "sections";
  return Pager<Section>(std::make_unique<PageWalk>(*this, hc_url(path, options.locale),
                                                   QueryParams{{"per_page", std::to_string(options.per_page)}},
                                                   "sections"));
}

Section ZendeskHelpCenterClient::get_section(std::int64_t section_id, std::string_view locale) {
  const HttpAnswer answer = request("GET", hc_url("sections/" + std::to_string(section_id), locale));
  return model_validate<Section>(member_of(answer.json(), "section"));
}

Section ZendeskHelpCenterClient::create_section(std::int64_t category_id, const SectionCreate& section) {
  RequestOptions options = with_json(body_with("section", model_dump(section, true)));
  // The parent category is given by the path and not by the body.
  const HttpAnswer answer =
      request("POST", hc_url("categories/" + std::to_string(category_id) + "/sections"), options);
  return model_validate<Section>(member_of(answer.json(), "section"));
}

Section ZendeskHelpCenterClient::update_section(std::int64_t section_id, const SectionUpdate& section) {
  RequestOptions options = with_json(body_with("section", model_dump(section, true)));
  const HttpAnswer answer = request("PUT", api_url("sections/" + std::to_string(section_id)), options);
  return model_validate<Section>(member_of(answer.json(), "section"));
}

void ZendeskHelpCenterClient::delete_section(std::int64_t section_id) {
  (void)request("DELETE", api_url("sections/" + std::to_string(section_id)));
}

// --- articles -------------------------------------------------------------

Pager<Article> ZendeskHelpCenterClient::list_articles(const ListArticlesOptions& options) {
  const std::string path =
      options.section_id ? "sections/" + std::to_string(*options.section_id) + "/articles" : "articles";
  QueryParams params{{"per_page", std::to_string(options.per_page)}};
  // Empty filters are left out, so the service applies its own defaults instead of receiving an
  // empty value. PageWalk repeats the others on each page, which keeps the order the same
  // throughout.
  if (!options.sort_by.empty()) params.emplace_back("sort_by", options.sort_by);
  if (!options.sort_order.empty()) params.emplace_back("sort_order", options.sort_order);
  if (!options.label_names.empty()) params.emplace_back("label_names", options.label_names);
  return Pager<Article>(
      std::make_unique<PageWalk>(*this, hc_url(path, options.locale), std::move(params), "articles"));
}

Article ZendeskHelpCenterClient::get_article(std::int64_t article_id, std::string_view locale) {
  const HttpAnswer answer = request("GET", hc_url("articles/" + std::to_string(article_id), locale));
  return model_validate<Article>(member_of(answer.json(), "article"));
}

Article ZendeskHelpCenterClient::create_article(std::int64_t section_id, const ArticleCreate& article) {
  // Permission group and user segment always travel, as null when unset.
  const Value written = model_dump(article);
  // The record is dumped with its nulls and filtered here, since a null must go out for the two
  // members named below and for no other.
  Value payload = Value::map();
  for (const auto& [key, value] : written.as_map()) {
    const bool always = key.as_string() == "permission_group_id" || key.as_string() == "user_segment_id";
    if (!value.is_none() || always) payload.as_map().set(key, value);
  }
  RequestOptions options = with_json(body_with("article", std::move(payload)));
  const HttpAnswer answer =
      request("POST", hc_url("sections/" + std::to_string(section_id) + "/articles"), options);
  return model_validate<Article>(member_of(answer.json(), "article"));
}

Article ZendeskHelpCenterClient::update_article(std::int64_t article_id, const ArticleUpdate& article) {
  // Title and body belong to the translation; the article endpoint
  // ignores them.
  Value fields = model_dump(article, true);
  Value translation = Value::map();
  // Moves the two members from the article fields to the translation body. An update of the title
  // alone leaves the first map empty and the second with one entry.
  for (const char* name : {"title", "body"}) {
    if (const Value* v = fields.as_map().find(name)) {
      translation.as_map().set(Value(name), *v);
      fields.as_map().erase(Value(name));
    }
  }
  const std::string id = std::to_string(article_id);
  Article result;
  if (fields.as_map().size() > 0) {
    RequestOptions options = with_json(body_with("article", fields));
    // The article and its translation are written by separate requests. If the second one throws,
    // the first has already taken effect.
    result = model_validate<Article>(member_of(request("PUT", api_url("articles/" + id), options).json(), "article"));
  } else {
    // With nothing to write on the article itself, the record is read, so the caller still gets a
    // complete one.
    result = get_article(article_id);
  }
  if (translation.as_map().size() > 0) {
    RequestOptions options = with_json(body_with("translation", translation));
    // The translation written is that of the client's default locale.
    const Value answer = request("PUT", api_url("articles/" + id + "/translations/" + options_.locale), options).json();
    const Value* got = answer.is_map() ? answer.as_map().find("translation") : nullptr;
    // The record in result was fetched before the translation was written, so its title and body
    // are brought up to date from this answer. An answer without the member leaves them as they
    // were.
    if (got && got->is_map()) {
      // Kept as the help centre gave them, as far as the record's types allow.
      if (const Value* t = got->as_map().find("title"); t && t->is_string()) result.title = t->as_string();
      if (const Value* b = got->as_map().find("body")) {
        // A null body is a valid answer and clears the field, while a title that is not a string
        // leaves the old title in place.
        if (b->is_string()) result.body = b->as_string();
        else if (b->is_none()) result.body.reset();
      }
    }
  }
  return result;
}

void ZendeskHelpCenterClient::delete_article(std::int64_t article_id) {
  (void)request("DELETE", api_url("articles/" + std::to_string(article_id)));
}

// --- attachments and permission groups ------------------------------------

Pager<ArticleAttachment> ZendeskHelpCenterClient::list_attachments(std::int64_t article_id) {
  return Pager<ArticleAttachment>(std::make_unique<PageWalk>(
      *this, api_url("articles/" + std::to_string(article_id) + "/attachments"),
      QueryParams{{"per_page", std::to_string(DEFAULT_PAGE_SIZE)}}, "article_attachments"));
}

ArticleAttachment ZendeskHelpCenterClient::upload_attachment(std::int64_t article_id,
                                                             const std::filesystem::path& file_path, bool inline_) {
  const std::filesystem::path name = file_path.filename();
  const std::string type = media_type_for(name);
  RequestOptions options;
  // The file is read in full before a request is made, so a missing or unreadable file throws
  // without contacting the service. Just the last part of the path is sent as the name.
  options.files.push_back(FilePart{"file", name.string(), read_whole_file(file_path), type});
  // The form field is sent only for inline images; otherwise it is left out and not sent as
  // "false".
  if (inline_) options.data.emplace_back("inline", "true");
  const HttpAnswer answer =
      request("POST", api_url("articles/" + std::to_string(article_id) + "/attachments"), options);
  return model_validate<ArticleAttachment>(member_of(answer.json(), "article_attachment"));
}

ArticleAttachment ZendeskHelpCenterClient::upload_inline_image(std::int64_t article_id,
                                                               const std::filesystem::path& file_path) {
  return upload_attachment(article_id, file_path, true);
}

ArticleAttachment ZendeskHelpCenterClient::get_attachment(std::int64_t article_id, std::int64_t attachment_id) {
  const HttpAnswer answer = request(
      "GET", api_url("articles/" + std::to_string(article_id) + "/attachments/" + std::to_string(attachment_id)));
  return model_validate<ArticleAttachment>(member_of(answer.json(), "article_attachment"));
}

void ZendeskHelpCenterClient::delete_attachment(std::int64_t article_id, std::int64_t attachment_id) {
  (void)request("DELETE", api_url("articles/" + std::to_string(article_id) + "/attachments/" +
                                  std::to_string(attachment_id)));
}

std::string ZendeskHelpCenterClient::download_attachment(const ArticleAttachment& attachment) {
  // Taken first, so a closed client is reported before a missing URL.
  std::shared_ptr<Session> open = session();
  if (attachment.content_url.empty()) throw ValueError("Attachment has no content_url.");
  // Calls send() directly, as the content is raw bytes and may lie on another host. There is no
  // retry on 429 here, but the limit on the answer's size applies as for other requests.
  HttpAnswer answer = send(*open, "GET", attachment.content_url, {});
  raise_for_status(answer);
  return std::move(answer.body);
}

Pager<PermissionGroup> ZendeskHelpCenterClient::list_permission_groups(std::int64_t per_page) {
  // The path is written out because this endpoint lies under "guide" and not under the help_center
  // prefix that the two URL builders add.
  return Pager<PermissionGroup>(std::make_unique<PageWalk>(*this, "/api/v2/guide/permission_groups",
                                                           QueryParams{{"per_page", std::to_string(per_page)}},
                                                           "permission_groups"));
}

}  // namespace vx::zendesk
