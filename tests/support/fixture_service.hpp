#pragma once
// An HTTP(S) service inside the test process for the faults no real service
// shows on demand: throttling with Retry-After, answers that are late, slow,
// cut short or reset, a port that refuses, redirects to another host,
// malformed or unusual bodies of any size, multipart uploads, and HTTPS from
// a certificate authority made at start (and a certificate for the wrong
// host).
//
// Two hosts on loopback, each on a free port: `primary` on 127.0.0.1 and
// `other` on 127.0.0.2, so a redirect really leaves for another host. A test
// gives each host the routes it needs; every request is kept in its host's
// journal, answered or not.
//
//   FixtureService service;
//   service.route("GET", "/items", {FixtureAnswer::retry_after(429, "2"),
//                                   FixtureAnswer::json(R"([{"id": 1}])")});
//   ... call service.url(FixtureHost::primary, "/items") twice ...
//   EXPECT_EQ(service.journal().size(), 2u);
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace vx::test {

enum class FixtureHost { primary, other };

using FixtureHeaders = std::vector<std::pair<std::string, std::string>>;

// What a route answers to one request.
struct FixtureAnswer {
  int status = 200;
  FixtureHeaders headers;
  std::string content_type = "application/json";
  std::string body;
  // Above 0: the body is this many bytes of a fixed pattern (see
  // fixture_pattern), made while it is sent, so any size costs no memory.
  std::uint64_t generated_size = 0;
  // Waits this long before the status line goes out.
  std::chrono::milliseconds header_delay{0};
  // Above 0: the body goes out in pieces of this size, each after the first
  // waiting `chunk_delay`.
  std::size_t chunk_size = 0;
  std::chrono::milliseconds chunk_delay{0};
  // Content-Length still declares the whole body, but the connection is
  // closed after this many bytes of it.
  std::optional<std::uint64_t> cut_after;
  // No answer at all: the connection is dropped with a TCP reset.
  bool reset = false;

  static FixtureAnswer json(std::string body, int status = 200);
  // `content_type` may carry a charset, e.g. "application/xml; charset=ISO-8859-1".
  static FixtureAnswer text(std::string body, std::string content_type);
  // `when` is the Retry-After value: seconds or an HTTP date.
  static FixtureAnswer retry_after(int status, std::string when);
  static FixtureAnswer redirect(std::string location, int status = 302);
  static FixtureAnswer of_size(std::uint64_t bytes, std::string content_type = "application/octet-stream");
};

// `n` bytes of the generated body pattern from `offset` on.
[[nodiscard]] std::string fixture_pattern(std::uint64_t offset, std::size_t n);

// Bodies a careful client must refuse or handle with care.
namespace fixture_bodies {
inline constexpr std::string_view malformed_json = R"({"items": [{"id": 1}, {"id": 2)";
inline constexpr std::string_view malformed_xml = "<items><item id=\"1\">one</item><item>";
// An external entity that a parser which loads entities would fill from a
// local file.
inline constexpr std::string_view xml_with_dtd =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE items [<!ENTITY secret SYSTEM \"file:///etc/hostname\">]>\n"
    "<items><item>&secret;</item></items>";
// Declares ISO-8859-1 and holds "José" in it (0xE9), which is not UTF-8.
inline constexpr std::string_view latin1_xml =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<name>Jos\xE9</name>";
}  // namespace fixture_bodies

struct FixturePart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

// One request as it arrived.
struct FixtureRequest {
  std::string scheme;        // "http" or "https"
  std::string method;
  std::string target;        // path and query, as sent
  std::string request_line;  // "GET /items?page=2 HTTP/1.1"
  FixtureHeaders headers;
  std::string body;                // empty for multipart/form-data: see parts
  std::vector<FixturePart> parts;  // the parts of a multipart/form-data body
  std::chrono::system_clock::time_point time;

  // The first value of header `name` (any case), "" when absent.
  [[nodiscard]] std::string header(std::string_view name) const;
};

class FixtureService {
 public:
  struct Options {
    // Also serve HTTPS on 127.0.0.1 (and a server whose certificate names
    // another host), from a certificate authority made at start.
    bool https = false;
    // Further DNS names on the HTTPS certificate, for a client that reaches
    // 127.0.0.1 under a real host name (curl's CONNECT_TO).
    std::vector<std::string> https_names{};
  };
  using Handler = std::function<FixtureAnswer(const FixtureRequest&)>;

  FixtureService();
  explicit FixtureService(Options options);
  ~FixtureService();
  FixtureService(const FixtureService&) = delete;
  FixtureService& operator=(const FixtureService&) = delete;

  // Answers `method` `path` (the path without its query) on `host` with
  // `answers` in turn, the last one again for every later request. A request
  // without a route gets 404.
  void route(FixtureHost host, const std::string& method, const std::string& path,
             std::vector<FixtureAnswer> answers);
  void route(const std::string& method, const std::string& path, std::vector<FixtureAnswer> answers) {
    route(FixtureHost::primary, method, path, std::move(answers));
  }
  // Answers with what `handler` makes of each request.
  void route(FixtureHost host, const std::string& method, const std::string& path, Handler handler);

  // Answers every request on `host` that no route takes (instead of 404):
  // for a stand-in service whose paths carry ids.
  void fallback(FixtureHost host, Handler handler);

  // The HTTPS port (see https_url).
  [[nodiscard]] int https_port() const;

  // "http://127.0.0.1:PORT" + path (primary) or "http://127.0.0.2:PORT" + path.
  [[nodiscard]] std::string url(FixtureHost host = FixtureHost::primary, const std::string& path = "") const;
  // HTTPS on 127.0.0.1 with a certificate for 127.0.0.1 and localhost, from
  // the primary host's routes and into its journal.
  [[nodiscard]] std::string https_url(const std::string& path = "") const;
  // HTTPS on 127.0.0.1 with a certificate from the same authority that
  // names only another host.
  [[nodiscard]] std::string wrong_host_https_url(const std::string& path = "") const;
  // A port of 127.0.0.1 that refuses connections: held bound, never listening.
  [[nodiscard]] std::string refused_url(const std::string& path = "") const;
  // The authority's certificate as PEM, and a file holding it (for CA bundles).
  [[nodiscard]] const std::string& ca_pem() const { return ca_pem_; }
  [[nodiscard]] const std::filesystem::path& ca_file() const { return ca_file_; }

  [[nodiscard]] std::vector<FixtureRequest> journal(FixtureHost host = FixtureHost::primary) const;
  // The most requests that host was answering at one time.
  [[nodiscard]] int peak_in_flight(FixtureHost host = FixtureHost::primary) const;
  // The requests that host is answering now: an answer ends when it is
  // sent, or when its client has closed the connection while it went out.
  [[nodiscard]] int in_flight(FixtureHost host = FixtureHost::primary) const;

 private:
  struct Route {
    std::vector<FixtureAnswer> answers;
    std::size_t next = 0;
    Handler handler;
  };
  struct Listener {
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = 0;
  };
  struct HostState {
    std::vector<FixtureRequest> journal;
    int in_flight = 0;
    int peak = 0;
  };
  class InFlight;

  void start(Listener& listener, const std::string& address, FixtureHost host, const std::string& scheme);
  void serve(FixtureHost host, const std::string& scheme, const httplib::Request& req, httplib::Response& res);
  FixtureAnswer answer_for(FixtureHost host, const std::string& path, const FixtureRequest& request);
  // Waits `duration`, or less when the service stops; false when it stopped.
  bool pause(std::chrono::milliseconds duration);
  void start_https(const std::vector<std::string>& extra_names);

  mutable std::mutex mutex_;
  std::map<std::tuple<FixtureHost, std::string, std::string>, Route> routes_;
  Handler fallbacks_[2];
  HostState hosts_[2];

  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;

  Listener http_[2];
  Listener https_;
  Listener wrong_host_;
  int refused_socket_ = -1;
  int refused_port_ = 0;
  std::filesystem::path temp_dir_;
  std::filesystem::path ca_file_;
  std::string ca_pem_;
};

}  // namespace vx::test
