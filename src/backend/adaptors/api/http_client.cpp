#include "backend/adaptors/api/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backend/adaptors/api/exceptions.hpp"
#include "backend/core/environment.hpp"
#include "backend/core/json.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/value_map.hpp"
#include "backend/logging/secret_masking.hpp"
#include "backend/util/ssl_certs.hpp"

namespace vx::adaptors::api {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kCheckInterval = std::chrono::milliseconds(50);
constexpr double kDefaultTimeoutSeconds = 5.0;
constexpr std::uint64_t kDefaultMaxResponseBytes = std::uint64_t{256} << 20;
constexpr std::uint64_t kDefaultMaxRequestSeconds = 600;

void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::uint64_t configured_max_response_bytes() {
  if (auto env = get_environment("VX_MAX_REST_RESPONSE_BYTES")) {
    std::uint64_t n = 0;
    const auto* begin = env->data();
    const auto* end = env->data() + env->size();
    auto [stop, ec] = std::from_chars(begin, end, n);
    if (ec == std::errc() && stop == end && n > 0) return n;
  }
  return kDefaultMaxResponseBytes;
}

std::uint64_t configured_max_request_seconds() {
  if (auto env = get_environment("VX_MAX_REST_REQUEST_SECONDS")) {
    std::uint64_t n = 0;
    const auto* begin = env->data();
    const auto* end = env->data() + env->size();
    auto [stop, ec] = std::from_chars(begin, end, n);
    if (ec == std::errc() && stop == end && n > 0) return n;
  }
  return kDefaultMaxRequestSeconds;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// A form or query value as text: true/false in lower case, none as empty.
std::string primitive_text(const Value& v) {
  if (v.is_none()) return {};
  if (v.is_bool()) return v.as_bool() ? "true" : "false";
  if (v.is_string()) return v.as_string();
  if (v.is_bytes()) return v.as_bytes().data;
  return py_str(v);
}

// application/x-www-form-urlencoded: letters, digits and "_.-~" kept,
// spaces as "+", every other byte as %XX.
void append_form_encoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0 || c == '_' || c == '.' || c == '-' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// key=value pairs of a map joined by "&"; a list value repeats its key.
std::string form_encode(const Value& fields) {
  std::string out;
  if (!fields.is_map()) return out;
  for (const auto& [key, value] : fields.as_map()) {
    const std::string name = primitive_text(key);
    auto add = [&](const Value& item) {
      if (!out.empty()) out += '&';
      append_form_encoded(out, name);
      out += '=';
      append_form_encoded(out, primitive_text(item));
    };
    if (value.is_list()) {
      for (const auto& item : value.as_list().items) add(item);
    } else {
      add(value);
    }
  }
  return out;
}

bool given(const Value& v) { return !v.is_none(); }

bool has_entries(const Value& v) {
  if (v.is_map()) return !v.as_map().empty();
  return given(v);
}

// "http" or "https" when the URL names one of them (any case), else its
// scheme as written ("" for none).
std::string url_scheme(std::string_view url) {
  const auto end = url.find("://");
  if (end == std::string_view::npos) return {};
  return lower(url.substr(0, end));
}

// The proxy address as libcurl takes it: a socks5 proxy is handed the
// service's host name to resolve (socks5h), as its users expect of it; a
// name only the proxy's network knows then works, and no lookup of it
// leaves through this machine's resolver.
std::string curl_proxy_url(const std::string& url) {
  if (url_scheme(url) == "socks5") return "socks5h" + url.substr(url.find("://"));
  return url;
}

std::string host_of(std::string_view url) {
  auto start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  std::string_view rest = url.substr(start);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return std::string(rest);
}

}  // namespace

std::string url_with_params(const std::string& url, const Value& params) {
  const std::string query = form_encode(params);
  if (query.empty()) return url;
  std::string base = url;
  std::string fragment;
  if (const auto hash = base.find('#'); hash != std::string::npos) {
    fragment = base.substr(hash);
    base.resize(hash);
  }
  if (base.find('?') == std::string::npos) {
    base += '?';
  } else if (base.back() != '?' && base.back() != '&') {
    base += '&';
  }
  return base + query + fragment;
}

// --- the client's connections ----------------------------------------------

namespace {

// How long a kept-alive connection must have stayed open after its answer
// before a write goes out on it to a service whose habit is not known yet.
// Many services close every connection right after answering, without
// saying so in a Connection header; their close comes within moments of
// the answer, and a request written into that moment is lost unanswered
// (and, as a write, may not be sent again). Waiting this long once tells
// such a service from one that keeps its connections open.
constexpr auto kSettleTime = std::chrono::milliseconds(50);
// A connection its service closed sooner than this after its answer shows
// a service that closes after every answer.
constexpr auto kQuickClose = std::chrono::milliseconds(500);

// Whether the service closes its connections after every answer, as far
// as the client has seen.
enum class ClosingHabit { unknown, keeps, closes };

// The client's own record of its sockets (libcurl opens and closes them
// through it), so that a write is never written into a connection its
// service is closing.
struct SocketBook {
  struct Entry {
    std::uint64_t serial = 0;
    std::string peer;      // "address port" once connected
    int local_port = 0;
    std::string peer_key;  // the service (or proxy) of the transfers on it
    std::uint64_t uses = 0;
    bool in_use = false;
    bool multiplexed = false;  // HTTP/2: idle streams say nothing of the connection
    Clock::time_point idle_since{};
  };
  std::mutex mutex;
  std::unordered_map<curl_socket_t, Entry> sockets;
  std::unordered_map<std::string, ClosingHabit> habits;
  std::uint64_t next_serial = 1;

