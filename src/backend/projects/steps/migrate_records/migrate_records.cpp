// GCC 12 reports the list index of a read location (a std::variant of text
// and index) as maybe-uninitialized once the model kit's list reader is
// inlined here; it is always set. The report is tied to the standard
// headers, so it is silenced for this file before they are read.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "backend/projects/steps/migrate_records/migrate_records.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "backend/core/errors.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/data_model/table.hpp"
#include "backend/formula/expression.hpp"
#include "backend/projects/procedure.hpp"
#include "backend/projects/project.hpp"
#include "backend/projects/steps/field_mappings/formula.hpp"
#include "backend/projects/steps/field_mappings/id.hpp"
#include "backend/projects/steps/field_mappings/lookup.hpp"
#include "backend/projects/steps/list.hpp"
#include "backend/python/gil.hpp"

namespace vx::projects {

namespace {

// Older stored forms, rewritten before the fields are read: mappings
// without a kind are dropped (in place, the others keep their order), and
// parameters stored as an object (the old map form) are dropped too.
void upgrade_stored_form(ValueMap& m) {
  if (Value* fm = m.find("field_mappings"); fm != nullptr && fm->is_map()) {
    Value kept = Value::map();
    for (const auto& [target, mapping] : fm->as_map()) {
      if (mapping.is_map()) {
        const Value* tag = mapping.as_map().find("type_name");
        if (tag == nullptr || tag->is_none()) continue;
      }
      // Anything but an object stays, and reading refuses it.
      kept.as_map().set(target, mapping);
    }
    *fm = std::move(kept);
  }
  for (const char* key : {"source_parameters", "target_parameters"}) {
    if (Value* p = m.find(key); p != nullptr && p->is_map()) *p = Value::list();
  }
}

std::shared_ptr<Table> table_in(const ConnectionPtr& connection, const std::optional<std::string>& table_name) {
  if (!connection || !table_name || table_name->empty()) return nullptr;
  const auto tables = connection->tables();
  if (!tables || tables->empty()) return nullptr;
  for (const auto& [name, table] : *tables) {
    if (name == *table_name) return table;
  }
  return nullptr;
}

// A mapping's answer when it is asked about a mapping variable without a
// mapping: the same as about a mapping that is no lookup (no kind treats
// such a mapping specially), so a formula mapping stands in for it.
const FieldMapping& no_mapping() {
  static const FormulaMapping stand_in;
  return stand_in;
}

// Whether `member`, already in a group, lets `newcomer` join it. A member
// without a mapping computes nothing, so nothing it could share is at stake.
bool accepts(const FieldMappingPtr& member, const FieldMappingPtr& newcomer) {
  if (!member) return true;
  return member->can_run_concurrently_with(newcomer ? *newcomer : no_mapping());
}

}  // namespace

std::string_view MigrateRecords::type_description() const {
  return find_step_class(TYPE_NAME)->type_description;
}

const model::SchemaBase& MigrateRecords::model_schema() {
  using M = MigrateRecords;
  static const auto& schema = model::Schema<M>::define("MigrateRecords")
      .constant("type_name", Value(std::string(TYPE_NAME))).describe("The kind of step.")
      .inherit<Step>(Step::base_schema())
      .field("source_connection_id", &M::source_connection_id).describe("The id of the project's connection slot (in `connection_dict`) to read from.")
      .field("target_connection_id", &M::target_connection_id).describe("The id of the project's connection slot to write to.")
      .field("source_parameters", &M::source_parameters).describe("Values for the variables the source connection's operations take.")
      .field("target_parameters", &M::target_parameters).describe("Values for the variables the target connection's operations take.")
      .field("source_table_name", &M::source_table_name).describe("The table of the source connection whose records are read.")
      .field("target_table_name", &M::target_table_name).describe("The table of the target connection the records are written to.")
      .field("lookups", &M::step_lookups).describe("The step's named lookups of related records, which its Lookup mappings use.").alias("related_records")
      .field("field_mappings", &M::field_mappings).describe("One mapping for each target field, by the target field's name: how the field's value is made from the source record.")
      .field("mapping_variable_mappings", &M::mapping_variable_mappings).describe("The step's mapping variables: values worked out for each record before its field mappings, which they may name.").alias("temporary_variable_mappings")
      .field("options", &M::options).describe("Which source records are read, how they are matched with the target's (`key_mapping`) and what is done with each.")
      // The hook's key is never stored, so the older forms are read on every
      // read.
      .version_key("migrate_records_form")
      .upgrade(1, upgrade_stored_form)
      // The set-up runs on the step just read, as for one built in code.
      .validate([](const M& read) -> std::optional<std::string> {
        try {
          const_cast<M&>(read).model_post_init();
        } catch (const ExecutionCancelled&) {
          throw;
        } catch (const Error& e) {
          return std::string(e.what());
        }
        return std::nullopt;
      });
  return schema;
}

Value MigrateRecords::to_value() const { return model_schema().write(this); }

void MigrateRecords::model_post_init() {
  if (options.query) {
    options.query->set_step(this);
    options.query->set_connection_id(source_connection_id);
  }
  const std::vector<FieldMappingPtr> combined = combined_field_mappings();
  for (const auto& lookup : step_lookups) {
    lookup->set_migrate_records_step(this);
    std::vector<std::string> fields;
    for (const auto& mapping : combined) {
      const auto* l = dynamic_cast<const LookupMapping*>(mapping.get());
      if (l == nullptr || l->lookup_id != lookup->id || !l->lookup_field || l->lookup_field->empty()) continue;
      if (std::find(fields.begin(), fields.end(), *l->lookup_field) == fields.end()) fields.push_back(*l->lookup_field);
    }
    lookup->fields = std::move(fields);
    if (lookup->query) lookup->query->set_step(this);
  }
  // Back-references before both orders: a lookup mapping answers whether it
  // may share a group through its lookup, which it finds through its step.
  for (const auto& [target, mapping] : field_mappings) {
    if (mapping) mapping->migrate_records = this;
  }
  for (const auto& variable : mapping_variable_mappings) {
    if (variable->field_mapping) variable->field_mapping->migrate_records = this;
  }
  try {
    (void)get_mapping_variable_order();
  } catch (const ValueError&) {
    ordered_mapping_variables.reset();
    invalid_reasons.emplace_back("Circular dependency detected in mapping variables.");
  }
  (void)get_field_mapping_order();
}

// ---- derived values ------------------------------------------------------------

ConnectionPtr MigrateRecords::get_connection(const std::optional<std::string>& connection_id) const {
  const Project* owner = Step::project();
  if (owner == nullptr) return nullptr;
  return owner->get_connection(connection_id.value_or(""), loaded_connections());
}

ConnectionPtr MigrateRecords::source_connection() const { return get_connection(source_connection_id); }

ConnectionPtr MigrateRecords::target_connection() const { return get_connection(target_connection_id); }

std::shared_ptr<Table> MigrateRecords::source_table() const { return table_in(source_connection(), source_table_name); }

std::shared_ptr<Table> MigrateRecords::target_table() const { return table_in(target_connection(), target_table_name); }

std::shared_ptr<Procedure> MigrateRecords::record_update_procedure() const {
  const Project* owner = Step::project();
  const auto& id = options.record_update_procedure_id;
  if (owner == nullptr || !id || id->empty()) return nullptr;
  return owner->get_procedure(*id);
}

std::vector<FieldMappingPtr> MigrateRecords::combined_field_mappings() const {
  std::vector<FieldMappingPtr> out;
  out.reserve(field_mappings.size() + mapping_variable_mappings.size());
  for (const auto& [target, mapping] : field_mappings) out.push_back(mapping);
  for (const auto& variable : mapping_variable_mappings) {
    if (variable->field_mapping) out.push_back(variable->field_mapping);
  }
  return out;
}

VariableList MigrateRecords::side_variables(const VariableList& parameters) const {
  const VariableList& inputs = *Step::input_variables;
  ValueMap values;
  for (const auto& v : inputs) values.set(Value(v->name), v->value);
  VariableList out = inputs;
  if (parameters.empty()) return out;
  python::Gil gil;
  for (const auto& p : parameters) {
    VariableInit init;
    init.name = p->name;
    init.data_type = p->data_type;
    init.calculation = p->calculation;
    init.value = p->calculation ? formula::Expression(*p->calculation).evaluate(nullptr, &values) : p->value;
    out.push_back(Variable::make(std::move(init)));
  }
  return out;
}

VariableList MigrateRecords::source_variables() const { return side_variables(source_parameters); }

VariableList MigrateRecords::target_variables() const { return side_variables(target_parameters); }

// ---- mapping variables and mapping order --------------------------------------------

bool MigrateRecords::mapping_variable_is_used(std::string_view variable_name) const {
  const bool known = std::any_of(mapping_variable_mappings.begin(), mapping_variable_mappings.end(),
                                 [&](const MappingVariablePtr& v) { return v->name == variable_name; });
  if (!known) return false;
  for (const auto& variable : mapping_variable_mappings) {
    if (variable->field_mapping && variable->field_mapping->mapping_variable_is_used(variable_name)) return true;
  }
  for (const auto& [target, mapping] : field_mappings) {
    if (mapping && mapping->mapping_variable_is_used(variable_name)) return true;
  }
  return false;
}

MappingVariableGroups MigrateRecords::get_mapping_variable_order() {
  MappingVariableGroups groups;
  // Per group: each member's name -> its full dependency set.
  std::vector<std::vector<std::pair<std::string, NameSet>>> group_dependencies;
  for (const auto& mv : mapping_variable_mappings) {
    NameSet needs;
    try {
      needs = mv->nested_dependencies(*this);
    } catch (const ValueError& e) {
      throw ValueError("Circular dependency detected in mapping variable '" + mv->name + "': " + e.what());
    }
    std::size_t earliest = 0;
    std::size_t latest = groups.size();
    for (std::size_t i = 0; i < groups.size(); ++i) {
      const bool holds_need = std::any_of(groups[i].begin(), groups[i].end(),
                                          [&](const MappingVariablePtr& m) { return needs.count(m->name) != 0; });
      if (holds_need) earliest = std::max(earliest, i + 1);
    }
    for (std::size_t i = 0; i < group_dependencies.size(); ++i) {
      const bool needs_mv = std::any_of(group_dependencies[i].begin(), group_dependencies[i].end(),
                                        [&](const auto& entry) { return entry.second.count(mv->name) != 0; });
      if (needs_mv) latest = std::min(latest, i);
    }
    bool placed = false;
    for (std::size_t i = earliest; i < latest && !placed; ++i) {
      const bool fits = std::all_of(groups[i].begin(), groups[i].end(), [&](const MappingVariablePtr& m) {
        return accepts(m->field_mapping, mv->field_mapping);
      });
      if (!fits) continue;
      groups[i].push_back(mv);
      group_dependencies[i].emplace_back(mv->name, needs);
      placed = true;
    }
    if (placed) continue;
    const auto at = static_cast<std::ptrdiff_t>(earliest);
    groups.insert(groups.begin() + at, std::vector<MappingVariablePtr>{mv});
    group_dependencies.insert(group_dependencies.begin() + at,
                              std::vector<std::pair<std::string, NameSet>>{{mv->name, needs}});
  }
  ordered_mapping_variables = groups;
  return groups;
}

FieldMappingGroups MigrateRecords::get_field_mapping_order() {
  FieldMappingGroups groups;
  for (const auto& entry : field_mappings) {
    // A plain reference, not a structured binding: clang 14 cannot capture
    // those in the lambda below.
    const FieldMappingPtr& fm = entry.second;
    if (!fm) continue;
    bool placed = false;
    for (auto& group : groups) {
      const bool fits = std::all_of(group.begin(), group.end(),
                                    [&](const FieldMappingPtr& m) { return m->can_run_concurrently_with(*fm); });
      if (!fits) continue;
      group.push_back(fm);
      placed = true;
      break;
    }
    if (!placed) groups.push_back({fm});
  }
  ordered_field_mappings = groups;
  return groups;
}

std::vector<std::string> MigrateRecords::correlation_target_fields(std::string_view correlation_id) const {
  return id_mapping_target_fields(combined_field_mappings(), correlation_id);
}

}  // namespace vx::projects
