/*
 * Gives a filter test a fresh table on a newly registered connection, and lets it compare logged
 * warnings or thrown errors as plain text. The connection registry, the formula function folders
 * and the logger outlive a single test, so SetUp clears the registry before adding to it, and
 * TearDown empties it and removes the formula functions again. Log rows stay in place: a test
 * takes warning_count before the action and passes it to warnings_since afterwards.
 */
#pragma once
// A small world for the filter tests: one table of mixed field kinds on a
// loaded connection registered as "c1", records built from plain values,
// variables of any value, and the formula evaluator installed.
#include <gtest/gtest.h>

#include "support/in_memory_connection.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/adaptors/connection.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/core/errors.hpp"
#include "backend/data_model/field_types.hpp"
#include "backend/data_model/fields.hpp"
#include "backend/data_model/record.hpp"
#include "backend/data_model/table.hpp"
#include "backend/filter/query.hpp"
#include "backend/formula/calls.hpp"
#include "backend/formula/formula_expressions.hpp"
#include "backend/formula/function_files_library.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/projects/variables.hpp"

namespace vx::filter::testing {

inline std::shared_ptr<Table> people_table(const std::string& name = "people") {
  auto t = std::make_shared<Table>(name);
  const std::pair<const char*, FieldKindId> fields[] = {
      {"id", FieldKindId::Integer}, {"status", FieldKindId::String}, {"age", FieldKindId::Integer},
      {"name", FieldKindId::String}, {"joined", FieldKindId::Date},   {"amount", FieldKindId::Numeric},
      {"extra", FieldKindId::Other}};
  for (const auto& [n, kind] : fields) {
    // A new field object for each entry, because the move below hands its ownership to the table.
    auto f = FieldTypes::kind(kind).make();
    f->name = n;
    t->fields.set(n, std::move(f));
  }
  t->primary_key_field_name = "id";
  return t;
}

inline RecordPtr record_of(const std::shared_ptr<Table>& table,
                           std::initializer_list<std::pair<const char*, Value>> values) {
  RecordInit init;
  init.table = table;
  for (const auto& [k, v] : values) init.data.set(k, v);
  return Record::make(std::move(init));
}

inline projects::VariablePtr var(const std::string& name, Value value) {
  projects::VariableInit init;
  init.name = name;
  init.data_type = projects::variable_type("other");
  init.value = std::move(value);
  return projects::Variable::make(std::move(init));
}

// `before` indexes the same unfiltered result that warning_count measures: with 3 rows earlier and
// 5 now, rows 3 and 4 are read. The exact level is tested after indexing, since filtering first
// would shift the positions. With no new rows the result is empty.
inline std::vector<std::string> warnings_since(std::size_t before) {
  std::vector<std::string> out;
  const auto rows = logger.get().rows(LogLevel::WARNING);
  for (std::size_t i = before; i < rows.size(); ++i) {
    if (rows[i].log_level == std::string("WARNING")) out.push_back(rows[i].message.value_or(""));
  }
  return out;
}
inline std::size_t warning_count() { return logger.get().rows(LogLevel::WARNING).size(); }

// "!Kind: message" of what `f` throws, or "ok".
template <class F>
std::string outcome_of(F&& f) {
  // Handlers are tried in order, so a ModelValidationError gets its fixed label before the general
  // branch can use kind(). An exception of an unrelated type passes through and fails the calling
  // test.
  try {
    f();
    return "ok";
  } catch (const vx::model::ModelValidationError& e) {
    return std::string("!ValidationError: ") + e.what();
  } catch (const vx::Error& e) {
    return std::string("!") + e.kind() + ": " + e.what();
  }
}

// The registered connection "c1" ("Conn One") with the people table loaded.
class FilterWorld : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { formula::install_formula_expressions(); }
  void SetUp() override {
    const std::filesystem::path functions = std::filesystem::path(VX_FIXTURES_DIR) / "formula_functions";
    formula::configure_function_folders(functions / "otb", functions / "custom");
    formula::install_formula_functions();
    adaptors::CONNECTIONS.clear();
    table = people_table();
    connection = vx::test::InMemoryConnection::bare("c1", "a1", "Conn One");
    // The key comes from the table's own name, so the two cannot drift apart if people_table is
    // given another name.
    connection->set_tables(adaptors::TableMap{{table->name, table}});
    adaptors::CONNECTIONS.append(connection);
  }
  void TearDown() override {
    adaptors::CONNECTIONS.clear();
    formula::remove_formula_functions();
  }

  std::shared_ptr<Table> table;
  std::shared_ptr<adaptors::Connection> connection;
};

}  // namespace vx::filter::testing
