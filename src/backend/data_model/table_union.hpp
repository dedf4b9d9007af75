#pragma once
// The closed union of table kinds: "Table", "APITable" and "CSVTable",
// chosen by the `type` key, which must be present when reading through the
// union. The REST and CSV subsystems register their own kinds; until they
// do, the union reads "APITable" into the minimal kind declared here.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "backend/data_model/table.hpp"

namespace vx {

// The REST connection's table (minimal form: its `type` only).
class APITable : public Table {
 public:
  using Table::Table;
  [[nodiscard]] std::string_view type() const noexcept override { return "APITable"; }
  [[nodiscard]] std::shared_ptr<Table> clone() const override { return std::make_shared<APITable>(*this); }
  [[nodiscard]] const model::SchemaBase& kind_schema() const override;
};

// The CSV connection's table, CSVTable, lives with the CSV connection
// (backend/adaptors/csv/table.hpp).
class CSVTable;

// Makes an empty table of one kind; reading fills it through its kind_schema().
using TableFactory = std::function<std::shared_ptr<Table>()>;

// Replaces the factory of one of the three kinds; any other type is refused
// (ValueError), the union being closed. Call at start-up, before reading.
void register_table_kind(std::string_view type, TableFactory factory);

// Reads a table of any kind; throws ModelValidationError naming `type` when
// the key is absent or holds none of the three texts. Models that hold a
// table declare it as std::shared_ptr<Table> and read it the same way.
[[nodiscard]] std::shared_ptr<Table> read_table_annotated(const Value& v);

}  // namespace vx
