#include "api/http/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <httplib.h>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "api/http/heap_return.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/helpers.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/logging/stack_trace.hpp"

namespace vx::api::http {
namespace fs = std::filesystem;

namespace {

std::string lower(std::string_view s) { return lower_ascii(s); }

Response validation_response(const ValidationError& e) {
  std::vector<Value> list;
  for (const auto& issue : e.issues()) {
    std::vector<Value> loc(issue.loc.begin(), issue.loc.end());
    list.push_back(object({{"loc", array(std::move(loc))}, {"msg", issue.msg}, {"type", issue.type}}));
  }
  return Response::json(object({{"detail", array(std::move(list))}}), 422);
}

// True unless the peer has closed its side: a client of a stream sends
// nothing more, so an orderly end of its input means it went away.
bool peer_open(int fd) {
  if (fd < 0) return true;
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return true;
  if (n == 0) return false;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

// Whether the client of one request is still there, shared with the stop
// checks handed out for it. Those may outlive the request (a read ahead on
// another thread), and once it is answered its socket serves the next
// request or, closed, another connection: finishing the watch stops them
// and lets go of the socket.
class ClientWatch {
 public:
  explicit ClientWatch(int fd) : fd_(fd) {}

  [[nodiscard]] bool gone() {
    using namespace std::chrono;
    if (gone_.load()) return true;
    const std::int64_t now = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    std::int64_t last = last_look_.load();
    // One look per interval, by whichever caller comes first.
    if (now - last < kLookEveryMs || !last_look_.compare_exchange_strong(last, now)) return false;
    std::lock_guard lock(mutex_);
    if (fd_ >= 0 && !peer_open(fd_)) gone_ = true;
    return gone_.load();
  }

  void finish() {
    std::lock_guard lock(mutex_);
    fd_ = -1;
    gone_ = true;
  }

 private:
  static constexpr std::int64_t kLookEveryMs = 150;
  std::mutex mutex_;
  int fd_;  // -1: nothing to look at
  std::atomic<bool> gone_{false};
  std::atomic<std::int64_t> last_look_{0};
};

// The chunked transfer coding of a body, checked byte by byte as it is
// read: chunk sizes in hexadecimal with optional extensions, each line and
// each chunk's data ended by CR LF, then the last chunk, trailer lines and
// an empty line. done() says the body ended exactly at the last byte seen.
class ChunkedFraming {
 public:
  void feed(const char* data, size_t n) {
    for (size_t i = 0; i < n && state_ != State::Bad; ++i) {
      if (state_ == State::Data) {
        const size_t take = static_cast<size_t>(std::min<std::uint64_t>(left_, n - i));
        left_ -= take;
        i += take - 1;
        if (left_ == 0) state_ = State::DataCr;
        continue;
      }
      step(static_cast<unsigned char>(data[i]));
    }
  }
  [[nodiscard]] bool done() const { return state_ == State::Done; }

 private:
  enum class State { Size, SizeDigits, Ext, SizeLf, Data, DataCr, DataLf, TrailerStart, Trailer, TrailerLf, FinalLf, Done, Bad };

  static int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  void step(unsigned char c) {
    switch (state_) {
      case State::Size:
      case State::SizeDigits: {
        const int digit = hex_value(c);
        if (digit >= 0) {
          if (size_ > (std::numeric_limits<std::uint64_t>::max() >> 4)) {
            state_ = State::Bad;
            return;
          }
          size_ = size_ * 16 + static_cast<std::uint64_t>(digit);
          state_ = State::SizeDigits;
        } else if (state_ == State::SizeDigits && (c == ';' || c == ' ' || c == '\t')) {
          state_ = State::Ext;
        } else if (state_ == State::SizeDigits && c == '\r') {
          state_ = State::SizeLf;
        } else {
          state_ = State::Bad;
        }
        return;
      }
      case State::Ext:
        if (c == '\r') state_ = State::SizeLf;
        else if (c == '\n') state_ = State::Bad;
        return;
      case State::SizeLf:
        if (c != '\n') {
          state_ = State::Bad;
        } else if (size_ == 0) {
          state_ = State::TrailerStart;
        } else {
          left_ = size_;
          size_ = 0;
          state_ = State::Data;
        }
        return;
      case State::DataCr: state_ = c == '\r' ? State::DataLf : State::Bad; return;
      case State::DataLf: state_ = c == '\n' ? State::Size : State::Bad; return;
      case State::TrailerStart: state_ = c == '\r' ? State::FinalLf : c == '\n' ? State::Bad : State::Trailer; return;
      case State::Trailer:
        if (c == '\r') state_ = State::TrailerLf;
        else if (c == '\n') state_ = State::Bad;
        return;
      case State::TrailerLf: state_ = c == '\n' ? State::TrailerStart : State::Bad; return;
      case State::FinalLf: state_ = c == '\n' ? State::Done : State::Bad; return;
      case State::Data:
      case State::Done:  // a byte read past the body's end
      case State::Bad: state_ = State::Bad; return;
    }
  }

  State state_ = State::Size;
  std::uint64_t size_ = 0, left_ = 0;
};

// What a handler may learn about, or ask of, the connection it runs on. Each
// connection is served start to end on one pool thread, so the handler finds
// it here.
struct Connection {
  int socket = -1;
  // The stream the request is read from: a body that cpp-httplib leaves
  // unread (it reads none for GET and the like) is read from here.
  httplib::Stream* stream = nullptr;
  // Served from bytes in memory: the client sent all it ever will and is
  // gone, so a stream has nobody to wait for.
  bool in_memory = false;
  // The rest of the request was left unread (refused as too large): the
  // connection cannot carry another request.
  bool close_after = false;
  // Our handler has read the request being served whole, head and body, as
  // its framing says. Unset when cpp-httplib answered by itself (a request
  // line, head or body it could not read): where that request ends is not
  // known, so the bytes after it are no request and the connection ends.
  bool read_whole = false;
  // The bytes of the request's head as they came, kept from the start of
  // each request until our handler sees it: cpp-httplib passes over what
  // it cannot parse in a head (a line without a colon, a folded line, a
  // bare line feed, a name with a space in it), and a length it passed
  // over would frame the body as none.
  std::string head;
  bool recording_head = false;
  bool head_overflow = false;
  // While a chunked body is read: its bytes as they came, checked against
  // the chunked coding (cpp-httplib ends such a body at the first line it
  // cannot read as the next chunk).
  std::optional<ChunkedFraming> chunks;
  // The client of the request being served; none between requests and for
  // a connection served from memory, whose client never leaves early.
  std::shared_ptr<ClientWatch> watch;
};
thread_local Connection* t_connection = nullptr;

// Watches the client for the length of one request.
class WatchedRequest {
 public:
  WatchedRequest(Connection& connection, int fd) : connection_(connection) {
    if (fd >= 0) connection_.watch = std::make_shared<ClientWatch>(fd);
  }
  ~WatchedRequest() {
    if (connection_.watch) connection_.watch->finish();
    connection_.watch.reset();
  }
  WatchedRequest(const WatchedRequest&) = delete;
  WatchedRequest& operator=(const WatchedRequest&) = delete;

 private:
  Connection& connection_;
};

void close_after_this_request() {
  if (t_connection) t_connection->close_after = true;
}

void request_read_whole() {
  if (t_connection) t_connection->read_whole = true;
}

// A head is kept up to this size; a longer one (thousands of headers) is
// served, but it ends its connection, since it could not be checked.
constexpr size_t kMaxRecordedHead = 1024 * 1024;

void record_head(const char* data, ssize_t n) {
  if (!t_connection || n <= 0) return;
  Connection& c = *t_connection;
  if (c.chunks) c.chunks->feed(data, static_cast<size_t>(n));
  if (!c.recording_head) return;
  if (c.head.size() + static_cast<size_t>(n) > kMaxRecordedHead) {
    c.head_overflow = true;
    c.recording_head = false;
    c.head.clear();
    return;
  }
  c.head.append(data, static_cast<size_t>(n));
}

void start_request_head(Connection& connection) {
  connection.head.clear();
  connection.recording_head = true;
  connection.head_overflow = false;
}

// After a request is served: one that our handler did not read whole ends
// the connection.
void end_unless_read_whole(Connection& connection) {
  if (!connection.read_whole) connection.close_after = true;
  connection.read_whole = false;
}

int wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  while (true) {
    const int rc = ::poll(&p, 1, timeout_ms);
    if (rc >= 0 || errno != EINTR) return rc;
  }
}

// The connection's socket as cpp-httplib reads and writes it, with one
// difference that keeps slow clients from holding the server: reading one
// request (head and body together) has a deadline, not only each read.
class ConnectionStream final : public httplib::Stream {
 public:
  // `listening` is the server's socket, invalid once the server stops.
  ConnectionStream(int sock, const std::atomic<socket_t>& listening, std::chrono::milliseconds read_timeout,
                   std::chrono::milliseconds write_timeout)
      : sock_(sock), listening_(listening), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  void start_request(std::chrono::milliseconds deadline) { deadline_ = Clock::now() + deadline; }
  [[nodiscard]] bool buffered() const { return off_ < len_; }

