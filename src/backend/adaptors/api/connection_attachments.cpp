// The attachments of records of a REST table: their metadata, one download
// and one upload, each handed to the action in the matching slot of the
// table's action set. Downloads follow the addresses the remote metadata
// gives; the request layer sends credentials only to the connection's own
// hosts.
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/adaptors/api/action_endpoint.hpp"
#include "backend/adaptors/api/action_set.hpp"
#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/endpoints/adaptor_endpoint.hpp"
#include "backend/adaptors/api/endpoints/extract_request.hpp"
#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/adaptors/api/exceptions.hpp"
#include "backend/adaptors/api/table.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/record.hpp"
#include "backend/filter/query.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/steps/failure_trace.hpp"

namespace vx::adaptors::api {

namespace {

// Gets attachment metadata in one of two ways: through the table's own metadata action, or by
// reading each record again when its extract endpoint carries attachments inline. Both ways start
// from the records the caller passes; the inline way writes its result straight onto them.
// Downloads and uploads first pick their action, and throw if there is none, before an Entry on
// the connection is made. The metadata, download and upload calls then hold that Entry while the
// work runs, and pass the logger, stop check and execution on to the action.
const APITable* api_table_of(const Record& record) { return dynamic_cast<const APITable*>(record.table().get()); }

}  // namespace

// A metadata action takes precedence: when the set has one, the answer is false even if the
// extract endpoint names attachment paths. Otherwise the extract slot must hold an endpoint action
// over an extract endpoint with at least one of the two paths filled. Any other extract action
// also gives false.
bool APIConnection::has_inline_attachments(const APITable& table) {
  const auto set = table.action_set();
  if (set->extract_attachment_metadata) return false;
  const auto* action = dynamic_cast<const EndpointAction*>(set->extract.get());
  if (action == nullptr) return false;
  // Kept in a local because the cast below yields a bare pointer into it.
  const auto endpoint = action->endpoint();
  const auto* extract = dynamic_cast<const ExtractEndpoint*>(endpoint.get());
  return extract != nullptr && (!extract->attachment_list_path.is_empty() || !extract->attachment_path.is_empty());
}

// The first record decides the table for the whole list, so callers must pass records of one
// table. An empty list returns before front() is touched.
void APIConnection::extract_attachment_metadata(const RecordList& records, const OperationOptions& options) {
  if (records.empty()) return;
  const std::shared_ptr<Table>& table = records.front()->table();
  // Casting a null table gives null as well, so a record without a table ends in the same error,
  // with an empty name in the message.
  const auto* api_table = dynamic_cast<const APITable*>(table.get());
  if (api_table == nullptr) {
    throw AssertionError("Cannot extract attachment metadata for records of table '" + (table ? table->name : "") +
                    "' - the table is not an APITable.");
  }
  Logging& log = options.logger != nullptr ? *options.logger : logger.get();
  Entry entry(*this);
  if (has_inline_attachments(*api_table)) {
    populate_inline_attachment_metadata(records, table, log, options.stop_check);
    return;
  }
  const auto set = api_table->action_set();
  if (!set->extract_attachment_metadata) {
    throw AssertionError("Cannot extract attachment metadata for target table '" + api_table->name +
                         "' - no extract attachment metadata action has been specified for this table in the '" +
                         adaptor_name().value_or("") + "' adaptor.");
  }
  // Built afresh rather than copied from the caller's options: the action gets the three variables
  // below in place of the caller's own. A missing table id or key field still yields its variable,
  // holding an empty value.
  OperationOptions passed;
  passed.logger = &log;
  passed.stop_check = options.stop_check;
  passed.max_threads = options.max_threads;
  passed.execution = options.execution;
  passed.variables = {make_variable("table_name", "string", Value(api_table->name)),
                      make_variable("table_id", "string", api_table->id ? Value(*api_table->id) : Value()),
                      make_variable("primary_key_field_name", "string",
                                    api_table->primary_key_field_name ? Value(*api_table->primary_key_field_name)
                                                                      : Value())};
  set->extract_attachment_metadata->extract_attachment_metadata(records, this, passed);
}

// Reads one record per request, in turn. Metadata that is unset means not yet looked up, while an
// empty list means looked up and nothing found, so records with an empty list are not read again.
void APIConnection::populate_inline_attachment_metadata(const RecordList& records, const std::shared_ptr<Table>& table,
                                                        Logging& log, const StopCheck& stop_check) {
  RecordList pending;
  for (const auto& record : records) {
    if (!record->attachment_metadata()) pending.push_back(record);
  }
  if (pending.empty()) return;
  const std::string key_field = table->primary_key_field_name.value_or("");
  if (key_field.empty()) {
    log.warning("Cannot fetch inline attachment metadata for '" + table->name +
                "' \u2014 table has no primary key field configured.");
    // An empty list instead of unset keeps later calls from selecting these records and warning
    // again.
    for (const auto& record : pending) record->attachment_metadata() = std::vector<AttachmentMetadata>{};
    return;
  }
  for (const auto& record : pending) {
    const Value key = record->primary_key_value();
    // Set before the read, so that a missing key, an empty answer or a failure leaves an empty
    // list behind. Only a record found with attachments overwrites it.
    record->attachment_metadata() = std::vector<AttachmentMetadata>{};
    if (key.is_none()) continue;
    // The same text goes into the query and into the comparison below, so a numeric key 42 and a
    // returned key "42" count as equal.
    const std::string key_text = py_str(key);
    const std::string where = table->name + "[" + key_field + "=" + key_text + "]";
    filter::QueryDict dict;
    dict.emplace_back(key_field, projects::ValueOrFormula::constant(Value(key_text)));
    ExtractOptions read;
    read.query = filter::BasicQuery::create(id, table->name, std::move(dict));
    read.limit = 1;
    read.logger = &log;
    read.stop_check = stop_check;
    try {
      // A stop ends the call: it must not pass for one more failed record.
      if (stop_check) stop_check();
      auto chunks = extract(table, read);
      // Only the first chunk counts; the stream is dropped after it.
      const auto first = chunks ? chunks->next() : std::nullopt;
      chunks.reset();
      // No chunk and an empty chunk are treated alike: the record keeps its empty list without a
      // warning.
      if (!first || first->empty()) continue;
      RecordPtr chosen;
      // A single row is taken as the answer without comparing keys. The limit of 1 does not rule
      // out a larger chunk: if 50 rows come back for key 42, the first whose key reads "42" is
      // used, and if none does the record is skipped.
      if (first->size() == 1) {
        chosen = first->front();
      } else {
        for (const auto& candidate : *first) {
          if (py_str(candidate->primary_key_value()) == key_text) {
            chosen = candidate;
            break;
          }
        }
        if (!chosen) {
          log.warning("Inline attachment fetch for " + where + " returned " + std::to_string(first->size()) +
                      " records but none with a matching PK \u2014 leaving attachments empty.");
          continue;
        }
      }
      if (const auto& found = chosen->attachment_metadata(); found && !found->empty()) {
        record->attachment_metadata() = *found;
      }
    } catch (const ExecutionCancelled&) {
      // Handlers are tried in order, so both kinds of stop come before the general one and leave
      // the loop instead of being logged as a failed record.
      throw;
    } catch (const RequestStopped&) {
      throw;
    } catch (const std::exception& e) {
      // One failed record does not end the loop; the remaining ones are still read.
      log.warning("Failed to fetch inline attachment metadata for " + where + ":\n" + projects::failure_trace(e));
    }
  }
}

namespace {

// The download (or upload) action of the record's table, refused before
// any request when the table is not a REST table or its set has none.
ActionPtr attachment_action(const Record& record, bool upload, const std::string& adaptor) {
  const std::string what = upload ? "insert" : "extract";
  const auto* table = api_table_of(record);
  if (table == nullptr) {
    throw AssertionError("Cannot " + what + " attachments for record '" + record.to_string() +
                         "' - the table is not an APITable.");
  }
  const auto set = table->action_set();
  // Copied out of the set, so the caller holds the action itself once the local set pointer is
  // gone.
  ActionPtr action = upload ? set->insert_attachment : set->extract_attachment;
  if (!action) {
    throw AssertionError("No " + what + " attachment action specified for '" + table->name + "' in the '" + adaptor +
                         "' adaptor.");
  }
  return action;
}

// Within a run, the run's stop reaches the transfer.
OperationOptions attachment_options(Logging* logger, const projects::Execution* execution) {
  OperationOptions passed;
  passed.logger = logger;
  passed.execution = execution;
  // Without an execution the stop check keeps its default, and the logger is passed on even when
  // it is null.
  if (execution != nullptr) passed.stop_check = execution->stop_check_fn();
  return passed;
}

}  // namespace

// The record is dereferenced to find the action, so it must not be null. An empty result from the
// action goes back to the caller as it is.
std::optional<Attachment> APIConnection::extract_attachment(const RecordPtr& record,
                                                            const AttachmentMetadata& attachment_meta, Logging* logger,
                                                            const projects::Execution* execution) {
  const ActionPtr action = attachment_action(*record, false, adaptor_name().value_or(""));
  Entry entry(*this);
  return action->extract_attachment(record, attachment_meta, this, attachment_options(logger, execution));
}

void APIConnection::insert_attachment(const RecordPtr& record, const Attachment& attachment, Logging* logger,
                                      const projects::Execution* execution) {
  // Passing true selects the insert slot and the word "insert" in the refusal messages.
  const ActionPtr action = attachment_action(*record, true, adaptor_name().value_or(""));
  Entry entry(*this);
  action->insert_attachment(record, attachment, this, attachment_options(logger, execution));
}

}  // namespace vx::adaptors::api
