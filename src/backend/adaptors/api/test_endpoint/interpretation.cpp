#include "backend/adaptors/api/test_endpoint/interpretation.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <string_view>
#include <utility>

#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/endpoint_response/attachment_responses.hpp"
#include "backend/adaptors/api/endpoint_response/choice_relationship_responses.hpp"
#include "backend/adaptors/api/endpoint_response/endpoint_response.hpp"
#include "backend/adaptors/api/endpoint_response/extract_response.hpp"
#include "backend/adaptors/api/endpoint_response/field_metadata_response.hpp"
#include "backend/adaptors/api/endpoint_response/table_metadata_response.hpp"
#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/adaptors/api/table.hpp"
#include "backend/adaptors/api/test_endpoint/attachment_results.hpp"
#include "backend/adaptors/api/test_endpoint/capture.hpp"
#include "backend/adaptors/api/test_endpoint/paging.hpp"
#include "backend/adaptors/api/test_endpoint/shown_body.hpp"
#include "backend/adaptors/api/test_endpoint/table_metadata.hpp"
#include "backend/adaptors/api/test_endpoint/variables.hpp"
#include "backend/core/base64.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/utf8.hpp"
#include "backend/data_model/surrogate_text.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/logging/secret_masking.hpp"
#include "backend/projects/steps/failure_trace.hpp"
#include "backend/util/json_path_lookup.hpp"

