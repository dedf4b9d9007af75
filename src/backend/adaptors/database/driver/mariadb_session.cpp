// MySQL and MariaDB over the MariaDB client: utf8mb4, CLIENT_FOUND_ROWS (an
// UPDATE counts the rows it matched), no multi-statements, binary-protocol
// prepared statements kept per text, multi-row INSERT for bulk inserts.
#include <mysql.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "backend/adaptors/database/driver/connect.hpp"
#include "backend/adaptors/database/driver/db_error.hpp"
#include "backend/adaptors/database/driver/value_codec.hpp"
#include "backend/core/big_int.hpp"
#include "backend/core/decimal.hpp"
#include "backend/core/json.hpp"
#include "backend/core/json_number_texts.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/value_map.hpp"

namespace vx::adaptors::database {

namespace {

MYSQL_TIME to_mysql(const Date& d) {
  MYSQL_TIME t{};
  t.year = static_cast<unsigned>(d.year);
  t.month = d.month;
  t.day = d.day;
  t.time_type = MYSQL_TIMESTAMP_DATE;
  return t;
}

MYSQL_TIME to_mysql(DateTime dt) {
  // The server keeps no offset: aware values are stored as UTC.
  if (dt.offset) dt = datetime_from_epoch_microseconds(utc_microseconds(dt));
  MYSQL_TIME t = to_mysql(dt.date);
  t.hour = dt.hour;
  t.minute = dt.minute;
  t.second = dt.second;
  t.second_part = dt.microsecond;
  t.time_type = MYSQL_TIMESTAMP_DATETIME;
  return t;
}

MYSQL_TIME to_mysql(const Duration& d) {
  MYSQL_TIME t{};
  std::int64_t us = d.total_microseconds();
  t.neg = us < 0;
  if (us < 0) us = -us;
  t.hour = static_cast<unsigned>(us / 3600000000LL);
  t.minute = static_cast<unsigned>(us / 60000000 % 60);
  t.second = static_cast<unsigned>(us / 1000000 % 60);
  t.second_part = static_cast<unsigned long>(us % 1000000);
  t.time_type = MYSQL_TIMESTAMP_TIME;
  return t;
}

bool fits_server_decimal(const Value& v) {
  constexpr std::int64_t kMaxDigits = 65;
  constexpr std::int64_t kMaxScale = 30;
  if (v.is_big_int()) {
    const std::string digits = py_str(v);
    return static_cast<std::int64_t>(digits.size()) - (digits[0] == '-' ? 1 : 0) <= kMaxDigits;
  }
  const Decimal& d = v.as_decimal();
  if (!d.is_finite()) return false;
  const auto digits = static_cast<std::int64_t>(d.coefficient_digits().size());
  const std::int64_t exponent = d.exponent();
  const std::int64_t whole = std::max<std::int64_t>(digits + exponent, 0);
  const std::int64_t scale = std::max<std::int64_t>(-exponent, 0);
  return scale <= kMaxScale && whole + scale <= kMaxDigits;
}

// Storage for one execution's parameters; addresses stay put while bound.
struct ParamBinds {
  std::vector<MYSQL_BIND> binds;
  std::list<std::string> texts;
  std::list<MYSQL_TIME> times;
  std::vector<long long> ints;
  std::vector<double> doubles;
  std::vector<char> flags;

