#pragma once
// Our HTTP layer: requests, responses, routers and the error guard that every
// API router is written on. The socket work is cpp-httplib's, kept out of
// this header (see server.hpp).
//
// Declaring routes:
//
//   http::Router router("/certificates", "certificates");
//   router.get("", [](http::Request&) { return http::Response::json(list_as_value()); });
//   router.del("/{filename}", [](http::Request& req) {
//     return http::guard("deleting certificate", [&] {
//       remove(req.path_param("filename"));
//       return http::Response::json(http::object({{"success", true}}));
//     });
//   });
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/core/errors.hpp"
#include "backend/core/value.hpp"

namespace vx::model {
class JsonSchemaBuilder;
}

namespace vx::api::http {

// JSON values are vx::Value; these build them in order: object({{"a", 1}}).
[[nodiscard]] Value object(std::initializer_list<std::pair<std::string_view, Value>> members);
[[nodiscard]] Value array(std::vector<Value> items = {});

// An error answered as {"detail": detail} with its status, as is.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, std::string detail)
      : std::runtime_error(detail), status_(status), detail_(std::move(detail)) {}
  [[nodiscard]] int status() const noexcept { return status_; }
  [[nodiscard]] const std::string& detail() const noexcept { return detail_; }

 private:
  int status_;
  std::string detail_;
};

// One entry of a 422 answer: where (["query", "last_n"]), what, and its type.
struct ValidationIssue {
  std::vector<std::string> loc;
  std::string msg;
  std::string type;
};

// Refused request input: 422 {"detail": [{"loc": [...], "msg": ..., "type": ...}]}.
class ValidationError : public std::runtime_error {
 public:
  explicit ValidationError(std::vector<ValidationIssue> issues);
  [[nodiscard]] const std::vector<ValidationIssue>& issues() const noexcept { return issues_; }

 private:
  std::vector<ValidationIssue> issues_;
};

// A part of a multipart form. Small parts stay in memory; large ones are
// written to a temporary file as they arrive, removed with the request.
class UploadedFile {
 public:
  UploadedFile(std::string field, std::string filename, std::string content_type);
  ~UploadedFile();
  UploadedFile(const UploadedFile&) = delete;
  UploadedFile& operator=(const UploadedFile&) = delete;

  [[nodiscard]] const std::string& field() const noexcept { return field_; }
  [[nodiscard]] const std::string& filename() const noexcept { return filename_; }
  [[nodiscard]] const std::string& content_type() const noexcept { return content_type_; }
  [[nodiscard]] std::uint64_t size() const noexcept { return size_; }
  // The whole content, read into memory.
  [[nodiscard]] std::string read_all() const;
  // The content's file, written out first when it is still in memory.
  [[nodiscard]] std::filesystem::path path();

  void append(const char* data, std::size_t len);
  static constexpr std::size_t kMemoryLimit = 1 << 20;

 private:
  std::string field_, filename_, content_type_;
  std::string memory_;
  std::filesystem::path spill_;
  std::uint64_t size_ = 0;
};

class Request {
 public:
  using Params = std::vector<std::pair<std::string, std::string>>;

  Request(std::string method, std::string path, Params query,
          std::multimap<std::string, std::string, std::less<>> headers);

  [[nodiscard]] const std::string& method() const noexcept { return method_; }
  [[nodiscard]] const std::string& path() const noexcept { return path_; }
  // A header's value (names compare case-insensitively), empty when absent.
  [[nodiscard]] std::string header(std::string_view name) const;
  [[nodiscard]] bool has_header(std::string_view name) const;
  [[nodiscard]] std::size_t header_count(std::string_view name) const;

  // A `{name}` segment of the route's path; one holding a NUL character
  // raises a ValidationError (422) naming it.
  [[nodiscard]] const std::string& path_param(std::string_view name) const;

  // Query parameters. A repeated name gives a list; the single forms take
  // the last value given, as the API layer always did. A value that does
  // not convert raises a ValidationError (422) naming the parameter.
  [[nodiscard]] std::optional<std::string> query(std::string_view name) const;
  [[nodiscard]] std::string query_required(std::string_view name) const;
  [[nodiscard]] std::vector<std::string> query_list(std::string_view name) const;
  [[nodiscard]] std::optional<std::int64_t> query_int(std::string_view name) const;
  // true/false, 1/0, yes/no, on/off, any letter case.
  [[nodiscard]] std::optional<bool> query_bool(std::string_view name) const;
  [[nodiscard]] bool query_bool(std::string_view name, bool fallback) const;
  // The names the handler asked for through the accessors above, each once,
  // in the order first asked: what its route must declare.
  [[nodiscard]] const std::vector<std::string>& query_names_read() const noexcept { return query_names_read_; }

