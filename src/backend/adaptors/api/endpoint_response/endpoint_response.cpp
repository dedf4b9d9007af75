#include "backend/adaptors/api/endpoint_response/endpoint_response.hpp"

#include <libxml/tree.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <span>

#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/endpoint_response/element_path.hpp"
#include "backend/adaptors/api/endpoints.hpp"
#include "backend/adaptors/api/endpoints/schema_parts.hpp"
#include "backend/adaptors/connection.hpp"
#include "backend/adaptors/xml_document.hpp"
#include "backend/core/charset.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/json_number_texts.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/utf8.hpp"
#include "backend/formula/expression.hpp"
#include "backend/logging/secret_masking.hpp"
#include "backend/python/python_object.hpp"
#include "backend/projects/variables.hpp"
#include "backend/util/json_path_lookup.hpp"

namespace vx::adaptors::api {
namespace {

// What formulas see as "connection": its identity, read when the response
// is made, so the value never outlives what it shows.
class ConnectionValue final : public ObjectBase, public python::PythonAttributes {
 public:
  explicit ConnectionValue(const Connection& c) : id_(c.id), name_(c.name), adaptor_id_(c.adaptor_id) {}
  [[nodiscard]] std::string type_name() const override { return "APIConnection"; }
  [[nodiscard]] std::string repr() const override { return "<APIConnection " + name_ + ">"; }
  [[nodiscard]] std::string_view python_class() const override { return "APIConnection"; }
  [[nodiscard]] std::span<const std::string_view> python_attributes() const override {
    static constexpr std::array<std::string_view, 3> kNames{"id", "name", "adaptor_id"};
    return kNames;
  }
  [[nodiscard]] Value python_attribute(std::string_view name) const override {
    if (name == "id") return Value(id_);
    if (name == "name") return Value(name_);
    return Value(adaptor_id_);
  }

