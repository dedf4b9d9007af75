#include "backend/adaptors/csv/table.hpp"

#include "backend/data_model/table_schema.hpp"
#include "settings/settings.hpp"

namespace vx {

// A copy describes the same file; it starts without a cache.
CSVTable::CSVTable(const CSVTable& other) : Table(other), encoding(other.encoding) {}

const model::SchemaBase& CSVTable::kind_schema() const {
  static const auto& schema =
      table_schema<CSVTable>("CSVTable", "CSVTable").field("encoding", &CSVTable::encoding).describe("The text encoding the table's file is read and written in.").required();
  return schema;
}

RecordPtr CSVTable::handed_out(const Record& cached, std::shared_ptr<Table> self) {
  RecordInit init;
  init.table = std::move(self);
  init.data = cached.data();
  init.primary_key_value = cached.primary_key_value();
  RecordPtr record = Record::make(std::move(init));
  // What the read told of the row (a value left inside an open quote).
  for (const auto& w : cached.record_report().warnings) record->record_report().warning(w);
  return record;
}

void CSVTable::add_to_cache(const std::vector<RecordPtr>& records) {
  if (exceeds_row_limit) return;
  const std::size_t cached = record_cache ? record_cache->size() : 0;
  const auto limit = settings().preferences().CSV_ROW_LOAD_LIMIT;
  if (static_cast<std::int64_t>(cached + records.size()) > limit) {
    exceeds_row_limit = true;
    record_cache.reset();
    return;
  }
  if (!record_cache) return;
  record_cache->insert(record_cache->end(), records.begin(), records.end());
}

}  // namespace vx
