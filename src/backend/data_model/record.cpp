/*
 * Builds records and their reports and converts both to and from JSON. The `make` overloads end in
 * post_init, which fills in absent fields, settles the primary key and ties the record to its
 * source and target. A record owns its target through a shared pointer but holds its source
 * weakly, so the pair forms no ownership cycle. Context, attachments and the other less common
 * members sit in a separate Extras block that is allocated on first need. The from_json functions
 * collect problems in a FormReader and call finish() before the result is used.
 */
#include "backend/data_model/record.hpp"

#include <ctime>
#include <utility>

#include "backend/core/pytext.hpp"
#include "backend/data_model/json_form.hpp"
#include "backend/core/local_time.hpp"
#include "backend/data_model/table_union.hpp"

namespace vx::model {

// Members are stored by their own names.
template <>
struct EnumTraits<RecordStatus> {
  // A new status must be added both here and in kRecordStatus below, which to_string and
  // record_status_from use instead of these entries.
  static constexpr EnumEntry<RecordStatus> entries[] = {
      {RecordStatus::CREATED, "CREATED", "CREATED"},
      {RecordStatus::UPDATED, "UPDATED", "UPDATED"},
      {RecordStatus::SKIPPED, "SKIPPED", "SKIPPED"},
      {RecordStatus::ERROR, "ERROR", "ERROR"},
  };
};

template <>
struct EnumTraits<AttachmentStatus> {
  static constexpr EnumEntry<AttachmentStatus> entries[] = {
      {AttachmentStatus::CREATED, "CREATED", "CREATED"},
      {AttachmentStatus::SKIPPED, "SKIPPED", "SKIPPED"},
      {AttachmentStatus::ERROR, "ERROR", "ERROR"},
  };
};

}  // namespace vx::model