  bool is_readable() const override {
    using namespace std::chrono;
    if (buffered()) return true;
    // One read waits up to the read time-out, never past the request's
    // deadline (after it nothing more is read, however eagerly the client
    // now sends), and in slices, so that a stopping server is not held up.
    const auto until = std::min(deadline_, Clock::now() + read_timeout_);
    while (listening_ != INVALID_SOCKET) {
      const auto left = duration_cast<milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      const int rc = wait_for(sock_, POLLIN, static_cast<int>(std::min<decltype(left)>(left, 100)));
      if (rc != 0) return rc > 0;
    }
    return false;
  }
  bool is_writable() const override {
    return wait_for(sock_, POLLOUT, static_cast<int>(write_timeout_.count())) > 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    const ssize_t n = read_some(ptr, size);
    record_head(ptr, n);
    return n;
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    while (true) {
      const ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(false, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  using Clock = std::chrono::steady_clock;

  ssize_t read_some(char* ptr, size_t size) {
    if (buffered()) {
      const size_t n = std::min(size, len_ - off_);
      std::memcpy(ptr, buffer_ + off_, n);
      off_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!is_readable()) return -1;
    if (size >= sizeof buffer_) return receive(ptr, size);
    const ssize_t got = receive(buffer_, sizeof buffer_);
    if (got <= 0) return got;
    len_ = static_cast<size_t>(got);
    off_ = std::min(size, len_);
    std::memcpy(ptr, buffer_, off_);
    return static_cast<ssize_t>(off_);
  }

  ssize_t receive(char* into, size_t size) const {
    while (true) {
      const ssize_t n = ::recv(sock_, into, size, 0);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  void address_of(bool peer, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int rc = peer ? ::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len)
                        : ::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len);
    if (rc != 0) return;
    char host[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
      port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
      port = ntohs(a->sin6_port);
    }
    ip = host;
  }

  int sock_;
  const std::atomic<socket_t>& listening_;
  std::chrono::milliseconds read_timeout_, write_timeout_;
  Clock::time_point deadline_ = Clock::time_point::max();
  char buffer_[4096];
  size_t off_ = 0, len_ = 0;
};

// A connection's whole input given as bytes, its output kept: the server's
// request handling without a socket.
class MemoryStream final : public httplib::Stream {
 public:
  explicit MemoryStream(std::string_view input) : input_(input) {}

  [[nodiscard]] bool unread() const { return off_ < input_.size(); }
  [[nodiscard]] std::string& written() { return output_; }

  bool is_readable() const override { return unread(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, input_.size() - off_);
    std::memcpy(ptr, input_.data() + off_, n);
    off_ += n;
    record_head(ptr, static_cast<ssize_t>(n));
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    output_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 50000;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

 private:
  std::string_view input_;
  size_t off_ = 0;
  std::string output_;
};

// A pool that starts a thread whenever a task would otherwise wait, up to a
// high cap, and lets threads beyond the minimum go after a while idle. Log
// streams and keep-alive connections each hold a thread for as long as they
// last; a fixed pool of that size would let a few dozen of them lock out
// everyone else.
class GrowingPool final : public httplib::TaskQueue {
 public:
  GrowingPool(size_t min_threads, size_t max_threads)
      : min_(std::max<size_t>(min_threads, 1)), max_(std::max(max_threads, min_)) {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < min_; ++i) spawn();
  }
  ~GrowingPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(fn));
    if (idle_ < jobs_.size() && threads_.size() < max_) spawn();
    cv_.notify_one();
  }

  void shutdown() override {
    std::map<std::thread::id, std::thread> threads;
    std::vector<std::thread> finished;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      cv_.notify_all();
      threads.swap(threads_);
      finished.swap(finished_);
    }
    for (auto& [id, t] : threads) t.join();
    for (auto& t : finished) t.join();
  }

