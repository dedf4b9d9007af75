// GCC 12 reports the list index of a read location (a std::variant of text
// and index) as maybe-uninitialized once the model kit's list reader is
// inlined here; it is always set. The report is tied to the standard
// headers, so it is silenced for this file before they are read.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "backend/projects/steps/create_tables.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "backend/adaptors/connection.hpp"
#include "backend/adaptors/csv/connection.hpp"
#include "backend/adaptors/database/connection.hpp"
#include "backend/concurrency/async_task.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/data_model/fields.hpp"
#include "backend/data_model/table.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/procedure.hpp"
#include "backend/projects/project.hpp"
#include "backend/projects/steps/failure_trace.hpp"
#include "backend/projects/steps/list.hpp"

namespace vx::projects {

namespace {

// "'a', 'b'"
std::string quoted_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    // Testing the text built so far finds the first name even when that name is empty, since every
    // name adds at least its two quotes.
    if (!out.empty()) out += ", ";
    out += "'" + n + "'";
  }
  return out;
}

// "['a', 'b']", or "[]"
std::string name_list(const std::vector<std::string>& names) { return "[" + quoted_names(names) + "]"; }

// An exact, case-sensitive comparison: "Orders" does not match "orders".
bool contains(const std::vector<std::string>& names, const std::string& name) {
  for (const auto& n : names) {
    if (n == name) return true;
  }
  return false;
}

// Whether the target already has its attachment table, and the operation
// that makes it where it is missing; only database and CSV-folder targets
// keep one.
bool has_attachment_table(adaptors::Connection& target) {
  // Reports whether the table is there without creating it, and throws for connection kinds that
  // keep none. The step calls this first, so an unsupported target fails here before the creating
  // function below is reached.
  if (auto* db = dynamic_cast<adaptors::database::DatabaseConnection*>(&target)) return db->attachment_table() != nullptr;
  if (auto* csv = dynamic_cast<adaptors::csv::CSVConnection*>(&target)) return csv->attachment_table() != nullptr;
  throw ValueError("Attachment tables are not supported for '" + target.adaptor_name().value_or("None") +
                   "' connections.");
}

// Other connection kinds fall through without any effect; the check above has already thrown for
// them.
void make_attachment_table(adaptors::Connection& target, Logging& log) {
  if (auto* db = dynamic_cast<adaptors::database::DatabaseConnection*>(&target)) {
    db->create_attachment_table(true, &log);
  } else if (auto* csv = dynamic_cast<adaptors::csv::CSVConnection*>(&target)) {
    csv->create_attachment_table(true, &log);
  }
}

}  // namespace

// The step list must hold an entry under TYPE_NAME, as the lookup result is dereferenced directly.
std::string_view CreateTables::type_description() const { return find_step_class(TYPE_NAME)->type_description; }

const model::SchemaBase& CreateTables::model_schema() {
  // Built on the first call and shared from then on; initialization of a function-local static is
  // thread-safe.
  static const auto& schema = model::Schema<CreateTables>::define("CreateTables")
      .constant("type_name", Value(std::string(TYPE_NAME))).describe("The kind of step.")
      .inherit<Step>(Step::base_schema())
      .field("source_connection_id", &CreateTables::source_connection_id).describe("The id of the project's connection slot whose tables are copied.")
      .field("target_connection_id", &CreateTables::target_connection_id).describe("The id of the project's connection slot the tables are made in.")
      .field("table_names", &CreateTables::table_names).describe("The names of the source tables to make in the target, as they are spelt.")
      .field("create_attachment_table", &CreateTables::create_attachment_table).describe("Whether the target's table of attachments is made too.")
      .field("table_overrides", &CreateTables::table_overrides).describe("By source table name, a table whose fields replace or add to that table's fields.")
      .field("default_string_max_length", &CreateTables::default_string_max_length).describe("The length given to text fields that have none.")
      .field("convert_to_text_threshold", &CreateTables::convert_to_text_threshold).describe("Text fields longer than this are made as text of any length.")
      .field("preserve_source_primary_key", &CreateTables::preserve_source_primary_key).describe("Whether a made table keeps the source table's primary key as its own.");
  return schema;
}

