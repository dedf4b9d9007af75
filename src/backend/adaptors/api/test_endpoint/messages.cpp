/*
 * Binds the messages of the endpoint test and the query-language test to schemas: which members
 * they carry, which must be given, and which need a check their C++ type cannot make. Members held
 * as Value take values of different kinds, so where a map is wanted a Check from the top of the
 * file is attached. Each schema is built on the first call of its model_schema() and the same
 * object is returned from then on. The answers nest: an endpoint answer holds the pagination and
 * scheme reports, and a scheme report goes down through records and fields to single format rows.
 */
#include "backend/adaptors/api/test_endpoint/messages.hpp"

#include "backend/adaptors/api/adaptor.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/filter/query.hpp"

namespace vx::adaptors::api::test_endpoint {
namespace {
using model::Check;
using model::CheckFailure;

// A Check answers with no value to accept and with a CheckFailure, a message and a type code, to
// refuse. This one refuses null too, so it suits members that must be given as a map; an empty map
// passes.
Check a_map() {
  return Check{[](const Value& v) -> std::optional<CheckFailure> {
    if (!v.is_map()) return CheckFailure{"Input should be a valid dictionary", "dict_type"};
    return std::nullopt;
  }};
}

// For Value members where null means unset. A text, number or list is refused with the same
// message and code as in a_map, so the failure does not tell that null would have passed.
Check a_map_or_null() {
  return Check{[](const Value& v) -> std::optional<CheckFailure> {
    if (!v.is_none() && !v.is_map()) return CheckFailure{"Input should be a valid dictionary", "dict_type"};
    return std::nullopt;
  }};
}

// The items of sample_records are plain Values, so nothing in their type says that each is a
// record. Null and an empty list pass; [{"a": 1}, 5] is refused at its second item. The failure
// does not say which item it was.
Check maps_or_null() {
  return Check{[](const Value& v) -> std::optional<CheckFailure> {
    // Null has to leave here, before the value is read as a list.
    if (v.is_none()) return std::nullopt;
    for (const Value& item : v.as_list().items) {
      if (!item.is_map()) return CheckFailure{"Input should be a list of valid dictionaries", "dict_type"};
    }
    return std::nullopt;
  }};
}

// A page size the test can ask for; 0 and null leave it to the endpoint's
// pagination scheme.
std::optional<std::string> page_size_problem(const Value& v) {
  // Without this a negative size would count as given, since test_page_size replaces just null and
  // 0: page 3 at size -5 would come to offset (3 - 1) * -5 = -10. There is no upper limit here;
  // test_page_offset refuses a size whose offset overflows. Null is not an integer and passes.
  if (v.is_int() && v.as_int() < 0) return "page_size must be 1 or more, or 0 or null for the default page size";
  return std::nullopt;
}

// The editor's adaptor, in the form the adaptor's own reader takes.
Value adaptor_schema(model::JsonSchemaBuilder& b) { return b.ref(APIAdaptor().kind_schema()); }

// A stored filter, as the filter's reader takes it.
Value filter_schema(model::JsonSchemaBuilder& b) { return model::Codec<filter::QueryPtr>::json_schema(b); }

}  // namespace

// Three members are required; the others fall back to the defaults in the struct, such as page 1
// and no offset. The calls after a field() apply to that field, so their place in the chain
// matters. For `adaptor` and `filter_query` the check asks for no more than a map, while
// described_as publishes the detailed form, so a map that passes here can still be refused when
// its content is read.
const model::SchemaBase& TestEndpointRequest::model_schema() {
  using C = TestEndpointRequest;
  static const auto& schema = model::Schema<C>::define("TestEndpointRequest")
                                  .field("adaptor", &C::adaptor).describe("The whole adaptor definition, as the editor holds it, saved or not; the endpoint is taken from it.").required().check(a_map())
                                  .described_as(adaptor_schema)
                                  .field("connection_id", &C::connection_id).describe("The saved REST connection to send the request through.").required()
                                  .field("endpoint_id", &C::endpoint_id).describe("The id of the endpoint of `adaptor` to try.").required()
                                  .field("variables", &C::variables).describe("Values by variable name; they take the place of those the test makes from the adaptor, the table and the defaults.")
                                  .field("table_name", &C::table_name).describe("The table the request is for: it becomes the `table_name` variable, and its primary key and field types are used.")
                                  .field("table_id", &C::table_id).describe("Given, it becomes the `table_id` variable.")
                                  .field("page_number", &C::page_number).describe("Extract endpoints: the page to read, from 1, when `offset` is not given.")
                                  .field("page_size", &C::page_size).describe("Records a page: the start of the `pagination_page_size` variable (100 when null or 0) and, for Extract endpoints, the page size sent (the paging scheme's own when null or 0).").check(page_size_problem)
                                  .field("offset", &C::offset).describe("Extract endpoints: the records to skip; it wins over `page_number`.")
                                  .field("cursor", &C::cursor).describe("Extract endpoints: the address of the next page an earlier test answered as `next_cursor`; the request goes there instead.")
                                  .field("sample_records", &C::sample_records).describe("Write endpoints: records (field names to values) to format into the request's body.").check(maps_or_null())
                                  .field("filter_query", &C::filter_query).describe("Extract and Source Count endpoints: a filter in the stored form, written into the request by the endpoint's query language.").check(a_map_or_null())
                                  .described_as([](model::JsonSchemaBuilder& b) {
                                    // The filter's own schema describes a query and not its
                                    // absence, so null is added here to agree with a_map_or_null
                                    // above.
                                    return model::detail::json_nullable(filter_schema(b));
                                  });
  return schema;
}

// Nothing is required, as each member has a usable default. The totals and next_cursor are
// optional so that an unknown total stays apart from a total of 0. build_pagination_info fills
// this.
const model::SchemaBase& PaginationInfo::model_schema() {
  using C = PaginationInfo;
  static const auto& schema = model::Schema<C>::define("PaginationInfo")
                                  .field("has_next_page", &C::has_next_page)
                                  .field("has_previous_page", &C::has_previous_page)
                                  .field("current_page", &C::current_page)
                                  .field("total_pages", &C::total_pages)
                                  .field("total_records", &C::total_records)
                                  .field("next_cursor", &C::next_cursor)
                                  .field("page_size", &C::page_size);
  return schema;
}

// condition_result has three states, so a condition without a result is not mistaken for one that
// came out false. format_result is a Value without a check: null there can mean unset as well as a
// null result, and format_error is kept in a member of its own.
const model::SchemaBase& FieldFormatRowEvaluation::model_schema() {
  using C = FieldFormatRowEvaluation;
  static const auto& schema = model::Schema<C>::define("FieldFormatRowEvaluation")
                                  .field("row_index", &C::row_index).required()
                                  .field("row_label", &C::row_label)
                                  .field("condition_expression", &C::condition_expression).required()
                                  .field("format_expression", &C::format_expression).required()
                                  .field("condition_result", &C::condition_result)
                                  .field("condition_error", &C::condition_error)
                                  .field("matched", &C::matched)
                                  .field("format_result", &C::format_result)
                                  .field("format_error", &C::format_error)
                                  .field("skipped_after_match", &C::skipped_after_match);
  return schema;
}

// The three value members take any kind and so carry no check; scheme_variables alone must be a
// map or null. matched_row_index is optional, which keeps "no row matched" apart from a match at
// index 0.
const model::SchemaBase& FieldTransformationStep::model_schema() {
  using C = FieldTransformationStep;
  static const auto& schema = model::Schema<C>::define("FieldTransformationStep")
                                  .field("field_name", &C::field_name).required()
                                  .field("field_type", &C::field_type)
                                  .field("original_value", &C::original_value)
                                  .field("data_formatted_value", &C::data_formatted_value)
                                  .field("field_formatted_value", &C::field_formatted_value)
                                  .field("matched_row_index", &C::matched_row_index)
                                  .field("matched_row_label", &C::matched_row_label)
                                  .field("excluded", &C::excluded)
                                  .field("exclusion_reason", &C::exclusion_reason)
                                  .field("scheme_variables", &C::scheme_variables).check(a_map_or_null())
                                  .field("row_evaluations", &C::row_evaluations);
  return schema;
}

// The level between the scheme report and its field steps. An index with no transformations is a
// complete entry.
const model::SchemaBase& RecordSchemeDebug::model_schema() {
  using C = RecordSchemeDebug;
  static const auto& schema = model::Schema<C>::define("RecordSchemeDebug")
                                  .field("record_index", &C::record_index).required()
                                  .field("field_transformations", &C::field_transformations);
  return schema;
}

// `applicable` alone is required, so false with a `reason` makes a whole report. The two summaries
// are Values and need the map check, while remove_null_fields is optional so that unset differs
// from false.
const model::SchemaBase& SchemeDebug::model_schema() {
  using C = SchemeDebug;
  static const auto& schema = model::Schema<C>::define("SchemeDebug")
                                  .field("applicable", &C::applicable).required()
                                  .field("reason", &C::reason)
                                  .field("data_format_set", &C::data_format_set).check(a_map_or_null())
                                  .field("field_format_scheme", &C::field_format_scheme).check(a_map_or_null())
                                  .field("record_format_method", &C::record_format_method)
                                  .field("unmapped_field_action", &C::unmapped_field_action)
                                  .field("remove_null_fields", &C::remove_null_fields)
                                  .field("exclude_fields", &C::exclude_fields)
                                  .field("records", &C::records);
  return schema;
}

// Just `success` is required, which lets a failure answer leave the rest at its defaults.
// `interpreted` must accept null because failure() never sets it.
const model::SchemaBase& TestEndpointResponse::model_schema() {
  using C = TestEndpointResponse;
  static const auto& schema = model::Schema<C>::define("TestEndpointResponse")
                                  .field("success", &C::success).required()
                                  .field("errors", &C::errors)
                                  .field("request_url", &C::request_url)
                                  .field("request_method", &C::request_method)
                                  .field("request_headers", &C::request_headers)
                                  .field("request_body", &C::request_body)
                                  .field("request_params", &C::request_params)
                                  .field("response_status_code", &C::response_status_code)
                                  .field("response_headers", &C::response_headers)
                                  .field("response_body", &C::response_body)
                                  .field("response_time_ms", &C::response_time_ms)
                                  .field("response_content_type", &C::response_content_type)
                                  .field("interpreted", &C::interpreted).check(a_map_or_null())
                                  .field("pagination", &C::pagination)
                                  .field("scheme_debug", &C::scheme_debug);
  return schema;
}

// Members not set here keep their defaults: status code 0, content type "text", null
// `interpreted`, no pagination and no scheme report. A reader should therefore look at `success`
// before the response members.
TestEndpointResponse TestEndpointResponse::failure(std::string message) {
  TestEndpointResponse out;
  out.success = false;
  out.errors.push_back(std::move(message));
  return out;
}

// Here the filter is what is being tested, so null is refused, unlike in TestEndpointRequest, and
// its schema is published without the null alternative. The connection is optional.
const model::SchemaBase& TestQueryLanguageRequest::model_schema() {
  using C = TestQueryLanguageRequest;
  static const auto& schema = model::Schema<C>::define("TestQueryLanguageRequest")
                                  .field("adaptor", &C::adaptor).required().check(a_map())
                                  .described_as(adaptor_schema)
                                  .field("query_language_id", &C::query_language_id).required()
                                  .field("filter_query", &C::filter_query).required().check(a_map())
                                  .described_as(filter_schema)
                                  .field("table_name", &C::table_name)
                                  .field("connection_id", &C::connection_id)
                                  .field("variables", &C::variables);
  return schema;
}

// One query text with the context variables that belong to it. instance_index starts from 1 by
// default, not 0.
const model::SchemaBase& QueryInstanceResult::model_schema() {
  using C = QueryInstanceResult;
  static const auto& schema = model::Schema<C>::define("QueryInstanceResult")
                                  .field("query_string", &C::query_string).required()
                                  .field("context_variables", &C::context_variables)
                                  .field("instance_index", &C::instance_index);
  return schema;
}

// `capabilities` is optional around a list, so "not reported" differs from an empty list. The
// query texts come nested, one QueryInstanceResult each.
const model::SchemaBase& TestQueryLanguageResponse::model_schema() {
  using C = TestQueryLanguageResponse;
  static const auto& schema = model::Schema<C>::define("TestQueryLanguageResponse")
                                  .field("success", &C::success).required()
                                  .field("errors", &C::errors)
                                  .field("query_instances", &C::query_instances)
                                  .field("is_split", &C::is_split)
                                  .field("capabilities", &C::capabilities);
  return schema;
}

// Leaves query_instances empty, is_split false and capabilities unset, so the message is all the
// answer carries.
TestQueryLanguageResponse TestQueryLanguageResponse::failure(std::string message) {
  TestQueryLanguageResponse out;
  out.success = false;
  out.errors.push_back(std::move(message));
  return out;
}

}  // namespace vx::adaptors::api::test_endpoint
