// One chunk of a Migrate Records run: build, scripts, keyed write, sampling
// check, attachments, output variables, correlation cache and record update
// procedure.
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/adaptors/connection.hpp"
#include "backend/adaptors/database/connection.hpp"
#include "backend/adaptors/database/error_formatting.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/table.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/procedure.hpp"
#include "backend/projects/project.hpp"
#include "backend/projects/steps/call_procedure.hpp"
#include "backend/projects/steps/failure_trace.hpp"
#include "backend/projects/steps/migrate_records/chunk_pipeline.hpp"
#include "backend/projects/steps/migrate_records/migrate_records.hpp"
#include "backend/projects/steps/migrate_records/run_progress.hpp"
#include "backend/projects/steps/migrate_records/source_fields.hpp"
#include "backend/projects/steps/migrate_records/target_records.hpp"
#include "backend/projects/steps/migrate_records_report/debug_info.hpp"
#include "backend/projects/table_correlation/table_correlation.hpp"

namespace vx::projects {

namespace {

bool succeeded(const Record& record) {
  const auto& status = record.record_report().status;
  return status == RecordStatus::CREATED || status == RecordStatus::UPDATED;
}

// A record's value under `field`, None when it has no such entry.
Value data_value(const Record* record, const std::optional<std::string>& field) {
  if (record == nullptr || !field) return Value();
  const Value* v = record->data().find(*field);
  return v != nullptr ? *v : Value();
}

enum class OutputKind { SourceIds, TargetIds, IdDict, CustomDict, Attribute };

// One output variable, resolved once per chunk.
struct OutputSlot {
  VariablePtr variable;
  std::string calculation;
  OutputKind kind = OutputKind::Attribute;
  std::optional<std::pair<std::string, std::string>> custom;  // CustomDict: (source field, target field)
};

std::vector<OutputSlot> output_slots(const VariableList& variables) {
  std::vector<OutputSlot> out;
  out.reserve(variables.size());
  for (const auto& variable : variables) {
    OutputSlot slot;
    slot.variable = variable;
    slot.calculation = variable->calculation.value_or("None");
    const std::string& c = slot.calculation;
    if (c == "__source_ids__") {
      slot.kind = OutputKind::SourceIds;
    } else if (c == "__target_ids__") {
      slot.kind = OutputKind::TargetIds;
    } else if (c == "__id_dict__") {
      slot.kind = OutputKind::IdDict;
    } else if (c.starts_with("__custom_dict__")) {
      slot.kind = OutputKind::CustomDict;
      slot.custom = custom_dict_fields(c);
    }
    out.push_back(std::move(slot));
  }
  return out;
}

// The variable's container, made anew when it holds none of the right kind
// (a value set by something other than the run).
ValueList& list_of(Variable& variable) {
  if (!variable.value.is_list()) variable.value = Value::list();
  return variable.value.as_list();
}
ValueMap& map_of(Variable& variable) {
  if (!variable.value.is_map()) variable.value = Value::map();
  return variable.value.as_map();
}

}  // namespace

std::vector<RecordPtr> build_chunk(const MigrateRecords& step, const std::vector<RecordPtr>& source_records,
                                   const TargetBuildContext& context) {
  const auto source_table = step.source_table();
  context.logger->info("Fetched " + std::to_string(source_records.size()) + " records from '" +
                       (source_table ? source_table->name : std::string()) + "'. Building target records...");
  context.logger->flush();
  std::vector<RecordPtr> target_records = build_target_records(source_records, context);
  if (context.stop_check) context.stop_check();
  return target_records;
}

void MigrateRecords::migrate_chunk(const std::vector<RecordPtr>& source_records, Execution& execution,
                                   StepExecution& step_execution, const ConnectionThreads* allocation,
                                   std::int64_t chunk_index, std::optional<std::int64_t> total_chunks) {
  const TargetBuildContext context = target_build_context(*this, execution, step_execution);
  std::vector<RecordPtr> target_records = build_chunk(*this, source_records, context);
  finish_chunk(*this, target_records, execution, step_execution, allocation, chunk_index, total_chunks);
}

void finish_chunk(MigrateRecords& step, std::vector<RecordPtr>& target_records, Execution& execution,
                  StepExecution& step_execution, const ConnectionThreads* allocation, std::int64_t chunk_index,
                  std::optional<std::int64_t> total_chunks) {
  Logging& log = execution.get_logger();
  const auto& options = step.options;

  // A later active script of a type replaces an earlier one.
  const MigrateRecordsScript* pre_insert_script = nullptr;
  const MigrateRecordsScript* post_insert_script = nullptr;
  for (const auto& script : options.migrate_records_scripts) {
    if (!script.is_active()) continue;
    if (script.script_type == MigrateRecordsScriptType::PER_CHUNK_PRE_INSERT) {
      pre_insert_script = &script;
    } else {
      post_insert_script = &script;
    }
  }

  if (pre_insert_script != nullptr) {
    step.run_per_chunk_script(pre_insert_script->script, pre_insert_script->timeout_seconds, target_records,
                              execution, step_execution, chunk_index, total_chunks);
    execution.stop_check();
  }

  const std::string n = std::to_string(target_records.size());
  std::string announcement;
  if (options.is_update_only()) {
    announcement = "Updating " + n + " records...";
  } else if (options.is_insert_only()) {
    announcement = "Inserting " + n + " records...";
  } else {
    announcement = "Inserting/updating " + n + " records...";
  }
  log.info(announcement);
  step_execution.set_activity_message(announcement);

  const ChunkProgress progress(chunk_index, total_chunks);
  if (progress.active()) {
    log.debug("Chunk percentage: " + py_float_repr(progress.chunk_percentage()));
    log.debug("Percentage complete: " + py_float_repr(progress.percentage_complete()));
  }

  const auto target_connection = step.target_connection();
  if (!target_connection) throw ValueError("The step has no target connection.");
  adaptors::OperationOptions write_options;
  write_options.variables = step.target_variables();
  for (auto& variable : execution.execution_variables()) write_options.variables.push_back(std::move(variable));
  write_options.logger = &log;
  write_options.stop_check = execution.stop_check_fn();
  if (progress.active()) {
    write_options.progress_fn = [&progress, &step_execution](int x) { progress.report(step_execution, x); };
  }
  if (allocation != nullptr && !allocation->empty()) {
    if (auto threads = allocation->get(*target_connection)) write_options.max_threads = static_cast<int>(*threads);
  }
  write_options.execution = &execution;
  adaptors::KeyRepeats repeats;
  write_options.key_repeats = &repeats;
  std::vector<adaptors::KeyColumnForms> key_forms;
  write_options.key_column_forms = &key_forms;
  log.flush();
  target_connection->upsert_with_key_mapping_actions(step.target_table(), target_records, options.key_mapping,
                                                     options.record_exists_action,
                                                     options.record_does_not_exist_action, write_options, true);
  step.repeated_key_records += repeats.records;
  if (!step.first_repeated_key) step.first_repeated_key = std::move(repeats.first_key);
  adaptors::add_key_column_forms(step.key_column_forms, key_forms);

  log.flush();
  log.info("Completed inserting/updating records.");
  step_execution.set_activity_message("Completed inserting/updating records.");

  if (post_insert_script != nullptr) {
    step.run_per_chunk_script(post_insert_script->script, post_insert_script->timeout_seconds, target_records,
                              execution, step_execution, chunk_index, total_chunks);
    execution.stop_check();
  }

  step.validate_sampling_target(target_records, execution, step_execution);

  if (options.migrate_attachments) {
    log.info("Migrating attachments...");
    step_execution.set_activity_message("Migrating attachments...");
    step.migrate_attachments(target_records, step_execution, execution, allocation);
  }

  // The written records, gathered when a stage below first reads them; a
  // run without output variables, correlation or update procedure reads
  // none. The stages before the last change no record's outcome, so the
  // list is the same whichever gathers it.
  std::optional<std::vector<RecordPtr>> written;
  const auto successful = [&]() -> const std::vector<RecordPtr>& {
    if (!written) {
      written.emplace();
      written->reserve(target_records.size());
      for (const auto& record : target_records) {
        if (succeeded(*record)) written->push_back(record);
      }
    }
    return *written;
  };

  // Output variables, with their debug entries at the DEBUG level.
  const auto source_table = step.source_table();
  const auto target_table = step.target_table();
  const std::optional<std::string> source_key = source_table ? source_table->primary_key_field_name : std::nullopt;
  const std::optional<std::string> target_key = target_table ? target_table->primary_key_field_name : std::nullopt;
  const std::vector<OutputSlot> slots = output_slots(step.output_variables);
  const bool debug = !slots.empty() && captures_debug_info(&execution);
  if (!slots.empty()) {
    const std::vector<RecordPtr>& outputs = successful();
    // Steps of a group run beside this one and read variable values.
    const ExecutionLock lock = execution.lock();
    for (const auto& target : outputs) {
      const RecordPtr source = target->source_record();
      std::vector<OutputVariableDebugEntry> entries;
      const auto entry = [&](const OutputSlot& slot, std::string text) {
        if (debug) entries.push_back({slot.variable->name, slot.calculation, std::move(text)});
      };
      for (const auto& slot : slots) {
        Variable& variable = *slot.variable;
        switch (slot.kind) {
          case OutputKind::SourceIds: {
            Value key = data_value(source.get(), source_key);
            entry(slot, py_str(key));
            list_of(variable).items.push_back(std::move(key));
            break;
          }
          case OutputKind::TargetIds: {
            Value key = data_value(target.get(), target_key);
            entry(slot, py_str(key));
            list_of(variable).items.push_back(std::move(key));
            break;
          }
          case OutputKind::IdDict: {
            Value from = data_value(source.get(), source_key);
            Value to = data_value(target.get(), target_key);
            entry(slot, py_str(from) + " -> " + py_str(to));
            map_of(variable).set(std::move(from), std::move(to));
            break;
          }
          case OutputKind::CustomDict: {
            if (!slot.custom) break;
            Value from = data_value(source.get(), slot.custom->first);
            Value to = data_value(target.get(), slot.custom->second);
            entry(slot, py_str(from) + " -> " + py_str(to));
            map_of(variable).set(std::move(from), std::move(to));
            break;
          }
          case OutputKind::Attribute: {
            const Value* found = target->context().find(slot.calculation);
            if (found == nullptr) found = target->data().find(slot.calculation);
            if (found == nullptr) {
              log.info("Failed to add value to '" + variable.name + "' - the record has no attribute '" +
                       slot.calculation + "'.");
              break;
            }
            entry(slot, py_str(*found));
            list_of(variable).items.push_back(*found);
            break;
          }
        }
      }
      if (!entries.empty()) {
        auto& info = target->record_report().debug_info;
        if (!info) info = std::make_shared<RecordDebugInfo>();
        info->output_variables = std::move(entries);
      }
    }
  }

  // The correlation cache holds light copies: no links, no attachments.
  if (options.save_correlation && options.correlation_id && !options.correlation_id->empty()) {
    const Project* project = step.project();
    const auto correlation = project != nullptr ? project->get_correlation(*options.correlation_id) : nullptr;
    if (correlation) {
      std::vector<std::pair<std::string, CorrelationTargets>> entries;
      entries.reserve(successful().size());
      for (const auto& target : successful()) {
        const RecordPtr source = target->source_record();
        const auto key = correlation_key(data_value(source.get(), source_key));
        if (!key) continue;  // a record without a key has no entry anywhere
        entries.emplace_back(*key, std::vector<RecordPtr>{target->lighten()});
      }
      correlation->cache.set_all(std::move(entries));
    }
  }
  log.flush();

  const auto procedure = step.record_update_procedure();
  if (!procedure) return;  // the log was just flushed
  log.info("Running record update procedures...");
  for (const auto& target : successful()) {
    const RecordPtr source = target->source_record();
    if (source) {
      const auto& status = source->record_report().status;
      if (status == RecordStatus::ERROR || status == RecordStatus::SKIPPED) continue;
    }
    try {
      run_child_procedure(
          execution, *procedure,
          [&] {
            ValueMap values;
            values.set(Value("source_record_data"),
                       source ? Value(std::make_shared<ValueMap>(source->data().to_map())) : Value());
            values.set(Value("target_record_data"), Value(std::make_shared<ValueMap>(target->data().to_map())));
            return values;
          },
          true);
    } catch (const std::exception& e) {
      // A stop ends the stage: the records keep the outcomes they have.
      execution.stop_check();
      log.info(failure_trace(e));
      const std::string message = std::string("Error running update procedure: '") + e.what() + "'.";
      log.error(message);
      target->record_report().error(message);
    }
    log.flush();
    execution.stop_check();
  }
  log.info("Completed record update procedures.");
  log.flush();
}

void mark_unprocessed(const std::vector<RecordPtr>& source_records, const std::string& message) {
  for (const auto& source : source_records) {
    if (source->record_report().status) continue;
    const RecordPtr& target = source->target_record();
    if (target && target->record_report().status) continue;
    source->record_report().error(message);
  }
}

namespace {

// The connections the step writes to: its target and those of its record
// update procedure. Those that are databases commit after every chunk.
ConnectionSet written_connections(const MigrateRecords& step) {
  ConnectionSet written;
  if (auto target = step.target_connection()) written.insert(target);
  if (auto procedure = step.record_update_procedure()) written.merge(procedure->connection_usage(false));
  return written;
}

adaptors::database::DatabaseConnection* as_database(const ConnectionPtr& connection) {
  return dynamic_cast<adaptors::database::DatabaseConnection*>(connection.get());
}

}  // namespace

void commit_chunk(const MigrateRecords& step, const std::vector<RecordPtr>& source_records) {
  const ConnectionSet written = written_connections(step);
  try {
    for (const auto& connection : written) {
      if (auto* database = as_database(connection)) database->commit();
    }
  } catch (const std::exception& e) {
    const std::string message = adaptors::database::error_without_statement(e);
    for (const auto& source : source_records) {
      const RecordPtr& target = source->target_record();
      if (target && succeeded(*target)) target->record_report().error(message);
    }
    throw;
  }
}

void roll_back_chunk(const MigrateRecords& step) {
  for (const auto& connection : written_connections(step)) {
    if (auto* database = as_database(connection)) database->rollback();
  }
}

}  // namespace vx::projects
