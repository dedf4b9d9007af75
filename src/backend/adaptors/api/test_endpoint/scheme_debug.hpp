#pragma once
// How a write endpoint prepares records, for the test dialog: summaries of
// its data format set and field format scheme, its record format method,
// unmapped-field action, null removal and exclusions, and a trace of every
// sample record (field_trace.hpp).
//
// The row walk follows the field format scheme's own order and first-match
// rule, but records every row's outcome and catches each row's errors: a
// failing condition goes on with the next row, a failing format keeps the
// value as it was.
#include <string>
#include <string_view>
#include <vector>

#include "backend/adaptors/api/test_endpoint/messages.hpp"
#include "backend/core/value.hpp"
#include "backend/core/value_map.hpp"

namespace vx {
class DataFormatSet;
}

namespace vx::adaptors::api {

class APIConnection;
struct Endpoint;
class FieldFormatScheme;
struct FieldFormatFormula;

namespace test_endpoint {

// `applicable` false with the reason for every kind but Insert, Update,
// Insert Multiple and Update Multiple; else the summaries and one record
// trace per sample record. Errors reading the endpoint's settings pass on;
// the record traces catch their own.
[[nodiscard]] test_endpoint::SchemeDebug build_scheme_debug(const Endpoint& endpoint,
                                                              const APIConnection& connection,
                                                              const test_endpoint::TestEndpointRequest& request);

// {"id", "name", four options by member name, three format texts, three
// formula texts}; null for none.
[[nodiscard]] Value summarise_data_format_set(const DataFormatSet* data_format_set);
// {"id", "name", "rows": [{"label", "condition", "format"}]}; null for none.
[[nodiscard]] Value summarise_field_format_scheme(const FieldFormatScheme* field_format_scheme);
// The formula's text; an empty text gives the formula's own text form.
[[nodiscard]] std::string expression_string(const FieldFormatFormula& expression);

struct RowWalk {
  Value final_value;  // the value after the scheme (not its display form)
  std::vector<test_endpoint::FieldFormatRowEvaluation> evaluations;  // one per row, in row order
};

// Walks the scheme's rows against one field: conditions see
// `condition_variables`, the matched row's format `format_variables`.
// `field_name` names the field in the debug lines. Never fails for a
// formula's error.
[[nodiscard]] RowWalk evaluate_field_format_rows(const FieldFormatScheme& field_format_scheme,
                                                 std::string_view field_name, const ValueMap& condition_variables,
                                                 const ValueMap& format_variables, const Value& initial_value);

}  // namespace test_endpoint
}  // namespace vx::adaptors::api
