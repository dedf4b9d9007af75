#include "backend/adaptors/api/endpoint_response/extract_response.hpp"

#include <utility>

#include "backend/adaptors/api/endpoint_response/record_builder.hpp"
#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/core/errors.hpp"
#include "backend/data_model/attachment.hpp"
#include "backend/data_model/record.hpp"
#include "backend/data_model/table.hpp"
#include "backend/projects/steps/failure_trace.hpp"
#include "backend/projects/variables.hpp"

namespace vx::adaptors::api {
namespace {

// A value "not given": none, or falsy (an empty map, list or text, zero,
// false).
bool empty_value(const Value& v) { return v.is_none() || !v.truthy(); }

ValueMap data_as_map(const Record& record) {
  ValueMap out;
  record.data().for_each([&](std::string_view name, const Value& value) { out.set(Value(name), value); });
  return out;
}

}  // namespace

// --- the page view ---------------------------------------------------------------

std::optional<std::string> ExtractResponsePageView::header(std::string_view name) const {
  return page_.headers.get(name);
}

Value ExtractResponsePageView::value_by_path(std::string_view path) const { return page_.get_value_by_path(path); }

std::optional<std::string> ExtractResponsePageView::link_by_rel(std::string_view rel) const {
  return page_.get_link_header_by_rel(rel);
}

std::optional<std::size_t> ExtractResponsePageView::record_count() const {
  if (page_.data_list.is_list()) return page_.data_list.as_list().items.size();
  if (page_.data_list.is_map()) return page_.data_list.as_map().size();
  return std::nullopt;
}

// --- one page ------------------------------------------------------------------------

ExtractEndpointResponse::ExtractEndpointResponse(const ExtractEndpoint& endpoint_in, Connection* connection_in,
                                                 std::shared_ptr<const HTTPResponse> http_response_in,
                                                 std::optional<std::int64_t> offset,
                                                 const std::vector<std::shared_ptr<projects::Variable>>* variables)
    : EndpointResponse(endpoint_in, connection_in, std::move(http_response_in), variables),
      extract_endpoint(&endpoint_in) {
  if (!is_success) return;
  try {
    data_list = get_value_by_path(endpoint_in.record_list_path, true);
    // A JSONPath that matches the array itself gives it wrapped in a list
    // of one; a one-element list of an object is one row and stays whole.
    if (data_list.is_list() && data_list.as_list().items.size() == 1 && data_list.as_list().items.front().is_list()) {
      data_list = Value(data_list.as_list().items.front());
    }
    pagination_offset_value = offset.value_or(0);
    const Pagination* scheme = endpoint_in.pagination;
    const ExtractResponsePageView view(*this);
    is_last_page = scheme ? scheme->is_last_page(view) : true;
    total_pages = scheme ? scheme->total_pages(view) : std::nullopt;
    next_url = std::nullopt;
    if (!is_last_page && scheme) next_url = scheme->next_url(view, variables);
    // No next address ends the paging, whatever the scheme said.
    if (!next_url) is_last_page = true;
  } catch (const ExecutionCancelled&) {
    throw;
  } catch (const std::exception& e) {
    fail_with(e);
  }
}

void ExtractEndpointResponse::fail_with(const std::exception& e) {
  is_success = false;
  errors.push_back(projects::failure_trace(e));
}

std::vector<std::shared_ptr<Record>> ExtractEndpointResponse::make_records(const std::shared_ptr<Table>& table) const {
  if (!data_list.is_list()) throw ValueError("The response holds no record list.");
  const RecordDictBuilder builder(*table, extract_endpoint->field_dict_paths);
  const auto layout = table->record_layout();
  const auto& rows = data_list.as_list().items;
  std::vector<std::shared_ptr<Record>> records;
  records.reserve(rows.size());
  for (const Value& row : rows) {
    RecordInit init;
    init.table = table;
    init.data = RecordData::from_map(builder.build(row), layout);
    records.push_back(Record::make(std::move(init)));
  }
  // Attachments are bound once every row has its record, so a row that
  // cannot be read leaves no half-bound page behind.
  for (std::size_t i = 0; i < rows.size(); ++i) find_attachment_details(*records[i], &rows[i]);
  return records;
}

void ExtractEndpointResponse::find_attachment_details(Record& record, const Value* raw_data) const {
  const ExtractEndpoint& e = *extract_endpoint;
  const Value root = raw_data ? *raw_data : Value(std::make_shared<ValueMap>(data_as_map(record)));
  std::vector<Value> entries;
  if (!e.attachment_list_path.is_empty()) {
    const Value found = get_value_by_path(e.attachment_list_path, true, root);
    if (found.is_list()) entries = found.as_list().items;
    else if (!found.is_none()) entries.push_back(found);
  } else if (e.attachment_path.is_empty()) {
    return;
  } else {
    const Value found = get_value_by_path(e.attachment_path, false, root);
    if (!empty_value(found)) entries.push_back(found);
  }

  auto member = [&](const projects::ValueOrFormula& path, const Value& entry) {
    return path.is_empty() ? Value() : get_value_by_path(path, false, entry);
  };
  std::vector<AttachmentMetadata> metadata;
  metadata.reserve(entries.size());
  for (const Value& entry : entries) {
    ValueMap fields;
    fields.set(Value("record_id"), record.primary_key_value());
    fields.set(Value("file_name"), member(e.attachment_file_name_path, entry));
    Value file_type;
    try {
      file_type = member(e.attachment_file_type_path, entry);
    } catch (const ExecutionCancelled&) {
      throw;
    } catch (const std::exception&) {
      // A type that cannot be read is simply not known.
    }
    fields.set(Value("file_type"), file_type);
    fields.set(Value("file_size"), member(e.attachment_file_size_path, entry));
    fields.set(Value("url"), member(e.attachment_url_path, entry));
    metadata.push_back(AttachmentMetadata::from_json(Value(std::make_shared<ValueMap>(std::move(fields)))));
  }
  record.attachment_metadata() = std::move(metadata);
}

// --- one record ----------------------------------------------------------------------

ExtractSingleEndpointResponse::ExtractSingleEndpointResponse(
    const ExtractSingleEndpoint& endpoint_in, Connection* connection_in, std::shared_ptr<const HTTPResponse> http_response_in,
    const std::vector<std::shared_ptr<projects::Variable>>* variables)
    : EndpointResponse(endpoint_in, connection_in, std::move(http_response_in), variables), single_endpoint(&endpoint_in) {
  if (!is_success) return;
  try {
    if (endpoint_in.record_path.empty()) throw ValueError("Invalid extract single endpoint - no record path configured");
    Value found = get_value_by_path(std::string_view(endpoint_in.record_path));
    if (found.is_none()) throw ValueError("No record data found in the response");
    record_data = std::move(found);
  } catch (const ExecutionCancelled&) {
    throw;
  } catch (const std::exception& e) {
    is_success = false;
    errors.push_back(projects::failure_trace(e));
  }
}

std::shared_ptr<Record> ExtractSingleEndpointResponse::make_record(const std::shared_ptr<Table>& table) const {
  RecordInit init;
  init.table = table;
  init.data = RecordData::from_map(build_record_dict(record_data, *table, &single_endpoint->field_dict_paths),
                                   table->record_layout());
  auto record = Record::make(std::move(init));
  // After the record completed itself, so its key comes from its data alone.
  record->context() = parameter_data;
  return record;
}

}  // namespace vx::adaptors::api