  explicit ParamBinds(const std::vector<Value>& params) {
    const std::size_t n = params.size();
    binds.assign(n, MYSQL_BIND{});
    ints.resize(n);
    doubles.resize(n);
    flags.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      MYSQL_BIND& b = binds[i];
      const Value& v = params[i];
      auto text = [&](enum_field_types type, std::string s) {
        texts.push_back(std::move(s));
        b.buffer_type = type;
        b.buffer = texts.back().data();
        b.buffer_length = texts.back().size();
      };
      auto time = [&](enum_field_types type, MYSQL_TIME t) {
        times.push_back(t);
        b.buffer_type = type;
        b.buffer = &times.back();
      };
      switch (v.kind()) {
        case ValueKind::None: b.buffer_type = MYSQL_TYPE_NULL; break;
        case ValueKind::Bool:
          flags[i] = v.as_bool() ? 1 : 0;
          b.buffer_type = MYSQL_TYPE_TINY;
          b.buffer = &flags[i];
          break;
        case ValueKind::Int:
          ints[i] = v.as_int();
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints[i];
          break;
        case ValueKind::Float:
          doubles[i] = v.as_float();
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &doubles[i];
          break;
        case ValueKind::BigInt:
        case ValueKind::Decimal:
          // The server reads a DECIMAL parameter into at most 65 digits, 30
          // after the point, and clamps what is beyond without an error; a
          // number it cannot hold goes as text, which the column's own type
          // then reads whole or refuses.
          text(fits_server_decimal(v) ? MYSQL_TYPE_NEWDECIMAL : MYSQL_TYPE_STRING, value_param_text(v));
          break;
        case ValueKind::Bytes: text(MYSQL_TYPE_BLOB, v.as_bytes().data); break;
        case ValueKind::Date: time(MYSQL_TYPE_DATE, to_mysql(v.as_date())); break;
        case ValueKind::DateTime: time(MYSQL_TYPE_DATETIME, to_mysql(v.as_datetime())); break;
        case ValueKind::Duration: time(MYSQL_TYPE_TIME, to_mysql(v.as_duration())); break;
        case ValueKind::Time: {
          const Time& tv = v.as_time();
          MYSQL_TIME t{};
          t.hour = tv.hour;
          t.minute = tv.minute;
          t.second = tv.second;
          t.second_part = tv.microsecond;
          t.time_type = MYSQL_TIMESTAMP_TIME;
          time(MYSQL_TYPE_TIME, t);
          break;
        }
        case ValueKind::List:
        case ValueKind::Map: {
          json::WriteOptions o;
          o.ensure_ascii = false;
          o.decimal_as_number = true;
          text(MYSQL_TYPE_STRING, json::dump(v, o));
          break;
        }
        default: text(MYSQL_TYPE_STRING, value_param_text(v));
      }
    }
  }
};

enum class OutKind { Int, Double, Decimal, Time, Text, Bytes, Json, Bit };

struct OutColumn {
  OutKind kind = OutKind::Text;
  // The column's own type: the client marks a zero time or a datetime at
  // midnight as a date in the value it hands back.
  enum_field_types type = MYSQL_TYPE_NULL;
  bool is_unsigned = false;
  long long i = 0;
  double d = 0;
  MYSQL_TIME t{};
  std::vector<char> buf;
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
};

// A TIME within a day is a time of day; one outside it (negative, or 24
// hours and more) is a duration.
Value time_value(const MYSQL_TIME& t) {
  const std::int64_t hours = static_cast<std::int64_t>(t.day) * 24 + t.hour;
  if (t.neg || hours >= 24) {
    const std::int64_t us =
        ((hours * 60 + t.minute) * 60 + t.second) * 1000000 + static_cast<std::int64_t>(t.second_part);
    return Value(Duration::from_microseconds(t.neg ? -us : us));
  }
  return Value(Time{static_cast<std::uint8_t>(hours), static_cast<std::uint8_t>(t.minute),
                    static_cast<std::uint8_t>(t.second), static_cast<std::uint32_t>(t.second_part), std::nullopt});
}

struct ResultBinds {
  std::vector<std::string> names;
  std::vector<OutColumn> cols;
  std::vector<MYSQL_BIND> binds;

