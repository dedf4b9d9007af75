#pragma once
// One endpoint test's exchange: the request prepared as the endpoint's kind
// prepares it in a run (sample records of a write, the page of an extract,
// a one-record page of a count, the endpoint's parameters, a next-page
// address), sent once through the endpoint's low-level send, and the
// exchange shown: the request as sent, the reply pretty-printed and cut,
// and the reports that read the reply. No secret is shown: credential
// headers, parameters and body fields, and every current credential or
// fetched token wherever it stands, read "***REDACTED***".
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/adaptors/api/test_endpoint/messages.hpp"
#include "backend/core/value.hpp"
#include "backend/projects/variables.hpp"

namespace vx::adaptors::api {
class APIConnection;
struct Endpoint;
struct EndpointResponse;
}  // namespace vx::adaptors::api

namespace vx::adaptors::api::test_endpoint {

// The longest response body an answer shows, in characters (code points),
// and what follows a cut one.
inline constexpr std::size_t RESPONSE_BODY_LIMIT = 10'000'000;
inline constexpr std::string_view TRUNCATION_MARKER = "\n\n... [truncated at 10MB]";

// Sends the endpoint's request on `connection` (entered for the send only)
// and builds the answer; `stop_check` is watched while the exchange runs
// and stops it by throwing. Handles no failure: a preparation, send or
// capture failure passes to the caller.
[[nodiscard]] test_endpoint::TestEndpointResponse execute_and_capture(
    const Endpoint& endpoint, APIConnection& connection, std::vector<projects::VariablePtr> variables,
    const test_endpoint::TestEndpointRequest& request, const std::function<void()>& stop_check = {});

// "json", "xml" or "text" by the response's type.
[[nodiscard]] std::string determine_content_type(const EndpointResponse& response);
// The text pretty-printed where it is a JSON or an XML document, else as
// it is.
[[nodiscard]] std::string try_pretty_format_string(const std::string& text);
// A reply body for display: its parsed JSON object or array indented,
// else the text as an XML document indented, else the text.
[[nodiscard]] std::string pretty_format_body(const std::string& text, const Value& json_obj);
// The first RESPONSE_BODY_LIMIT characters and the marker, for a longer
// body; the body itself otherwise.
[[nodiscard]] std::string cut_response_body(std::string body);

// Headers as an answer shows them: credential headers (Authorization,
// Proxy-Authorization, Cookie, Set-Cookie and every name that is a
// credential key) as "***REDACTED***", the rest as text with every secret
// masked; names as they are.
[[nodiscard]] test_endpoint::NamedList<std::string> shown_headers(const Value& headers,
                                                                     const std::vector<std::string>& secrets);

}  // namespace vx::adaptors::api::test_endpoint
