#pragma once
// Building one chunk's target records in a Migrate Records run: the mapping
// variables are computed group after group, then the field mappings are
// applied group after group, each mapping once to the whole chunk (the
// formulas of a group together, record by record, each still answering at
// its own turn; the target records are assembled beside the first group's
// mappings). A record
// that a mapping fails or skips drops out and takes no further part; the
// custom validations then run over the built records, and the records whose
// source is still neither failed nor skipped are returned in chunk order.
//
// Everything the building reads from the step and its run is gathered once
// per chunk into a TargetBuildContext, so the building itself can be driven
// from a step in a run or from a test alike.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/projects/steps/field_mappings/base.hpp"
#include "backend/projects/steps/migrate_records/mapping_variable.hpp"

namespace vx {
class Field;
class Logging;
class Table;
}  // namespace vx

namespace vx::projects {

class Execution;
class MigrateRecords;
class StepExecution;
struct ValidationSettings;
using FieldMappingGroups = std::vector<std::vector<FieldMappingPtr>>;
using MappingVariableGroups = std::vector<std::vector<MappingVariablePtr>>;

struct TargetBuildContext {
  MappingVariableGroups mapping_variable_groups;
  FieldMappingGroups field_mapping_groups;
  // The step's field mappings' keys (target field names), in stored order:
  // every built record's data starts with exactly these keys, each None.
  std::vector<std::string> field_mapping_names;
  std::shared_ptr<Table> target_table;
  // The step's input variables, then the run's own.
  VariableList procedure_variables;
  const ValidationSettings* validation_settings = nullptr;  // none: no custom rules
  Logging* logger = nullptr;
  std::function<void()> stop_check;  // throws ExecutionCancelled
  Execution* execution = nullptr;
  StepExecution* step_execution = nullptr;  // activity message and validation results
  // Per-record debug entries are gathered only when the run's log level is
  // exactly DEBUG.
  bool capture_debug = false;
  // The next chunk's source records, where the run has them already and
  // may let the mappings read for them early (see ApplyContext).
  const std::vector<RecordPtr>* next_source_records = nullptr;
  const std::vector<RecordPtr>* after_next_source_records = nullptr;  // the chunk after that one
};

// The context of one chunk of `step` in `execution`. Throws RuntimeError when
// the step has no run order for its mapping variables (a circular
// dependency; such a step is invalid and never runs) or its field mappings.
[[nodiscard]] TargetBuildContext target_build_context(const MigrateRecords& step, Execution& execution,
                                                      StepExecution& step_execution);

// Applies one mapping to the chunk; one response per record. Sets the
// activity message first. Any failure, a stop seen inside the mapping
// included, is logged and thrown as RuntimeError "Error applying field
// mapping '<target_field>': <error>".
[[nodiscard]] FieldMappingResponses do_field_mapping(const FieldMapping& mapping,
                                                     const std::vector<RecordPtr>& source_records,
                                                     const std::vector<VariableList>& variables,
                                                     const TargetBuildContext& context);

// The chunk's target records, leaving behind the records that fail or are
// skipped. A stop seen between groups throws ExecutionCancelled; a mapping's
// failure propagates (see do_field_mapping) and no records are returned.
[[nodiscard]] std::vector<RecordPtr> build_target_records(const std::vector<RecordPtr>& source_records,
                                                          const TargetBuildContext& context);

// The records whose report is neither ERROR nor SKIPPED (no status yet
// counts as active), in order.
[[nodiscard]] std::vector<RecordPtr> filter_active(const std::vector<RecordPtr>& records);
// The same narrowing in place, keeping each record's entry of `lists`
// (aligned by position) with it.
void filter_active(std::vector<RecordPtr>& records, std::vector<VariableList>& lists);

// How a mapped value is stored into one target field: text is decoded by
// the field kind's data type (text it cannot decode stays text), a price
// becomes its amount for Numeric fields and its whole part for Integer
// fields. Resolved once per field; `coerce` is called per record.
class TargetFieldCoercion {
 public:
  explicit TargetFieldCoercion(const Field& field);
  [[nodiscard]] Value coerce(Value value) const;

 private:
  const DataType* text_type_ = nullptr;  // none: text stays as it is
  bool numeric_ = false;
  bool integer_ = false;
};

}  // namespace vx::projects
