// The request and answer records of the endpoint and query-language tests:
// defaults of the smallest bodies, what request validation refuses, and
// answers written whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/schemas/test_endpoint.hpp"
#include "backend/core/json.hpp"
#include "backend/core/model.hpp"
#include "backend/core/value_map.hpp"

namespace vx::api::schemas {
namespace {

// Dumps the whole record to one string, so a comparison also pins key order, nulls and empty
// lists, not just the values a test thinks to name.
std::string written(const Value& v) { return json::dump(v); }

// The body carries one key the record does not know, from_a_newer_editor; it is accepted and is
// gone when the record is written back. page_size stays null instead of taking a number, so later
// code can still tell that none was given.
TEST(TrialRecords, TheSmallestBodiesTakeTheirDefaults) {
  const auto request = model::from_json<TestEndpointRequest>(
      R"({"adaptor": {}, "connection_id": "c", "endpoint_id": "e", "from_a_newer_editor": 1})");
  EXPECT_EQ(written(model::to_value(request)),
            R"({"adaptor": {}, "connection_id": "c", "endpoint_id": "e", "variables": {}, "table_name": null, )"
            R"("table_id": null, "page_number": 1, "page_size": null, "offset": null, "cursor": null, )"
            R"("sample_records": null, "filter_query": null})");
  EXPECT_EQ(written(model::to_value(PaginationInfo{})),
            R"({"has_next_page": false, "has_previous_page": false, "current_page": 1, "total_pages": null, )"
            R"("total_records": null, "next_cursor": null, "page_size": 0})");
  // Only the reason is set. The two list fields are written as [] while the unset scalars are
  // written as null.
  SchemeDebug not_applicable;
  not_applicable.reason = "not a write";
  EXPECT_EQ(written(model::to_value(not_applicable)),
            R"({"applicable": false, "reason": "not a write", "data_format_set": null, "field_format_scheme": null, )"
            R"("record_format_method": null, "unmapped_field_action": null, "remove_null_fields": null, )"
            R"("exclude_fields": [], "records": []})");
  EXPECT_EQ(written(model::to_value(TestQueryLanguageResponse::failure("no"))),
            R"({"success": false, "errors": ["no"], "query_instances": [], "is_split": false, "capabilities": null})");
}

// Each endpoint body breaks one rule: a missing endpoint_id, null for page_number or variables, a
// sample record that is not an object, a filter_query that is plain text. page_number may be left
// out, but an explicit null does not fall back to 1.
TEST(TrialRecords, RequestValidationRefuses) {
  const std::vector<std::string> refused_endpoint_bodies = {
      R"({"adaptor": {}, "connection_id": "c"})",
      R"({"adaptor": {}, "connection_id": "c", "endpoint_id": "e", "page_number": null})",
      R"({"adaptor": {}, "connection_id": "c", "endpoint_id": "e", "variables": null})",
      R"({"adaptor": {}, "connection_id": "c", "endpoint_id": "e", "sample_records": [1]})",
      R"({"adaptor": {}, "connection_id": "c", "endpoint_id": "e", "filter_query": "x"})",
  };
  for (const auto& body : refused_endpoint_bodies) {
    EXPECT_THROW((void)model::from_json<TestEndpointRequest>(body), model::ModelValidationError) << body;
  }
  EXPECT_THROW((void)model::from_json<TestQueryLanguageRequest>(R"({"adaptor": {}, "query_language_id": "q"})"),
               model::ModelValidationError);
}

// A default list or map held in common would let one request's data show up in another; changing
// one record must leave its neighbour empty.
TEST(TrialRecords, RecordsBuiltWithDefaultsShareNothing) {
  TestEndpointResponse one = TestEndpointResponse::failure("first");
  TestEndpointResponse two;
  one.errors.push_back("more");
  EXPECT_TRUE(two.errors.empty());
  TestEndpointRequest a;
  TestEndpointRequest b;
  a.adaptor.as_map().set(Value("name"), Value("x"));
  EXPECT_EQ(b.adaptor.as_map().size(), 0U);
}

}  // namespace
}  // namespace vx::api::schemas
