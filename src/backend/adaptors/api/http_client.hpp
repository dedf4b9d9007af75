#pragma once
// The HTTP client of a REST connection: one libcurl multi handle, run by
// whichever waiting caller holds it (a lone caller moves its own transfer on
// its own thread). Callers block on their own transfer; many callers share
// the client, its pool of kept-alive connections and its HTTP/2 streams.
//
//   HttpClient client(settings);
//   RequestArguments args{.method = "GET", .url = "https://example.test/items"};
//   args.timeout = 30;
//   HttpReply reply = client.send(args, stop_check);
//
// Redirects are never followed (a 3xx comes back as it is); only http and
// https URLs are sent. Time-outs apply per phase: connecting, inactivity (no
// bytes moving either way) and waiting for one of the pool's connections.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backend/adaptors/api/endpoint_response/http_response.hpp"
#include "backend/core/value.hpp"

namespace vx::adaptors::api {

// Called while a transfer runs and while the caller waits for it, at least
// every 50 ms: true asks for a stop (the transfer is abandoned and the
// caller gets RequestStopped); an exception ends the transfer and reaches
// the caller.
using RetryStopCheck = std::function<bool()>;

// The named arguments of one request, as the endpoint layer hands them over
// and as the response record keeps them. A none member is not given.
struct RequestArguments {
  std::string method = "GET";
  std::string url;
  Value params{};   // map: appended to the query string (a list value repeats the key)
  Value content{};  // text or bytes: the raw body
  Value data{};     // map: form fields (URL-encoded, or multipart with files)
  Value json{};     // any value: a JSON body
  Value headers{};  // map from name to text
  // map from field name to [file name, bytes, media type] (or bytes alone):
  // the file parts of a multipart body
  Value files{};
  // Seconds, applied to each phase separately (within the client's deadline
  // for the whole exchange); none: 5 s.
  std::optional<double> timeout{};
  // Sent at most once: when a kept-alive connection closes without a word
  // after taking the request, it is not sent again on a new one (libcurl
  // would) but fails with UnansweredWriteError.
  bool send_once = false;
};

// What came back of one exchange, fully received.
struct HttpReply {
  std::string url;  // the URL as sent, query string included
  std::int64_t status_code = 0;
  Headers headers;  // of the final reply, in received order
  std::string content;
  std::string http_version;  // "1.1", "2"
};

struct HttpClientSettings {
  std::string connection_name;  // for log lines only
  bool verify_ssl = true;
  // A CA bundle of the caller's own; none: the installation's combined
  // bundle as it is at each request (the default authorities when it has
  // no custom ones).
  std::optional<std::filesystem::path> ca_bundle;
  // "scheme://host:port", never with credentials; none: the process
  // environment's proxy settings apply.
  std::optional<std::string> proxy_url;
  std::optional<std::string> proxy_username;  // handed to libcurl as options only
  std::optional<std::string> proxy_password;
  std::size_t max_connections = 100;
  std::size_t max_keepalive = 20;
  long keepalive_seconds = 5;
  // The size bound of one reply body; 0: the installation's
  // (VX_MAX_REST_RESPONSE_BYTES, 256 MiB).
  std::uint64_t max_response_bytes = 0;
  // The longest one exchange may take from start to end, however steadily
  // its bytes move; 0: the installation's (VX_MAX_REST_REQUEST_SECONDS,
  // 600 s).
  std::uint64_t max_request_seconds = 0;
};

class HttpClient {
 public:
  // Throws HttpTransportError when libcurl refuses the settings (an
  // unsupported proxy scheme).
  explicit HttpClient(HttpClientSettings settings);
  ~HttpClient();  // close()
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and blocks until its reply is fully received. Throws
  // HttpTimeoutError, ConnectionDroppedError, HttpTransportError,
  // ResponseTooLargeError, vx::ValueError for arguments it cannot send, and
  // whatever `stop_check` throws; a stop check giving true throws
  // RequestStopped.
  [[nodiscard]] HttpReply send(const RequestArguments& arguments, const RetryStopCheck& stop_check = {});

  // Ends every transfer still running (their callers get HttpTransportError
  // "The HTTP client was closed.") and closes the pooled connections.
  // Idempotent.
  void close();
  [[nodiscard]] bool closed() const noexcept;

  [[nodiscard]] const HttpClientSettings& settings() const noexcept { return settings_; }

 private:
  struct Impl;
  HttpClientSettings settings_;
  std::unique_ptr<Impl> impl_;
};

using HttpClientPtr = std::shared_ptr<HttpClient>;

// The URL with `params` appended to its query string, as the client sends
// it (form encoding; a list value repeats its key).
[[nodiscard]] std::string url_with_params(const std::string& url, const Value& params);

}  // namespace vx::adaptors::api
