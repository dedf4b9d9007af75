#include "backend/adaptors/api/endpoints.hpp"

#include <utility>

#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/credentials.hpp"
#include "backend/adaptors/api/endpoint_response/endpoint_response.hpp"
#include "backend/adaptors/api/endpoints/schema_parts.hpp"
#include "backend/adaptors/connection.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/utf8.hpp"
#include "backend/data_model/unicode_text.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/util/utils.hpp"

namespace vx::adaptors::api {

using projects::ValueOrFormula;

namespace {

// The body text shown when a failed response names no errors.
constexpr std::size_t kMaxErrorTextChars = 10000;

}  // namespace

Endpoint::Endpoint()
    : id(id_generator()),
      url(ValueOrFormula::constant(Value(""))),
      error_path(schema_parts::expression("")),
      success_condition(schema_parts::expression(schema_parts::kDefaultSuccessCondition)) {}

Endpoint::~Endpoint() = default;
Endpoint::Endpoint(const Endpoint&) = default;
Endpoint& Endpoint::operator=(const Endpoint&) = default;
Endpoint::Endpoint(Endpoint&&) noexcept = default;
Endpoint& Endpoint::operator=(Endpoint&&) noexcept = default;

const VariableCatalogue& Endpoint::variable_info() const {
  static const VariableCatalogue catalogue{&VAR_TYPE, &VAR_JSON};
  return catalogue;
}

std::vector<std::string> Endpoint::variable_names() const { return catalogue_names(variable_info()); }

LoggedRequestParts Endpoint::sanitize_endpoint_info(const Value& params, const Value& data,
                                                    const Value& headers) const {
  if (!headers.is_map()) return {params, data, headers};
  auto copy = std::make_shared<ValueMap>(headers.as_map());
  for (const auto& [key, value] : headers.as_map()) {
    if (key.is_string() && unicode::lower(key.as_string()) == "authorization") {
      copy->set(key, Value(masked_authorization(value, REDACTED)));
    }
  }
  return {params, data, Value(std::move(copy))};
}

std::string Endpoint::log_response_errors(const EndpointResponse& response, Logging* log) {
  const auto* api = dynamic_cast<const APIConnection*>(response.connection);
  std::string text;
  if (!response.errors.empty()) {
    std::vector<Value> items(response.errors.begin(), response.errors.end());
    text = py_repr(Value::list(std::move(items)));
  } else {
    // Masked before it is cut, so no credential keeps its first characters.
    const std::string whole = api != nullptr ? api->mask_credentials(response.text.str()) : response.text.str();
    text = std::string(utf8::first_code_points(whole, kMaxErrorTextChars));
  }
  // Which request failed and how: the body only when the text is not the
  // body already.
  if (const std::string reply = reply_summary(response, !response.errors.empty()); !reply.empty()) {
    text += " (" + reply + ")";
  }
  // A service may echo a credential back in its answer, in the error and
  // in the whole answer alike.
  if (api != nullptr) text = api->mask_credentials(std::move(text));
  // Without a log of the caller's the lines go to the application log, so
  // the response's error is never lost.
  Logging& out = log != nullptr ? *log : logger.get();
  out.error("Error making endpoint request: " + text);
  if (response.response_type != ResponseType::OTHER) {
    std::string whole = "Full response: " + response.pretty();
    out.info(api != nullptr ? api->mask_credentials(std::move(whole)) : whole);
  }
  return text;
}

std::set<std::string> Endpoint::url_variables() const {
  std::set<std::string> names;
  if (!url.value.is_string()) return names;
  std::string_view s = url.value.as_string();
  while (s.find('<') != std::string_view::npos && s.find('>') != std::string_view::npos) {
    const std::size_t left = s.find('<');
    const std::size_t close = s.substr(left).find('>');
    if (close == std::string_view::npos) break;  // the only ">" is before the first "<"
    const std::size_t right = left + close;
    std::string_view name = s.substr(left + 1, right - left - 1);
    // Of nested placeholders only the innermost name counts.
    if (const std::size_t inner = name.rfind('<'); inner != std::string_view::npos) name = name.substr(inner + 1);
    names.emplace(name);
    s = s.substr(right + 1);
  }
  return names;
}

std::string Endpoint::method_and_url() const {
  return method + "  " + (url.is_formula() ? *url.assignment : py_str(url.value));
}

void Endpoint::prepare_input(ValueMap& input) const {
  // Older files stored the URL as plain text.
  if (Value* stored = input.find("url"); stored != nullptr && stored->is_string()) {
    *stored = ValueOrFormula::constant(*stored).to_json();
  }
}

void Endpoint::post_init() {}

}  // namespace vx::adaptors::api

namespace vx::adaptors::api {

bool is_http_method(std::string_view method) noexcept {
  for (std::string_view m : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    if (m == method) return true;
  }
  return false;
}

std::optional<std::string> http_method_problem(const Value& method) {
  if (method.is_none() || (method.is_string() && is_http_method(method.as_string()))) return std::nullopt;
  return std::string("Input should be 'GET', 'POST', 'PUT', 'PATCH' or 'DELETE'");
}

EndpointConnection* endpoints_of(Connection& connection) noexcept {
  return dynamic_cast<EndpointConnection*>(&connection);
}

}  // namespace vx::adaptors::api
