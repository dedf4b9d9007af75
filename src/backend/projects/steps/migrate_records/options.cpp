// GCC 12 reports the list index of a read location (a std::variant of text
// and index) as maybe-uninitialized once the model kit's list reader is
// inlined here; it is always set. The report is tied to the standard
// headers, so it is silenced for this file before they are read.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "backend/projects/steps/migrate_records/options.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "backend/core/model_schema.hpp"
#include "backend/filter/query.hpp"
#include "backend/util/utils.hpp"

namespace vx::model {

// Defines how the step's options and its scripts are read from stored values, and answers a few
// questions about them. Reading stored options passes through two hooks: upgrade_stored_form
// rewrites the raw map into the present form, and dedupe_key_mapping then works on the filled
// struct. The enum tables give the text form of each choice; as explicit specializations they have
// to stand before the first code that uses them, here script_type_value and the two schemas. Both
// schemas are built once, on the first call of their model_schema, and shared from then on.
template <>
struct EnumTraits<projects::MigrateRecordsScriptType> {
  using E = projects::MigrateRecordsScriptType;
  // The third text is the one script_type_value hands out. upgrade_single_script writes
  // "per_chunk_pre_insert" as a literal, so a change here has to be made there too.
  static constexpr EnumEntry<E> entries[] = {
      {E::PER_CHUNK_PRE_INSERT, "PER_CHUNK_PRE_INSERT", "per_chunk_pre_insert"},
      {E::PER_CHUNK_POST_INSERT, "PER_CHUNK_POST_INSERT", "per_chunk_post_insert"}};
};

template <>
struct EnumTraits<adaptors::RecordExistsAction> {
  using E = adaptors::RecordExistsAction;
  // The third texts are the ones the option's description lists, and they can differ from the
  // second: Warning is "Update with warning" here and "Create with warning" in the table for
  // records not found.
  static constexpr EnumEntry<E> entries[] = {{E::Update, "Update", "Update"},
                                             {E::Warning, "Warning", "Update with warning"},
                                             {E::Skip, "Skip", "Skip"},
                                             {E::Error, "Error", "Log Error"}};
};

template <>
struct EnumTraits<adaptors::RecordDoesNotExistAction> {
  using E = adaptors::RecordDoesNotExistAction;
  static constexpr EnumEntry<E> entries[] = {{E::Create, "Create", "Create"},
                                             {E::Warning, "Warning", "Create with warning"},
                                             {E::Skip, "Skip", "Skip"},
                                             {E::Error, "Error", "Log Error"}};
};

}  // namespace vx::model

namespace vx::projects {

namespace {

// Anything but a string counts as blank, so a null or a number in place of a script body is
// treated like an empty one. " \n" gives false, " x" gives true.
bool has_text(const Value& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.as_string();
  // The unsigned char parameter matters: std::isspace is undefined for negative values, which a
  // plain char can hold for bytes of non-ASCII text.
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) == 0; });
}

// The timing a listed script stands for, as stored text; none when it has
// none.
Value listed_timing(const Value& item) {
  // The upgrade sees the list before its items are read as scripts, so an item can be of another
  // kind. It yields none, which matches no timing.
  if (!item.is_map()) return Value();
  const Value* t = item.as_map().find("script_type");
  return t != nullptr ? *t : Value();
}