namespace vx {

namespace {

// The order must follow the enumerators' numeric values, counted from 0: to_string indexes by the
// value and the parsers cast the index back. "SKIPPED" is index 2 here but index 1 in
// kAttachmentStatus, so the two tables can't be shared.
constexpr std::string_view kRecordStatus[] = {"CREATED", "UPDATED", "SKIPPED", "ERROR"};
constexpr std::string_view kAttachmentStatus[] = {"CREATED", "SKIPPED", "ERROR"};

Value text_list(const std::vector<std::string>& items) {
  std::vector<Value> out(items.begin(), items.end());
  return Value::list(std::move(out));
}

// The const accessors return this by reference when a record has no extras. Being static, it
// outlives every such reference.
const ValueMap& empty_map() {
  static const ValueMap m;
  return m;
}

}  // namespace

std::string_view to_string(RecordStatus s) noexcept { return kRecordStatus[static_cast<std::size_t>(s)]; }
std::string_view to_string(AttachmentStatus s) noexcept { return kAttachmentStatus[static_cast<std::size_t>(s)]; }

// The match is exact and case-sensitive, so "created" gives nullopt rather than CREATED.
std::optional<RecordStatus> record_status_from(std::string_view text) noexcept {
  for (std::size_t i = 0; i < std::size(kRecordStatus); ++i) {
    if (kRecordStatus[i] == text) return static_cast<RecordStatus>(i);
  }
  return std::nullopt;
}

std::optional<AttachmentStatus> attachment_status_from(std::string_view text) noexcept {
  for (std::size_t i = 0; i < std::size(kAttachmentStatus); ++i) {
    if (kAttachmentStatus[i] == text) return static_cast<AttachmentStatus>(i);
  }
  return std::nullopt;
}

// ---- reports -----------------------------------------------------------------

const model::SchemaBase& AttachmentReport::model_schema() {
  using A = AttachmentReport;
  // Built once, on the first call; later calls return the same schema.
  static const auto& schema = model::Schema<A>::define("AttachmentReport")
      .field("status", &A::status)
      .field("message", &A::message)
      .field("warning", &A::warning)
      .field("error", &A::error);
  return schema;
}

Value AttachmentReport::to_json() const { return model::to_value(*this); }

AttachmentReport AttachmentReport::from_json(const Value& v) { return model::from_value<AttachmentReport>(v); }

// An explicitly set time wins. Otherwise the stored clock reading is converted to local time at
// each call, not when the status was marked.
DateTime RecordReport::timestamp() const { return explicit_ ? *explicit_ : local_datetime(stamp_); }

void RecordReport::set_timestamp(const DateTime& local) { explicit_ = local; }

// An error sticks: after error("x"), created("y") leaves the status at ERROR and the time
// unchanged unless override_error is true. The text is passed to message() in both cases, so it
// isn't lost when the status change is refused. An unset status accepts any mark.
void RecordReport::mark(RecordStatus s, const std::optional<std::string>& text, bool override_error) {
  if (status != RecordStatus::ERROR || override_error) {
    status = s;
    stamp_ = Clock::now();
    // timestamp() prefers the explicit time, so keeping it would hide the new stamp.
    explicit_.reset();
  }
  if (text) message(*text);
}

void RecordReport::created(const std::optional<std::string>& text, bool override_error) {
  mark(RecordStatus::CREATED, text, override_error);
}

void RecordReport::updated(const std::optional<std::string>& text, bool override_error) {
  mark(RecordStatus::UPDATED, text, override_error);
}

void RecordReport::skipped(const std::optional<std::string>& text, bool override_error) {
  mark(RecordStatus::SKIPPED, text, override_error);
}

// Unlike mark, this replaces any current status without a condition, and its text goes into
// `errors` rather than through message().
void RecordReport::error(const std::string& text) {
  status = RecordStatus::ERROR;
  stamp_ = Clock::now();
  explicit_.reset();
  errors.push_back(text);
}

// Grouped by kind, not by time: a warning added before a message still comes after it.
std::vector<std::string> RecordReport::combined_messages() const {
  std::vector<std::string> out;
  out.reserve(messages.size() + warnings.size() + errors.size());
  out.insert(out.end(), messages.begin(), messages.end());
  out.insert(out.end(), warnings.begin(), warnings.end());
  out.insert(out.end(), errors.begin(), errors.end());
  return out;
}

Value RecordReport::to_json() const {
  Value out = Value::map();
  auto& m = out.as_map();
  m.set("status", model::Codec<std::optional<RecordStatus>>::write(status));
  m.set("timestamp", py_isoformat(timestamp()));
  m.set("messages", text_list(messages));
  m.set("warnings", text_list(warnings));
  m.set("errors", text_list(errors));
  m.set("attachments", model::Codec<std::vector<AttachmentReport>>::write(attachments));
  return out;
}

RecordReport RecordReport::from_json(const Value& v) {
  FormReader r("RecordReport", v);
  RecordReport out;
  r.read("status", out.status);
  // A missing or null timestamp is accepted and leaves the report with its default time.
  if (const Value* ts = r.raw("timestamp"); ts && !ts->is_none()) {
    if (!ts->is_string()) {
      r.problem("timestamp", "Input should be a valid datetime", "datetime_parsing");
    } else {
      try {
        DateTime dt = datetime_fromisoformat(ts->as_string());
        // Report times are local and carry no offset, so text ending in +02:00, say, is recorded
        // as a problem instead of being converted.
        if (dt.offset) {
          r.problem("timestamp", "Input should not have timezone info", "timezone_naive");
        } else {
          out.set_timestamp(dt);
        }
      } catch (const ValueError&) {
        // Turning the exception into a problem lets reading go on, so the remaining members are
        // still checked before finish().
        r.problem("timestamp", "Input should be a valid datetime", "datetime_parsing");
      }
    }
  }
  out.messages = r.texts("messages", false, std::vector<std::string>{}).value_or(std::vector<std::string>{});
  out.warnings = r.texts("warnings", false, std::vector<std::string>{}).value_or(std::vector<std::string>{});
  out.errors = r.texts("errors", false, std::vector<std::string>{}).value_or(std::vector<std::string>{});
  r.read("attachments", out.attachments);
  r.finish();
  return out;
}

// ---- Record --------------------------------------------------------------------

Record::Record(Token, std::shared_ptr<Table> table, RecordData data) : table_(std::move(table)), data_(std::move(data)) {}

// Consumes `init`. The key, source and target have to be in place before post_init, which reads
// them. The links are made there rather than in the constructor because shared_from_this needs a
// shared_ptr that already owns the record.
RecordPtr Record::make(RecordInit init) {
  if (!init.table) throw ValidationError("Record", {model::Issue{{std::string("table")}, "Field required", "missing"}});
  auto r = std::make_shared<Record>(Token{}, std::move(init.table), std::move(init.data));
  // Plain records skip the Extras allocation. Attachment metadata counts as soon as it is present,
  // even as an empty list, because to_json writes an absent one as null and an empty one as [].
  const bool has_extras = !init.context.empty() || init.attachment_metadata || !init.attachments.empty() ||
                          !init.mapping_variables.empty() || !init.lookup_records.empty();
  if (has_extras) {
    Extras& e = r->extras();
    e.context = std::move(init.context);
    e.attachment_metadata = std::move(init.attachment_metadata);
    e.attachments = std::move(init.attachments);
    e.mapping_variables = std::move(init.mapping_variables);
    e.lookup_records = std::move(init.lookup_records);
  }
  r->primary_key_value_ = std::move(init.primary_key_value);
  if (init.source_record) r->source_record_ = init.source_record;
  r->target_record_ = std::move(init.target_record);
  r->post_init();
  return r;
}

RecordPtr Record::make(std::shared_ptr<Table> table, std::shared_ptr<const FieldLayout> layout,
                       std::vector<Value> values) {
  return make(std::move(table), RecordData(std::move(layout), std::move(values)));
}

// The short path for records that have only data: no extras, no links, and a key that post_init
// derives.
RecordPtr Record::make(std::shared_ptr<Table> table, RecordData data) {
  if (!table) throw ValidationError("Record", {model::Issue{{std::string("table")}, "Field required", "missing"}});
  auto r = std::make_shared<Record>(Token{}, std::move(table), std::move(data));
  r->post_init();
  return r;
}

void Record::post_init() {
  // Records of a chunk share the table's layout: every field already has a
  // slot, so only absent slots need filling, without a lookup by name.
  const auto layout = table_->record_layout();
  if (data_.layout()->size() == 0 && layout->size() > 0) {
    // Data given without a layout moves onto the table's, so reading a
    // field by name is a hash lookup rather than a scan; its order stays.
    RecordData placed(layout);
    data_.for_each([&](const std::string& k, const Value& v) { placed.set(k, v); });
    data_ = std::move(placed);
  }
  // This compares layout identity, not contents. Data on another layout takes the by-name branch,
  // even if it lists the same fields.
  if (data_.layout() == layout) {
    for (std::size_t i = 0; i < layout->size(); ++i) {
      // An absent slot becomes an explicit none value; a slot that already holds something, none
      // included, is left alone.
      if (!data_.slot(i)) data_.set_slot(i, Value());
    }
  } else {
    for (const auto& [key, f] : table_->fields) {
      if (!data_.contains(key)) data_.set(key, Value());
    }
  }
  set_primary_key_value();
  if (auto source = source_record_.lock()) source->target_record_ = shared_from_this();
  if (target_record_) target_record_->source_record_ = weak_from_this();
}

// With a key field, the stored primary_key_value_ is ignored and the key comes from the data, or
// from the context when the data's value isn't truthy. For key field "id", data id = none and
// context id = 7 give 7 with in_data false, so the caller copies 7 into the data. If the context
// has no "id", the data's value stands and in_data stays true.
Value Record::derived_key(bool& in_data) const {
  in_data = false;
  if (table_->primary_key_field() == nullptr) return primary_key_value_;
  Value key;
  const std::string& k = *table_->primary_key_field_name;
  if (const Value* v = data_.find(k)) {
    key = *v;
    in_data = true;
  }
  if (extras_ && !key.truthy()) {
    if (const Value* c = std::as_const(extras_->context).find(std::string_view(k))) {
      key = *c;
      in_data = false;
    }
  }
  return key;
}

Value Record::derived_primary_key_value() const {
  bool in_data = false;
  return derived_key(in_data);
}

// A none value means "derive the key". Any other value is taken as given and, if the table has a
// key field, also written to the data, so that both agree.
void Record::set_primary_key_value(const Value& value) {
  const Field* pk = table_->primary_key_field();
  // Whether the data already holds `key` under the key field, so mirroring
  // it back would change nothing (the common case, once per record).
  bool in_data = false;
  Value key = value.is_none() ? derived_key(in_data) : value;
  primary_key_value_ = key;
  if (pk && !in_data) data_.set(*table_->primary_key_field_name, std::move(key));
}

// Sets both ends of the link. The record must already be owned by a shared_ptr, or
// shared_from_this throws. A null source clears only this record's side.
void Record::set_source_record(const RecordPtr& source) {
  source_record_ = source;
  if (source) source->target_record_ = shared_from_this();
}

void Record::set_target_record(RecordPtr target) {
  target_record_ = std::move(target);
  if (target_record_) target_record_->source_record_ = weak_from_this();
}

// Allocates on first use, so even reading through a non-const accessor creates the block. The
// const accessors below return shared empty values instead.
Record::Extras& Record::extras() {
  if (!extras_) extras_ = std::make_unique<Extras>();
  return *extras_;
}

ValueMap& Record::context() { return extras().context; }
const ValueMap& Record::context() const { return extras_ ? extras_->context : empty_map(); }

std::optional<std::vector<AttachmentMetadata>>& Record::attachment_metadata() { return extras().attachment_metadata; }
const std::optional<std::vector<AttachmentMetadata>>& Record::attachment_metadata() const {
  static const std::optional<std::vector<AttachmentMetadata>> none;
  return extras_ ? extras_->attachment_metadata : none;
}

std::vector<Attachment>& Record::attachments() { return extras().attachments; }
const std::vector<Attachment>& Record::attachments() const {
  static const std::vector<Attachment> none;
  return extras_ ? extras_->attachments : none;
}

ValueMap& Record::mapping_variables() { return extras().mapping_variables; }
const ValueMap& Record::mapping_variables() const { return extras_ ? extras_->mapping_variables : empty_map(); }

std::map<std::string, std::vector<RecordPtr>, std::less<>>& Record::lookup_records() { return extras().lookup_records; }
const std::map<std::string, std::vector<RecordPtr>, std::less<>>& Record::lookup_records() const {
  static const std::map<std::string, std::vector<RecordPtr>, std::less<>> none;
  return extras_ ? extras_->lookup_records : none;
}

// Copies the data and key but drops extras and both links; the table is shared. A key that came
// from the context survives, since set_primary_key_value had already written it into the data.
RecordPtr Record::lighten() const {
  RecordInit init;
  init.table = table_;
  init.data = data_;
  init.primary_key_value = primary_key_value_;
  return make(std::move(init));
}

// The table, lookup records and source and target links are not written, so reading the result
// back needs a table from the caller.
Value Record::to_json() const {
  Value out = Value::map();
  auto& m = out.as_map();
  Value data = Value::map();
  data_.for_each([&](const std::string& k, const Value& v) { data.as_map().set(Value(k), json_ready(v)); });
  m.set("data", std::move(data));
  m.set("context", json_ready(map_value(context())));
  if (const auto& meta = attachment_metadata()) {
    std::vector<Value> items;
    for (const auto& a : *meta) items.push_back(a.to_json());
    m.set("attachment_metadata", Value::list(std::move(items)));
  } else {
    m.set("attachment_metadata", Value());
  }
  std::vector<Value> files;
  for (const auto& a : attachments()) files.push_back(a.to_json());
  m.set("attachments", Value::list(std::move(files)));
  m.set("mapping_variables", json_ready(map_value(mapping_variables())));
  m.set("primary_key_value", json_ready(primary_key_value_));
  return out;
}

// A table inside the form takes precedence over the `table` argument, which is only a fallback.
// When the input isn't an object at all, the "Field required" problems are held back.
RecordPtr Record::from_json(const Value& v, std::shared_ptr<Table> table) {
  FormReader r("Record", v);
  RecordInit init;
  if (r.has("table")) {
    r.read("table", init.table);
  } else if (table) {
    init.table = std::move(table);
  } else if (r.object()) {
    r.problem("table", "Field required", "missing");
  }
  if (r.object() && !r.has("data")) r.problem("data", "Field required", "missing");
  ValueMap data = r.string_map("data");
  init.context = r.string_map("context");
  r.read("attachment_metadata", init.attachment_metadata);
  r.read("attachments", init.attachments);
  // The current name wins over the older one when both are given.
  init.mapping_variables = r.has("mapping_variables") ? r.string_map("mapping_variables")
                                                      : r.string_map("temporary_variables");
  // This matters only for tables without a key field; otherwise post_init derives the key from
  // data or context.
  init.primary_key_value = r.any("primary_key_value");
  // Must stay ahead of the code below, which dereferences init.table: a missing table has only
  // been noted as a problem so far.
  r.finish();
  for (auto& a : init.attachments) a.complete();
  init.data = RecordData::from_map(data, init.table->record_layout());
  return make(std::move(init));
}

std::string Record::to_string() const {
  return "Record(table='" + table_->name + "', pk='" + py_str(primary_key_value_) + "')";
}

}  // namespace vx
