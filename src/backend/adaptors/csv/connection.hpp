#pragma once
// A connection to one folder of CSV files: each "<name>.csv" directly in the
// folder is a table, each row below its header a record. Reads are filtered
// in process; inserts append rows; updates rewrite the file from the table's
// row cache; attachments are files below the folder listed in a table of
// the connection's own.
//
// Concurrency: one mutex per connection is held across each insert, update,
// table creation, cache load and cache clearing, which rely on running
// whole. A stream reading a file holds its own handle and closes it when it
// is dropped.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/adaptors/connection.hpp"
#include "backend/adaptors/csv/table.hpp"

namespace vx::adaptors::csv {

// Records handed out one at a time.
using RecordStream = StreamPtr<RecordPtr>;

class CSVConnection : public Connection {
 public:
  static constexpr std::string_view default_encoding = "utf-8-sig";

  // Drops the row caches of its tables (see replace_tables).
  ~CSVConnection() override;

  [[nodiscard]] std::string_view type() const override { return "CSVConnection"; }
  [[nodiscard]] const model::SchemaBase& kind_schema() const override;

  std::string attachment_table_name = "attachments";
  std::string attachment_directory = "attachments";

  // The "path" entry of the details, as stored; KeyError("'path'") when
  // there is none.
  [[nodiscard]] std::string path() const;
  [[nodiscard]] std::optional<std::string> server() const override { return path(); }

  [[nodiscard]] static std::string check_encoding(const std::filesystem::path& file_path,
                                                  std::size_t read_size = 1000000);
  bool test_connection(const StopCheck& stop_check = {}) override;
  // The folder joined with the table's name, the nine characters file names
  // cannot hold replaced by "_", ".csv" appended unless already there.
  [[nodiscard]] std::string csv_filepath(const Table& table) const;

  // --- discovery and creation ---------------------------------------------
  void fetch_tables(bool force_refresh = false) override;
  // The table of one file, or nothing for a file without a header row.
  [[nodiscard]] std::shared_ptr<CSVTable> fetch_table(const std::string& filepath);
  void create_tables(const std::vector<std::shared_ptr<Table>>& tables, std::optional<bool> skip_existing = std::nullopt,
                     Logging* logger = nullptr, bool preserve_source_primary_key = true) override;

  // --- row cache ------------------------------------------------------------
  // One row (column name to cell text; a short row's missing cells are
  // none) decoded field by field through the fields' data types.
  [[nodiscard]] static ValueMap decode_data(const Table& table, const ValueMap& data_row);
  // Copies of the cached records (the cache loaded first when Unloaded), or
  // nothing Over limit.
  std::optional<std::vector<RecordPtr>> get_record_cache(const std::shared_ptr<CSVTable>& table);
  void clear_record_caches();

  // --- reading --------------------------------------------------------------
  // Copies of the cached records, or the file's rows decoded.
  [[nodiscard]] RecordStream record_generator(const std::shared_ptr<CSVTable>& table);
  [[nodiscard]] RecordChunks extract(const std::shared_ptr<Table>& table, const ExtractOptions& options = {}) override;
  // A stream reads its own handle of the file and decodes on its own state.
  [[nodiscard]] bool extract_reads_ahead() const override { return true; }
  [[nodiscard]] std::int64_t source_count(const std::shared_ptr<Table>& table, const QueryPtr& query = nullptr,
                                          const VariableList& variables = {}, Logging* logger = nullptr,
                                          const StopCheck& stop_check = {}, bool disable_retries = false) override;

  // --- writing --------------------------------------------------------------
  void insert(const std::shared_ptr<Table>& table, const RecordList& records,
              std::optional<std::int64_t> batch_size = std::nullopt, const OperationOptions& options = {}) override;
  void update(const std::shared_ptr<Table>& table, const RecordList& records, const RecordList& existing_records,
              std::optional<std::int64_t> batch_size = std::nullopt, const OperationOptions& options = {}) override;
  // A keyed write's keys as the file's cells give them back.
  void hold_keys_as_stored(const std::shared_ptr<Table>& table, const RecordList& records,
                           const std::vector<std::string>& key_mapping, const OperationOptions& options) override;

  // --- attachments ----------------------------------------------------------
  [[nodiscard]] std::shared_ptr<CSVTable> attachment_table();
  void create_attachment_table(bool skip_existing = true, Logging* logger = nullptr);
  void extract_attachment_metadata(const RecordList& records, const OperationOptions& options = {}) override;
  [[nodiscard]] std::optional<Attachment> extract_attachment(const RecordPtr& record,
                                                             const AttachmentMetadata& attachment_meta, Logging* logger,
                                                             const projects::Execution* execution = nullptr) override;
  void insert_attachment(const RecordPtr& record, const Attachment& attachment, Logging* logger,
                         const projects::Execution* execution = nullptr) override;
  [[nodiscard]] std::vector<std::string> attachment_extract_methods(const Table& table) const override;
  [[nodiscard]] std::vector<std::string> attachment_insert_methods(const Table& table) const override;

 private:
  [[nodiscard]] static std::shared_ptr<CSVTable> as_csv_table(const std::shared_ptr<Table>& table);
  [[nodiscard]] bool has_attachment_table() const;
  void create_tables_locked(const std::vector<std::shared_ptr<Table>>& tables, Logging* logger,
                            bool preserve_source_primary_key);
  // Loads the cache when Unloaded; false Over limit. Mutex held. A load
  // that met rows with values past the header tells `logger` (the
  // application log when none).
  bool load_record_cache_locked(const std::shared_ptr<CSVTable>& table, Logging* logger = nullptr);
  // Installs `next` as the loaded tables. Cached records hold their table
  // and the table holds its cache, so a table that leaves with its cache
  // loaded would keep itself and every cached row alive for good: the
  // tables not in `next` drop their caches first.
  void replace_tables(TableMap next);

  std::recursive_mutex mutex_;
};

}  // namespace vx::adaptors::csv
