#pragma once
// The sample records of a write-endpoint test, turned into real records of
// a throw-away table and prepared exactly as a run prepares a write: the
// endpoint's data format set, field format scheme and record format method,
// the record variables, and the formatted record as the body when the
// endpoint sends it in the request data.
//
//   auto prepared = prepare_record_request(insert, connection, request, variables);
//   ... send prepared.endpoint_info with prepared.variables; show prepared.formatted ...
//
// The sample table is never saved, cached or registered with the
// connection.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/adaptors/api/test_endpoint/messages.hpp"
#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/projects/variables.hpp"

namespace vx {
class Record;
}

namespace vx::adaptors::api {

class APIConnection;
class APITable;

namespace test_endpoint {

// The sample table: named by the request's table name ("test_table" without
// one), one field per key of any sample record (the selected table's own
// definition where its loaded metadata has that field, else a text field),
// and `primary_key_field_name` as its key ("id" without one). The request
// must hold at least one sample record.
[[nodiscard]] std::shared_ptr<APITable> build_sample_table(const test_endpoint::TestEndpointRequest& request,
                                                           const std::optional<std::string>& primary_key_field_name,
                                                           const APIConnection& connection);

// One record of `table` per sample record, in order, each completed with
// the table's missing fields (null) and its primary-key value.
[[nodiscard]] std::vector<std::shared_ptr<Record>> build_sample_records(
    const test_endpoint::TestEndpointRequest& request, const std::shared_ptr<APITable>& table);

// The request of a write endpoint (Insert, Update, Insert Multiple, Update
// Multiple) for the request's sample records: the Insert kinds format the
// first record only, the Multiple kinds every record in order. The request
// parts are a copy of the endpoint's own, the variables the given ones
// followed by the record variables; `variables` is not changed. Failures
// of the preparation (a missing data format set, say) pass to the caller.
// The request must hold at least one sample record.
[[nodiscard]] PreparedRequest prepare_record_request(const AbstractInsertEndpoint& endpoint,
                                                     const APIConnection& connection,
                                                     const test_endpoint::TestEndpointRequest& request,
                                                     const std::vector<projects::VariablePtr>& variables);

}  // namespace test_endpoint
}  // namespace vx::adaptors::api