  explicit ResultBinds(MYSQL_RES* meta) {
    const unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    cols.resize(n);
    binds.assign(n, MYSQL_BIND{});
    for (unsigned c = 0; c < n; ++c) {
      const MYSQL_FIELD& f = fields[c];
      names.emplace_back(f.name);
      OutColumn& oc = cols[c];
      MYSQL_BIND& b = binds[c];
      b.is_null = &oc.is_null;
      b.length = &oc.length;
      b.error = &oc.error;
      switch (f.type) {
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_LONGLONG:
        case MYSQL_TYPE_YEAR:
          oc.kind = OutKind::Int;
          oc.is_unsigned = (f.flags & UNSIGNED_FLAG) != 0;
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &oc.i;
          b.is_unsigned = oc.is_unsigned;
          continue;
        case MYSQL_TYPE_FLOAT:
        case MYSQL_TYPE_DOUBLE:
          oc.kind = OutKind::Double;
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &oc.d;
          continue;
        case MYSQL_TYPE_DATE:
        case MYSQL_TYPE_DATETIME:
        case MYSQL_TYPE_TIMESTAMP:
        case MYSQL_TYPE_TIME:
          oc.kind = OutKind::Time;
          oc.type = f.type;
          b.buffer_type = f.type;
          b.buffer = &oc.t;
          continue;
        case MYSQL_TYPE_DECIMAL:
        case MYSQL_TYPE_NEWDECIMAL: oc.kind = OutKind::Decimal; break;
        case MYSQL_TYPE_BIT: oc.kind = OutKind::Bit; break;
        case MYSQL_TYPE_JSON: oc.kind = OutKind::Json; break;
        default: {
          oc.kind = f.charsetnr == 63 ? OutKind::Bytes : OutKind::Text;
          MARIADB_CONST_STRING attr{nullptr, 0};
          if (mariadb_field_attr(&attr, &f, MARIADB_FIELD_ATTR_FORMAT_NAME) == 0 && attr.length == 4 &&
              std::memcmp(attr.str, "json", 4) == 0) {
            oc.kind = OutKind::Json;
          }
        }
      }
      oc.buf.resize(64);
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = oc.buf.data();
      b.buffer_length = oc.buf.size();
    }
  }

  Value value(std::size_t c) const {
    const OutColumn& oc = cols[c];
    if (oc.is_null) return Value();
    switch (oc.kind) {
      case OutKind::Int:
        if (oc.is_unsigned) return Value::from_uint64(static_cast<unsigned long long>(oc.i));
        return Value(oc.i);
      case OutKind::Double: return Value(oc.d);
      case OutKind::Time: {
        const MYSQL_TIME& t = oc.t;
        if (oc.type == MYSQL_TYPE_TIME) return time_value(t);
        if (t.year == 0 || t.month == 0 || t.day == 0) return Value();  // zero dates read as NULL
        const Date date{static_cast<std::int32_t>(t.year), static_cast<std::uint8_t>(t.month),
                        static_cast<std::uint8_t>(t.day)};
        if (oc.type == MYSQL_TYPE_DATE) return Value(date);
        return Value(DateTime{date, static_cast<std::uint8_t>(t.hour), static_cast<std::uint8_t>(t.minute),
                              static_cast<std::uint8_t>(t.second), static_cast<std::uint32_t>(t.second_part),
                              std::nullopt});
      }
      default: break;
    }
    const std::string_view s(oc.buf.data(), oc.length);
    switch (oc.kind) {
      case OutKind::Decimal: return decimal_from_text(s);
      case OutKind::Bytes: return Value(Bytes{std::string(s)});
      // The server's JSON takes numbers no double holds (1e400): they stay
      // exact rather than becoming infinity or zero.
      case OutKind::Json: return json::parse_exact_beyond_double(s);
      case OutKind::Bit: {
        unsigned long long v = 0;
        for (const char ch : s) v = (v << 8) | static_cast<unsigned char>(ch);
        return Value::from_uint64(v);
      }
      default: return Value(std::string(s));
    }
  }
};

// Where to reach the server again, to stop a statement of a session.
struct MariaAddress {
  std::optional<std::string> host, user, password, database, ssl_ca;
  unsigned port = 0;
};

class MariaSession final : public Session {
 public:
  MariaSession(MYSQL* conn, const Dialect& dialect, MariaAddress address)
      : Session(dialect), conn_(conn), address_(std::move(address)), thread_id_(mysql_thread_id(conn)) {}

