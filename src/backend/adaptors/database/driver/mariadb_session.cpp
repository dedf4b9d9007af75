// MySQL and MariaDB over the MariaDB client: utf8mb4, CLIENT_FOUND_ROWS (an
// UPDATE counts the rows it matched), no multi-statements, binary-protocol
// prepared statements kept per text, multi-row INSERT for bulk inserts.
#include <mysql.h>

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "backend/adaptors/database/driver/connect.hpp"
#include "backend/adaptors/database/driver/db_error.hpp"
#include "backend/adaptors/database/driver/mariadb_load_text.hpp"
#include "backend/adaptors/database/driver/value_codec.hpp"
#include "backend/core/big_int.hpp"
#include "backend/core/bit_string.hpp"
#include "backend/core/decimal.hpp"
#include "backend/core/json.hpp"
#include "backend/core/json_number_texts.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/value_map.hpp"
#include "backend/core/zero_date.hpp"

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
  // The protocol carries a TIME's hours as days and an hour of the day
  // (one byte): 838 hours go as 34 days and 22 hours.
  const auto hours = static_cast<unsigned>(us / 3600000000LL);
  t.day = hours / 24;
  t.hour = hours % 24;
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

// How a column's values go as LOAD DATA text. Only where the server reads
// the text into the column as it stores a bound value of the same kind:
// BIT and YEAR read digits otherwise than a bound integer ('5' is the byte
// 0x35 and '0' the year 2000), ENUM and SET read a number as a position,
// and binary, JSON and unknown columns are left to statements.
enum class LoadColumn { None, Integer, Float, Decimal, Text, DateTime, Date, Time };

// The type's name without its arguments and attributes ("BIGINT" of
// "BIGINT UNSIGNED", "VARCHAR" of "VARCHAR(20)").
std::string_view type_base(const ColumnInfo& c) {
  const std::string_view text(c.type_text);
  return text.substr(0, std::min(text.find('('), text.find(' ')));
}

LoadColumn load_column(const ColumnInfo* c) {
  if (c == nullptr) return LoadColumn::None;
  const std::string_view base = type_base(*c);
  const auto is = [&](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), base) != names.end();
  };
  switch (c->kind) {
    case ColumnKind::Integer: return mariadb_whole_number_column(*c) ? LoadColumn::Integer : LoadColumn::None;
    case ColumnKind::Float: return is({"FLOAT", "DOUBLE", "REAL"}) ? LoadColumn::Float : LoadColumn::None;
    case ColumnKind::Decimal: return is({"DECIMAL", "NUMERIC"}) ? LoadColumn::Decimal : LoadColumn::None;
    case ColumnKind::Text:
      return is({"VARCHAR", "CHAR", "TEXT", "TINYTEXT", "MEDIUMTEXT", "LONGTEXT"}) ? LoadColumn::Text
                                                                                    : LoadColumn::None;
    case ColumnKind::DateTime: return is({"DATETIME", "TIMESTAMP"}) ? LoadColumn::DateTime : LoadColumn::None;
    case ColumnKind::Date: return is({"DATE"}) ? LoadColumn::Date : LoadColumn::None;
    case ColumnKind::Time: return is({"TIME"}) ? LoadColumn::Time : LoadColumn::None;
    default: return LoadColumn::None;
  }
}

// The unit a column of `digits` digits of a second counts microseconds in.
std::int64_t fraction_unit(const ColumnInfo& c) {
  std::int64_t unit = 1;
  for (int i = std::clamp(c.fraction_digits.value_or(0), 0, 6); i < 6; ++i) unit *= 10;
  return unit;
}

void append_digits(std::string& out, std::int64_t v, int width) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  for (auto n = end - buf; n < width; ++n) out.push_back('0');
  out.append(buf, end);
}

void append_fraction(std::string& out, std::int64_t microseconds) {
  if (microseconds == 0) return;
  out.push_back('.');
  append_digits(out, microseconds, 6);
}

