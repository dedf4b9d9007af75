#pragma once
// The table kind of CSV connections: a table plus the encoding of its file
// and an in-memory row cache (never written to JSON). The cache holds the
// decoded records of the whole file while the file stays within the row
// load limit; the connection that owns the table guards it with its mutex.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/data_model/record.hpp"
#include "backend/data_model/table.hpp"

namespace vx {

class CSVTable : public Table {
 public:
  using Table::Table;
  CSVTable(const CSVTable& other);
  CSVTable& operator=(const CSVTable&) = delete;

  [[nodiscard]] std::string_view type() const noexcept override { return "CSVTable"; }
  [[nodiscard]] std::shared_ptr<Table> clone() const override { return std::make_shared<CSVTable>(*this); }
  [[nodiscard]] const model::SchemaBase& kind_schema() const override;

  std::string encoding;  // required

  // Run-time state only. Unloaded: no cache, flag false; Loaded: a list
  // (maybe empty); Over limit: no cache, flag true.
  // The cached records belong to this table through `cache_owner()`, which
  // does not keep it alive: the table owns its cache, so records holding it
  // would keep both alive for ever once nobody else held the table. Cached
  // records therefore never leave the table as they are; what is handed out
  // is a copy bound to a pointer that owns the table.
  std::optional<std::vector<RecordPtr>> record_cache;
  bool exceeds_row_limit = false;

  // Keeps a loaded cache in step with records just appended to the file:
  // a total beyond the row load limit turns the table Over limit.
  void add_to_cache(const std::vector<RecordPtr>& records);
  // The table as the cached records hold it: the same object, not owned.
  [[nodiscard]] std::shared_ptr<Table> cache_owner() noexcept { return {std::shared_ptr<Table>(), this}; }
  // A copy of a cached record bound to `self` (an owner of this table).
  [[nodiscard]] static RecordPtr handed_out(const Record& cached, std::shared_ptr<Table> self);

  void clear_cache() {
    record_cache.reset();
    exceeds_row_limit = false;
  }
};

}  // namespace vx