Value CreateTables::to_value() const { return model_schema().write(this); }

namespace {
ConnectionPtr project_connection(const Step& step, const std::optional<std::string>& wanted) {
  if (!wanted || wanted->empty() || step.procedure == nullptr || step.project() == nullptr) return nullptr;
  return step.procedure->get_connection(*wanted, loaded_connections());
}
}  // namespace

ConnectionPtr CreateTables::source_connection() const { return project_connection(*this, source_connection_id); }
ConnectionPtr CreateTables::target_connection() const { return project_connection(*this, target_connection_id); }

ConnectionSet CreateTables::connection_usage(bool heavy_only, ProcedureIdSet* /*visited*/) const {
  ConnectionSet used;
  if (heavy_only) return used;
  if (auto c = source_connection()) used.insert(c);
  if (auto c = target_connection()) used.insert(c);
  return used;
}

// Looks at the target only; a missing source shows when the step runs. The tests form one chain,
// so at most one reason is given, and the later branches can rely on the id, then the connection,
// being present.
bool CreateTables::validate() {
  valid = true;
  invalid_reasons.clear();
  const auto target = target_connection();
  if (!target_connection_id || target_connection_id->empty()) {
    invalid_reasons.emplace_back("No target connection specified.");
  } else if (!target) {
    invalid_reasons.push_back("Could not find target connection with ID '" + *target_connection_id + "'.");
  } else if (!target->supports_create_tables()) {
    invalid_reasons.push_back("Table creation is not supported for '" + target->adaptor_name().value_or("None") +
                              "' connections.");
  }
  valid = invalid_reasons.empty();
  return valid;
}

std::vector<std::shared_ptr<Table>> CreateTables::apply_schema_modifications(
    const std::vector<std::shared_ptr<Table>>& tables, Logging& logger) const {
  std::vector<std::shared_ptr<Table>> result;
  result.reserve(tables.size());
  for (const auto& source : tables) {
    // All changes below go to this clone, which keeps the source connection's own table as it was
    // fetched.
    std::shared_ptr<Table> table = source->clone();
    const std::string& table_name = table->name;

    for (const auto& [override_name, override_table] : table_overrides) {
      if (override_name != table_name || !override_table) continue;
      for (const auto& [field_name, field] : override_table->fields) {
        if (table->fields.contains(field_name)) {
          // The override's field is cloned too, because the length rules below may change it and
          // the stored override must stay as configured.
          table->fields.set(field_name, field->clone());
          logger.info("Applied field override for '" + field_name + "' in table '" + table_name + "'");
        } else {
          table->fields.set(field_name, field->clone());
          logger.info("Added new field '" + field_name + "' to table '" + table_name + "' from override");
        }
      }
      // The key the override names is the created table's key, alone.
      if (const auto& key = override_table->primary_key_field_name; key && !key->empty()) {
        // Checked after the override's fields went in, so the key may be a field that the override
        // itself has just added.
        if (!table->fields.contains(*key)) {
          throw ValueError("The override of table '" + table_name + "' names the primary key field '" + *key +
                           "', which the table does not have.");
        }
        // Every field's flag is rewritten, not just the new key's. If the source key is "id" and
        // the override names "code", "id" loses its flag and "code" gets it. Without a key in the
        // override, all flags stay as the source and the override fields brought them.
        for (const auto& [field_name, field] : table->fields) field->is_primary_key = field_name == *key;
        table->primary_key_field_name = *key;
        logger.info("Applied primary key override '" + *key + "' in table '" + table_name + "'");
      }
      // Only the first entry that matches and has a table is applied; a later entry under the same
      // name is ignored. An entry without a table does not count as that first one.
      break;
    }

    // The default must come before the conversion. With a default of 255 and a threshold of 1000,
    // a field of length 4000 is skipped here and loses its length below; in the reverse order it
    // would then be given 255. It also means a default of 2000 is first set and then converted, as
    // it exceeds 1000.
    if (default_string_max_length) {
      for (const auto& [field_name, field] : table->fields) {
        auto* text = dynamic_cast<StringField*>(field.get());
        // Fields that are not strings, and strings that already have a length, are left alone.
        if (text == nullptr || text->max_length) continue;
        text->set_max_length(default_string_max_length);
        logger.info("Applied default max_length (" + std::to_string(*default_string_max_length) +
                    ") to string field '" + field_name + "' in table '" + table_name + "'");
      }
    }

    if (convert_to_text_threshold) {
      for (const auto& [field_name, field] : table->fields) {
        auto* text = dynamic_cast<StringField*>(field.get());
        // The threshold itself still passes: with 1000, a length of 1000 is kept and 1001 is
        // converted. String fields without a length need no conversion.
        if (text == nullptr || !text->max_length || *text->max_length <= *convert_to_text_threshold) continue;
        // Copied before the length is cleared, since the log line below still needs it.
        const std::int64_t old_length = *text->max_length;
        text->set_max_length(std::nullopt);
        logger.info("Converted string field '" + field_name + "' in table '" + table_name + "' from VARCHAR(" +
                    std::to_string(old_length) + ") to TEXT (exceeded threshold " +
                    std::to_string(*convert_to_text_threshold) + ")");
      }
    }
    result.push_back(std::move(table));
  }
  return result;
}

