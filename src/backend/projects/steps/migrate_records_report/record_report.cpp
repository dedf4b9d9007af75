/*
 * Builds a report row in one of two ways: from a finished source record and its target, or from
 * the text columns of a report line. The first way takes ids, status, timestamp and counts from
 * the two records' reports, then gathers their texts as pointers and joins them, and last combines
 * their debug information. The second checks the columns a row can't do without before it reads
 * the optional ones, and throws ValueError at the first bad one. The schema at the end exposes the
 * same row as values, with the status as its name.
 */
#include "backend/projects/steps/migrate_records_report/record_report.hpp"

#include "backend/core/helpers.hpp"
#include "backend/core/local_time.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/core/pytext.hpp"
#include "backend/logging/csv_logging.hpp"

namespace vx::projects {
namespace {

// An attachment without a status equals none of the statuses, so it is in no count.
std::int64_t count_attachments(const RecordReport& report, AttachmentStatus status) {
  std::int64_t n = 0;
  for (const auto& a : report.attachments) n += a.status == status ? 1 : 0;
  return n;
}

// Gathers pointers, not copies, so the report must stay alive and unchanged until they are joined.
// The record's own texts come first and are taken even when empty; an attachment's are taken only
// when they hold text.
void collect(const RecordReport& report, std::vector<const std::string*>& messages,
             std::vector<const std::string*>& warnings, std::vector<const std::string*>& errors) {
  for (const auto& m : report.messages) messages.push_back(&m);
  for (const auto& w : report.warnings) warnings.push_back(&w);
  for (const auto& e : report.errors) errors.push_back(&e);
  for (const auto& a : report.attachments) {
    if (a.message && !a.message->empty()) messages.push_back(&*a.message);
    if (a.warning && !a.warning->empty()) warnings.push_back(&*a.warning);
    if (a.error && !a.error->empty()) errors.push_back(&*a.error);
  }
}

// No parts give none, not an empty string. The size starts at the number of parts to leave room
// for the line breaks: "a" and "bc" reserve 2 + 1 + 2 = 5 characters and fill 4, as "a\nbc".
std::optional<std::string> joined(const std::vector<const std::string*>& parts) {
  if (parts.empty()) return std::nullopt;
  std::size_t size = parts.size();
  for (const auto* p : parts) size += p->size();
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '\n';
    out += *parts[i];
  }
  return out;
}

// The row's debug information: the source's mapping entries, the target's
// key-mapping decision (the source's without a target), and both sides'
// attachment and output-variable entries. Without the target's, the
// source's own, shared, not copied: a row holds it only to write it out,
// and a copy would double every record's entries while its chunk is written.
RecordDebugInfoPtr merged_debug_info(const RecordDebugInfoPtr& source, const RecordDebugInfoPtr& target) {
  // May itself be null, when neither side has debug information.
  if (!target) return source;
  const RecordDebugInfo* s = source.get();
  const RecordDebugInfo* t = target.get();
  auto info = std::make_shared<RecordDebugInfo>();
  if (s != nullptr) info->field_mappings = s->field_mappings;
  // Taken even when the target's is empty; the source's decision is not a fallback once the target
  // has debug information.
  info->key_mapping = t->key_mapping;
  // The source's entries come before the target's. The source may be null here, the target may
  // not.
  for (const auto* side : {s, t}) {
    if (side == nullptr) continue;
    info->attachments.insert(info->attachments.end(), side->attachments.begin(), side->attachments.end());
    info->output_variables.insert(info->output_variables.end(), side->output_variables.begin(),
                                  side->output_variables.end());
  }
  return info;
}

// The first column of that name wins. The pointer is into `line` and lasts only as long as it
// does.
const std::string* column(const std::vector<std::pair<std::string, std::string>>& line, std::string_view name) {
  for (const auto& [key, value] : line) {
    if (key == name) return &value;
  }
  return nullptr;
}

// The file writes an absent text as an empty cell, so an empty cell is read back as absent.
std::optional<std::string> text_or_none(const std::string* field) {
  if (field == nullptr || field->empty()) return std::nullopt;
  return *field;
}

// A missing or empty count is 0, but text that is no whole number throws, which makes the whole
// line invalid.
std::int64_t count_field(const std::string* field) {
  if (field == nullptr || field->empty()) return 0;
  if (auto n = parse_py_int64(*field)) return *n;
  throw ValueError("invalid literal for int() with base 10: " + py_repr_string(*field));
}

DateTime to_datetime(LocalTime t) {
  const CivilFields f = t.fields();
  DateTime dt;
  dt.date = Date{static_cast<std::int32_t>(f.year), static_cast<std::uint8_t>(f.month), static_cast<std::uint8_t>(f.day)};
  dt.hour = static_cast<std::uint8_t>(f.hour);
  dt.minute = static_cast<std::uint8_t>(f.minute);
  dt.second = static_cast<std::uint8_t>(f.second);
  dt.microsecond = f.microsecond;
  return dt;
}

}  // namespace

