#pragma once
// The connection kind for SQL databases: one configured server (or SQLite
// file) of one of the seven kinds. It owns a pooled engine built from its
// connection details; while entered it holds two sessions from that pool:
// the schema session (reflection and table creation, committed at once) and
// the data session (reads, writes and their savepoints, committed or rolled
// back at the outermost exit). Keeping DDL off the data session means
// MariaDB's implicit commit after DDL cannot end a run's transaction.
// SQLite, with its one writer, uses one session for both.
//
// Concurrency: the connection's mutex guards the depth, the sessions and the
// reflected tables, and is held across each page query and each savepoint
// block, so no task's statement runs inside another task's savepoint. An
// insert of several chunks prepares the next ones (casts, and PostgreSQL's
// COPY text) on pool threads that touch no session, while the server writes.
//
// Read sessions: a page of a read marked `read_in_parallel` may run on a
// session of its own beside the data session, without the mutex, so that
// such reads overlap at the server. Other sessions do not see the data
// session's uncommitted writes, so a read leaves it only for a table the
// data session has not written since its last commit or rollback (a native
// condition, which may name any table, only while it has written nothing).
// Read sessions are opened as needed, at most the connection's max_threads,
// and closed with the other sessions; one that fails is closed alone.
// SQLite keeps its one session.
//
// Keys read ahead: the key read of a later chunk (read_keys_ahead) is the
// one read that leaves the data session for a table it is writing. While
// such a read is followed, every write of the table goes through insert or
// update, which note what they change of the table's keys (the keys of
// created records; an update keeps each row's key): the later match gets
// the read's answer with the keys created since, which is what the data
// session would have read then. Any other write of the table, a rollback or
// a closing drops the read (the match then reads on the data session).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/adaptors/connection.hpp"
#include "backend/adaptors/database/database_types.hpp"
#include "backend/adaptors/database/dialect/dialect.hpp"
#include "backend/adaptors/database/dialect/table_info.hpp"
#include "backend/adaptors/database/driver/engine.hpp"

namespace vx {
class ZeroDate;
}

namespace vx::adaptors::database {

// The context entry of a field read from a JSON or binary column, or from
// a PostgreSQL interval column: what the column holds, for the tables
// created from it. Fields without it (and tables cached before it was
// noted) are plain text, or durations.
inline constexpr std::string_view kDatabaseValueType = "database_value_type";
inline constexpr const char* kJsonValue = "json";
inline constexpr const char* kBytesValue = "bytes";
inline constexpr const char* kIntervalValue = "interval";

// A piece of SQL with the values bound to its placeholders, in order.
struct SqlFragment {
  std::string sql;
  std::vector<Value> params;
};

// A MariaDB TIME of a day or more, or negative, as a record keeps it: the
// column's own text ("25:00:00", "-01:00:00"); `duration` is what the
// driver reads of it.
[[nodiscard]] Value as_time_column_holds(const Value& duration);

class DatabaseConnection : public Connection {
 public:
  DatabaseConnection() = default;
  ~DatabaseConnection() override;

  // --- stored fields -------------------------------------------------------
  std::optional<DatabaseType> db_type;
  std::optional<std::string> db_driver;
  std::string attachment_table_name = "vexilon_attachment";

  [[nodiscard]] std::string_view type() const override { return "DatabaseConnection"; }
  [[nodiscard]] const model::SchemaBase& kind_schema() const override;
  // Builds the engine; a failure is logged and leaves the engine empty, so
  // a misconfigured connection can still be listed, edited and saved.
  void post_init() override;

  // --- engine and lifecycle ------------------------------------------------
  // Disposes of the old engine and builds a new one (and forgets every
  // reflected table). Throws when the URL cannot be built.
  void create_engine();
  // Extra engine options for a SOCKS proxy: always empty (logged how to set
  // one up by hand).
  [[nodiscard]] ValueMap get_socks_connection_params() const;
  // The connection's warnings with the one about its proxy as its proxy_id
  // now stands: a database connection names a proxy it does not use (its
  // engine connects to the database directly), and its answers say so.
  [[nodiscard]] std::vector<std::string> warnings_with_proxy_note() const;
  [[nodiscard]] std::shared_ptr<Engine> engine() const;
  [[nodiscard]] bool is_open() const;
  [[nodiscard]] int depth() const;

