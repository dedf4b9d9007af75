#pragma once
// The application (an ordered table of routes, static mounts and the GET
// fallback) and the server that runs it on cpp-httplib.
//
// Request policy, applied before routing because every route relies on it:
// exactly one Host header, our own (localhost, 127.0.0.1 or [::1] with our
// port); no request at all from a foreign Origin, nor one a browser marks
// as coming from another site (except following a link to a page); bodies
// within their limits; and cross-origin permission for our own origin alone.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/http/event.hpp"
#include "api/http/http.hpp"

namespace vx::api::http {

// The content type of a file by its extension (text types with a charset).
[[nodiscard]] std::string content_type_for(const std::filesystem::path& path);

// Files below `dir`, answered for GET and HEAD; 404 "Not Found" for what is
// not a regular file inside it, 405 for other methods.
[[nodiscard]] Response serve_static(const std::filesystem::path& dir, std::string_view relative);

class App {
 public:
  App& include(const Router& router);
  App& route(std::string method, std::string path, Handler handler, RouteDoc doc);
  App& mount(std::string prefix, std::filesystem::path dir);
  // GET (and HEAD) on every path that no earlier entry serves.
  App& fallback(Handler handler);

  // Routing and error mapping: the first entry that fits answers; a path
  // that fits only with another method answers 405.
  [[nodiscard]] Response dispatch(Request& request) const;
  [[nodiscard]] std::vector<Route> routes() const;

 private:
  struct MountEntry {
    std::string prefix;
    std::filesystem::path dir;
  };
  struct FallbackEntry {
    Handler handler;
  };
  using Entry = std::variant<Route, MountEntry, FallbackEntry>;
  std::vector<Entry> entries_;
};

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;
  // Threads kept ready; more are started while every one is busy, up to
  // `max_threads`, since streams and slow clients each hold one.
  int threads = 64;
  int max_threads = 2048;
  // Log streams open at once; more are answered 503.
  int max_streams = 512;
  // Reading one request, head and body together, may take this long.
  std::chrono::milliseconds request_deadline{std::chrono::seconds(60)};
  // Bodies over these are answered 413 before they are read.
  std::uint64_t max_json_body_bytes = std::uint64_t{64} << 20;
  std::uint64_t max_upload_bytes = std::uint64_t{256} << 20;
  // Streams end when this is set, so a stop is never held up by a client.
  const Event* stop = nullptr;
};

class Server {
 public:
  Server(std::shared_ptr<const App> app, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening socket; false when the address is taken. Port 0
  // takes a free port, which port() then reports.
  [[nodiscard]] bool bind();
  // Serves until stop(); returns when every worker thread has finished.
  void serve();
  void stop();
  [[nodiscard]] int port() const noexcept { return options_.port; }
  // "http://localhost:<port>", the one origin granted cross-origin access.
  [[nodiscard]] std::string own_origin() const;

  // Answers `bytes` as the whole input of one connection that then closed:
  // the same request parsing, policy and routing as a socket connection, in
  // process and without a bound socket; returns all that was written back.
  // Streamed answers end at their first wait unless the client had more to
  // say, as when the peer has gone. For fuzzing and tests.
  [[nodiscard]] std::string answer_bytes(std::string_view bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  ServerOptions options_;
};

// "/api" and what is below it: never answered by the page fallback.
[[nodiscard]] bool is_api_path(std::string_view path);

// Exposed for tests: the request policy on its own.
[[nodiscard]] bool host_allowed(std::string_view host, int port);
[[nodiscard]] bool origin_is_own(std::string_view origin, int port);

}  // namespace vx::api::http