MigrateRecordsRecordReport& MigrateRecordsRecordReport::initialize_report(const RecordPtr& source) {
  if (!source) throw ValueError("Source record must be defined to initialize the report");
  // Both records are kept before anything can fail, so the row made in the catch below has them
  // too.
  source_record = source;
  target_record = source->target_record();
  try {
    source->set_primary_key_value();
    source_id = py_str(source->primary_key_value());
  } catch (const Error& e) {
    // Still a row: a record the run touched must show in the report.
    source_id = kUnknownSourceId;
    // The row ends here: the target id, counts and debug information keep their defaults, and the
    // records' own messages are not joined in, as that would replace the message set below.
    timestamp = source->record_report().timestamp();
    status = RecordStatus::ERROR;
    message = std::string("Failed to set source_id: ") + e.what();
    return *this;
  }
  const RecordReport& source_report = source->record_report();
  const RecordReport* target_report = target_record ? &target_record->record_report() : nullptr;
  if (target_record) {
    try {
      // Read, not set: records that share a target (keys repeated in a
      // chunk) are reported on different threads.
      target_id = py_str(target_record->derived_primary_key_value());
    } catch (const Error&) {
      // A target key that can't be read costs the row only its target id; status, counts and
      // messages still follow.
      target_id.reset();
    }
  }
  timestamp = target_report != nullptr ? target_report->timestamp() : source_report.timestamp();
  // The source's ERROR or SKIPPED outranks the target: a skipped source with a CREATED target
  // gives SKIPPED. Otherwise the target decides, and a source with neither such a status nor a
  // target is an ERROR.
  if (source_report.status == RecordStatus::ERROR || source_report.status == RecordStatus::SKIPPED) {
    status = source_report.status;
  } else if (target_report != nullptr) {
    // May be none when the target never got a status; such a row is left out when rows are written
    // to the file.
    status = target_report->status;
  } else {
    status = RecordStatus::ERROR;
  }
  // Only the target's attachments are counted, though messages are taken from the attachments of
  // both.
  if (target_report != nullptr) {
    attachments_created = count_attachments(*target_report, AttachmentStatus::CREATED);
    attachments_skipped = count_attachments(*target_report, AttachmentStatus::SKIPPED);
    attachments_errors = count_attachments(*target_report, AttachmentStatus::ERROR);
  }
  combine_messages();
  debug_info =
      merged_debug_info(source_report.debug_info, target_report != nullptr ? target_report->debug_info : nullptr);
  return *this;
}

// Replaces all three texts from the records held, source before target. On a row read from the
// file, which holds no records, it would clear them.
void MigrateRecordsRecordReport::combine_messages() {
  std::vector<const std::string*> messages;
  std::vector<const std::string*> warnings;
  std::vector<const std::string*> errors;
  if (source_record) collect(source_record->record_report(), messages, warnings, errors);
  if (target_record) collect(target_record->record_report(), messages, warnings, errors);
  message = joined(messages);
  warning_message = joined(warnings);
  error_message = joined(errors);
}

