// GCC 12 reports the list index of a read location (a std::variant of text
// and index) as maybe-uninitialized once the model kit's list reader is
// inlined here; it is always set. The report is tied to the standard
// headers, so it is silenced for this file before they are read.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "backend/projects/steps/migrate_records/mapping_variable.hpp"

#include <algorithm>

#include "backend/core/errors.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/projects/steps/field_mappings/data_type_codec.hpp"
#include "backend/projects/steps/migrate_records/migrate_records.hpp"
#include "backend/util/utils.hpp"

namespace vx::projects {

namespace {

// Older files hold a mapping variable's mapping without a kind; it loads as
// no mapping instead of failing. A null mapping is no mapping too.
void upgrade_stored_form(ValueMap& m) {
  const Value* fm = m.find("field_mapping");
  if (fm == nullptr) return;
  bool kindless = fm->is_none();
  if (fm->is_map()) {
    const Value* tag = fm->as_map().find("type_name");
    kindless = tag == nullptr || tag->is_none();
  }
  if (kindless) m.erase(Value("field_mapping"));
}

}  // namespace

MappingVariable::MappingVariable() : id(id_generator()) {}

const model::SchemaBase& MappingVariable::model_schema() {
  using M = MappingVariable;
  static const auto& schema = model::Schema<M>::define("MappingVariable")
      .field("id", &M::id).describe("The variable's id; a new one is made when it is left out.")
      .field("name", &M::name).describe("The name the mappings refer to the variable by.").required()
      .field("data_type", &M::data_type).describe("The type of the variable's value.").required()
      .field("field_mapping", &M::field_mapping).describe("The mapping that works out the variable's value for each record.")
      .version_key("mapping_variable_form")
      .upgrade(1, upgrade_stored_form);
  return schema;
}

NameSet MappingVariable::dependencies(const MigrateRecords& migrate_records) const {
  NameSet out;
  if (!field_mapping) return out;
  for (const auto& m : migrate_records.mapping_variable_mappings) {
    if (field_mapping->mapping_variable_is_used(m->name)) out.insert(m->name);
  }
  return out;
}

NameSet MappingVariable::nested_dependencies(const MigrateRecords& migrate_records) const {
  VariableMap variable_map;
  for (const auto& m : migrate_records.mapping_variable_mappings) variable_map[m->name] = m.get();
  std::vector<std::string> stack;
  return nested_walk(migrate_records, variable_map, stack);
}

NameSet MappingVariable::nested_walk(const MigrateRecords& migrate_records, const VariableMap& variable_map,
                                     std::vector<std::string>& stack) const {
  if (std::find(stack.begin(), stack.end(), name) != stack.end()) {
    throw ValueError("Circular dependency detected.");
  }
  stack.push_back(name);
  const NameSet direct = dependencies(migrate_records);
  NameSet out = direct;
  for (const auto& d : direct) {
    const auto found = variable_map.find(d);
    if (found == variable_map.end()) continue;
    const NameSet nested = found->second->nested_walk(migrate_records, variable_map, stack);
    out.insert(nested.begin(), nested.end());
  }
  stack.pop_back();
  return out;
}

}  // namespace vx::projects
