#pragma once
// The endpoint base, and the narrow face through which steps call one
// endpoint of a connection.
//
// `Endpoint` is the stored description of one HTTP call of a REST adaptor
// and itself the kind "Basic"; every other kind (endpoints/kinds.hpp)
// derives from it. The adaptor file holds endpoints as JSON objects whose
// "name" names the kind (endpoints/registry.hpp reads and writes them).
//
// A connection kind that offers endpoints (REST) also derives from
// `EndpointConnection`: it finds an endpoint by its id or identifier and
// sends one request of it. Every other kind offers none; `endpoints_of`
// tells them apart.
//
//   auto* api = endpoints_of(*connection);
//   auto endpoint = api ? api->find_endpoint(endpoint_id) : nullptr;
//   EndpointRequest request{.endpoint_info = &info, .variables = inputs, ...};
//   EndpointResponse response = api->request(*endpoint, request);
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/adaptors/api/endpoint_info.hpp"
#include "backend/adaptors/api/endpoint_response/endpoint_response.hpp"
#include "backend/adaptors/api/endpoints/variable_catalogue.hpp"
#include "backend/core/value.hpp"
#include "backend/core/value_map.hpp"
#include "backend/projects/variables.hpp"

namespace vx {
class Logging;
}

namespace vx::adaptors {
class Connection;
}

namespace vx::formula {
struct ExpressionRecord;
}

namespace vx::model {
class ReadContext;
template <class Base>
class UnionBase;
}  // namespace vx::model

namespace vx::adaptors::api {

class APIAdaptor;
class APIConnection;
class RetryStrategy;
struct RequestOptions;

// The text that stands in the log for a credential.
inline constexpr std::string_view REDACTED = "***REDACTED FOR LOGGING***";

// Request parts as they may be written to the log.
struct LoggedRequestParts {
  Value params;
  Value data;
  Value headers;
};

struct Endpoint {
  Endpoint();
  virtual ~Endpoint();
  Endpoint(const Endpoint&);
  Endpoint& operator=(const Endpoint&);
  Endpoint(Endpoint&&) noexcept;
  Endpoint& operator=(Endpoint&&) noexcept;

  // --- the kind's constants (never stored but for "name") -----------------
  static constexpr std::string_view kName = "Basic";
  [[nodiscard]] virtual std::string_view name() const noexcept { return kName; }
  [[nodiscard]] virtual std::string_view description() const noexcept {
    return "A basic endpoint makes an API call without retrieving or inserting record data.";
  }
  // The variables the kind offers to formulas and templates; written with
  // the endpoint, ignored when it is read.
  [[nodiscard]] virtual const VariableCatalogue& variable_info() const;
  [[nodiscard]] virtual std::vector<std::string> variable_names() const;

  // --- stored fields --------------------------------------------------------
  std::string id;          // a new identifier for each new endpoint
  std::string identifier;  // 1 to 100 characters
  std::string method = "GET";    // "GET", "POST", "PUT", "PATCH" or "DELETE"
  projects::ValueOrFormula url;  // absolute, or relative to the API root; may hold <name> placeholders
  std::optional<std::string> retry_strategy_id;
  // Set by load_adaptor_references only; never written. None: requests use
  // the connection's default strategy. Links point at elements of the
  // adaptor that holds the endpoint and never own them.
  const RetryStrategy* retry_strategy = nullptr;
  EndpointInfo endpoint_info;  // the endpoint's own request template
  bool inherit_headers = true;
  std::vector<EndpointParameter> parameters;
  std::vector<std::pair<std::string, std::string>> response_parameters;  // name -> path into the response
  // Never null: an empty formula reads no errors; the default condition is
  // a 2xx status.
  std::shared_ptr<const formula::ExpressionRecord> error_path;
  std::shared_ptr<const formula::ExpressionRecord> success_condition;
  bool run_in_separate_session = false;
  std::int64_t schema_version = 1;

  // --- operations -------------------------------------------------------------
  // Resolves the endpoint's `_id` references inside its adaptor; an id that
  // names nothing leaves the reference null. Called by the adaptor's
  // linking, never while requests run.
  virtual void load_adaptor_references(const APIAdaptor& adaptor);
  // The parts with every Authorization value masked ("Bearer ", "Basic " and
  // "Digest " kept); the given maps are never changed. Token kinds also mask
  // their credential keys.
  [[nodiscard]] virtual LoggedRequestParts sanitize_endpoint_info(const Value& params, const Value& data,
                                                                  const Value& headers) const;
  // Logs why `response` failed (error level, then the full response at info
  // level unless it is of type OTHER) and returns the error text: the
  // response's errors, else the start of its body, followed by the request
  // and the status that answered it, as in "['bad id'] (POST <URL> answered
  // 422: <body>)". Without a log the lines go to the application log.
  static std::string log_response_errors(const EndpointResponse& response, Logging* logger);
  // The names of the <name> placeholders of the constant URL.
  [[nodiscard]] std::set<std::string> url_variables() const;
  // "<method>  <url>", two blanks between.
  [[nodiscard]] std::string method_and_url() const;

