#include "backend/adaptors/api/endpoint_response/extract_response.hpp"

#include <atomic>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/adaptors/api/endpoint_response/record_builder.hpp"
#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/adaptors/api/url_reference.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/pytext.hpp"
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

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool ascii_name(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    if (!ascii_alnum(c) && c != '_') return false;
  }
  // Words a JSONPath reads as something other than a member's name.
  return name != "where" && name != "wherenot" && !name.starts_with("true") && !name.starts_with("false");
}

// A record list path that names an array by plain keys: "$" or "$[*]"
// (the body), a key of ASCII letters and digits ("items", taken from the
// object as it is), or a JSONPath of member names from the root, with or
// without "$.", ending in "[*]" or not ("$.items", "data.items",
// "$.data.items[*]"). Other paths are looked up in the tree.
struct KeyPath {
  std::vector<std::string> keys;  // from the top-level object; empty: the body
  bool plain_key = false;         // one key, its value as it is (never wrapped)
  bool each = false;              // "[*]": the array's elements, one match each
};

std::optional<KeyPath> key_path_of(std::string_view path) {
  KeyPath out;
  if (path == "$") return out;
  if (path.ends_with("[*]")) {
    out.each = true;
    path.remove_suffix(3);
    if (path == "$") return out;
  }
  if (!out.each && !path.empty() && !path.starts_with("$")) {
    bool alnum = true;
    for (char c : path) alnum = alnum && ascii_alnum(c);
    if (alnum) {
      out.plain_key = true;
      out.keys.emplace_back(path);
      return out;
    }
  }
  if (path.starts_with("$.")) path.remove_prefix(2);
  if (path.empty()) return std::nullopt;
  for (;;) {
    const auto dot = path.find('.');
    const std::string_view name = path.substr(0, dot);
    if (!ascii_name(name)) return std::nullopt;
    out.keys.emplace_back(name);
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  return out;
}

// Where an array lies in a body's text: its first byte, its items, and the
// first byte of its first item.
struct ArrayAt {
  std::size_t begin = 0;
  std::size_t count = 0;
  char first_kind = '\0';
};

// The array at `at` of `text`, counted; none when the value there is not one.
std::optional<ArrayAt> array_at(std::string_view text, std::size_t at) {
  json::Cursor cursor(text, at);
  if (cursor.peek() != '[') return std::nullopt;
  ArrayAt out;
  out.begin = at;
  if (!cursor.enter('[')) return std::nullopt;
  for (; cursor.next_element(); ++out.count) {
    if (out.count == 0) out.first_kind = cursor.peek();
    cursor.skip_value();
  }
  return out;
}

// Where the value of the member `key` of the object at `at` begins: the
// last of that name, as a dictionary keeps it; none when it has none.
std::optional<std::size_t> member_at(std::string_view text, std::size_t at, const std::string& key) {
  json::Cursor cursor(text, at);
  if (!cursor.enter('{')) return std::nullopt;
  std::optional<std::size_t> found;
  std::string_view name;
  while (cursor.next_member(name)) {
    if (name == key) {
      (void)cursor.peek();
      found = cursor.offset();
    }
    cursor.skip_value();
  }
  return found;
}

}  // namespace

// --- the rows --------------------------------------------------------------------------

struct PageRows::InBody {
  JsonBody body;
  std::vector<std::string> keys;  // empty: the body is the array
  std::size_t begin = 0;  // where the array starts in the body's text
  std::size_t skip = 0;   // rows of the array before the window
  std::size_t count = 0;  // rows in the window
  std::once_flag once;
  std::atomic<bool> built{false};
  Value rows;
};

namespace {

// A cursor at the first row of the window (inside the array).
void open_window(json::Cursor& cursor, std::size_t skip) {
  if (!cursor.enter('[')) throw ValueError("The rows of the page are not in its body.");
  for (std::size_t i = 0; i < skip; ++i) {
    if (!cursor.next_element()) throw ValueError("The rows of the page are not in its body.");
    cursor.skip_value();
  }
}

// Adds `text` to the digest, blanks outside strings left out.
void add_to_digest(RowsDigest& d, std::string_view text) {
  bool in_string = false;
  bool escaped = false;
  std::uint64_t a = d.a;
  std::uint64_t b = d.b;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      continue;
    } else if (c == '"') {
      in_string = true;
    }
    a = (a ^ c) * 0x100000001b3ULL;
    b = (b + c + 1) * 0x9E3779B97F4A7C15ULL;
    b ^= b >> 29;
  }
  // Rows are told apart from one another.
  d.a = (a ^ 0x1f) * 0x100000001b3ULL;
  d.b = (b + 0x20) * 0x9E3779B97F4A7C15ULL;
  ++d.rows;
}

}  // namespace

