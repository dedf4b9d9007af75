// SQL Server and Oracle over unixODBC: text crosses as UTF-16, statements
// are prepared once per text, bulk inserts bind parameter arrays, and the
// driver manager's autocommit is off so transactions span statements.
#include <sql.h>
#include <sqlext.h>

#include <cstring>
#include <mutex>
#include <unordered_map>

#include "backend/adaptors/database/driver/connect.hpp"
#include "backend/adaptors/database/driver/db_error.hpp"
#include "backend/adaptors/database/driver/value_codec.hpp"
#include "backend/core/big_int.hpp"
#include "backend/core/json.hpp"
#include "backend/core/utf8.hpp"
#include "backend/core/value_map.hpp"

namespace vx::adaptors::database {

namespace {

// These two type codes belong to SQL Server's own driver and are not in the standard headers.
// SQLDescribeCol reports them for TIME and DATETIMEOFFSET columns, and cell() needs them to parse
// such cells as temporal values rather than return plain text.
constexpr SQLSMALLINT kSsTime2 = -154;
constexpr SQLSMALLINT kSsTimestampOffset = -155;

// Code points from 0x10000 up become a surrogate pair. U+1F600 less 0x10000 is 0xF600, whose top
// bits 0x3D give 0xD83D and whose low ten bits 0x200 give 0xDE00. The loop ends only because
// utf8::decode moves p forward.
std::u16string to_utf16(std::string_view s) {
  std::u16string out;
  // UTF-16 never needs more units than UTF-8 needs bytes, so one reservation covers the whole
  // text.
  out.reserve(s.size());
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    char32_t cp = utf8::decode(p, end);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// The inverse of to_utf16: 0xD83D 0xDE00 joins back into U+1F600. The length n counts 16-bit
// units, not bytes, so callers holding raw bytes halve their size first.
std::string to_utf8(const char16_t* s, std::size_t n) {
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    char32_t cp = s[i];
    // A high surrogate is joined only when a low one follows inside the buffer. The check of i + 1
    // against n comes before the read of s[i + 1], so a high surrogate in last place reads nothing
    // past the end.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    utf8::append(out, cp);
  }
  return out;
}

// One environment handle serves the whole process. The static initializer runs once even when
// threads race to the first call, and it sets the ODBC version before the handle is returned,
// because ODBC requires that before a connection handle is allocated from it.
SQLHENV environment() {
  static SQLHENV env = [] {
    SQLHENV e = SQL_NULL_HENV;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &e);
    SQLSetEnvAttr(e, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    return e;
  }();
  return env;
}

// Records are numbered from 1 and read until the driver has no more. The first one supplies the
// SQLSTATE and native code, and all of them are joined into the message as "[state] text (native)"
// with "; " between. The next ODBC call on the same handle replaces the records, so this must run
// right after the failure and before the handle is freed.
DbErrorInfo diagnostics(SQLSMALLINT type, SQLHANDLE handle) {
  DbErrorInfo info;
  for (SQLSMALLINT rec = 1;; ++rec) {
    SQLCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLCHAR text[2048] = {};
    SQLSMALLINT len = 0;
    const SQLRETURN rc = SQLGetDiagRec(type, handle, rec, state, &native, text, sizeof text, &len);
    if (!SQL_SUCCEEDED(rc)) break;
    if (rec == 1) {
      info.sqlstate = reinterpret_cast<char*>(state);
      info.native_code = native;
    }
    if (!info.message.empty()) info.message += "; ";
    info.message += "[" + std::string(reinterpret_cast<char*>(state)) + "] " + reinterpret_cast<char*>(text) + " (" +
                    std::to_string(native) + ")";
  }
  if (info.message.empty()) info.message = "ODBC call failed without diagnostics";
  return info;
}

// One bound parameter's storage (one value, or a column of an array).
struct ParamBuffer {
  SQLSMALLINT c_type = SQL_C_WCHAR;
  SQLSMALLINT sql_type = SQL_WVARCHAR;
  // Zero means that no size was fixed by the kind; execute() then derives it from the widest
  // encoded value.
  SQLULEN column_size = 0;
  SQLSMALLINT digits = 0;
  SQLLEN element = 0;  // bytes per element
  // Holds the elements of all rows back to back, each `element` bytes apart. SQLBindParameter
  // keeps only the address and the driver reads it during SQLExecute, so the vector must neither
  // move nor be freed between the two.
  std::vector<char> data;
  // One entry per row: the byte length of that row's value, or SQL_NULL_DATA, in which case the
  // driver ignores the bytes in data.
  std::vector<SQLLEN> indicators;
};

// How a value kind crosses: C type, SQL type, size, digits.
void describe(const Value& v, ParamBuffer& p) {
  switch (v.kind()) {
    case ValueKind::Bool: p.c_type = SQL_C_BIT; p.sql_type = SQL_BIT; p.column_size = 1; return;
    case ValueKind::Int: p.c_type = SQL_C_SBIGINT; p.sql_type = SQL_BIGINT; p.column_size = 19; return;
    case ValueKind::Float: p.c_type = SQL_C_DOUBLE; p.sql_type = SQL_DOUBLE; p.column_size = 15; return;
    case ValueKind::Bytes: p.c_type = SQL_C_BINARY; p.sql_type = SQL_VARBINARY; return;
    case ValueKind::Decimal:
    case ValueKind::BigInt: {
      p.c_type = SQL_C_CHAR;
      p.sql_type = SQL_NUMERIC;
      // 38 digits is the greatest NUMERIC precision of both SQL Server and Oracle.
      p.column_size = 38;
      // The scale comes from the decimal exponent: 12.345 has exponent -3 and so digits 3, while a
      // value with exponent zero or above gets 0. A BigInt goes through its text to reach the same
      // calculation.
      const Decimal d = v.is_decimal() ? v.as_decimal() : Decimal::parse(value_param_text(v));
      p.digits = static_cast<SQLSMALLINT>(d.is_finite() && d.exponent() < 0 ? -d.exponent() : 0);
      return;
    }
    case ValueKind::Date: p.c_type = SQL_C_CHAR; p.sql_type = SQL_TYPE_DATE; p.column_size = 10; return;
    case ValueKind::DateTime:
      p.c_type = SQL_C_CHAR;
      // A date-time with an offset is sent as plain text so that the offset travels with it, since
      // SQL_TYPE_TIMESTAMP has no place for one. Without an offset the size is that of "2024-01-02
      // 03:04:05.123456": 26 characters, 6 of them fractional digits.
      if (v.as_datetime().offset) {
        p.sql_type = SQL_VARCHAR;
        p.column_size = 40;
      } else {
        p.sql_type = SQL_TYPE_TIMESTAMP;
        p.column_size = 26;
        p.digits = 6;
      }
      return;
    case ValueKind::Time: p.c_type = SQL_C_CHAR; p.sql_type = SQL_VARCHAR; p.column_size = 30; return;
    case ValueKind::Duration:
      // Kept as the date-time that far after the epoch, where tables hold durations.
      p.c_type = SQL_C_CHAR;
      p.sql_type = SQL_TYPE_TIMESTAMP;
      p.column_size = 26;
      p.digits = 6;
      return;
    default: p.c_type = SQL_C_WCHAR; p.sql_type = SQL_WVARCHAR; return;
  }
}

// The bytes of one value in the buffer's C type.
std::string encode(const Value& v, SQLSMALLINT c_type) {
  switch (c_type) {
    case SQL_C_BIT: {
      const char b = v.truthy() ? 1 : 0;
      return std::string(1, b);
    }
    case SQL_C_SBIGINT: {
      const SQLBIGINT i = v.as_int();
      return std::string(reinterpret_cast<const char*>(&i), sizeof i);
    }
    case SQL_C_DOUBLE: {
      const double d = v.as_float();
      return std::string(reinterpret_cast<const char*>(&d), sizeof d);
    }
    case SQL_C_BINARY: return v.as_bytes().data;
    case SQL_C_CHAR:
      // A duration of 90 seconds is sent as the date-time 1970-01-01 00:01:30, which matches the
      // timestamp type that describe() gives it.
      if (v.is_duration()) return datetime_text(datetime_from_epoch_microseconds(v.as_duration().total_microseconds()));
      return value_param_text(v);
    default: {
      std::string text;
      // Lists and maps have no SQL type here and are stored as JSON text. Characters outside ASCII
      // are left unescaped, since the UTF-16 conversion below carries them.
      if (v.is_list() || v.is_map()) {
        json::WriteOptions o;
        o.ensure_ascii = false;
        o.decimal_as_number = true;
        text = json::dump(v, o);
      } else {
        text = value_param_text(v);
      }
      const std::u16string w = to_utf16(text);
      return std::string(reinterpret_cast<const char*>(w.data()), w.size() * sizeof(char16_t));
    }
  }
}

class OdbcSession final : public Session {
 public:
  // `kill_target`: where the driver's own cancel cannot be used, the
  // connection string and the server's id of this connection, so that a
  // cancel asks the server over a connection of its own.
  struct KillTarget {
    std::string connection_string;
    std::string connection_id;
  };
  OdbcSession(SQLHDBC dbc, const Dialect& dialect, std::optional<KillTarget> kill_target)
      : Session(dialect), dbc_(dbc), kill_target_(std::move(kill_target)) {}
  // Statements are freed before their connection. The rollback drops uncommitted work and has to
  // come before SQLDisconnect, which refuses to close a connection while a transaction is open.
  ~OdbcSession() override {
    for (auto& [t, h] : cache_) SQLFreeHandle(SQL_HANDLE_STMT, h);
    SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK);
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
  }

