#pragma once
// What an adaptor script's `execute(context)` receives. The context itself
// is a Python object (the ScriptContext class, built per call by the
// script action and described to script authors by the templates); this
// header holds the C++ side of its connection: `context.connection` stands
// for a ScriptConnection, whose `request` coroutine sends each request
// through `script_request` with the GIL released: on a pool thread, so
// `asyncio.gather` overlaps them, or on the loop thread itself when nothing
// else of the script is ready to run.
//
// The REST connection implements ScriptConnection with its own client,
// authentication, retries and masking; a test stands in any connection.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/core/value.hpp"
#include "backend/core/value_map.hpp"

namespace vx::adaptors::api {

// One request of a script, as `context.connection.request` got it.
struct ScriptHttpRequest {
  std::string method;  // upper case
  std::string url;     // relative to the connection's api_root, or absolute
  Value params;        // None or a dict of query parameters
  Value data;          // None; a dict or list sent as JSON; text or bytes sent as the raw body
  Value headers;       // None or a dict, merged over the authentication headers
  Value files;         // None or a dict of multipart parts: name -> (file name, content, MIME type)
  std::optional<double> timeout;  // seconds; none: the connection's default
  bool raise_on_error = true;
  // True once the script no longer waits for the answer (it was stopped or
  // ran out of time): a transfer still under way may give up.
  std::function<bool()> abandoned;
};

struct ScriptHttpResponse {
  long status_code = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class ScriptConnection {
 public:
  virtual ~ScriptConnection() = default;

  // Sends one request and returns the answer. Called on any thread, any
  // number at once, without the GIL. With `raise_on_error` an answer
  // outside 200-299 throws ScriptExecutionError (script_http_error).
  virtual ScriptHttpResponse script_request(const ScriptHttpRequest& request) = 0;
  // `context.connection.connection_details` and `.variable_dictionary`.
  [[nodiscard]] virtual ValueMap script_connection_details() const = 0;
  [[nodiscard]] virtual ValueMap script_variable_dictionary() const = 0;
  // `text` with every credential the connection holds masked, in each form
  // a text may carry it in: what the connection's own log lines go
  // through, and so each line a script logs, prints or raises.
  [[nodiscard]] virtual std::string mask_credentials(std::string text) const = 0;
  // The credentials mask_credentials masks now, for masking them together
  // with other connections' (what a thread prints that several running
  // scripts may have started) and after the call has ended (what a thread
  // prints that outlived its script), with CurrentCredentials::kMask.
  [[nodiscard]] virtual std::vector<std::string> credential_values() const = 0;
};

}  // namespace vx::adaptors::api
