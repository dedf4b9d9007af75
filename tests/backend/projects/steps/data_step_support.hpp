/*
 * Builds a fresh setting for each data-step test around two projects: `project`, read from JSON,
 * owns the step under test, while `fake` holds the plain facts its run record is made from. SetUp
 * fills the global adaptor list, the connection helpers add to the global connection list, and
 * TearDown empties both. add_step ties the two projects together by the step's id and leaves the
 * record in `run`. The record and log helpers read `run`, so add_step has to come before them.
 */
#pragma once
// What the data-step tests share: a project whose procedure holds the step
// under test, a run record for it, the connection adaptors loaded (in
// memory, SQLite and other databases, CSV folders), connections registered
// where the step's project finds them, and the run's log rows.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/csv/adaptor.hpp"
#include "backend/adaptors/csv/connection.hpp"
#include "backend/adaptors/database/adaptor.hpp"
#include "backend/adaptors/database/connection.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/core/json.hpp"
#include "backend/formula/formula_expressions.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/procedure.hpp"
#include "backend/projects/project.hpp"
#include "backend/projects/steps/list.hpp"
#include "backend/projects/execution_support.hpp"
#include "support/database_params.hpp"
#include "support/in_memory_connection.hpp"
#include "support/temp_dir.hpp"

namespace vx::test {

// A variable of the named data type, with a value and a calculation.
inline projects::VariablePtr typed_variable(const std::string& name, const std::string& type, Value value = Value(),
                                            std::optional<std::string> calculation = std::nullopt) {
  projects::VariableInit init;
  init.name = name;
  init.data_type = projects::variable_type(type);
  init.value = std::move(value);
  init.calculation = std::move(calculation);
  return projects::Variable::make(std::move(init));
}

class DataStepTest : public ::testing::Test {
 protected:
  // The adaptor and connection lists are global, so they are cleared before filling as well as in
  // TearDown; entries left by other code in the same process would otherwise be visible to the
  // step.
  void SetUp() override {
    formula::install_formula_expressions();
    adaptors::ADAPTORS.clear();
    adaptors::CONNECTIONS.clear();
    memory_adaptor = InMemoryAdaptor::make("Database Adaptor", "Memory DB");
    memory_adaptor->id = "memory-adaptor";
    adaptors::ADAPTORS.append(memory_adaptor);
    db_adaptor = std::make_shared<adaptors::database::DatabaseAdaptor>();
    adaptors::ADAPTORS.append(db_adaptor);
    csv_adaptor = std::make_shared<adaptors::csv::CSVAdaptor>();
    adaptors::ADAPTORS.append(csv_adaptor);
    // Procedure p1 is the single entry of the array, which is why add_step can reach it as
    // procedures[0].
    project = projects::Project::from_json(
        R"({"path": ")" + (dir.path() / "P").string() + R"(", "procedures": [{"id": "p1", "name": "Main"}]})", {});
    // Must be set before add_step: FakeProject::add_procedure works out the executions folder from
    // `path` at the time of the call.
    fake->path = dir.path() / "Orders";
  }
  void TearDown() override {
    // database_connection enters each connection once and a test may enter it again, so exit is
    // repeated until the depth is 0. This happens while `dir`, which holds the SQLite files, still
    // exists, because members are destroyed after TearDown.
    for (const auto& c : database_connections) {
      while (c->depth() > 0) c->exit(nullptr);
    }
    adaptors::CONNECTIONS.clear();
    adaptors::ADAPTORS.clear();
  }

  // Reads `text` as a step of kind K, puts it in the procedure and gives it
  // a run record.
  template <class K>
  std::shared_ptr<K> add_step(const std::string& text) {
    // The cast gives null when the JSON describes another kind; throwing here stops the test with
    // a clear message instead of a null dereference below.
    auto step = std::dynamic_pointer_cast<K>(projects::read_step(json::parse(text)));
    if (!step) throw RuntimeError("not read as the expected kind");
    step->procedure = project->procedures[0].get();
    project->procedures[0]->add_step(step, false);
    // For a step with id "s1" this adds procedure "proc-s1", named "Run s1", whose runs go to
    // "Orders/executions/Run s1" in the temporary folder. Its one step entry repeats the real
    // step's id and type name, the pair record_of searches by.
    fake->add_procedure("proc-" + step->id, "Run " + step->id,
                        {{step->id, std::string(step->type_name()), step->identifier, true}});
    // A further add_step call replaces `run`, so the record and log helpers then see the newest
    // step's run.
    run = projects::Execution::create(
        {.project = fake, .procedure_id = "proc-" + step->id, .execution_name = "E-" + step->id});
    return step;
  }