PageRows::PageRows(Value rows) : rows_(std::move(rows)) {}

PageRows& PageRows::operator=(Value rows) {
  in_body_.reset();
  rows_ = std::move(rows);
  return *this;
}

PageRows::PageRows(JsonBody body, std::vector<std::string> keys, std::size_t begin, std::size_t count)
    : in_body_(std::make_shared<InBody>()) {
  in_body_->body = std::move(body);
  in_body_->keys = std::move(keys);
  in_body_->begin = begin;
  in_body_->count = count;
}

const Value& PageRows::value() const {
  if (!in_body_) return rows_;
  InBody& b = *in_body_;
  std::call_once(b.once, [&b] {
    // The body's own tree (or its member), so the rows are the same values
    // the body shows (the last of a repeated key, as the tree keeps it).
    const Value* found = &b.body.value();
    for (const auto& key : b.keys) {
      found = found->is_map() ? std::as_const(found->as_map()).find(std::string_view(key)) : nullptr;
      if (found == nullptr) break;
    }
    if (found == nullptr || !found->is_list()) throw ValueError("The rows of the page are not in its body.");
    const auto& items = found->as_list().items;
    if (b.skip == 0 && b.count == items.size()) {
      b.rows = *found;
    } else {
      const std::size_t from = std::min(b.skip, items.size());
      const std::size_t to = std::min(items.size(), from + b.count);
      b.rows = Value::list(std::vector<Value>(items.begin() + static_cast<std::ptrdiff_t>(from),
                                              items.begin() + static_cast<std::ptrdiff_t>(to)));
    }
    b.built.store(true, std::memory_order_release);
  });
  return b.rows;
}

bool PageRows::truthy() const { return in_body_ ? in_body_->count > 0 : rows_.truthy(); }

std::size_t PageRows::size() const {
  if (in_body_) return in_body_->count;
  if (rows_.is_list()) return rows_.as_list().items.size();
  if (rows_.is_map()) return rows_.as_map().size();
  return 0;
}

PageRows PageRows::window(std::size_t drop, std::size_t keep) const {
  if (in_body_) {
    const InBody& b = *in_body_;
    PageRows out;
    out.in_body_ = std::make_shared<InBody>();
    out.in_body_->body = b.body;
    out.in_body_->keys = b.keys;
    out.in_body_->begin = b.begin;
    const std::size_t dropped = std::min(drop, b.count);
    out.in_body_->skip = b.skip + dropped;
    out.in_body_->count = std::min(b.count - dropped, keep);
    return out;
  }
  if (!rows_.is_list()) return *this;
  const auto& items = rows_.as_list().items;
  const std::size_t from = std::min(drop, items.size());
  const std::size_t to = from + std::min(items.size() - from, keep);
  if (from == 0 && to == items.size()) return *this;
  return PageRows(Value::list(std::vector<Value>(items.begin() + static_cast<std::ptrdiff_t>(from),
                                                 items.begin() + static_cast<std::ptrdiff_t>(to))));
}

Value PageRows::last_row() const {
  if (size() == 0 || !is_list()) return Value();
  if (const InBody* rows = unbuilt()) {
    json::Cursor cursor(rows->body.text()->str(), rows->begin);
    open_window(cursor, rows->skip + rows->count - 1);
    if (!cursor.next_element()) throw ValueError("The rows of the page are not in its body.");
    return cursor.read_value();
  }
  return as_list().items.back();
}

std::optional<RowsDigest> PageRows::text_digest() const {
  if (!in_body_ || in_body_->body.text() == nullptr) return std::nullopt;
  const InBody& b = *in_body_;
  const std::string_view text = b.body.text()->str();
  json::Cursor cursor(text, b.begin);
  open_window(cursor, b.skip);
  RowsDigest digest{0xcbf29ce484222325ULL, 0x84222325cbf29ce4ULL, 0};
  for (std::size_t i = 0; i < b.count && cursor.next_element(); ++i) {
    const std::size_t from = cursor.offset();
    cursor.skip_value();
    add_to_digest(digest, text.substr(from, cursor.offset() - from));
  }
  return digest;
}

