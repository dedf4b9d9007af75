#pragma once
// One open database session over a client library: statements with bound
// parameters, typed rows, transactions that begin with the first statement
// (and end with commit or rollback), nested savepoints, and the fastest
// path each server has for inserting many rows.
//
// A session serves one thread at a time; its owner serialises callers.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "backend/adaptors/database/dialect/dialect.hpp"
#include "backend/core/value.hpp"

namespace vx::adaptors::database {

using Row = std::vector<Value>;

struct ResultSet {
  std::vector<std::string> columns;
  std::vector<Row> rows;
};

// The rows of one statement read page by page.
class RowStream {
 public:
  virtual ~RowStream() = default;
  [[nodiscard]] virtual const std::vector<std::string>& columns() const = 0;
  // Replaces `out` with up to `max_rows` further rows; false once no row was left.
  virtual bool next_page(std::size_t max_rows, std::vector<Row>& out) = 0;
};

// Rows written ahead of time in a kind's bulk-load text (PostgreSQL's COPY
// text, or its binary rows where every value has a binary form; MariaDB's
// LOAD DATA text), one line per row, so that any run of them can be sent as
// it stands.
struct BulkText {
  std::string text;
  std::vector<std::size_t> ends;  // where each row's line ends
  bool binary = false;            // binary rows, without the header and trailer the write adds
  [[nodiscard]] std::string_view rows(std::size_t begin, std::size_t end) const {
    const std::size_t from = begin == 0 ? 0 : ends[begin - 1];
    return std::string_view(text).substr(from, ends[end - 1] - from);
  }
};

// Writes `rows` as the bulk text of `type`; false for a kind without one.
// Given the columns the rows are written to (one per value, each may be
// null), PostgreSQL rows whose every value has a binary form are written
// as binary rows. MariaDB and MySQL rows need the columns, and have a text
// only where every column and value has one (mariadb_load_text.hpp).
// Touches no session, so it may run on any thread.
bool encode_bulk_text(DatabaseType type, const std::vector<Row>& rows, BulkText& out,
                      const std::vector<const ColumnInfo*>* columns = nullptr);
// Appends one row, the values of `lead` and then those of `values`, to
// `out` in the bulk text of `type`; false for a kind without one. Touches
// no session either.
bool append_bulk_row(DatabaseType type, const Row& lead, const Row& values, BulkText& out);

// A bulk text write the server took only in part or with warnings: a kind
// whose bulk path passes over a refused row or changes a value it cannot
// hold (MariaDB's LOAD DATA LOCAL) says so instead of succeeding. What the
// write did is still in the transaction: the caller rolls it back and sends
// the rows as statements, which fail each refused record aloud.
class BulkTextNotTaken : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Session {
 public:
  explicit Session(const Dialect& dialect) : dialect_(dialect) {}
  virtual ~Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  [[nodiscard]] const Dialect& dialect() const noexcept { return dialect_; }

  // Asks the server to stop the statement this session runs now. The one
  // call that may come from another thread while the owner's statement
  // runs; that statement then fails with the server's error. Best effort:
  // nothing happens where the kind has no way (the base), and a statement
  // that has just ended is not affected.
  virtual void cancel() {}

