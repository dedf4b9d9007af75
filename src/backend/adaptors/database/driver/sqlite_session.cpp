// SQLite files: statements prepared once per text, values stored as the
// declared column types hold them (date-times as text with six-digit
// microseconds, booleans 0/1, decimals bound as text), one prepared INSERT
// stepped per row for bulk inserts, and a busy time-out for locked files.
#include <cmath>
#include <sqlite3.h>

#include <unordered_map>

#include "backend/adaptors/database/driver/connect.hpp"
#include "backend/adaptors/database/driver/db_error.hpp"
#include "backend/adaptors/database/driver/value_codec.hpp"
#include "backend/core/big_int.hpp"
#include "backend/core/json.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/value_map.hpp"

namespace vx::adaptors::database {

namespace {

class SqliteSession;

// Has no destructor, and a copy shares the same stmt pointer, so exactly one holder must finalize
// it: the session for statements in its cache, SqliteStream for a streamed one. The kinds and
// names run parallel, one entry per result column, and both are empty for a statement without
// results.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  std::vector<ColumnKind> kinds;  // by declared type, per result column
  std::vector<std::string> names;
};

// One connection and the statements prepared on it. do_exec, do_query and do_insert_rows take
// their statement from the cache through prepared(), then bind and step it. do_stream prepares one
// of its own, because its rows are read over several calls. Failures reported by SQLite leave
// through fail() as DbError.
class SqliteSession final : public Session {
 public:
  SqliteSession(sqlite3* db, const Dialect& dialect) : Session(dialect), db_(db) {}
  // Cached statements are finalized before the connection closes. sqlite3_close_v2 also copes with
  // a stream's statement that is still open: SQLite then keeps the connection alive until that
  // statement is finalized.
  ~SqliteSession() override {
    for (auto& [text, st] : cache_) sqlite3_finalize(st.stmt);
    sqlite3_close_v2(db_);
  }

  // SQLite allows this from any thread while the database is open.
  void cancel() override { sqlite3_interrupt(db_); }

  // Must run before another SQLite call changes the connection's last error, since message and
  // code are read from there, not from rc.
  [[noreturn]] void fail(int rc, std::string_view sql, const std::vector<Value>& params) const {
    DbErrorInfo info;
    info.message = sqlite3_errmsg(db_);
    info.native_code = sqlite3_extended_errcode(db_);
    // The low byte is the primary code. A unique violation arrives as the extended code 2067, and
    // 2067 & 0xff is 19, SQLITE_CONSTRAINT, so every kind of constraint failure gets SQLSTATE
    // 23000.
    if ((rc & 0xff) == SQLITE_CONSTRAINT) info.sqlstate = "23000";
    info.statement = std::string(sql);
    if (!params.empty()) info.parameters = parameters_repr(params);
    throw DbError(std::move(info));
  }

