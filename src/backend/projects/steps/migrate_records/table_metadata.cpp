// The metadata of a Migrate Records step's two tables: fetching what the
// connections lack, and proposing source fields for target fields by name.
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "backend/adaptors/connection.hpp"
#include "backend/data_model/data_types.hpp"
#include "backend/data_model/table.hpp"
#include "backend/projects/steps/migrate_records/migrate_records.hpp"

namespace vx::projects {

namespace {

// Runs the fetches of one phase at once (the first on a thread of its own,
// the second here) and waits for both. The first failure is raised only
// once the other fetch has ended, so nothing goes on writing a table map
// behind the caller's back. Two fetches through one connection run one
// after the other: a connection's metadata session serves one caller.
void run_phase(std::vector<std::function<void()>> fetches, bool at_once) {
  if (fetches.empty()) return;
  std::mutex guard;
  std::exception_ptr first;
  auto run = [&](const std::function<void()>& fetch) {
    try {
      fetch();
    } catch (...) {
      const std::lock_guard<std::mutex> lock(guard);
      if (!first) first = std::current_exception();
    }
  };
  if (fetches.size() == 1 || !at_once) {
    for (const auto& fetch : fetches) run(fetch);
  } else {
    std::thread other(run, std::cref(fetches.front()));
    for (std::size_t i = 1; i < fetches.size(); ++i) run(fetches[i]);
    other.join();
  }
  if (first) std::rethrow_exception(first);
}

FieldTypeList field_types(const std::shared_ptr<Table>& table) {
  FieldTypeList out;
  if (!table) return out;
  const DataType* fallback = &DataTypes::String();
  for (const auto& [key, field] : table->fields) {
    const DataType* type = DataTypes::fetch_by_field_class(field->kind().id, fallback);
    out.emplace_back(field->name, std::string(type->name()));
  }
  return out;
}

}  // namespace

void MigrateRecords::fetch_tables() {
  const ConnectionPtr source = source_connection();
  const ConnectionPtr target = target_connection();
  const bool at_once = !source || !target || source->id != target->id;
  // Table lists first: the tables of the second phase are looked up in them.
  std::vector<std::function<void()>> lists;
  for (const ConnectionPtr& connection : {source, target}) {
    if (connection && !connection->tables_loaded()) lists.emplace_back([connection] { connection->fetch_tables(false); });
  }
  run_phase(std::move(lists), at_once);

  // Details on every call, whether or not the table already holds fields.
  std::vector<std::function<void()>> details;
  const std::pair<ConnectionPtr, std::shared_ptr<Table>> sides[] = {{source_connection(), source_table()},
                                                                   {target_connection(), target_table()}};
  // Plain copies, not structured bindings: clang 14 cannot capture those.
  for (const auto& side : sides) {
    ConnectionPtr connection = side.first;
    std::shared_ptr<Table> table = side.second;
    if (connection && table) details.emplace_back([connection, table] { table->fetch(*connection, true); });
  }
  run_phase(std::move(details), at_once);
}

FieldMatchResponse MigrateRecords::match_fields(const std::vector<std::string>& target_field_names,
                                                std::string_view type_conversion, double threshold) {
  fetch_tables();
  return projects::match_fields(field_types(source_table()), field_types(target_table()), target_field_names,
                                type_conversion, threshold);
}

}  // namespace vx::projects
