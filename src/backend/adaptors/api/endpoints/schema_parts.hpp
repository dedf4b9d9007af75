/*
 * Builds the schemas of the endpoint kinds in layers: each template adds its level's fields to the
 * `Schema<T>` it is handed and passes that same object back, so a call on a concrete kind runs
 * down to `endpoint_fields` first and then adds its own level on the way up. `T` stays the
 * concrete kind throughout, while most member pointers name the base class of the level. Plain
 * members are bound directly, the two judgement formulas go through a getter and setter pair, and
 * the variable lists are computed from the endpoint with a getter alone. The two insert levels
 * share `insert_base_fields`, and the extract level adds paging and query ids.
 */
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

// Both ends are inclusive: 200 and 299 count as success, 199 and 300 do not. It is handed to
// `stored_expression` as the default text for a success condition, so changing it changes how
// endpoints without a condition of their own judge their responses.
inline constexpr std::string_view kDefaultSuccessCondition = "status_code >= 200 and status_code <= 299";

// The record is handed out as a shared pointer to const, so several endpoints can hold one record
// and none can alter it for the others; a new formula means pointing at a new record.
std::shared_ptr<const formula::ExpressionRecord> expression(std::string_view text);
// The getter side of both judgement fields in `endpoint_fields`; its counterpart on reading is
// `stored_expression`.
Value expression_json(const std::shared_ptr<const formula::ExpressionRecord>& e);
// A stored null judgement path: the default, except for the kinds that keep
// a null one.
std::shared_ptr<const formula::ExpressionRecord> stored_expression(const Endpoint& e,
                                                                   const std::optional<formula::ExpressionRecord>& stored,
                                                                   std::string_view default_text);
// Whether the kind keeps a stored null error path and success condition.
bool keeps_null_judgement(const Endpoint& e);

// The root level that the other templates end up calling. It needs `T` to derive from `Endpoint`
// and to have a `kName`, because the lambdas below take a `T` and assign to its inherited
// formulas. A kind that lacks either fails to compile instead of getting a wrong schema.
template <class T>
model::Schema<T>& endpoint_fields(model::Schema<T>& s) {
  using E = Endpoint;
  // `name` is a constant taken from the type, not a member, so an endpoint object cannot carry
  // another kind's name. The two length checks on `identifier` are separate and inclusive: 1 and
  // 100 characters pass, 0 and 101 fail. `.template` is needed before `accessor` further down
  // because the schema's type depends on `T`; without it the `<` would be parsed as a comparison.
  // The setters of the formulas receive an optional, so a stored null reaches `stored_expression`
  // and the kind decides there whether it stays null.
  s.constant("name", Value(std::string(T::kName))).describe("The kind of endpoint (`Extract`, `Insert`, `Insert Multiple`, ...); endpoints are told apart by it.")
      .field("id", &E::id)
      .field("identifier", &E::identifier).describe("The endpoint's readable name (1 to 100 characters); an action set may name the endpoint by it instead of its `id`.").required().check(model::min_length(1)).check(model::max_length(100))
      .field("method", &E::method).describe("The HTTP method of its requests.").required().check(literal({"GET", "POST", "PUT", "PATCH", "DELETE"}))
      .field("url", &E::url).describe("The request's address: a path under the connection's `api_root`, or a whole URL, as a text whose `<name>` placeholders are filled from variables, or a formula.")
      .field("retry_strategy_id", &E::retry_strategy_id).describe("The id of the adaptor's retry strategy for its requests; none: the connection's default.")
      .field("endpoint_info", &E::endpoint_info).describe("The parts of the request: query parameters, body data, headers and a free-form body.").required()
      .field("inherit_headers", &E::inherit_headers).describe("Whether its requests also carry the adaptor's default headers; when false, only the connection's Authorization headers remain.").required()
      .field("parameters", &E::parameters).describe("Variables the endpoint declares, each with a type, a default value and a description; a read fills in the default of each one the caller does not give.")
      .field("response_parameters", &E::response_parameters).describe("Names mapped to paths into the response's body: each response keeps the value found at a path under its name.")
      .template accessor<std::optional<formula::ExpressionRecord>>(
          "error_path", [](const T& e) { return expression_json(e.error_path); },
          [](T& e, std::optional<formula::ExpressionRecord> r) { e.error_path = stored_expression(e, r, ""); }).describe("A formula worked out on each response that gives its error messages; empty reads none.")
      .template accessor<std::optional<formula::ExpressionRecord>>(
          "success_condition", [](const T& e) { return expression_json(e.success_condition); },
          [](T& e, std::optional<formula::ExpressionRecord> r) {
            // The endpoint itself is passed along because the outcome for a null depends on its
            // kind: with a null `r`, a kind that does not keep nulls ends up with the 200 to 299
            // formula, while one that does keeps null.
            e.success_condition = stored_expression(e, r, kDefaultSuccessCondition);
          }).describe("A formula worked out on each response that says whether it is a success; by default a status from 200 to 299.")
      .field("run_in_separate_session", &E::run_in_separate_session).describe("Whether each request goes out on an HTTP client of its own instead of the connection's open one.")
      .field("schema_version", &E::schema_version).describe("The form the endpoint is stored in.")
      .computed("variable_names",
                [](const T& e) {
                  // Collected as values first because `Value::list` takes a vector of `Value`, not
                  // of strings; an endpoint with no variables gives an empty list.
                  std::vector<Value> names;
                  // The range-for holds on to the call's result for the whole loop, so its strings
                  // can be given up to the new values by moving.
                  for (auto& n : e.variable_names()) names.emplace_back(std::move(n));
                  // `names` is not used again after this, so the list takes over the vector
                  // without copying it.
                  return Value::list(std::move(names));
                }).describe("The names of the variables its requests may use. Worked out, not read.")
      .computed("variable_info", [](const T& e) { return catalogue_json(e.variable_info()); }).describe("The variables its requests may use, with their types and descriptions. Worked out, not read.");
  // The object passed in, not a copy: callers may chain on the result or ignore it, and the fields
  // are there either way.
  return s;
}