  // The caller owns the statement returned. On a syntax error SQLite leaves stmt null, so there is
  // nothing to finalize before fail() throws.
  Statement prepare_new(std::string_view sql) {
    Statement st;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st.stmt, &tail);
    if (rc != SQLITE_OK) fail(rc, sql, {});
    // SQLite compiles just the first statement and points tail at what follows. Blanks and
    // semicolons there are harmless, so "SELECT 1; " passes, while "SELECT 1; SELECT 2" is refused
    // instead of silently dropping the second half.
    if (tail != nullptr) {
      std::string_view rest(tail, sql.data() + sql.size() - tail);
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n' || rest.front() == '\t' || rest.front() == ';')) {
        rest.remove_prefix(1);
      }
      if (!rest.empty()) {
        sqlite3_finalize(st.stmt);
        throw DbError(DbErrorInfo{"You can only execute one statement at a time.", "", std::nullopt, false,
                                  std::string(sql), ""});
      }
    }
    const int cols = sqlite3_column_count(st.stmt);
    for (int c = 0; c < cols; ++c) {
      st.names.emplace_back(sqlite3_column_name(st.stmt, c));
      const char* decl = sqlite3_column_decltype(st.stmt, c);
      // Expressions such as count(*) have no declared type. With Unknown, column_value goes by how
      // each value is stored.
      if (decl == nullptr) {
        st.kinds.push_back(ColumnKind::Unknown);
        continue;
      }
      std::string d = decl;
      for (auto& ch : d) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      // Intervals are recognised here, in any letter case, before the dialect is asked. The
      // dialect gets the declaration as it was written, not the upper-case copy.
      if (d.find("INTERVAL") != std::string::npos) {
        st.kinds.push_back(ColumnKind::Interval);
      } else {
        st.kinds.push_back(dialect().column_from_catalog("", decl, std::nullopt, std::nullopt, std::nullopt).kind);
      }
    }
    return st;
  }

  // The reference points into cache_ and stays good until the cache is next emptied, so no caller
  // may hold it across another call of prepared(). The key is the exact text: two statements
  // differing by one blank are cached apart.
  Statement& prepared(std::string_view sql) {
    const std::string text(sql);
    auto it = cache_.find(text);
    if (it == cache_.end()) {
      // A full cache is emptied as a whole, with no record of use kept. Each statement must be
      // finalized first, as clearing the map frees just the structs. If preparing then fails,
      // nothing is added.
      if (cache_.size() >= 256) {
        for (auto& [t, st] : cache_) sqlite3_finalize(st.stmt);
        cache_.clear();
      }
      it = cache_.emplace(text, prepare_new(sql)).first;
    }
    // An exception may have left the statement in the middle of its rows, and SQLite refuses to
    // bind to a statement that has been stepped and not reset. A reset keeps the old values, hence
    // the separate clearing.
    sqlite3_reset(it->second.stmt);
    sqlite3_clear_bindings(it->second.stmt);
    return it->second;
  }

  void bind(sqlite3_stmt* stmt, const std::vector<Value>& params, std::string_view sql) {
    // SQLite would treat a parameter left unbound as NULL without any error, so a wrong count is
    // refused before anything is bound.
    if (static_cast<int>(params.size()) != sqlite3_bind_parameter_count(stmt)) {
      throw DbError(DbErrorInfo{"Incorrect number of bindings supplied. The current statement uses " +
                                    std::to_string(sqlite3_bind_parameter_count(stmt)) + ", and there are " +
                                    std::to_string(params.size()) + " supplied.",
                                "", std::nullopt, false, std::string(sql), parameters_repr(params)});
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
      // SQLite numbers parameters from 1, so params[0] goes to index 1.
      const int idx = static_cast<int>(i) + 1;
      const Value& v = params[i];
      int rc = SQLITE_OK;
      switch (v.kind()) {
        case ValueKind::None: rc = sqlite3_bind_null(stmt, idx); break;
        case ValueKind::Bool: rc = sqlite3_bind_int(stmt, idx, v.as_bool() ? 1 : 0); break;
        case ValueKind::Int: rc = sqlite3_bind_int64(stmt, idx, v.as_int()); break;
        case ValueKind::Float:
          // SQLite stores a NaN bound as a double as NULL: the text "NaN",
          // as a decimal NaN is written, keeps it (and reads back as one).
          if (std::isnan(v.as_float())) {
            // SQLITE_STATIC is fine for a literal, which outlives the statement. The other texts
            // and blobs use SQLITE_TRANSIENT, which makes SQLite take a copy, as locals like text
            // are gone before the step.
            rc = sqlite3_bind_text(stmt, idx, "NaN", 3, SQLITE_STATIC);
          } else {
            rc = sqlite3_bind_double(stmt, idx, v.as_float());
          }
          break;
        case ValueKind::String:
          rc = sqlite3_bind_text(stmt, idx, v.as_string().data(), static_cast<int>(v.as_string().size()),
                                 SQLITE_TRANSIENT);
          break;
        case ValueKind::Bytes:
          rc = sqlite3_bind_blob(stmt, idx, v.as_bytes().data.data(), static_cast<int>(v.as_bytes().data.size()),
                                 SQLITE_TRANSIENT);
          break;
        // 36 hours, for example, are stored as "1970-01-02 12:00:00.000000". The Interval case of
        // column_value turns that text back into a duration.
        case ValueKind::Duration: {
          // A duration is kept as the date-time that far after the epoch.
          const DateTime dt = datetime_from_epoch_microseconds(v.as_duration().total_microseconds());
          const std::string text = datetime_text(dt);
          rc = sqlite3_bind_text(stmt, idx, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
          break;
        }
        // Kinds without a storage class of their own, such as decimals, dates and maps, are bound
        // as their parameter text.
        default: {
          const std::string text = value_param_text(v);
          rc = sqlite3_bind_text(stmt, idx, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        }
      }
      if (rc != SQLITE_OK) fail(rc, sql, params);
    }
  }

  // Tries the declared kind first, then falls back to the storage class. SQLite lets a column hold
  // values of another type than declared, so a mismatch is no error: the text "n/a" in a date
  // column comes back as a string.
  static Value column_value(sqlite3_stmt* stmt, int c, ColumnKind kind) {
    const int type = sqlite3_column_type(stmt, c);
    if (type == SQLITE_NULL) return Value();
    auto text = [&] {
      return std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)),
                              static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)));
    };
    switch (kind) {
      case ColumnKind::Boolean:
        if (type == SQLITE_INTEGER) return Value(sqlite3_column_int64(stmt, c) != 0);
        break;
      case ColumnKind::Decimal:
        if (type == SQLITE_INTEGER) return Value(Decimal::from_int(sqlite3_column_int64(stmt, c)));
        // Goes through the number's text, so that a stored 0.1 becomes the decimal 0.1 and not the
        // long binary expansion of the double.
        if (type == SQLITE_FLOAT) return Value(Decimal::parse(py_float_repr(sqlite3_column_double(stmt, c))));
        if (type == SQLITE_TEXT) {
          Decimal d;
          if (Decimal::try_parse(text(), d)) return Value(std::move(d));
        }
        break;
      case ColumnKind::DateTime:
        if (type == SQLITE_TEXT) {
          if (const auto dt = parse_datetime_text(text())) return Value(*dt);
        }
        break;
      case ColumnKind::Date:
        if (type == SQLITE_TEXT) {
          const auto t = text();
          // A text longer than ten characters is not cut down to its date: it stays a string, so a
          // clock part stored in a date column is not lost.
          if (const auto d = parse_date_text(t.substr(0, 10)); d && (t.size() == 10)) return Value(*d);
        }
        break;
      case ColumnKind::Time:
        if (type == SQLITE_TEXT) {
          if (const auto t = parse_time_text(text())) return Value(*t);
        }
        break;
      case ColumnKind::Interval:
        if (type == SQLITE_TEXT) {
          if (const auto dt = parse_datetime_text(text())) {
            return Value(Duration::from_microseconds(local_microseconds(*dt)));
          }
        }
        break;
      case ColumnKind::Json:
        if (type == SQLITE_TEXT) {
          try {
            // Text that does not parse as JSON is returned as a plain string by the fallback
            // below.
            return json::parse(text());
          } catch (const std::exception&) {
          }
        }
        break;
      default: break;
    }
    switch (type) {
      case SQLITE_INTEGER: return Value(static_cast<long long>(sqlite3_column_int64(stmt, c)));
      case SQLITE_FLOAT: return Value(sqlite3_column_double(stmt, c));
      case SQLITE_BLOB: {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, c));
        // SQLite returns a null pointer for a blob of length zero, and std::string must not be
        // built from null.
        return Value(Bytes{std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)))});
      }
      default: return Value(std::string(text()));
    }
  }

  // Steps up to max_rows rows; false when the statement is done.
  bool step_rows(Statement& st, std::size_t max_rows, std::vector<Row>& out, std::string_view sql,
                 const std::vector<Value>& params) {
    const int cols = static_cast<int>(st.kinds.size());
    // True means just that max_rows was reached, not that more rows exist: with exactly 4096 rows,
    // do_query's first call returns true and its second returns false without adding any. After
    // false the statement must not be stepped again without need, as SQLite would start it over
    // from the first row.
    for (std::size_t n = 0; n < max_rows; ++n) {
      const int rc = sqlite3_step(st.stmt);
      if (rc == SQLITE_DONE) return false;
      if (rc != SQLITE_ROW) {
        // The reset makes the statement usable again and keeps the step's error on the connection,
        // where fail() reads it.
        sqlite3_reset(st.stmt);
        fail(rc, sql, params);
      }
      Row row;
      row.reserve(cols);
      for (int c = 0; c < cols; ++c) row.push_back(column_value(st.stmt, c, st.kinds[c]));
      out.push_back(std::move(row));
    }
    return true;
  }

 protected:
  std::int64_t do_exec(std::string_view sql, const std::vector<Value>& params) override {
    Statement& st = prepared(sql);
    bind(st.stmt, params, sql);
    int rc;
    // Rows are stepped over and dropped, because a statement that returns rows has finished its
    // work only at SQLITE_DONE.
    while ((rc = sqlite3_step(st.stmt)) == SQLITE_ROW) {
    }
    sqlite3_reset(st.stmt);
    if (rc != SQLITE_DONE) fail(rc, sql, params);
    // A row count is given just for statements that can write and have no result columns. A
    // SELECT, a BEGIN or an INSERT with RETURNING gives -1.
    return sqlite3_column_count(st.stmt) == 0 && !sqlite3_stmt_readonly(st.stmt) ? sqlite3_changes64(db_) : -1;
  }

  ResultSet do_query(std::string_view sql, const std::vector<Value>& params) override {
    Statement& st = prepared(sql);
    bind(st.stmt, params, sql);
    ResultSet rs;
    rs.columns = st.names;
    while (step_rows(st, 4096, rs.rows, sql, params)) {
    }
    sqlite3_reset(st.stmt);
    return rs;
  }

  std::unique_ptr<RowStream> do_stream(std::string_view sql, const std::vector<Value>& params) override;

  // A deferred transaction holds the snapshot of its first read until it
  // ends: in write-ahead-log mode writers go on beside it, in the other
  // journal modes they wait for it (up to their busy time-out).
  bool do_begin_snapshot() override {
    do_exec("BEGIN", {});
    return true;
  }

  // Settings such as foreign_keys take effect only outside a transaction.
  [[nodiscard]] bool needs_transaction(std::string_view sql) const override {
    std::size_t i = 0;
    while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\n' || sql[i] == '\t')) ++i;
    std::string head(sql.substr(i, 6));
    for (auto& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return head != "PRAGMA";
  }

  // Opens no transaction itself, so rows inserted before a failing one are undone only if the
  // caller's transaction is rolled back.
  void do_insert_rows(const TableRef& table, const std::vector<std::string>& columns,
                      const std::vector<Row>& rows) override {
    const std::string sql = insert_sql(table, columns, 1);
    Statement& st = prepared(sql);
    for (const auto& row : rows) {
      // Needed before each bind, since the step of the previous row leaves the statement
      // unbindable. Old values need no clearing: bind() insists on a full row and overwrites them
      // all.
      sqlite3_reset(st.stmt);
      bind(st.stmt, row, sql);
      const int rc = sqlite3_step(st.stmt);
      if (rc != SQLITE_DONE) {
        sqlite3_reset(st.stmt);
        fail(rc, sql, row);
      }
    }
    sqlite3_reset(st.stmt);
  }

 private:
  sqlite3* db_;
  std::unordered_map<std::string, Statement> cache_;
  friend class SqliteStream;
};

