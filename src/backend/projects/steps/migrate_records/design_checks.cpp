// What a Migrate Records step answers without running: whether its stored
// configuration can run, the input variables it uses and the connections
// it works with.
#include <set>

#include "backend/adaptors/connection.hpp"
#include "backend/filter/query.hpp"
#include "backend/projects/procedure.hpp"
#include "backend/projects/steps/migrate_records/migrate_records.hpp"
#include "backend/projects/steps/script_runner.hpp"

namespace vx::projects {

bool MigrateRecords::validate() {
  // Every call starts afresh, so a second call reports the same findings,
  // never doubled ones.
  invalid_reasons.clear();
  valid = true;
  auto add = [this](std::string reason) {
    invalid_reasons.push_back(std::move(reason));
    valid = false;
  };
  if (!source_connection()) {
    add("No source connection specified.");
  } else if (!source_table_name) {
    add("No source table specified.");
  }
  if (!target_connection()) {
    add("No target connection specified.");
  } else if (!target_table_name) {
    add("No target table specified.");
  }
  for (const auto& variable : mapping_variable_mappings) {
    try {
      (void)variable->nested_dependencies(*this);
    } catch (const ValueError&) {
      add("Circular dependency detected in mapping variable '" + variable->name + "'.");
    }
  }
  if (!ordered_mapping_variables) add("Unexpected circular dependency detected in mapping variables.");
  std::set<MigrateRecordsScriptType> seen_types;
  for (const auto& script : options.migrate_records_scripts) {
    if (seen_types.count(script.script_type) != 0) {
      add("Duplicate script timing '" + std::string(script_type_value(script.script_type)) +
          "': only one script per timing is permitted.");
    }
    seen_types.insert(script.script_type);
  }
  return valid;
}

VariableSet MigrateRecords::uses_variables() const {
  VariableSet used;
  for (const auto& [target, mapping] : field_mappings) {
    if (mapping) used.merge(mapping->uses_variables(*this));
  }
  for (const auto& variable : mapping_variable_mappings) {
    if (variable->field_mapping) used.merge(variable->field_mapping->uses_variables(*this));
  }
  const VariableList& inputs = *Step::input_variables;
  if (options.query) used.merge(options.query->uses_variables(inputs));
  std::set<std::string> script_refs;
  for (const auto& script : options.migrate_records_scripts) {
    const std::set<std::string> names = steps::scan_input_references(script.script);
    script_refs.insert(names.begin(), names.end());
  }
  if (script_refs.empty()) return used;
  for (const auto& variable : inputs) {
    if (script_refs.count(variable->name) != 0) used.insert(variable);
  }
  return used;
}

ConnectionSet MigrateRecords::connection_usage(bool heavy_only, ProcedureIdSet* visited) const {
  // Every connection of the step itself moves records in bulk, so
  // `heavy_only` leaves none of them out; it only travels on to the record
  // update procedure, whose steps may use theirs lightly.
  ConnectionSet used;
  if (auto c = source_connection()) used.insert(c);
  if (auto c = target_connection()) used.insert(c);
  for (const auto& lookup : step_lookups) {
    if (auto c = lookup->connection()) used.insert(c);
  }
  if (const auto procedure = record_update_procedure()) used.merge(procedure->connection_usage(heavy_only, visited));
  return used;
}

}  // namespace vx::projects