  void enter() override;
  void exit(std::exception_ptr failure) override;
  // Commits the data session now (the run commits after every chunk, so a
  // failed or stopped run keeps what its report already calls written).
  void commit();
  // Rolls the data session's open transaction back: what the run wrote
  // since its last commit is not kept.
  void rollback();

  [[nodiscard]] std::optional<std::string> server() const override;
  bool test_connection(const StopCheck& stop_check = {}) override;

  // --- tables --------------------------------------------------------------
  void fetch_tables(bool force_refresh = false) override;
  // The field a reflected column becomes.
  [[nodiscard]] static std::unique_ptr<Field> convert_db_to_vx_field(const ColumnInfo& db_field);
  // The reflected description of `table` (by name), reflected on first use.
  [[nodiscard]] std::shared_ptr<const TableInfo> get_sqlalchemy_table(const Table& table);
  TableRelationships discover_relationships(const std::string& table_name, bool force_refresh = false) override;

  // --- values and filters --------------------------------------------------
  // A column's cast rule, resolved once where many values go to one column.
  struct ColumnCast {
    const ColumnInfo* column = nullptr;
    int family = 0;
  };
  [[nodiscard]] ColumnCast column_cast(const ColumnInfo& field) const;
  // A value in the form its column takes, as a bound parameter value.
  [[nodiscard]] Value cast_value(const ColumnInfo& field, const Value& value) const;
  [[nodiscard]] Value cast_value(const ColumnCast& cast, const Value& value) const;
  [[nodiscard]] Value zero_date_for_column(const ZeroDate& zero, const ColumnInfo& field, int family) const;
  // The failure of a record holding bytes that are not UTF-8 for a text
  // column, or a value that its column would store as another
  // (value_not_stored), naming the first such column; none when every
  // value has a form.
  [[nodiscard]] std::optional<std::string> undecodable_text(const TableInfo& table, const Record& record) const;
  // Records that fail undecodable_text, by position in their list, with
  // the failure.
  using TextFailures = std::vector<std::pair<std::size_t, std::string>>;
  // Why the column would store another value than `v` (a number beyond a
  // double's range into a column of doubles, a date before the year 1 into
  // a kind that has none), or none.
  [[nodiscard]] std::optional<std::string> value_not_stored(const ColumnInfo& column, const Value& v) const;
  // Fails, naming the value and the column, when the database would store
  // a cast value as another one: SQLite keeps a whole number beyond 64 bits
  // given to a column of INTEGER or NUMERIC affinity as a floating-point
  // number.
  void refuse_value_not_held(const TableInfo& table, const std::string& column, const Value& value) const;
  // The same as a literal for a condition: a placeholder (numbered after
  // `params`), or SQL NULL, with its value appended to `params`.
  [[nodiscard]] std::string cast_literal(const ColumnInfo& field, const Value& value,
                                         std::vector<Value>& params) const;
  // The WHERE condition of `query` for `table` ("" for none); values are
  // appended to `params` in placeholder order.
  [[nodiscard]] std::string add_filter_from_query(const TableInfo& table, const QueryPtr& query,
                                                  const VariableList& variables, std::vector<Value>& params) const;

