#pragma once
// Small fixtures for field-mapping tests: a stand-in owning step, tables and
// records, variables, a run log on a temporary file, and reading mappings.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/data_model/field_types.hpp"
#include "backend/data_model/record.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/projects/steps/field_mappings/base.hpp"
#include "backend/projects/steps/field_mappings/list.hpp"
#include "support/temp_dir.hpp"

namespace vx::projects::test {

// The owning step as the mappings see it.
class TestOwner final : public MappingOwner {
 public:
  std::vector<VariablePtr> variables;
  std::shared_ptr<Table> table;
  Project* in_project = nullptr;
  bool unreachable = false;  // the step belongs to no project

  std::vector<VariablePtr> input_variables() const override { return variables; }
  std::shared_ptr<Table> source_table() const override {
    if (unreachable) throw RuntimeError("The step belongs to no procedure of a project.");
    return table;
  }
  Project* project() const override { return in_project; }
};

// A table of the given fields (name, kind), keyed by "id" when it has one.
inline std::shared_ptr<Table> make_table(const std::string& name,
                                         const std::vector<std::pair<std::string, FieldKindId>>& fields) {
  auto t = std::make_shared<Table>(name);
  for (const auto& [field_name, kind] : fields) {
    auto f = FieldTypes::kind(kind).make();
    f->name = field_name;
    t->fields.set(field_name, std::move(f));
    if (field_name == "id") t->primary_key_field_name = "id";
  }
  return t;
}

inline std::shared_ptr<Table> string_table(const std::string& name, const std::vector<std::string>& fields) {
  std::vector<std::pair<std::string, FieldKindId>> typed;
  for (const auto& f : fields) typed.emplace_back(f, FieldKindId::String);
  return make_table(name, typed);
}

// A record of `table` holding exactly these entries, in this order.
inline RecordPtr make_record(const std::shared_ptr<Table>& table,
                             std::initializer_list<std::pair<const char*, Value>> entries) {
  RecordData data(table->record_layout());
  for (const auto& [k, v] : entries) data.set(k, v);
  RecordInit init;
  init.table = table;
  init.data = std::move(data);
  return Record::make(std::move(init));
}

inline VariablePtr make_variable(const std::string& name, Value value, const char* type = "other") {
  VariableInit init;
  init.name = name;
  init.data_type = variable_type(type);
  init.value = std::move(value);
  return Variable::make(std::move(init));
}

// A run log at DEBUG level in a fresh folder.
class RunLog {
 public:
  RunLog() : log_((dir_ / "execution.log").string(), LogLevel::DEBUG) {}
  Logging& log() { return log_; }
  // "LEVEL message" per row, oldest first.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& row : log_.rows(LogLevel::DEBUG, std::nullopt, std::nullopt))
      out.push_back(row.log_level.value_or("") + " " + row.message.value_or(""));
    return out;
  }

 private:
  vx::test::TempDir dir_;
  Logging log_;
};

// Applies `mapping` with one variable list per record (empty unless given).
struct Chunk {
  std::vector<RecordPtr> records;
  std::vector<VariableList> variables;
  VariableList procedure_variables;
  int stop_checks = 0;
  std::function<void()> on_stop_check;

  FieldMappingResponses apply(const FieldMapping& mapping, Logging* logger) {
    if (variables.empty()) variables.resize(records.size());
    ApplyContext context;
    context.variables = &variables;
    context.procedure_variables = &procedure_variables;
    context.logger = logger;
    context.stop_check = [this] {
      ++stop_checks;
      if (on_stop_check) on_stop_check();
    };
    return mapping.apply(records, context);
  }
};

inline FieldMappingPtr read_mapping(std::string_view json_text) { return read_field_mapping(json::parse(json_text)); }

template <class Kind>
std::shared_ptr<Kind> read_as(std::string_view json_text) {
  auto mapping = std::dynamic_pointer_cast<Kind>(read_mapping(json_text));
  if (!mapping) throw TypeError("not the expected kind");
  return mapping;
}

inline std::string dump(const Value& v) { return json::dump(v); }

}  // namespace vx::projects::test
