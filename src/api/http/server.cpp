#include "api/http/server.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <httplib.h>
#include <map>
#include <optional>

#include "backend/core/helpers.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/logging/stack_trace.hpp"

namespace vx::api::http {
namespace fs = std::filesystem;

namespace {

std::string lower(std::string_view s) { return lower_ascii(s); }

bool is_state_changing(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

Response validation_response(const ValidationError& e) {
  std::vector<Value> list;
  for (const auto& issue : e.issues()) {
    std::vector<Value> loc(issue.loc.begin(), issue.loc.end());
    list.push_back(object({{"loc", array(std::move(loc))}, {"msg", issue.msg}, {"type", issue.type}}));
  }
  return Response::json(object({{"detail", array(std::move(list))}}), 422);
}

// The socket of the connection that carries a request, found by its two
// addresses. cpp-httplib does not hand it to handlers, and a stream that
// sends nothing for a long time needs it to notice that its client left.
int find_connection_socket(const std::string& remote_addr, int remote_port, int local_port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (fd <= 2) continue;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage peer{}, local{};
    socklen_t plen = sizeof peer, llen = sizeof local;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0) continue;
    char host[INET6_ADDRSTRLEN] = {};
    int pport = -1, lport = -1;
    if (peer.ss_family == AF_INET) {
      auto* p = reinterpret_cast<sockaddr_in*>(&peer);
      ::inet_ntop(AF_INET, &p->sin_addr, host, sizeof host);
      pport = ntohs(p->sin_port);
      lport = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    } else if (peer.ss_family == AF_INET6) {
      auto* p = reinterpret_cast<sockaddr_in6*>(&peer);
      ::inet_ntop(AF_INET6, &p->sin6_addr, host, sizeof host);
      pport = ntohs(p->sin6_port);
      lport = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    } else {
      continue;
    }
    if (pport == remote_port && lport == local_port && remote_addr == host) {
      found = fd;
      break;
    }
  }
  ::closedir(dir);
  return found;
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

class SinkWriter final : public StreamWriter {
 public:
  SinkWriter(httplib::DataSink& sink, const Event* stop, const Request& req)
      : sink_(sink), stop_(stop), req_(req) {}

  bool send(std::string_view data) override {
    if (!open_) return false;
    open_ = sink_.write(data.data(), data.size());
    return open_;
  }