// Older options kept one script directly in the options. Its body becomes a
// listed script unless the list already holds one of the same timing (the
// list wins); a blank body leaves no trace. The old keys never stay.
void upgrade_single_script(ValueMap& m) {
  static constexpr const char* kBody = "migrate_records_script";
  static constexpr const char* kType = "migrate_records_script_type";
  static constexpr const char* kTimeout = "migrate_records_script_timeout_seconds";
  // One old key is enough, even with a null value, so a timeout left over without a body is
  // cleared away too.
  const bool any_old = m.find(kBody) != nullptr || m.find(kType) != nullptr || m.find(kTimeout) != nullptr;
  if (!any_old) return;
  // Copies the value out before erasing, since the found pointer refers into the map. A missing
  // key gives none.
  auto take = [&m](const char* key) {
    const Value* v = m.find(key);
    Value out = v != nullptr ? *v : Value();
    m.erase(Value(key));
    return out;
  };
  // All three keys are taken before the body is tested, so they are gone on the early returns
  // below as well.
  const Value body = take(kBody);
  const Value timing = take(kType);
  const Value timeout = take(kTimeout);
  if (!has_text(body)) return;

  // A missing, null or empty timing becomes pre-insert. Any other value, even one of a wrong type,
  // is carried over unchanged and left to the reading of script_type.
  const bool timing_given = !timing.is_none() && !(timing.is_string() && timing.as_string().empty());
  const Value script_type = timing_given ? timing : Value("per_chunk_pre_insert");
  Value entry = Value::map();
  entry.as_map().set(Value("script_type"), script_type);
  entry.as_map().set(Value("script"), body);
  // Only an integer is kept: a missing timeout or the text "30" becomes 60. An integer out of
  // range, such as 5000, is kept and meets the schema's limit of 3600.
  entry.as_map().set(Value("timeout_seconds"), timeout.is_int() ? timeout : Value(std::int64_t{60}));

  const Value* listed = m.find("migrate_records_scripts");
  std::vector<Value> scripts;
  // The items are copied, as the list in the map is replaced at the end.
  if (listed != nullptr && listed->is_list()) {
    scripts = listed->as_list().items;
  } else if (listed != nullptr && !listed->is_none()) {
    return;  // not a list: reading reports it as it stands
  }
  // Timings are compared as exact text. With no old timing and a listed "per_chunk_pre_insert",
  // the old body is dropped; if only "per_chunk_post_insert" is listed, it is added.
  const bool taken = std::any_of(scripts.begin(), scripts.end(), [&](const Value& item) {
    const Value t = listed_timing(item);
    return t.is_string() && script_type.is_string() && t.as_string() == script_type.as_string();
  });
  // Added at the end, so scripts already listed keep their places before it.
  if (!taken) scripts.push_back(std::move(entry));
  m.set(Value("migrate_records_scripts"), Value::list(std::move(scripts)));
}

// What every read of stored options goes through: a null filter reads as
// no filter, and the older single-script keys are upgraded.
void upgrade_stored_form(ValueMap& m) {
  // Erasing makes a null filter the same as a missing key.
  if (const Value* q = m.find("query"); q != nullptr && q->is_none()) m.erase(Value("query"));
  upgrade_single_script(m);
}

// `key_mapping` is a set: a name given twice counts once, where first met.
std::optional<std::string> dedupe_key_mapping(MigrateRecordsOptions& options) {
  std::vector<std::string> unique;
  for (auto& name : options.key_mapping) {
    // The comparison is exact, so names differing in case both stay: "a", "b", "a", "A" becomes
    // "a", "b", "A". A name is moved only when it is new, so a repeat is never compared after
    // being moved from.
    if (std::find(unique.begin(), unique.end(), name) == unique.end()) unique.push_back(std::move(name));
  }
  options.key_mapping = std::move(unique);
  // Never a message: repeats are dropped, not refused.
  return std::nullopt;
}

}  // namespace

std::string_view script_type_value(MigrateRecordsScriptType type) {
  for (const auto& e : model::EnumTraits<MigrateRecordsScriptType>::entries) {
    if (e.value == type) return e.label;
  }
  // A value outside the table gives an empty view.
  return {};
}

// Every default-constructed script starts with an id of its own, so one stored without an id still
// has one after reading. Copying a script copies its id.
MigrateRecordsScript::MigrateRecordsScript() : id(id_generator()) {}

// Uses the same test as the upgrade of the old single script, so both agree on what a blank body
// is.
bool MigrateRecordsScript::is_active() const { return has_text(Value(script)); }

const model::SchemaBase& MigrateRecordsScript::model_schema() {
  using S = MigrateRecordsScript;
  // Each describe, required and check belongs to the field named just before it, so a new field
  // must not be put between a field and its checks.
  static const auto& schema = model::Schema<S>::define("MigrateRecordsScript")
      .field("id", &S::id).describe("The script's id; a new one is made when it is left out.")
      .field("script_type", &S::script_type).describe("When the script runs.").required()
      .field("script", &S::script).describe("The script's Python code, at most 200,000 characters; an empty or blank one is never run.").check(model::max_length(MAX_SCRIPT_CHARACTERS))
      .field("timeout_seconds", &S::timeout_seconds).describe("The time limit of one run of the script, 1 to 3600 seconds.")
          .check(model::ge(static_cast<double>(MIN_TIMEOUT_SECONDS)))
          .check(model::le(static_cast<double>(MAX_TIMEOUT_SECONDS)));
  return schema;
}

