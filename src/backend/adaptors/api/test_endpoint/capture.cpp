#include "backend/adaptors/api/test_endpoint/capture.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>
#include <cstddef>
#include <string>
#include <vector>

#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/credentials.hpp"
#include "backend/adaptors/api/endpoint_response/endpoint_response.hpp"
#include "backend/adaptors/api/endpoints.hpp"
#include "backend/adaptors/api/endpoints/extract_request.hpp"
#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/adaptors/api/endpoints/request_options.hpp"
#include "backend/adaptors/api/pagination.hpp"
#include "backend/adaptors/api/test_endpoint/interpretation.hpp"
#include "backend/adaptors/api/test_endpoint/pagination_report.hpp"
#include "backend/adaptors/api/test_endpoint/paging.hpp"
#include "backend/adaptors/api/test_endpoint/sample_records.hpp"
#include "backend/adaptors/api/test_endpoint/scheme_debug.hpp"
#include "backend/adaptors/api/test_endpoint/shown_body.hpp"
#include "backend/adaptors/xml_document.hpp"
#include "backend/core/json.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/utf8.hpp"
#include "backend/data_model/unicode_text.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/logging/secret_masking.hpp"

namespace vx::adaptors::api::test_endpoint {
namespace {

using test_endpoint::NamedList;
using test_endpoint::TestEndpointRequest;
using test_endpoint::TestEndpointResponse;

std::string indented_json(const Value& value, bool ensure_ascii) {
  json::WriteOptions options;
  options.indent = 2;
  options.ensure_ascii = ensure_ascii;
  // A written record's decimal is shown as the number its digits send.
  options.decimal_as_number = true;
  return json::dump(value, options);
}

std::string_view strip_blanks(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(first, last - first + 1);
}

// Whether the text begins as an XML document does (a document type
// declaration is never read).
bool looks_like_xml(std::string_view text) {
  const std::string_view stripped = strip_blanks(text);
  return stripped.starts_with("<?xml") || (stripped.starts_with("<") && !stripped.starts_with("<!"));
}

// The text as an indented XML document when it reads as one; a document
// type declaration or a malformed text gives none.
std::optional<std::string> pretty_xml(const std::string& text) {
  if (!looks_like_xml(text)) return std::nullopt;
  try {
    return XmlDocument::parse(text).pretty(2);
  } catch (const XmlSyntaxError&) {
    return std::nullopt;
  }
}

std::string text_of(const Value& v) { return v.is_string() ? v.as_string() : py_str(v); }

// The secrets of one answer, masked by value.
class Secrets {
 public:
  explicit Secrets(const std::vector<std::string>& values) : values_(values) {
    for (const auto& v : values) held_.add(v);
  }
  [[nodiscard]] const std::vector<std::string>& values() const noexcept { return values_; }
  [[nodiscard]] std::string text(const std::string& text) const {
    return values_.empty() ? text : held_.mask(text, ANSWER_MASK);
  }
  // Every secret inside the texts and the keys of `v`, at any depth; other
  // values stay. A part without one is the same value, shared.
  [[nodiscard]] Value inside(const Value& v) const {
    if (values_.empty()) return v;
    std::optional<Value> changed = masked_inside(v);
    return changed ? std::move(*changed) : v;
  }