  // Runs one statement; the rows it changed (matched, on MariaDB), or -1.
  std::int64_t exec(std::string_view sql, const std::vector<Value>& params = {});
  [[nodiscard]] ResultSet query(std::string_view sql, const std::vector<Value>& params = {});
  // The same, planned for these values each time: a statement whose best
  // plan depends on its values (a count over a range) is not kept prepared,
  // where the server may settle on one generic plan for every value.
  [[nodiscard]] ResultSet query_once(std::string_view sql, const std::vector<Value>& params = {});
  // A read that opens no transaction where none is open: the server runs it
  // as one of its own, so a session kept for reads holds no snapshot from
  // one read to the next. Only for kinds whose sessions commit each lone
  // statement (not over ODBC, where transactions span statements).
  [[nodiscard]] ResultSet query_alone(std::string_view sql, const std::vector<Value>& params = {});
  // A statement whose rows are read in pages. The session runs nothing else
  // until the stream is destroyed or exhausted.
  [[nodiscard]] std::unique_ptr<RowStream> stream(std::string_view sql, const std::vector<Value>& params = {});
  // Inserts rows (one value per column each) into `table` by the server's
  // bulk path, inside the current transaction.
  void insert_rows(const TableRef& table, const std::vector<std::string>& columns, const std::vector<Row>& rows);
  // Whether this session writes bulk text: a kind may have one that its
  // server refuses (MariaDB without local_infile).
  [[nodiscard]] virtual bool takes_bulk_text() const { return true; }
  // Tells the session that a table it made (a temporary one, which the
  // catalog may not list) rolls back what is written into it.
  virtual void note_transactional_table(const TableRef& /*table*/) {}
  // Whether a rollback takes back what a statement wrote into `table`: not
  // so for a table of an engine without transactions (MariaDB's MyISAM).
  [[nodiscard]] virtual bool takes_back_writes(const TableRef& /*table*/) { return true; }
  // The same from rows already in this kind's bulk text (binary rows, where
  // `binary`). May throw BulkTextNotTaken.
  void insert_bulk_text(const TableRef& table, const std::vector<std::string>& columns, std::string_view text,
                        bool binary = false);
  // One bulk text write whose rows arrive in parts, so the server writes
  // while the next part is made. The session runs nothing else until
  // finish(), which throws the write's error; a writer destroyed unfinished
  // cancels the write (its statement then failed). Null for a kind without
  // bulk text.
  class BulkTextWriter {
   public:
    virtual ~BulkTextWriter() = default;
    virtual void put(std::string_view text) = 0;
    virtual void finish() = 0;
  };
  [[nodiscard]] std::unique_ptr<BulkTextWriter> bulk_text_writer(const TableRef& table,
                                                                 const std::vector<std::string>& columns,
                                                                 bool binary = false);

  [[nodiscard]] bool in_transaction() const noexcept { return in_transaction_; }
  void begin();
  void commit();
  void rollback();
  // Opens a transaction that writes nothing and whose every read sees the
  // data as it stood at its first read, so that a count and the pages after
  // it agree however others change the tables meanwhile. False, opening
  // nothing, where the kind has no such transaction or one is open already.
  bool begin_snapshot();

  // Savepoints nest; each returns its name. Releasing is a no-op where the
  // database has no RELEASE. Where the server takes two statements in one
  // message, a release waits and travels with the next SAVEPOINT (a round
  // trip fewer per write attempt); COMMIT, ROLLBACK and a rollback to an
  // older savepoint make the waiting release needless.
  [[nodiscard]] std::string savepoint();
  void release_savepoint(const std::string& name);
  void rollback_to_savepoint(const std::string& name);

  // Statements sent one after another without waiting for each answer
  // where the server allows it (PostgreSQL's pipeline mode; elsewhere one
  // at a time), each run unprepared. With `savepoint`, a new savepoint
  // (after any waiting release, or the transaction's start where none is
  // open) opens first and its name is stored there before anything is
  // sent. Returns each statement's rows; a failure is thrown once every
  // answer is in, and the statements after it did not run. A failure of
  // the savepoint itself (or what opened with it) leaves `savepoint` empty:
  // there is nothing to roll back to.
  struct PipelinedStatement {
    std::string sql;
    std::vector<Value> params;
    // Sent often in one session (a check made for every chunk): prepared
    // the first time, then only executed, where the server keeps prepared
    // statements.
    bool keep_prepared = false;
  };
  [[nodiscard]] std::vector<ResultSet> pipeline(const std::vector<PipelinedStatement>& statements,
                                                std::string* savepoint = nullptr);

  // Commits, and where the server takes a pipeline sends in the COMMIT's
  // message what the next write opens with: the next transaction, its
  // first savepoint and `opening` inside it. The savepoint and the answers
  // wait for the next pipeline() with a savepoint and exactly `opening`,
  // which takes them without a round trip; anything else run first makes
  // the waiting savepoint one to release, as if released at once. Throws
  // what the COMMIT threw, and also when the connection failed before the
  // COMMIT answered; a failure of what follows the COMMIT is rolled back
  // and leaves nothing waiting.
  void commit_and_open(const std::vector<PipelinedStatement>& opening);

