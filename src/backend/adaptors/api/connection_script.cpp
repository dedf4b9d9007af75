// The REST connection as a script's connection: one raw request of an
// adaptor script, on the connection's shared client, with its credentials
// laid over the script's headers and through the same host rule and
// masking as every endpoint request.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <utility>

#include "backend/adaptors/api/authentication/applier.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/exceptions.hpp"
#include "backend/adaptors/api/url_reference.hpp"
#include "backend/adaptors/api/retry.hpp"
#include "backend/adaptors/api/script_errors.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/value_map.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/projects/variables.hpp"

namespace vx::adaptors::api {

namespace {

projects::VariablePtr text_variable(std::string name, Value value) {
  projects::VariableInit init;
  init.name = std::move(name);
  init.data_type = projects::variable_type("string");
  init.value = std::move(value);
  return projects::Variable::make(std::move(init));
}

bool non_empty_map(const Value& v) { return v.is_map() && !v.as_map().empty(); }

}  // namespace

std::string APIConnection::resolve_script_url(std::string_view url) const {
  if (auto absolute = absolute_web_address(url)) return std::move(*absolute);
  while (url.starts_with('/')) url.remove_prefix(1);
  return api_root() + std::string(url);
}

Value APIConnection::credential_headers() const {
  try {
    const RequestState state = request_state();
    std::vector<projects::VariablePtr> variables{text_variable("api_root", Value(api_root()))};
    for (const auto& [key, value] : state.variable_dictionary) {
      const std::string variable_name = key.is_string() ? key.as_string() : py_str(key);
      if (variable_name != "api_root") variables.push_back(text_variable(variable_name, value));
    }
    const Value details = state.endpoint_info.extract(variables);
    if (const Value* headers = details.is_map() ? details.as_map().find(std::string_view("headers")) : nullptr;
        headers != nullptr && headers->is_map()) {
      return *headers;
    }
  } catch (const Error&) {
    // Headers that cannot be built leave the request without credentials
    // rather than failing the script.
  }
  return Value::map();
}

ScriptHttpResponse APIConnection::script_request(const ScriptHttpRequest& request) {
  if (!session()) {
    throw ConnectionError(
        "Connection session is not active. Ensure the connection context manager is entered before making requests.");
  }
  const RetryStopCheck stop_check = [abandoned = request.abandoned] { return abandoned && abandoned(); };
  const auto auth = applier();
  std::optional<std::string> sent_token;
  std::string url;
  Logging& log = logger.get();
  RetryStrategy strategy = *default_retry_strategy;
  if (request.timeout && *request.timeout > 0) {
    strategy.timeout = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(*request.timeout)));
  } else {
    strategy.timeout = default_timeout_seconds;
  }
  // Made again for every attempt: each carries the credentials as they
  // stand when it goes out, waiting for a token no longer than the attempt
  // may take.
  const auto build = [&] {
    if (auth) auth->apply(stop_check, std::chrono::seconds(strategy.timeout));
    sent_token = auth ? auth->sent_token(request_state().variable_dictionary) : std::nullopt;
    url = resolve_script_url(request.url);
    // The credential headers win over the script's own of exactly the same
    // name; a name differing only in case is sent beside them.
    Value headers = request.headers.is_map() ? request.headers : Value::map();
    const Value credentials = credential_headers();
    for (const auto& [key, value] : credentials.as_map()) headers.as_map().set(key, value);
    Value params = request.params.is_map() ? request.params : Value::map();
    Value data = request.data;
    withhold_credentials(url, headers, params, data, log);

    RequestArguments arguments;
    arguments.method = request.method;
    for (char& c : arguments.method) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    arguments.url = url;
    arguments.params = std::move(params);
    Value text_headers = Value::map();
    for (const auto& [key, value] : headers.as_map()) {
      text_headers.as_map().set(Value(key.is_string() ? key.as_string() : py_str(key)),
                                Value(value.is_string() ? value.as_string() : py_str(value)));
    }
    arguments.headers = std::move(text_headers);
    const bool has_files = non_empty_map(request.files);
    const bool raw_body =
        (data.is_string() && !data.as_string().empty()) || (data.is_bytes() && !data.as_bytes().data.empty());
    if (raw_body) {
      arguments.content = data;
    } else if (has_files && non_empty_map(data)) {
      arguments.data = data;
      arguments.files = request.files;
    } else if (non_empty_map(data)) {
      arguments.json = data;
    } else if (has_files) {
      arguments.files = request.files;
    }
    return arguments;
  };
  RequestArguments arguments = build();

  RetryRequestOptions retry_options;
  retry_options.next_attempt = build;
  if (auth) {
    retry_options.refused = [&auth, &sent_token] {
      if (sent_token) auth->token_refused(*sent_token);
    };
  }
  const HTTPResponse response = strategy.request(*this, log, stop_check, std::move(arguments), retry_options);
  if (request.raise_on_error && !response.ok()) {
    throw ScriptExecutionError(
        // The answer masked before the message cuts it.
        mask_credentials(script_http_error(request.method, url, static_cast<long>(response.status_code),
                                           mask_credentials(response.text.str()))
                             .what()));
  }
  ScriptHttpResponse out;
  out.status_code = static_cast<long>(response.status_code);
  out.headers = response.headers.entries();
  out.body = response.content;
  return out;
}

ValueMap APIConnection::script_connection_details() const { return connection_details; }

ValueMap APIConnection::script_variable_dictionary() const { return request_state().variable_dictionary; }

}  // namespace vx::adaptors::api
