/*
 * Gives the endpoint kinds their behaviour as data: default values, a schema that maps JSON keys
 * to members, and a catalogue of the variables a kind offers. Stored input passes through
 * prepare_input, which rewrites older shapes in the raw map, while post_init tidies members that
 * already hold values. Schemas and catalogues are function-local statics, built on the first call
 * and shared by all instances afterwards. The kinds that fetch tokens also mask named keys in what
 * goes to the log, and BatchSizeCache holds the batch size per table behind a mutex.
 */
#include "backend/adaptors/api/endpoints/kinds.hpp"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "backend/adaptors/api/endpoints/schema_parts.hpp"
#include "backend/core/helpers.hpp"
#include "backend/data_model/unicode_text.hpp"

namespace vx::model {

// The specialisations stand in vx::model because C++ wants them in a namespace that encloses the
// primary template. They also have to come before any code that would instantiate EnumTraits for
// these enums, which is why they precede the schemas.
template <>
struct EnumTraits<adaptors::api::AttachmentResponseFormat> {
  using F = adaptors::api::AttachmentResponseFormat;
  static constexpr EnumEntry<F> entries[] = {{F::Binary, "Binary", "binary"}, {F::Base64, "Base64", "base64"}};
};

// Here the last text of an entry is a whole phrase, not a lower-cased form of the enumerator as in
// the table above, so it cannot be derived from the name and has to be written out for a new
// enumerator.
template <>
struct EnumTraits<adaptors::api::UnmappedFieldActions> {
  using A = adaptors::api::UnmappedFieldActions;
  static constexpr EnumEntry<A> entries[] = {{A::Ignore, "Ignore", "Omit from data payload (recommended)"},
                                             {A::SetNone, "SetNone", "Set None"},
                                             {A::SetEmptyString, "SetEmptyString", "Set Empty String"}};
};

}  // namespace vx::model

namespace vx::adaptors::api {

using projects::ValueOrFormula;

// --- shared schema parts ------------------------------------------------------------

namespace schema_parts {

// The returned check owns the vector but not the characters its views point at, so the choices
// must outlive the check; the callers here pass string literals, which last for the whole run.
// Comparison is exact: with the choices "single" and "multiple", "single" passes and "Single"
// gives a literal_error.
model::Check literal(std::vector<std::string_view> choices, bool allow_none) {
  return model::Check{[choices = std::move(choices), allow_none](const Value& v) -> std::optional<model::CheckFailure> {
    // Null is a separate case because it is not a string: without allow_none it falls through both
    // tests and is refused like any wrong value.
    if (v.is_none() && allow_none) return std::nullopt;
    // The type test has to come first, since as_string is meant for string values only; a number
    // or a map therefore ends in the failure below.
    if (v.is_string() && std::find(choices.begin(), choices.end(), v.as_string()) != choices.end()) return std::nullopt;
    return model::CheckFailure{"Input should be " + model::detail::choices_text(choices), "literal_error"};
  }};
}

// Only expression_string is set; the other members of the record keep their defaults. The text is
// copied, so the caller's view need not outlive the call.
std::shared_ptr<const formula::ExpressionRecord> expression(std::string_view text) {
  auto e = std::make_shared<formula::ExpressionRecord>();
  e->expression_string = std::string(text);
  return e;
}

// A null pointer becomes a default Value, which lets a judgement that stored_expression left out
// be written back as absent instead of as an empty expression.
Value expression_json(const std::shared_ptr<const formula::ExpressionRecord>& e) {
  return e ? model::to_value(*e) : Value();
}

// The cast is made on a pointer, so another kind gives null rather than an exception. The test
// follows the dynamic type: a new kind that derives from AbstractInsertEndpoint gets the
// null-keeping behaviour of stored_expression without any change here.
bool keeps_null_judgement(const Endpoint& e) { return dynamic_cast<const AbstractInsertEndpoint*>(&e) != nullptr; }

// Picks in a fixed order: a stored record wins, then the record-writing kinds get null, then the
// others get default_text as a fresh expression. Callers must expect the null. A stored record is
// copied, so the result does not depend on the lifetime of the optional.
std::shared_ptr<const formula::ExpressionRecord> stored_expression(const Endpoint& e,
                                                                   const std::optional<formula::ExpressionRecord>& stored,
                                                                   std::string_view default_text) {
  if (stored) return std::make_shared<const formula::ExpressionRecord>(*stored);
  // The record-writing kinds keep a stored null (judged as no errors and a
  // 2xx status), so their files are written back as they were read.
  if (keeps_null_judgement(e)) return nullptr;
  return expression(default_text);
}

}  // namespace schema_parts

namespace {

using namespace schema_parts;

// A constant that holds empty text, which is not the same as a null: the members that start with
// it always have a value to evaluate or write out.
ValueOrFormula empty_input() { return ValueOrFormula::constant(Value("")); }
ValueOrFormula flag_input(bool b) { return ValueOrFormula::constant(Value(b)); }

// Copies the parent's catalogue and appends the new entries after it, without looking for
// duplicates. Only pointers are stored, so each VariableInfo passed in needs static storage; that
// is why the entries local to a method are declared static constexpr.
VariableCatalogue extended(const VariableCatalogue& parent, std::initializer_list<const VariableInfo*> more) {
  VariableCatalogue out = parent;
  out.insert(out.end(), more);
  return out;
}

// Stripping serves the test only, and a path that is kept retains its own spaces: "a", "  " and "
// b " give "a" and " b ". The order of the paths is preserved.
std::vector<std::string> without_blank_entries(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    if (!py_strip(p).empty()) out.push_back(p);
  }
  return out;
}

// The input keys that ExtractEndpoint::prepare_input upgrades from plain text or null. They match
// the attachment members set in the ExtractEndpoint constructor; record_list_path is not among
// them, so its stored value is passed on as it is.
constexpr std::string_view kAttachmentPathKeys[] = {
    "attachment_record_id_path", "attachment_url_path",  "attachment_file_name_path", "attachment_file_size_path",
    "attachment_file_type_path", "attachment_path", "attachment_list_path"};

}  // namespace

