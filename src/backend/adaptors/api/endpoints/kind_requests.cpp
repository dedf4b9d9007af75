// The request of each endpoint kind that does more than the basic one:
// the write kinds (a record, a batch, an upload) and the kinds that read
// one thing or one page.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/api/authentication/applier.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/endpoint_response/attachment_responses.hpp"
#include "backend/adaptors/api/endpoint_response/choice_relationship_responses.hpp"
#include "backend/adaptors/api/endpoint_response/extract_response.hpp"
#include "backend/adaptors/api/endpoint_response/field_metadata_response.hpp"
#include "backend/adaptors/api/endpoint_response/table_metadata_response.hpp"
#include "backend/adaptors/api/endpoints/extract_request.hpp"
#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/adaptors/api/request_templating.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/value_map.hpp"
#include "backend/data_model/field_types.hpp"
#include "backend/data_model/record.hpp"

namespace vx::adaptors::api {

using projects::VariablePtr;

namespace {

using Variables = std::vector<VariablePtr>;

// Points into `options`, so the result is valid only as long as that object and its variable list
// are left in place. Null means the caller gave no list, which differs from an empty one.
const Variables* given_variables(const RequestOptions& options) {
  return options.variables ? &*options.variables : nullptr;
}

// Copies the list and not the variables it points to; appending to the result leaves the caller's
// list as it was.
Variables copied(const Variables* variables) { return variables != nullptr ? *variables : Variables{}; }

bool named(const Variables& variables, std::string_view name) {
  for (const auto& v : variables) {
    if (v && v->name == name) return true;
  }
  return false;
}

// A record's context values as variables, only under names no variable
// holds yet (taken once, before the walk): text, integers, floats and
// booleans; every other value is skipped.
void add_context_variables(Variables& variables, const Record& record) {
  std::vector<std::string> taken;
  for (const auto& v : variables) {
    if (v) taken.push_back(v->name);
  }
  for (const auto& [key, value] : record.context()) {
    // A context key that is not text cannot name a placeholder, so it is passed over.
    if (!key.is_string()) continue;
    const std::string& name = key.as_string();
    if (std::find(taken.begin(), taken.end(), name) != taken.end()) continue;
    // A context of region "EU", count 3 and a list of tags adds two variables, a string and a
    // numeric one; the list is left out.
    if (value.is_string()) {
      variables.push_back(make_record_variable(name, value, "string"));
    } else if (value.is_int() || value.is_float() || value.is_bool()) {
      variables.push_back(make_record_variable(name, value, "numeric"));
    }
  }
}

// The JSON form of written records: a decimal as the number its digits
// write, as the body sends it.
std::string json_text(const Value& v) {
  json::WriteOptions options;
  options.decimal_as_number = true;
  return json::dump(v, options);
}

// The request parts of a request of `endpoint` sent without a record or
// batch, filled in against the caller's and the connection's variables:
// authentication is brought up to date first (waiting for a token no longer
// than an attempt may take), so the connection's values are current, and
// the sending does not do it again.
Value resolved_parts(const Endpoint& endpoint, APIConnection& connection, RequestOptions& options,
                     const EndpointInfo& info) {
  if (!options.skip_auth) {
    // Read under the connection's lock: a rebinding may run beside us.
    if (const auto applier = connection.applier()) {
      applier->apply(options.stop_check, endpoint.attempt_timeout(connection, options));
    }
  }
  // Changes the caller's object on purpose: `request` passes the same options on to the sending.
  // It is set even when the connection has no applier.
  options.skip_auth = true;
  // The state is read after `apply`, so a token obtained just now is among the values; read
  // earlier, the parts would be filled with the old one.
  const auto state = connection.request_state();
  Variables variables = copied(given_variables(options));
  for (const auto& [key, value] : state.variable_dictionary) {
    const std::string name = key.is_string() ? key.as_string() : py_str(key);
    // A name the caller already uses keeps the caller's value, so the connection's values fill
    // gaps and override nothing.
    if (!named(variables, name)) variables.push_back(make_variable(name, "string", value));
  }
  // The merged list serves this one resolution. `options.variables` is not extended with the
  // connection's values.
  return info.extract(variables);
}

// Expects `details` to be a map that holds `name`; there is no fallback. The result refers into
// `details`, which must outlive it.
const Value& part(const Value& details, const char* name) { return *details.as_map().find(std::string_view(name)); }

// Only what the single-record and attachment extracts hand on.
RequestOptions sending_options(const RequestOptions& options) {
  // Fields not copied here, such as `skip_auth`, `disable_retries` and `raise_on_timeout`, fall
  // back to their defaults. A caller that needs one more, as with `force_new_url`, sets it on the
  // result.
  RequestOptions out;
  out.endpoint_info = options.endpoint_info;
  out.variables = options.variables;
  out.logger = options.logger;
  out.stop_check = options.stop_check;
  return out;
}

template <class Response>
std::shared_ptr<EndpointResponse> logged(std::shared_ptr<Response> response, const RequestOptions& options) {
  // A failed reply is logged and still returned, so the caller has to look at `is_success`;
  // nothing is thrown for it here.
  if (!response->is_success) (void)Endpoint::log_response_errors(*response, options.logger);
  return response;
}

CustomFieldTypes custom_field_types(const APIConnection& connection) {
  CustomFieldTypes out;
  // Without an adaptor the map stays empty. Each entry leads from the remote type name to the id
  // of the field type that its local name stands for.
  if (const auto adaptor = connection.api_adaptor()) {
    for (const auto& [remote, kind] : adaptor->field_types) out.emplace(remote, FieldTypes::fetch_by_name(kind).id);
  }
  return out;
}

// A page request of the Extract kinds as every caller sends it, the paged
// read, the count and a single call alike: the page size, the filter text
// and the parameter defaults, on copies of the request parts and variables.
PreparedExtractRequest prepared_page(const ExtractEndpoint& endpoint, const APIConnection& connection,
                                     const RequestOptions& options) {
  ExtractRequestOptions page;
  page.limit = options.limit;
  page.offset = options.offset;
  page.query = options.query;
  page.query_string = options.query_string;
  page.disable_retries = options.disable_retries;
  // Only a filter rendered here checks the URL's placeholders.
  const ValueMap filled = options.query ? connection.request_state().variable_dictionary : ValueMap();
  return prepare_extract_request(endpoint, options.endpoint_info, copied(given_variables(options)), page,
                                 options.logger, RequestFlavour::extract, &filled);
}

}  // namespace

// --- single records ------------------------------------------------------------------

PreparedRequest InsertEndpoint::prepare_record_request(const Record& record, const EndpointInfo* info,
                                                       const Variables* variables, Logging* log) const {
  // The record is formatted once, here; the variables, the JSON form and the body below all come
  // from that one result.
  PreparedRequest out{info != nullptr ? *info : endpoint_info, copied(variables), format_record(record, log)};
  const Value& formatted = out.formatted;
  // A record formatted as text or bytes has no JSON form, and its variable is then appended
  // without a value, so the name is still present.
  Value json_form = formatted.is_map() || formatted.is_list() ? Value(json_text(formatted)) : Value();
  // The record must belong to a table; the pointer is followed without a check.
  const Table& table = *record.table();
  out.variables.push_back(make_record_variable("id", record.primary_key_value(), "string"));
  out.variables.push_back(make_record_variable("writable_record_data", formatted, "other"));
  out.variables.push_back(make_record_variable("writable_record_data_json", std::move(json_form), "string"));
  // The values as the record holds them, before formatting, for templates that need the original
  // and not the written form.
  out.variables.push_back(make_record_variable("raw_record_data", Value(std::make_shared<ValueMap>(record.data().to_map())), "other"));
  out.variables.push_back(make_variable("table_name", "string", Value(table.name)));
  out.variables.push_back(make_variable("table_id", "string", table.id ? Value(*table.id) : Value()));
  // Collected after the fixed variables were added, so a field called "id" or "table_name" cannot
  // replace them. Its value can still be reached through the record data variables.
  std::vector<std::string> taken;
  for (const auto& v : out.variables) {
    if (v) taken.push_back(v->name);
  }
  // Walks the table's fields and not the record's data, so a value under a name the table does not
  // declare gets no variable of its own.
  for (const auto& [field_name, field] : table.fields) {
    const Value* raw = record.data().find(field_name);
    // A field the record has no value for adds nothing, which differs from a field present with an
    // empty value.
    if (field_name.empty() || raw == nullptr) continue;
    if (std::find(taken.begin(), taken.end(), field_name) != taken.end()) continue;
    // The written form is preferred. A price held as 5 and formatted as "5.00" gives "5.00"; if
    // the formatted record lacks the field, or is not a map, the variable gets the raw 5.
    const Value* written = formatted.is_map() ? formatted.as_map().find(field_name) : nullptr;
    out.variables.push_back(make_record_variable(field_name, written != nullptr ? *written : *raw, "other"));
  }
  // Endpoints without this flag send the record only where their own templates name one of the
  // variables above.
  if (send_record_in_data) out.endpoint_info.update_custom_data(formatted);
  return out;
}

std::shared_ptr<EndpointResponse> InsertEndpoint::request(APIConnection& connection,
                                                          const RequestOptions& options) const {
  RequestOptions sent = options;
  if (options.record) {
    PreparedRequest prepared =
        prepare_record_request(*options.record, options.endpoint_info, given_variables(options), options.logger);
    // `prepared` owns the parts this points to, so the request has to finish inside this block.
    // The variables can be moved out, as they are a separate member.
    sent.endpoint_info = &prepared.endpoint_info;
    sent.variables = std::move(prepared.variables);
    return Endpoint::request(connection, sent);
  }
  // Without a record the declared body is the data. Its placeholders are resolved first, because
  // the formatting below has to work on the final values and not on the placeholder texts.
  const Value details = resolved_parts(*this, connection, sent,
                                       options.endpoint_info != nullptr ? *options.endpoint_info : endpoint_info);
  Value data = part(details, "data");
  // An empty map, a list or a text body passes through as resolved; only a map with entries is
  // treated like a record's values.
  if (data.is_map() && data.as_map().size() > 0) data = format_values(data);
  const EndpointInfo built = EndpointInfo::load_from_static(part(details, "params"), data, part(details, "headers"));
  // `built` is local, and the pointer is good only until this function returns, which covers the
  // send below.
  sent.endpoint_info = &built;
  return Endpoint::request(connection, sent);
}

// --- batches ---------------------------------------------------------------------------

PreparedRequest InsertMultipleEndpoint::prepare_record_list_request(const std::vector<std::shared_ptr<Record>>& record_list,
                                                                    const EndpointInfo* info, const Variables* variables,
                                                                    Logging* log) const {
  // Also what makes the use of the first record's table further down valid.
  if (record_list.empty()) throw ValueError("A batch request needs at least one record.");
  PreparedRequest out{info != nullptr ? *info : endpoint_info, copied(variables), Value()};
  std::vector<Value> formatted;
  formatted.reserve(record_list.size());
  // Keeps the order of the records, which is the order of the rows in the body and in the joined
  // text. A null entry is not allowed.
  for (const auto& record : record_list) formatted.push_back(format_record(*record, log));

  // The list is not empty, so at most one of the two flags is still true after the loop.
  bool all_texts = true;
  bool all_bytes = true;
  for (const auto& f : formatted) {
    all_texts = all_texts && f.is_string();
    all_bytes = all_bytes && f.is_bytes();
  }
  Value concatenated;
  if (all_texts || all_bytes) {
    std::string joined;
    for (std::size_t i = 0; i < formatted.size(); ++i) {
      // The line break goes between records and not after the last: texts "a" and "b" join to
      // three characters, "a", a break and "b".
      if (i > 0) joined += '\n';
      joined += all_texts ? formatted[i].as_string() : formatted[i].as_bytes().data;
    }
    concatenated = all_texts ? Value(std::move(joined)) : Value(Bytes{std::move(joined)});
  } else {
    // Reached when the records are not of one joinable kind. If maps, lists or other values are
    // among them, `concatenated` stays without a value and the batch goes on.
    bool any_text = false;
    bool any_bytes = false;
    for (const auto& f : formatted) {
      any_text = any_text || f.is_string();
      any_bytes = any_bytes || f.is_bytes();
    }
    // The inner check runs only when both kinds occur, and fails the batch if nothing else does.
    // Text, bytes and text throws; text, bytes and a map does not.
    if (any_text && any_bytes && [&] {
          for (const auto& f : formatted) {
            if (!f.is_string() && !f.is_bytes()) return false;
          }
          return true;
        }()) {
      throw TypeError("Formatted records of a batch mix texts and bytes and cannot be joined.");
    }
  }
  // `formatted` is emptied by this move, so the steps below must use `list`.
  Value list = Value::list(std::move(formatted));
  Value json_form;
  // The failure is swallowed because an endpoint may never use the JSON variable, for example when
  // its records are bytes; the variable is then appended without a value.
  try {
    json_form = Value(json_text(list));
  } catch (const Error&) {
    // A list JSON cannot express has no JSON form.
  }
  // The first record's table stands for the whole batch. Records of other tables are not detected,
  // and their table's name and id would not appear.
  const Table& table = *record_list.front()->table();
  out.variables.push_back(make_record_variable("writable_record_data", list, "other"));
  out.variables.push_back(make_record_variable("concatenated_record_data", std::move(concatenated), "string"));
  out.variables.push_back(make_record_variable("writable_record_data_json", std::move(json_form), "string"));
  out.variables.push_back(make_variable("table_name", "string", Value(table.name)));
  out.variables.push_back(make_variable("table_id", "string", table.id ? Value(*table.id) : Value()));
  if (send_record_list_in_data) out.endpoint_info.update_custom_data(list);
  // Moved last, since the variable and the body above still read `list`.
  out.formatted = std::move(list);
  return out;
}

std::shared_ptr<EndpointResponse> InsertMultipleEndpoint::request(APIConnection& connection,
                                                                  const RequestOptions& options) const {
  RequestOptions sent = options;
  // Declared outside the condition because `info` may point into it and is read after the block
  // ends.
  PreparedRequest prepared;
  const EndpointInfo* info = options.endpoint_info;
  if (!options.record_list.empty()) {
    prepared = prepare_record_list_request(options.record_list, options.endpoint_info, given_variables(options),
                                           options.logger);
    info = &prepared.endpoint_info;
    sent.variables = prepared.variables;
  }
  // Both routes meet here: the parts prepared from records, or the caller's or endpoint's own
  // parts when no records were given.
  const Value details = resolved_parts(*this, connection, sent, info != nullptr ? *info : endpoint_info);
  Value data = part(details, "data");
  // A batch's records were written by format_record already; writing them
  // through the data format set again would quote a quoted text twice. Only
  // a list body the endpoint itself declares is written here, as a single
  // record's plain request writes its own body.
  if (options.record_list.empty() && data.is_list()) {
    std::vector<Value> rows;
    for (const auto& row : data.as_list().items) {
      // Checked for each row before the batch is sent, so one bad row stops the whole batch and no
      // part of it goes out.
      if (!row.is_map()) throw TypeError("Every record of a batch body must be a mapping, not " + row.type_name() + ".");
      rows.push_back(format_values(row));
    }
    data = Value::list(std::move(rows));
  }
  const EndpointInfo built = EndpointInfo::load_from_static(part(details, "params"), data, part(details, "headers"));
  sent.endpoint_info = &built;
  // The basic request's steps, with the reply judged once, by the batch
  // response itself.
  if (sent.stop_check) (void)sent.stop_check();
  // The response gets the variables of `sent` and not those of `options`, so it also sees what the
  // records added.
  auto response = std::make_shared<InsertMultipleEndpointResponse>(*this, &connection, send_http_request(connection, sent),
                                                                   given_variables(sent));
  raise_unless_success(*response, sent.logger);
  return response;
}

// --- uploads -------------------------------------------------------------------------------

PreparedRequest InsertAttachmentEndpoint::prepare_attachment_request(const Attachment* attachment, const Record* record,
                                                                     const EndpointInfo* info,
                                                                     const Variables* variables) const {
  // An upload has no formatted record, so that member stays empty. With neither attachment nor
  // record, the result is just the copies.
  PreparedRequest out{info != nullptr ? *info : endpoint_info, copied(variables), Value()};
  if (attachment != nullptr) {
    // Decoded here, so content that is not base64 fails before anything is
    // sent, whether or not the endpoint uses it.
    Value bytes(Bytes{attachment->decoded_data()});
    // The variable owns its own copy of the attachment, independent of the object the caller
    // holds.
    auto held = std::make_shared<Attachment>(*attachment);
    out.variables.push_back(make_record_variable("attachment", Value(Value::ObjectPtr(std::move(held))), "file"));
    out.variables.push_back(make_record_variable("attachment_base64", Value(attachment->base64_string()), "string"));
    out.variables.push_back(make_record_variable("attachment_bytes", bytes, "other"));
    out.variables.push_back(make_record_variable("file_name", Value(attachment->file_name), "string"));
    // An unknown size is passed on as no value and not as 0, which would read as an empty file.
    out.variables.push_back(make_record_variable(
        "file_size", attachment->file_size ? Value(*attachment->file_size) : Value(), "integer"));
    out.variables.push_back(
        make_record_variable("file_type", attachment->file_type ? Value(*attachment->file_type) : Value(), "string"));
    // The bytes variable was given a copy above, so the last use can move the content into the
    // body.
    if (send_attachment_in_data) out.endpoint_info.update_custom_data(std::move(bytes));
  }
  if (record != nullptr) {
    const Table& table = *record->table();
    out.variables.push_back(make_record_variable("record_id", record->primary_key_value(), "string"));
    out.variables.push_back(make_variable("table_name", "string", Value(table.name)));
    out.variables.push_back(make_variable("table_id", "string", table.id ? Value(*table.id) : Value()));
    // Added last, so context values give way to the names above: a context entry called
    // "file_name" is skipped when an attachment has set that variable.
    add_context_variables(out.variables, *record);
  }
  return out;
}

std::shared_ptr<EndpointResponse> InsertAttachmentEndpoint::request(APIConnection& connection,
                                                                    const RequestOptions& options) const {
  // Either pointer may be null, and the preparation then leaves out that group of variables.
  PreparedRequest prepared = prepare_attachment_request(options.attachment.get(), options.record.get(),
                                                        options.endpoint_info, given_variables(options));
  RequestOptions sent = options;
  // Points into `prepared`, which stays alive until the request below has returned.
  sent.endpoint_info = &prepared.endpoint_info;
  sent.variables = std::move(prepared.variables);
  return Endpoint::request(connection, sent);
}

// --- reading one thing ------------------------------------------------------------------------

std::shared_ptr<EndpointResponse> ExtractSingleEndpoint::request(APIConnection& connection,
                                                                 const RequestOptions& options) const {
  // Sends directly and not through `Endpoint::request`, so that the reply is wrapped once, in the
  // response type of this kind.
  RequestOptions sent = sending_options(options);
  sent.force_new_url = options.force_new_url;
  auto http_response = send_http_request(connection, sent);
  // No variables were added for this request, so the response gets the caller's own list, or null
  // if there was none.
  return logged(std::make_shared<ExtractSingleEndpointResponse>(*this, &connection, std::move(http_response),
                                                                given_variables(options)),
                options);
}

std::shared_ptr<EndpointResponse> ExtractHTMLEndpoint::request(APIConnection& connection,
                                                               const RequestOptions& options) const {
  // The same steps as for a single record; the response type is what makes the reply be read as
  // HTML.
  RequestOptions sent = sending_options(options);
  sent.force_new_url = options.force_new_url;
  auto http_response = send_http_request(connection, sent);
  return logged(std::make_shared<ExtractHTMLEndpointResponse>(*this, &connection, std::move(http_response),
                                                              given_variables(options)),
                options);
}

std::shared_ptr<EndpointResponse> ExtractAttachmentEndpoint::request(APIConnection& connection,
                                                                     const RequestOptions& options) const {
  // Fails before anything is sent: without the details there is no URL to download from.
  if (!options.attachment_details) throw KeyError("'attachment_details'");
  const AttachmentMetadata& details = *options.attachment_details;
  RequestOptions sent = sending_options(options);
  Variables variables = copied(given_variables(options));
  // The whole download URL: a value, not a record's path segment.
  variables.push_back(make_variable("attachment_url", "string", details.url ? Value(*details.url) : Value()));
  // Assigned as a copy, because the response below still needs the list, including the download
  // URL.
  sent.variables = variables;
  auto http_response = send_http_request(connection, sent);
  return logged(std::make_shared<ExtractAttachmentResponse>(*this, &connection, std::move(http_response), details,
                                                            &variables),
                options);
}

std::shared_ptr<EndpointResponse> AttachmentMetadataEndpoint::request(APIConnection& connection,
                                                                      const RequestOptions& options) const {
  // Prepared as every page of the Extract kinds is: page size, filter text
  // and parameter defaults, then the record's own variables after them.
  const PreparedExtractRequest prepared = prepared_page(*this, connection, options);
  RequestOptions sent = sending_options(options);
  sent.endpoint_info = &prepared.endpoint_info;
  // The next page's URL when paging follows links; without it every page
  // would be the first one again.
  sent.force_new_url = options.force_new_url;
  Variables variables = prepared.variables;
  if (options.record) {
    Record& record = *options.record;
    // This acts on the caller's record and has to come before the key is read; a record whose key
    // was not yet set would otherwise be refused below.
    record.set_primary_key_value();
    const Table& table = *record.table();
    // Without a key the "id" placeholder would have no value to tell whose attachments are wanted,
    // so the call stops before sending.
    if (record.primary_key_value().is_none()) {
      throw ValueError("Record from table '" + table.name +
                       "' has no primary key value set. Cannot extract attachment metadata without a record "
                       "identifier.");
    }
    const Field* key_field = table.primary_key_field();
    // These are appended after the caller's variables, so they win over entries of the same name.
    // The context values further down take free names only.
    variables.push_back(make_record_variable("id", record.primary_key_value(), "string"));
    variables.push_back(make_variable("table_name", "string", Value(table.name)));
    variables.push_back(make_variable("table_id", "string", table.id ? Value(*table.id) : Value()));
    // A table without a primary key field still gets the variable, with no value.
    variables.push_back(make_variable("primary_key_field_name", "string", key_field ? Value(key_field->name) : Value()));
    add_context_variables(variables, record);
  }
  sent.variables = variables;
  auto http_response = send_http_request(connection, sent);
  // The response sees the final list, record variables included, and the offset exactly as the
  // caller gave it.
  return logged(std::make_shared<ExtractAttachmentMetadataResponse>(*this, &connection, std::move(http_response),
                                                                    options.offset, &variables),
                options);
}

// --- pages ------------------------------------------------------------------------------------------

std::shared_ptr<ExtractEndpointResponse> ExtractEndpoint::request_page(APIConnection& connection,
                                                                       const RequestOptions& options,
                                                                       Variables* sent_variables) const {
  // Must outlive the send and the building of the response, as both are given pointers into it.
  const PreparedExtractRequest prepared = prepared_page(*this, connection, options);
  // Only what a page request hands on: the caller's method and header
  // inheritance (a Call API Endpoint step passes both) stay behind.
  RequestOptions sent;
  sent.endpoint_info = &prepared.endpoint_info;
  sent.variables = prepared.variables;
  sent.force_new_url = options.force_new_url;
  sent.logger = options.logger;
  sent.stop_check = options.stop_check;
  // Handed on here, so a caller that has already authenticated does not trigger it again for each
  // page. `sending_options` does not carry this flag.
  sent.skip_auth = options.skip_auth;
  // Set for every page, whatever the caller's options hold for it.
  sent.raise_on_timeout = true;
  sent.disable_retries = options.disable_retries;
  auto http_response = send_http_request(connection, sent);
  auto response = std::make_shared<ExtractEndpointResponse>(*this, &connection, std::move(http_response),
                                                            options.offset, &prepared.variables);
  if (!response->is_success) (void)log_response_errors(*response, options.logger);
  // Written once the response exists, so an exception on the way leaves the caller's list
  // untouched. Callers that wrap the reply again need these variables, as their own options lack
  // the page size, the filter and the defaults.
  if (sent_variables != nullptr) *sent_variables = prepared.variables;
  return response;
}

std::shared_ptr<EndpointResponse> ExtractEndpoint::request(APIConnection& connection,
                                                           const RequestOptions& options) const {
  return request_page(connection, options);
}

std::shared_ptr<EndpointResponse> TablesEndpoint::request(APIConnection& connection,
                                                          const RequestOptions& options) const {
  // Filled by the page request below with the variables that were really used, for the second
  // response built from the same reply.
  Variables sent;
  // One HTTP request serves both responses: the page's `http_response` is reused and only its
  // reading differs.
  const auto page = ExtractEndpoint::request_page(connection, options, &sent);
  return logged(std::make_shared<TableMetadataEndpointResponse>(*this, &connection, page->http_response, options.offset,
                                                                custom_field_types(connection),
                                                                &sent),
                options);
}

std::shared_ptr<EndpointResponse> FieldsEndpoint::request(APIConnection& connection,
                                                          const RequestOptions& options) const {
  // Follows the same path as `TablesEndpoint::request`, with the reply read as fields and not as
  // tables.
  Variables sent;
  const auto page = ExtractEndpoint::request_page(connection, options, &sent);
  return logged(std::make_shared<FieldMetadataEndpointResponse>(*this, &connection, page->http_response, options.offset,
                                                                custom_field_types(connection),
                                                                &sent),
                options);
}

std::shared_ptr<EndpointResponse> ChoiceFieldEndpoint::request(APIConnection& connection,
                                                               const RequestOptions& options) const {
  // Choices need no type mapping, so the response gets just the reply, the offset and the
  // variables sent.
  Variables sent;
  const auto page = ExtractEndpoint::request_page(connection, options, &sent);
  return logged(std::make_shared<ChoiceFieldEndpointResponse>(*this, &connection, page->http_response, options.offset,
                                                              &sent),
                options);
}

std::shared_ptr<EndpointResponse> RelationshipSearchEndpoint::request(APIConnection& connection,
                                                                      const RequestOptions& options) const {
  Variables sent;
  // A search is sent as an ordinary page: a `query` or `query_string` in the options becomes its
  // filter, as for an extract.
  const auto page = ExtractEndpoint::request_page(connection, options, &sent);
  return logged(std::make_shared<RelationshipSearchResponse>(*this, &connection, page->http_response, options.offset,
                                                             &sent),
                options);
}

}  // namespace vx::adaptors::api
