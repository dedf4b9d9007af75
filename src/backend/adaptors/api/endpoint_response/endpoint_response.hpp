#pragma once
// What one endpoint call's reply means: the base of every response kind.
//
// Built from the endpoint, the connection that sent the request, the
// record of the reply and the call's variables, a response classifies the
// body (JSON, XML or other), keeps a readable copy of it, builds the
// variables its formulas see ("connection", "status_code", "text", "json",
// "parameters", "url", "headers", the call's variables and "item"), reads
// the endpoint's response parameters, collects error messages by the error
// path and decides success by the success condition. Afterwards it answers
// value lookups by formula, reply header name (any case), JSON path,
// ElementPath or, for other bodies, the empty path for the whole text.
//
//   EndpointResponse response(endpoint, &connection, http_response, &variables);
//   if (!response.is_success) ... response.errors ...
//   Value id = response.get_value_by_path("data.id");
//
// A response made with the default constructor carries only what its maker
// sets (stand-in connections of tests do that).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/adaptors/api/endpoint_response/http_response.hpp"
#include "backend/core/value.hpp"
#include "backend/core/value_map.hpp"

namespace vx::adaptors {
class Connection;
}

namespace vx::formula {
struct ExpressionRecord;
}

namespace vx::projects {
class ValueOrFormula;
class Variable;
}  // namespace vx::projects

namespace vx::adaptors::api {

struct Endpoint;

// The variables that formulas of a response see, in their order. The
// parsed body goes in as "json" only when something first reads them (a
// formula, or a caller looking at them), so a value tree that nothing
// reads is never built; writing does not fill it in.
class ResponseVariables {
 public:
  [[nodiscard]] const Value& at(const Value& key) const { return map().at(key); }
  [[nodiscard]] const Value* find(const Value& key) const { return map().find(key); }
  [[nodiscard]] const Value* find(std::string_view key) const { return map().find(key); }
  [[nodiscard]] std::size_t size() const { return map().size(); }
  [[nodiscard]] auto begin() const { return map().begin(); }
  [[nodiscard]] auto end() const { return map().end(); }
  // Every variable, the body included.
  [[nodiscard]] const ValueMap& map() const;
  // What is there now, without filling anything in.
  [[nodiscard]] const Value* peek(std::string_view key) const { return map_.find(key); }

  void set(Value key, Value value);
  // "json" becomes `body`'s value when the variables are first read.
  void set_body_later(const JsonBody& body);

 private:
  mutable ValueMap map_;
  mutable std::optional<JsonBody> pending_json_;
};

struct EndpointResponse {
  EndpointResponse() = default;
  // Runs the whole construction. Fails when a response parameter cannot be
  // looked up or the success condition fails; a failing error path only
  // leaves `errors` empty.
  EndpointResponse(const Endpoint& endpoint, Connection* connection, std::shared_ptr<const HTTPResponse> http_response,
                   const std::vector<std::shared_ptr<projects::Variable>>* variables = nullptr);
  virtual ~EndpointResponse();
  EndpointResponse(const EndpointResponse&);
  EndpointResponse& operator=(const EndpointResponse&);
  EndpointResponse(EndpointResponse&&) noexcept;
  EndpointResponse& operator=(EndpointResponse&&) noexcept;

  const Endpoint* endpoint = nullptr;
  Connection* connection = nullptr;
  std::shared_ptr<const HTTPResponse> http_response;
  std::int64_t status_code = 0;
  std::string url;  // where the request went
  BodyText text;    // the reply's own text, shared with its record
  Headers headers;
  ResponseType response_type = ResponseType::OTHER;
  // The body re-indented when JSON or XML, else the text: read it through
  // pretty(), which makes it when first asked for (most replies are never
  // shown, and indenting a large page costs as much as parsing it).
  mutable std::string pretty_text;
  [[nodiscard]] const std::string& pretty() const;
  JsonBody json_object;     // the parsed body of a JSON response, else none
  // What formulas of this response see. Every lookup rewrites "item", so
  // it changes under const lookups too.
  mutable ResponseVariables variable_dict;
  ValueMap parameter_data;  // response-parameter name -> value read from the response
  std::string request_url;
  Value request_body;
  Value request_headers;
  std::vector<std::string> errors;  // read at the endpoint's error path; kinds append their own
  bool is_success = false;

  // The value `path` finds; `multiple` asks JSON and XML paths for every
  // match. `root_object` is where a JSON path starts (the whole body when
  // it is none or empty) and what formulas see as "item". A JSON path that
  // finds nothing gives none; a path the dialect refuses throws ValueError.
  [[nodiscard]] Value get_value_by_path(std::string_view path, bool multiple = false,
                                        const Value& root_object = Value()) const;
  [[nodiscard]] Value get_value_by_path(const projects::ValueOrFormula& path, bool multiple = false,
                                        const Value& root_object = Value()) const;
  [[nodiscard]] Value get_value_by_path(const formula::ExpressionRecord& path, bool multiple = false,
                                        const Value& root_object = Value()) const;
  // The URL of the reply's link whose rel is `name`, or none. Throws
  // ValueError when the record has no links at all.
  [[nodiscard]] std::optional<std::string> get_link_header_by_rel(std::string_view name) const;

 protected:
  [[nodiscard]] ResponseType determine_response_type();
  void determine_errors();
  [[nodiscard]] bool determine_success() const;
  // None for an empty formula; evaluation failures reach the caller.
  [[nodiscard]] Value get_value_by_expression(const std::string& expression) const;

 private:
  // The text goes into the formulas' variables only when a formula is
  // evaluated: a copy of a large body that nothing reads is not made.
  void give_formulas_the_text() const;
  mutable bool text_in_variables_ = false;
  [[nodiscard]] Value lookup_text_path(std::string_view path, bool multiple, const Value& root_object) const;
  [[nodiscard]] Value lookup_xml(std::string_view path, bool multiple) const;
};

// What a failed reply says of itself in a message: "GET <URL> answered
// 400: <the first 500 characters of its body>", the URL's password and the
// connection's credentials masked. ": <body>" is left out when `with_body`
// is false (the message shows the body already) or the body is empty. Empty
// for a response that records no request (one made by hand).
[[nodiscard]] std::string reply_summary(const EndpointResponse& response, bool with_body = true);

// Why a response failed, for a message: its errors as a list ("['bad
// id']") followed by "(<reply summary>)", or the reply summary alone when it
// has no errors; the list alone when the summary is empty.
[[nodiscard]] std::string failure_summary(const EndpointResponse& response);

// The declared encoding of an XML text: the first `encoding=` followed by a
// quoted name anywhere in it; "utf-8" without one.
[[nodiscard]] std::string declared_xml_encoding(std::string_view text);

}  // namespace vx::adaptors::api
