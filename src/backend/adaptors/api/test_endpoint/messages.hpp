#pragma once
// What the adaptor editor's endpoint-test and query-language-test dialogs
// send, and what they are answered. A failed test is an ordinary answer
// (`success` false, the message in `errors`, every other field at its
// default), never an HTTP error.
//
// "Any value" and "map or null" fields are held as Value (null when unset)
// so the harness can fill them straight from what it read or traced.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/core/model.hpp"
#include "backend/core/value.hpp"

namespace vx::adaptors::api::test_endpoint {

// Header, parameter and context maps keep their order.
template <class X>
using NamedList = std::vector<std::pair<std::string, X>>;

struct TestEndpointRequest {
  Value adaptor = Value::map();  // the editor's whole adaptor, possibly unsaved
  std::string connection_id;
  std::string endpoint_id;
  NamedList<Value> variables;
  std::optional<std::string> table_name;
  std::optional<std::string> table_id;
  std::int64_t page_number = 1;
  std::optional<std::int64_t> page_size;
  std::optional<std::int64_t> offset;
  std::optional<std::string> cursor;
  std::optional<std::vector<Value>> sample_records;  // each a map field name to value
  Value filter_query;                                 // a stored query's map, or null
  static const model::SchemaBase& model_schema();
};

struct PaginationInfo {
  bool has_next_page = false;
  bool has_previous_page = false;
  std::int64_t current_page = 1;
  std::optional<std::int64_t> total_pages;
  std::optional<std::int64_t> total_records;
  std::optional<std::string> next_cursor;
  std::int64_t page_size = 0;
  static const model::SchemaBase& model_schema();
};

struct FieldFormatRowEvaluation {
  std::int64_t row_index = 0;
  std::optional<std::string> row_label;
  std::string condition_expression;
  std::string format_expression;
  std::optional<bool> condition_result;
  std::optional<std::string> condition_error;
  bool matched = false;
  Value format_result;  // display form
  std::optional<std::string> format_error;
  bool skipped_after_match = false;
  static const model::SchemaBase& model_schema();
};

struct FieldTransformationStep {
  std::string field_name;
  std::optional<std::string> field_type;
  Value original_value;         // display form
  Value data_formatted_value;   // display form
  Value field_formatted_value;  // display form
  std::optional<std::int64_t> matched_row_index;
  std::optional<std::string> matched_row_label;
  bool excluded = false;
  std::optional<std::string> exclusion_reason;
  Value scheme_variables;  // map name to display value, or null
  std::vector<FieldFormatRowEvaluation> row_evaluations;
  static const model::SchemaBase& model_schema();
};

struct RecordSchemeDebug {
  std::int64_t record_index = 0;
  std::vector<FieldTransformationStep> field_transformations;
  static const model::SchemaBase& model_schema();
};

struct SchemeDebug {
  bool applicable = false;
  std::optional<std::string> reason;
  Value data_format_set;      // summary map, or null
  Value field_format_scheme;  // summary map, or null
  std::optional<std::string> record_format_method;
  std::optional<std::string> unmapped_field_action;
  std::optional<bool> remove_null_fields;
  std::vector<std::string> exclude_fields;
  std::vector<RecordSchemeDebug> records;
  static const model::SchemaBase& model_schema();
};

struct TestEndpointResponse {
  bool success = false;
  std::vector<std::string> errors;
  std::string request_url;
  std::string request_method;
  NamedList<std::string> request_headers;
  std::optional<std::string> request_body;
  NamedList<std::string> request_params;
  std::int64_t response_status_code = 0;
  NamedList<std::string> response_headers;
  std::string response_body;
  std::int64_t response_time_ms = 0;
  std::string response_content_type = "text";
  Value interpreted;  // map by endpoint kind, or null in a failure answer
  std::optional<PaginationInfo> pagination;
  std::optional<SchemeDebug> scheme_debug;
  static const model::SchemaBase& model_schema();

  // `success` false and the one message.
  [[nodiscard]] static TestEndpointResponse failure(std::string message);
};

struct TestQueryLanguageRequest {
  Value adaptor = Value::map();
  std::string query_language_id;
  Value filter_query = Value::map();
  std::optional<std::string> table_name;
  std::optional<std::string> connection_id;
  NamedList<Value> variables;
  static const model::SchemaBase& model_schema();
};

struct QueryInstanceResult {
  std::string query_string;
  NamedList<Value> context_variables;
  std::int64_t instance_index = 1;
  static const model::SchemaBase& model_schema();
};

struct TestQueryLanguageResponse {
  bool success = false;
  std::vector<std::string> errors;
  std::vector<QueryInstanceResult> query_instances;
  bool is_split = false;
  std::optional<NamedList<bool>> capabilities;
  static const model::SchemaBase& model_schema();

  [[nodiscard]] static TestQueryLanguageResponse failure(std::string message);
};

}  // namespace vx::adaptors::api::test_endpoint
