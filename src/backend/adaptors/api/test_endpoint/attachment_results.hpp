#pragma once
// The attachment metadata an Extract test's rows describe, as a run would
// bind it to the records it builds: added to the interpretation as
// "attachments_per_record" (parallel to its "records"), "attachments" (all
// of them, flat) and "attachment_count".
#include <optional>
#include <string>
#include <vector>

#include "backend/core/value.hpp"
#include "backend/core/value_map.hpp"

namespace vx::adaptors::api {

struct Endpoint;
class ExtractEndpointResponse;

namespace test_endpoint {

// Does nothing for an endpoint that is not an Extract endpoint or declares
// neither an attachment list path nor an attachment path. Rows and
// flattened records are paired by position; a row's primary key is read
// from its flattened record. A row whose lookup fails contributes an
// empty list (a debug line says why).
void build_extract_attachment_results(const Endpoint& endpoint, const ExtractEndpointResponse& response,
                                      const std::vector<Value>& raw_rows,
                                      const std::vector<Value>& flattened_records, ValueMap& result,
                                      const std::optional<std::string>& primary_key_field_name);

}  // namespace test_endpoint
}  // namespace vx::adaptors::api