// These bodies look the same but must be compiled once per class, because to_value, make_shared
// and model_schema all depend on the static type. A kind that inherited them from its parent would
// be cloned as the parent and lose its own fields in JSON. A class named here must be copyable and
// not abstract.
#define VX_ENDPOINT_KIND_DEFINITIONS(Class)                                                     \
  Value Class::to_json() const { return model::to_value(*this); }                              \
  std::shared_ptr<Endpoint> Class::clone() const { return std::make_shared<Class>(*this); }    \
  bool Class::read_fields(const Value& input, model::ReadContext& ctx) {                       \
    return model_schema().read_into(this, input, ctx);                                         \
  }

// A new concrete kind needs its own line in this list, in addition to its model_schema.
VX_ENDPOINT_KIND_DEFINITIONS(Endpoint)
VX_ENDPOINT_KIND_DEFINITIONS(TestEndpoint)
VX_ENDPOINT_KIND_DEFINITIONS(ExtractEndpoint)
VX_ENDPOINT_KIND_DEFINITIONS(SourceCountEndpoint)
VX_ENDPOINT_KIND_DEFINITIONS(ExtractSingleEndpoint)
VX_ENDPOINT_KIND_DEFINITIONS(ExtractHTMLEndpoint)
VX_ENDPOINT_KIND_DEFINITIONS(ExtractAttachmentEndpoint)
VX_ENDPOINT_KIND_DEFINITIONS(AttachmentMetadataEndpoint)
VX_ENDPOINT_KIND_DEFINITIONS(InsertEndpoint)
VX_ENDPOINT_KIND_DEFINITIONS(UpdateEndpoint)
VX_ENDPOINT_KIND_DEFINITIONS(InsertMultipleEndpoint)
VX_ENDPOINT_KIND_DEFINITIONS(UpdateMultipleEndpoint)
VX_ENDPOINT_KIND_DEFINITIONS(InsertAttachmentEndpoint)
VX_ENDPOINT_KIND_DEFINITIONS(TablesEndpoint)
VX_ENDPOINT_KIND_DEFINITIONS(FieldsEndpoint)
VX_ENDPOINT_KIND_DEFINITIONS(ChoiceFieldEndpoint)
VX_ENDPOINT_KIND_DEFINITIONS(RelationshipSearchEndpoint)
VX_ENDPOINT_KIND_DEFINITIONS(OAuth2Endpoint)
VX_ENDPOINT_KIND_DEFINITIONS(JsonWebTokenEndpoint)
VX_ENDPOINT_KIND_DEFINITIONS(TokenAuthEndpoint)

#undef VX_ENDPOINT_KIND_DEFINITIONS

// --- batch sizes -------------------------------------------------------------------------

BatchSizeCache& BatchSizeCache::operator=(const BatchSizeCache& other) {
  // Self-assignment would only copy the map onto itself, so it returns before any lock is taken.
  if (this == &other) return *this;
  // The copy is taken under the other cache's mutex, which is released again before this one's is
  // locked. The two are never held together, so one thread running a = b while another runs b = a
  // cannot deadlock. Only the sizes are taken over; batch_size_lock_ stays this object's own.
  auto sizes = other.snapshot();
  std::lock_guard lock(mutex_);
  sizes_ = std::move(sizes);
  return *this;
}

// An empty result means that no size has been recorded for the table, which callers must tell
// apart from a recorded number. The map's transparent comparator allows the lookup by string_view
// without building a string.
std::optional<std::int64_t> BatchSizeCache::get(std::string_view table_name) const {
  std::lock_guard lock(mutex_);
  const auto it = sizes_.find(table_name);
  if (it == sizes_.end()) return std::nullopt;
  return it->second;
}

// Replaces whatever was recorded, so unlike lower it can also raise a size.
void BatchSizeCache::set(const std::string& table_name, std::int64_t size) {
  std::lock_guard lock(mutex_);
  sizes_[table_name] = size;
}

// Keeps the smaller of the recorded and the given size, doing the comparison and the write under
// one lock so that concurrent calls end with the minimum. With 50 recorded, 20 gives 20 and a
// later 40 leaves 20; with nothing recorded, 40 is stored as it is.
void BatchSizeCache::lower(const std::string& table_name, std::int64_t size) {
  std::lock_guard lock(mutex_);
  // emplace leaves an existing entry alone and returns an iterator to it, so one lookup serves
  // both the insertion and the comparison below.
  auto [it, inserted] = sizes_.emplace(table_name, size);
  if (!inserted && size < it->second) it->second = size;
}