  [[nodiscard]] projects::StepExecutionPtr record_of(const projects::Step& step) const {
    return run->find_step_execution(step.id, step.type_name());
  }
  // The run log's messages at `level` or above, in order.
  [[nodiscard]] std::vector<std::string> log_messages(LogLevel level = LogLevel::INFO) const {
    std::vector<std::string> out;
    for (const auto& row : run->get_logger().rows(level, std::nullopt, std::nullopt)) {
      // Rows without a message are left out, so positions in the result can differ from row
      // numbers in the log.
      if (row.message) out.push_back(*row.message);
    }
    return out;
  }
  // The whole message has to equal `text`; a part of it does not count. DEBUG messages are found
  // when `level` is lowered to DEBUG.
  [[nodiscard]] bool logged(const std::string& text, LogLevel level = LogLevel::INFO) const {
    for (const auto& m : log_messages(level)) {
      if (m == text) return true;
    }
    return false;
  }

  // Registered but not entered here, unlike the connections from database_connection.
  std::shared_ptr<InMemoryConnection> memory_connection(const std::string& name) {
    auto c = memory_adaptor->connect(name);
    adaptors::CONNECTIONS.append(c);
    return c;
  }
  // `file` is taken relative to the temporary folder, so two connections given the same file name
  // work on the same database.
  std::shared_ptr<adaptors::database::DatabaseConnection> sqlite_connection(const std::string& name,
                                                                            const std::string& file) {
    ValueMap details;
    details.set(Value("file_path"), Value((dir.path() / file).string()));
    return database_connection(name, "SQLITE", details);
  }
  std::shared_ptr<adaptors::database::DatabaseConnection> database_connection(const std::string& name,
                                                                              const std::string& db_type,
                                                                              const ValueMap& details) {
    adaptors::ConnectionParams p = ::vx::test::database_params("", name, db_type, details);
    p.erase(Value("id"));  // each connection gets a fresh id
    auto c = std::static_pointer_cast<adaptors::database::DatabaseConnection>(db_adaptor->make_connection(p));
    adaptors::CONNECTIONS.append(c);
    // Listed before enter() so that TearDown also covers a connection whose opening throws.
    database_connections.push_back(c);
    // Open, as a run opens the connections its steps use.
    c->enter();
    return c;
  }
  std::shared_ptr<adaptors::csv::CSVConnection> csv_connection(const std::string& name, const std::string& folder) {
    std::filesystem::create_directories(dir.path() / folder);
    ValueMap params;
    params.set(Value("name"), Value(name));
    params.set(Value("metadata_cache_enabled"), Value(false));
    params.set(Value("path"), Value((dir.path() / folder).string()));
    auto c = std::dynamic_pointer_cast<adaptors::csv::CSVConnection>(csv_adaptor->make_connection(params));
    adaptors::CONNECTIONS.append(c);
    return c;
  }
  // Runs SQL statements on a database connection, each committed at once.
  static void sql(adaptors::database::DatabaseConnection& c, const std::vector<std::string>& statements) {
    // One lease serves the whole list, so the statements run in order on the same connection. A
    // transaction still open at the end, for example after an explicit BEGIN, is committed; if a
    // statement throws, that commit is not reached.
    auto lease = c.engine()->connect();
    for (const auto& s : statements) lease->exec(s);
    if (lease->in_transaction()) lease->commit();
  }

  // Declared first because root_override's initializer calls dir.path(), and members are
  // initialized in declaration order. Destruction runs in reverse, so the folder outlives the
  // connections and projects held below.
  TempDir dir;
  adaptors::ConnectionsRootOverride root_override{dir.path() / "Connections"};
  std::shared_ptr<InMemoryAdaptor> memory_adaptor;
  std::shared_ptr<adaptors::database::DatabaseAdaptor> db_adaptor;
  std::shared_ptr<adaptors::csv::CSVAdaptor> csv_adaptor;
  std::vector<std::shared_ptr<adaptors::database::DatabaseConnection>> database_connections;
  std::shared_ptr<projects::Project> project;
  std::shared_ptr<FakeProject> fake = std::make_shared<FakeProject>();
  projects::ExecutionPtr run;
};

}  // namespace vx::test