// Takes the members from `T` itself instead of a named base class, so any kind that has
// `pagination_id` and `query_language_id` can use it, whether or not it shares a parent with the
// others.
template <class T>
model::Schema<T>& pagination_and_query_fields(model::Schema<T>& s) {
  // Adds to whatever is already in `s` and does not call `endpoint_fields`; a caller that wants
  // the common fields must add them beforehand.
  return s.field("pagination_id", &T::pagination_id).describe("The id of the adaptor's paging scheme that pages its answers.").field("query_language_id", &T::query_language_id).describe("The id of the adaptor's query language that writes a filter into its request.");
}

// Expects `T` to be `ExtractEndpoint` or a class derived from it, and a fresh schema: the common
// fields are added here, so calling `endpoint_fields` on `s` as well would declare them twice.
template <class T>
model::Schema<T>& extract_fields(model::Schema<T>& s) {
  using E = ExtractEndpoint;
  // The result can be dropped because both calls work on `s` in place. The inner call runs first,
  // so the common fields are declared before the paging and query ids, and those before the
  // extract fields.
  pagination_and_query_fields(endpoint_fields(s));
  // None of these is marked as required, unlike several of the common fields, so an extract
  // endpoint may be read with all of them left out and then keeps its members' initial values.
  return s.field("record_list_path", &E::record_list_path).describe("Where a page's answer holds its list of records: a path into the body, or a formula.")
      .field("field_dict_paths", &E::field_dict_paths).describe("Paths to objects inside each record whose members become its fields; empty: the record's own members are its fields.")
      .field("attachment_path", &E::attachment_path).describe("Where a record holds its one attachment, when `attachment_list_path` is empty.")
      .field("attachment_list_path", &E::attachment_list_path).describe("Where a record holds the list of its attachments.")
      .field("attachment_record_id_path", &E::attachment_record_id_path).describe("Where an attachment holds the key of the record it belongs to.")
      .field("attachment_url_path", &E::attachment_url_path).describe("Where an attachment holds the URL its content is read from.")
      .field("attachment_file_name_path", &E::attachment_file_name_path).describe("Where an attachment holds its file name.")
      .field("attachment_file_size_path", &E::attachment_file_size_path).describe("Where an attachment holds its size.")
      .field("attachment_file_type_path", &E::attachment_file_type_path).describe("Where an attachment holds its file type.")
      .field("attachment_metadata_endpoint_id", &E::attachment_metadata_endpoint_id).describe("The id of the adaptor's Attachment Metadata endpoint that goes with this one.");
}