// Pages through a statement it owns. The session is held by reference and must outlive the last
// next_page call.
class SqliteStream final : public RowStream {
 public:
  // The SQL and parameters are kept as copies because an error on a later page still reports them,
  // when the caller's own may be gone.
  SqliteStream(SqliteSession& s, Statement st, std::string sql, std::vector<Value> params)
      : s_(s), st_(std::move(st)), sql_(std::move(sql)), params_(std::move(params)) {}
  ~SqliteStream() override { sqlite3_finalize(st_.stmt); }
  [[nodiscard]] const std::vector<std::string>& columns() const override { return st_.names; }
  // 250 rows in pages of 100 give 100, 100 and 50 rows, each with true, then false. done_ is set
  // with the short page and prevents a further step, which would run the query again. max_rows
  // must be at least 1, as an empty page reads as the end.
  bool next_page(std::size_t max_rows, std::vector<Row>& out) override {
    out.clear();
    if (done_) return false;
    done_ = !s_.step_rows(st_, max_rows, out, sql_, params_);
    return !out.empty();
  }

 private:
  SqliteSession& s_;
  Statement st_;
  std::string sql_;
  std::vector<Value> params_;
  bool done_ = false;
};

// Bypasses the cache: running the same text again while the stream is open would reset a shared
// statement and lose its place.
std::unique_ptr<RowStream> SqliteSession::do_stream(std::string_view sql, const std::vector<Value>& params) {
  Statement st = prepare_new(sql);
  try {
    bind(st.stmt, params, sql);
  } catch (...) {
    // No stream owns the statement yet, so a failed bind has to finalize it here.
    sqlite3_finalize(st.stmt);
    throw;
  }
  return std::make_unique<SqliteStream>(*this, std::move(st), std::string(sql), params);
}

}  // namespace

std::unique_ptr<Session> open_sqlite_session(const std::string& path, const Dialect& dialect, int busy_timeout_ms) {
  sqlite3* db = nullptr;
  // SQLITE_OPEN_NOMUTEX drops SQLite's own lock on the connection, so two threads must not use one
  // session at the same time.
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    DbErrorInfo info;
    // A failed open usually still yields a handle, which carries the message and must be closed
    // after the message is copied. It is null when SQLite could not allocate one, and closing null
    // does nothing.
    info.message = db ? sqlite3_errmsg(db) : "out of memory";
    info.native_code = rc;
    sqlite3_close_v2(db);
    throw DbError(std::move(info));
  }
  sqlite3_busy_timeout(db, busy_timeout_ms);
  // Makes calls return extended codes, which is why fail() masks rc.
  sqlite3_extended_result_codes(db, 1);
  return std::make_unique<SqliteSession>(db, dialect);
}

}  // namespace vx::adaptors::database
