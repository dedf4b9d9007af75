#pragma once
// Small helpers for the Migrate Records step tests: reading a step from
// JSON text, the golden fixtures, and building mappings and mapping
// variables in code.
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "backend/core/json.hpp"
#include "backend/core/model.hpp"
#include "backend/projects/steps/field_mappings/list.hpp"
#include "backend/projects/steps/list.hpp"
#include "backend/projects/steps/migrate_records/migrate_records.hpp"
#include "backend/projects/variables.hpp"

namespace vx::test {

inline std::shared_ptr<projects::MigrateRecords> read_migrate_records(const std::string& text) {
  auto step = std::dynamic_pointer_cast<projects::MigrateRecords>(projects::read_step(json::parse(text)));
  if (!step) throw RuntimeError("not read as a Migrate Records step");
  return step;
}

inline projects::VariablePtr input_variable(const std::string& name, const char* type = "string",
                                           Value value = Value()) {
  projects::VariableInit init;
  init.name = name;
  init.data_type = projects::variable_type(type);
  init.value = std::move(value);
  return projects::Variable::make(std::move(init));
}

inline std::string migrate_records_fixture(const std::string& name) {
  std::ifstream in(std::string(VX_FIXTURES_DIR) + "/projects/steps/migrate_records/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// As project.json holds it: indent 4, non-ASCII as itself.
inline std::string project_style(const Value& v) {
  json::WriteOptions options;
  options.indent = 4;
  options.ensure_ascii = false;
  return json::dump(v, options);
}

// The dotted locations of the issues a failed read reports.
inline std::vector<std::string> issue_locations(const std::string& text) {
  try {
    (void)projects::read_step(json::parse(text));
  } catch (const model::ModelValidationError& e) {
    std::vector<std::string> out;
    for (const auto& issue : e.issues()) out.push_back(issue.loc_text());
    return out;
  }
  return {};
}

}  // namespace vx::test
