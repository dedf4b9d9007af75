#include "backend/projects/steps/extract_records.hpp"

#include <exception>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "backend/adaptors/connection.hpp"
#include "backend/concurrency/async_task.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/data_model/record_value.hpp"
#include "backend/data_model/table.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/procedure.hpp"
#include "backend/projects/project.hpp"
#include "backend/projects/steps/failure_trace.hpp"
#include "backend/projects/steps/list.hpp"

namespace vx::projects {

namespace {

std::string strip_line_breaks(std::string text) {
  const auto is_break = [](char c) { return c == '\n' || c == '\r'; };
  std::size_t begin = 0;
  while (begin < text.size() && is_break(text[begin])) ++begin;
  std::size_t end = text.size();
  while (end > begin && is_break(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

bool same_attachment(const Attachment& a, const Attachment& b) {
  return a.file_name == b.file_name && a.file_type == b.file_type && a.file_size == b.file_size && a.url == b.url &&
         a.base64_data == b.base64_data && a.record_id == b.record_id;
}

// Puts fetched attachments on their records, each once. A connection may
// have put the fetched attachment on the record itself: then the copy it
// added during the phase (and not yet accounted for) is that attachment.
class AttachmentPlacer {
 public:
  explicit AttachmentPlacer(const adaptors::RecordList& records) {
    for (const auto& r : records) carried_.try_emplace(r.get(), r->attachments().size());
  }

  void place(Record& record, Attachment attachment) {
    auto& list = record.attachments();
    auto& claimed = claimed_[&record];
    for (std::size_t i = carried_[&record]; i < list.size(); ++i) {
      if (!claimed.contains(i) && same_attachment(list[i], attachment)) {
        claimed.insert(i);
        return;
      }
    }
    list.push_back(std::move(attachment));
    claimed.insert(list.size() - 1);
  }

 private:
  std::unordered_map<const Record*, std::size_t> carried_;
  std::unordered_map<const Record*, std::unordered_set<std::size_t>> claimed_;
};

}  // namespace

std::string_view ExtractRecords::type_description() const {
  return find_step_class(TYPE_NAME)->type_description;
}

const model::SchemaBase& ExtractRecords::model_schema() {
  static const auto& schema = model::Schema<ExtractRecords>::define("ExtractRecords")
      .constant("type_name", Value(std::string(TYPE_NAME))).describe("The kind of step.")
      .inherit<Step>(Step::base_schema())
      .field("connection_id", &ExtractRecords::connection_id).describe("The id of the project's connection slot to read from.")
      .field("table_name", &ExtractRecords::table_name).describe("The table of that connection to read.")
      .field("extract_attachments", &ExtractRecords::extract_attachments).describe("Whether the records' attachments are read too.")
      .field("query", &ExtractRecords::query).describe("A filter the records must pass; null reads every record.")
      .field("fields", &ExtractRecords::fields).describe("The fields to read; null reads them all.")
      .field("limit", &ExtractRecords::limit).describe("The most records to read; null reads them all.")
      .field("use_keyset_pagination", &ExtractRecords::use_keyset_pagination).describe("Whether the table is read page by page after the last key read instead of by offset.")
      // A step without a filter is written with a null "query"; it reads
      // back as no filter. The hook's key is never stored, so it runs on
      // every read.
      .version_key("extract_records_form")
      .upgrade(1, [](ValueMap& m) {
        if (const Value* q = m.find("query"); q != nullptr && q->is_none()) m.erase(Value("query"));
      })
      // Completion runs on the record just read, as for one built in code.
      .validate([](const ExtractRecords& read) -> std::optional<std::string> {
        const_cast<ExtractRecords&>(read).model_post_init();
        return std::nullopt;
      });
  return schema;
}

Value ExtractRecords::to_value() const { return model_schema().write(this); }

void ExtractRecords::model_post_init() {
  if (!query) return;
  query->set_step(this);
  query->set_connection_id(connection_id);
}

filter::ConnectionPtr ExtractRecords::get_connection(const std::optional<std::string>& wanted) const {
  if (!wanted || wanted->empty() || procedure == nullptr || project() == nullptr) return nullptr;
  return procedure->get_connection(*wanted, loaded_connections());
}

std::shared_ptr<adaptors::Connection> ExtractRecords::connection() const { return get_connection(connection_id); }

std::shared_ptr<Table> ExtractRecords::table() const { return loaded_table(connection(), table_name); }

bool ExtractRecords::validate() {
  invalid_reasons.clear();
  if (!connection_id) {
    invalid_reasons.emplace_back("No connection specified.");
  } else if (!table_name) {
    invalid_reasons.emplace_back("No table specified.");
  }
  valid = invalid_reasons.empty();
  return valid;
}

VariableSet ExtractRecords::uses_variables() const {
  if (!query) return {};
  return query->uses_variables(*input_variables);
}

ConnectionSet ExtractRecords::connection_usage(bool /*heavy_only*/, ProcedureIdSet* /*visited*/) const {
  ConnectionSet used;
  if (auto c = connection()) used.insert(c);
  return used;
}

ValueMap ExtractRecords::execute(Execution& execution, const ConnectionThreads* allocation) {
  (void)Step::execute(execution, allocation);
  const StepExecutionPtr record = step_execution(execution);
  Logging& log = execution.get_logger();
  ValueMap variable_updates;

  try {
    record->set_progress(std::int64_t{5});
    const auto source = connection();
    if (!source) {
      throw ValueError("Could not find connection with ID '" + connection_id.value_or("") + "'.");
    }
    record->set_activity_message("Fetching tables for connection '" + source->name + "'...");
    if (!source->tables_loaded()) source->fetch_tables();

    const auto extracted_table = table();
    if (!extracted_table) {
      throw ValueError("Could not find table '" + table_name.value_or("") + "' on connection '" + source->name +
                       "'.");
    }
    const std::string& name = extracted_table->name;
    record->set_activity_message("Fetching field metadata for table '" + name + "'...");
    if (extracted_table->fields.empty()) extracted_table->fetch(*source);

    record->set_activity_message("Extracting records from '" + name + "'...");
    // Called from the connection's threads; the record's setters lock.
    const bool with_attachments = extract_attachments;
    auto extract_progress = [record, with_attachments](int progress) {
      const double span = with_attachments ? 45.0 : 95.0;
      record->set_progress(5.0 + static_cast<double>(progress) * span / 100.0);
    };

    adaptors::ExtractOptions options;
    options.query = query;
    if (fields && !fields->empty()) options.fields = fields;
    options.limit = limit;
    options.logger = &log;
    if (allocation != nullptr && !allocation->empty()) {
      if (auto threads = allocation->get(*source)) options.max_threads = static_cast<int>(*threads);
    }
    options.stop_check = execution.stop_check_fn();
    options.progress_fn = extract_progress;
    options.execution = &execution;
    options.variables = *input_variables;
    options.use_keyset_pagination = use_keyset_pagination;
    // Every record stays in the list until the last one has come.
    options.holds_records_whole = true;
    std::string short_read;
    options.short_read = &short_read;

    // One list shared by every output variable that takes it.
    Value record_list = Value::list();
    auto& items = record_list.as_list().items;
    const auto extracted_message = [&] {
      return "Extracted " + std::to_string(items.size()) + " records from table '" + name + "'.";
    };
    adaptors::RecordList extracted;
    adaptors::RecordChunks chunks = source->extract(extracted_table, options);
    while (auto chunk = chunks->next()) {
      for (auto& r : *chunk) {
        if (extract_attachments) extracted.push_back(r);
        items.push_back(record_value(std::move(r)));
      }
      log.info(extracted_message());
      record->set_progress_message(extracted_message());
    }

    if (extract_attachments) {
      execute_extract_attachments(extracted, execution, allocation);
      record->set_progress_message(extracted_message() + " Extracted attachments for all records.");
    }
    if (!short_read.empty()) record->set_progress_message(record->progress_message() + "\n" + short_read);

    record->set_activity_message("Processing output variable...");
    record->set_progress(std::int64_t{95});
    const std::string count = std::to_string(items.size());
    for (const auto& variable : output_variables) {
      const std::string calculation = variable->calculation.value_or("None");
      if (calculation != RECORD_LIST) {
        log.error("Invalid variable calculation set for Extract Records step. Expected 'record_list', got '" +
                  calculation + "'.");
        continue;
      }
      log.info("Setting new variable '" + variable->name + "' to a list of " + count + " extracted records.");
      {
        // Steps of a group run beside this one and read variable values.
        const ExecutionLock lock = execution.lock();
        variable->set(record_list);
      }
      record->set_progress_message(strip_line_breaks(record->progress_message() + "\nSet new variable '" +
                                                     variable->name + "' to a list of " + count +
                                                     " extracted records."));
      variable_updates.set(Value(variable->name), variable->value);
    }
    record->set_progress(std::int64_t{100});
  } catch (const std::exception& e) {
    log.info(failure_trace(e));
    const std::string message = std::string("Error extracting records: ") + e.what();
    log.error(message);
    record->set_error_message(message);
  }
  return variable_updates;
}

void ExtractRecords::execute_extract_attachments(const adaptors::RecordList& records, Execution& execution,
                                                 const ConnectionThreads* allocation) {
  const StepExecutionPtr record = step_execution(execution);
  Logging& log = execution.get_logger();
  const auto source = connection();
  if (!source) throw ValueError("Could not find connection with ID '" + connection_id.value_or("") + "'.");
  std::optional<int> threads;
  if (allocation != nullptr && !allocation->empty()) {
    if (auto granted = allocation->get(*source)) threads = static_cast<int>(*granted);
  }

  log.info("Extracting attachments...");
  record->set_activity_message("Extracting attachment metadata...");
  adaptors::OperationOptions options;
  options.logger = &log;
  options.stop_check = execution.stop_check_fn();
  options.max_threads = threads;
  options.execution = &execution;
  source->extract_attachment_metadata(records, options);

  using Pair = std::pair<RecordPtr, AttachmentMetadata>;
  std::vector<Pair> records_with_metadata;
  for (const auto& r : records) {
    if (!r->attachment_metadata()) continue;
    for (const auto& entry : *r->attachment_metadata()) records_with_metadata.emplace_back(r, entry);
  }
  const std::size_t total_attachments = records_with_metadata.size();
  std::vector<RecordPtr> owners;
  owners.reserve(total_attachments);
  for (const auto& [owner, entry] : records_with_metadata) owners.push_back(owner);

  // Runs on the pool's threads: it only fetches. The attachment goes back to
  // this thread, which puts it on its record, so no two threads ever change
  // one record's list.
  adaptors::Connection* fetching = source.get();
  auto extract_attachment = [fetching, &log, &execution](Pair meta) -> AsyncResponse<std::optional<Attachment>> {
    const RecordPtr& owner = meta.first;
    const AttachmentMetadata& entry = meta.second;
    const auto failed = [&](const std::string& reason) {
      log.warning("Failed to extract attachment '" + entry.file_name + "' from record '" +
                  py_str(owner->primary_key_value()) + "': " + reason);
      return AsyncResponse<std::optional<Attachment>>{};
    };
    std::optional<Attachment> fetched;
    try {
      fetched = fetching->extract_attachment(owner, entry, &log, &execution);
    } catch (const ExecutionCancelled&) {
      throw;  // a stop ends the phase; it is no attachment's failure
    } catch (const std::exception& e) {
      return failed(e.what());
    }
    if (!fetched) return failed("no attachment data returned");
    log.debug("Extracted attachment '" + fetched->file_name + "' from record '" + py_str(owner->primary_key_value()) +
              "'");
    return {std::move(fetched)};
  };

  // Taken before any fetch: what the records carried before the phase.
  AttachmentPlacer placer(records);
  std::vector<std::optional<Attachment>> fetched_attachments;
  fetched_attachments.reserve(total_attachments);
  // Shown before the pool starts, which it does on being made.
  record->set_progress(std::int64_t{70});
  record->set_activity_message("Extracting " + std::to_string(total_attachments) + " attachments...");
  {
    AsyncTask<Pair, std::optional<Attachment>> extract_attachment_task(
        extract_attachment, std::move(records_with_metadata), threads,
        {.stop_check = execution.stop_check_fn(),
         .logger = [&log](const std::string& message) { log.debug(message); },
         .target_name = "extract attachments"});
    while (auto fetched = extract_attachment_task.next()) fetched_attachments.push_back(std::move(*fetched));
  }
  // Placed once every fetch has ended, so that no fetch still running (a
  // connection may put what it fetched on the record itself) meets this
  // thread on a record's list.
  for (std::size_t i = 0; i < fetched_attachments.size(); ++i) {
    if (fetched_attachments[i]) placer.place(*owners[i], std::move(*fetched_attachments[i]));
  }

  std::size_t success_attachments = 0;
  for (const auto& r : records) success_attachments += r->attachments().size();
  const std::string summary = "Extracted " + std::to_string(success_attachments) + " of " +
                              std::to_string(total_attachments) + " attachment(s)";
  log.info(summary);
  record->set_progress_message(record->progress_message() + "\n" + summary);
}

}  // namespace vx::projects