// The copy is complete before the guard releases the mutex, so the caller gets a consistent map
// that later writes do not touch.
std::map<std::string, std::int64_t, std::less<>> BatchSizeCache::snapshot() const {
  std::lock_guard lock(mutex_);
  return sizes_;
}

// Hands out a second mutex, made on first request and the same one for every later caller. It is
// not mutex_, so a caller may hold it while calling get, set or lower, which lock only mutex_.
// Shared ownership keeps it alive for a holder even if the cache is destroyed in the meantime.
std::shared_ptr<std::mutex> BatchSizeCache::batch_size_lock() const {
  std::lock_guard lock(mutex_);
  // The creation happens under mutex_, otherwise two first callers could each make a lock and then
  // not exclude one another.
  if (!batch_size_lock_) batch_size_lock_ = std::make_shared<std::mutex>();
  return batch_size_lock_;
}

// --- Basic and Test ----------------------------------------------------------------------------

const model::SchemaBase& Endpoint::model_schema() {
  // C++ runs the initialiser of a local static once, even when several threads arrive together, so
  // the schema is built on the first call and the same object is returned from then on.
  static const auto& schema = endpoint_fields(model::Schema<Endpoint>::define("Endpoint"));
  return schema;
}

// Has the same fields as Endpoint but a schema of its own, because a schema is typed on its class
// and carries that class's name.
const model::SchemaBase& TestEndpoint::model_schema() {
  static const auto& schema = endpoint_fields(model::Schema<TestEndpoint>::define("TestEndpoint"));
  return schema;
}

// --- Extract and Source Count ----------------------------------------------------------------

ExtractEndpoint::ExtractEndpoint()
    : record_list_path(empty_input()),
      attachment_path(empty_input()),
      attachment_list_path(empty_input()),
      attachment_record_id_path(empty_input()),
      attachment_url_path(empty_input()),
      attachment_file_name_path(empty_input()),
      attachment_file_size_path(empty_input()),
      attachment_file_type_path(empty_input()) {}

const model::SchemaBase& ExtractEndpoint::model_schema() {
  static const auto& schema = extract_fields(model::Schema<ExtractEndpoint>::define("ExtractEndpoint"));
  return schema;
}

// Adds the table, query and pagination variables to those of Endpoint. AttachmentMetadataEndpoint
// builds on this catalogue in turn, so an entry added here shows up there as well.
const VariableCatalogue& ExtractEndpoint::variable_info() const {
  static constexpr VariableInfo field_names{"field_names", "list", "A list of field names available on the table."};
  static const VariableCatalogue catalogue =
      extended(Endpoint::variable_info(),
               {&VAR_ITEM, &VAR_EXTRACT_QUERY, &VAR_TABLE_NAME, &VAR_TABLE_ID, &VAR_PRIMARY_KEY_FIELD_NAME,
                &field_names, &VAR_PAGINATION_OFFSET, &VAR_PAGINATION_PAGE_INDEX, &VAR_PAGINATION_PAGE_SIZE});
  return catalogue;
}

// Works on the raw map, so that older shapes are gone by the time the fields are read from it. The
// base class goes first and may change the map before the keys are looked up here.
void ExtractEndpoint::prepare_input(ValueMap& input) const {
  Endpoint::prepare_input(input);
  // The attachment paths were once plain texts, or null for none.
  for (std::string_view key : kAttachmentPathKeys) {
    // The pointer leads into the map, so the assignments below replace the value in place. A key
    // that is absent stays absent, and a value that is neither text nor null, such as a map, is
    // left untouched.
    Value* stored = input.find(key);
    if (stored == nullptr) continue;
    if (stored->is_string()) {
      *stored = ValueOrFormula::constant(*stored).to_json();
    } else if (stored->is_none()) {
      *stored = empty_input().to_json();
    }
  }
  // The older key of the attachment metadata endpoint: its text wins.
  if (const Value* older = input.find("attachment_metadata_endpoint"); older != nullptr && older->is_string()) {
    // Written even when the newer key is present: with "x" under the older key and "y" under the
    // newer one, the id becomes "x". The older key stays in the map, and a value there that is not
    // text has no effect.
    input.set(Value("attachment_metadata_endpoint_id"), *older);
  }
}

// The base class finishes its own work first. A list made up only of blank paths comes out empty,
// and filtering a second time changes nothing.
void ExtractEndpoint::post_init() {
  Endpoint::post_init();
  field_dict_paths = without_blank_entries(field_dict_paths);
}

SourceCountEndpoint::SourceCountEndpoint() : count_path(empty_input()) {}

const model::SchemaBase& SourceCountEndpoint::model_schema() {
  // The helpers wrap each other from the inside out, so the common fields are registered before
  // count_path. A describe, required or check call applies to the field named just before it,
  // which matters when lines in such a chain are moved.
  static const auto& schema =
      pagination_and_query_fields(endpoint_fields(model::Schema<SourceCountEndpoint>::define("SourceCountEndpoint")))
          .field("count_path", &SourceCountEndpoint::count_path).describe("Where the answer holds the number of records: a path into the body, or a formula; read as a whole number.");
  return schema;
}

