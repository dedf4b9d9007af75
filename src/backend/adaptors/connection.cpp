#include "backend/adaptors/connection.hpp"

#include "backend/core/errors.hpp"
#include "backend/data_model/table.hpp"

namespace vx::adaptors {

std::shared_ptr<Table> Connection::get_table_by_name(const std::string& table_name) const {
  if (tables) {
    for (const auto& [key, table] : *tables) {
      if (!table) continue;
      if (table->name == table_name || (table->id && *table->id == table_name)) return table;
    }
  }
  throw Error("No table with name or id '" + table_name + "' in connection '" + name + "'.");
}

}  // namespace vx::adaptors
