#pragma once
// The Migrate Records step: copies the records of one table of a source
// connection into one table of a target connection, building each target
// record through the step's mapping variables, field mappings and lookups.
//
// The step keeps ids and names only: its connections, tables and record
// update procedure are resolved through its project at every read (absent
// for a step outside a project). Construction reads the older stored forms
// and ends with the set-up: back-references of the lookups, field mappings
// and filters, the lookups' field lists, then the run orders of the mapping
// variables and field mappings (both never stored).
//
// Besides the step's own interface it is the owner the mapping kinds, the
// lookups and the filters ask about their step.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/filter/query.hpp"
#include "backend/lookup/lookup.hpp"
#include "backend/projects/steps/field_mappings/base.hpp"
#include "backend/projects/steps/field_matching.hpp"
#include "backend/projects/steps/migrate_records/mapping_variable.hpp"
#include "backend/projects/steps/migrate_records/options.hpp"
#include "backend/projects/steps/step.hpp"

namespace vx::projects {

using FieldMappingGroups = std::vector<std::vector<FieldMappingPtr>>;
using MappingVariableGroups = std::vector<std::vector<MappingVariablePtr>>;

class MigrateRecords final : public Step,
                             public MappingOwner,
                             public lookup::LookupStep,
                             public filter::QueryStep {
 public:
  static constexpr std::string_view TYPE_NAME = "Migrate Records";

  // --- stored fields, after the base's ---
  std::optional<std::string> source_connection_id;
  std::optional<std::string> target_connection_id;
  VariableList source_parameters;
  VariableList target_parameters;
  std::optional<std::string> source_table_name;
  std::optional<std::string> target_table_name;
  // Stored as "lookups" (older files: "related_records").
  std::vector<lookup::LookupPtr> step_lookups;
  // Target field name -> mapping, in stored order.
  std::vector<std::pair<std::string, FieldMappingPtr>> field_mappings;
  // Older files: "temporary_variable_mappings".
  std::vector<MappingVariablePtr> mapping_variable_mappings;
  MigrateRecordsOptions options;

  // --- computed by the set-up, never stored ---
  std::optional<MappingVariableGroups> ordered_mapping_variables;
  std::optional<FieldMappingGroups> ordered_field_mappings;

  // --- the run's tally, never stored ---
  // The records of this run's keyed writes that repeated a key an earlier
  // record of the same write had created, and the first such key; the run
  // warns of them once, at its end.
  std::int64_t repeated_key_records = 0;
  std::optional<std::string> first_repeated_key;
  // The key columns of this run's keyed writes that kept keys in another
  // form than the records gave them; the run warns of each once, at its end.
  std::vector<adaptors::KeyColumnForms> key_column_forms;

  [[nodiscard]] std::string_view type_name() const override { return TYPE_NAME; }
  [[nodiscard]] std::string_view class_name() const override { return "MigrateRecords"; }
  [[nodiscard]] std::string_view type_description() const override;

  // Back-references, the lookups' field lists and both orders. Runs at the
  // end of every construction from a stored object; a step built in code
  // calls it once its fields are set. A circular dependency between mapping
  // variables leaves `ordered_mapping_variables` absent with a reason in
  // `invalid_reasons`; other failures are thrown.
  void model_post_init();

  // --- derived values, resolved at every read ---
  [[nodiscard]] ConnectionPtr source_connection() const;
  [[nodiscard]] ConnectionPtr target_connection() const;
  [[nodiscard]] std::shared_ptr<Table> source_table() const override;
  [[nodiscard]] std::shared_ptr<Table> target_table() const;
  [[nodiscard]] std::shared_ptr<Procedure> record_update_procedure() const;
  // The field mappings in stored order, then those of the mapping variables
  // that have one.
  [[nodiscard]] std::vector<FieldMappingPtr> combined_field_mappings() const;
  // The input variables, then one new variable per source (target)
  // parameter; a parameter's formula sees the input variables only.
  [[nodiscard]] VariableList source_variables() const;
  [[nodiscard]] VariableList target_variables() const;

  // --- mapping variables and mapping order ---
  [[nodiscard]] bool mapping_variable_is_used(std::string_view variable_name) const;
  [[nodiscard]] bool temporary_variable_is_used(std::string_view variable_name) const {
    return mapping_variable_is_used(variable_name);
  }
  // Groups of mapping variables, each after every group holding something
  // it depends on; stored in `ordered_mapping_variables`. ValueError
  // "Circular dependency detected in mapping variable '<name>': <error>".
  MappingVariableGroups get_mapping_variable_order();
  MappingVariableGroups get_temporary_variable_order() { return get_mapping_variable_order(); }
  // Groups of field mappings by first fit; stored in `ordered_field_mappings`.
  FieldMappingGroups get_field_mapping_order();

  // --- design-time answers ---
  bool validate() override;
  [[nodiscard]] VariableSet uses_variables() const override;
  [[nodiscard]] ConnectionSet connection_usage(bool heavy_only = true,
                                               ProcedureIdSet* visited = nullptr) const override;
  [[nodiscard]] std::vector<std::string> correlation_target_fields(std::string_view correlation_id) const override;

  // --- table metadata ---
  // Fetches the table lists the connections lack, then both tables'
  // details (every call); each phase's two fetches run at once.
  void fetch_tables();
  [[nodiscard]] FieldMatchResponse match_fields(const std::vector<std::string>& target_field_names,
                                                std::string_view type_conversion = "compatible",
                                                double threshold = 80.0);

  // --- stages of a chunk's run, each in its own file ---
  // One per-chunk user script over the chunk's target records, in a child
  // process (chunk_script.cpp).
  void run_per_chunk_script(const std::string& script, std::int64_t timeout_seconds,
                            const std::vector<RecordPtr>& target_records, Execution& execution,
                            StepExecution& step_execution, std::int64_t chunk_index,
                            std::optional<std::int64_t> total_chunks);
  // Reads back a sample of the chunk's written records and compares them
  // with what was sent (sampling.cpp).
  void validate_sampling_target(const std::vector<RecordPtr>& target_records, Execution& execution,
                                StepExecution& step_execution);
  [[nodiscard]] static bool values_match(const Value& value1, const Value& value2, bool treat_null_as_empty = true);
  // Copies the attachments of the chunk's source records to their target
  // records (attachments.cpp).
  void migrate_attachments(const std::vector<RecordPtr>& target_records, StepExecution& step_execution,
                           Execution& execution, const ConnectionThreads* allocation);

  [[nodiscard]] Value to_value() const override;
  // The run (run.cpp): the source table's records, chunk by chunk, into the
  // target table; the output variables' values, or an empty map after a
  // failure, which is logged and set as the step's error message.
  ValueMap execute(Execution& execution, const ConnectionThreads* allocation) override;
  // One chunk of the run (chunk.cpp): builds its target records, then runs
  // the scripts, the keyed write, the sampling check, attachments, output
  // variables, correlation cache and record update procedure in turn.
  void migrate_chunk(const std::vector<RecordPtr>& source_records, Execution& execution,
                     StepExecution& step_execution, const ConnectionThreads* allocation, std::int64_t chunk_index,
                     std::optional<std::int64_t> total_chunks);

  // --- what mappings, lookups and filters ask of their step ---
  // Through a MigrateRecords, `input_variables` names this copy; the shared
  // list the procedure sets stays `Step::input_variables`.
  [[nodiscard]] std::vector<VariablePtr> input_variables() const override { return *Step::input_variables; }
  [[nodiscard]] Project* project() const override { return Step::project(); }
  [[nodiscard]] std::vector<lookup::LookupPtr> lookups() const override { return step_lookups; }
  [[nodiscard]] ConnectionPtr get_connection(const std::optional<std::string>& connection_id) const override;

  static const model::SchemaBase& model_schema();

 private:
  [[nodiscard]] VariableList side_variables(const VariableList& parameters) const;
};

}  // namespace vx::projects