  // --- records -------------------------------------------------------------
  [[nodiscard]] RecordChunks extract(const std::shared_ptr<Table>& table, const ExtractOptions& options = {}) override;
  [[nodiscard]] std::int64_t source_count(const std::shared_ptr<Table>& table, const QueryPtr& query = nullptr,
                                          const VariableList& variables = {}, Logging* logger = nullptr,
                                          const StopCheck& stop_check = {}, bool disable_retries = false) override;
  // One moment of `table`'s data held open for a count and the read after
  // it: while the returned hold lives, this connection's counts and reads of
  // `table` run in one repeatable-read, read-only transaction, so they see
  // the same rows however others change them meanwhile. It is on a session
  // of its own beside the data session (PostgreSQL, MariaDB, MySQL; a SQLite
  // file in write-ahead-log mode on a connection of its own), so the run's
  // writes and their commits on the data session leave it alone. It ends
  // (rolled back) when the last hold and the last read in it are gone.
  // None where the data session has written `table` (any table, for a
  // native condition) since its last commit, which another session would
  // not see, where the kind cannot, or where no session is to be had: the
  // counts and reads then go on the data session as before.
  class HeldSnapshot;
  [[nodiscard]] std::shared_ptr<HeldSnapshot> hold_snapshot(const std::shared_ptr<Table>& table,
                                                            const QueryPtr& query, Logging* logger);
  // The row written for `record`: its data with every field of its table
  // cast to the column of that name.
  [[nodiscard]] ValueMap parse_record_data_for_insert(const TableInfo& table, const Record& record,
                                                      Logging& logger) const;
  void insert(const std::shared_ptr<Table>& table, const RecordList& records,
              std::optional<std::int64_t> batch_size = std::nullopt, const OperationOptions& options = {}) override;
  void update(const std::shared_ptr<Table>& table, const RecordList& records, const RecordList& existing_records,
              std::optional<std::int64_t> batch_size = std::nullopt, const OperationOptions& options = {}) override;
  // PostgreSQL, a primary key of whole numbers or text, every record's key
  // of that kind: one "= ANY" read per call (key_matching.cpp).
  [[nodiscard]] std::optional<MatchMap> match_primary_keys(const std::shared_ptr<Table>& table,
                                                           const RecordList& records,
                                                           const std::vector<std::string>& key_mapping,
                                                           const OperationOptions& options) override;
  // The same read, answered as whether each record's key was found; the
  // update finds each row by the record's own key.
  [[nodiscard]] std::optional<std::vector<bool>> find_primary_keys(const std::shared_ptr<Table>& table,
                                                                   const RecordList& records,
                                                                   const std::vector<std::string>& key_mapping,
                                                                   const OperationOptions& options) override;
  // PostgreSQL, a plain table whose own primary key (whole numbers or text,
  // not deferrable) is the table's, without triggers or rules, every record
  // keyed: the records are written at once, and a write that succeeds proves
  // that no key existed; anything else is left to the check (key_matching.cpp).
  [[nodiscard]] bool insert_new_keys(const std::shared_ptr<Table>& table, const RecordList& records,
                                     const OperationOptions& options) override;
  // PostgreSQL, where match_primary_keys would read, on a plain table
  // without triggers or rules: the keys are read now on a read session
  // (see the top of this file; key_matching.cpp).
  void read_keys_ahead(const std::shared_ptr<Table>& table, const RecordList& records,
                       const std::vector<std::string>& key_mapping, const OperationOptions& options) override;
  // PostgreSQL: the rows of the update of `records` are prepared on a
  // thread of their own while the writes before it go on.
  void prepare_update_beside(const std::shared_ptr<Table>& table, const RecordList& records) override;
  // PostgreSQL, a table this connection has already written at once: the
  // COPY text of the insert of `records` is prepared on pool threads while
  // the writes before it go on; the insert takes it where it is of exactly
  // these records, and prepares its own otherwise. The keyed insert's
  // check of the keys is decided there too. Both hold for the records as
  // they are now: the caller changes none of them until their write.
  void prepare_insert_beside(const std::shared_ptr<Table>& table, const RecordList& records) override;
  // A date-time key becomes the value its column stores (the instant of
  // seconds since 1970, of text, brought to the digits of a second the
  // column keeps), so the lookup compares the column's own form and finds
  // the rows written with them.
  void hold_keys_as_stored(const std::shared_ptr<Table>& table, const RecordList& records,
                           const std::vector<std::string>& key_mapping, const OperationOptions& options) override;
  // A float of a floating-point column, and a time of day (or what a time
  // column reads back instead: PostgreSQL's 24:00:00, MariaDB's durations)
  // of a time column without zone.
  [[nodiscard]] HeldKeyTest keys_compared_as_held(const Table& table, const std::string& field) override;

  // --- table creation and attachments --------------------------------------
  // Creates every table the table list lacks (the database's own existence
  // check leaves tables it already has alone), then reads the list again.
  void create_tables(const std::vector<std::shared_ptr<Table>>& tables, std::optional<bool> skip_existing = std::nullopt,
                     Logging* logger = nullptr, bool preserve_source_primary_key = true) override;
  // Whether the database holds a table of that name, listed or not (the
  // table list leaves out tables without a single-column key).
  [[nodiscard]] bool holds_table(const std::string& table_name);
  // The attachment table from the table list, or nothing.
  [[nodiscard]] std::shared_ptr<Table> attachment_table();
  void create_attachment_table(bool skip_existing = true, Logging* logger = nullptr);
  void extract_attachment_metadata(const RecordList& records, const OperationOptions& options = {}) override;
  [[nodiscard]] std::optional<Attachment> extract_attachment(const RecordPtr& record,
                                                             const AttachmentMetadata& attachment_meta, Logging* logger,
                                                             const projects::Execution* execution = nullptr) override;
  void insert_attachment(const RecordPtr& record, const Attachment& attachment, Logging* logger,
                         const projects::Execution* execution = nullptr) override;
  [[nodiscard]] std::vector<std::string> attachment_extract_methods(const Table& table) const override;
  [[nodiscard]] std::vector<std::string> attachment_insert_methods(const Table& table) const override;
  [[nodiscard]] int parallel_reads(const Table& table) override;