 private:
  // Under the lock.
  void spawn() {
    for (auto& t : finished_) t.join();
    finished_.clear();
    std::thread t([this] { work(); });
    const auto id = t.get_id();
    threads_.emplace(id, std::move(t));
  }

  void work() {
    using namespace std::chrono_literals;
    std::unique_lock lock(mutex_);
    while (true) {
      ++idle_;
      const bool woken = cv_.wait_for(lock, 30s, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) {
        if (stopping_) return;
        if (!woken && threads_.size() > min_) {
          // Idle for long: leave, and let the next spawn (or shutdown) join us.
          auto self = threads_.find(std::this_thread::get_id());
          if (self != threads_.end()) {
            finished_.push_back(std::move(self->second));
            threads_.erase(self);
            return;
          }
        }
        continue;
      }
      std::function<void()> fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
  }

  const size_t min_, max_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> finished_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

class SinkWriter final : public StreamWriter {
 public:
  SinkWriter(httplib::DataSink& sink, const Event* stop)
      : sink_(sink),
        stop_(stop),
        socket_(t_connection ? t_connection->socket : -1),
        peer_gone_(t_connection && t_connection->in_memory) {}

  bool send(std::string_view data) override {
    if (!open_) return false;
    open_ = sink_.write(data.data(), data.size());
    return open_;
  }

  bool wait(std::chrono::milliseconds timeout) override {
    using namespace std::chrono;
    if (!open_ || peer_gone_) return open_ = false;
    const auto deadline = steady_clock::now() + timeout;
    while (true) {
      const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
      const auto slice = std::min(left, milliseconds(100));
      if (stop_ && (slice.count() > 0 ? stop_->wait_for(slice) : stop_->is_set())) return open_ = false;
      if (!stop_ && slice.count() > 0) std::this_thread::sleep_for(slice);
      if (!peer_open(socket_)) return open_ = false;
      if (steady_clock::now() >= deadline) return true;
    }
  }

 private:
  httplib::DataSink& sink_;
  const Event* stop_;
  int socket_;
  bool peer_gone_;
  bool open_ = true;
};

const std::map<std::string, std::string>& content_types() {
  // The two script and style types are fixed so that every platform serves
  // the frontend's modules with a type browsers accept.
  static const std::map<std::string, std::string> table = {
      {".html", "text/html"},        {".htm", "text/html"},
      {".js", "application/javascript"}, {".mjs", "application/javascript"},
      {".css", "text/css"},          {".json", "application/json"},
      {".map", "application/json"},  {".svg", "image/svg+xml"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},       {".gif", "image/gif"},
      {".webp", "image/webp"},       {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},        {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},          {".otf", "font/otf"},
      {".txt", "text/plain"},        {".csv", "text/csv"},
      {".xml", "application/xml"},   {".pdf", "application/pdf"},
      {".wasm", "application/wasm"}, {".webmanifest", "application/manifest+json"},
  };
  return table;
}

}  // namespace

std::function<void()> client_stop_check() {
  if (t_connection == nullptr || !t_connection->watch) return [] {};
  return [watch = t_connection->watch] {
    if (watch->gone()) throw ClientGone();
  };
}

std::string content_type_for(const fs::path& path) {
  const auto& table = content_types();
  auto it = table.find(lower(path.extension().string()));
  if (it == table.end()) return "text/plain; charset=utf-8";
  if (it->second.starts_with("text/")) return it->second + "; charset=utf-8";
  return it->second;
}

Response serve_static(const fs::path& dir, std::string_view relative) {
  const Response not_found = Response::detail(404, "Not Found");
  fs::path rel(relative);
  for (const auto& part : rel) {
    if (part == ".." || part.string().find('\0') != std::string::npos) return not_found;
  }
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(dir, ec);
  if (ec) return not_found;
  const fs::path target = fs::weakly_canonical(root / rel.relative_path(), ec);
  if (ec) return not_found;
  // Symbolic links are followed, but what they lead to must stay inside.
  auto [r_end, t_it] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
  if (r_end != root.end()) return not_found;
  if (!fs::is_regular_file(target, ec)) return not_found;
  return Response::file(target, content_type_for(target));
}

// ---------------------------------------------------------------- app

App& App::include(const Router& router) {
  for (const Route& r : router.routes()) entries_.emplace_back(r);
  return *this;
}

App& App::route(std::string method, std::string path, Handler handler, RouteDoc doc) {
  entries_.emplace_back(Route{std::move(method), std::move(path), std::move(handler), {}, std::move(doc)});
  return *this;
}

App& App::mount(std::string prefix, fs::path dir) {
  entries_.emplace_back(MountEntry{std::move(prefix), std::move(dir)});
  return *this;
}

App& App::fallback(Handler handler) {
  entries_.emplace_back(FallbackEntry{std::move(handler)});
  return *this;
}

std::vector<Route> App::routes() const {
  std::vector<Route> out;
  for (const auto& e : entries_) {
    if (auto* r = std::get_if<Route>(&e)) out.push_back(*r);
  }
  return out;
}

namespace {

// Set to "1" (the test suites set it), a route whose handler reads a query
// parameter the route does not declare is answered 500 naming it, so the
// API description's parameters cannot drift from what the handlers read
// without a test that uses the route failing.
bool query_declarations_checked() {
  static const bool on = [] {
    const char* v = std::getenv("VX_CHECK_QUERY_DECLARATIONS");
    return v != nullptr && std::string_view(v) == "1";
  }();
  return on;
}

std::optional<std::string> undeclared_query(const Route& route, const Request& req) {
  for (const auto& name : req.query_names_read()) {
    const bool declared = std::any_of(route.doc.query.begin(), route.doc.query.end(),
                                      [&](const QueryParam& p) { return p.name == name; });
    if (!declared) {
      return route.method + " " + route.path + " reads the query parameter '" + name +
             "', which its route does not declare";
    }
  }
  return std::nullopt;
}

Response refuse_undeclared(const std::string& problem) {
  vx::logger.error(problem);
  return Response::detail(500, problem);
}

Response answer_route(const Route& route, Request& req) {
  if (!query_declarations_checked()) return route.handler(req);
  Response answer;
  try {
    answer = route.handler(req);
  } catch (...) {
    if (auto problem = undeclared_query(route, req)) return refuse_undeclared(*problem);
    throw;
  }
  if (auto problem = undeclared_query(route, req)) return refuse_undeclared(*problem);
  return answer;
}

}  // namespace

Response App::dispatch(Request& req) const {
  const bool get_like = req.method() == "GET" || req.method() == "HEAD";
  const bool api = is_api_path(req.path());
  bool path_served = false;
  try {
    for (const auto& entry : entries_) {
      if (auto* route = std::get_if<Route>(&entry)) {
        std::map<std::string, std::string, std::less<>> params;
        if (!match_path(route->path, req.path(), &params)) continue;
        path_served = true;
        if (route->method != req.method() && !(route->method == "GET" && req.method() == "HEAD")) continue;
        req.path_params = std::move(params);
        return answer_route(*route, req);
      }
      if (auto* mount = std::get_if<MountEntry>(&entry)) {
        const std::string below = mount->prefix + "/";
        if (!req.path().starts_with(below)) continue;
        if (!get_like) return Response::detail(405, "Method Not Allowed");
        return serve_static(mount->dir, std::string_view(req.path()).substr(below.size()));
      }
      if (auto* fb = std::get_if<FallbackEntry>(&entry)) {
        // The page answers every other path, but an API path that no route
        // serves is a mistake the caller must see as one.
        if (api) continue;
        path_served = true;
        if (get_like) return fb->handler(req);
      }
    }
    if (!path_served) return Response::detail(404, "Not Found");
    return Response::detail(405, "Method Not Allowed");
  } catch (const HttpError& e) {
    return Response::detail(e.status(), e.detail());
  } catch (const ValidationError& e) {
    return validation_response(e);
  } catch (const ClientGone& e) {
    // Nobody reads this answer.
    vx::logger.info("Stopped " + req.method() + " " + req.path() + ": " + e.what());
    return Response::detail(503, e.what());
  } catch (const std::exception& e) {
    vx::logger.error("Unhandled error in " + req.method() + " " + req.path() + ": " + e.what());
    vx::logger.debug(vx::stack_trace());
    return Response::detail(500, "Internal Server Error");
  }
}

// ---------------------------------------------------------------- policy

bool is_api_path(std::string_view path) { return path == "/api" || path.starts_with("/api/"); }

bool host_allowed(std::string_view host, int port) {
  const std::string h = lower(host);
  const std::string p = std::to_string(port);
  for (const char* name : {"localhost", "127.0.0.1", "[::1]"}) {
    if (h == std::string(name) + ":" + p) return true;
    if (port == 80 && h == name) return true;
  }
  return false;
}

bool origin_is_own(std::string_view origin, int port) {
  const std::string o = lower(origin);
  if (!o.starts_with("http://")) return false;
  return host_allowed(std::string_view(o).substr(7), port);
}

// ---------------------------------------------------------------- server

namespace {

Request to_request(const httplib::Request& hreq, int port) {
  std::multimap<std::string, std::string, std::less<>> headers(hreq.headers.begin(), hreq.headers.end());
  Request::Params query(hreq.params.begin(), hreq.params.end());
  Request req(hreq.method, hreq.path, std::move(query), std::move(headers));
  req.remote_addr = hreq.remote_addr;
  req.remote_port = hreq.remote_port;
  req.local_port = hreq.local_port > 0 ? hreq.local_port : port;
  return req;
}

// A browser says where a request comes from. Another site (or another port
// of this host, which browsers count as the same site) may link to our
// pages, but may not reach the API or load anything in the background.
bool foreign_fetch_allowed(const Request& req) {
  const std::string site = lower(req.header("sec-fetch-site"));
  if (site != "cross-site" && site != "same-site") return true;
  const bool get_like = req.method() == "GET" || req.method() == "HEAD";
  return get_like && lower(req.header("sec-fetch-mode")) == "navigate" && !is_api_path(req.path()) &&
         (!req.has_header("sec-fetch-dest") || lower(req.header("sec-fetch-dest")) == "document");
}

// The answer of the request policy, or nothing when the request may go on
// to routing: a foreign Host, any request from a foreign page, and the
// cross-origin preflight are answered here.
std::optional<Response> policy_answer(const Request& req, int port, const std::string& own_origin) {
  if (req.header_count("host") != 1 || !host_allowed(req.header("host"), port)) {
    return Response::detail(400, "Invalid host header");
  }
  const bool has_origin = req.has_header("origin");
  const std::string origin = req.header("origin");
  const bool preflight = req.method() == "OPTIONS" && has_origin && req.has_header("access-control-request-method");
  if (preflight && origin != own_origin) {
    return Response::text("Disallowed CORS origin", "text/plain; charset=utf-8", 400);
  }
  // Any page may send GETs to us; what they start (streams, loading the
  // user's function files) is not theirs to start.
  if (has_origin && (req.header_count("origin") != 1 || !origin_is_own(origin, port))) {
    return Response::detail(403, "Cross-origin request refused");
  }
  if (!foreign_fetch_allowed(req)) return Response::detail(403, "Cross-site request refused");
  if (!preflight) return std::nullopt;
  Response res = Response::text("OK", "text/plain; charset=utf-8");
  res.set_header("Access-Control-Allow-Methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
  res.set_header("Access-Control-Max-Age", "600");
  const std::string asked = req.header("access-control-request-headers");
  if (!asked.empty()) res.set_header("Access-Control-Allow-Headers", asked);
  return res;
}

std::uint64_t body_limit(const httplib::Request& hreq, const ServerOptions& options) {
  return hreq.is_multipart_form_data() ? options.max_upload_bytes : options.max_json_body_bytes;
}

Response too_large(std::uint64_t limit) {
  close_after_this_request();
  Response res = Response::detail(413, "Request body too large (limit " + std::to_string(limit) + " bytes)");
  res.set_header("Connection", "close");
  return res;
}

// A refusal that ends the connection: what follows its head cannot be told
// apart from the next request.
Response refused_framing(int status, std::string_view detail) {
  close_after_this_request();
  Response res = Response::detail(status, detail);
  res.set_header("Connection", "close");
  return res;
}

// How the request says its body ends (HTTP/1.1): by a chunked transfer
// coding, by a Content-Length, or not at all, which means it has none.
struct Framing {
  bool chunked = false;
  std::optional<std::uint64_t> length;
  // A length that is not one plain decimal number within 64 bits (several
  // differing ones included), or a transfer coding other than chunked:
  // where the body ends cannot be known, so nothing may be read.
  std::optional<std::string> problem;
};

Framing framing_of(const httplib::Request& hreq) {
  Framing out;
  if (hreq.has_header("Transfer-Encoding")) {
    // Several headers are one list of codings, read as one header would be
    // ("chunked" then "identity" is "chunked, identity", which is refused).
    std::string codings;
    const size_t count = hreq.get_header_value_count("Transfer-Encoding");
    for (size_t i = 0; i < count; ++i) codings += (i ? ", " : "") + hreq.get_header_value("Transfer-Encoding", i);
    if (lower(codings) != "chunked") {
      out.problem = "Unsupported Transfer-Encoding";
      return out;
    }
    out.chunked = true;
    return out;
  }
  const size_t count = hreq.get_header_value_count("Content-Length");
  for (size_t i = 0; i < count; ++i) {
    const std::string text = hreq.get_header_value("Content-Length", i);
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || (out.length && *out.length != value)) {
      out.length.reset();
      out.problem = "Invalid Content-Length header";
      return out;
    }
    out.length = value;
  }
  return out;
}

bool is_token_char(unsigned char c) {
  return std::isalnum(c) != 0 || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Whether a head, as its bytes came, is one that every reader frames the
// same way (HTTP/1.1's message syntax): every line ends in CR LF, no line
// holds a CR of its own (some readers end a line there), no line is folded
// onto the one before, every header line is a token name, a colon and its
// value, and a Content-Length is digits. cpp-httplib drops lines that break
// these rules and goes on, so the request it reads may end elsewhere than
// the client meant; such a head is refused.
bool head_is_well_formed(std::string_view head) {
  size_t at = 0;
  bool request_line = true;
  while (at < head.size()) {
    const size_t lf = head.find('\n', at);
    if (lf == std::string_view::npos || lf == at || head[lf - 1] != '\r') return false;
    const std::string_view line = head.substr(at, lf - 1 - at);
    at = lf + 1;
    if (line.find('\r') != std::string_view::npos) return false;
    if (line.empty()) return at == head.size();
    if (request_line) {
      request_line = false;
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); })) {
      return false;
    }
    if (lower(name) == "content-length") {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
      }
    }
  }
  return false;  // no empty line: the head did not end
}

// A body whose end cannot be known, or whose declared length is over the
// limit, is refused before any of it is read, whether the client waits for
// "100 Continue" or sends it straight away: true when `hres` now holds the
// refusal.
bool refuse_unreadable(const httplib::Request& hreq, const ServerOptions& options, httplib::Response& hres) {
  const Framing framing = framing_of(hreq);
  const std::uint64_t limit = body_limit(hreq, options);
  std::optional<Response> refusal;
  if (framing.problem) {
    refusal = refused_framing(400, *framing.problem);
  } else if (framing.length && *framing.length > limit) {
    refusal = too_large(limit);
  }
  if (!refusal) return false;
  hres.status = refusal->status;
  for (auto& [k, v] : refusal->headers) hres.set_header(k, v);
  hres.set_content(std::move(refusal->body), refusal->content_type);
  return true;
}

enum class BodyRead { Whole, TooLarge, Incomplete };

// Exactly `length` bytes from the connection, appended to `into` when
// given; false when the input ends (or its time is up) before.
bool read_exactly(httplib::Stream& stream, std::uint64_t length, std::string* into) {
  char buffer[16 * 1024];
  while (length > 0) {
    const ssize_t n = stream.read(buffer, static_cast<size_t>(std::min<std::uint64_t>(length, sizeof buffer)));
    if (n <= 0) return false;
    if (into) into->append(buffer, static_cast<size_t>(n));
    length -= static_cast<std::uint64_t>(n);
  }
  return true;
}

// Reads the body into `req`: multipart parts as uploaded files, anything
// else as text, at most `limit` bytes. A body that ends before its declared
// length, breaks off inside a chunk or a part, or lacks the closing
// boundary of its parts is incomplete. A refused request's body is read
// and dropped, so the connection stays usable.
BodyRead read_body(const httplib::Request& hreq, const httplib::ContentReader* reader, Request& req, bool keep,
                   std::uint64_t limit) {
  const Framing framing = framing_of(hreq);
  // Without a length or a transfer coding a request has no body: reading
  // one would wait for input that never comes.
  if (!framing.chunked && !framing.length) return BodyRead::Whole;
  // A length beside the chunked coding is how another reader of the same
  // bytes may frame them: the coding holds, and the connection ends with
  // this request.
  if (framing.chunked && hreq.has_header("Content-Length")) close_after_this_request();
  // HTTP/1.0 has no transfer codings: a reader of that version frames the
  // body otherwise, so the connection ends with this request.
  if (framing.chunked && hreq.version != "HTTP/1.1") close_after_this_request();

  if (!reader) {
    // cpp-httplib reads no body for GET, HEAD and OPTIONS. A declared one
    // is read here, so that the routes that take one get it and the next
    // request on the connection starts where it should.
    if (framing.chunked || !t_connection || !t_connection->stream) {
      close_after_this_request();
      return BodyRead::Whole;
    }
    if (*framing.length == 0) return BodyRead::Whole;
    req.body_bytes = *framing.length;
    return read_exactly(*t_connection->stream, *framing.length, keep ? &req.body_ : nullptr) ? BodyRead::Whole
                                                                                            : BodyRead::Incomplete;
  }
  if (framing.chunked && t_connection) t_connection->chunks.emplace();
  std::uint64_t total = 0;
  bool over = false;
  auto count = [&](size_t len) {
    total += len;
    over = total > limit;
    return !over;
  };
  bool whole = false;
  if (!hreq.is_multipart_form_data()) {
    whole = (*reader)([&](const char* data, size_t len) {
      if (!count(len)) return false;
      if (keep) req.body_.append(data, len);
      return true;
    });
  } else {
    whole = (*reader)(
        [&](const httplib::MultipartFormData& part) {
          if (keep) req.files.push_back(std::make_unique<UploadedFile>(part.name, part.filename, part.content_type));
          return true;
        },
        [&](const char* data, size_t len) {
          if (!count(len)) return false;
          if (keep && !req.files.empty()) req.files.back()->append(data, len);
          return true;
        });
  }
  if (framing.chunked && t_connection) {
    // A body that did not end exactly as its chunks say may have ended
    // elsewhere for the client: what follows it is no request.
    if (!t_connection->chunks->done()) close_after_this_request();
    t_connection->chunks.reset();
  }
  // A multipart reader hands over the parts' contents only: the declared
  // length also counts their framing.
  req.body_bytes = framing.length ? std::max(*framing.length, total) : total;
  if (over) return BodyRead::TooLarge;
  return whole ? BodyRead::Whole : BodyRead::Incomplete;
}

// Held by an open stream; the count goes down when the answer is done with.
class StreamSlot {
 public:
  explicit StreamSlot(std::atomic<int>& count) : count_(count) {}
  ~StreamSlot() { --count_; }
  StreamSlot(const StreamSlot&) = delete;
  StreamSlot& operator=(const StreamSlot&) = delete;

