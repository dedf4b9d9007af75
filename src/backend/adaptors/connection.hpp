#pragma once
// The connection as the registry and the filters see it. Deliberately
// minimal: its identifier, its adaptor's identifier, its name (the name of
// its stored folder) and its tables once fetched. The full connection
// interface replaces this struct; keep the fields.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vx {
class Table;
}  // namespace vx

namespace vx::adaptors {

// Table name to table, in the connection's order.
using TableMap = std::vector<std::pair<std::string, std::shared_ptr<Table>>>;

struct Connection {
  std::string id;
  std::string adaptor_id;
  std::string name;
  // None (or empty) until the connection's tables have been fetched; never
  // written with the connection.
  std::optional<TableMap> tables;

  Connection() = default;
  Connection(std::string connection_id, std::string adaptor, std::string connection_name)
      : id(std::move(connection_id)), adaptor_id(std::move(adaptor)), name(std::move(connection_name)) {}
  virtual ~Connection() = default;

  [[nodiscard]] bool tables_loaded() const noexcept { return tables && !tables->empty(); }
  // The first table, in map order, whose name or (set) id is `name`; throws
  // vx::Error "No table with name or id '<name>' in connection '<name>'."
  // when none is. Expects the tables to be loaded.
  [[nodiscard]] std::shared_ptr<Table> get_table_by_name(const std::string& name) const;
};

// Any kind of connection.
using ConnectionUnion = Connection;

}  // namespace vx::adaptors