const VariableCatalogue& SourceCountEndpoint::variable_info() const {
  static constexpr VariableInfo count_query{"count_query", "string",
                                            "The query string built by the query language for filtering the count."};
  // The count has its own count_query entry in place of the VAR_EXTRACT_QUERY that ExtractEndpoint
  // offers, so a formula written for one kind does not find the same name in the other.
  static const VariableCatalogue catalogue = extended(
      Endpoint::variable_info(), {&count_query, &VAR_TABLE_NAME, &VAR_TABLE_ID, &VAR_PRIMARY_KEY_FIELD_NAME});
  return catalogue;
}

// --- single records, HTML and attachments -------------------------------------------------------

const model::SchemaBase& ExtractSingleEndpoint::model_schema() {
  using E = ExtractSingleEndpoint;
  static const auto& schema = endpoint_fields(model::Schema<E>::define("ExtractSingleEndpoint"))
                                  .field("record_path", &E::record_path).describe("Where the answer holds the record's data: a path into the JSON or XML body.").required()
                                  .field("field_dict_paths", &E::field_dict_paths).describe("Paths to objects inside the record's data whose entries are merged into its fields; without any, the fields are read from the record's data itself.");
  return schema;
}

const VariableCatalogue& ExtractSingleEndpoint::variable_info() const {
  static const VariableCatalogue catalogue =
      extended(Endpoint::variable_info(), {&VAR_ID, &VAR_TABLE_NAME, &VAR_PRIMARY_KEY_FIELD_NAME});
  return catalogue;
}

// Blank paths must go because an empty list has a meaning of its own, namely that the fields are
// read from the record's data itself. A list holding just "" thus ends up the same as no list.
void ExtractSingleEndpoint::post_init() {
  Endpoint::post_init();
  field_dict_paths = without_blank_entries(field_dict_paths);
}

const model::SchemaBase& ExtractHTMLEndpoint::model_schema() {
  static const auto& schema = endpoint_fields(model::Schema<ExtractHTMLEndpoint>::define("ExtractHTMLEndpoint"))
                                  .field("html_xpath", &ExtractHTMLEndpoint::html_xpath).describe("An XPath to the record's HTML in the answer; kept with the endpoint, while the whole answer is what a request gives.").required();
  return schema;
}

const model::SchemaBase& ExtractAttachmentEndpoint::model_schema() {
  using E = ExtractAttachmentEndpoint;
  static const auto& schema = endpoint_fields(model::Schema<E>::define("ExtractAttachmentEndpoint"))
                                  .field("attachment_response_format", &E::attachment_response_format).describe("How the answer's body carries the file.").required();
  return schema;
}

// Offers the download URL on top of Endpoint's variables, but none of the table or primary key
// entries that the record kinds add.
const VariableCatalogue& ExtractAttachmentEndpoint::variable_info() const {
  static constexpr VariableInfo attachment_url{"attachment_url", "string",
                                               "The URL from which to download the attachment."};
  static const VariableCatalogue catalogue = extended(Endpoint::variable_info(), {&attachment_url});
  return catalogue;
}

const model::SchemaBase& AttachmentMetadataEndpoint::model_schema() {
  using E = AttachmentMetadataEndpoint;
  static const auto& schema = extract_fields(model::Schema<E>::define("AttachmentMetadataEndpoint"))
                                  .field("supports_batching", &E::supports_batching).describe("Whether one request can get the attachment details of several records at once.");
  return schema;
}

// Uses local entries for id and id_list instead of VAR_ID, so that their descriptions can speak of
// attachment metadata.
const VariableCatalogue& AttachmentMetadataEndpoint::variable_info() const {
  static constexpr VariableInfo id{"id", "string",
                                   "The primary key value of the record to get attachment metadata for."};
  static constexpr VariableInfo id_list{"id_list", "list",
                                        "A list of record IDs when batching attachment metadata requests."};
  // The qualified call names the parent's version and so bypasses virtual dispatch. A plain
  // variable_info() would enter this method again while its static is still being initialised,
  // which is undefined behaviour.
  static const VariableCatalogue catalogue = extended(ExtractEndpoint::variable_info(), {&id, &id_list});
  return catalogue;
}

// --- writes ----------------------------------------------------------------------------------

const VariableCatalogue& AbstractInsertEndpoint::variable_info() const {
  static const VariableCatalogue catalogue =
      extended(Endpoint::variable_info(), {&VAR_TABLE_NAME, &VAR_TABLE_ID, &VAR_PRIMARY_KEY_FIELD_NAME});
  return catalogue;
}

// Turns an embedded data format set into a reference: a map with "id" set to "f1" puts "f1" under
// data_format_set_id, replacing any id given there. If the set is not a map, or its id is missing
// or not text, the input stays as the base class left it.
void AbstractInsertEndpoint::prepare_input(ValueMap& input) const {
  Endpoint::prepare_input(input);
  // A data format set given whole is kept by its id.
  if (const Value* set = input.find("data_format_set"); set != nullptr && set->is_map()) {
    if (const Value* id = set->as_map().find("id"); id != nullptr && id->is_string()) {
      input.set(Value("data_format_set_id"), *id);
    }
  }
}

InsertEndpoint::InsertEndpoint() : id_path(empty_input()) {}

const model::SchemaBase& InsertEndpoint::model_schema() {
  static const auto& schema = insert_fields(model::Schema<InsertEndpoint>::define("InsertEndpoint"));
  return schema;
}