 private:
  std::atomic<int>& count_;
};

void write_stream(Response& res, Request&& req, const Event* stop, std::shared_ptr<StreamSlot> slot,
                  httplib::Response& hres) {
  // The request (and its uploaded files) lives as long as the stream.
  auto shared_req = std::make_shared<Request>(std::move(req));
  hres.set_chunked_content_provider(
      res.content_type,
      [body = std::move(res.stream_body), stop, shared_req, slot = std::move(slot)](size_t, httplib::DataSink& sink) {
        SinkWriter writer(sink, stop);
        try {
          body(writer);
        } catch (const std::exception& e) {
          // The answer has begun; all that is left is to end it.
          vx::logger.debug(std::string("Stream ended by an error: ") + e.what());
        }
        sink.done();
        return true;
      });
}

struct ByteRange {
  std::uint64_t first = 0, last = 0;
};

// The one range of a "Range: bytes=..." header that we serve, nothing for a
// whole answer (no header, several ranges, or one we may ignore), and
// unsatisfiable when it starts beyond the end.
struct RangeRequest {
  std::optional<ByteRange> range;
  bool unsatisfiable = false;
};

RangeRequest parse_range(const std::string& header, std::uint64_t size) {
  RangeRequest out;
  const std::string_view prefix = "bytes=";
  if (!header.starts_with(prefix)) return out;
  const std::string_view spec = std::string_view(header).substr(prefix.size());
  if (spec.find(',') != std::string_view::npos) return out;
  const size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return out;
  auto number = [](std::string_view t, std::uint64_t& v) {
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    return !t.empty() && ec == std::errc() && ptr == t.data() + t.size();
  };
  const std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  std::uint64_t first = 0, last = 0;
  if (a.empty()) {  // the last b bytes
    if (!number(b, last)) return out;
    if (last == 0 || size == 0) {
      out.unsatisfiable = true;
      return out;
    }
    out.range = ByteRange{size - std::min(last, size), size - 1};
    return out;
  }
  if (!number(a, first)) return out;
  if (!b.empty() && (!number(b, last) || last < first)) return out;
  if (first >= size) {
    out.unsatisfiable = true;
    return out;
  }
  out.range = ByteRange{first, b.empty() ? size - 1 : std::min(last, size - 1)};
  return out;
}

void write_file(const Response& res, const Request& req, httplib::Response& hres) {
  std::error_code ec;
  const std::uint64_t size = fs::file_size(*res.file_path, ec);
  if (ec) {
    hres.status = 404;
    hres.set_content(R"({"detail":"Not Found"})", "application/json");
    return;
  }
  std::uint64_t offset = 0, length = size;
  if (req.has_header("range") && res.status == 200) {
    const RangeRequest asked = parse_range(req.header("range"), size);
    if (asked.unsatisfiable) {
      hres.status = 416;
      hres.set_header("Content-Range", "bytes */" + std::to_string(size));
      hres.set_content(R"({"detail":"Range Not Satisfiable"})", "application/json");
      return;
    }
    if (asked.range) {
      offset = asked.range->first;
      length = asked.range->last - asked.range->first + 1;
      hres.status = 206;
      hres.set_header("Content-Range", "bytes " + std::to_string(asked.range->first) + "-" +
                                           std::to_string(asked.range->last) + "/" + std::to_string(size));
    }
  }
  hres.set_header("Accept-Ranges", "bytes");
  auto in = std::make_shared<std::ifstream>(*res.file_path, std::ios::binary);
  hres.set_content_provider(static_cast<size_t>(length), res.content_type,
                            [in, offset](size_t at, size_t want, httplib::DataSink& sink) {
                              char buffer[64 * 1024];
                              in->clear();
                              in->seekg(static_cast<std::streamoff>(offset + at));
                              in->read(buffer, static_cast<std::streamsize>(std::min(want, sizeof buffer)));
                              const auto got = in->gcount();
                              if (got <= 0) return false;
                              return sink.write(buffer, static_cast<size_t>(got));
                            });
}

// cpp-httplib's server with our own connection loop: the request deadline,
// the per-connection state handlers see, the end of a connection after any
// request that was not read whole, and a lingering close when the client is
// still sending what we did not read.
class ConnectionServer final : public httplib::Server {
 public:
  explicit ConnectionServer(std::chrono::milliseconds request_deadline) : request_deadline_(request_deadline) {}