 private:
  // `text` as a log line or a message may show it: every password of a
  // connection string masked, and this connection's own secrets masked
  // wherever a driver's message quotes them.
  [[nodiscard]] std::string masked(std::string_view text) const;
  // The session reads and writes run on, and the one DDL and reflection use.
  [[nodiscard]] Session& data_session();
  // Whether the data session's sql_mode asks MariaDB to round, not cut, the
  // digits of a second a date-time column does not keep.
  [[nodiscard]] bool session_rounds_fractions();
  [[nodiscard]] Session& schema_session();
  [[nodiscard]] bool single_session() const;
  // The snapshot held for `table`, or none. The mutex is held.
  [[nodiscard]] std::shared_ptr<HeldSnapshot> held_snapshot(std::string_view table) const;
  // The count of `table` under `query` on `session`, the mutex held as the
  // session needs (see source_count).
  [[nodiscard]] std::int64_t count_on(Session& session, const std::shared_ptr<Table>& table, const QueryPtr& query,
                                      const VariableList& variables, Logging* logger, const StopCheck& stop_check);
  void discard_sessions();
  // --- read sessions (see the top of this file) ---
  // One page of a read of `table`: on a read session where `beside` asks
  // for one and the rule allows it, else on the data session; a stop that
  // `stop_check` reports while the server works on it cancels the statement.
  [[nodiscard]] ResultSet read_page(const std::string& table, bool any_table, bool beside, const std::string& sql,
                                    const std::vector<Value>& params, const StopCheck& stop_check = {});
  // Whether a read of `table` (of any table, for `any_table`) may leave the
  // data session now. The mutex is held.
  [[nodiscard]] bool may_read_beside(std::string_view table, bool any_table) const;
  [[nodiscard]] std::size_t read_session_bound() const;
  // `sql` on a read session, or nothing when none is to be had at once.
  // Every read session's return is signalled on `read_returned_`.
  // `lock` holds the mutex on entry and on return, not during the read.
  [[nodiscard]] std::optional<ResultSet> query_on_read_session(std::unique_lock<std::recursive_mutex>& lock,
                                                               const std::string& sql,
                                                               const std::vector<Value>& params,
                                                               const StopCheck& stop_check = {});
  // --- keys read ahead (see the top of this file; key_matching.cpp) ---
  struct KeysAhead;
  // One insert (or update) of a table, whose effect on the table's keys is
  // noted while a key read of the table is followed: an insert's created
  // keys when it ends; an update whose keys are not plainly the rows' own
  // keys drops the read.
  class KeyWrites {
   public:
    KeyWrites(DatabaseConnection& connection, const TableInfo& info, const RecordList& records, bool inserting);
    ~KeyWrites();
    KeyWrites(const KeyWrites&) = delete;
    KeyWrites& operator=(const KeyWrites&) = delete;