// Offers the record both in the writable forms and as raw_record_data, on top of the table entries
// that come from AbstractInsertEndpoint.
const VariableCatalogue& InsertEndpoint::variable_info() const {
  static constexpr VariableInfo raw_record_data{"raw_record_data", "other",
                                                "The original unformatted record data before any transformations."};
  static const VariableCatalogue catalogue =
      extended(AbstractInsertEndpoint::variable_info(),
               {&VAR_ID, &VAR_WRITABLE_RECORD_DATA, &VAR_WRITABLE_RECORD_DATA_JSON, &raw_record_data});
  return catalogue;
}

// Shares insert_fields with InsertEndpoint, so a field added to that helper appears in both kinds.
// The multiple kinds are tied together in the same way through insert_multiple_fields.
const model::SchemaBase& UpdateEndpoint::model_schema() {
  static const auto& schema = insert_fields(model::Schema<UpdateEndpoint>::define("UpdateEndpoint"));
  return schema;
}

InsertMultipleEndpoint::InsertMultipleEndpoint()
    : ids_path(empty_input()),
      error_messages_path(empty_input()),
      warning_messages_path(empty_input()),
      success_flags_path(empty_input()),
      skipped_flags_path(empty_input()) {}

const model::SchemaBase& InsertMultipleEndpoint::model_schema() {
  static const auto& schema =
      insert_multiple_fields(model::Schema<InsertMultipleEndpoint>::define("InsertMultipleEndpoint"));
  return schema;
}

// The batch as a whole is offered as a list and as one concatenated string, next to the same
// writable record entries that InsertEndpoint has.
const VariableCatalogue& InsertMultipleEndpoint::variable_info() const {
  static constexpr VariableInfo record_list{"record_list", "list",
                                            "The list of formatted record objects in the current batch."};
  static constexpr VariableInfo concatenated{"concatenated_record_data", "string",
                                             "All record data in the batch concatenated into a single string."};
  static const VariableCatalogue catalogue =
      extended(AbstractInsertEndpoint::variable_info(),
               {&record_list, &concatenated, &VAR_WRITABLE_RECORD_DATA, &VAR_WRITABLE_RECORD_DATA_JSON});
  return catalogue;
}

// A size recorded for the table wins and is returned as stored. Otherwise the default is a tenth
// of max_page_size, cut to a whole number and never below 1: 200 gives 20, 105 gives 10, and 9
// gives 0, which is raised to 1. The default is not written to the cache, so it follows later
// changes of max_page_size.
std::int64_t InsertMultipleEndpoint::get_current_batch_size(std::string_view table_name) const {
  if (auto size = table_submit_batch_size_cache.get(table_name)) return *size;
  return std::max<std::int64_t>(1, max_page_size / 10);
}

// Replaces the table's size in either direction; from then on the default from max_page_size no
// longer applies to that table.
void InsertMultipleEndpoint::set_batch_size(const std::string& table_name, std::int64_t size) {
  table_submit_batch_size_cache.set(table_name, size);
}

const model::SchemaBase& UpdateMultipleEndpoint::model_schema() {
  static const auto& schema =
      insert_multiple_fields(model::Schema<UpdateMultipleEndpoint>::define("UpdateMultipleEndpoint"));
  return schema;
}

const model::SchemaBase& InsertAttachmentEndpoint::model_schema() {
  using E = InsertAttachmentEndpoint;
  static const auto& schema = endpoint_fields(model::Schema<E>::define("InsertAttachmentEndpoint"))
                                  .field("send_attachment_in_data", &E::send_attachment_in_data).describe("Whether the file's content is sent as the request's body; otherwise the file reaches the request only through its variables.").required();
  return schema;
}

// The same file is offered as an object, as base64 text and as raw bytes, so a request can take
// the form its service wants. The local entries are static because the catalogue keeps their
// addresses.
const VariableCatalogue& InsertAttachmentEndpoint::variable_info() const {
  static constexpr VariableInfo attachment{"attachment", "file", "The attachment file object being uploaded."};
  static constexpr VariableInfo base64{"attachment_base64", "string",
                                       "The attachment file data encoded as a base64 string."};
  static constexpr VariableInfo bytes{"attachment_bytes", "other", "The raw attachment file data as bytes."};
  static constexpr VariableInfo file_name{"file_name", "string", "The file name of the attachment being uploaded."};
  static constexpr VariableInfo file_size{"file_size", "integer", "The file size of the attachment in bytes."};
  static constexpr VariableInfo file_type{"file_type", "string",
                                          "The MIME type of the attachment (e.g. 'image/png')."};
  static constexpr VariableInfo record_id{"record_id", "string",
                                          "The primary key value of the record the attachment belongs to."};
  static const VariableCatalogue catalogue =
      extended(Endpoint::variable_info(), {&attachment, &base64, &bytes, &file_name, &file_size, &file_type,
                                           &record_id, &VAR_TABLE_NAME, &VAR_TABLE_ID, &VAR_PRIMARY_KEY_FIELD_NAME});
  return catalogue;
}

// --- metadata ----------------------------------------------------------------------------------

TablesEndpoint::TablesEndpoint() : display_field(empty_input()) {}