  // cpp-httplib listens with a queue of 5: a burst of new connections (a
  // page loading, clients reconnecting) overflows it, and each connection
  // that does not fit waits a second for its retry. Listening again on the
  // bound socket only lengthens the queue.
  void lengthen_listen_queue() {
    if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, SOMAXCONN);
  }

  // One connection's whole input from memory (see Server::answer_bytes).
  std::string serve_bytes(std::string_view bytes) {
    Connection connection;
    connection.in_memory = true;
    t_connection = &connection;
    MemoryStream stream(bytes);
    connection.stream = &stream;
    for (size_t left = keep_alive_max_count_; left > 0 && stream.unread(); --left) {
      start_request_head(connection);
      bool connection_closed = false;
      const bool ok = process_request(stream, left == 1, connection_closed, keep_ranges_to_ourselves);
      if (ok) end_unless_read_whole(connection);
      if (!ok || connection_closed || connection.close_after) break;
    }
    t_connection = nullptr;
    return std::move(stream.written());
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    using namespace std::chrono;
    Connection connection;
    connection.socket = sock;
    t_connection = &connection;
    const auto read_timeout =
        duration_cast<milliseconds>(seconds(read_timeout_sec_) + microseconds(read_timeout_usec_));
    const auto write_timeout =
        duration_cast<milliseconds>(seconds(write_timeout_sec_) + microseconds(write_timeout_usec_));
    ConnectionStream stream(sock, svr_sock_, read_timeout, write_timeout);
    connection.stream = &stream;
    bool ret = false;
    for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
      if (!stream.buffered() && !wait_for_next_request(sock)) break;
      stream.start_request(request_deadline_);
      start_request_head(connection);
      bool connection_closed = false;
      {
        // Ends after the request and its answer are freed, its body included.
        const FreedMemoryReturn freed_memory;
        const WatchedRequest watched(connection, sock);
        ret = process_request(stream, left == 1, connection_closed, keep_ranges_to_ourselves);
      }
      if (ret) end_unless_read_whole(connection);
      if (!ret || connection_closed || connection.close_after) break;
    }
    t_connection = nullptr;
    if (connection.close_after) {
      // The client may still be sending what we refused or did not read:
      // stop answering, then take in a little more before closing, so the
      // refusal is read instead of lost to a reset.
      ::shutdown(sock, SHUT_WR);
      char sink[16 * 1024];
      const auto until = steady_clock::now() + milliseconds(500);
      while (steady_clock::now() < until && wait_for(sock, POLLIN, 100) > 0) {
        if (::recv(sock, sink, sizeof sink, 0) <= 0) break;
      }
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ret;
  }