   private:
    friend class DatabaseConnection;
    DatabaseConnection& connection_;
    const RecordList& records_;
    bool inserting_;
    std::shared_ptr<KeysAhead> followed_;  // none: no read of the table is followed
    const KeyWrites* outer_ = nullptr;
  };
  // The answer read ahead for these keys (the records' keys in their
  // order), completed by the keys created since: whether each key was
  // found, and how many rows were (false, leaving both, when there is none
  // or it may be stale).
  [[nodiscard]] bool take_keys_read_ahead(const std::string& table, const std::vector<const Value*>& keys,
                                          std::vector<bool>& found, std::size_t& rows);
  // A write of `table` not made through KeyWrites drops its followed read.
  // The mutex is held.
  void note_key_write(std::string_view table);
  // The data session committed. The mutex is held.
  void keys_committed();
  // The data session is about to write `table` (or make it).
  void note_write(std::string_view table);
  // Forgets the writes the data session committed or rolled back, and
  // closes the idle read sessions when `close_reads`. The mutex is held.
  void end_of_transaction(bool close_reads, bool invalidate_reads = false);
  // Runs one CREATE TABLE on the schema session unless the table exists.
  void create_table_checkfirst(const std::string& table_name, const std::vector<ColumnDef>& columns);
  [[nodiscard]] std::shared_ptr<Table> listed_table(const std::string& table_name) const;
  [[nodiscard]] std::shared_ptr<Table> require_attachment_table() const;
  [[nodiscard]] std::string label_or_empty() const;
  struct InsertSlot;
  struct InsertPlan;
  [[nodiscard]] InsertPlan insert_plan(const TableInfo& info, const std::shared_ptr<Table>& table) const;
  [[nodiscard]] Value prepare_value(const InsertSlot& slot, const Value& value, const Table& own,
                                    const Record& record, Logging& logger) const;
  // What is written for a value its column's cast refused, the refusal told
  // in the log and on the record's report where it is written as null.
  [[nodiscard]] Value value_not_held(const Value& value, std::string_view type_name, std::string_view field_name,
                                     const Table& own, const Record& record, Logging& logger) const;
  // The rows of `count` records from `first` on, with the union of their keys.
  void prepare_chunk(const TableInfo& info, const InsertPlan& plan, const Record* const* first, std::size_t count,
                     Logging& logger, std::vector<std::string>& columns, std::vector<Row>& rows) const;
  struct UpdateCall;
  struct StagedRecord;
  void update_one(const UpdateCall& call, std::size_t index, std::optional<ValueMap> prepared);
  // Updates batch[begin, end) through the staging table, whose rows for the
  // whole batch are `staged` (numbered by their position in the batch).
  // Writes a batch's rows into MariaDB's staging table.
  void stage_rows(Session& s, const UpdateCall& call, const std::string& stage,
                  const std::vector<std::string>& stage_columns, const std::vector<Row>& rows);
  void update_staged(const UpdateCall& call, const std::string& stage, const std::vector<std::string>& columns,
                     const std::vector<StagedRecord>& batch, const BulkText& staged, std::size_t begin,
                     std::size_t end);
  // An update batch's rows in one column list, when every record is a plain
  // record of the plan's table holding the same fields, each a column of the
  // table, and each value casts; false for anything else.
  [[nodiscard]] bool prepare_update_rows(const TableInfo& info, const InsertPlan& plan, const Record* const* first,
                                         std::size_t count, Logging& logger, std::vector<std::string>& columns,
                                         std::vector<Row>& rows) const;
  // prepare_update_rows for the whole of `records`, taken from the
  // preparation made beside the writes before where there is one for them;
  // that preparation also gives the staging table's rows in `staged` (left
  // empty otherwise).
  [[nodiscard]] bool take_update_rows(const TableInfo& info, const InsertPlan& plan, const RecordList& records,
                                      const Record* const* first, Logging& logger, std::vector<std::string>& columns,
                                      std::vector<Row>& rows, BulkText& staged);
  struct UpdateRowsAhead;
  struct InsertAhead;
  // The failures of the text check made ahead of a write of exactly these
  // records for `info`, the preparation staying in place; none when no
  // check was made for them.
  [[nodiscard]] std::optional<TextFailures> text_checked_ahead(const TableInfo& info, const RecordList& records);
  // The preparation made ahead for exactly these records, taken out with
  // those made before it (for writes that went without them); none when
  // there is none for them, and the others stay in place.
  [[nodiscard]] std::shared_ptr<InsertAhead> take_insert_ahead(const RecordList& records);
  // The preparation made ahead, taken out only where it is of exactly
  // these records for insert_new_keys' write and found their keys fit for
  // it when it was made; none otherwise (and the others stay in place).
  [[nodiscard]] std::shared_ptr<InsertAhead> take_keys_checked_ahead(const TableInfo& info,
                                                                     const std::shared_ptr<Table>& table,
                                                                     const RecordList& records);
  // Whether every record's key is one insert_new_keys may write at once:
  // the table's one primary-key column, of a kind compared exactly, each
  // record holding a value of that kind (key_matching.cpp).
  [[nodiscard]] static bool new_keys_fit(const TableInfo& info, const Table& table, const RecordList& records);
  // `info` is the reflection an insert of `table` at once writes with.
  void note_insert_info(const Table& table, const TableInfo& info);
  // What the next write opens its savepoint with, where it is known: the
  // table check of insert_new_keys for a preparation made ahead of it.
  [[nodiscard]] std::vector<Session::PipelinedStatement> next_insert_opening();
  void update_failed(const UpdateCall& call, std::size_t index, const std::exception& e, const ValueMap* prepared);
  void update_done(const UpdateCall& call, std::size_t index);
  [[noreturn]] static void no_row_to_update(const UpdateCall& call, const Value& key_value);
  // Writes the records chunk by chunk (the next chunks prepared on pool
  // threads meanwhile). Without `at_once`, each chunk's batch goes in its
  // savepoint and halves on failure; with it, the batches go without
  // savepoints of their own, lines to `log` (a holding log), and the first
  // thing that would need the rule (a failed preparation or write, a run
  // that lacks its key) ends the call with false or the error. `opening`,
  // if given, runs once the first chunks are being prepared, before anything
  // is written; false from it ends the call with false.
  struct AtOnce {
    const std::string* checked_key = nullptr;  // a key each written row must carry unchanged
    std::shared_ptr<InsertAhead> ready;        // the preparation made ahead, taken for this write by its caller
  };
  bool insert_chunks(const TableInfo& info, const std::shared_ptr<Table>& table, const RecordList& records,
                     std::size_t n, const OperationOptions& options, Logging& log, const AtOnce* at_once,
                     const std::function<bool()>& opening = {});
  // A read that must pass before the write: its statement and the test of
  // its answer.
  struct WriteGuard {
    SqlFragment query;
    std::function<bool(const ResultSet&)> passes;
  };
  // insert_new_keys' guard: the table's own plain primary key on `key`.
  [[nodiscard]] WriteGuard plain_keyed_table_guard(const TableInfo& info, const std::string& key) const;
  // Whether an insert of many records is first tried as one bulk write of
  // all its chunks (PostgreSQL's COPY, MariaDB's LOAD DATA), the chunks
  // written by the rule only when that fails.
  [[nodiscard]] bool writes_at_once() const;
  // All chunks in one savepoint on the held connection, with `guard` (if
  // given) read first inside it, sent with the savepoint. On success the
  // records are CREATED, then `on_written` and the held lines go to `log`;
  // on any failure (or a guard that does not pass) everything is rolled
  // back and nothing logged: false. A stop rolls back too and is thrown
  // again.
  bool insert_at_once(const TableInfo& info, const std::shared_ptr<Table>& table, const RecordList& records,
                      std::optional<std::int64_t> batch_size, const OperationOptions& options, Logging& log,
                      const AtOnce& at_once, const WriteGuard* guard,
                      const std::function<void(Logging&)>& on_written);
  void insert_batch_recursive(const TableInfo& table, const std::vector<std::string>& columns, const RecordList& batch,
                              std::vector<Row>& rows, const BulkText* bulk, std::size_t begin, std::size_t end,
                              Logging& log);

