#pragma once
// Records, the unit of data that moves through the system, and the
// per-record report on which a run marks each record's outcome.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/value.hpp"
#include "backend/core/value_map.hpp"
#include "backend/data_model/attachment.hpp"
#include "backend/data_model/record_data.hpp"
#include "backend/data_model/table.hpp"

namespace vx::projects {
struct RecordDebugInfo;
}

namespace vx {

enum class RecordStatus : std::uint8_t { CREATED, UPDATED, SKIPPED, ERROR };
enum class AttachmentStatus : std::uint8_t { CREATED, SKIPPED, ERROR };

[[nodiscard]] std::string_view to_string(RecordStatus s) noexcept;
[[nodiscard]] std::string_view to_string(AttachmentStatus s) noexcept;
[[nodiscard]] std::optional<RecordStatus> record_status_from(std::string_view text) noexcept;
[[nodiscard]] std::optional<AttachmentStatus> attachment_status_from(std::string_view text) noexcept;

struct AttachmentReport {
  std::optional<AttachmentStatus> status;
  std::optional<std::string> message;
  std::optional<std::string> warning;
  std::optional<std::string> error;

  [[nodiscard]] Value to_json() const;
  [[nodiscard]] static AttachmentReport from_json(const Value& v);
  static const model::SchemaBase& model_schema();
};

class RecordReport {
 public:
  using Clock = std::chrono::system_clock;

  RecordReport() : stamp_(Clock::now()) {}

  std::optional<RecordStatus> status;
  std::vector<std::string> messages;
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
  std::vector<AttachmentReport> attachments;
  // Debug information of a run at the DEBUG log level; never read from
  // input nor written. A new value replaces the old one.
  std::shared_ptr<projects::RecordDebugInfo> debug_info;

  // Local wall-clock time of the latest status change (or of the report's
  // making), naive, to the microsecond.
  [[nodiscard]] DateTime timestamp() const;
  void set_timestamp(const DateTime& local);

  // A failed record keeps ERROR unless `override_error`; the message is
  // recorded either way.
  void created(const std::optional<std::string>& message = std::nullopt, bool override_error = false);
  void updated(const std::optional<std::string>& message = std::nullopt, bool override_error = false);
  void skipped(const std::optional<std::string>& message = std::nullopt, bool override_error = false);
  void error(const std::string& message);
  void message(const std::string& text) { messages.push_back(text); }
  void warning(const std::string& text) { warnings.push_back(text); }
  [[nodiscard]] std::vector<std::string> combined_messages() const;

  [[nodiscard]] Value to_json() const;
  [[nodiscard]] static RecordReport from_json(const Value& v);

 private:
  void mark(RecordStatus s, const std::optional<std::string>& message, bool override_error);
  // The clock reading is kept and turned into local time only when asked,
  // since most reports are never read.
  Clock::time_point stamp_;
  std::optional<DateTime> explicit_;
};

class Record;
using RecordPtr = std::shared_ptr<Record>;

// The named values a record is made from; `table` is required.
struct RecordInit {
  std::shared_ptr<Table> table;
  RecordData data;
  ValueMap context;
  std::optional<std::vector<AttachmentMetadata>> attachment_metadata;
  std::vector<Attachment> attachments;
  ValueMap mapping_variables;
  Value primary_key_value;
  RecordPtr source_record;
  RecordPtr target_record;
  std::map<std::string, std::vector<RecordPtr>, std::less<>> lookup_records;
};

// A record of one table. Records are equal only to themselves and hash by
// address. A source record owns the target built from it; the target holds
// its source weakly, so linked pairs free each other.
class Record : public std::enable_shared_from_this<Record> {
 public:
  // Makes the record and runs the post-construction step: every field of the
  // table present in `data`, the primary key derived, links mirrored.
  [[nodiscard]] static RecordPtr make(RecordInit init);
  // The chunk fast path: values by slot of `layout` (normally the table's
  // record_layout()).
  [[nodiscard]] static RecordPtr make(std::shared_ptr<Table> table, std::shared_ptr<const FieldLayout> layout,
                                      std::vector<Value> values);
  // A record of `data` alone (no context, links or attachments), as
  // make(RecordInit) makes it without the named parts to move.
  [[nodiscard]] static RecordPtr make(std::shared_ptr<Table> table, RecordData data);
  // From the JSON form; `table` stands in for the never-written table.
  [[nodiscard]] static RecordPtr from_json(const Value& v, std::shared_ptr<Table> table);

  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  [[nodiscard]] const std::shared_ptr<Table>& table() const noexcept { return table_; }
  [[nodiscard]] RecordData& data() noexcept { return data_; }
  [[nodiscard]] const RecordData& data() const noexcept { return data_; }

