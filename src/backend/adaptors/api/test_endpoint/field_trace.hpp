#pragma once
// The per-field rundown of a write test's sample records: each field's
// value in the sample, after the data format set, after the field format
// scheme (with the row that matched), and whether it is dropped before the
// request is built. It re-runs the field-level steps of the endpoint's own
// record formatting, in the same order, because that hands out neither the
// value after each stage nor the matched row; unlike it, a failing stage
// is recorded and the trace goes on.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/adaptors/api/test_endpoint/messages.hpp"

namespace vx {
class Record;
}

namespace vx::adaptors::api {

class APIConnection;
struct AbstractInsertEndpoint;

namespace test_endpoint {

// "Field is in the endpoint's 'exclude fields' list." and "Value is null
// and 'remove null fields' is enabled.".
inline constexpr std::string_view EXCLUDED_BY_LIST = "Field is in the endpoint's 'exclude fields' list.";
inline constexpr std::string_view EXCLUDED_AS_NULL = "Value is null and 'remove null fields' is enabled.";

// One step per key of the record's data, in its order.
[[nodiscard]] std::vector<test_endpoint::FieldTransformationStep> trace_record_transformations(
    const AbstractInsertEndpoint& endpoint, const Record& record, const APIConnection& connection,
    const std::optional<std::string>& table_name);

// Appends one record trace per sample record of the request to `records`.
// A failure stops the rundown there (a warning and a debug trace): the
// traces appended before it stay.
void append_record_traces(const AbstractInsertEndpoint& endpoint, const APIConnection& connection,
                          const test_endpoint::TestEndpointRequest& request,
                          std::vector<test_endpoint::RecordSchemeDebug>& records);

}  // namespace test_endpoint
}  // namespace vx::adaptors::api