  mutable std::recursive_mutex mutex_;
  std::shared_ptr<Engine> engine_;
  Engine::Lease data_;
  Engine::Lease schema_;
  std::vector<Engine::Lease> idle_reads_;
  std::size_t reads_open_ = 0;      // read sessions out of the engine, idle or reading
  std::condition_variable_any read_returned_;  // a read session went idle or back to the engine
  std::size_t sessions_epoch_ = 0;  // counts closings: a read session of an older one goes back to the engine
  // Tables the data session wrote since its last commit or rollback.
  std::set<std::string, std::less<>> written_;
  std::shared_ptr<KeysAhead> keys_ahead_;  // the table whose key read is followed
  // The snapshots held for reads, by table (hold_snapshot).
  std::map<std::string, std::weak_ptr<HeldSnapshot>, std::less<>> snapshots_;
  std::shared_ptr<UpdateRowsAhead> update_rows_ahead_;
  std::uint64_t commits_ = 0;              // the data session's commits since it opened
  int depth_ = 0;
  // Reflected tables by name (the toolkit's metadata registry).
  std::map<std::string, std::shared_ptr<const TableInfo>, std::less<>> metadata_;
  // Guards the two below apart from the connection's mutex, which a write
  // holds while the next insert is prepared beside it. Declared last: its
  // pool is joined before anything it reads goes.
  std::mutex insert_ahead_mutex_;
  std::pair<std::string, std::shared_ptr<const TableInfo>> last_insert_;  // the table last written at once
  // The next writes' preparations, oldest first: a run builds two chunks
  // ahead, and the later one's rows are prepared before the earlier one is
  // written.
  static constexpr std::size_t kInsertsAhead = 2;
  std::deque<std::shared_ptr<InsertAhead>> insert_ahead_;
};

// Registers the database connection kind under its union tag.
void register_database_connection_kind();

}  // namespace vx::adaptors::database