// Holds what single and batch inserts have in common, so a field added here appears in both kinds'
// schemas.
template <class T>
model::Schema<T>& insert_base_fields(model::Schema<T>& s) {
  using E = AbstractInsertEndpoint;
  // `record_format_method` and `remove_null_fields` must be given in the input; the other four may
  // be left out.
  return endpoint_fields(s)
      .field("record_format_method", &E::record_format_method).describe("How each record is shaped into the request: `Field-Value Dictionary` (a JSON object of fields and values), `List of Field Dictionaries`, `Custom JSON` or `XML`.").required()
      .field("data_format_set_id", &E::data_format_set_id).describe("The id of the adaptor's data format set that writes each value (dates, numbers, texts).")
      .field("field_format_scheme_id", &E::field_format_scheme_id).describe("The id of the adaptor's field format scheme, applied after the data format set.")
      .field("unmapped_field_action", &E::unmapped_field_action).describe("What is sent for a table field the record has no value for: nothing, null, or an empty text.")
      .field("remove_null_fields", &E::remove_null_fields).describe("Whether fields whose value is null are left out of what is sent.").required()
      .field("exclude_fields", &E::exclude_fields).describe("Fields never sent.");
}

// Adds the fields of sending one record per request; the chain below it is `insert_base_fields`,
// then `endpoint_fields`.
template <class T>
model::Schema<T>& insert_fields(model::Schema<T>& s) {
  using E = InsertEndpoint;
  // `send_record_in_data` has to be stated explicitly, whereas `id_path` may be missing.
  return insert_base_fields(s)
      .field("send_record_in_data", &E::send_record_in_data).describe("Whether the formatted record is the request's body; when false it reaches the request only through variables.").required()
      .field("id_path", &E::id_path).describe("Where a successful answer holds the new record's key; empty: it is looked for among the response parameters.");
}

// The batch counterpart of `insert_fields`. Its field names differ on purpose of shape,
// `send_record_list_in_data` and `ids_path` in place of `send_record_in_data` and `id_path`, so
// the stored form of one kind does not read as the other.
template <class T>
model::Schema<T>& insert_multiple_fields(model::Schema<T>& s) {
  using E = InsertMultipleEndpoint;
  // The five paths describe lists that run parallel to the records sent: the third id, message or
  // flag belongs to the third record of the batch.
  return insert_base_fields(s)
      .field("send_record_list_in_data", &E::send_record_list_in_data).describe("Whether the list of formatted records is the request's body; when false the batch reaches the request only through variables.").required()
      .field("max_page_size", &E::max_page_size).describe("The most records sent in one request. A run starts with batches of a tenth of it (at least 1), grows them by a tenth after each quick answer and shrinks them by a fifth after each slow one.")
      .field("ids_path", &E::ids_path).describe("Where a successful answer holds the new records' ids, one for each record, in the order sent.")
      .field("error_messages_path", &E::error_messages_path).describe("Where a successful answer holds an error message for each record, in the order sent.")
      .field("warning_messages_path", &E::warning_messages_path).describe("Where a successful answer holds a warning for each record, in the order sent.")
      .field("success_flags_path", &E::success_flags_path).describe("Where a successful answer holds a success flag for each record, in the order sent.")
      .field("skipped_flags_path", &E::skipped_flags_path).describe("Where a successful answer holds a skipped flag for each record, in the order sent.");
}

}  // namespace vx::adaptors::api::schema_parts