  // The tables of the default schema.
  [[nodiscard]] std::vector<TableInfo> reflect_tables();
  // One table of the default schema, or nullopt when there is none.
  [[nodiscard]] std::optional<TableInfo> reflect_table(std::string_view name);
  [[nodiscard]] bool has_table(std::string_view name);

 protected:
  virtual std::int64_t do_exec(std::string_view sql, const std::vector<Value>& params) = 0;
  virtual ResultSet do_query(std::string_view sql, const std::vector<Value>& params) = 0;
  virtual ResultSet do_query_once(std::string_view sql, const std::vector<Value>& params) {
    return do_query(sql, params);
  }
  virtual std::unique_ptr<RowStream> do_stream(std::string_view sql, const std::vector<Value>& params);
  // The most bytes of values one statement may carry to the server; 0
  // when the server sets no such bound.
  [[nodiscard]] virtual std::size_t max_statement_bytes() const { return 0; }
  // Default: multi-row INSERT statements within the parameter cap, and
  // within max_statement_bytes where the server sets one.
  virtual void do_insert_rows(const TableRef& table, const std::vector<std::string>& columns,
                              const std::vector<Row>& rows);
  virtual void do_insert_bulk_text(const TableRef& table, const std::vector<std::string>& columns,
                                   std::string_view text, bool binary);
  virtual std::unique_ptr<BulkTextWriter> do_bulk_text_writer(const TableRef& /*table*/,
                                                              const std::vector<std::string>& /*columns*/,
                                                              bool /*binary*/) {
    return nullptr;
  }
  // False for statements that must run outside a transaction.
  [[nodiscard]] virtual bool needs_transaction(std::string_view /*sql*/) const { return true; }
  // Whether do_exec_pair runs two statements in one round trip.
  [[nodiscard]] virtual bool can_exec_pair() const { return false; }
  virtual void do_exec_pair(const std::string& first, const std::string& second) {
    do_exec(first, {});
    do_exec(second, {});
  }
  // Whether do_pipeline sends its statements without waiting for each answer.
  // On a failure it stores the failing statement's position in `failed_at`
  // before it throws: the one that failed, or where the connection failed
  // the first one whose answer never came.
  [[nodiscard]] virtual bool can_pipeline() const { return false; }
  virtual std::vector<ResultSet> do_pipeline(const std::vector<PipelinedStatement>& /*statements*/,
                                             std::size_t& /*failed_at*/) {
    return {};
  }
  virtual void do_begin() { do_exec("BEGIN", {}); }
  // Opens begin_snapshot's transaction; false where the kind has none.
  virtual bool do_begin_snapshot() { return false; }
  // Whether the server holds a transaction open (an aborted one too), asked
  // after a BEGIN sent in a pair failed.
  [[nodiscard]] virtual bool server_in_transaction() const { return false; }
  virtual void do_commit() { do_exec("COMMIT", {}); }
  virtual void do_rollback() { do_exec("ROLLBACK", {}); }

  // The INSERT of `row_count` rows with placeholders.
  [[nodiscard]] std::string insert_sql(const TableRef& table, const std::vector<std::string>& columns,
                                       std::size_t row_count) const;

 private:
  void autobegin(std::string_view sql = {});
  // An opening that waits and was not taken becomes a waiting release.
  void settle_opened();
  const Dialect& dialect_;
  bool in_transaction_ = false;
  int savepoint_counter_ = 0;
  std::string pending_release_;  // a released savepoint whose RELEASE waits
  // What commit_and_open opened, waiting for its pipeline().
  struct Opened {
    std::string savepoint;
    std::vector<PipelinedStatement> statements;
    std::vector<ResultSet> answers;
  };
  std::optional<Opened> opened_;
};

// Python's repr of bound values as a tuple, for error texts.
[[nodiscard]] std::string parameters_repr(const std::vector<Value>& params);

}  // namespace vx::adaptors::database