  // The server stops a statement when told so over another connection.
  void cancel() override {
    MYSQL* killer = mysql_init(nullptr);
    if (killer == nullptr) return;
    const unsigned int timeout = 5;
    mysql_options(killer, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    if (address_.ssl_ca) mysql_options(killer, MYSQL_OPT_SSL_CA, address_.ssl_ca->c_str());
    const auto text = [](const std::optional<std::string>& v) { return v ? v->c_str() : nullptr; };
    if (mysql_real_connect(killer, text(address_.host), text(address_.user), text(address_.password),
                           text(address_.database), address_.port, nullptr, 0) != nullptr) {
      const std::string kill = "KILL QUERY " + std::to_string(thread_id_);
      (void)mysql_real_query(killer, kill.c_str(), kill.size());
    }
    mysql_close(killer);
  }
  ~MariaSession() override {
    for (auto& [text, stmt] : cache_) mysql_stmt_close(stmt);
    mysql_close(conn_);
  }

  [[noreturn]] void fail_conn(std::string_view sql, const std::vector<Value>& params) const {
    fail(mysql_errno(conn_), mysql_error(conn_), mysql_sqlstate(conn_), sql, params);
  }
  [[noreturn]] static void fail_stmt(MYSQL_STMT* stmt, std::string_view sql, const std::vector<Value>& params) {
    fail(mysql_stmt_errno(stmt), mysql_stmt_error(stmt), mysql_stmt_sqlstate(stmt), sql, params);
  }
  [[noreturn]] static void fail(unsigned code, const char* message, const char* state, std::string_view sql,
                                const std::vector<Value>& params) {
    DbErrorInfo info;
    info.message = "(" + std::to_string(code) + ", \"" + std::string(message ? message : "") + "\")";
    info.sqlstate = state ? state : "";
    info.native_code = code;
    info.code_is_argument = true;
    info.statement = std::string(sql);
    if (!params.empty()) info.parameters = parameters_repr(params);
    throw DbError(std::move(info));
  }

  MYSQL_STMT* prepared(std::string_view sql) {
    const std::string text(sql);
    if (const auto it = cache_.find(text); it != cache_.end()) return it->second;
    if (cache_.size() >= 128) {
      for (auto& [t, s] : cache_) mysql_stmt_close(s);
      cache_.clear();
    }
    MYSQL_STMT* stmt = mysql_stmt_init(conn_);
    if (stmt == nullptr) fail_conn(sql, {});
    if (mysql_stmt_prepare(stmt, text.data(), text.size()) != 0) {
      try {
        fail_stmt(stmt, sql, {});
      } catch (...) {
        mysql_stmt_close(stmt);
        throw;
      }
    }
    cache_.emplace(text, stmt);
    return stmt;
  }

  MYSQL_STMT* execute(std::string_view sql, const std::vector<Value>& params) {
    MYSQL_STMT* stmt = prepared(sql);
    if (mysql_stmt_param_count(stmt) != params.size()) {
      throw DbError(DbErrorInfo{"Statement takes " + std::to_string(mysql_stmt_param_count(stmt)) +
                                    " parameters, " + std::to_string(params.size()) + " given",
                                "", std::nullopt, false, std::string(sql), parameters_repr(params)});
    }
    ParamBinds binds(params);
    refuse_oversized(binds, sql);
    if (!params.empty() && mysql_stmt_bind_param(stmt, binds.binds.data()) != 0) fail_stmt(stmt, sql, params);
    if (mysql_stmt_execute(stmt) != 0) fail_stmt(stmt, sql, params);
    return stmt;
  }

  // Fetches up to max_rows rows; false when the result is exhausted.
  static bool fetch_rows(MYSQL_STMT* stmt, ResultBinds& rb, std::size_t max_rows, std::vector<Row>& out,
                         std::string_view sql) {
    for (std::size_t n = 0; n < max_rows; ++n) {
      const int rc = mysql_stmt_fetch(stmt);
      if (rc == MYSQL_NO_DATA) return false;
      if (rc == 1) fail_stmt(stmt, sql, {});
      if (rc == MYSQL_DATA_TRUNCATED) {
        for (std::size_t c = 0; c < rb.cols.size(); ++c) {
          OutColumn& oc = rb.cols[c];
          if (oc.is_null || oc.buf.empty() || oc.length <= oc.buf.size()) continue;
          std::vector<char> big(oc.length);
          MYSQL_BIND b{};
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = big.data();
          b.buffer_length = big.size();
          unsigned long len = 0;
          b.length = &len;
          if (mysql_stmt_fetch_column(stmt, &b, static_cast<unsigned>(c), 0) != 0) fail_stmt(stmt, sql, {});
          oc.buf.swap(big);
          rb.binds[c].buffer = oc.buf.data();
          rb.binds[c].buffer_length = oc.buf.size();
        }
        mysql_stmt_bind_result(stmt, rb.binds.data());
      }
      Row row;
      row.reserve(rb.cols.size());
      for (std::size_t c = 0; c < rb.cols.size(); ++c) row.push_back(rb.value(c));
      out.push_back(std::move(row));
    }
    return true;
  }

  // The server closes the connection on a statement larger than its
  // max_allowed_packet, and every later statement of the session fails: one
  // that cannot fit is refused here, before it is sent, and the session
  // goes on.
  void refuse_oversized(const ParamBinds& binds, std::string_view sql) const {
    if (packet_limit_ == 0) return;
    std::size_t bytes = 0;
    for (const MYSQL_BIND& b : binds.binds) bytes += b.buffer_length + kParameterOverhead;
    if (bytes <= max_statement_bytes()) return;
    DbErrorInfo info;
    info.message = "The values to write take " + std::to_string(bytes) + " bytes, more than the server takes in one "
                   "statement (its max_allowed_packet is " + std::to_string(packet_limit_) + " bytes)";
    info.statement = std::string(sql.substr(0, std::min<std::size_t>(sql.size(), 200)));
    throw DbError(std::move(info));
  }

 public:
  // The server's max_allowed_packet, as it said when connected.
  void set_packet_limit(std::size_t bytes) { packet_limit_ = bytes; }

 protected:
  [[nodiscard]] std::size_t max_statement_bytes() const override {
    // The packet also holds its header, the statement's id, its flags and
    // the parameters' types.
    return packet_limit_ > 2 * kPacketHeadroom ? packet_limit_ - kPacketHeadroom : packet_limit_;
  }

  std::int64_t do_exec(std::string_view sql, const std::vector<Value>& params) override {
    if (params.empty()) {
      if (mysql_real_query(conn_, sql.data(), sql.size()) != 0) fail_conn(sql, params);
      if (MYSQL_RES* r = mysql_store_result(conn_)) {
        mysql_free_result(r);
        return -1;
      }
      return static_cast<std::int64_t>(mysql_affected_rows(conn_));
    }
    MYSQL_STMT* stmt = execute(sql, params);
    const auto n = static_cast<std::int64_t>(mysql_stmt_affected_rows(stmt));
    mysql_stmt_free_result(stmt);
    return n;
  }

  ResultSet do_query(std::string_view sql, const std::vector<Value>& params) override {
    MYSQL_STMT* stmt = execute(sql, params);
    ResultSet rs;
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
    if (meta == nullptr) return rs;
    ResultBinds rb(meta);
    mysql_free_result(meta);
    rs.columns = rb.names;
    if (mysql_stmt_store_result(stmt) != 0 || mysql_stmt_bind_result(stmt, rb.binds.data()) != 0) {
      fail_stmt(stmt, sql, params);
    }
    while (fetch_rows(stmt, rb, 4096, rs.rows, sql)) {
    }
    mysql_stmt_free_result(stmt);
    return rs;
  }

  std::unique_ptr<RowStream> do_stream(std::string_view sql, const std::vector<Value>& params) override;

  void do_begin() override { do_exec("START TRANSACTION", {}); }
  void do_commit() override {
    if (mysql_commit(conn_) != 0) fail_conn("COMMIT", {});
  }
  void do_rollback() override {
    if (mysql_rollback(conn_) != 0) fail_conn("ROLLBACK", {});
  }

 private:
  MYSQL* conn_;
  const MariaAddress address_;
  const unsigned long thread_id_;
  std::unordered_map<std::string, MYSQL_STMT*> cache_;
  std::size_t packet_limit_ = 0;
  static constexpr std::size_t kParameterOverhead = 16;
  static constexpr std::size_t kPacketHeadroom = 4096;
};

class MariaStream final : public RowStream {
 public:
  MariaStream(MYSQL_STMT* stmt, std::unique_ptr<ResultBinds> rb, std::string sql)
      : stmt_(stmt), rb_(std::move(rb)), sql_(std::move(sql)) {}
  ~MariaStream() override { mysql_stmt_free_result(stmt_); }
  [[nodiscard]] const std::vector<std::string>& columns() const override { return rb_->names; }
  bool next_page(std::size_t max_rows, std::vector<Row>& out) override {
    out.clear();
    if (done_) return false;
    done_ = !MariaSession::fetch_rows(stmt_, *rb_, max_rows, out, sql_);
    return !out.empty();
  }