  bool wait(std::chrono::milliseconds timeout) override {
    using namespace std::chrono;
    if (!open_) return false;
    if (socket_ == -2) socket_ = find_connection_socket(req_.remote_addr, req_.remote_port, req_.local_port);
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
  const Request& req_;
  int socket_ = -2;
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

App& App::route(std::string method, std::string path, Handler handler) {
  entries_.emplace_back(Route{std::move(method), std::move(path), std::move(handler), {}, {}});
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

Response App::dispatch(Request& req) const {
  const bool get_like = req.method() == "GET" || req.method() == "HEAD";
  try {
    for (const auto& entry : entries_) {
      if (auto* route = std::get_if<Route>(&entry)) {
        std::map<std::string, std::string, std::less<>> params;
        if (!match_path(route->path, req.path(), &params)) continue;
        if (route->method != req.method() && !(route->method == "GET" && req.method() == "HEAD")) continue;
        req.path_params = std::move(params);
        return route->handler(req);
      }
      if (auto* mount = std::get_if<MountEntry>(&entry)) {
        const std::string below = mount->prefix + "/";
        if (!req.path().starts_with(below)) continue;
        if (!get_like) return Response::detail(405, "Method Not Allowed");
        return serve_static(mount->dir, std::string_view(req.path()).substr(below.size()));
      }
      if (auto* fb = std::get_if<FallbackEntry>(&entry)) {
        if (get_like) return fb->handler(req);
      }
    }
    // Every path fits some entry for GET (the fallback), so what remains
    // is a method that nothing serves on this path.
    return Response::detail(405, "Method Not Allowed");
  } catch (const HttpError& e) {
    return Response::detail(e.status(), e.detail());
  } catch (const ValidationError& e) {
    return validation_response(e);
  } catch (const std::exception& e) {
    vx::logger.error("Unhandled error in " + req.method() + " " + req.path() + ": " + e.what());
    vx::logger.debug(vx::stack_trace());
    return Response::detail(500, "Internal Server Error");
  }
}

// ---------------------------------------------------------------- policy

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

// The answer of the request policy, or nothing when the request may go on
// to routing: a foreign Host, a state-changing request from a foreign page,
// and the cross-origin preflight are answered here.
std::optional<Response> policy_answer(const Request& req, int port, const std::string& own_origin) {
  if (!host_allowed(req.header("host"), port)) return Response::detail(400, "Invalid host header");
  const bool has_origin = req.has_header("origin");
  const std::string origin = req.header("origin");
  if (is_state_changing(req.method()) && has_origin && !origin_is_own(origin, port)) {
    return Response::detail(403, "Cross-origin request refused");
  }
  if (req.method() != "OPTIONS" || !has_origin || !req.has_header("access-control-request-method")) {
    return std::nullopt;
  }
  if (origin != own_origin) return Response::text("Disallowed CORS origin", "text/plain; charset=utf-8", 400);
  Response res = Response::text("OK", "text/plain; charset=utf-8");
  res.set_header("Access-Control-Allow-Methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
  res.set_header("Access-Control-Max-Age", "600");
  const std::string asked = req.header("access-control-request-headers");
  if (!asked.empty()) res.set_header("Access-Control-Allow-Headers", asked);
  return res;
}

// Reads the body into `req`: multipart parts as uploaded files, anything
// else as text. A refused request's body is read and dropped, so the
// connection stays usable.
void read_body(const httplib::Request& hreq, const httplib::ContentReader* reader, Request& req, bool keep) {
  if (!reader) {
    if (keep) req.body_ = hreq.body;
    return;
  }
  if (!hreq.is_multipart_form_data()) {
    (*reader)([&](const char* data, size_t len) {
      if (keep) req.body_.append(data, len);
      return true;
    });
    return;
  }
  (*reader)(
      [&](const httplib::MultipartFormData& part) {
        if (keep) req.files.push_back(std::make_unique<UploadedFile>(part.name, part.filename, part.content_type));
        return true;
      },
      [&](const char* data, size_t len) {
        if (keep && !req.files.empty()) req.files.back()->append(data, len);
        return true;
      });
}

void write_stream(Response& res, Request&& req, const Event* stop, httplib::Response& hres) {
  auto shared_req = std::make_shared<Request>(std::move(req));
  hres.set_chunked_content_provider(
      res.content_type, [body = std::move(res.stream_body), stop, shared_req](size_t, httplib::DataSink& sink) {
        SinkWriter writer(sink, stop, *shared_req);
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

void write_file(const Response& res, httplib::Response& hres) {
  std::error_code ec;
  const auto size = fs::file_size(*res.file_path, ec);
  if (ec) {
    hres.status = 404;
    hres.set_content(R"({"detail":"Not Found"})", "application/json");
    return;
  }
  auto in = std::make_shared<std::ifstream>(*res.file_path, std::ios::binary);
  hres.set_content_provider(static_cast<size_t>(size), res.content_type,
                            [in](size_t offset, size_t length, httplib::DataSink& sink) {
                              char buffer[64 * 1024];
                              in->clear();
                              in->seekg(static_cast<std::streamoff>(offset));
                              in->read(buffer, static_cast<std::streamsize>(std::min(length, sizeof buffer)));
                              const auto got = in->gcount();
                              if (got <= 0) return false;
                              return sink.write(buffer, static_cast<size_t>(got));
                            });
}

}  // namespace

struct Server::Impl {
  std::shared_ptr<const App> app;
  httplib::Server svr;
};

Server::Server(std::shared_ptr<const App> app, ServerOptions options)
    : impl_(std::make_unique<Impl>()), options_(std::move(options)) {
  impl_->app = std::move(app);
  auto& svr = impl_->svr;
  const int threads = options_.threads;
  svr.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  // Short keep-alive so a stop is not held up by idle browser connections.
  svr.set_keep_alive_max_count(1000);
  svr.set_keep_alive_timeout(2);
  // Headers and body go out in separate writes; without this each answer
  // waits for the client's delayed acknowledgement.
  svr.set_tcp_nodelay(true);

  auto handle = [this](const httplib::Request& hreq, httplib::Response& hres,
                       const httplib::ContentReader* reader) {
    Request req = to_request(hreq, options_.port);
    const std::string own = own_origin();
    std::optional<Response> refused = policy_answer(req, options_.port, own);
    read_body(hreq, reader, req, !refused);
    Response res = refused ? std::move(*refused) : impl_->app->dispatch(req);

    if (req.header("origin") == own) {
      res.set_header("Access-Control-Allow-Origin", own);
      res.set_header("Access-Control-Allow-Credentials", "true");
      res.set_header("Vary", "Origin");
    }
    hres.status = res.status;
    for (auto& [k, v] : res.headers) hres.set_header(k, v);
    if (res.stream_body) {
      write_stream(res, std::move(req), options_.stop, hres);
    } else if (res.file_path) {
      write_file(res, hres);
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
  // body too large) get the same JSON form as ours.
  svr.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& r) {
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
  if (options_.port != 0) return impl_->svr.bind_to_port(options_.host, options_.port);
  const int port = impl_->svr.bind_to_any_port(options_.host);
  if (port <= 0) return false;
  options_.port = port;
  return true;
}

void Server::serve() { impl_->svr.listen_after_bind(); }

void Server::stop() {
  if (impl_ && impl_->svr.is_running()) impl_->svr.stop();
}

std::string Server::own_origin() const { return "http://localhost:" + std::to_string(options_.port); }

}  // namespace vx::api::http
