#include "backend/adaptors/api/test_endpoint/interpretation.hpp"

#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/endpoints.hpp"

namespace vx::adaptors::api::test_endpoint {

Value build_interpreted_results(const Endpoint& endpoint, APIConnection&, const std::shared_ptr<const HTTPResponse>&,
                                const std::vector<projects::VariablePtr>&, const vx::api::schemas::TestEndpointRequest&,
                                const Value&) {
  auto result = std::make_shared<ValueMap>();
  result->set(Value("type"), Value(std::string(endpoint.name())));
  return Value(result);
}

Value interpret_by_type(const Endpoint& endpoint, APIConnection& connection,
                        const std::shared_ptr<const HTTPResponse>& http_response,
                        const std::vector<projects::VariablePtr>& variables,
                        const vx::api::schemas::TestEndpointRequest& request, const Value& formatted_payload) {
  return build_interpreted_results(endpoint, connection, http_response, variables, request, formatted_payload);
}

Value flatten_by_field_dict_paths(const Value&, const std::vector<std::string>&) { return Value::map(); }

Value to_display_value(const Value& value) { return value; }

Value token_preview(const Value& token) { return token; }

std::vector<std::string> answer_secrets(const Endpoint&, APIConnection& connection,
                                        const std::shared_ptr<const HTTPResponse>&,
                                        const std::vector<projects::VariablePtr>&) {
  return connection.credentials().values();
}

Value mask_answer_secrets(const Value& value, const std::vector<std::string>&) { return value; }

}  // namespace vx::adaptors::api::test_endpoint
