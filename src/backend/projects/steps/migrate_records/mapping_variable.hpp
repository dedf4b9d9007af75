#pragma once
// A mapping variable of a Migrate Records step: a named, typed value that
// its own field mapping computes for each source record before the step's
// field mappings run; later mappings refer to it by name. This header also
// holds the dependency walk between mapping variables that the step's
// mapping order and validation rely on.
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend/core/model.hpp"
#include "backend/projects/steps/field_mappings/base.hpp"

namespace vx {
class DataType;
}  // namespace vx

namespace vx::projects {

class MigrateRecords;
struct MappingVariable;
using MappingVariablePtr = std::shared_ptr<MappingVariable>;
// Variable names.
using NameSet = std::set<std::string>;

struct MappingVariable {
  std::string id;  // a new identifier unless stored
  std::string name;
  const DataType* data_type = nullptr;  // required when read
  // None when stored without a kind (older files): computes nothing and
  // depends on nothing.
  FieldMappingPtr field_mapping;

  MappingVariable();

  // The names of the step's mapping variables that the field mapping uses
  // directly (its own name included when it uses it).
  [[nodiscard]] NameSet dependencies(const MigrateRecords& migrate_records) const;
  // Every mapping variable this one depends on, directly or through others.
  // ValueError "Circular dependency detected." when a variable is met again
  // on its own chain.
  [[nodiscard]] NameSet nested_dependencies(const MigrateRecords& migrate_records) const;

  static const model::SchemaBase& model_schema();

 private:
  using VariableMap = std::unordered_map<std::string, const MappingVariable*>;
  [[nodiscard]] NameSet nested_walk(const MigrateRecords& migrate_records, const VariableMap& variable_map,
                                    std::vector<std::string>& stack) const;
};

// The former name of the type.
using TemporaryVariable = MappingVariable;

}  // namespace vx::projects