bool MigrateRecordsOptions::is_insert_only() const {
  using X = adaptors::RecordExistsAction;
  using N = adaptors::RecordDoesNotExistAction;
  // Both halves must hold: Skip with Create is true, Skip with Skip is false. Only the two actions
  // are looked at, not key_mapping.
  return (record_exists_action == X::Skip || record_exists_action == X::Error) &&
         (record_does_not_exist_action == N::Create || record_does_not_exist_action == N::Warning);
}

bool MigrateRecordsOptions::is_update_only() const {
  using X = adaptors::RecordExistsAction;
  using N = adaptors::RecordDoesNotExistAction;
  // Skip or Error on both sides writes nothing and makes this false as well as is_insert_only;
  // Update with Create also makes both false.
  return (record_exists_action == X::Update || record_exists_action == X::Warning) &&
         (record_does_not_exist_action == N::Skip || record_does_not_exist_action == N::Error);
}

const model::SchemaBase& MigrateRecordsOptions::model_schema() {
  using O = MigrateRecordsOptions;
  // The validate hook is handed a const reference but changes key_mapping in place through the
  // const_cast. That is defined only while the object being read is not itself a const object.
  static const auto& schema = model::Schema<O>::define("MigrateRecordsOptions")
      .field("key_mapping", &O::key_mapping).describe("The target fields whose values together find a record's match in the target table; empty: every record is created.")
      .field("query", &O::query).describe("A filter on the source records; null reads every record.")
      .field("limit", &O::limit).describe("The most source records to read; null reads them all.")
      .field("record_exists_action", &O::record_exists_action).describe("What is done with a record whose key is found in the target: `Update`, `Update with warning`, `Skip` or `Log Error`.")
      .field("record_does_not_exist_action", &O::record_does_not_exist_action).describe("What is done with a record whose key is not found in the target: `Create`, `Create with warning`, `Skip` or `Log Error`.")
      .field("migrate_attachments", &O::migrate_attachments).describe("Whether the attachments of the records written are moved too.")
      .field("max_attachment_size_mb", &O::max_attachment_size_mb).describe("The largest attachment moved, in megabytes of 1,048,576 bytes; a larger one is skipped.")
      .field("attachment_extract_method", &O::attachment_extract_method).describe("Kept with the step; a run does not read it.")
      .field("attachment_insert_method", &O::attachment_insert_method).describe("Kept with the step; a run does not read it.")
      .field("record_update_procedure_id", &O::record_update_procedure_id).describe("The id or name of a procedure of the project that runs once for each record written.")
      .field("save_correlation", &O::save_correlation).describe("Whether each record written is added, source id to target record, to the cache of the table correlation `correlation_id`.")
      .field("correlation_id", &O::correlation_id).describe("The id or name of the table correlation `save_correlation` adds to.")
      .field("validation_settings", &O::validation_settings).describe("The checks run after the records are written: a count, a sample read back, and checks of the user's own; null runs none.")
      .field("override_retrieve_size", &O::override_retrieve_size).describe("Whether `retrieve_size` sets how many source records are read at a time.")
      .field("retrieve_size", &O::retrieve_size).describe("With `override_retrieve_size`: how many source records are read at a time.")
      .field("override_insert_size", &O::override_insert_size).describe("Kept with the step; a run does not read it.")
      .field("insert_size", &O::insert_size).describe("Kept with the step; a run does not read it.")
      .field("override_update_size", &O::override_update_size).describe("Kept with the step; a run does not read it.")
      .field("update_size", &O::update_size).describe("Kept with the step; a run does not read it.")
      .field("use_keyset_pagination", &O::use_keyset_pagination).describe("Whether the source is read page by page after the last key read instead of by offset.")
      .field("migrate_records_scripts", &O::migrate_records_scripts).describe("Scripts run at set points of each chunk of records, in order.")
      // The hook's key is never stored, so the upgrade runs on every read.
      .version_key("migrate_records_options_form")
      .upgrade(1, upgrade_stored_form)
      .validate([](const O& read) { return dedupe_key_mapping(const_cast<O&>(read)); });
  return schema;
}

}  // namespace vx::projects
