// Sending one endpoint request, and the outcome of the basic kind's.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/api/authentication/applier.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/adaptors/api/request_templating.hpp"
#include "backend/adaptors/api/request_url.hpp"
#include "backend/adaptors/api/retry.hpp"
#include "backend/adaptors/api/url_reference.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/utf8.hpp"
#include "backend/core/value_map.hpp"
#include "backend/data_model/attachment.hpp"
#include "backend/data_model/unicode_text.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/logging/log_formatting.hpp"
#include "backend/logging/secret_masking.hpp"
#include "settings/settings.hpp"

namespace vx::adaptors::api {

using projects::VariablePtr;

namespace {

constexpr std::size_t kBinaryScanChars = 10000;
// The characters of a response body a log line keeps, as
// format_body_for_log keeps them.
constexpr std::size_t kLoggedBodyChars = 10000;

Logging& log_to(Logging* given) { return given != nullptr ? *given : logger.get(); }

std::string key_text(const Value& key) { return key.is_string() ? key.as_string() : py_str(key); }

bool is_empty_body(const Value& v) {
  if (v.is_none()) return true;
  if (v.is_string()) return v.as_string().empty();
  if (v.is_bytes()) return v.as_bytes().data.empty();
  if (v.is_list()) return v.as_list().items.empty();
  if (v.is_map()) return v.as_map().size() == 0;
  return false;
}

// The working variables: the caller's, then the connection's values under
// names still free. A caller's variable without a value takes the
// connection's value in a copy of its own, so the caller's object is never
// changed by a request.
std::vector<VariablePtr> request_variables(const std::optional<std::vector<VariablePtr>>& given,
                                           const ValueMap& connection_values) {
  std::vector<VariablePtr> out = given.value_or(std::vector<VariablePtr>{});
  std::vector<std::string> names;
  names.reserve(out.size());
  for (const auto& v : out) {
    if (v) names.push_back(v->name);
  }
  for (const auto& [key, value] : connection_values) {
    const std::string name = key_text(key);
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      out.push_back(make_connection_variable(name, value));
      continue;
    }
    for (auto& v : out) {
      if (!v || v->name != name) continue;
      if (v->value.is_none() && !value.is_none()) {
        auto filled = std::make_shared<projects::Variable>(*v);
        try {
          filled->set(value);
          mark_connection_variable(*filled);
        } catch (const Error&) {
          // A value the caller's type refuses leaves it without one.
        }
        v = std::move(filled);
      }
      break;
    }
  }
  return out;
}

std::string request_url(const Endpoint& endpoint, APIConnection& connection, const RequestOptions& options,
                        const std::vector<VariablePtr>& variables) {
  const Value source = options.force_new_url ? Value(*options.force_new_url) : endpoint.url.fetch(variables);
  const Value filled = fill_placeholders(source, variables, PlaceholderUse::url);
  if (!filled.is_string()) {
    throw TypeError("The URL of endpoint '" + endpoint.identifier + "' is not a text: " + py_repr(filled));
  }
  const std::string& text = filled.as_string();
  if (auto absolute = absolute_web_address(text)) return std::move(*absolute);
  const std::size_t start = text.find_first_not_of('/');
  return connection.api_root() + (start == std::string::npos ? std::string() : text.substr(start));
}

// The request's parts, each source filled in against the variables before
// they are merged, so a filled-in value is never filled in again.
EndpointInfo merged_parts(const Endpoint& endpoint, APIConnection& connection, const RequestOptions& options,
                          const EndpointInfo& connection_info, const std::vector<VariablePtr>& variables) {
  EndpointInfo own = (options.endpoint_info != nullptr ? *options.endpoint_info : endpoint.endpoint_info).resolved(variables);
  EndpointInfo from_connection = connection_info;
  const bool inherit = options.inherit_headers.value_or(endpoint.inherit_headers);
  if (inherit) {
    if (const auto adaptor = connection.api_adaptor(); adaptor && !adaptor->default_headers.empty()) {
      EndpointInfo defaults;
      defaults.headers = adaptor->default_headers;
      for (const auto& [key, value] : defaults.resolved(variables).headers) own.add_header(key, value);
    }
  } else {
    // Without inheritance only the connection's authorization goes along.
    const EndpointInfo resolved = from_connection.resolved(variables);
    from_connection.headers.clear();
    for (const auto& [key, value] : resolved.headers) {
      if (key.value.is_string() && unicode::lower(key.value.as_string()) == "authorization") {
        from_connection.add_header(key, value);
      }
    }
  }
  EndpointInfo out = from_connection.resolved(variables);
  out.update(own);
  return out;
}

// The file an attachment without content names, read only from inside
// the folders attachments come from.
std::string read_attachment_file(const Attachment& attachment, const RequestOptions& options) {
  namespace fs = std::filesystem;
  const std::string path = attachment.url.value_or("");
  std::vector<fs::path> roots = options.attachment_folders;
  if (roots.empty()) roots.push_back(vx::settings().ROOT);
  std::error_code ec;
  const fs::path target = fs::weakly_canonical(fs::absolute(path), ec);
  const bool inside = !path.empty() && !ec && std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) {
    std::error_code root_ec;
    const fs::path base = fs::weakly_canonical(fs::absolute(root), root_ec);
    if (root_ec) return false;
    const fs::path rel = target.lexically_relative(base);
    return !rel.empty() && *rel.begin() != "..";
  });
  if (!inside) {
    throw PermissionError("The attachment file '" + path + "' is outside the folders attachments are read from.");
  }
  return Attachment::load_from_path(target.string()).decoded_data();
}