// The paths work on two levels. Those for the table are read in a table's entry, and
// field_list_path leads from there to the list in whose entries the field name, label, description
// and type are read.
const model::SchemaBase& TablesEndpoint::model_schema() {
  using E = TablesEndpoint;
  static const auto& schema = extract_fields(model::Schema<E>::define("TablesEndpoint"))
                                  .field("primary_key_field_name", &E::primary_key_field_name).describe("The name of the primary key field of every table found.")
                                  .field("action_set", &E::action_set).describe("The action set every table found gets: the actions that read and write its records.").required()
                                  .field("table_name_path", &E::table_name_path).describe("In a table's entry of the answer: where the table's name is.").required()
                                  .field("table_id_path", &E::table_id_path).describe("In a table's entry of the answer: where the table's id is.")
                                  .field("table_label_path", &E::table_label_path).describe("In a table's entry of the answer: where the table's label is.")
                                  .field("table_description_path", &E::table_description_path).describe("In a table's entry of the answer: where the table's description is.")
                                  .field("parent_table_name_path", &E::parent_table_name_path).describe("In a table's entry of the answer: where the name of the table it takes its fields from is.")
                                  .field("parent_table_id_path", &E::parent_table_id_path).describe("In a table's entry of the answer: where the id of the table it takes its fields from is.")
                                  .field("field_list_path", &E::field_list_path).describe("In a table's entry of the answer: where the list of its fields is; without it the tables are found without fields.")
                                  .field("field_name_path", &E::field_name_path).describe("In a field's entry: where the field's name is.")
                                  .field("field_label_path", &E::field_label_path).describe("In a field's entry: where the field's label is.")
                                  .field("field_description_path", &E::field_description_path).describe("In a field's entry: where the field's description is.")
                                  .field("field_type_path", &E::field_type_path).describe("In a field's entry: where the service's name of its type is, which chooses the field's type.")
                                  .field("display_field", &E::display_field).describe("The name of the field that names a record of every table found.")
                                  .field("appearance", &E::appearance).describe("How every table found is shown.");
  return schema;
}

// Built from scratch, not extended from Endpoint or ExtractEndpoint, so this kind offers just the
// entries listed here and a variable added to a parent's catalogue does not reach it. The table
// entries are left out, as the tables are what the request is to find.
const VariableCatalogue& TablesEndpoint::variable_info() const {
  static const VariableCatalogue catalogue{&VAR_TYPE,
                                           &VAR_ITEM,
                                           &VAR_EXTRACT_QUERY,
                                           &VAR_PAGINATION_OFFSET,
                                           &VAR_PAGINATION_PAGE_INDEX,
                                           &VAR_PAGINATION_PAGE_SIZE};
  return catalogue;
}

// The defaults describe an ordinary field: readable, creatable, updatable and queryable, not
// required and not the display field. They are constants inside a ValueOrFormula, so a
// configuration can put a formula in their place and decide field by field.
FieldsEndpoint::FieldsEndpoint()
    : required_on_create(flag_input(false)),
      required_on_update(flag_input(false)),
      readable(flag_input(true)),
      creatable(flag_input(true)),
      updatable(flag_input(true)),
      queryable(flag_input(true)),
      display_field(flag_input(false)),
      suggested_choices(flag_input(false)),
      choice_path(empty_input()),
      choice_value_path(empty_input()),
      choice_label_path(empty_input()),
      reference_table_name_path(empty_input()),
      max_length_path(empty_input()),
      allow_conversion_to_choice_field(flag_input(true)) {}

// The paths nest as in TablesEndpoint: choice_path leads from a field's entry to its list of
// choices, and choice_value_path and choice_label_path are read in the entries of that list.
const model::SchemaBase& FieldsEndpoint::model_schema() {
  using E = FieldsEndpoint;
  static const auto& schema = extract_fields(model::Schema<E>::define("FieldsEndpoint"))
                                  .field("primary_key", &E::primary_key).describe("A path into the answer, or a formula, that gives the name of the table's primary key field.").required()
                                  .field("field_name_path", &E::field_name_path).describe("In a field's entry of the answer: where the field's name is.").required()
                                  .field("field_label_path", &E::field_label_path).describe("In a field's entry of the answer: where the field's label is.")
                                  .field("field_description_path", &E::field_description_path).describe("In a field's entry of the answer: where the field's description is.")
                                  .field("field_type_path", &E::field_type_path).describe("In a field's entry of the answer: where the service's name of its type is, which chooses the field's type.")
                                  .field("required_on_create", &E::required_on_create).describe("Whether a field found must have a value for a record to be created (a constant or a formula).")
                                  .field("required_on_update", &E::required_on_update).describe("Whether a field found must have a value for a record to be updated (a constant or a formula).")
                                  .field("readable", &E::readable).describe("Whether a field found can be read (a constant or a formula).")
                                  .field("creatable", &E::creatable).describe("Whether a field found can be set on a new record (a constant or a formula).")
                                  .field("updatable", &E::updatable).describe("Whether a field found can be changed (a constant or a formula).")
                                  .field("queryable", &E::queryable).describe("Whether a filter may name a field found (a constant or a formula).")
                                  .field("display_field", &E::display_field).describe("Whether a field found names its record (a constant or a formula).")
                                  .field("suggested_choices", &E::suggested_choices).describe("For a choice field: whether its choices are only suggestions.")
                                  .field("choice_path", &E::choice_path).describe("In a field's entry of the answer: where the list of the field's choices is.")
                                  .field("choice_value_path", &E::choice_value_path).describe("In a choice's entry: where its value is.")
                                  .field("choice_label_path", &E::choice_label_path).describe("In a choice's entry: where its label is.")
                                  .field("reference_table_name_path", &E::reference_table_name_path).describe("In a field's entry of the answer: where the name of the table a reference field refers to is.")
                                  .field("max_length_path", &E::max_length_path).describe("In a field's entry of the answer: where a text field's greatest length is.")
                                  .field("allow_conversion_to_choice_field", &E::allow_conversion_to_choice_field).describe("Whether a field found may become a choice field when choices are found for it.");
  return schema;
}