  // Ranges are ours to apply (files only); cpp-httplib would apply them to
  // any answer, with no check against its length.
  static void keep_ranges_to_ourselves(httplib::Request& r) { r.ranges.clear(); }

  // Idle keep-alive: polled in slices so that a stopping server lets go.
  bool wait_for_next_request(int sock) const {
    using namespace std::chrono;
    const auto until = steady_clock::now() + seconds(keep_alive_timeout_sec_);
    while (svr_sock_ != INVALID_SOCKET) {
      const int rc = wait_for(sock, POLLIN, 100);
      if (rc < 0) return false;
      if (rc > 0) return true;
      if (steady_clock::now() >= until) return false;
    }
    return false;
  }

  std::chrono::milliseconds request_deadline_;
};

}  // namespace

struct Server::Impl {
  explicit Impl(std::chrono::milliseconds deadline) : svr(deadline) {}
  std::shared_ptr<const App> app;
  ConnectionServer svr;
  std::atomic<int> open_streams{0};
};

Server::Server(std::shared_ptr<const App> app, ServerOptions options)
    : impl_(std::make_unique<Impl>(options.request_deadline)), options_(std::move(options)) {
  impl_->app = std::move(app);
  auto& svr = impl_->svr;
  const size_t threads = static_cast<size_t>(std::max(options_.threads, 1));
  const size_t max_threads = static_cast<size_t>(std::max(options_.max_threads, options_.threads));
  svr.new_task_queue = [threads, max_threads] { return new GrowingPool(threads, max_threads); };
  // Short keep-alive so a stop is not held up by idle browser connections.
  svr.set_keep_alive_max_count(1000);
  svr.set_keep_alive_timeout(2);
  // Headers and body go out in separate writes; without this each answer
  // waits for the client's delayed acknowledgement.
  svr.set_tcp_nodelay(true);
  // What cpp-httplib reads on its own is bounded by the largest body we
  // accept too.
  svr.set_payload_max_length(static_cast<size_t>(std::max(options_.max_json_body_bytes, options_.max_upload_bytes)));

  // A body over its limit is refused before it is read, whether the client
  // waits for "100 Continue" or sends it straight away.
  svr.set_expect_100_continue_handler([this](const httplib::Request& hreq, httplib::Response& hres) {
    return refuse_unreadable(hreq, options_, hres) ? hres.status : 100;
  });
  svr.set_pre_routing_handler([this](const httplib::Request& hreq, httplib::Response& hres) {
    return refuse_unreadable(hreq, options_, hres) ? httplib::Server::HandlerResponse::Handled
                                                   : httplib::Server::HandlerResponse::Unhandled;
  });

  auto handle = [this](const httplib::Request& hreq, httplib::Response& hres,
                       const httplib::ContentReader* reader) {
    Request req = to_request(hreq, options_.port);
    const std::string own = own_origin();
    std::optional<Response> refused = policy_answer(req, options_.port, own);
    if (t_connection) {
      t_connection->recording_head = false;
      if (t_connection->head_overflow) {
        close_after_this_request();
      } else if (!head_is_well_formed(t_connection->head)) {
        // Where this request's body ends is not known: nothing of it is
        // read, and the connection ends with the refusal.
        Response res = refused_framing(400, "Malformed request head");
        hres.status = res.status;
        for (auto& [k, v] : res.headers) hres.set_header(k, v);
        hres.set_content(std::move(res.body), res.content_type);
        return;
      }
      t_connection->head.clear();
    }
    const std::uint64_t limit = body_limit(hreq, options_);
    std::optional<Response> answered;
    BodyRead body = BodyRead::Incomplete;
    try {
      body = read_body(hreq, reader, req, !refused, limit);
    } catch (const OSError& e) {
      // An upload too large to wait in memory could not be put on disk
      // (a full disk above all): the rest of it is not read.
      req.files.clear();
      answered = refused_framing(400, std::string("Could not store the uploaded file: ") + e.what());
    }
    if (body == BodyRead::Whole) request_read_whole();
    if (!answered && body != BodyRead::Whole) {
      // Spilled parts go with the request, now: a part cut short is never
      // handed to a route as if it were whole.
      req.files.clear();
      req.body_.clear();
      answered = body == BodyRead::TooLarge ? too_large(limit) : refused_framing(400, "Incomplete request body");
    } else if (!answered && refused) {
      answered = std::move(refused);
    }
    Response res = answered ? std::move(*answered) : impl_->app->dispatch(req);

    std::shared_ptr<StreamSlot> slot;
    if (res.stream_body) {
      if (++impl_->open_streams > options_.max_streams) {
        --impl_->open_streams;
        res = Response::detail(503, "Too many open streams");
      } else {
        slot = std::make_shared<StreamSlot>(impl_->open_streams);
      }
    }
    if (req.header("origin") == own) {
      res.set_header("Access-Control-Allow-Origin", own);
      res.set_header("Access-Control-Allow-Credentials", "true");
      res.set_header("Vary", "Origin");
    }
    hres.status = res.status;
    for (auto& [k, v] : res.headers) hres.set_header(k, v);
    if (t_connection && t_connection->close_after && !hres.has_header("Connection")) {
      hres.set_header("Connection", "close");
    }
    if (res.stream_body) {
      write_stream(res, std::move(req), options_.stop, std::move(slot), hres);
    } else if (res.file_path) {
      write_file(res, req, hres);
    } else {
      hres.set_content(std::move(res.body), res.content_type);
    }
  };

  svr.Get(".*", [handle](const httplib::Request& q, httplib::Response& r) { handle(q, r, nullptr); });
  svr.Options(".*", [handle](const httplib::Request& q, httplib::Response& r) { handle(q, r, nullptr); });
  auto with_reader = [handle](const httplib::Request& q, httplib::Response& r, const httplib::ContentReader& cr) {
    handle(q, r, &cr);
  };
  svr.Post(".*", with_reader);
  svr.Put(".*", with_reader);
  svr.Patch(".*", with_reader);
  svr.Delete(".*", with_reader);

  svr.set_exception_handler([](const httplib::Request& q, httplib::Response& r, std::exception_ptr ep) {
    std::string what = "unknown error";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    vx::logger.error("Unhandled error in " + q.method + " " + q.path + ": " + what);
    r.status = 500;
    r.set_content(R"({"detail":"Internal Server Error"})", "application/json");
  });
  // Answers that cpp-httplib makes itself (bad request line, unknown method,
  // target too long, body too large) get the same JSON form as ours. It
  // gives them before the request was read whole, and would then read
  // whatever follows as the next request: the answer says that the
  // connection ends, and the connection loop ends it.
  svr.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& r) {
    if (t_connection && !t_connection->read_whole) {
      t_connection->close_after = true;
      if (!r.has_header("Connection")) r.set_header("Connection", "close");
    }
    if (!r.body.empty() || r.content_provider_) return httplib::Server::HandlerResponse::Unhandled;
    std::string reason;
    switch (r.status) {
      case 400: reason = "Bad Request"; break;
      case 404:  // a method that no route table knows
      case 405: r.status = 405; reason = "Method Not Allowed"; break;
      case 413: reason = "Payload Too Large"; break;
      case 414: reason = "URI Too Long"; break;
      case 416: reason = "Range Not Satisfiable"; break;
      default: reason = "Internal Server Error"; break;
    }
    r.set_content(R"({"detail":")" + reason + R"("})", "application/json");
    return httplib::Server::HandlerResponse::Handled;
  }));
}

Server::~Server() { stop(); }

bool Server::bind() {
  if (options_.port != 0) {
    if (!impl_->svr.bind_to_port(options_.host, options_.port)) return false;
  } else {
    const int port = impl_->svr.bind_to_any_port(options_.host);
    if (port <= 0) return false;
    options_.port = port;
  }
  impl_->svr.lengthen_listen_queue();
  return true;
}

void Server::serve() { impl_->svr.listen_after_bind(); }

void Server::stop() {
  if (impl_ && impl_->svr.is_running()) impl_->svr.stop();
}

std::string Server::answer_bytes(std::string_view bytes) { return impl_->svr.serve_bytes(bytes); }

std::string Server::own_origin() const { return "http://localhost:" + std::to_string(options_.port); }

}  // namespace vx::api::http