// Attachments of a mapping body as file parts; they leave the body.
Value attachment_files(Value& data, const RequestOptions& options) {
  Value files = Value::map();
  if (!data.is_map()) return files;
  Value rest = Value::map();
  for (const auto& [key, value] : data.as_map()) {
    const auto* attachment = value.is_object() ? dynamic_cast<const Attachment*>(value.as_object().get()) : nullptr;
    if (attachment == nullptr) {
      rest.as_map().set(key, value);
      continue;
    }
    if (!attachment->base64_data.empty()) {
      files.as_map().set(key, Value::list({Value(attachment->file_name), Value(Bytes{attachment->decoded_data()}),
                                           Value(attachment->file_type.value_or("application/octet-stream"))}));
    } else {
      files.as_map().set(key, Value(Bytes{read_attachment_file(*attachment, options)}));
    }
  }
  data = std::move(rest);
  return files;
}

std::string flag(bool b) { return b ? "True" : "False"; }

void log_response(const HTTPResponse& response, APIConnection& connection, Logging& log) {
  log.debug("Endpoint request completed in " + std::to_string(response.response_time_ms) + "ms with status code " +
            std::to_string(response.status_code) + ".");
  const std::string_view head = utf8::first_code_points(response.text, kBinaryScanChars);
  const bool binary = std::any_of(head.begin(), head.end(), [](char c) { return static_cast<unsigned char>(c) <= 8; });
  if (!binary) {
    const std::string_view text = response.text.str();
    if (text.size() <= MAX_DECODED_LOG_BODY_BYTES) {
      // Masked before the log's cut as well as after its re-encoding. A
      // body nested past what is read is logged from its start below: its
      // line never fails the call it tells of.
      try {
        log.debug(connection.mask_credentials(
            "Response body: " + format_body_for_log(Value(connection.mask_credentials(std::string(text))))));
        return;
      } catch (const RecursionError&) {
      }
    }
    // A long body is logged as the start of its text, never decoded. The
    // credentials are sought in a window wider than the line keeps, and the
    // body is cut at its own character count, a secret that starts before
    // the cut masked whole: no part of a secret shows, whatever the masks
    // before it took away. The line is then held to its length, which cuts
    // at most a mask.
    const std::string prefix = "Response body: ";
    const std::string_view window = utf8::first_code_points(text, 2 * kLoggedBodyChars);
    const std::size_t keep = utf8::first_code_points(text, kLoggedBodyChars).size();
    const std::string line = prefix + mask_secrets_head(std::string(window), keep, connection.credentials().values(),
                                                        CurrentCredentials::kMask);
    log.debug(cut_for_log(line, prefix.size() + kLoggedBodyChars,
                          utf8::count_code_points(text.data(), text.data() + text.size())));
    return;
  }
  log.debug("Response body: <binary " + response.headers.get("content-type").value_or("") + ", " +
            std::to_string(response.content.size()) + " bytes>");
}

}  // namespace