  [[nodiscard]] ClosingHabit habit(const std::string& key) {
    std::lock_guard lock(mutex);
    const auto it = habits.find(key);
    return it == habits.end() ? ClosingHabit::unknown : it->second;
  }
};

// "address port" of the socket's peer, or empty while it has none.
std::string peer_of(curl_socket_t fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof(address);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (address.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) == nullptr) return {};
    port = ntohs(in->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(&address);
    if (::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof(text)) == nullptr) return {};
    port = ntohs(in->sin6_port);
  } else {
    return {};
  }
  return std::string(text) + " " + std::to_string(port);
}

int local_port_of(curl_socket_t fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof(address);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  return 0;
}

// Whether an idle HTTP/1 connection shows, within `wait`, that its service
// is done with it: closed, reset, or anything at all to read (a service
// says nothing on an idle connection but a notice before it closes).
bool closing(curl_socket_t fd, std::chrono::milliseconds wait) {
  pollfd entry{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  const int ready = ::poll(&entry, 1, static_cast<int>(wait.count()));
  return ready > 0 && (entry.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

curl_socket_t open_socket(void* user, curlsocktype /*purpose*/, curl_sockaddr* address) {
  auto* book = static_cast<SocketBook*>(user);
  const curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd == CURL_SOCKET_BAD) return CURL_SOCKET_BAD;
  std::lock_guard lock(book->mutex);
  SocketBook::Entry entry;
  entry.serial = book->next_serial++;
  book->sockets[fd] = std::move(entry);
  return fd;
}

int close_socket(void* user, curl_socket_t fd) {
  auto* book = static_cast<SocketBook*>(user);
  {
    std::lock_guard lock(book->mutex);
    if (const auto it = book->sockets.find(fd); it != book->sockets.end()) {
      const SocketBook::Entry& e = it->second;
      // An idle connection libcurl lets go because its service closed it
      // (found so when a transfer looked for a connection to reuse): a
      // service that closes soon after answering closes after every answer.
      if (e.uses > 0 && !e.in_use && !e.multiplexed && !e.peer_key.empty() &&
          Clock::now() - e.idle_since < kQuickClose && closing(fd, std::chrono::milliseconds(0))) {
        book->habits[e.peer_key] = ClosingHabit::closes;
      }
      book->sockets.erase(it);
    }
  }
  return ::close(fd);
}

// --- one transfer ------------------------------------------------------------

struct Transfer {
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_mime* mime = nullptr;
  std::string url;
  std::string body;
  HttpReply reply;
  std::uint64_t limit = 0;
  bool too_large = false;
  bool status_seen = false;
  bool head_done = false;  // the blank line after the reply's headers came
  char error_buffer[CURL_ERROR_SIZE] = {0};
  std::atomic<bool> cancel{false};
  // When a byte last moved either way. libcurl's low-speed check averages
  // over several seconds, so the bytes of a request body would hide a reply
  // that never comes; the waiting caller checks this instead.
  std::atomic<Clock::rep> last_activity{Clock::now().time_since_epoch().count()};
  curl_off_t seen_up = 0;    // by the thread running the multi handle
  curl_off_t seen_down = 0;
  std::size_t body_read = 0;    // of `body`, by libcurl (a request sent once)
  bool rewind_refused = false;  // libcurl asked to send `body` again
  bool idle = false;         // ended for want of activity (the caller's own)
  bool overdue = false;      // ended at the deadline of the whole exchange

  SocketBook* book = nullptr;
  std::string peer_key;  // who the connection goes to: the proxy, else the service
  bool send_once = false;
  // libcurl had its connection and was about to write the request: from
  // here on bytes of it may reach the service.
  bool request_started = false;
  // The kept-alive connection picked for a write was closing: nothing was
  // sent, and the request goes again on a new connection.
  bool closing_refused = false;
  // How long the kept-alive connection picked for a write had been idle;
  // none when it was not one.
  std::optional<Clock::duration> reused_idle{};
  curl_socket_t socket = CURL_SOCKET_BAD;
  std::uint64_t socket_serial = 0;

  // The transfer is over: its connection, if libcurl keeps it, is idle now.
  void release_socket() {
    if (book == nullptr || socket == CURL_SOCKET_BAD) return;
    long version = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
    std::lock_guard lock(book->mutex);
    const auto it = book->sockets.find(socket);
    if (it == book->sockets.end() || it->second.serial != socket_serial) return;
    it->second.in_use = false;
    it->second.idle_since = Clock::now();
    if (version == CURL_HTTP_VERSION_2_0) it->second.multiplexed = true;
    socket = CURL_SOCKET_BAD;
  }

  void touch() noexcept { last_activity.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  [[nodiscard]] Clock::duration quiet_for() const noexcept {
    return Clock::now().time_since_epoch() - Clock::duration(last_activity.load(std::memory_order_relaxed));
  }

  // Set by the caller running the multi handle when it is done with this one.
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool take_over = false;  // asked to run the multi handle in place of a caller who left
  bool client_closed = false;
  CURLcode code = CURLE_OK;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (header_list != nullptr) curl_slist_free_all(header_list);
    if (mime != nullptr) curl_mime_free(mime);
  }

  void finish(CURLcode result, bool closed) {
    std::lock_guard lock(mutex);
    code = result;
    client_closed = closed;
    done = true;
    finished.notify_all();
  }
};

std::size_t collect_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t bytes = size * n;
  if (t->reply.content.size() + bytes > t->limit) {
    t->too_large = true;
    return 0;
  }
  t->touch();
  if (t->reply.content.empty()) {
    // A declared length sizes the body once: grown by doubling, a large
    // body would take up to twice its size, and three times while it moves.
    curl_off_t declared = -1;
    if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK && declared > 0 &&
        static_cast<std::uint64_t>(declared) <= t->limit) {
      t->reply.content.reserve(static_cast<std::size_t>(declared));
    }
  }
  t->reply.content.append(data, bytes);
  return bytes;
}