ChoiceFieldEndpoint::ChoiceFieldEndpoint()
    : suggested_choices(flag_input(false)),
      choice_value_path(empty_input()),
      choice_label_path(empty_input()),
      choice_table_path(empty_input()),
      choice_field_path(empty_input()) {}

// Both type and merge_strategy use literal without allow_none, so an explicit null is refused
// along with any unlisted word. The set of words is fixed here, and code that acts on a new one
// needs it added to the check as well.
const model::SchemaBase& ChoiceFieldEndpoint::model_schema() {
  using E = ChoiceFieldEndpoint;
  static const auto& schema = extract_fields(model::Schema<E>::define("ChoiceFieldEndpoint"))
                                  .field("type", &E::type).describe("Whether the endpoint gives the choices of one choice field (`single`) or of all the choice fields of a table (`multiple`).").check(literal({"single", "multiple"}))
                                  .field("suggested_choices", &E::suggested_choices).describe("A path into the whole answer, or a formula: whether the choices found are only suggestions.")
                                  .field("choice_value_path", &E::choice_value_path).describe("In a choice's entry: where its value is.")
                                  .field("choice_label_path", &E::choice_label_path).describe("In a choice's entry: where its label is; without one the value serves as the label.")
                                  .field("choice_table_path", &E::choice_table_path).describe("In a choice's entry: where the name of the table it belongs to is.")
                                  .field("choice_field_path", &E::choice_field_path).describe("In a choice's entry: where the name of the field it belongs to is, which the choices are matched to fields by.")
                                  .field("merge_strategy", &E::merge_strategy).describe("How the choices found are applied to a field's own: `overwrite` replaces them, `merge` keeps them, relabels the values found again and adds the new ones.").check(literal({"merge", "overwrite"}));
  return schema;
}

// All three paths start as empty text rather than null, so a search that configures none of them
// still has values to write out.
RelationshipSearchEndpoint::RelationshipSearchEndpoint()
    : source_table_path(empty_input()), source_field_path(empty_input()), cardinality_path(empty_input()) {}

const model::SchemaBase& RelationshipSearchEndpoint::model_schema() {
  using E = RelationshipSearchEndpoint;
  static const auto& schema =
      extract_fields(model::Schema<E>::define("RelationshipSearchEndpoint"))
          .field("source_table_path", &E::source_table_path)
          .describe("Path or formula to the source table name (table containing the reference)")
          .field("source_field_path", &E::source_field_path)
          .describe("Path or formula to the source field name (field containing the reference)")
          .field("cardinality_path", &E::cardinality_path)
          .describe("Optional path or formula to cardinality information");
  return schema;
}

// --- token fetches -------------------------------------------------------------------------------

LoggedRequestParts sanitize_with_masked_keys(const Endpoint& endpoint, const Value& params, const Value& data,
                                             const Value& headers, const std::vector<std::string_view>& masked_keys) {
  // The qualified call fixes the base version. A virtual call would land in the override that
  // called this helper, and the two would call each other without end.
  const LoggedRequestParts base = endpoint.Endpoint::sanitize_endpoint_info(params, data, headers);
  // Masks one part by building a new map, so the values that go into the request are not changed
  // by the logging. For the key password, a part with "Password": "p" and "scope": "s" comes back
  // with Password replaced by REDACTED and scope as it was.
  auto mask = [&](const Value& part) {
    auto out = std::make_shared<ValueMap>();
    // The result is an empty map instead of null, so a log entry has a mapping in each of its
    // parts.
    if (!part.is_map()) return Value(std::move(out));  // a body that is no mapping never reaches the log
    *out = part.as_map();
    // Iterates over the original while out is being changed, so the writes cannot disturb the
    // loop.
    for (const auto& [key, value] : part.as_map()) {
      // Keys are texts as the request builder makes them; any other key is
      // logged as it is.
      if (!key.is_string()) continue;
      // Only the part's key is lowered, not the entries of masked_keys, so callers have to pass
      // those in lower case or they will not match.
      const std::string lowered = unicode::lower(key.as_string());
      if (std::find(masked_keys.begin(), masked_keys.end(), lowered) != masked_keys.end()) {
        // The key keeps its original spelling and only its value is replaced, so the log still
        // shows that the key was sent.
        out->set(key, Value(REDACTED));
      }
    }
    return Value(std::move(out));
  };
  return {mask(base.params), mask(base.data), mask(base.headers)};
}

