#pragma once
// The Call API Endpoint step: calls one endpoint of a connection that offers
// endpoints, once, with the request parts stored on the step (and optionally
// another URL or method), and assigns values of the response's parameters to
// the output variables whose calculation names them. A failed call goes
// into the step record's error message; the step itself never raises after
// the common start.
#include <optional>
#include <string>
#include <string_view>

#include "backend/adaptors/api/endpoint_info.hpp"
#include "backend/adaptors/api/endpoints.hpp"
#include "backend/core/value_map.hpp"
#include "backend/projects/steps/step.hpp"
#include "backend/projects/variables.hpp"

namespace vx::projects {

class CallAPIEndpoint final : public Step {
 public:
  static constexpr std::string_view TYPE_NAME = "Call API Endpoint";

  // --- stored fields, after the base's ---
  std::optional<std::string> connection_id;
  std::optional<std::string> endpoint_id;  // the endpoint's id or identifier
  // The request parts; after reading (or model_post_init) never none.
  std::optional<adaptors::api::EndpointInfo> endpoint_info;
  bool inherit_headers = true;
  std::optional<std::string> method;  // none: the endpoint's own
  std::optional<ValueOrFormula> url;  // none or blank: the endpoint's own

  [[nodiscard]] std::string_view type_name() const override { return TYPE_NAME; }
  [[nodiscard]] std::string_view class_name() const override { return "CallAPIEndpoint"; }
  [[nodiscard]] std::string_view type_description() const override;

  // Without request parts, takes the endpoint's own when the endpoint can be
  // found, else empty ones. Runs after every read; call it after building a
  // step in code.
  void model_post_init();

  // Looked up afresh on every use: the project's connection for
  // `connection_id` (nullptr when the id is empty or none, the step has no
  // procedure or the project no such connection), and its endpoint for
  // `endpoint_id` (nullptr as well for connections that offer no
  // endpoints).
  [[nodiscard]] ConnectionPtr connection() const;
  [[nodiscard]] adaptors::api::EndpointPtr endpoint() const;

  // Always valid: a missing connection or endpoint shows when the step runs.
  bool validate() override;
  // The input variables the request parts read (not the URL override's).
  [[nodiscard]] VariableSet uses_variables() const override;
  // A single request is light use: the connection only with `heavy_only`
  // false.
  [[nodiscard]] ConnectionSet connection_usage(bool heavy_only = true,
                                               ProcedureIdSet* visited = nullptr) const override;
  [[nodiscard]] Value to_value() const override;

  // Makes the call and returns the assigned output values by variable name.
  // After the base part, every ordinary error (a stop included) and an
  // unsuccessful response become the record's error message "Error calling
  // endpoint: <text>", and nothing is returned.
  ValueMap execute(Execution& execution, const ConnectionThreads* allocation) override;

  static const model::SchemaBase& model_schema();
};

}  // namespace vx::projects