// The body of a request sent once, handed to libcurl as it reads it.
std::size_t read_body(char* buffer, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t bytes = std::min(size * n, t->body.size() - t->body_read);
  std::memcpy(buffer, t->body.data() + t->body_read, bytes);
  t->body_read += bytes;
  return bytes;
}

// libcurl rewinds a body only to send it again: on a new connection after
// a kept-alive one closed without answering. A request sent once refuses.
int refuse_rewind(void* user, curl_off_t /*offset*/, int /*origin*/) {
  static_cast<Transfer*>(user)->rewind_refused = true;
  return CURL_SEEKFUNC_CANTSEEK;
}

std::size_t collect_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t bytes = size * n;
  t->touch();
  std::string_view line(data, bytes);
  if (line.starts_with("HTTP/")) {
    // A new status line starts the headers of a new reply (after a 1xx).
    t->reply.headers = Headers();
    t->status_seen = true;
    t->head_done = false;
    return bytes;
  }
  if (line == "\r\n" || line == "\n") t->head_done = true;
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return bytes;
  t->reply.headers.add(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return bytes;
}

// Called once the connection is set up or picked for reuse, just before the
// request is written. A write going out on an idle kept-alive connection
// first makes sure its service is not closing it: at once where the
// service is known to keep its connections, after waiting out the moment
// after its answer where it is not known yet. A closing one is refused
// (nothing sent) and the write goes again on a connection of its own.
int before_request(void* user, char* primary_ip, char* /*local_ip*/, int primary_port, int local_port) {
  auto* t = static_cast<Transfer*>(user);
  SocketBook& book = *t->book;
  const std::string peer = std::string(primary_ip != nullptr ? primary_ip : "") + " " + std::to_string(primary_port);
  curl_socket_t fd = CURL_SOCKET_BAD;
  bool was_idle = false;
  ClosingHabit habit = ClosingHabit::unknown;
  Clock::time_point idle_since{};
  {
    std::lock_guard lock(book.mutex);
    SocketBook::Entry* found = nullptr;
    for (auto& [s, e] : book.sockets) {
      if (e.in_use && e.uses > 0 && !e.multiplexed) continue;
      if (e.peer.empty()) e.peer = peer_of(s);
      if (e.local_port == 0) e.local_port = local_port_of(s);
      if (e.peer != peer || e.local_port != local_port) continue;
      fd = s;
      found = &e;
      break;
    }
    if (found == nullptr) {
      t->request_started = true;
      return CURL_PREREQFUNC_OK;
    }
    was_idle = found->uses > 0 && !found->in_use && !found->multiplexed;
    ++found->uses;
    found->in_use = true;
    found->peer_key = t->peer_key;
    idle_since = found->idle_since;
    t->socket = fd;
    t->socket_serial = found->serial;
    if (const auto it = book.habits.find(t->peer_key); it != book.habits.end()) habit = it->second;
  }
  if (!t->send_once || !was_idle) {
    t->request_started = true;
    return CURL_PREREQFUNC_OK;
  }
  t->reused_idle = Clock::now() - idle_since;
  const auto idle_for = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - idle_since);
  const auto wait = habit == ClosingHabit::unknown ? std::max(kSettleTime - idle_for, std::chrono::milliseconds(0))
                                                   : std::chrono::milliseconds(0);
  const bool is_closing = closing(fd, wait);
  std::lock_guard lock(book.mutex);
  if (is_closing) {
    if (Clock::now() - idle_since < kQuickClose) book.habits[t->peer_key] = ClosingHabit::closes;
    t->closing_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  if (habit == ClosingHabit::unknown && Clock::now() - idle_since >= kSettleTime) {
    book.habits.try_emplace(t->peer_key, ClosingHabit::keeps);
  }
  t->request_started = true;
  return CURL_PREREQFUNC_OK;
}

int progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (dlnow != t->seen_down || ulnow != t->seen_up) {
    t->seen_down = dlnow;
    t->seen_up = ulnow;
    t->touch();
  }
  return t->cancel.load(std::memory_order_relaxed) ? 1 : 0;
}

void add_header(Transfer& t, const std::string& line) {
  curl_slist* next = curl_slist_append(t.header_list, line.c_str());
  if (next == nullptr) throw std::bad_alloc();
  t.header_list = next;
}

// The multipart body: the form fields, then every file part.
void build_mime(Transfer& t, const Value& data, const Value& files) {
  t.mime = curl_mime_init(t.easy);
  if (data.is_map()) {
    for (const auto& [key, value] : data.as_map()) {
      // clang 14 refuses a lambda that captures a structured binding.
      const Value& field_name = key;
      auto add = [&](const Value& item) {
        curl_mimepart* part = curl_mime_addpart(t.mime);
        curl_mime_name(part, primitive_text(field_name).c_str());
        const std::string text = primitive_text(item);
        curl_mime_data(part, text.data(), text.size());
      };
      if (value.is_list()) {
        for (const auto& item : value.as_list().items) add(item);
      } else {
        add(value);
      }
    }
  }
  if (!files.is_map()) return;
  for (const auto& [key, value] : files.as_map()) {
    curl_mimepart* part = curl_mime_addpart(t.mime);
    curl_mime_name(part, primitive_text(key).c_str());
    // [file name, bytes, media type], [file name, bytes], or bytes alone
    // (sent under the field's name).
    std::string file_name = primitive_text(key);
    Value bytes = value;
    std::optional<std::string> media_type;
    if (value.is_list()) {
      const auto& items = value.as_list().items;
      if (items.empty() || items.size() > 3) throw ValueError("A file part is (file name, content, media type).");
      if (items.size() >= 2) {
        if (given(items[0])) file_name = primitive_text(items[0]);
        bytes = items[1];
      } else {
        bytes = items[0];
      }
      if (items.size() == 3 && given(items[2])) media_type = primitive_text(items[2]);
    }
    const std::string content = primitive_text(bytes);
    curl_mime_data(part, content.data(), content.size());
    curl_mime_filename(part, file_name.c_str());
    curl_mime_type(part, media_type.value_or("application/octet-stream").c_str());
  }
}

}  // namespace

// --- the client ------------------------------------------------------------------

struct HttpClient::Impl {
  CURLM* multi = nullptr;
  // Outlives the multi handle, whose connections close through it.
  SocketBook book;

  // Whoever holds `driver` runs the multi handle: there is no thread of the
  // client's own. A caller waiting for its reply takes the handle whenever
  // no one else runs it, and moves every transfer of the client while it
  // has it; so a lone caller sends and receives on its own thread, with no
  // hand-over to another thread and back per exchange.
  std::mutex driver;

  std::mutex mutex;
  std::condition_variable slot_free;
  std::deque<std::shared_ptr<Transfer>> to_add;
  std::vector<std::shared_ptr<Transfer>> to_remove;
  std::vector<Transfer*> waiting;  // callers blocked on their transfer
  std::size_t in_flight = 0;       // admitted transfers, queued or running
  bool stopping = false;
  std::atomic<bool> closed{false};

  // Owned by the holder of `driver`.
  std::vector<std::shared_ptr<Transfer>> running;

  void wake() {
    std::lock_guard lock(mutex);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }

  void leave(const Transfer* t) {
    std::lock_guard lock(mutex);
    waiting.erase(std::remove(waiting.begin(), waiting.end(), t), waiting.end());
    --in_flight;
    slot_free.notify_one();
  }

  void detach(const std::shared_ptr<Transfer>& t) {
    t->release_socket();
    curl_multi_remove_handle(multi, t->easy);
    running.erase(std::remove(running.begin(), running.end(), t), running.end());
  }