const model::SchemaBase& OAuth2Endpoint::model_schema() {
  using E = OAuth2Endpoint;
  // Required here means that the key must be given, not that it must hold something: the paths for
  // the refresh token and the lifetime may be empty when the answer has neither. The units do not
  // accept null, in contrast to TokenAuthEndpoint.
  static const auto& schema =
      endpoint_fields(model::Schema<E>::define("OAuth2Endpoint"))
          .field("access_token_path", &E::access_token_path).describe("Where the token answer holds the access token: a header name, a path into the body, or a formula.").required()
          .field("refresh_token_path", &E::refresh_token_path).describe("Where the token answer holds the refresh token; empty when it holds none.").required()
          .field("expires_in_path", &E::expires_in_path).describe("Where the token answer holds the access token's lifetime; empty when it holds none.").required()
          .field("expires_in_units", &E::expires_in_units).describe("What the lifetime is counted in: `seconds`, `minutes` or `hours`.").required().check(literal({"seconds", "minutes", "hours"}));
  return schema;
}

// Covers several grants with one catalogue: code belongs to the authorisation code flow, username
// and password to the password grant.
const VariableCatalogue& OAuth2Endpoint::variable_info() const {
  static constexpr VariableInfo client_id{"client_id", "string", "The OAuth 2.0 client identifier."};
  static constexpr VariableInfo client_secret{"client_secret", "string", "The OAuth 2.0 client secret."};
  static constexpr VariableInfo code{"code", "string",
                                     "The authorisation code received from the OAuth 2.0 authorisation flow."};
  static constexpr VariableInfo grant_type{
      "grant_type", "string", "The OAuth 2.0 grant type (e.g. 'authorization_code', 'client_credentials')."};
  static constexpr VariableInfo scope{"scope", "string", "The requested OAuth 2.0 scope(s) for the access token."};
  static const VariableCatalogue catalogue = extended(
      Endpoint::variable_info(), {&client_id, &client_secret, &code, &grant_type, &VAR_USERNAME, &VAR_PASSWORD, &scope});
  return catalogue;
}

// Names the keys in lower case, as the helper requires. Keys outside the list, such as grant_type
// and scope, are logged the way the base method gives them, which keeps the kind of grant visible.
// A new variable that carries a credential needs its key added here.
LoggedRequestParts OAuth2Endpoint::sanitize_endpoint_info(const Value& params, const Value& data,
                                                          const Value& headers) const {
  return sanitize_with_masked_keys(*this, params, data, headers,
                                   {"client_id", "client_secret", "code", "password", "refresh_token"});
}

const model::SchemaBase& JsonWebTokenEndpoint::model_schema() {
  static const auto& schema = endpoint_fields(model::Schema<JsonWebTokenEndpoint>::define("JsonWebTokenEndpoint"))
                                  .field("token_path", &JsonWebTokenEndpoint::token_path).describe("Where the answer holds the token: a header name or a path into the body.").required();
  return schema;
}

const VariableCatalogue& JsonWebTokenEndpoint::variable_info() const {
  static const VariableCatalogue catalogue = extended(Endpoint::variable_info(), {&VAR_USERNAME, &VAR_PASSWORD});
  return catalogue;
}

// Masks the password only; the username stays as the base method returns it, so a log entry can be
// matched to an account.
LoggedRequestParts JsonWebTokenEndpoint::sanitize_endpoint_info(const Value& params, const Value& data,
                                                                const Value& headers) const {
  return sanitize_with_masked_keys(*this, params, data, headers, {"password"});
}

const model::SchemaBase& TokenAuthEndpoint::model_schema() {
  using E = TokenAuthEndpoint;
  // The lifetime is optional in this kind, hence no required call on its fields and the true
  // passed to literal, which lets the units be null. In that case they count as seconds: an
  // expires_in_value of 3600 without units stands for one hour.
  static const auto& schema =
      endpoint_fields(model::Schema<E>::define("TokenAuthEndpoint"))
          .field("token_path", &E::token_path).describe("Where the answer holds the token: a header name or a path into the body.").required()
          .field("expires_in_path", &E::expires_in_path).describe("Where the answer holds the token's lifetime; none when it holds none.")
          .field("expires_in_units", &E::expires_in_units).describe("What the lifetime is counted in: `seconds`, `minutes` or `hours`; seconds when none.").check(literal({"seconds", "minutes", "hours"}, true))
          .field("expires_in_value", &E::expires_in_value).describe("A fixed lifetime, in `expires_in_units`, used when none is read from the answer.");
  return schema;
}

// Appends the two names to a copy of the base list, after the names already there. The other two
// token kinds offer theirs through VAR_USERNAME and VAR_PASSWORD in the catalogue, so renaming one
// of those variables means changing the text here too.
std::vector<std::string> TokenAuthEndpoint::variable_names() const {
  auto names = Endpoint::variable_names();
  names.emplace_back("username");
  names.emplace_back("password");
  return names;
}

// The list goes beyond password to token and secret. A key is compared as a whole, so "Token" is
// masked while "token_type" is not matched by the entry token.
LoggedRequestParts TokenAuthEndpoint::sanitize_endpoint_info(const Value& params, const Value& data,
                                                             const Value& headers) const {
  return sanitize_with_masked_keys(*this, params, data, headers, {"password", "token", "secret"});
}

}  // namespace vx::adaptors::api