  [[nodiscard]] const std::string& body() const noexcept { return body_; }
  // The body as JSON: 422 "Field required" at ["body"] when the request
  // carries no body at all (whatever its Content-Type says); otherwise 415
  // unless sent as application/json, a missing Content-Type included, and
  // 422 when malformed (nested too deep included). Its bytes are read as
  // json_bytes_to_utf8 reads them.
  [[nodiscard]] Value json() const;

  // Multipart form parts; `file_required` answers 422 when the part is missing.
  [[nodiscard]] UploadedFile* file(std::string_view field) const;
  [[nodiscard]] UploadedFile& file_required(std::string_view field) const;
  [[nodiscard]] std::optional<std::string> form(std::string_view field) const;

  // Filled in by the server.
  std::map<std::string, std::string, std::less<>> path_params;
  std::string body_;
  std::vector<std::unique_ptr<UploadedFile>> files;
  // How many body bytes the request brought: its declared length, or what
  // arrived when it came chunked.
  std::uint64_t body_bytes = 0;
  std::string remote_addr;
  int remote_port = -1;
  int local_port = -1;

 private:
  void note_query_read(std::string_view name) const;

  std::string method_, path_;
  Params query_;
  // Asked for by the one thread that serves the request.
  mutable std::vector<std::string> query_names_read_;
  std::multimap<std::string, std::string, std::less<>> headers_;
};

// JSON bytes as UTF-8 text, the encoding told by the first bytes: UTF-8
// (a byte-order mark skipped), or UTF-16 or UTF-32 (by their mark, or
// without one by the zero bytes among the first four). Lone surrogates
// pass; a truncated unit or a code point beyond U+10FFFF is a ValueError.
[[nodiscard]] std::string json_bytes_to_utf8(std::string_view bytes);

class StreamWriter;
using StreamBody = std::function<void(StreamWriter&)>;

class Response {
 public:
  Response() = default;

  // Compact JSON (",", ":"), non-ASCII kept as UTF-8.
  static Response json(const Value& value, int status = 200);
  // Already-serialised JSON text.
  static Response json_text(std::string body, int status = 200);
  static Response text(std::string body, std::string content_type, int status = 200);
  static Response detail(int status, std::string_view detail);
  // A file sent from disk in pieces; `download_name` makes it an attachment.
  static Response file(std::filesystem::path path, std::string content_type,
                       std::optional<std::string> download_name = std::nullopt);
  // Bytes held in memory, sent as an attachment named `download_name`.
  static Response attachment(std::string body, std::string content_type, std::string_view download_name);
  // A body produced while it is sent (chunked). The writer tells the body
  // when to stop: the client went away or the server is stopping.
  static Response stream(std::string content_type, StreamBody body);
  static Response event_stream(StreamBody body);

  Response& set_header(std::string name, std::string value);

  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::filesystem::path> file_path;
  StreamBody stream_body;
};

// Handed to a streamed body. `send` returns false once the client is gone;
// `wait` sleeps up to `timeout` and returns false when the stream should end
// (the server is stopping or the client disconnected).
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  virtual bool send(std::string_view data) = 0;
  virtual bool wait(std::chrono::milliseconds timeout) = 0;
  // One server-sent event: "data: <text>\n\n".
  bool event(std::string_view data);
};

using Handler = std::function<Response(Request&)>;

// The client of a request closed its connection before the answer was
// ready, so the work done only for that answer stops. A cancellation: the
// catch-alls that let cancellations pass let this pass too, and the server
// logs it as a stop, not as a failure.
class ClientGone : public ExecutionCancelled {
 public:
  ClientGone() : ExecutionCancelled("The client closed its connection before the answer was ready.") {}
};

// A stop check for the work of the request this thread is serving: throws
// ClientGone once its client has closed the connection, or once the request
// has been answered (work left running for it then has nobody to serve).
// Safe to call from any thread and cheap: the socket is looked at no more
// often than every 150 ms. A request that is not served from a socket
// (Server::answer_bytes) or a thread that serves none gets a check that
// never stops. A client that half-closes its side after sending counts as
// gone, as no HTTP client we serve does that and then waits.
[[nodiscard]] std::function<void()> client_stop_check();

// The JSON Schema of a body or an answer, written through the builder (the
// models it names become components): route_doc.hpp has the usual ones.
using SchemaOf = Value (*)(model::JsonSchemaBuilder&);