const PageRows::InBody* PageRows::unbuilt() const noexcept {
  return in_body_ && !in_body_->built.load(std::memory_order_acquire) && !in_body_->body.built() ? in_body_.get()
                                                                                                 : nullptr;
}

// --- the page view ---------------------------------------------------------------

std::optional<std::string> ExtractResponsePageView::header(std::string_view name) const {
  return page_.headers.get(name);
}

Value ExtractResponsePageView::value_by_path(std::string_view path) const { return page_.get_value_by_path(path); }

std::optional<std::string> ExtractResponsePageView::link_by_rel(std::string_view rel) const {
  return page_.get_link_header_by_rel(rel);
}

std::optional<std::size_t> ExtractResponsePageView::record_count() const {
  if (page_.data_list.is_list() || page_.data_list.is_map()) return page_.data_list.size();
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
    if (!find_rows_in_body(endpoint_in)) {
      Value found = get_value_by_path(endpoint_in.record_list_path, true);
      // A JSONPath that matches the array itself gives it wrapped in a list
      // of one; a one-element list of an object is one row and stays whole.
      if (found.is_list() && found.as_list().items.size() == 1 && found.as_list().items.front().is_list()) {
        found = Value(found.as_list().items.front());
      }
      data_list = std::move(found);
    }
    pagination_offset_value = offset.value_or(0);
    const Pagination* scheme = endpoint_in.pagination;
    const ExtractResponsePageView view(*this);
    is_last_page = scheme ? scheme->is_last_page(view) : true;
    total_pages = scheme ? scheme->total_pages(view) : std::nullopt;
    next_url = std::nullopt;
    if (!is_last_page && scheme) {
      // An address relative to this page is read as a browser reads it;
      // an empty one names no page.
      if (const auto written = scheme->next_url(view, variables)) next_url = next_page_address(url, *written);
    }
    // No next address ends the paging, whatever the scheme said.
    if (!next_url) is_last_page = true;
  } catch (const ExecutionCancelled&) {
    throw;
  } catch (const std::exception& e) {
    fail_with(e);
  }
}

bool ExtractEndpointResponse::find_rows_in_body(const ExtractEndpoint& e) {
  const projects::ValueOrFormula& path = e.record_list_path;
  const json::DocumentShape* shape = json_object.shape();
  if (response_type != ResponseType::JSON || shape == nullptr || json_object.built() || path.assignment ||
      !path.value.is_string()) {
    return false;
  }
  const std::string& text = path.value.as_string();
  const auto keys = key_path_of(text);
  // A header of the path's name answers before the body does.
  if (!keys || headers.contains(text)) return false;
  const std::string_view body = json_object.text()->str();
  std::optional<ArrayAt> rows;
  if (keys->keys.empty()) {
    // "$" and "$[*]" on an array: the body's items.
    if (shape->top != json::DocumentShape::Top::Array) return false;
    const std::size_t begin = body.find('[');
    if (begin == std::string_view::npos) return false;
    rows = array_at(body, begin);
  } else {
    if (shape->top != json::DocumentShape::Top::Object) return false;
    // What the lookup would find: the last member of the name, as a
    // dictionary keeps it.
    const json::DocumentShape::Member* member = nullptr;
    for (const auto& m : shape->members) {
      // A member named "$" is where a dotted walk of "$.…" would begin.
      if (m.key == "$" && text.starts_with("$.")) return false;
      if (m.key == keys->keys.front()) member = &m;
    }
    if (member == nullptr) return false;
    if (keys->keys.size() == 1) {
      // The body's check counted the items of its top-level members.
      if (member->kind != '[') return false;
      rows = ArrayAt{member->begin, member->elements, member->first_kind};
    } else {
      std::optional<std::size_t> at = member->begin;
      for (std::size_t i = 1; i < keys->keys.size() && at; ++i) at = member_at(body, *at, keys->keys[i]);
      if (!at) return false;
      rows = array_at(body, *at);
    }
  }
  if (!rows) return false;
  // A list that holds one list and nothing else is opened once: a plain
  // key gives the array itself, and "[*]" its items as a list of matches,
  // so either may be opened; a JSONPath to the array gives it wrapped once,
  // and that wrapping is what is opened.
  if ((keys->plain_key || keys->each) && rows->count == 1 && rows->first_kind == '[') return false;
  // Formulas read "item" as the lookup left it.
  variable_dict.set(Value("item"), Value());
  data_list = PageRows(json_object, keys->keys, rows->begin, rows->count);
  return true;
}