 private:
  std::string id_;
  std::string name_;
  std::string adaptor_id_;
};

Value connection_value(const Connection* c) {
  if (!c) return Value();
  return Value(std::static_pointer_cast<ObjectBase>(std::make_shared<ConnectionValue>(*c)));
}

// The declaration an XML response starts with: nothing before it, a blank
// after it.
bool starts_like_xml(std::string_view text) { return text.substr(0, 6) == "<?xml "; }

// A root object "not given": none or falsy (an empty map, list or text,
// zero, false).
bool given_root(const Value& root) { return !root.is_none() && root.truthy(); }

// Whether `part` is a name the path lookups read as a member's key alone:
// letters, digits and "_", not starting with a digit, and not a word that
// JSONPath reads as an operator.
bool member_name(std::string_view part) {
  if (part.empty() || (part[0] >= '0' && part[0] <= '9') || part == "where" || part == "wherenot") return false;
  return std::all_of(part.begin(), part.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// A path that starts at one member of the body's top-level object and
// descends only into it ("next", "links.next", "$.meta.total"), answered
// from that member's text alone while the body has no value tree: a page
// of millions of rows then gives its total, next address or flags without
// a value of every row. Nothing for any other path, or once the tree is
// there. The answer is the lookup's own, on an object holding that member
// only (its last occurrence, as the tree keeps it), which is all such a
// path ever reads.
std::optional<Value> member_lookup(const JsonBody& body, std::string_view path, bool multiple) {
  const json::DocumentShape* shape = body.shape();
  if (shape == nullptr || shape->top != json::DocumentShape::Top::Object || body.built()) return std::nullopt;
  const bool json_path = path.starts_with("$.");
  const std::string_view rest = json_path ? path.substr(2) : path;
  std::string_view first;
  for (std::size_t start = 0;;) {
    const std::size_t dot = rest.find('.', start);
    const std::string_view part = rest.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!member_name(part)) return std::nullopt;
    if (start == 0) first = part;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  const json::DocumentShape::Member* member = nullptr;
  for (const auto& m : shape->members) {
    // A member named "$" is where a dotted walk of "$.…" would begin.
    if (json_path && m.key == "$") return std::nullopt;
    if (m.key == first) member = &m;
  }
  Value root = Value::map();
  if (member != nullptr) {
    const std::string_view text = body.text()->str();
    const std::string_view member_text = text.substr(member->begin, member->end - member->begin);
    root.as_map().set(Value(std::string(first)), json::parse_noting_numbers(member_text, *body.number_texts()));
  }
  return find_by_json_path(root, path, multiple);
}

}  // namespace

const ValueMap& ResponseVariables::map() const {
  if (pending_json_) {
    // Taken out first: building the tree may fail, and is not tried twice
    // in one state.
    const JsonBody body = std::move(*pending_json_);
    pending_json_.reset();
    map_.set(Value("json"), body.value());
  }
  return map_;
}

void ResponseVariables::set(Value key, Value value) {
  if (pending_json_ && key.is_string() && key.as_string() == "json") pending_json_.reset();
  map_.set(std::move(key), std::move(value));
}

void ResponseVariables::set_body_later(const JsonBody& body) { pending_json_ = body; }

EndpointResponse::~EndpointResponse() = default;
EndpointResponse::EndpointResponse(const EndpointResponse&) = default;
EndpointResponse& EndpointResponse::operator=(const EndpointResponse&) = default;
EndpointResponse::EndpointResponse(EndpointResponse&&) noexcept = default;
EndpointResponse& EndpointResponse::operator=(EndpointResponse&&) noexcept = default;

EndpointResponse::EndpointResponse(const Endpoint& endpoint_in, Connection* connection_in,
                                   std::shared_ptr<const HTTPResponse> http_response_in,
                                   const std::vector<std::shared_ptr<projects::Variable>>* variables)
    : endpoint(&endpoint_in), connection(connection_in), http_response(std::move(http_response_in)) {
  if (!http_response) throw ValueError("An endpoint response needs the record of its reply.");
  const HTTPResponse& reply = *http_response;
  url = reply.url;
  status_code = reply.status_code;
  text = reply.text;
  headers = reply.headers;

  variable_dict.set(Value("connection"), connection_value(connection));
  variable_dict.set(Value("status_code"), Value(status_code));
  // Filled in before a formula reads it (give_formulas_the_text); "json"
  // when the variables are first read.
  variable_dict.set(Value("text"), Value());
  variable_dict.set(Value("json"), Value());
  // The same map object throughout: it is filled once every parameter is
  // known.
  const Value parameters = Value::map();
  variable_dict.set(Value("parameters"), parameters);
  variable_dict.set(Value("url"), Value(url));
  variable_dict.set(Value("headers"), Value(std::make_shared<ValueMap>(headers.to_lower_map())));
  if (variables) {
    for (const auto& v : *variables) {
      if (v) variable_dict.set(Value(v->name), v->value);
    }
  }

  response_type = determine_response_type();

  for (const auto& [name, path] : endpoint_in.response_parameters) {
    parameter_data.set(Value(name), get_value_by_path(std::string_view(path)));
  }
  for (const auto& [name, value] : parameter_data) parameters.as_map().set(name, value);

  request_url = reply.request_url;
  request_body = reply.request_body;
  request_headers = reply.request_headers;

  errors.clear();
  determine_errors();
  is_success = determine_success();
  if (const std::string& unread = http_response->json_obj.unread(); !unread.empty()) {
    errors.push_back(unread);
    is_success = false;
  }
}

ResponseType EndpointResponse::determine_response_type() {
  if (starts_like_xml(text)) {
    try {
      pretty_text = XmlDocument::parse(text).pretty();
    } catch (const Error&) {
      // A body that only looks like XML keeps its own text.
    }
    return ResponseType::XML;
  }
  const JsonBody& parsed = http_response->json_obj;
  if (parsed.is_list() || parsed.is_map()) {
    json_object = parsed;
    // Over a passed variable of the name, as soon as the variables are read.
    variable_dict.set_body_later(parsed);
    return ResponseType::JSON;
  }
  return ResponseType::OTHER;
}

const std::string& EndpointResponse::pretty() const {
  if (!pretty_text.empty()) return pretty_text;
  if (response_type == ResponseType::JSON && (json_object.is_list() || json_object.is_map())) {
    json::WriteOptions options;
    options.indent = 2;
    options.ensure_ascii = true;
    options.default_str = true;
    pretty_text = json::dump(json_object.value(), options);
    return pretty_text;
  }
  return text;
}

void EndpointResponse::determine_errors() {
  if (!endpoint || !endpoint->error_path || endpoint->error_path->expression_string.empty()) return;
  try {
    const Value found = get_value_by_path(*endpoint->error_path);
    if (found.is_string()) {
      if (!found.as_string().empty()) errors.push_back(found.as_string());
      return;
    }
    if (!found.is_list()) return;
    for (const Value& item : found.as_list().items) {
      if (item.is_string() && !item.as_string().empty()) errors.push_back(item.as_string());
    }
  } catch (const ExecutionCancelled&) {
    throw;
  } catch (const std::exception&) {
    // An error path that cannot be read reports nothing; success is judged
    // on its own.
  }
}

bool EndpointResponse::determine_success() const {
  if (!endpoint || !endpoint->success_condition) return status_code >= 200 && status_code <= 299;
  // The default condition over a whole-number status (the call's variables
  // may name another), judged without the formula engine: most replies of
  // most endpoints ask exactly this.
  if (endpoint->success_condition->expression_string == schema_parts::kDefaultSuccessCondition) {
    if (const Value* status = variable_dict.peek("status_code"); status && status->is_int()) {
      // Read before the map grows: setting "item" may move its entries.
      const std::int64_t code = status->as_int();
      variable_dict.set(Value("item"), Value());
      return code >= 200 && code <= 299;
    }
  }
  return get_value_by_path(*endpoint->success_condition).truthy();
}

void EndpointResponse::give_formulas_the_text() const {
  if (text_in_variables_) return;
  text_in_variables_ = true;
  variable_dict.set(Value("text"), Value(text.str()));
}

Value EndpointResponse::get_value_by_expression(const std::string& expression) const {
  if (expression.empty()) return Value();
  give_formulas_the_text();
  return formula::Expression(expression).evaluate(nullptr, &variable_dict.map());
}

Value EndpointResponse::get_value_by_path(const formula::ExpressionRecord& path, bool, const Value& root_object) const {
  variable_dict.set(Value("item"), root_object);
  return get_value_by_expression(path.expression_string);
}

Value EndpointResponse::get_value_by_path(const projects::ValueOrFormula& path, bool multiple,
                                          const Value& root_object) const {
  variable_dict.set(Value("item"), root_object);
  if (path.assignment) return get_value_by_expression(*path.assignment);
  if (path.value.is_none()) return multiple ? Value::list() : Value();
  if (!path.value.is_string()) return path.value;
  return lookup_text_path(path.value.as_string(), multiple, root_object);
}

Value EndpointResponse::get_value_by_path(std::string_view path, bool multiple, const Value& root_object) const {
  variable_dict.set(Value("item"), root_object);
  return lookup_text_path(path, multiple, root_object);
}

Value EndpointResponse::lookup_text_path(std::string_view path, bool multiple, const Value& root_object) const {
  // Header names come before the body, so such a path never reaches it.
  if (auto header = headers.get(path)) return Value(*header);
  switch (response_type) {
    case ResponseType::JSON: {
      try {
        if (!given_root(root_object)) {
          if (auto found = member_lookup(json_object, path, multiple)) return std::move(*found);
        }
        const Value& start = given_root(root_object) ? root_object : json_object.value();
        return find_by_json_path(start, path, multiple);
      } catch (const PathNotFoundError&) {
        return Value();
      }
    }
    case ResponseType::XML: return lookup_xml(path, multiple);
    case ResponseType::OTHER:
      if (path.empty()) return Value(text.str());
      break;
  }
  throw ValueError("Could not fetch value for path '" + std::string(path) + "' from response of type " +
                   std::string(response_type_name(response_type)) + ".");
}

std::string reply_summary(const EndpointResponse& response, bool with_body) {
  // As much of the answer as a message can carry and still be read.
  constexpr std::size_t kBodyChars = 500;
  const HTTPResponse* reply = response.http_response.get();
  if (reply == nullptr) return {};
  const std::string& url = !reply->url.empty() ? reply->url : reply->request_url;
  const auto* api = dynamic_cast<const APIConnection*>(response.connection);
  std::string text = (reply->request_method.empty() ? std::string() : reply->request_method + " ") +
                     mask_url_password(url) + " answered " + std::to_string(reply->status_code);
  if (with_body && !reply->text.empty()) {
    // Masked before it is cut: a credential across the cut would keep its
    // first characters.
    const std::string body = api != nullptr ? api->mask_credentials(reply->text.str()) : reply->text.str();
    text += ": " + std::string(utf8::first_code_points(body, kBodyChars));
  }
  return api != nullptr ? api->mask_credentials(std::move(text)) : text;
}

std::string failure_summary(const EndpointResponse& response) {
  std::string reply = reply_summary(response);
  if (response.errors.empty() && !reply.empty()) return reply;
  std::vector<Value> items(response.errors.begin(), response.errors.end());
  std::string text = py_repr(Value::list(std::move(items)));
  return reply.empty() ? text : text + " (" + reply + ")";
}

std::string declared_xml_encoding(std::string_view text) {
  constexpr std::string_view kKey = "encoding=";
  for (std::size_t at = text.find(kKey); at != std::string_view::npos; at = text.find(kKey, at + 1)) {
    const std::size_t open = at + kKey.size();
    if (open >= text.size() || (text[open] != '"' && text[open] != '\'')) continue;
    const std::size_t close = text.find_first_of("\"'", open + 1);
    if (close == std::string_view::npos) continue;
    return std::string(text.substr(open + 1, close - open - 1));
  }
  return "utf-8";
}

Value EndpointResponse::lookup_xml(std::string_view path, bool multiple) const {
  if (path.empty()) return Value();
  const std::string encoding = declared_xml_encoding(text);
  const auto bytes = charset::encode_ignoring(text, encoding);
  if (!bytes) throw LookupError("unknown encoding: " + encoding);
  // Parsed afresh for every lookup: a response is read a few times only.
  const XmlDocument document = XmlDocument::parse(*bytes);
  const auto compiled = ElementPath::compile(path);
  auto text_of = [](const _xmlNode* e) {
    std::string t = xml_leading_text(e);
    return t.empty() ? Value() : Value(std::move(t));
  };
  if (!multiple) {
    const _xmlNode* first = compiled->find(document.root());
    return first ? text_of(first) : Value();
  }
  std::vector<Value> found;
  for (const _xmlNode* e : compiled->find_all(document.root())) found.push_back(text_of(e));
  return Value::list(std::move(found));
}

std::optional<std::string> EndpointResponse::get_link_header_by_rel(std::string_view name) const {
  if (!http_response || !http_response->links) throw ValueError("The response has no links.");
  // Relation types are case-insensitive; the links are found under theirs
  // in lower case.
  std::string rel(name);
  for (char& c : rel) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const Value* link = http_response->links->find(rel);
  if (!link || !link->is_map()) return std::nullopt;
  const Value* target = link->as_map().find("url");
  if (!target || !target->is_string()) return std::nullopt;
  return target->as_string();
}

}  // namespace vx::adaptors::api