std::shared_ptr<const HTTPResponse> Endpoint::send_http_request(APIConnection& connection,
                                                                const RequestOptions& options) const {
  Logging& log = log_to(options.logger);
  const bool debug = log.log_level() <= LogLevel::DEBUG;
  // Read under the connection's lock: a rebinding may run beside us.
  const auto applier = options.skip_auth ? nullptr : connection.applier();
  // The token the attempt going out carries, when the scheme has one.
  std::optional<std::string> sent_token;
  // No attempt waits for a token longer than it may take.
  const std::chrono::seconds patience = attempt_timeout(connection, options);
  // Every attempt is made from the credentials as they stand when it goes
  // out: a token may have been renewed, or refused, since the last one.
  const auto build = [&](bool first) {
    if (applier) applier->apply(options.stop_check, patience);
    const APIConnection::RequestState state = connection.request_state();
    sent_token = applier ? applier->sent_token(state.variable_dictionary) : std::nullopt;

    const std::vector<VariablePtr> variables = request_variables(options.variables, state.variable_dictionary);
    std::string url = request_url(*this, connection, options, variables);
    const EndpointInfo parts = merged_parts(*this, connection, options, state.endpoint_info, variables);
    const Value details = parts.extract();
    Value params = *details.as_map().find("params");
    Value data = *details.as_map().find("data");
    Value headers = *details.as_map().find("headers");

    Value files = attachment_files(data, options);
    const bool has_files = files.as_map().size() > 0;

    // The URL keeps its own query parameters but those `params` names; its
    // query is written again in form encoding.
    UrlParts url_parts = split_url(url);
    std::vector<std::pair<std::string, std::vector<std::string>>> url_params;
    auto add_url_param = [&url_params](const std::string& name, const std::string& value, bool append) {
      for (auto& [n, values] : url_params) {
        if (n == name) {
          if (append) values.push_back(value);
          return;
        }
      }
      url_params.emplace_back(name, std::vector<std::string>{value});
    };
    for (const auto& [name, value] : parse_query(url_parts.query, false)) add_url_param(name, value, true);
    if (!url_parts.query.empty()) {
      std::string_view rest = url_parts.query;
      while (true) {
        const std::size_t amp = rest.find('&');
        const std::string_view piece = rest.substr(0, amp);
        add_url_param(std::string(piece.substr(0, piece.find('='))), "", false);
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
      }
    }
    std::string query;
    for (const auto& [name, values] : url_params) {
      if (params.is_map() && params.as_map().find(name) != nullptr) continue;
      for (const auto& value : values) query += (query.empty() ? "" : "&") + form_quote(name) + "=" + form_quote(value);
    }
    url_parts.query = std::move(query);
    url = join_url(url_parts);

    bool use_content = !is_empty_body(data) && (data.is_string() || data.is_bytes()) && !has_files;
    bool use_data = !is_empty_body(data) && has_files;
    bool use_json = !is_empty_body(data) && !use_content && !use_data;
    if (const Value* type = headers.is_map() ? headers.as_map().find(std::string_view("Content-Type")) : nullptr;
        type != nullptr && type->truthy()) {
      const std::string text = type->is_string() ? type->as_string() : py_str(*type);
      if (text.starts_with("application/x-www-form-urlencoded") || text.starts_with("multipart/form-data")) {
        use_data = true;
        use_content = false;
        use_json = false;
      }
      if (text.find("; charset=UTF-8") != std::string::npos && data.is_string()) data = Value(Bytes{data.as_string()});
    }

    if (headers.is_map()) {
      std::vector<std::string> none_headers;
      Value kept = Value::map();
      for (const auto& [key, value] : headers.as_map()) {
        if (value.is_none()) {
          none_headers.push_back(key_text(key));
        } else {
          kept.as_map().set(key, value);
        }
      }
      if (!none_headers.empty()) {
        if (debug) {
          std::string names;
          for (const auto& n : none_headers) names += (names.empty() ? "" : ", ") + n;
          log.debug("Removing headers '" + names + "' with None values");
        }
        headers = std::move(kept);
      }
    }

    connection.withhold_credentials(url, headers, params, data, log);

    const std::string method_sent = options.method.value_or(method);
    if (debug && first) {
      LoggedRequestParts safe = sanitize_endpoint_info(params, data, headers);
      Value safe_data = safe.data;
      if (safe_data.is_bytes() && !utf8::strict_decode_error(safe_data.as_bytes().data)) {
        safe_data = Value(safe_data.as_bytes().data);
      }
      const std::string printable = safe_data.is_string() || safe_data.is_list() || safe_data.is_map()
                                        ? format_body_for_log(safe_data)
                                        : "(" + safe_data.type_name() + " data)";
      log.debug("use_content=" + flag(use_content) + ", use_data=" + flag(use_data) + ", use_json=" + flag(use_json));
      log.debug(connection.mask_credentials("Making endpoint request to " + method_sent + " " + url + "\nWith params: " +
                                            py_repr(connection.credentials().mask_part(safe.params)) +
                                            "\nWith data: " + printable + "\nWith headers: " +
                                            py_repr(connection.credentials().mask_part(safe.headers))));
    }

    RequestArguments arguments;
    arguments.method = method_sent;
    arguments.url = url;
    arguments.params = params;
    if (use_content) arguments.content = data;
    if (use_data) (data.is_string() || data.is_bytes() ? arguments.content : arguments.data) = data;
    if (use_json) arguments.json = data;
    if (headers.is_map()) {
      Value text_headers = Value::map();
      for (const auto& [key, value] : headers.as_map()) {
        text_headers.as_map().set(Value(key_text(key)), Value(value.is_string() ? value.as_string() : py_str(value)));
      }
      arguments.headers = std::move(text_headers);
    }
    if (has_files) arguments.files = files;
    return arguments;
  };
  RequestArguments arguments = build(true);

  const RetryStrategy& strategy = retry_strategy != nullptr ? *retry_strategy : *connection.default_retry_strategy;
  RetryRequestOptions retry_options;
  retry_options.run_in_separate_session = run_in_separate_session || options.separate_session;
  retry_options.raise_on_timeout = options.raise_on_timeout;
  retry_options.disable_retries = options.disable_retries;
  retry_options.next_attempt = [&build] { return build(false); };
  retry_options.sent_stop_check = options.sent_stop_check;
  retry_options.repeatable = options.repeatable;
  if (applier) {
    retry_options.refused = [&applier, &sent_token] {
      if (sent_token) applier->token_refused(*sent_token);
    };
  }
  auto response = std::make_shared<const HTTPResponse>(
      strategy.request(connection, log, options.stop_check, std::move(arguments), retry_options));
  if (debug) log_response(*response, connection, log);
  return response;
}

std::chrono::seconds Endpoint::attempt_timeout(const APIConnection& connection, const RequestOptions& options) const {
  if (options.disable_retries) return std::chrono::seconds(connection.default_timeout_seconds);
  const RetryStrategy& strategy = retry_strategy != nullptr ? *retry_strategy : *connection.default_retry_strategy;
  return std::chrono::seconds(strategy.timeout);
}

std::shared_ptr<EndpointResponse> Endpoint::request(APIConnection& connection, const RequestOptions& options) const {
  // The stop check stops the request here only by throwing.
  if (options.stop_check) (void)options.stop_check();
  auto http_response = send_http_request(connection, options);
  auto response = std::make_shared<EndpointResponse>(*this, &connection, std::move(http_response),
                                                     options.variables ? &*options.variables : nullptr);
  raise_unless_success(*response, options.logger);
  return response;
}

void Endpoint::raise_unless_success(const EndpointResponse& response, Logging* logger) {
  if (response.is_success) return;
  throw Error("Error making endpoint request: " + log_response_errors(response, logger));
}

}  // namespace vx::adaptors::api