 private:
  // `v` with its secrets masked, or none when it shows none.
  [[nodiscard]] std::optional<Value> masked_inside(const Value& v) const {
    if (v.is_string()) {
      if (!held_.appears_in(v.as_string())) return std::nullopt;
      return Value(text(v.as_string()));
    }
    if (v.is_list()) {
      const std::vector<Value>& items = v.as_list().items;
      std::optional<std::vector<Value>> out;
      for (std::size_t i = 0; i < items.size(); ++i) {
        std::optional<Value> item = masked_inside(items[i]);
        if (item && !out) {
          out.emplace(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(i));
          out->reserve(items.size());
        }
        if (out) out->push_back(item ? std::move(*item) : items[i]);
      }
      if (!out) return std::nullopt;
      return Value::list(std::move(*out), v.as_list().kind);
    }
    if (v.is_map()) {
      const ValueMap& map = v.as_map();
      std::optional<Value> out;
      std::size_t seen = 0;
      for (const auto& [key, item] : map) {
        std::optional<Value> changed = masked_inside(item);
        std::optional<Value> shown_key = masked_answer_key(key, values_);
        if ((changed || shown_key) && !out) {
          out = Value::map();
          std::size_t copied = 0;
          for (const auto& [k, earlier] : map) {
            if (copied++ == seen) break;
            out->as_map().set(k, earlier);
          }
        }
        if (out) {
          out->as_map().set(distinct_answer_key(out->as_map(), shown_key ? std::move(*shown_key) : key),
                            changed ? std::move(*changed) : item);
        }
        ++seen;
      }
      return out;
    }
    return std::nullopt;
  }