// A query parameter as the handler reads it.
struct QueryParam {
  enum class Type { String, Integer, Boolean, StringList };
  std::string name;
  Type type = Type::String;
  bool required = false;
  Value default_value = {};  // none: no default
  std::vector<std::string> choices = {};
  std::string description = {};
  // What the route checks beyond the type, as JSON Schema keywords
  // ({"minimum": 0}, {"pattern": ...}); none when it checks nothing more.
  Value keywords = {};
};

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  bool file = true;      // an uploaded file, else a text field
  bool required = true;
  bool repeated = false;  // several parts of this name
  std::string description = {};
};

// What the API description says of a route, given where the route is
// registered so that no route goes undescribed.
struct RouteDoc {
  std::string summary;
  std::string description = {};
  std::vector<QueryParam> query = {};
  SchemaOf body = nullptr;  // an application/json body
  bool body_optional = false;
  std::vector<FormPart> form = {};
  SchemaOf answer = nullptr;  // the application/json answer
  std::string answer_type = {};  // the answer's content type when it is not JSON
  int status = 200;
  bool in_schema = true;  // false for the description's own pages
  // The statuses the route's handler answers besides its success, each
  // with the error body {"detail": ...}: its refusals (400, 409), its
  // designed failures (500), a result not ready yet (202). What every
  // route of a kind can answer is added by the description itself: 404
  // under /api, 422 for a route that takes input, 413 and 415 for bodies,
  // 403 and 414 everywhere.
  std::vector<int> refusals = {};
};

struct Route {
  std::string method;
  std::string path;
  Handler handler;
  std::vector<std::string> tags;
  RouteDoc doc;
};

// An ordered list of routes under a prefix. Paths use `{name}` for one
// segment. Including a router copies its routes below this router's prefix.
class Router {
 public:
  explicit Router(std::string prefix = "", std::string tag = "");

  Router& get(std::string path, Handler handler, RouteDoc doc);
  Router& post(std::string path, Handler handler, RouteDoc doc);
  Router& put(std::string path, Handler handler, RouteDoc doc);
  Router& patch(std::string path, Handler handler, RouteDoc doc);
  Router& del(std::string path, Handler handler, RouteDoc doc);
  Router& add(std::string method, std::string path, Handler handler, RouteDoc doc);
  Router& include(const Router& other);

  [[nodiscard]] const std::vector<Route>& routes() const noexcept { return routes_; }
  [[nodiscard]] const std::string& prefix() const noexcept { return prefix_; }

 private:
  std::string prefix_;
  std::string tag_;
  std::vector<Route> routes_;
};

// The Content-Disposition value of a download: `attachment; filename="…"`
// when percent-encoding leaves the name unchanged, else
// `attachment; filename*=utf-8''<percent-encoded name>`, so quotes, line
// breaks and non-ASCII letters never reach the header raw.
[[nodiscard]] std::string content_disposition(std::string_view filename);

// The Content-Disposition of a file download meant for people and scripts:
// a name of printable ASCII without a quote or backslash travels plainly
// quoted (`attachment; filename="my file.txt"`), as they read it most simply;
// any other name in the percent-encoded form above.
[[nodiscard]] std::string download_disposition(std::string_view filename);

// Does `pattern` ("/logs/{name}") match `path`? Fills the `{name}` values.
bool match_path(std::string_view pattern, std::string_view path,
                std::map<std::string, std::string, std::less<>>* params);

// The one error guard of API handlers. HttpError and ValidationError pass
// through; vx::NotFound answers 404 and vx::FileExists 409 with the error's
// message; with `value_error_status` set, vx::ValueError answers that status
// with its message. Those refusals are not logged. Anything else logs
// "Error <doing>: <e>" at error level and the stack at debug level, and
// answers `status` with the same text as detail.
//
// Routers whose every failure is one answer of their own set
// `catch_http_errors` (an HttpError is then a failure like any other, its
// text "<status>: <detail>") and `map_known_errors` false (NotFound and
// FileExists too). `detail` builds the answer's text from the logged line and
// the bare message (default: the line); `scrub` rewrites the message before
// it is logged or answered (masking secrets).
struct GuardOptions {
  int status = 500;
  int value_error_status = 0;
  bool catch_http_errors = false;
  bool map_known_errors = true;
  bool stack_trace = true;
  std::function<std::string(const std::string& line, const std::string& message)> detail = {};
  std::function<std::string(std::string)> scrub = {};
};
[[nodiscard]] Response answer_failure(std::string_view doing, const GuardOptions& options);
// The options of a route whose every failure, an HTTP error included, is
// logged and answered with `status`.
[[nodiscard]] GuardOptions every_failure_as(int status);

template <class Body>
Response guard(std::string_view doing, Body&& body, GuardOptions options = {}) {
  try {
    return body();
  } catch (...) {
    return answer_failure(doing, options);
  }
}

}  // namespace vx::api::http
