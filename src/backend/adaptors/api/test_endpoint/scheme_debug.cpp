#include "backend/adaptors/api/test_endpoint/scheme_debug.hpp"

#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/endpoints.hpp"
#include "backend/adaptors/api/field_format_scheme.hpp"
#include "backend/data_model/data_format.hpp"

namespace vx::adaptors::api::test_endpoint {

vx::api::schemas::SchemeDebug build_scheme_debug(const Endpoint&, const APIConnection&,
                                                 const vx::api::schemas::TestEndpointRequest&) {
  return {};
}

Value summarise_data_format_set(const DataFormatSet*) { return Value(); }

Value summarise_field_format_scheme(const FieldFormatScheme*) { return Value(); }

std::string expression_string(const FieldFormatFormula& expression) { return expression.stored.expression_string; }

RowWalk evaluate_field_format_rows(const FieldFormatScheme&, std::string_view, const ValueMap&, const ValueMap&,
                                   const Value& initial_value) {
  return {initial_value, {}};
}

}  // namespace vx::adaptors::api::test_endpoint