void ExtractEndpointResponse::fail_with(const std::exception& e) {
  is_success = false;
  errors.push_back(projects::failure_trace(e));
}

std::vector<std::shared_ptr<Record>> ExtractEndpointResponse::make_records(const std::shared_ptr<Table>& table) const {
  // A view of this page that owns nothing: the records are made at once.
  PageRecords records(std::shared_ptr<const ExtractEndpointResponse>(std::shared_ptr<const void>(), this), table);
  return records.take(std::numeric_limits<std::size_t>::max());
}

// --- records a run at a time ------------------------------------------------------------

struct PageRecords::Reading {
  Reading(const Table& table, const ExtractEndpoint& e, std::shared_ptr<const FieldLayout> l)
      : layout(std::move(l)), builder(table, e.field_dict_paths, layout) {}
  std::shared_ptr<const FieldLayout> layout;
  RecordDictBuilder builder;
  // Rows read from the body: the cursor at the next one, and how many are left.
  std::unique_ptr<json::Cursor> cursor;
  std::size_t left = 0;
};

PageRecords::PageRecords(std::shared_ptr<const ExtractEndpointResponse> page, std::shared_ptr<Table> table)
    : page_(std::move(page)), table_(std::move(table)) {}

PageRecords::~PageRecords() = default;

std::vector<std::shared_ptr<Record>> PageRecords::take(std::size_t n) {
  if (done_ || n == 0) return {};
  const ExtractEndpointResponse& page = *page_;
  const PageRows& data_list = page.data_list;
  if (!data_list.is_list()) throw ValueError("The response holds no record list.");
  const ExtractEndpoint& e = *page.extract_endpoint;
  if (!reading_) {
    reading_ = std::make_unique<Reading>(*table_, e, table_->record_layout());
    const bool binds_attachments = !e.attachment_list_path.is_empty() || !e.attachment_path.is_empty();
    if (e.field_dict_paths.empty() && !binds_attachments) {
      if (const PageRows::InBody* rows = data_list.unbuilt()) {
        // Straight from the body into the records' slots: no value tree of
        // the rows is built, and a member no field takes is only passed over.
        reading_->cursor = std::make_unique<json::Cursor>(rows->body.text()->str(), rows->begin);
        open_window(*reading_->cursor, rows->skip);
        reading_->left = rows->count;
      }
    }
  }
  auto make = [this](RecordData data) { return Record::make(table_, std::move(data)); };
  std::vector<std::shared_ptr<Record>> records;
  if (reading_->cursor) {
    json::Cursor& cursor = *reading_->cursor;
    records.reserve(std::min(n, reading_->left));
    while (records.size() < n && reading_->left > 0) {
      if (!cursor.next_element()) throw ValueError("The rows of the page are not in its body.");
      records.push_back(make(reading_->builder.build_slots(cursor)));
      --reading_->left;
    }
    if (reading_->left == 0) done_ = true;
    return records;
  }
  // Rows that are values: every record at once.
  done_ = true;
  const bool binds_attachments = !e.attachment_list_path.is_empty() || !e.attachment_path.is_empty();
  const auto& items = data_list.as_list().items;
  if (page.response_type == ResponseType::XML) {
    // An XML path finds the texts of elements; a text is never a record.
    for (const Value& row : items) {
      if (row.is_map()) continue;
      const projects::ValueOrFormula& path = e.record_list_path;
      const std::string path_text = path.is_formula() ? *path.assignment : py_str(path.value);
      throw TypeError("The answer is XML: its record list path '" + path_text +
                      "' finds the text of each element, and a text is not a record (a record row must be an "
                      "object, not " + py_repr(row) + ").");
    }
  }
  records.reserve(items.size());
  for (const Value& row : items) {
    records.push_back(make(e.field_dict_paths.empty()
                               ? reading_->builder.build_slots(row)
                               : RecordData::from_map(reading_->builder.build(row), reading_->layout)));
  }
  // Attachments are bound once every row has its record, so a row that
  // cannot be read leaves no half-bound page behind.
  if (binds_attachments) {
    for (std::size_t i = 0; i < items.size(); ++i) page.find_attachment_details(*records[i], &items[i]);
  }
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