  // SQLCancel is the one call ODBC allows from another thread on a
  // statement that is executing; the driver then stops it on the server
  // and SQLExecute fails. Only a statement that runs now is cancelled: the
  // handle is known only between the start and the end of SQLExecute.
  // MariaDB's driver writes the statement's diagnostics in SQLCancel while
  // SQLExecute writes them too (a data race inside the driver), so for it
  // the server is told to stop the query over another connection, as the
  // native MariaDB session does. The watch that calls cancel() keeps the
  // owner from starting its next statement until this returns.
  void cancel() override {
    {
      // With SQLCancel the lock is held until the call returns, so run() cannot clear the handle
      // and let its owner reuse the statement halfway through the cancel. The other path leaves
      // this scope first, so connecting to the server does not hold up run().
      const std::lock_guard<std::mutex> lock(running_mutex_);
      if (running_ == SQL_NULL_HSTMT) return;
      if (!kill_target_) {
        (void)SQLCancel(running_);
        return;
      }
    }
    SQLHDBC killer = SQL_NULL_HDBC;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, environment(), &killer))) return;
    // The timeout has to be set before connecting. It is 5 seconds here against 30 for an ordinary
    // session, as the caller of cancel() waits for this connection.
    SQLSetConnectAttr(killer, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(5), 0);
    std::u16string w = to_utf16(kill_target_->connection_string);
    if (SQL_SUCCEEDED(SQLDriverConnectW(killer, nullptr, reinterpret_cast<SQLWCHAR*>(w.data()),
                                        static_cast<SQLSMALLINT>(w.size()), nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT))) {
      (void)scalar_text(killer, "KILL QUERY " + kill_target_->connection_id);
      SQLDisconnect(killer);
    }
    SQLFreeHandle(SQL_HANDLE_DBC, killer);
  }

  // The first column of the first row of `sql` run on `dbc`, as text.
  static std::optional<std::string> scalar_text(SQLHDBC dbc, const std::string& sql) {
    SQLHSTMT h = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &h))) return std::nullopt;
    std::optional<std::string> out;
    std::u16string w = to_utf16(sql);
    if (SQL_SUCCEEDED(SQLExecDirectW(h, reinterpret_cast<SQLWCHAR*>(w.data()), static_cast<SQLINTEGER>(w.size())))) {
      char text[64] = {};
      SQLLEN len = 0;
      if (SQL_SUCCEEDED(SQLFetch(h)) && SQL_SUCCEEDED(SQLGetData(h, 1, SQL_C_CHAR, text, sizeof text, &len)) &&
          len > 0) {
        // The reported length is that of the full value even when the buffer cut it short, so it
        // is capped at the 63 characters that fit before the terminator.
        out = std::string(text, std::min<std::size_t>(static_cast<std::size_t>(len), sizeof text - 1));
      }
    }
    SQLFreeHandle(SQL_HANDLE_STMT, h);
    return out;
  }

  // Statements of this session execute only through here, which is what lets cancel() find them.
  // The mutex is released during SQLExecute, as cancel() would otherwise block until the statement
  // had finished by itself. The result code is returned unchecked, for the caller to read
  // diagnostics from h.
  SQLRETURN run(SQLHSTMT h) {
    {
      const std::lock_guard<std::mutex> lock(running_mutex_);
      running_ = h;
    }
    const SQLRETURN rc = SQLExecute(h);
    const std::lock_guard<std::mutex> lock(running_mutex_);
    running_ = SQL_NULL_HSTMT;
    return rc;
  }

  // Reads the diagnostics from the handle before throwing, so callers must free the handle only
  // afterwards. Parameters are added to the error only when the caller passes them.
  [[noreturn]] static void fail(SQLSMALLINT type, SQLHANDLE h, std::string_view sql, const std::vector<Value>& params) {
    DbErrorInfo info = diagnostics(type, h);
    info.statement = std::string(sql);
    if (!params.empty()) info.parameters = parameters_repr(params);
    throw DbError(std::move(info));
  }

  // Returns a statement ready for binding. The cache owns the handle, so callers close its cursor
  // but never free it, and they must be done with it before preparing another text, since a full
  // cache is emptied as a whole.
  SQLHSTMT prepared(std::string_view sql) {
    const std::string text(sql);
    if (const auto it = cache_.find(text); it != cache_.end()) {
      // Three leftovers of the last use are cleared: an open cursor, bindings that point into
      // buffers execute() has since destroyed, and the array size. Without the last, a one-row
      // insert after a batch of 1000 would make the driver read 1000 elements from one-element
      // arrays.
      SQLFreeStmt(it->second, SQL_CLOSE);
      SQLFreeStmt(it->second, SQL_RESET_PARAMS);
      SQLSetStmtAttr(it->second, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
      return it->second;
    }
    // At 128 distinct texts every statement is freed, with no order of use kept. Texts still in
    // use are simply prepared again.
    if (cache_.size() >= 128) {
      for (auto& [t, h] : cache_) SQLFreeHandle(SQL_HANDLE_STMT, h);
      cache_.clear();
    }
    SQLHSTMT h = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &h))) fail(SQL_HANDLE_DBC, dbc_, sql, {});
    std::u16string w = to_utf16(sql);
    if (!SQL_SUCCEEDED(SQLPrepareW(h, reinterpret_cast<SQLWCHAR*>(w.data()), static_cast<SQLINTEGER>(w.size())))) {
      // fail() needs the handle alive to read its diagnostics, so the handle is freed while the
      // exception passes through. The text is not cached, and a later call prepares it afresh.
      try {
        fail(SQL_HANDLE_STMT, h, sql, {});
      } catch (...) {
        SQLFreeHandle(SQL_HANDLE_STMT, h);
        throw;
      }
    }
    cache_.emplace(text, h);
    return h;
  }

  // Binds `rows` (one or many) column by column and executes once.
  SQLHSTMT execute(std::string_view sql, const std::vector<const Row*>& rows) {
    SQLHSTMT h = prepared(sql);
    const std::size_t n_rows = rows.size();
    const std::size_t n_cols = n_rows ? rows.front()->size() : 0;
    std::vector<ParamBuffer> buffers(n_cols);
    for (std::size_t c = 0; c < n_cols; ++c) {
      ParamBuffer& p = buffers[c];
      // The column's kind comes from its first non-null value; a column of
      // mixed kinds crosses as text.
      const Value* first = nullptr;
      bool mixed = false;
      for (const Row* r : rows) {
        const Value& v = (*r)[c];
        if (v.is_none()) continue;
        if (first == nullptr) {
          first = &v;
        } else if (v.kind() != first->kind()) {
          mixed = true;
        }
      }
      // A mixed column takes neither branch and keeps the wide text defaults of ParamBuffer, so a
      // column holding 5 and "x" sends both as UTF-16 text.
      if (first != nullptr && !mixed) {
        describe(*first, p);
      } else if (first == nullptr) {
        // A column with only nulls has no kind to go by, yet the driver still wants a type and a
        // nonzero size. One character of VARCHAR serves, as every indicator stays SQL_NULL_DATA.
        p.c_type = SQL_C_CHAR;
        p.sql_type = SQL_VARCHAR;
        p.column_size = 1;
      }
      std::vector<std::string> encoded(n_rows);
      // Starting at 1 keeps the stride and the derived size above zero even when each value is an
      // empty string.
      SQLLEN widest = 1;
      p.indicators.assign(n_rows, SQL_NULL_DATA);
      for (std::size_t r = 0; r < n_rows; ++r) {
        const Value& v = (*rows[r])[c];
        if (v.is_none()) continue;
        encoded[r] = encode(v, p.c_type);
        p.indicators[r] = static_cast<SQLLEN>(encoded[r].size());
        widest = std::max<SQLLEN>(widest, static_cast<SQLLEN>(encoded[r].size()));
      }
      // Fixed-size C types are strided by their size; others get room for
      // a terminator the driver may write.
      switch (p.c_type) {
        case SQL_C_BIT: p.element = 1; break;
        case SQL_C_SBIGINT: p.element = sizeof(SQLBIGINT); break;
        case SQL_C_DOUBLE: p.element = sizeof(double); break;
        default: p.element = widest + 2;
      }
      p.data.assign(static_cast<std::size_t>(p.element) * n_rows, 0);
      for (std::size_t r = 0; r < n_rows; ++r) {
        // Null rows have an empty encoding and copy nothing, leaving their zeroed slot. For the
        // other rows the stride is at least the encoded size, so no value runs into the next.
        std::memcpy(p.data.data() + r * p.element, encoded[r].data(), encoded[r].size());
      }
      // Only text and bytes arrive here without a size. Wide text counts UTF-16 units, so "abc"
      // with 6 bytes gives 3. Above 4000 units or 8000 bytes, the limits of SQL Server's
      // NVARCHAR(n) and VARBINARY(n), the long type is used instead.
      if (p.column_size == 0) {
        const SQLULEN chars = p.c_type == SQL_C_WCHAR ? static_cast<SQLULEN>(widest / 2) : static_cast<SQLULEN>(widest);
        p.column_size = std::max<SQLULEN>(chars, 1);
        if (p.c_type == SQL_C_WCHAR && p.column_size > 4000) p.sql_type = SQL_WLONGVARCHAR;
        if (p.c_type == SQL_C_BINARY && p.column_size > 8000) p.sql_type = SQL_LONGVARBINARY;
      }
    }
    // A single row needs neither call, because prepared() leaves a reused statement at array size
    // 1 and a new statement starts there.
    if (n_rows > 1) {
      SQLSetStmtAttr(h, SQL_ATTR_PARAM_BIND_TYPE, SQL_PARAM_BIND_BY_COLUMN, 0);
      if (!SQL_SUCCEEDED(SQLSetStmtAttr(h, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(n_rows), 0))) {
        fail(SQL_HANDLE_STMT, h, sql, {});
      }
    }
    for (std::size_t c = 0; c < n_cols; ++c) {
      ParamBuffer& p = buffers[c];
      // ODBC numbers parameters from 1. The stride is passed as the buffer length, which is how
      // the driver finds row r of a variable-length column at r times that length.
      const SQLRETURN rc = SQLBindParameter(h, static_cast<SQLUSMALLINT>(c + 1), SQL_PARAM_INPUT, p.c_type, p.sql_type,
                                            p.column_size, p.digits, p.data.data(), p.element, p.indicators.data());
      if (!SQL_SUCCEEDED(rc)) fail(SQL_HANDLE_STMT, h, sql, n_rows == 1 ? *rows.front() : Row{});
    }
    const SQLRETURN rc = run(h);
    // SQL_NO_DATA is a success here: ODBC 3 returns it for an UPDATE or DELETE that matched no
    // row. A failing batch is reported without its parameters, while a single row is shown in
    // full.
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) fail(SQL_HANDLE_STMT, h, sql, n_rows == 1 ? *rows.front() : Row{});
    return h;
  }

  // Both paths return a statement whose cursor may be open, and the caller closes it after reading
  // the results.
  SQLHSTMT execute_one(std::string_view sql, const std::vector<Value>& params) {
    if (params.empty()) {
      SQLHSTMT h = prepared(sql);
      const SQLRETURN rc = run(h);
      if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) fail(SQL_HANDLE_STMT, h, sql, params);
      return h;
    }
    return execute(sql, {&params});
  }

  struct Column {
    std::string name;
    SQLSMALLINT type = 0;
  };

  // A statement without a result set reports zero columns and gives an empty vector, which
  // do_query takes as the sign not to fetch.
  static std::vector<Column> describe_columns(SQLHSTMT h) {
    SQLSMALLINT n = 0;
    SQLNumResultCols(h, &n);
    std::vector<Column> cols(static_cast<std::size_t>(n));
    for (SQLSMALLINT c = 0; c < n; ++c) {
      SQLWCHAR name[256] = {};
      SQLSMALLINT name_len = 0;
      SQLSMALLINT type = 0;
      SQLULEN size = 0;
      SQLSMALLINT digits = 0;
      SQLSMALLINT nullable = 0;
      SQLDescribeColW(h, static_cast<SQLUSMALLINT>(c + 1), name, 255, &name_len, &type, &size, &digits, &nullable);
      cols[c].name = to_utf8(reinterpret_cast<const char16_t*>(name), static_cast<std::size_t>(name_len));
      cols[c].type = type;
    }
    return cols;
  }

  // Reads a whole cell in the C type, in pieces when it is long.
  static bool get_bytes(SQLHSTMT h, SQLUSMALLINT col, SQLSMALLINT c_type, std::string& out) {
    out.clear();
    char buf[4096];
    // The driver ends each piece of text with a terminator inside the buffer, two bytes for UTF-16
    // and one for narrow text, and these must not land in the output. Binary data has none.
    const std::size_t terminator = c_type == SQL_C_WCHAR ? 2 : (c_type == SQL_C_CHAR ? 1 : 0);
    for (;;) {
      SQLLEN ind = 0;
      const SQLRETURN rc = SQLGetData(h, col, c_type, buf, sizeof buf, &ind);
      if (rc == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(rc)) fail(SQL_HANDLE_STMT, h, "SQLGetData", {});
      if (ind == SQL_NULL_DATA) return false;
      // Each call continues where the last stopped, and ind is what was left before the call.
      // Narrow text of 10000 bytes arrives as 4095, 4095 and 1810 with ind 10000, 5905 and 1810;
      // the last piece fits and ends the loop.
      if (rc == SQL_SUCCESS_WITH_INFO && (ind == SQL_NO_TOTAL || ind >= static_cast<SQLLEN>(sizeof buf - terminator))) {
        out.append(buf, sizeof buf - terminator);
        continue;
      }
      out.append(buf, static_cast<std::size_t>(ind));
      break;
    }
    return true;
  }

  // A fixed-size cell; false when it is NULL.
  template <typename T>
  static bool fixed(SQLHSTMT h, SQLUSMALLINT col, SQLSMALLINT c_type, T& out) {
    SQLLEN ind = 0;
    if (!SQL_SUCCEEDED(SQLGetData(h, col, c_type, &out, sizeof out, &ind))) fail(SQL_HANDLE_STMT, h, "SQLGetData", {});
    return ind != SQL_NULL_DATA;
  }

  // Small integers, floats, bits and bytes are read in binary form. The rest is read as text, wide
  // for character types and narrow for numbers and temporal types, and then parsed. Temporal text
  // that cannot be parsed is returned as the driver wrote it, not raised as an error.
  static Value cell(SQLHSTMT h, SQLUSMALLINT col, SQLSMALLINT type) {
    std::string raw;
    switch (type) {
      case SQL_BIT: {
        unsigned char b = 0;
        return fixed(h, col, SQL_C_BIT, b) ? Value(b != 0) : Value();
      }
      case SQL_TINYINT:
      case SQL_SMALLINT:
      case SQL_INTEGER: {
        SQLBIGINT i = 0;
        return fixed(h, col, SQL_C_SBIGINT, i) ? Value(static_cast<long long>(i)) : Value();
      }
      case SQL_REAL:
      case SQL_FLOAT:
      case SQL_DOUBLE: {
        double d = 0;
        return fixed(h, col, SQL_C_DOUBLE, d) ? Value(d) : Value();
      }
      case SQL_BINARY:
      case SQL_VARBINARY:
      case SQL_LONGVARBINARY:
        if (!get_bytes(h, col, SQL_C_BINARY, raw)) return Value();
        return Value(Bytes{std::move(raw)});
      default: break;
    }
    // Codes below -150 or above 100 are read as wide text too, except the two SQL Server types
    // above and the intervals, 101 to 113, which go on to the narrow read below.
    if (type == SQL_WCHAR || type == SQL_WVARCHAR || type == SQL_WLONGVARCHAR || type == SQL_CHAR ||
        type == SQL_VARCHAR || type == SQL_LONGVARCHAR || type == SQL_GUID || type < -150 || type > 100) {
      if (type != kSsTimestampOffset && type != kSsTime2 && !(type >= SQL_INTERVAL_YEAR && type <= 113)) {
        if (!get_bytes(h, col, SQL_C_WCHAR, raw)) return Value();
        return Value(to_utf8(reinterpret_cast<const char16_t*>(raw.data()), raw.size() / 2));
      }
    }
    if (!get_bytes(h, col, SQL_C_CHAR, raw)) return Value();
    switch (type) {
      case SQL_BIGINT: return integer_from_text(raw);
      case SQL_DECIMAL:
      case SQL_NUMERIC: return decimal_from_text(raw);
      case SQL_TYPE_DATE:
        if (const auto d = parse_date_text(raw)) return Value(*d);
        break;
      case SQL_TYPE_TIME:
      case kSsTime2:
        if (const auto t = parse_time_text(raw)) return Value(*t);
        break;
      case SQL_TYPE_TIMESTAMP:
      case kSsTimestampOffset: {
        // Some drivers write offsets as "+00" or " +02:00".
        std::string text = raw;
        // The search starts at index 11 to pass the ten characters of the date and the separator
        // after it. "2024-01-02 03:04:05 +02:00" loses the space at index 19 and becomes
        // "2024-01-02 03:04:05+02:00".
        if (const auto sp = text.find(" +", 11); sp != std::string::npos) text.erase(sp, 1);
        if (const auto sp = text.find(" -", 11); sp != std::string::npos) text.erase(sp, 1);
        if (const auto dt = parse_datetime_text(text)) return Value(*dt);
        break;
      }
      default:
        // An interval stays the driver's text of it: its months, days and
        // time of day are parts no duration holds apart.
        break;
    }
    return Value(std::move(raw));
  }

  // Appends up to max_rows rows and returns false once the result is exhausted. With 5000 rows and
  // a limit of 4096, the first call returns true and the second adds 904 and returns false.
  // Exactly 4096 rows take a second call that adds none.
  static bool fetch_rows(SQLHSTMT h, const std::vector<Column>& cols, std::size_t max_rows, std::vector<Row>& out) {
    for (std::size_t n = 0; n < max_rows; ++n) {
      const SQLRETURN rc = SQLFetch(h);
      if (rc == SQL_NO_DATA) return false;
      if (!SQL_SUCCEEDED(rc)) fail(SQL_HANDLE_STMT, h, "SQLFetch", {});
      Row row;
      row.reserve(cols.size());
      // Cells are read once each and from left to right, as ODBC lets a driver refuse SQLGetData
      // for a column before the last one read.
      for (std::size_t c = 0; c < cols.size(); ++c) row.push_back(cell(h, static_cast<SQLUSMALLINT>(c + 1), cols[c].type));
      out.push_back(std::move(row));
    }
    return true;
  }

 protected:
  std::int64_t do_exec(std::string_view sql, const std::vector<Value>& params) override {
    SQLHSTMT h = execute_one(sql, params);
    // The count stays -1 when the driver does not know it. It is read before the statement is
    // closed, and closing keeps the prepared statement for reuse.
    SQLLEN n = -1;
    SQLRowCount(h, &n);
    SQLFreeStmt(h, SQL_CLOSE);
    return n;
  }

  ResultSet do_query(std::string_view sql, const std::vector<Value>& params) override {
    SQLHSTMT h = execute_one(sql, params);
    ResultSet rs;
    const auto cols = describe_columns(h);
    for (const auto& c : cols) rs.columns.push_back(c.name);
    if (!cols.empty()) {
      while (fetch_rows(h, cols, 4096, rs.rows)) {
      }
    }
    SQLFreeStmt(h, SQL_CLOSE);
    return rs;
  }

  // The statement text is for one row and the same for every batch, so it is prepared once and run
  // with arrays: 2500 rows go as 1000, 1000 and 500. An empty input executes nothing. A failure in
  // a later batch leaves earlier ones pending in the transaction for the caller to roll back.
  void do_insert_rows(const TableRef& table, const std::vector<std::string>& columns,
                      const std::vector<Row>& rows) override {
    const std::string sql = insert_sql(table, columns, 1);
    constexpr std::size_t kBatch = 1000;
    for (std::size_t start = 0; start < rows.size(); start += kBatch) {
      std::vector<const Row*> batch;
      for (std::size_t r = start; r < std::min(rows.size(), start + kBatch); ++r) batch.push_back(&rows[r]);
      SQLHSTMT h = execute(sql, batch);
      SQLFreeStmt(h, SQL_CLOSE);
    }
  }

  // Nothing to send: with autocommit off, the first statement after a commit or rollback opens a
  // transaction by itself.
  void do_begin() override {}
  void do_commit() override {
    if (!SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_COMMIT))) fail(SQL_HANDLE_DBC, dbc_, "COMMIT", {});
  }
  void do_rollback() override {
    if (!SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK))) fail(SQL_HANDLE_DBC, dbc_, "ROLLBACK", {});
  }

 private:
  // Owned by the session from construction on and released in the destructor.
  SQLHDBC dbc_;
  std::unordered_map<std::string, SQLHSTMT> cache_;
  // Set only for connections through MariaDB's driver; when empty, cancel() uses SQLCancel.
  std::optional<KillTarget> kill_target_;
  std::mutex running_mutex_;
  // Guarded by running_mutex_, and null except while run() is inside SQLExecute.
  SQLHSTMT running_ = SQL_NULL_HSTMT;
};

}  // namespace