  // Asks one other waiting caller to take the multi handle, since the one
  // who ran it is leaving.
  void hand_over(const Transfer* self) {
    std::lock_guard lock(mutex);
    for (Transfer* other : waiting) {
      if (other == self) continue;
      std::lock_guard their(other->mutex);
      other->take_over = true;
      other->finished.notify_all();
      return;
    }
  }

  // One round of the multi handle, with `driver` held: the queued
  // transfers added, the abandoned ones removed, the sockets moved, the
  // finished ones handed back, then a wait of at most `wait_ms` for the
  // sockets (or a wake-up). Returns false once the client is closed.
  bool step(int wait_ms) {
    std::deque<std::shared_ptr<Transfer>> adding;
    std::vector<std::shared_ptr<Transfer>> removing;
    bool stop = false;
    {
      std::lock_guard lock(mutex);
      adding.swap(to_add);
      removing.swap(to_remove);
      stop = stopping;
    }
    for (auto& t : adding) {
      if (stop || multi == nullptr) {
        t->finish(CURLE_ABORTED_BY_CALLBACK, true);
        continue;
      }
      const CURLMcode added = curl_multi_add_handle(multi, t->easy);
      if (added != CURLM_OK) {
        t->finish(CURLE_FAILED_INIT, false);
        continue;
      }
      running.push_back(t);
    }
    for (auto& t : removing) {
      if (std::find(running.begin(), running.end(), t) == running.end()) continue;
      detach(t);
      t->finish(CURLE_ABORTED_BY_CALLBACK, false);
    }
    if (stop || multi == nullptr) {
      for (auto& t : std::vector(running)) {
        detach(t);
        t->finish(CURLE_ABORTED_BY_CALLBACK, true);
      }
      return false;
    }
    int still_running = 0;
    curl_multi_perform(multi, &still_running);
    if (collect_finished()) return true;
    curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    curl_multi_perform(multi, &still_running);
    collect_finished();
    return true;
  }

  // Hands back every transfer libcurl reports done; true when there was one.
  bool collect_finished() {
    bool any = false;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* raw = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
      const CURLcode result = msg->data.result;
      auto it = std::find_if(running.begin(), running.end(), [raw](const auto& p) { return p.get() == raw; });
      if (it == running.end()) continue;
      auto t = *it;
      detach(t);
      t->finish(result, false);
      any = true;
    }
    return any;
  }
};

HttpClient::HttpClient(HttpClientSettings settings) : settings_(std::move(settings)), impl_(std::make_unique<Impl>()) {
  ensure_curl_initialised();
  if (settings_.proxy_url) {
    const std::string scheme = url_scheme(*settings_.proxy_url);
    if (scheme != "http" && scheme != "https" && scheme != "socks5") {
      throw HttpTransportError("Unsupported proxy scheme '" + scheme +
                               "'. REST connections take http, https and socks5 proxies.");
    }
  }
  if (settings_.max_response_bytes == 0) settings_.max_response_bytes = configured_max_response_bytes();
  if (settings_.max_request_seconds == 0) settings_.max_request_seconds = configured_max_request_seconds();
  impl_->multi = curl_multi_init();
  if (impl_->multi == nullptr) throw HttpTransportError("Could not set up the HTTP client.");
  curl_multi_setopt(impl_->multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(settings_.max_connections));
  curl_multi_setopt(impl_->multi, CURLMOPT_MAXCONNECTS, static_cast<long>(settings_.max_keepalive));
  curl_multi_setopt(impl_->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
}

HttpClient::~HttpClient() { close(); }

void HttpClient::close() {
  if (impl_->closed.exchange(true)) return;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    impl_->slot_free.notify_all();
    // Whoever runs the handle now leaves its wait at once.
    if (impl_->multi != nullptr) curl_multi_wakeup(impl_->multi);
  }
  // Every transfer still queued or running ends as closed; then the
  // handle goes, with no caller left to run it.
  std::lock_guard drive(impl_->driver);
  (void)impl_->step(0);
  CURLM* multi = nullptr;
  {
    std::lock_guard lock(impl_->mutex);
    std::swap(multi, impl_->multi);
  }
  if (multi != nullptr) curl_multi_cleanup(multi);
}

bool HttpClient::closed() const noexcept { return impl_->closed.load(); }