// `source_id`, `timestamp` and `status` must be there and not empty; they are checked in that
// order. The loader catches the ValueError, skips the line and counts it as invalid.
MigrateRecordsRecordReport MigrateRecordsRecordReport::create_record_report(
    const std::vector<std::pair<std::string, std::string>>& line, Logging* logger) {
  MigrateRecordsRecordReport row;
  const std::string* source = column(line, "source_id");
  if (source == nullptr || source->empty()) throw ValueError("Missing source_id");
  row.source_id = *source;

  const std::string* stamp = column(line, "timestamp");
  if (stamp == nullptr || stamp->empty()) throw ValueError("Missing timestamp");
  const auto parsed = parse_log_timestamp(*stamp);
  if (!parsed) throw ValueError("Invalid timestamp '" + *stamp + "'");
  row.timestamp = to_datetime(*parsed);

  const std::string* status = column(line, "status");
  if (status == nullptr || status->empty()) throw ValueError("Missing status");
  row.status = record_status_from(*status);
  if (!row.status) throw ValueError("Invalid status '" + *status + "'");

  // Debug information is optional to a row, so failing to read it leaves it null and the row
  // stands.
  if (const std::string* debug = column(line, "debug_info"); debug != nullptr && !debug->empty()) {
    try {
      row.debug_info = std::make_shared<RecordDebugInfo>(debug_info_from_json(*debug));
    } catch (const Error& e) {
      if (logger != nullptr) logger->warning("Failed to deserialize debug_info for record '" + *source + "': " + e.what());
    }
  }

  // An empty cell gives an empty string here, not none as for the messages below.
  if (const std::string* target = column(line, "target_id")) row.target_id = *target;
  row.message = text_or_none(column(line, "message"));
  row.warning_message = text_or_none(column(line, "warning_message"));
  row.error_message = text_or_none(column(line, "error_message"));
  row.attachments_created = count_field(column(line, "attachments_created"));
  row.attachments_skipped = count_field(column(line, "attachments_skipped"));
  row.attachments_errors = count_field(column(line, "attachments_errors"));
  return row;
}

const model::SchemaBase& MigrateRecordsRecordReport::model_schema() {
  using R = MigrateRecordsRecordReport;
  // Built once, at the first call, and shared by all later ones.
  static const auto& schema = model::Schema<R>::define("MigrateRecordsRecordReport")
                                  .field("source_id", &R::source_id)
                                  .field("target_id", &R::target_id)
                                  .field("timestamp", &R::timestamp)
                                  .accessor<std::optional<std::string>>(
                                      "status",
                                      [](const R& r) { return r.status ? Value(std::string(to_string(*r.status))) : Value(); },
                                      [](R& r, std::optional<std::string> name) {
                                        // An unknown name would become none here without a word;
                                        // the check below is what turns it into an error text.
                                        r.status = name ? record_status_from(*name) : std::nullopt;
                                      })
                                  .check([](const Value& v) -> std::optional<std::string> {
                                    if (v.is_none() || (v.is_string() && record_status_from(v.as_string()))) {
                                      return std::nullopt;
                                    }
                                    return "Input should be 'CREATED', 'UPDATED', 'SKIPPED' or 'ERROR'";
                                  })
                                  .field("message", &R::message)
                                  .field("warning_message", &R::warning_message)
                                  .field("error_message", &R::error_message)
                                  .field("attachments_created", &R::attachments_created)
                                  .field("attachments_skipped", &R::attachments_skipped)
                                  .field("attachments_errors", &R::attachments_errors)
                                  .accessor<std::optional<RecordDebugInfo>>(
                                      "debug_info",
                                      [](const R& r) { return r.debug_info ? model::to_value(*r.debug_info) : Value(); },
                                      [](R& r, std::optional<RecordDebugInfo> info) {
                                        // The row gets an object of its own, moved from the given
                                        // value, or null for none.
                                        r.debug_info = info ? std::make_shared<RecordDebugInfo>(std::move(*info)) : nullptr;
                                      });
  return schema;
}

}  // namespace vx::projects