// As the base part runs before the try, its exceptions are not turned into this step's error
// message.
ValueMap CreateTables::execute(Execution& execution, const ConnectionThreads* allocation) {
  (void)Step::execute(execution, allocation);
  const StepExecutionPtr record = step_execution(execution);
  Logging& log = execution.get_logger();

  try {
    record->set_progress(std::int64_t{5});
    record->set_progress_message("");
    const auto source = source_connection();
    if (!source) throw ValueError("Could not find source connection with ID '" + source_connection_id.value_or("") + "'.");
    const auto target = target_connection();
    if (!target) throw ValueError("Could not find target connection with ID '" + target_connection_id.value_or("") + "'.");

    // Only a list that was never loaded is fetched. A loaded list is used as it is, even if it is
    // empty.
    if (!source->tables()) {
      record->set_activity_message("Fetching available tables from '" + source->name + "'...");
      source->fetch_tables();
    }
    execution.stop_check();

    std::vector<std::shared_ptr<Table>> collected;
    // The result follows the order of the source's list, not that of the selected names. Selected
    // names the source lacks simply find no match and raise no error.
    for (const auto& [key, table] : source->tables().value_or(adaptors::TableMap{})) {
      if (contains(table_names, table->name)) collected.push_back(table);
    }
    record->set_progress(std::int64_t{10});
    record->set_activity_message("Fetching field metadata for " + std::to_string(collected.size()) + " table(s)...");
    {
      // The loads run together, bounded by the source's own thread count;
      // the first failure in table order fails the step, the rest are
      // joined and dropped.
      AsyncTask<std::shared_ptr<Table>, bool> loads(
          [&source](std::shared_ptr<Table> table) {
            // The cache file is written once, after all loads.
            table->fetch(*source, false);
            return AsyncResponse<bool>{true};
          },
          collected, static_cast<int>(std::max<std::int64_t>(1, source->max_threads)),
          {.stop_check = execution.stop_check_fn(), .target_name = "field metadata"});
      // The results carry nothing of use; draining them waits for the loads, so that the field
      // metadata is complete before the tables are cloned.
      while (loads.next()) {
      }
    }
    // Saved ahead of the stop check, so a stop noticed right after the loads does not lose the
    // metadata just fetched.
    if (!collected.empty()) source->save_cache();
    execution.stop_check();
    record->set_progress(std::int64_t{20});

    // From here on the step uses the modified copies for creation, while the originals serve only
    // to tell which names the source holds.
    const std::vector<std::shared_ptr<Table>> modified = apply_schema_modifications(collected, log);
    for (const auto& table : modified) {
      // Collected from the field flags, so a composite key is logged with all its fields, and a
      // table without a key shows as "[]".
      std::vector<std::string> keys;
      for (const auto& [field_name, field] : table->fields) {
        if (field->is_primary_key) keys.push_back(field_name);
      }
      log.info("Prepared table '" + table->name + "' with primary key fields: " + name_list(keys));
    }

    if (!target->tables()) {
      record->set_activity_message("Fetching existing tables from '" + target->name + "'...");
      target->fetch_tables();
    }
    record->set_progress(std::int64_t{30});

    // Taken before anything is created: the split into new and existing names below has to
    // describe the target as it was before this step touched it.
    const adaptors::TableMap target_tables = target->tables().value_or(adaptors::TableMap{});
    std::vector<std::string> existing_tables;
    for (const auto& [key, table] : target_tables) {
      if (contains(table_names, key)) existing_tables.push_back(key);
    }
    // Only tables the source holds can be created: a selected name the
    // source lacks is neither created nor reported as created.
    std::vector<std::string> new_tables;
    // Sorts the selected names for the report. With a, b and c selected, a and b in the source and
    // a already in the target, only b becomes new; a was listed as existing above, and c appears
    // in neither list.
    for (const auto& name : table_names) {
      bool held = false;
      for (const auto& [key, table] : target_tables) held = held || key == name;
      bool in_source = false;
      for (const auto& table : collected) in_source = in_source || table->name == name;
      if (held || !in_source) continue;
      // A database table the list leaves out is still there: it is left
      // alone, so it is not reported as created.
      auto* db = dynamic_cast<adaptors::database::DatabaseConnection*>(target.get());
      // Asked only of database targets; for other kinds the table list alone decides.
      if (db != nullptr && db->holds_table(name)) {
        existing_tables.push_back(name);
      } else {
        new_tables.push_back(name);
      }
    }

    // The last check before the target is written to, so a stop seen up to here leaves it without
    // new tables.
    execution.stop_check();
    record->set_activity_message("Creating " + std::to_string(new_tables.size()) + " table(s)...");
    // Receives every modified table, including those the target already holds; the list of new
    // names serves the messages only and does not limit what is passed.
    target->create_tables(modified, std::nullopt, &log, preserve_source_primary_key);
    // Logged only once the call has returned, so a creation that throws is never reported as done.
    log.info("Created " + std::to_string(new_tables.size()) + " table(s): " + name_list(new_tables));
    log.info(std::to_string(existing_tables.size()) + " table(s) already exist: " + name_list(existing_tables));
    record->set_progress(std::int64_t{90});

    // For one new table b and one existing table a, the message reads "Created 1 table(s): 'b'",
    // then on a second line "1 table(s) already exist: 'a'".
    std::string message = new_tables.empty()
                              ? std::string("No new tables created.")
                              : "Created " + std::to_string(new_tables.size()) + " table(s): " + quoted_names(new_tables);
    if (!existing_tables.empty()) {
      message += "\n" + std::to_string(existing_tables.size()) + " table(s) already exist: " +
                 quoted_names(existing_tables);
    }
    record->set_progress_message(message);
    // A stop seen here skips the attachment table and is recorded as an error, but the tables made
    // above stay, since the handler undoes nothing.
    execution.stop_check();

    if (create_attachment_table) {
      // Must be read before the table is made, as afterwards the answer could no longer tell a new
      // table from an old one. The creating call runs in both cases; this value only chooses the
      // messages.
      const bool existed = has_attachment_table(*target);
      if (!existed) record->set_activity_message("Creating attachment table...");
      make_attachment_table(*target, log);
      const std::string line = existed ? "Attachment table already exists." : "Created attachment table.";
      log.info(line);
      // Appended to the message set above, so the summary of created and existing tables stays
      // visible.
      record->set_progress_message(record->progress_message() + "\n" + line);
    }
    record->set_progress(std::int64_t{100});
  } catch (const std::exception& e) {
    // Progress is not reset on failure: the record keeps the last value reached, for instance 30
    // when creating the tables throws.
    log.info(failure_trace(e));
    const std::string message = std::string("Error creating tables: ") + e.what();
    log.error(message);
    record->set_error_message(message);
  }
  return {};
}

}  // namespace vx::projects