namespace vx::adaptors::api::test_endpoint {
namespace {

using test_endpoint::TestEndpointRequest;
using Variables = std::vector<projects::VariablePtr>;

constexpr std::size_t kPreviewLength = 80;

void put(ValueMap& m, std::string_view key, Value value) { m.set(Value(std::string(key)), std::move(value)); }

Value opt_text(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

Value list_of(std::vector<Value> items) { return Value::list(std::move(items)); }

// Python's emptiness: null, false, zero, empty texts and containers.
bool empty_value(const Value& v) { return !v.truthy(); }

// The value at `path` in the reply; a JSON path that finds nothing fails
// with the lookup's message instead of giving null, so a token or count
// the reply lacks is reported, not shown as null.
Value required_value_by_path(const EndpointResponse& response, std::string_view path) {
  if (response.response_type == ResponseType::JSON && !response.headers.contains(path)) {
    return find_by_json_path(response.json_object, path);
  }
  return response.get_value_by_path(path);
}

Value required_value_by_path(const EndpointResponse& response, const projects::ValueOrFormula& path) {
  if (!path.is_formula() && path.value.is_string()) return required_value_by_path(response, path.value.as_string());
  return response.get_value_by_path(path);
}

// The offset an Extract reading is built with: the request's, or its page
// at the request's page size (100 without one, not the scheme's).
std::int64_t interpretation_offset(const TestEndpointRequest& request) {
  return test_page_offset(request, test_page_size(request, READING_PAGE_SIZE));
}

// The characters a value written as `text` (indented by two) takes as an
// item of a list written so: its lines one level in, the item's own
// indentation and its separator.
std::size_t item_length_of(std::string_view text) {
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  return utf8::count_code_points(text.data(), text.data() + text.size()) + 2 * lines + 4;
}

// The characters `record` takes as an item of a list written as the answer
// shows a body.
std::size_t shown_item_length(const Value& record) {
  json::WriteOptions options;
  options.indent = 2;
  options.ensure_ascii = false;
  options.decimal_as_number = true;
  std::string text;
  try {
    text = json::dump(record, options);
  } catch (const std::exception&) {
    text = py_repr(record);
  }
  return item_length_of(text);
}

// A row whose text is at most this long is read before its length is
// known: reading it costs little beside what the answer shows. A longer
// one is first written from its text only as far as there is room left.
constexpr std::size_t kRowReadUnseen = 64 * 1024;

// The records an answer shows of a page: one per row in row order (its
// flat record when there are field dict paths), as long as their list,
// written as the shown body is, stays within RESPONSE_BODY_LIMIT
// characters, as the body shown beside them is cut. Rows still in the
// reply's text are read one at a time and those past the bound are not
// read at all, so a page of millions of rows costs what is shown of it.
struct ShownRecords {
  std::vector<Value> records;
  std::vector<Value> rows;  // the rows they came from, when asked for
  std::size_t left_out = 0;  // the page's rows past the bound
};

ShownRecords shown_records(const PageRows& data_list, const std::vector<std::string>& field_dict_paths,
                           bool keep_rows) {
  ShownRecords out;
  // A list of n items shows the items' lengths and its two brackets.
  std::size_t shown = 2;
  const auto take = [&](Value row) {
    Value record = field_dict_paths.empty() ? row : flatten_by_field_dict_paths(row, field_dict_paths);
    // A text holding a lone surrogate would show as its escape's
    // characters: the interpretation fails naming it, as a read does.
    if (record.is_map()) {
      for (const auto& [key, value] : record.as_map()) {
        if (auto failure = surrogate_failure(key.is_string() ? key.as_string() : py_str(key), value)) {
          throw ValueError(*failure);
        }
      }
    }
    const std::size_t length = shown_item_length(record);
    if (shown + length > RESPONSE_BODY_LIMIT) return false;
    shown += length;
    if (keep_rows) out.rows.push_back(std::move(row));
    out.records.push_back(std::move(record));
    return true;
  };
  // A row is its record when nothing flattens it: one too long for what
  // is left to show is found so from its text, and never built (a single
  // row of a hundred megabytes of numbers would take gigabytes as values).
  const AnswerMasker no_secrets({});
  const auto fits = [&](std::string_view text) {
    if (text.size() <= kRowReadUnseen) return true;
    const std::size_t room = RESPONSE_BODY_LIMIT - shown;
    const JsonHead head = json_head(text, no_secrets, room + 1);
    return head.whole && shown + item_length_of(head.text) <= RESPONSE_BODY_LIMIT;
  };
  std::size_t rows = 0;
  if (data_list.is_list()) {
    rows = data_list.size();
    if (field_dict_paths.empty()) {
      data_list.for_each_row(take, fits);
    } else {
      data_list.for_each_row(take);
    }
  } else if (data_list.truthy()) {
    // One value where the rows would be is one row.
    rows = 1;
    (void)take(data_list.value());
  }
  out.left_out = rows - out.records.size();
  return out;
}

// `records`, `record_count` and, when the bound left rows out, how many:
// `records_left_out`.
void put_records(ValueMap& result, ShownRecords& shown) {
  const auto record_count = static_cast<std::int64_t>(shown.records.size());
  put(result, "records", list_of(std::move(shown.records)));
  put(result, "record_count", Value(record_count));
  if (shown.left_out > 0) put(result, "records_left_out", Value(static_cast<std::int64_t>(shown.left_out)));
}

std::string_view field_class_name(const Field& field) {
  switch (field.kind().id) {
    case FieldKindId::String: return "StringField";
    case FieldKindId::Boolean: return "BooleanField";
    case FieldKindId::Integer: return "IntegerField";
    case FieldKindId::Numeric: return "NumericField";
    case FieldKindId::Date: return "DateField";
    case FieldKindId::Time: return "TimeField";
    case FieldKindId::DateTime: return "DateTimeField";
    case FieldKindId::Duration: return "DurationField";
    case FieldKindId::Reference: return "ReferenceField";
    case FieldKindId::List: return "ListField";
    case FieldKindId::Choice: return "ChoiceField";
    case FieldKindId::Currency: return "CurrencyField";
    case FieldKindId::Other: return "OtherField";
  }
  return "Field";
}

void interpret_extract(const ExtractEndpoint& endpoint, APIConnection& connection,
                       const std::shared_ptr<const HTTPResponse>& reply, const Variables& variables,
                       const TestEndpointRequest& request, ValueMap& result) {
  const ExtractEndpointResponse page(endpoint, &connection, reply, interpretation_offset(request), &variables);
  // The attachment lookup reads the raw rows beside the flat records; they
  // are the records themselves when nothing flattens them.
  const bool attachments = !endpoint.attachment_list_path.is_empty() || !endpoint.attachment_path.is_empty();
  const bool flattened = !endpoint.field_dict_paths.empty();
  ShownRecords shown = shown_records(page.data_list, endpoint.field_dict_paths, attachments && flattened);
  std::vector<Value> raw_rows = std::move(shown.rows);
  put_records(result, shown);
  put(result, "is_last_page", Value(page.is_last_page));
  put(result, "total_pages", page.total_pages ? Value(*page.total_pages) : Value());
  const std::vector<Value>& records = result.find("records")->as_list().items;
  build_extract_attachment_results(endpoint, page, flattened ? raw_rows : records, records, result,
                                   resolve_primary_key_field_name(connection, request.table_name));
}

void interpret_extract_single(const ExtractSingleEndpoint& endpoint, APIConnection& connection,
                              const std::shared_ptr<const HTTPResponse>& reply, const Variables& variables,
                              ValueMap& result) {
  const ExtractSingleEndpointResponse single(endpoint, &connection, reply, &variables);
  Value record = single.record_data;
  if (!empty_value(record) && record.is_map() && !endpoint.field_dict_paths.empty()) {
    record = flatten_by_field_dict_paths(record, endpoint.field_dict_paths);
  }
  put(result, "record", record);
}

void interpret_multiple(const InsertMultipleEndpoint& endpoint, APIConnection& connection,
                        const std::shared_ptr<const HTTPResponse>& reply, const Variables& variables,
                        const Value& formatted_payload, ValueMap& result) {
  const InsertMultipleEndpointResponse written(endpoint, &connection, reply, &variables);
  put(result, "formatted_payload", formatted_payload);
  put(result, "target_ids", written.target_ids);
  put(result, "error_messages", written.error_messages);
  put(result, "warning_messages", written.warning_messages);
  put(result, "success_flags", written.success_flags);
  put(result, "skipped_flags", written.skipped_flags);
}

void interpret_tables(const TablesEndpoint& endpoint, APIConnection& connection,
                      const std::shared_ptr<const HTTPResponse>& reply, const Variables& variables, ValueMap& result) {
  const TableMetadataEndpointResponse page(endpoint, &connection, reply, std::nullopt, std::nullopt, &variables);
  std::vector<Value> tables;
  for (const auto& table : page.table_list) {
    auto entry = std::make_shared<ValueMap>();
    put(*entry, "name", Value(table->name));
    put(*entry, "id", opt_text(table->id));
    put(*entry, "label", opt_text(table->label));
    put(*entry, "description", opt_text(table->description));
    put(*entry, "field_count", Value(static_cast<std::int64_t>(table->fields.size())));
    tables.emplace_back(entry);
  }
  put(result, "tables", list_of(std::move(tables)));
}

void interpret_fields(const FieldsEndpoint& endpoint, APIConnection& connection,
                      const std::shared_ptr<const HTTPResponse>& reply, const Variables& variables, ValueMap& result) {
  const FieldMetadataEndpointResponse page(endpoint, &connection, reply, std::nullopt, std::nullopt, &variables);
  std::vector<Value> fields;
  for (const auto& field : page.field_list) {
    auto entry = std::make_shared<ValueMap>();
    put(*entry, "name", Value(field->name));
    put(*entry, "label", opt_text(field->label));
    put(*entry, "type", Value(std::string(field_class_name(*field))));
    put(*entry, "readable", Value(field->readable));
    put(*entry, "creatable", Value(field->creatable));
    put(*entry, "updatable", Value(field->updatable));
    fields.emplace_back(entry);
  }
  put(result, "fields", list_of(std::move(fields)));
}

void interpret_choices(const ChoiceFieldEndpoint& endpoint, APIConnection& connection,
                       const std::shared_ptr<const HTTPResponse>& reply, const Variables& variables, ValueMap& result) {
  const ChoiceFieldEndpointResponse page(endpoint, &connection, reply, std::nullopt, &variables);
  std::vector<Value> choices;
  if (!empty_value(page.data_list)) {
    for (const auto& item : page.choices()) {
      auto entry = std::make_shared<ValueMap>();
      put(*entry, "value", Value(item.value));
      put(*entry, "label", Value(item.label));
      put(*entry, "table_name", opt_text(item.table_name));
      put(*entry, "field_name", Value(item.field_name));
      choices.emplace_back(entry);
    }
  }
  put(result, "choices", list_of(std::move(choices)));
}

void interpret_relationships(const RelationshipSearchEndpoint& endpoint, APIConnection& connection,
                             const std::shared_ptr<const HTTPResponse>& reply, const Variables& variables,
                             ValueMap& result) {
  const RelationshipSearchResponse page(endpoint, &connection, reply, std::nullopt, &variables);
  std::vector<Value> relationships;
  for (const auto& r : page.relationship_list) {
    auto entry = std::make_shared<ValueMap>();
    put(*entry, "source_table", Value(r.source_table));
    put(*entry, "field", Value(r.field));
    put(*entry, "cardinality", opt_text(r.cardinality));
    relationships.emplace_back(entry);
  }
  put(result, "relationships", list_of(std::move(relationships)));
}

void interpret_attachment(const HTTPResponse& reply, ValueMap& result) {
  const auto content_type = reply.headers.get("content-type");
  put(result, "content_type", Value(content_type ? *content_type : std::string("unknown")));
  put(result, "content_length", Value(static_cast<std::int64_t>(reply.content.size())));
  put(result, "base64_data", Value(base64_encode(reply.content)));
}

void interpret_attachment_metadata(const ExtractEndpoint& endpoint, APIConnection& connection,
                                   const std::shared_ptr<const HTTPResponse>& reply, const Variables& variables,
                                   ValueMap& result) {
  const ExtractEndpointResponse page(endpoint, &connection, reply, std::nullopt, &variables);
  ShownRecords shown = shown_records(page.data_list, endpoint.field_dict_paths, false);
  put_records(result, shown);
}

void interpret_token(const TokenAuthEndpoint& endpoint, const EndpointResponse& base, ValueMap& result) {
  const Value token = required_value_by_path(base, endpoint.token_path);
  put(result, "token_path", Value(endpoint.token_path));
  put(result, "token_value", token);
  put(result, "token_preview", token_preview(token));

  const bool has_path = endpoint.expires_in_path && !endpoint.expires_in_path->empty();
  Value expiry;
  if (has_path) {
    expiry = required_value_by_path(base, *endpoint.expires_in_path);
    put(result, "expires_in_path", Value(*endpoint.expires_in_path));
    put(result, "expires_in_source", expiry.is_none() ? Value() : Value("response"));
  }
  if (expiry.is_none() && endpoint.expires_in_value) {
    expiry = Value(*endpoint.expires_in_value);
    put(result, "expires_in_source", Value("constant"));
  }
  const bool units_set = endpoint.expires_in_units && !endpoint.expires_in_units->empty();
  if (!expiry.is_none()) {
    put(result, "expires_in_value", expiry);
    put(result, "expires_in_units", Value(units_set ? *endpoint.expires_in_units : std::string("seconds")));
  } else if (has_path) {
    // The path gave nothing and no constant stands in: the units as stored.
    put(result, "expires_in_value", Value());
    put(result, "expires_in_units", opt_text(endpoint.expires_in_units));
  }
}

// The token texts a token kind's reply hands out.
std::vector<std::string> fetched_tokens(const Endpoint& endpoint, const EndpointResponse& base) {
  std::vector<Value> found;
  auto at = [&](const auto& path) {
    try {
      found.push_back(base.get_value_by_path(path));
    } catch (const ExecutionCancelled&) {
      throw;
    } catch (const std::exception&) {
      // A token the reply lacks is no secret of this answer.
    }
  };
  if (const auto* token = dynamic_cast<const TokenAuthEndpoint*>(&endpoint)) at(std::string_view(token->token_path));
  if (const auto* jwt = dynamic_cast<const JsonWebTokenEndpoint*>(&endpoint)) at(std::string_view(jwt->token_path));
  if (const auto* oauth = dynamic_cast<const OAuth2Endpoint*>(&endpoint)) {
    at(oauth->access_token_path);
    // false: the reply carries no refresh token.
    if (oauth->refresh_token_path.truthy()) at(oauth->refresh_token_path);
  }
  std::vector<std::string> tokens;
  for (const Value& v : found) {
    if (empty_value(v) || v.is_map() || v.is_list()) continue;
    tokens.push_back(v.is_string() ? v.as_string() : py_str(v));
  }
  return tokens;
}

// Whether `s` is made of the characters the text of an integer or a float
// is: digits, sign, point, exponent, "inf" and "nan".
bool could_be_number_text(const std::string& s) { return s.find_first_not_of("0123456789+-.einfa") == std::string::npos; }

}  // namespace

Value interpret_by_type(const Endpoint& endpoint, APIConnection& connection,
                        const std::shared_ptr<const HTTPResponse>& http_response, const Variables& variables,
                        const TestEndpointRequest& request, const Value& formatted_payload) {
  const std::string kind(endpoint.name());
  const EndpointResponse base(endpoint, &connection, http_response, &variables);
  auto result = std::make_shared<ValueMap>();
  put(*result, "type", Value(kind));
  put(*result, "success", Value(base.is_success));
  put(*result, "response_parameters", Value(std::make_shared<ValueMap>(base.parameter_data)));

  // By the stored kind name: a kind built on another reads its own way.
  if (kind == ExtractEndpoint::kName) {
    interpret_extract(dynamic_cast<const ExtractEndpoint&>(endpoint), connection, http_response, variables, request,
                      *result);
  } else if (kind == ExtractSingleEndpoint::kName) {
    interpret_extract_single(dynamic_cast<const ExtractSingleEndpoint&>(endpoint), connection, http_response,
                             variables, *result);
  } else if (kind == SourceCountEndpoint::kName) {
    put(*result, "count",
        required_value_by_path(base, dynamic_cast<const SourceCountEndpoint&>(endpoint).count_path));
  } else if (kind == InsertEndpoint::kName || kind == UpdateEndpoint::kName) {
    put(*result, "formatted_payload", formatted_payload);
  } else if (kind == InsertMultipleEndpoint::kName || kind == UpdateMultipleEndpoint::kName) {
    interpret_multiple(dynamic_cast<const InsertMultipleEndpoint&>(endpoint), connection, http_response, variables,
                       formatted_payload, *result);
  } else if (kind == TablesEndpoint::kName) {
    interpret_tables(dynamic_cast<const TablesEndpoint&>(endpoint), connection, http_response, variables, *result);
  } else if (kind == FieldsEndpoint::kName) {
    interpret_fields(dynamic_cast<const FieldsEndpoint&>(endpoint), connection, http_response, variables, *result);
  } else if (kind == ChoiceFieldEndpoint::kName) {
    interpret_choices(dynamic_cast<const ChoiceFieldEndpoint&>(endpoint), connection, http_response, variables,
                      *result);
  } else if (kind == RelationshipSearchEndpoint::kName) {
    interpret_relationships(dynamic_cast<const RelationshipSearchEndpoint&>(endpoint), connection, http_response,
                            variables, *result);
  } else if (kind == ExtractAttachmentEndpoint::kName) {
    interpret_attachment(*http_response, *result);
  } else if (kind == AttachmentMetadataEndpoint::kName) {
    interpret_attachment_metadata(dynamic_cast<const ExtractEndpoint&>(endpoint), connection, http_response,
                                  variables, *result);
  } else if (kind == TokenAuthEndpoint::kName) {
    if (const auto* token = dynamic_cast<const TokenAuthEndpoint*>(&endpoint)) interpret_token(*token, base, *result);
  }
  // OAuth 2.0, JSON Web Token, Test and the rest: the common keys only.
  return Value(result);
}

Value build_interpreted_results(const Endpoint& endpoint, APIConnection& connection,
                                const std::shared_ptr<const HTTPResponse>& http_response, const Variables& variables,
                                const TestEndpointRequest& request, const Value& formatted_payload) {
  Value interpreted;
  try {
    interpreted = interpret_by_type(endpoint, connection, http_response, variables, request, formatted_payload);
  } catch (const ExecutionCancelled&) {
    throw;
  } catch (const std::exception& e) {
    logger.warning(std::string("Error building interpreted results: ") + e.what());
    logger.debug(projects::failure_trace(e));
    auto error = std::make_shared<ValueMap>();
    put(*error, "type", Value(std::string(endpoint.name())));
    put(*error, "error", Value(std::string(e.what())));
    interpreted = Value(error);
  }
  const AnswerMasker masker(answer_secrets(endpoint, connection, http_response, variables));
  const ValueMap& result = interpreted.as_map();
  auto masked = std::make_shared<ValueMap>();
  for (const auto& [key, value] : result) {
    const bool parameters = key == Value("response_parameters");
    masked->set(key, masker.empty() && !parameters ? value : masker.mask(value, parameters));
  }
  if (const Value* token = result.find("token_value")) {
    // The preview of a secret token shows the mask, not the token's first
    // characters.
    if (const Value hidden = masker.mask(*token); !(hidden == *token)) {
      masked->set(Value("token_value"), hidden);
      masked->set(Value("token_preview"), token_preview(hidden));
    }
  }
  return Value(masked);
}

Value flatten_by_field_dict_paths(const Value& row, const std::vector<std::string>& field_dict_paths) {
  // The maps first, so the record is made at its size at once: a page
  // flattens thousands of rows.
  std::vector<Value> found_maps;
  found_maps.reserve(field_dict_paths.size());
  std::size_t members = 0;
  for (const auto& path : field_dict_paths) {
    Value found;
    try {
      found = find_by_json_path(row, path);
    } catch (const ExecutionCancelled&) {
      throw;
    } catch (const std::exception&) {
      continue;
    }
    if (!found.is_map()) continue;
    members += found.as_map().size();
    found_maps.push_back(std::move(found));
  }
  auto flat = std::make_shared<ValueMap>();
  flat->reserve(members);
  for (const Value& found : found_maps) {
    // The first map's keys are its own; a later one's may be taken already.
    const bool first = flat->empty();
    for (const auto& [key, value] : found.as_map()) {
      if (first || flat->find(key) == nullptr) flat->set(key, value);
    }
  }
  return Value(flat);
}

Value to_display_value(const Value& value) {
  switch (value.kind()) {
    case ValueKind::None:
    case ValueKind::Bool:
    case ValueKind::Int:
    case ValueKind::BigInt:
    case ValueKind::Float:
    case ValueKind::String: return value;
    case ValueKind::List:
    case ValueKind::Map:
      try {
        (void)json::dump(value);
        return value;
      } catch (const std::exception&) {
        return Value(py_repr(value));
      }
    default: return Value(py_repr(value));
  }
}

Value token_preview(const Value& token) {
  if (empty_value(token)) return Value();
  return Value(utf8::shortened(token.is_string() ? token.as_string() : py_str(token), kPreviewLength));
}

std::vector<std::string> answer_secrets(const Endpoint& endpoint, APIConnection& connection,
                                        const std::shared_ptr<const HTTPResponse>& http_response,
                                        const Variables& variables) {
  std::vector<std::string> secrets = connection.credentials().values();
  if (dynamic_cast<const TokenAuthEndpoint*>(&endpoint) == nullptr &&
      dynamic_cast<const JsonWebTokenEndpoint*>(&endpoint) == nullptr &&
      dynamic_cast<const OAuth2Endpoint*>(&endpoint) == nullptr) {
    return secrets;
  }
  try {
    const EndpointResponse base(endpoint, &connection, http_response, &variables);
    for (auto& token : fetched_tokens(endpoint, base)) secrets.push_back(std::move(token));
  } catch (const ExecutionCancelled&) {
    throw;
  } catch (const std::exception&) {
    // A reply that cannot be read hands out no token.
  }
  return secrets;
}

std::optional<Value> masked_answer_key(const Value& key, const std::vector<std::string>& secrets) {
  if (!key.is_string() || secrets.empty()) return std::nullopt;
  std::optional<std::string> text = mask_secrets_if_held(key.as_string(), secrets, ANSWER_MASK);
  if (!text || *text == key.as_string()) return std::nullopt;
  return Value(std::move(*text));
}

Value distinct_answer_key(const ValueMap& map, Value key) {
  if (!key.is_string() || map.find(key.as_string()) == nullptr) return key;
  for (int n = 2;; ++n) {
    std::string numbered = key.as_string() + " (" + std::to_string(n) + ")";
    if (map.find(numbered) == nullptr) return Value(std::move(numbered));
  }
}

AnswerMasker::AnswerMasker(const std::vector<std::string>& secrets) {
  CurrentCredentials held;
  for (const auto& s : secrets) held.add(s);
  values_ = held.values();
  numeric_secret_ = std::any_of(values_.begin(), values_.end(), could_be_number_text);
}

Value AnswerMasker::mask(const Value& v, bool by_key) const {
  std::optional<Value> changed = masked(v, by_key);
  return changed ? std::move(*changed) : v;
}

std::optional<Value> AnswerMasker::masked_key(const Value& key) const { return masked_answer_key(key, values_); }

std::optional<std::string> AnswerMasker::masked_text(std::string_view text) const {
  std::optional<std::string> masked = mask_secrets_if_held(text, values_, ANSWER_MASK);
  if (!masked || *masked == text) return std::nullopt;
  return masked;
}

std::optional<Value> AnswerMasker::masked(const Value& v, bool by_key) const {
  switch (v.kind()) {
    case ValueKind::String: {
      std::optional<std::string> text = masked_text(v.as_string());
      if (!text) return std::nullopt;
      return Value(std::move(*text));
    }
    case ValueKind::List: {
      const std::vector<Value>& items = v.as_list().items;
      std::optional<std::vector<Value>> out;
      for (std::size_t i = 0; i < items.size(); ++i) {
        std::optional<Value> item = masked(items[i], by_key);
        if (item && !out) {
          out.emplace();
          out->reserve(items.size());
          out->insert(out->end(), items.begin(), items.begin() + static_cast<std::ptrdiff_t>(i));
        }
        if (out) out->push_back(item ? std::move(*item) : items[i]);
      }
      if (!out) return std::nullopt;
      return Value::list(std::move(*out), v.as_list().kind);
    }
    case ValueKind::Map: {
      const ValueMap& map = v.as_map();
      std::shared_ptr<ValueMap> out;
      std::size_t seen = 0;
      for (const auto& [key, value] : map) {
        const bool credential =
            by_key && key.is_string() && is_credential_key(key.as_string()) && !empty_value(value);
        std::optional<Value> item = credential ? std::optional<Value>(Value(ANSWER_MASK)) : masked(value, by_key);
        std::optional<Value> shown_key = masked_answer_key(key, values_);
        if ((item || shown_key) && !out) {
          out = std::make_shared<ValueMap>();
          std::size_t copied = 0;
          for (const auto& [k, earlier] : map) {
            if (copied++ == seen) break;
            out->set(k, earlier);
          }
        }
        if (out) out->set(distinct_answer_key(*out, shown_key ? std::move(*shown_key) : key), item ? std::move(*item) : value);
        ++seen;
      }
      if (!out) return std::nullopt;
      return Value(out);
    }
    case ValueKind::None:
    case ValueKind::Bool: return std::nullopt;
    case ValueKind::Int:
    case ValueKind::BigInt:
    case ValueKind::Float:
      // A page holds numbers by the thousand; their texts are made only
      // when a secret could be one.
      if (!numeric_secret_) return std::nullopt;
      [[fallthrough]];
    default: {
      // A number or other scalar that is itself a secret.
      const std::string text = py_str(v);
      for (const auto& s : values_) {
        if (text == s) return Value(ANSWER_MASK);
      }
      return std::nullopt;
    }
  }
}

Value mask_answer_secrets(const Value& value, const std::vector<std::string>& secrets) {
  const AnswerMasker masker(secrets);
  return masker.empty() ? value : masker.mask(value);
}

}  // namespace vx::adaptors::api::test_endpoint
