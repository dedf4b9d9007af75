#pragma once
// The endpoint-test and query-language-test dialogs' request and answer
// bodies. The harness that runs a test owns these records (it fills them
// from what it read and traced), so they are defined beside it; the API
// names them here as the bodies of its routes.
#include "backend/adaptors/api/test_endpoint/messages.hpp"

namespace vx::api::schemas {

using adaptors::api::test_endpoint::FieldFormatRowEvaluation;
using adaptors::api::test_endpoint::FieldTransformationStep;
using adaptors::api::test_endpoint::NamedList;
using adaptors::api::test_endpoint::PaginationInfo;
using adaptors::api::test_endpoint::QueryInstanceResult;
using adaptors::api::test_endpoint::RecordSchemeDebug;
using adaptors::api::test_endpoint::SchemeDebug;
using adaptors::api::test_endpoint::TestEndpointRequest;
using adaptors::api::test_endpoint::TestEndpointResponse;
using adaptors::api::test_endpoint::TestQueryLanguageRequest;
using adaptors::api::test_endpoint::TestQueryLanguageResponse;

}  // namespace vx::api::schemas