  std::vector<std::string> values_;
  CurrentCredentials held_;
};

bool credential_header(std::string_view name) {
  const std::string lower = unicode::lower(std::string(name));
  return lower == "cookie" || lower == "set-cookie" || is_credential_key(lower);
}

// The request body as text: forms and JSON documents indented with
// non-ASCII as itself, bytes read as UTF-8 (U+FFFD for invalid sequences),
// texts pretty-printed where they are documents.
std::optional<std::string> shown_request_body(const Value& body) {
  if (body.is_none()) return std::nullopt;
  if (body.is_map() || body.is_list()) return indented_json(body, false);
  if (body.is_bytes()) return try_pretty_format_string(utf8::decode_replace(body.as_bytes().data));
  return try_pretty_format_string(text_of(body));
}

// What the write preparation formatted, for a request that carried it
// elsewhere than in its body: the one place non-ASCII is escaped.
std::string shown_payload(const Value& payload) {
  if (payload.is_map() || payload.is_list()) return indented_json(payload, true);
  return text_of(payload);
}

NamedList<std::string> shown_params(const Value& params, const Secrets& secrets) {
  NamedList<std::string> out;
  if (!params.is_map()) return out;
  const Value masked = mask_answer_secrets(params, secrets.values());
  for (const auto& [key, value] : masked.as_map()) out.emplace_back(text_of(key), text_of(value));
  return out;
}

// How far past the characters shown a head of the body is written before
// its secrets are masked, so that a secret across the cut is masked whole
// and the masked head is the masked body's own up to the cut: further than
// any form of the longest secret reaches (percent-encoded three times
// over, markup-escaped, Base64 wrapped), four times over, as a masked form
// may be longer than what it masks.
std::size_t masking_reach(const std::vector<std::string>& secrets) {
  std::size_t longest = 0;
  for (const auto& s : secrets) longest = std::max(longest, s.size());
  return longest == 0 ? 0 : 4 * (24 * longest + 256);
}

// The head of a cut body: its first RESPONSE_BODY_LIMIT characters, or
// fewer when masking left fewer, and the marker.
std::string cut_head(std::string body) {
  body.resize(utf8::first_code_points(body, RESPONSE_BODY_LIMIT).size());
  body += TRUNCATION_MARKER;
  return body;
}

// The body as the answer shows it: pretty-printed, every secret masked, cut
// after RESPONSE_BODY_LIMIT characters. A JSON or plain text body is
// written only as far as it is shown (and the masking's reach beyond), so
// that a reply of hundreds of megabytes costs the answer about what it
// shows: its JSON is never built into a tree whole, nor its text copied
// whole to be masked.
std::string shown_response_body(const HTTPResponse& reply, const Secrets& secrets) {
  const JsonBody& json_body = reply.json_obj;
  const BodyText* json_text = json_body.text();
  const bool json = json_body.is_list() || json_body.is_map();
  std::function<JsonHead(std::size_t)> head;
  const AnswerMasker masker(secrets.values());
  if (json && json_text != nullptr) {
    head = [&](std::size_t characters) { return json_head(json_text->str(), masker, characters); };
  } else if (json || looks_like_xml(reply.text)) {
    // A value given whole (a reply made by hand), or an XML document,
    // which is shown indented whole.
    const Value shown_json = json ? mask_answer_secrets(json_body.value(), secrets.values()) : Value();
    return cut_response_body(secrets.text(pretty_format_body(reply.text, shown_json)));
  } else {
    head = [&](std::size_t characters) {
      const std::string_view text = reply.text;
      const std::string_view part = utf8::first_code_points(text, characters);
      return JsonHead{std::string(part), part.size() == text.size()};
    };
  }
  const std::size_t reach = masking_reach(secrets.values());
  const std::size_t first = RESPONSE_BODY_LIMIT + 1 + reach;
  for (std::size_t characters = first;; characters *= 4) {
    JsonHead written = head(characters);
    std::string masked = secrets.text(std::move(written.text));
    if (written.whole) return cut_response_body(std::move(masked));
    // What masking may change lies within `reach` of the head's end: the
    // rest is the masked body's own. A head that masking shrank (a reply
    // made of secrets) is written longer, up to sixteen times over.
    const std::size_t shown = utf8::count_code_points(masked.data(), masked.data() + masked.size());
    if (shown > RESPONSE_BODY_LIMIT + reach || characters >= 16 * first) return cut_head(std::move(masked));
  }
}

// Extract paging: the test's page size in every request parameter and in
// the page index alike, so a page-number scheme fetches `page_number`.
void apply_extract_paging(const Pagination& pagination, const TestEndpointRequest& request, EndpointInfo& info,
                          std::vector<projects::VariablePtr>& variables) {
  const std::int64_t page_size = test_page_size(request, pagination.per_page_value);
  variables.push_back(pagination.apply_per_page(info, page_size));
  const std::int64_t offset = test_page_offset(request, page_size);
  for (auto& variable : pagination.apply_offset(info, offset, page_size)) variables.push_back(std::move(variable));
}

}  // namespace

std::string determine_content_type(const EndpointResponse& response) {
  switch (response.response_type) {
    case ResponseType::JSON:
      return "json";
    case ResponseType::XML:
      return "xml";
    case ResponseType::OTHER:
      break;
  }
  return "text";
}

std::string try_pretty_format_string(const std::string& text) {
  const std::string_view stripped = strip_blanks(text);
  if (stripped.starts_with("{") || stripped.starts_with("[")) {
    try {
      return indented_json(json::parse(text), false);
    } catch (const std::exception&) {
      // Not a JSON document after all: perhaps XML, else as it is.
    }
  }
  if (auto xml = pretty_xml(text)) return std::move(*xml);
  return text;
}

std::string pretty_format_body(const std::string& text, const Value& json_obj) {
  if (json_obj.is_map() || json_obj.is_list()) {
    try {
      return indented_json(json_obj, false);
    } catch (const std::exception&) {
      // A parsed value without a JSON form: shown from its text.
    }
  }
  if (auto xml = pretty_xml(text)) return std::move(*xml);
  return text;
}

std::string cut_response_body(std::string body) {
  // A body within the limit in bytes is within it in characters.
  if (body.size() <= RESPONSE_BODY_LIMIT) return body;
  const std::string_view head = utf8::first_code_points(body, RESPONSE_BODY_LIMIT);
  if (head.size() == body.size()) return body;
  body.resize(head.size());
  body += TRUNCATION_MARKER;
  return body;
}

NamedList<std::string> shown_headers(const Value& headers, const std::vector<std::string>& secrets) {
  NamedList<std::string> out;
  if (!headers.is_map()) return out;
  const Secrets held(secrets);
  for (const auto& [key, value] : headers.as_map()) {
    // A service may name a header after a credential: the name is masked
    // as a value is.
    const std::string name = text_of(key);
    std::string shown = held.text(name);
    if (credential_header(name)) {
      out.emplace_back(std::move(shown), std::string(ANSWER_MASK));
    } else {
      out.emplace_back(std::move(shown), held.text(text_of(value)));
    }
  }
  return out;
}

TestEndpointResponse execute_and_capture(const Endpoint& endpoint, APIConnection& connection,
                                         std::vector<projects::VariablePtr> variables,
                                         const TestEndpointRequest& request, const std::function<void()>& stop_check) {
  // --- the request, as the kind prepares it in a run ---
  std::optional<EndpointInfo> endpoint_info;
  Value formatted_payload;
  const auto* write = dynamic_cast<const AbstractInsertEndpoint*>(&endpoint);
  const auto* extract = dynamic_cast<const ExtractEndpoint*>(&endpoint);
  const auto* count = dynamic_cast<const SourceCountEndpoint*>(&endpoint);
  if (write && request.sample_records && !request.sample_records->empty()) {
    PreparedRequest prepared = prepare_record_request(*write, connection, request, variables);
    endpoint_info = std::move(prepared.endpoint_info);
    variables = std::move(prepared.variables);
    formatted_payload = std::move(prepared.formatted);
  }
  if (extract && extract->pagination) {
    endpoint_info = endpoint.endpoint_info;
    apply_extract_paging(*extract->pagination, request, *endpoint_info, variables);
  } else if (count && count->pagination) {
    endpoint_info = endpoint.endpoint_info;
    variables.push_back(count->pagination->apply_per_page(*endpoint_info, 1));
  }
  if ((extract || count) && !endpoint.parameters.empty()) append_parameter_defaults(endpoint, variables);
  std::optional<std::string> force_url;
  if (extract && request.cursor && !request.cursor->empty()) force_url = request.cursor;

  // --- the exchange ---
  RequestOptions options;
  options.endpoint_info = endpoint_info ? &*endpoint_info : nullptr;
  options.variables = variables;
  options.force_new_url = force_url;
  options.logger = &logger.get();
  if (stop_check) {
    options.stop_check = [stop_check] {
      stop_check();
      return false;
    };
  }
  std::shared_ptr<const HTTPResponse> http_response;
  {
    APIConnection::Entry entered(connection);
    http_response = endpoint.send_http_request(connection, options);
  }

  // --- the capture ---
  const EndpointResponse endpoint_response(endpoint, &connection, http_response, &variables);
  const Secrets secrets(answer_secrets(endpoint, connection, http_response, variables));

  TestEndpointResponse answer;
  answer.success = endpoint_response.is_success;
  for (const auto& error : endpoint_response.errors) answer.errors.push_back(secrets.text(error));
  answer.request_url = secrets.text(http_response->request_url);
  answer.request_method = endpoint.method;
  answer.request_headers = shown_headers(http_response->request_headers, secrets.values());
  answer.request_body = shown_request_body(mask_answer_secrets(http_response->request_body, secrets.values()));
  if (!answer.request_body && !formatted_payload.is_none()) {
    answer.request_body = shown_payload(mask_answer_secrets(formatted_payload, secrets.values()));
  }
  answer.request_params = shown_params(http_response->request_params, secrets);
  answer.response_status_code = http_response->status_code;
  Value reply_headers = Value::map();
  reply_headers.as_map() = http_response->headers.to_lower_map();
  answer.response_headers = shown_headers(reply_headers, secrets.values());
  answer.response_body = shown_response_body(*http_response, secrets);
  answer.response_time_ms = http_response->response_time_ms;
  answer.response_content_type = determine_content_type(endpoint_response);
  // The interpretation masks its own token and parameter keys; its other
  // keys (token_path, records with such fields) are not secrets by name.
  answer.interpreted = secrets.inside(
      build_interpreted_results(endpoint, connection, http_response, variables, request, formatted_payload));
  answer.pagination = build_pagination_info(endpoint, connection, http_response, variables, request);
  if (answer.pagination && answer.pagination->next_cursor) {
    answer.pagination->next_cursor = secrets.text(*answer.pagination->next_cursor);
  }
  answer.scheme_debug = build_scheme_debug(endpoint, connection, request);
  return answer;
}

}  // namespace vx::adaptors::api::test_endpoint