  // --- requests (endpoints/request.cpp) ------------------------------------------
  // One exchange of this endpoint: the connection's authentication brought
  // up to date (unless skip_auth), the variables with the connection's
  // values, the URL, the connection's, adaptor's and endpoint's parts
  // merged, the body routed, the request logged with credentials masked,
  // credentials withheld from hosts that are not the connection's own, sent
  // through the retry strategy, the reply logged. Judges nothing; failures
  // before or while sending reach the caller.
  [[nodiscard]] std::shared_ptr<const HTTPResponse> send_http_request(APIConnection& api_connection,
                                                                      const RequestOptions& options) const;
  // How long one attempt of a request of this endpoint may take: its retry
  // strategy's `timeout` (the connection's default strategy when it names
  // none), or the connection's default time-out for a request sent without
  // retries. A request waits for its credentials no longer than that.
  [[nodiscard]] std::chrono::seconds attempt_timeout(const APIConnection& api_connection,
                                                     const RequestOptions& options) const;
  // The kind's request. The basic kind, the write kinds and Insert
  // Attachment return a successful response or log the errors and raise
  // "Error making endpoint request: <errors>"; the extract and metadata
  // kinds log and return an unsuccessful one.
  [[nodiscard]] virtual std::shared_ptr<EndpointResponse> request(APIConnection& api_connection,
                                                                  const RequestOptions& options) const;
  // What the basic request does with a reply it does not accept: its errors
  // logged, then "Error making endpoint request: <errors>" raised.
  static void raise_unless_success(const EndpointResponse& response, Logging* logger);

  // Whether the kind is the class `class_name` ("ExtractEndpoint", ...) or
  // derives from it.
  [[nodiscard]] bool is_a(std::string_view class_name) const noexcept;

  // --- stored form ------------------------------------------------------------
  // The kind's own JSON form (every field, null as null, the variable
  // catalogue last).
  [[nodiscard]] virtual Value to_json() const;
  [[nodiscard]] virtual std::shared_ptr<Endpoint> clone() const;
  static const model::SchemaBase& model_schema();
  // The schema of this endpoint's kind.
  [[nodiscard]] virtual const model::SchemaBase& stored_schema() const { return model_schema(); }
  // Endpoints of any kind, read by "name" (endpoints/endpoint_kinds.hpp).
  static const model::UnionBase<Endpoint>& model_union();
  // Reads the stored form into this endpoint of its kind: the older forms
  // turned into the current ones, every field read, then the kind's steps
  // after reading. False when invalid (the issues go to `ctx`).
  virtual bool read_json(const Value& stored, model::ReadContext& ctx);
  // The reading steps of the kinds.
  virtual void prepare_input(ValueMap& input) const;
  virtual void post_init();
  virtual bool read_fields(const Value& input, model::ReadContext& ctx);
};
using EndpointPtr = std::shared_ptr<const Endpoint>;

// The arguments of one request.
struct EndpointRequest {
  // Laid over a copy of the connection's own request parts; none: a copy of
  // the endpoint's template.
  const EndpointInfo* endpoint_info = nullptr;
  std::vector<projects::VariablePtr> variables;
  // Replaces the endpoint's URL when set.
  std::optional<std::string> force_new_url;
  Logging* logger = nullptr;
  // Called before the request is sent (and while it runs); throws to stop.
  std::function<void()> stop_check;
  // Replace the endpoint's own method and header inheritance when set.
  std::optional<std::string> method;
  std::optional<bool> inherit_headers;
};

// The endpoint side of a REST connection, as steps and table actions reach
// it. A connection kind offering endpoints derives from it (REST:
// APIConnection) and inherits both calls; test stand-ins may override them.
class EndpointConnection {
 public:
  EndpointConnection() = default;
  virtual ~EndpointConnection() = default;
  EndpointConnection(const EndpointConnection&) = delete;
  EndpointConnection& operator=(const EndpointConnection&) = delete;

  // The first endpoint of the connection's adaptor whose id or identifier
  // equals `endpoint_id`; nullptr without an adaptor or a match.
  [[nodiscard]] virtual EndpointPtr find_endpoint(std::string_view endpoint_id) const;
  // Sends one request of `endpoint` through the kind's own request, with
  // the connection entered for it: the basic, write and insert-attachment
  // kinds raise "Error making endpoint request: <errors>" for an
  // unsuccessful reply, the extract and metadata kinds return it.
  // Transport failures and a stop raise.
  [[nodiscard]] virtual EndpointResponse request(const Endpoint& endpoint, const EndpointRequest& request);

 protected:
  // The REST connection this side belongs to; raises for a class that
  // derives from this one without being one.
  [[nodiscard]] APIConnection& endpoint_api_connection();
  [[nodiscard]] const APIConnection& endpoint_api_connection() const;
};

// The five methods an endpoint or a method override may name, in upper case.
[[nodiscard]] bool is_http_method(std::string_view method) noexcept;
// For a stored method override: nothing for none or one of the five, else
// "Input should be 'GET', 'POST', 'PUT', 'PATCH' or 'DELETE'".
[[nodiscard]] std::optional<std::string> http_method_problem(const Value& method);

// The endpoint side of `connection`, or nullptr for kinds without endpoints.
[[nodiscard]] EndpointConnection* endpoints_of(Connection& connection) noexcept;

}  // namespace vx::adaptors::api