// SQLDrivers keeps its place in the shared environment handle: FIRST restarts the list and NEXT
// moves on. The mutex stops two callers from taking names out of each other's listing.
std::vector<std::string> registered_odbc_drivers() {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::vector<std::string> out;
  SQLCHAR name[256];
  SQLCHAR attrs[1024];
  SQLSMALLINT name_len = 0;
  SQLSMALLINT attrs_len = 0;
  SQLUSMALLINT direction = SQL_FETCH_FIRST;
  while (SQL_SUCCEEDED(SQLDrivers(environment(), direction, name, sizeof name, &name_len, attrs, sizeof attrs, &attrs_len))) {
    out.emplace_back(reinterpret_cast<char*>(name));
    direction = SQL_FETCH_NEXT;
  }
  return out;
}

// Until the session is built, each failing path must release the connection itself: first copy the
// diagnostics, then disconnect if connected, then free the handle. Afterwards the session owns it.
std::unique_ptr<Session> open_odbc_session(const std::string& connection_string, const Dialect& dialect) {
  SQLHDBC dbc = SQL_NULL_HDBC;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, environment(), &dbc))) {
    throw DbError(DbErrorInfo{"Could not allocate an ODBC connection handle", "HY001", std::nullopt, false, "", ""});
  }
  SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(30), 0);
  std::u16string w = to_utf16(connection_string);
  const SQLRETURN rc = SQLDriverConnectW(dbc, nullptr, reinterpret_cast<SQLWCHAR*>(w.data()),
                                         static_cast<SQLSMALLINT>(w.size()), nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
  if (!SQL_SUCCEEDED(rc)) {
    DbErrorInfo info = diagnostics(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    throw DbError(std::move(info));
  }
  // Read before autocommit is turned off, so that nothing opens a
  // transaction.
  std::optional<OdbcSession::KillTarget> kill_target;
  char driver[256] = {};
  SQLSMALLINT driver_len = 0;
  if (SQL_SUCCEEDED(SQLGetInfo(dbc, SQL_DRIVER_NAME, driver, sizeof driver, &driver_len)) &&
      std::string_view(driver).find("maodbc") != std::string_view::npos) {
    if (auto id = OdbcSession::scalar_text(dbc, "SELECT CONNECTION_ID()")) {
      kill_target = OdbcSession::KillTarget{connection_string, *id};
    }
  }
  if (!SQL_SUCCEEDED(SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0))) {
    DbErrorInfo info = diagnostics(SQL_HANDLE_DBC, dbc);
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    throw DbError(std::move(info));
  }
  return std::make_unique<OdbcSession>(dbc, dialect, std::move(kill_target));
}

}  // namespace vx::adaptors::database