  [[nodiscard]] ValueMap& context();
  [[nodiscard]] const ValueMap& context() const;
  [[nodiscard]] std::optional<std::vector<AttachmentMetadata>>& attachment_metadata();
  [[nodiscard]] const std::optional<std::vector<AttachmentMetadata>>& attachment_metadata() const;
  [[nodiscard]] std::vector<Attachment>& attachments();
  [[nodiscard]] const std::vector<Attachment>& attachments() const;
  [[nodiscard]] ValueMap& mapping_variables();
  [[nodiscard]] const ValueMap& mapping_variables() const;
  [[nodiscard]] std::map<std::string, std::vector<RecordPtr>, std::less<>>& lookup_records();
  [[nodiscard]] const std::map<std::string, std::vector<RecordPtr>, std::less<>>& lookup_records() const;

  [[nodiscard]] const Value& primary_key_value() const noexcept { return primary_key_value_; }
  // With a value: that value is the key. Without: derived from the data (or
  // the context) under the table's primary-key field, and mirrored into the
  // data.
  void set_primary_key_value(const Value& value = Value());
  // The key set_primary_key_value() would derive now, the record left as it
  // is: safe beside other threads that read the record.
  [[nodiscard]] Value derived_primary_key_value() const;

  [[nodiscard]] RecordPtr source_record() const { return source_record_.lock(); }
  [[nodiscard]] const RecordPtr& target_record() const noexcept { return target_record_; }
  void set_source_record(const RecordPtr& source);
  void set_target_record(RecordPtr target);

  [[nodiscard]] RecordReport& record_report() noexcept { return report_; }
  [[nodiscard]] const RecordReport& record_report() const noexcept { return report_; }

  // A light copy: same table, a shallow copy of the data, same key.
  [[nodiscard]] RecordPtr lighten() const;

  [[nodiscard]] Value to_json() const;
  [[nodiscard]] std::string to_string() const;

 private:
  struct Extras {
    ValueMap context;
    std::optional<std::vector<AttachmentMetadata>> attachment_metadata;
    std::vector<Attachment> attachments;
    ValueMap mapping_variables;
    std::map<std::string, std::vector<RecordPtr>, std::less<>> lookup_records;
  };
  struct Token {};

 public:
  Record(Token, std::shared_ptr<Table> table, RecordData data);

 private:
  void post_init();
  Extras& extras();
  // The derived key, and whether the data holds it under the key field.
  [[nodiscard]] Value derived_key(bool& in_data) const;

  std::shared_ptr<Table> table_;
  RecordData data_;
  Value primary_key_value_;
  std::weak_ptr<Record> source_record_;
  RecordPtr target_record_;
  RecordReport report_;
  // The rarely used members live apart, so a plain extracted record is one
  // allocation plus its values.
  std::unique_ptr<Extras> extras_;
};

// Identity hash and equality, for sets and maps of records.
struct RecordIdentityHash {
  std::size_t operator()(const RecordPtr& r) const noexcept { return std::hash<const Record*>{}(r.get()); }
};

}  // namespace vx