void append_escaped(std::string& out, std::string_view s) {
  std::size_t plain = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char escape = 0;
    switch (s[i]) {
      case '\\': escape = '\\'; break;
      case '\t': escape = 't'; break;
      case '\n': escape = 'n'; break;
      case '\r': escape = 'r'; break;
      case '\0': escape = '0'; break;
      default: continue;
    }
    out.append(s.data() + plain, i - plain);
    out.push_back('\\');
    out.push_back(escape);
    plain = i + 1;
  }
  out.append(s.data() + plain, s.size() - plain);
}

bool append_load_value(std::string& out, LoadColumn kind, const ColumnInfo& column, const Value& v) {
  if (v.is_none()) {
    out += "\\N";
    return true;
  }
  switch (kind) {
    case LoadColumn::Integer:
      if (v.is_bool()) {
        out.push_back(v.as_bool() ? '1' : '0');
      } else if (v.is_int()) {
        append_digits(out, v.as_int(), 0);
      } else if (v.is_big_int()) {
        out += py_str(v);
      } else {
        return false;
      }
      return true;
    case LoadColumn::Float:
      if (v.is_float()) {
        if (!std::isfinite(v.as_float())) return false;
        char buf[32];
        out.append(buf, py_float_repr_to(v.as_float(), buf));
      } else if (v.is_int()) {
        append_digits(out, v.as_int(), 0);
      } else {
        return false;
      }
      return true;
    case LoadColumn::Decimal:
      if (v.is_int()) {
        append_digits(out, v.as_int(), 0);
      } else if ((v.is_big_int() || v.is_decimal()) && fits_server_decimal(v)) {
        out += value_param_text(v);
      } else {
        return false;
      }
      return true;
    case LoadColumn::Text:
      if (!v.is_string()) return false;
      append_escaped(out, v.as_string());
      return true;
    case LoadColumn::DateTime:
    case LoadColumn::Date: {
      if (kind == LoadColumn::Date ? !v.is_date() : !v.is_datetime()) return false;
      DateTime dt;
      if (v.is_date()) {
        dt.date = v.as_date();
      } else {
        dt = v.as_datetime();
        // The server keeps no offset: aware values are stored as UTC.
        if (dt.offset) dt = datetime_from_epoch_microseconds(utc_microseconds(dt));
        if (dt.microsecond % fraction_unit(column) != 0) return false;
      }
      if (dt.date.year < 1 || dt.date.year > 9999) return false;
      append_digits(out, dt.date.year, 4);
      out.push_back('-');
      append_digits(out, dt.date.month, 2);
      out.push_back('-');
      append_digits(out, dt.date.day, 2);
      if (kind == LoadColumn::Date) return true;
      out.push_back(' ');
      append_digits(out, dt.hour, 2);
      out.push_back(':');
      append_digits(out, dt.minute, 2);
      out.push_back(':');
      append_digits(out, dt.second, 2);
      append_fraction(out, dt.microsecond);
      return true;
    }
    case LoadColumn::Time: {
      std::int64_t us = 0;
      if (v.is_time() && !v.as_time().offset) {
        const Time& t = v.as_time();
        us = ((static_cast<std::int64_t>(t.hour) * 60 + t.minute) * 60 + t.second) * 1000000 + t.microsecond;
      } else if (v.is_duration()) {
        us = v.as_duration().total_microseconds();
      } else {
        return false;
      }
      const std::int64_t magnitude = us < 0 ? -us : us;
      constexpr std::int64_t kMostHours = 838;
      if (magnitude / 3600000000LL > kMostHours || magnitude % fraction_unit(column) != 0) return false;
      if (us < 0) out.push_back('-');
      append_digits(out, magnitude / 3600000000LL, 2);
      out.push_back(':');
      append_digits(out, magnitude / 60000000 % 60, 2);
      out.push_back(':');
      append_digits(out, magnitude / 1000000 % 60, 2);
      append_fraction(out, magnitude % 1000000);
      return true;
    }
    case LoadColumn::None: return false;
  }
  return false;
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

enum class OutKind { Int, Float, Double, Decimal, Time, Text, Bytes, Json, Bit };

struct OutColumn {
  OutKind kind = OutKind::Text;
  // The column's own type: the client marks a zero time or a datetime at
  // midnight as a date in the value it hands back.
  enum_field_types type = MYSQL_TYPE_NULL;
  bool is_unsigned = false;
  // Digits of a second the column shows, for its zero dates' text; the
  // width of a BIT column.
  unsigned decimals = 0;
  long long i = 0;
  float f = 0;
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

// A 4-byte float is the number its shortest text names, as the server's
// own client shows it (0.1, not the 0.10000000149011612 of its bits).
Value float4_value(float f) {
  if (!std::isfinite(f)) return Value(static_cast<double>(f));
  char buf[32];
  const auto written = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, written.ptr, d);
  return Value(d);
}

// A date whose month or day is zero, as the server writes it: the date,
// and for a date and time its time with the column's digits of a second.
Value zero_date(const MYSQL_TIME& t, bool date_only, unsigned decimals) {
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", t.year, t.month, t.day);
  if (!date_only) {
    n += std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), " %02u:%02u:%02u", t.hour, t.minute,
                       t.second);
    if (decimals > 0 && decimals <= 6) {
      char fraction[16];
      std::snprintf(fraction, sizeof fraction, ".%06lu", t.second_part);
      n += std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), "%.*s", static_cast<int>(decimals) + 1,
                         fraction);
    }
  }
  return zero_date_value(std::string(buf, static_cast<std::size_t>(n)));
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
          oc.kind = OutKind::Float;
          b.buffer_type = MYSQL_TYPE_FLOAT;
          b.buffer = &oc.f;
          continue;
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
          oc.decimals = f.decimals;
          b.buffer_type = f.type;
          b.buffer = &oc.t;
          continue;
        case MYSQL_TYPE_DECIMAL:
        case MYSQL_TYPE_NEWDECIMAL: oc.kind = OutKind::Decimal; break;
        case MYSQL_TYPE_BIT:
          oc.kind = OutKind::Bit;
          oc.decimals = static_cast<unsigned>(f.length);
          break;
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
      case OutKind::Float: return float4_value(oc.f);
      case OutKind::Double: return Value(oc.d);
      case OutKind::Time: {
        const MYSQL_TIME& t = oc.t;
        if (oc.type == MYSQL_TYPE_TIME) return time_value(t);
        if (t.year == 0 || t.month == 0 || t.day == 0) return zero_date(t, oc.type == MYSQL_TYPE_DATE, oc.decimals);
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
        // A single bit is a flag, read as the number it is.
        if (oc.decimals <= 1 || oc.decimals > 64) return Value::from_uint64(v);
        return bit_string_value(v, oc.decimals);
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
  // Whether the server reads rows sent by LOAD DATA LOCAL (its local_infile).
  void set_local_infile(bool on) { local_infile_ = on; }
  [[nodiscard]] bool takes_bulk_text() const override { return local_infile_; }
  void note_transactional_table(const TableRef& table) override {
    if (transactional_.size() >= 256) transactional_.clear();
    transactional_[table_key(table)] = true;
  }
  [[nodiscard]] bool takes_back_writes(const TableRef& table) override { return transactional(table); }

  // The client hands any file the server asks for to these, which give only
  // the rows of the session's own LOAD DATA while it runs: nothing on this
  // machine is ever read for a server, whatever it asks.
  static int infile_init(void** state, const char* filename, void* self) {
    auto* session = static_cast<MariaSession*>(self);
    *state = session;
    if (!session->infile_armed_ || filename == nullptr || std::strcmp(filename, kInfileName) != 0) return 1;
    session->infile_armed_ = false;
    session->infile_at_ = 0;
    return 0;
  }
  static int infile_read(void* state, char* buf, unsigned int length) {
    auto* session = static_cast<MariaSession*>(state);
    const std::size_t n = std::min<std::size_t>(length, session->infile_rows_.size() - session->infile_at_);
    std::memcpy(buf, session->infile_rows_.data() + session->infile_at_, n);
    session->infile_at_ += n;
    return static_cast<int>(n);
  }
  static void infile_end(void* /*state*/) {}
  static int infile_error(void* /*state*/, char* message, unsigned int length) {
    static constexpr std::string_view kRefused = "The server asked for a file this session did not send";
    const std::size_t n = std::min<std::size_t>(kRefused.size(), length > 0 ? length - 1 : 0);
    std::memcpy(message, kRefused.data(), n);
    if (length > 0) message[n] = '\0';
    return 2000;  // CR_UNKNOWN_ERROR
  }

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
      const auto n = static_cast<std::int64_t>(mysql_affected_rows(conn_));
      if (mysql_warning_count(conn_) != 0) refuse_warned_write(sql, params);
      return n;
    }
    MYSQL_STMT* stmt = execute(sql, params);
    const auto n = static_cast<std::int64_t>(mysql_stmt_affected_rows(stmt));
    const bool warned = mysql_stmt_warning_count(stmt) != 0;
    mysql_stmt_free_result(stmt);
    if (warned) refuse_warned_write(sql, params);
    return n;
  }

  // A server that is not strict for a table (an empty sql_mode, or a table
  // without transactions under STRICT_TRANS_TABLES) stores a value it cannot
  // hold cut, clipped or replaced and says so only with a warning, where a
  // strict one refuses the row. Such a write fails as that refusal does,
  // with the server's own text naming the column, so the caller rolls it
  // back (where the table takes a rollback) and isolates the row. Notes
  // (a decimal rounded to its column's scale, which a strict server rounds
  // as well) are passed over here: the connection fails the record of such
  // a value before it is written.
  void refuse_warned_write(std::string_view sql, const std::vector<Value>& params) {
    if (!writes_rows(sql)) return;
    if (mysql_real_query(conn_, "SHOW WARNINGS", 13) != 0) fail_conn(sql, params);
    MYSQL_RES* r = mysql_store_result(conn_);
    if (r == nullptr) return;
    std::optional<std::pair<unsigned, std::string>> first;
    while (MYSQL_ROW row = mysql_fetch_row(r)) {
      if (first || mysql_num_fields(r) < 3 || row[0] == nullptr || std::strcmp(row[0], "Note") == 0) continue;
      first.emplace(row[1] != nullptr ? static_cast<unsigned>(std::strtoul(row[1], nullptr, 10)) : 0U,
                    row[2] != nullptr ? row[2] : "");
    }
    mysql_free_result(r);
    // SQLSTATE class 01: the server's warning, not one of its errors.
    if (first) fail(first->first, first->second.c_str(), "01000", sql, params);
  }

  // INSERT, UPDATE or REPLACE: the statements whose warnings are about rows.
  static bool writes_rows(std::string_view sql) {
    const std::size_t start = sql.find_first_not_of(" \t\r\n(");
    if (start == std::string_view::npos) return false;
    const auto starts = [&](std::string_view word) {
      if (sql.size() - start < word.size()) return false;
      for (std::size_t i = 0; i < word.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(sql[start + i])) != word[i]) return false;
      }
      return true;
    };
    return starts("INSERT") || starts("UPDATE") || starts("REPLACE");
  }

  // LOAD DATA LOCAL is the server's bulk path. With LOCAL the server cannot
  // stop the rows coming, so it takes them as with IGNORE: a row it refuses
  // is passed over and a value it cannot hold changed, each with a warning.
  // A load with any warning, or fewer rows than were sent, is not taken.
  void do_insert_bulk_text(const TableRef& table, const std::vector<std::string>& columns, std::string_view text,
                           bool /*binary*/) override {
    load_rows(table, columns, text);
  }
  std::unique_ptr<BulkTextWriter> do_bulk_text_writer(const TableRef& table, const std::vector<std::string>& columns,
                                                      bool binary) override;

 public:
  void load_rows(const TableRef& table, const std::vector<std::string>& columns, std::string_view text) {
    // Only into a table whose rollback takes back what a load did: the
    // rows of a load not taken are sent again as statements.
    if (!transactional(table)) throw BulkTextNotTaken("The table does not take back a write: rows go as statements");
    const Dialect& d = dialect();
    std::string sql = std::string("LOAD DATA LOCAL INFILE '") + kInfileName + "' INTO TABLE " + d.quote_table(table) +
                      " CHARACTER SET utf8mb4 (";
    for (std::size_t i = 0; i < columns.size(); ++i) sql += (i ? ", " : "") + d.quote(columns[i]);
    sql += ")";
    const auto sent = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
    infile_rows_ = text;
    infile_armed_ = true;
    const int rc = mysql_real_query(conn_, sql.data(), sql.size());
    infile_armed_ = false;
    infile_rows_ = {};
    if (rc != 0) {
      const unsigned code = mysql_errno(conn_);
      // Refused by the server's settings: this session writes by statements.
      constexpr unsigned kNotAllowed = 1148, kCapabilityDisabled = 4166, kLocalDisabled = 3948;
      if (code == kNotAllowed || code == kCapabilityDisabled || code == kLocalDisabled) {
        local_infile_ = false;
        throw BulkTextNotTaken(std::string("The server does not take LOAD DATA LOCAL: ") + mysql_error(conn_));
      }
      fail_conn(sql, {});
    }
    const std::uint64_t loaded = mysql_affected_rows(conn_);
    if (const unsigned warnings = mysql_warning_count(conn_); warnings != 0 || loaded != sent) {
      throw BulkTextNotTaken("LOAD DATA took " + std::to_string(loaded) + " of " + std::to_string(sent) +
                             " rows with " + std::to_string(warnings) + " warnings" + first_warning());
    }
  }

 protected:
  // Whether the table's engine is InnoDB, asked once per table. A table
  // the catalog does not list (a temporary one) counts as not.
  static std::string table_key(const TableRef& table) {
    return std::string(table.schema) + '\0' + std::string(table.name);
  }
  bool transactional(const TableRef& table) {
    std::string name = table_key(table);
    if (const auto it = transactional_.find(name); it != transactional_.end()) return it->second;
    const ResultSet r = do_query(
        "SELECT ENGINE FROM information_schema.TABLES WHERE TABLE_SCHEMA = COALESCE(NULLIF(?, ''), DATABASE()) "
        "AND TABLE_NAME = ?",
        {Value(std::string(table.schema)), Value(std::string(table.name))});
    const bool innodb = !r.rows.empty() && !r.rows.front().empty() && r.rows.front().front().is_string() &&
                        r.rows.front().front().as_string() == "InnoDB";
    if (transactional_.size() >= 256) transactional_.clear();
    return transactional_.emplace(std::move(name), innodb).first->second;
  }

  // ": <the server's first warning>", or nothing.
  std::string first_warning() {
    std::string text;
    if (mysql_real_query(conn_, "SHOW WARNINGS LIMIT 1", 21) != 0) return text;
    if (MYSQL_RES* r = mysql_store_result(conn_)) {
      if (MYSQL_ROW row = mysql_fetch_row(r); row != nullptr && mysql_num_fields(r) >= 3 && row[2] != nullptr) {
        text = std::string(": ") + row[2];
      }
      mysql_free_result(r);
    }
    return text;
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
  // The server's isolation may be set lower than its default: the next
  // transaction is told its own. Its snapshot is taken at once.
  bool do_begin_snapshot() override {
    do_exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ", {});
    do_exec("START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY", {});
    return true;
  }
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
  bool local_infile_ = false;
  std::unordered_map<std::string, bool> transactional_;  // by schema and name
  // The rows of the LOAD DATA running now, and how far the server has read.
  bool infile_armed_ = false;
  std::string_view infile_rows_;
  std::size_t infile_at_ = 0;
  static constexpr const char* kInfileName = "vexilon-rows";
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

// A write whose rows come in parts: the rows wait here and go by one LOAD
// DATA when the write finishes, or sooner once they fill kFlushBytes, so a
// long write holds no more than that. A writer let go unfinished sends
// nothing more; what it sent stays for the caller's rollback.
class MariaLoadWriter final : public Session::BulkTextWriter {
 public:
  MariaLoadWriter(MariaSession& s, const TableRef& table, std::vector<std::string> columns)
      : s_(s), schema_(table.schema), name_(table.name), columns_(std::move(columns)) {}
  void put(std::string_view text) override {
    rows_.append(text);
    if (rows_.size() >= kFlushBytes) flush();
  }
  void finish() override { flush(); }

 private:
  void flush() {
    if (rows_.empty()) return;
    const std::string rows = std::move(rows_);
    rows_.clear();
    s_.load_rows(TableRef(schema_, name_), columns_, rows);
  }
  static constexpr std::size_t kFlushBytes = std::size_t{16} << 20;
  MariaSession& s_;
  std::string schema_, name_;
  std::vector<std::string> columns_;
  std::string rows_;
};

std::unique_ptr<Session::BulkTextWriter> MariaSession::do_bulk_text_writer(const TableRef& table,
                                                                          const std::vector<std::string>& columns,
                                                                          bool /*binary*/) {
  if (!local_infile_) return nullptr;
  return std::make_unique<MariaLoadWriter>(*this, table, columns);
}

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

bool mariadb_whole_number_column(const ColumnInfo& column) {
  if (column.kind != ColumnKind::Integer) return false;
  const std::string_view base = type_base(column);
  for (const std::string_view name : {"TINYINT", "SMALLINT", "MEDIUMINT", "INTEGER", "INT", "BIGINT"}) {
    if (base == name) return true;
  }
  return false;
}

bool encode_mariadb_load_rows(const std::vector<Row>& rows, const std::vector<const ColumnInfo*>& columns,
                              BulkText& out) {
  std::vector<LoadColumn> kinds;
  kinds.reserve(columns.size());
  for (const ColumnInfo* c : columns) {
    kinds.push_back(load_column(c));
    if (kinds.back() == LoadColumn::None) return false;
  }
  if (kinds.empty()) return false;
  out.ends.reserve(out.ends.size() + rows.size());
  for (const Row& row : rows) {
    if (row.size() != kinds.size()) return false;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i) out.text.push_back('\t');
      if (!append_load_value(out.text, kinds[i], *columns[i], row[i])) return false;
    }
    out.text.push_back('\n');
    out.ends.push_back(out.text.size());
  }
  return true;
}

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
  // Rows go by LOAD DATA LOCAL, whose file requests only the session's own
  // handlers answer (set below, before any statement).
  const unsigned int local_infile = 1;
  mysql_options(conn, MYSQL_OPT_LOCAL_INFILE, &local_infile);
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
  mysql_set_local_infile_handler(conn, &MariaSession::infile_init, &MariaSession::infile_read,
                                 &MariaSession::infile_end, &MariaSession::infile_error, session.get());
  // TIMESTAMP columns read and write UTC, as aware values are stored. The
  // session is strict for every table, whatever the server's own mode: a
  // server that is not stores a value its column cannot hold changed, with
  // only a warning, and a table without transactions (MyISAM) keeps that
  // row whatever the write's savepoint does. Strict, the server refuses
  // the row before writing it. No other mode of the server's is changed
  // (zero dates stay as the server takes them).
  constexpr std::string_view kSessionSetup =
      "SET time_zone = '+00:00', sql_mode = CONCAT_WS(',', NULLIF(@@SESSION.sql_mode, ''), 'STRICT_ALL_TABLES')";
  if (mysql_real_query(conn, kSessionSetup.data(), kSessionSetup.size()) != 0) {
    throw DbError(DbErrorInfo{mysql_error(conn), mysql_sqlstate(conn), mysql_errno(conn), true, "", ""});
  }
  constexpr std::string_view kPacket = "SELECT @@max_allowed_packet, @@local_infile";
  if (mysql_real_query(conn, kPacket.data(), kPacket.size()) == 0) {
    if (MYSQL_RES* r = mysql_store_result(conn)) {
      if (MYSQL_ROW row = mysql_fetch_row(r); row != nullptr && row[0] != nullptr) {
        session->set_packet_limit(static_cast<std::size_t>(std::strtoull(row[0], nullptr, 10)));
        session->set_local_infile(row[1] != nullptr && std::strcmp(row[1], "1") == 0);
      }
      mysql_free_result(r);
    }
  }
  return session;
}

}  // namespace vx::adaptors::database