 private:
  MYSQL_STMT* stmt_;
  std::unique_ptr<ResultBinds> rb_;
  std::string sql_;
  bool done_ = false;
};

std::unique_ptr<RowStream> MariaSession::do_stream(std::string_view sql, const std::vector<Value>& params) {
  MYSQL_STMT* stmt = execute(sql, params);
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
  if (meta == nullptr) {
    mysql_stmt_free_result(stmt);
    throw DbError(DbErrorInfo{"The statement returns no rows.", "", std::nullopt, false, std::string(sql), ""});
  }
  auto rb = std::make_unique<ResultBinds>(meta);
  mysql_free_result(meta);
  if (mysql_stmt_bind_result(stmt, rb->binds.data()) != 0) fail_stmt(stmt, sql, params);
  return std::make_unique<MariaStream>(stmt, std::move(rb), std::string(sql));
}

}  // namespace

std::unique_ptr<Session> open_mariadb_session(const DbUrl& url, const Dialect& dialect) {
  // The client library sets itself up once; mysql_init would do it unguarded.
  static std::once_flag library;
  std::call_once(library, [] { mysql_library_init(0, nullptr, nullptr); });
  MYSQL* conn = mysql_init(nullptr);
  if (conn == nullptr) throw DbError(DbErrorInfo{"out of memory", "HY001", std::nullopt, false, "", ""});
  mysql_options(conn, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  const unsigned int timeout = 30;
  mysql_options(conn, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  if (const std::string* ssl = url.query_value("ssl_ca")) mysql_options(conn, MYSQL_OPT_SSL_CA, ssl->c_str());
  const char* host = url.host ? url.host->c_str() : nullptr;
  const char* user = url.username ? url.username->c_str() : nullptr;
  const char* pass = url.password ? url.password->c_str() : nullptr;
  const char* db = url.database ? url.database->c_str() : nullptr;
  const unsigned port = url.port ? static_cast<unsigned>(*url.port) : 0;
  if (mysql_real_connect(conn, host, user, pass, db, port, nullptr, CLIENT_FOUND_ROWS) == nullptr) {
    DbErrorInfo info;
    info.native_code = mysql_errno(conn);
    info.message = "(" + std::to_string(mysql_errno(conn)) + ", \"" + mysql_error(conn) + "\")";
    info.sqlstate = mysql_sqlstate(conn);
    info.code_is_argument = true;
    mysql_close(conn);
    throw DbError(std::move(info));
  }
  MariaAddress address{url.host, url.username, url.password, url.database, std::nullopt, port};
  if (const std::string* ssl = url.query_value("ssl_ca")) address.ssl_ca = *ssl;
  auto session = std::make_unique<MariaSession>(conn, dialect, std::move(address));
  // TIMESTAMP columns read and write UTC, as aware values are stored.
  if (mysql_real_query(conn, "SET time_zone = '+00:00'", 24) != 0) {
    throw DbError(DbErrorInfo{mysql_error(conn), mysql_sqlstate(conn), mysql_errno(conn), true, "", ""});
  }
  constexpr std::string_view kPacket = "SELECT @@max_allowed_packet";
  if (mysql_real_query(conn, kPacket.data(), kPacket.size()) == 0) {
    if (MYSQL_RES* r = mysql_store_result(conn)) {
      if (MYSQL_ROW row = mysql_fetch_row(r); row != nullptr && row[0] != nullptr) {
        session->set_packet_limit(static_cast<std::size_t>(std::strtoull(row[0], nullptr, 10)));
      }
      mysql_free_result(r);
    }
  }
  return session;
}

}  // namespace vx::adaptors::database
