#pragma once
// The query-language test: a filter query rendered through one query
// language of an adaptor still being edited, answered with the query
// instances, whether the language split the query, and what the language
// supports. Nothing is sent anywhere.
#include "backend/adaptors/api/test_endpoint/messages.hpp"

namespace vx::adaptors::api::test_endpoint {

// Runs to its end on the calling thread. The failures of building the
// adaptor, finding the language, parsing the filter query and building the
// instances are answers with `success` false; any other error reaches the
// caller. The query resolves its own table through its connection id and
// table name, so the route hands over no connection.
[[nodiscard]] test_endpoint::TestQueryLanguageResponse execute_test_query_language(
    const test_endpoint::TestQueryLanguageRequest& request);

}  // namespace vx::adaptors::api::test_endpoint
