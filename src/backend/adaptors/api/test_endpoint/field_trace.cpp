#include "backend/adaptors/api/test_endpoint/field_trace.hpp"

#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/data_model/record.hpp"

namespace vx::adaptors::api::test_endpoint {

std::vector<vx::api::schemas::FieldTransformationStep> trace_record_transformations(
    const AbstractInsertEndpoint&, const Record&, const APIConnection&, const std::optional<std::string>&) {
  return {};
}

void append_record_traces(const AbstractInsertEndpoint&, const APIConnection&,
                          const vx::api::schemas::TestEndpointRequest&,
                          std::vector<vx::api::schemas::RecordSchemeDebug>&) {}

}  // namespace vx::adaptors::api::test_endpoint
