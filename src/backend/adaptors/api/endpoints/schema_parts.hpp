#pragma once
// The declarations of the endpoint kinds' stored fields, one function per
// level of the class tree, each extending its parent's. Only the .cpp files
// that define the kinds' schemas include this.
#include <string>
#include <string_view>
#include <vector>

#include "backend/adaptors/api/action_set.hpp"
#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/adaptors/api/kept_json_schema.hpp"
#include "backend/adaptors/api/record_format_methods.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/formula/expression.hpp"

namespace vx::adaptors::api::schema_parts {

// A text that must be one of `choices`; none passes when `allow_none`.
model::Check literal(std::vector<std::string_view> choices, bool allow_none = false);

inline constexpr std::string_view kDefaultSuccessCondition = "status_code >= 200 and status_code <= 299";

std::shared_ptr<const formula::ExpressionRecord> expression(std::string_view text);
Value expression_json(const std::shared_ptr<const formula::ExpressionRecord>& e);
// A stored null judgement path: the default, except for the kinds that keep
// a null one.
std::shared_ptr<const formula::ExpressionRecord> stored_expression(const Endpoint& e,
                                                                   const std::optional<formula::ExpressionRecord>& stored,
                                                                   std::string_view default_text);
// Whether the kind keeps a stored null error path and success condition.
bool keeps_null_judgement(const Endpoint& e);

template <class T>
model::Schema<T>& endpoint_fields(model::Schema<T>& s) {
  using E = Endpoint;
  s.constant("name", Value(std::string(T::kName)))
      .field("id", &E::id)
      .field("identifier", &E::identifier).required().check(model::min_length(1)).check(model::max_length(100))
      .field("method", &E::method).required().check(literal({"GET", "POST", "PUT", "PATCH", "DELETE"}))
      .field("url", &E::url)
      .field("retry_strategy_id", &E::retry_strategy_id)
      .field("endpoint_info", &E::endpoint_info).required()
      .field("inherit_headers", &E::inherit_headers).required()
      .field("parameters", &E::parameters)
      .field("response_parameters", &E::response_parameters)
      .template accessor<std::optional<formula::ExpressionRecord>>(
          "error_path", [](const T& e) { return expression_json(e.error_path); },
          [](T& e, std::optional<formula::ExpressionRecord> r) { e.error_path = stored_expression(e, r, ""); })
      .template accessor<std::optional<formula::ExpressionRecord>>(
          "success_condition", [](const T& e) { return expression_json(e.success_condition); },
          [](T& e, std::optional<formula::ExpressionRecord> r) {
            e.success_condition = stored_expression(e, r, kDefaultSuccessCondition);
          })
      .field("run_in_separate_session", &E::run_in_separate_session)
      .field("schema_version", &E::schema_version)
      .computed("variable_names",
                [](const T& e) {
                  std::vector<Value> names;
                  for (auto& n : e.variable_names()) names.emplace_back(std::move(n));
                  return Value::list(std::move(names));
                })
      .computed("variable_info", [](const T& e) { return catalogue_json(e.variable_info()); });
  return s;
}

template <class T>
model::Schema<T>& pagination_and_query_fields(model::Schema<T>& s) {
  return s.field("pagination_id", &T::pagination_id).field("query_language_id", &T::query_language_id);
}

template <class T>
model::Schema<T>& extract_fields(model::Schema<T>& s) {
  using E = ExtractEndpoint;
  pagination_and_query_fields(endpoint_fields(s));
  return s.field("record_list_path", &E::record_list_path)
      .field("field_dict_paths", &E::field_dict_paths)
      .field("attachment_path", &E::attachment_path)
      .field("attachment_list_path", &E::attachment_list_path)
      .field("attachment_record_id_path", &E::attachment_record_id_path)
      .field("attachment_url_path", &E::attachment_url_path)
      .field("attachment_file_name_path", &E::attachment_file_name_path)
      .field("attachment_file_size_path", &E::attachment_file_size_path)
      .field("attachment_file_type_path", &E::attachment_file_type_path)
      .field("attachment_metadata_endpoint_id", &E::attachment_metadata_endpoint_id);
}

template <class T>
model::Schema<T>& insert_base_fields(model::Schema<T>& s) {
  using E = AbstractInsertEndpoint;
  return endpoint_fields(s)
      .field("record_format_method", &E::record_format_method).required()
      .field("data_format_set_id", &E::data_format_set_id)
      .field("field_format_scheme_id", &E::field_format_scheme_id)
      .field("unmapped_field_action", &E::unmapped_field_action)
      .field("remove_null_fields", &E::remove_null_fields).required()
      .field("exclude_fields", &E::exclude_fields);
}

template <class T>
model::Schema<T>& insert_fields(model::Schema<T>& s) {
  using E = InsertEndpoint;
  return insert_base_fields(s)
      .field("send_record_in_data", &E::send_record_in_data).required()
      .field("id_path", &E::id_path);
}

template <class T>
model::Schema<T>& insert_multiple_fields(model::Schema<T>& s) {
  using E = InsertMultipleEndpoint;
  return insert_base_fields(s)
      .field("send_record_list_in_data", &E::send_record_list_in_data).required()
      .field("max_page_size", &E::max_page_size)
      .field("ids_path", &E::ids_path)
      .field("error_messages_path", &E::error_messages_path)
      .field("warning_messages_path", &E::warning_messages_path)
      .field("success_flags_path", &E::success_flags_path)
      .field("skipped_flags_path", &E::skipped_flags_path);
}

}  // namespace vx::adaptors::api::schema_parts