HttpReply HttpClient::send(const RequestArguments& arguments, const RetryStopCheck& stop_check) {
  const std::string scheme = url_scheme(arguments.url);
  if (scheme != "http" && scheme != "https") {
    throw HttpTransportError("Request URL has an unsupported protocol '" + (scheme.empty() ? arguments.url : scheme) +
                             "': only http and https are sent.");
  }
  // Who the connection goes to, as the record of closing habits knows it.
  const std::string peer_key = settings_.proxy_url ? "proxy " + *settings_.proxy_url
                                                   : scheme + "://" + lower(host_of(arguments.url));
  // One attempt; none when the kept-alive connection picked for a write was
  // closing, which sent nothing: the write goes again on a new connection.
  auto attempt = [&](bool fresh) -> std::optional<HttpReply> {
    const double timeout = arguments.timeout.value_or(kDefaultTimeoutSeconds);
    const auto timeout_ms = static_cast<long>(std::max(1.0, std::ceil(timeout * 1000.0)));
    // The whole exchange ends by this time however steadily bytes trickle in:
    // the time-out above only counts silence.
    const auto deadline = Clock::now() + std::chrono::seconds(settings_.max_request_seconds);

    auto t = std::make_shared<Transfer>();
    t->url = url_with_params(arguments.url, arguments.params);
    t->limit = settings_.max_response_bytes;
    t->easy = curl_easy_init();
    if (t->easy == nullptr) throw HttpTransportError("Could not set up an HTTP request.");
    CURL* h = t->easy;
    curl_easy_setopt(h, CURLOPT_PRIVATE, t.get());
    t->book = &impl_->book;
    t->peer_key = peer_key;
    t->send_once = arguments.send_once;
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &impl_->book);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, close_socket);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &impl_->book);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, before_request);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, t.get());
    // A write to a service that closes after every answer, or one that
    // found its kept-alive connection closing, goes on a connection of its
    // own, closed after it: a kept-alive one would be closed under it.
    if (arguments.send_once && (fresh || impl_->book.habit(peer_key) == ClosingHabit::closes)) {
      curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    }
    curl_easy_setopt(h, CURLOPT_URL, t->url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // A request never waits for a connection another request is still
    // setting up (one whose handshake hangs would hold it as long): it takes
    // a free connection, shares an HTTP/2 one already set up, or opens its own.
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, settings_.keepalive_seconds);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t->limit));
    // Time-outs per phase: connecting, then no byte moving either way.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, (timeout_ms + 999) / 1000));
    if (settings_.verify_ssl) {
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
      // The installation's authorities as they stand now, not as they stood
      // when the client was made: a certificate uploaded or deleted applies
      // to the next request, also on a client a run or a long read holds open.
      const std::optional<std::filesystem::path> bundle =
          settings_.ca_bundle ? settings_.ca_bundle : ssl_certs::get_ssl_context().ca_bundle;
      if (bundle) curl_easy_setopt(h, CURLOPT_CAINFO, bundle->c_str());
      // An https proxy is trusted as the service is: the same authorities.
      curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
      if (bundle) curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, bundle->c_str());
    } else {
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
      curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
    }
    if (settings_.proxy_url) {
      curl_easy_setopt(h, CURLOPT_PROXY, curl_proxy_url(*settings_.proxy_url).c_str());
      // The connection's own proxy goes for every host: NO_PROXY / no_proxy
      // of the environment apply only to connections without one.
      curl_easy_setopt(h, CURLOPT_NOPROXY, "");
      if (settings_.proxy_username) curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, settings_.proxy_username->c_str());
      if (settings_.proxy_password) curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, settings_.proxy_password->c_str());
    }
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t->error_buffer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, t.get());
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

    // Headers: the caller's, then what the body needs unless the caller set it.
    bool has_content_type = false;
    if (arguments.headers.is_map()) {
      for (const auto& [key, value] : arguments.headers.as_map()) {
        if (value.is_none()) continue;
        const std::string name = primitive_text(key);
        if (lower(name) == "content-type") has_content_type = true;
        const std::string text = primitive_text(value);
        // "Name;" sends a header with an empty value; "Name:" would remove it.
        add_header(*t, text.empty() ? name + ";" : name + ": " + text);
      }
    }
    add_header(*t, "Expect:");

    std::string method = arguments.method;
    std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::toupper(c); });
    const bool has_files = has_entries(arguments.files);
    bool has_body = false;
    if (has_files) {
      build_mime(*t, arguments.data, arguments.files);
      curl_easy_setopt(h, CURLOPT_MIMEPOST, t->mime);
      has_body = true;
    } else if (given(arguments.content)) {
      t->body = primitive_text(arguments.content);
      has_body = true;
    } else if (arguments.data.is_map()) {
      t->body = form_encode(arguments.data);
      if (!has_content_type) add_header(*t, "Content-Type: application/x-www-form-urlencoded");
      has_content_type = true;
      has_body = true;
    } else if (given(arguments.data)) {
      t->body = primitive_text(arguments.data);
      has_body = true;
    } else if (given(arguments.json)) {
      // A record's decimal goes out as the number its digits write.
      json::WriteOptions options;
      options.decimal_as_number = true;
      t->body = json::dump(arguments.json, options);
      if (!has_content_type) add_header(*t, "Content-Type: application/json");
      has_content_type = true;
      has_body = true;
    }
    if (has_body && !has_files) {
      if (arguments.send_once) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, read_body);
        curl_easy_setopt(h, CURLOPT_READDATA, t.get());
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, refuse_rewind);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, t.get());
      } else {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, t->body.data());
      }
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
      // A raw body goes without the form type curl would otherwise add.
      if (!has_content_type) add_header(*t, "Content-Type:");
    }
    if (method == "GET" && !has_body) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      if (!has_body && (method == "POST" || method == "PUT" || method == "PATCH")) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        if (!has_content_type) add_header(*t, "Content-Type:");
      }
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, t->header_list);
    // Without a body of its own to refuse a rewind (none, or a multipart one
    // libcurl keeps), a request sent once takes a new connection: libcurl
    // sends again only what went out on a reused one.
    if (arguments.send_once && (!has_body || has_files)) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);

    // Stops while waiting: the stop check's own error, or RequestStopped.
    std::exception_ptr stopped;
    auto check_stop = [&]() -> bool {
      if (!stop_check) return false;
      try {
        if (stop_check()) stopped = std::make_exception_ptr(RequestStopped());
      } catch (...) {
        stopped = std::current_exception();
      }
      return stopped != nullptr;
    };

    // A free slot of the pool, waiting no longer than the time-out.
    {
      const auto slot_deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
      std::unique_lock lock(impl_->mutex);
      while (!impl_->stopping && impl_->in_flight >= settings_.max_connections) {
        if (Clock::now() >= slot_deadline) {
          throw HttpTimeoutError("Timed out after " + py_float_repr(timeout) +
                                     " s waiting for a free connection of the pool.",
                                 TimeoutPhase::pool);
        }
        impl_->slot_free.wait_for(lock, kCheckInterval);
        lock.unlock();
        const bool stop = check_stop();
        lock.lock();
        if (stop) std::rethrow_exception(stopped);
      }
      if (impl_->stopping) throw HttpTransportError("The HTTP client was closed.");
      ++impl_->in_flight;
      t->touch();
      impl_->to_add.push_back(t);
      impl_->waiting.push_back(t.get());
    }
    // A caller running the handle is woken to add the new transfer at once;
    // when no one runs it, this caller takes it and adds the transfer itself,
    // with no wake-up to send and then read back.
    std::unique_lock first_drive(impl_->driver, std::try_to_lock);
    if (!first_drive.owns_lock()) impl_->wake();

    // The caller blocks on its own transfer, running the client's handle
    // while no one else does, checking for a stop at least every 50 ms.
    auto is_done = [&t] {
      std::lock_guard lock(t->mutex);
      return t->done;
    };
    bool ran = false;
    bool asked = false;
    while (!is_done()) {
      std::unique_lock drive =
          first_drive.owns_lock() ? std::move(first_drive) : std::unique_lock(impl_->driver, std::try_to_lock);
      if (drive.owns_lock()) {
        ran = true;
        const auto next_check = Clock::now() + kCheckInterval;
        while (!is_done()) {
          const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_check - Clock::now()).count();
          if (left <= 0 || !impl_->step(static_cast<int>(left))) break;
        }
        drive.unlock();
      } else {
        std::unique_lock lock(t->mutex);
        t->finished.wait_for(lock, kCheckInterval, [&t] { return t->done || t->take_over; });
        asked = asked || t->take_over;
        t->take_over = false;
        if (t->done) break;
      }
      if (is_done()) break;
      const bool quiet = t->quiet_for() >= std::chrono::milliseconds(timeout_ms);
      const bool overdue = Clock::now() >= deadline;
      if (!t->cancel && (quiet || overdue || check_stop())) {
        t->idle = stopped == nullptr && quiet;
        t->overdue = stopped == nullptr && !quiet && overdue;
        t->cancel = true;
        {
          std::lock_guard queue(impl_->mutex);
          impl_->to_remove.push_back(t);
        }
        impl_->wake();
      }
    }
    impl_->leave(t.get());
    // The transfers of other callers keep moving: one of them takes the handle.
    if (ran || asked) impl_->hand_over(t.get());
    if (stopped) std::rethrow_exception(stopped);

    // Refused a closing connection before a byte went out: sent again.
    if (t->closing_refused && !fresh && t->code == CURLE_ABORTED_BY_CALLBACK) return std::nullopt;

    // Whether bytes of the request reached the connection: from then on the
    // service may have taken it. Before (refused, no such host, a failed
    // handshake, a connection that never came) it cannot have.
    curl_off_t request_bytes = 0;
    if (curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &request_bytes) != CURLE_OK) request_bytes = 0;
    const bool sent = t->request_started && (request_bytes > 0 || t->body_read > 0 || t->seen_up > 0 ||
                                             t->code == CURLE_GOT_NOTHING || t->status_seen);
    // A write the service may hold says so in its own error, whoever
    // reports it.
    const std::string may_hold = t->send_once ? ": the service may hold the record, so the request was not sent again."
                                              : ".";

    // Taken off for want of activity or at the deadline, unless it finished
    // meanwhile.
    if (t->overdue && t->code == CURLE_ABORTED_BY_CALLBACK) {
      throw HttpTimeoutError("Request to " + host_of(t->url) + " did not finish within its deadline of " +
                                 std::to_string(settings_.max_request_seconds) + " s (VX_MAX_REST_REQUEST_SECONDS)" +
                                 (sent ? may_hold : "."),
                             TimeoutPhase::deadline, sent);
    }
    const bool went_quiet = t->idle && t->code == CURLE_ABORTED_BY_CALLBACK;
    if (went_quiet) t->error_buffer[0] = 0;
    const CURLcode code = went_quiet ? CURLE_OPERATION_TIMEDOUT : t->code;
    if (t->client_closed) throw HttpTransportError("The HTTP client was closed.");
    if (t->too_large || code == CURLE_FILESIZE_EXCEEDED) {
      // The connection masks its other credentials on the way out; the
      // root's password is never written here.
      throw ResponseTooLargeError("Response from " + mask_url_password(t->url) + " is larger than " +
                                  std::to_string(t->limit) + " bytes.");
    }
    // The library refuses a header line past its own bound by failing
    // to allocate for it, which alone reads as "Out of memory".
    if (code == CURLE_OUT_OF_MEMORY && t->status_seen && !t->head_done) {
      throw ResponseTooLargeError("Response from " + mask_url_password(t->url) +
                                  " has a header line larger than " + std::to_string(CURL_MAX_HTTP_HEADER) +
                                  " bytes, more than a response header may hold.");
    }
    const std::string reason = t->error_buffer[0] != 0 ? std::string(t->error_buffer) : curl_easy_strerror(code);
    if (code == CURLE_OPERATION_TIMEDOUT) {
      if (sent) {
        throw HttpTimeoutError("No data from " + host_of(t->url) + " for " + py_float_repr(timeout) + " s: " + reason +
                                   (t->send_once ? may_hold : ""),
                               TimeoutPhase::inactivity, true);
      }
      // A connection picked for reuse reports no connect time: only one
      // that never had its connection set up timed out connecting.
      curl_off_t connected = 0;
      curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
      if (connected == 0 && !t->request_started) {
        throw HttpTimeoutError("Connecting to " + host_of(t->url) + " timed out: " + reason, TimeoutPhase::connect);
      }
      throw HttpTimeoutError("No data from " + host_of(t->url) + " for " + py_float_repr(timeout) + " s: " + reason,
                             TimeoutPhase::inactivity);
    }
    // A kept-alive connection that its service closed under a write soon
    // after answering on it: the service closes after its answers, later
    // than the wait before a write looks for. Its later writes go on
    // connections of their own, so no other write is lost to the habit.
    if (code != CURLE_OK && t->send_once && t->reused_idle && *t->reused_idle < kQuickClose && !t->status_seen) {
      std::lock_guard lock(impl_->book.mutex);
      impl_->book.habits[peer_key] = ClosingHabit::closes;
    }
    if (code == CURLE_SEND_FAIL_REWIND && t->rewind_refused) {
      throw UnansweredWriteError("The connection to " + host_of(t->url) +
                                 " closed after the request went out, before any answer: the service may hold the "
                                 "record, so the request was not sent again.");
    }
    if (code != CURLE_OK) {
      const bool mid_body = t->status_seen && (code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR ||
                                               code == CURLE_HTTP2_STREAM || code == CURLE_HTTP2);
      // A write whose answer had begun is never sent again either.
      if (mid_body || (t->send_once && t->status_seen)) {
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        throw ConnectionDroppedError(reason, status);
      }
      // The request went out and the connection ended (closed, reset, cut
      // by a proxy) with no answer: a write may have been made.
      if (t->send_once && sent) {
        throw UnansweredWriteError("The connection to " + host_of(t->url) + " ended (" + reason +
                                   ") after the request went out, before any answer: the service may hold the "
                                   "record, so the request was not sent again.");
      }
      throw HttpTransportError(reason);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    long version = 0;
    curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
    // A service that says it keeps its connections open (a Keep-Alive
    // header, or "Connection: keep-alive") is taken at its word: its writes
    // need not wait to see a connection stay open.
    if (t->reply.headers.get("keep-alive") ||
        lower(t->reply.headers.get("connection").value_or("")).find("keep-alive") != std::string::npos) {
      std::lock_guard lock(impl_->book.mutex);
      impl_->book.habits.try_emplace(peer_key, ClosingHabit::keeps);
    }
    HttpReply reply = std::move(t->reply);
    reply.url = t->url;
    reply.status_code = status;
    reply.http_version = version == CURL_HTTP_VERSION_2_0 ? "2" : version == CURL_HTTP_VERSION_1_0 ? "1.0" : "1.1";
    return reply;
  };
  for (bool fresh = false;; fresh = true) {
    if (auto reply = attempt(fresh)) return std::move(*reply);
  }
}

}  // namespace vx::adaptors::api
