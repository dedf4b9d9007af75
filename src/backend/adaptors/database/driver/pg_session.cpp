// PostgreSQL and CockroachDB over libpq: extended protocol only (one
// statement per call), statements prepared once per text, text-format
// values read by column type, COPY for bulk inserts, single-row mode for streams.
#include <libpq-fe.h>

#include <charconv>
#include <unordered_map>

#include "backend/adaptors/database/driver/connect.hpp"
#include "backend/adaptors/database/driver/db_error.hpp"
#include "backend/adaptors/database/driver/mariadb_load_text.hpp"
#include "backend/adaptors/database/driver/pg_binary_copy.hpp"
#include "backend/adaptors/database/driver/value_codec.hpp"
#include "backend/core/bit_string.hpp"
#include "backend/core/json.hpp"
#include "backend/core/value_map.hpp"

namespace vx::adaptors::database {

namespace {

enum Oid : unsigned {
  kBool = 16, kBytea = 17, kChar = 18, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kOid = 26,
  kJson = 114, kFloat4 = 700, kFloat8 = 701, kBpchar = 1042, kVarchar = 1043, kDate = 1082, kTime = 1083,
  kTimestamp = 1114, kTimestamptz = 1184, kInterval = 1186, kTimetz = 1266, kBit = 1560, kVarbit = 1562,
  kNumeric = 1700, kUuid = 2950, kJsonb = 3802,
};

unsigned array_element(unsigned oid) {
  switch (oid) {
    case 1000: return kBool;
    case 1001: return kBytea;
    case 1005: return kInt2;
    case 1007: return kInt4;
    case 1016: return kInt8;
    case 1009: return kText;
    case 1015: return kVarchar;
    case 1014: return kBpchar;
    case 1021: return kFloat4;
    case 1022: return kFloat8;
    case 1231: return kNumeric;
    case 1182: return kDate;
    case 1183: return kTime;
    case 1115: return kTimestamp;
    case 1185: return kTimestamptz;
    case 1187: return kInterval;
    case 2951: return kUuid;
    case 199: return kJson;
    case 3807: return kJsonb;
    default: return 0;
  }
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

Value decode(unsigned oid, std::string_view s);

// "{1,2,NULL}" / '{"a b","c\"d"}' into a list of decoded elements.
Value decode_array(unsigned elem, std::string_view s, std::size_t& pos) {
  std::vector<Value> items;
  ++pos;  // '{'
  while (pos < s.size() && s[pos] != '}') {
    if (s[pos] == '{') {
      items.push_back(decode_array(elem, s, pos));
    } else if (s[pos] == '"') {
      std::string text;
      ++pos;
      while (pos < s.size() && s[pos] != '"') {
        if (s[pos] == '\\' && pos + 1 < s.size()) ++pos;
        text.push_back(s[pos++]);
      }
      ++pos;
      items.push_back(decode(elem, text));
    } else {
      const auto end = s.find_first_of(",}", pos);
      const std::string_view tok = s.substr(pos, end - pos);
      items.push_back(tok == "NULL" ? Value() : decode(elem, tok));
      pos = end;
    }
    if (pos < s.size() && s[pos] == ',') ++pos;
  }
  ++pos;  // '}'
  return Value::list(std::move(items));
}

Value decode(unsigned oid, std::string_view s) {
  switch (oid) {
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid: return integer_from_text(s);
    case kBool: return Value(!s.empty() && s[0] == 't');
    case kNumeric: return decimal_from_text(s);
    case kFloat4:
    case kFloat8: return float_from_text(s);
    case kDate:
      if (const auto d = parse_date_text(s)) return Value(*d);
      return Value(std::string(s));  // infinity, BC dates: as the server wrote them
    case kTimestamp:
    case kTimestamptz:
      if (const auto dt = parse_datetime_text(s)) return Value(*dt);
      return Value(std::string(s));
    case kTime:
    case kTimetz:
      if (const auto t = parse_time_text(s)) return Value(*t);
      return Value(std::string(s));
    case kInterval:
      // Months, days and the time of day are three parts that no duration
      // holds apart ('1 mon' is not '30 days', '25:00:00' not '1 day
      // 01:00:00'): the server's own text keeps them, and its interval input
      // reads that text back exactly.
      return Value(std::string(s));
    case kBytea: {
      Bytes b;
      if (s.size() >= 2 && s[0] == '\\' && s[1] == 'x') {
        b.data.reserve((s.size() - 2) / 2);
        for (std::size_t i = 2; i + 1 < s.size(); i += 2) {
          b.data.push_back(static_cast<char>(hexval(s[i]) * 16 + hexval(s[i + 1])));
        }
      } else {
        b.data = std::string(s);
      }
      return Value(std::move(b));
    }
    case kJson:
    case kJsonb: return json::parse(s);
    case kBit:
      // A single bit is a flag.
      if (s.size() == 1) return Value(s[0] == '1');
      [[fallthrough]];
    case kVarbit:
      // Longer strings are bit strings: their digits as text, the number
      // they are to a numeric column. One wider than any number stays text.
      if (std::optional<Value> bits = bit_string_from_digits(s)) return *std::move(bits);
      return Value(std::string(s));
    default:
      if (const unsigned elem = array_element(oid); elem != 0 && !s.empty() && s[0] == '{') {
        std::size_t pos = 0;
        return decode_array(elem, s, pos);
      }
      return Value(std::string(s));
  }
}

class PgResult {
 public:
  explicit PgResult(PGresult* r = nullptr) : r_(r) {}
  ~PgResult() {
    if (r_) PQclear(r_);
  }
  PgResult(PgResult&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
  PgResult& operator=(PgResult&& o) noexcept {
    std::swap(r_, o.r_);
    return *this;
  }
  PgResult(const PgResult&) = delete;
  PgResult& operator=(const PgResult&) = delete;
  [[nodiscard]] PGresult* get() const { return r_; }

 private:
  PGresult* r_;
};

// Bound parameters in libpq's arrays: text for everything but bytes.
struct Params {
  std::vector<std::string> texts;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  std::vector<unsigned> types;
  // libpq reads a text parameter up to its first NUL whatever its length
  // says, so such a value would be stored cut short without a word.
  bool has_nul_text = false;

  explicit Params(const std::vector<Value>& params) {
    const std::size_t n = params.size();
    texts.resize(n);
    values.resize(n);
    lengths.resize(n);
    formats.resize(n);
    types.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const Value& v = params[i];
      if (v.is_none()) {
        values[i] = nullptr;
        continue;
      }
      if (v.is_bytes()) {
        texts[i] = v.as_bytes().data;
        formats[i] = 1;
        types[i] = kBytea;
      } else {
        texts[i] = value_param_text(v);
        if (texts[i].find('\0') != std::string::npos) has_nul_text = true;
      }
      lengths[i] = static_cast<int>(texts[i].size());
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (!params[i].is_none()) values[i] = texts[i].data();
    }
  }
};

class PgSession final : public Session {
 public:
  PgSession(PGconn* conn, const Dialect& dialect) : Session(dialect), conn_(conn), cancel_(PQgetCancel(conn)) {}
  ~PgSession() override {
    if (cancel_ != nullptr) PQfreeCancel(cancel_);
    PQfinish(conn_);
  }

  // The server's cancel request, sent over a connection of its own; libpq
  // allows it from any thread.
  void cancel() override {
    if (cancel_ == nullptr) return;
    char error[256];
    (void)PQcancel(cancel_, error, sizeof error);
  }

  PGconn* conn() { return conn_; }

  [[noreturn]] void fail(const PGresult* r, std::string_view sql, const std::vector<Value>& params) const {
    DbErrorInfo info;
    if (r != nullptr) {
      const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
      const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
      const char* detail = PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL);
      info.sqlstate = state ? state : "";
      info.message = primary ? primary : PQresultErrorMessage(r);
      if (detail) info.message += std::string("\nDETAIL:  ") + detail;
    }
    if (info.message.empty()) info.message = PQerrorMessage(conn_);
    info.statement = std::string(sql);
    if (!params.empty()) info.parameters = parameters_repr(params);
    throw DbError(std::move(info));
  }

  // A text holding NUL is refused as the server refuses it in COPY, rather
  // than sent and stored cut at the NUL.
  void refuse_nul(const Params& p, std::string_view sql, const std::vector<Value>& params) const {
    if (!p.has_nul_text) return;
    DbErrorInfo info;
    info.sqlstate = "22021";
    info.message = "invalid byte sequence for encoding \"UTF8\": 0x00";
    info.statement = std::string(sql);
    if (!params.empty()) info.parameters = parameters_repr(params);
    throw DbError(std::move(info));
  }

  PgResult check(PGresult* r, std::string_view sql, const std::vector<Value>& params) const {
    PgResult res(r);
    const auto st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_COPY_IN) fail(r, sql, params);
    return res;
  }

  // One statement, prepared the first time its text is seen.
  PgResult run(std::string_view sql, const std::vector<Value>& params, bool cache = true) {
    const Params p(params);
    refuse_nul(p, sql, params);
    const int n = static_cast<int>(params.size());
    const std::string text(sql);
    if (!cache) {
      return check(PQexecParams(conn_, text.c_str(), n, p.types.data(), p.values.data(), p.lengths.data(),
                                p.formats.data(), 0),
                   sql, params);
    }
    auto it = prepared_.find(text);
    if (it == prepared_.end()) {
      if (prepared_.size() >= kMaxPrepared) {
        // Statements with literal paging make new texts without end.
        check(PQexec(conn_, "DEALLOCATE ALL"), "DEALLOCATE ALL", {});
        prepared_.clear();
      }
      std::string name = "vx_s" + std::to_string(++statement_counter_);
      check(PQprepare(conn_, name.c_str(), text.c_str(), n, p.types.data()), sql, params);
      it = prepared_.emplace(text, std::move(name)).first;
    }
    return check(PQexecPrepared(conn_, it->second.c_str(), n, p.values.data(), p.lengths.data(), p.formats.data(), 0),
                 sql, params);
  }

  static void read_rows(const PGresult* r, std::vector<Row>& out) {
    const int rows = PQntuples(r);
    const int cols = PQnfields(r);
    std::vector<unsigned> types(cols);
    for (int c = 0; c < cols; ++c) types[c] = PQftype(r, c);
    out.reserve(out.size() + rows);
    for (int i = 0; i < rows; ++i) {
      Row row;
      row.reserve(cols);
      for (int c = 0; c < cols; ++c) {
        if (PQgetisnull(r, i, c)) {
          row.emplace_back();
        } else {
          row.push_back(decode(types[c], std::string_view(PQgetvalue(r, i, c), PQgetlength(r, i, c))));
        }
      }
      out.push_back(std::move(row));
    }
  }

  static std::vector<std::string> column_names(const PGresult* r) {
    std::vector<std::string> names;
    for (int c = 0; c < PQnfields(r); ++c) names.emplace_back(PQfname(r, c));
    return names;
  }

 protected:
  std::int64_t do_exec(std::string_view sql, const std::vector<Value>& params) override {
    const PgResult r = run(sql, params, !is_control(sql));
    // A prepared SELECT * keeps its old row shape after DDL and then fails
    // ("cached plan must not change result type"): start afresh.
    if (is_ddl(sql) && !prepared_.empty()) {
      PQclear(PQexec(conn_, "DEALLOCATE ALL"));
      prepared_.clear();
    }
    const char* n = PQcmdTuples(r.get());
    return n && *n ? std::stoll(n) : -1;
  }

  ResultSet do_query(std::string_view sql, const std::vector<Value>& params) override {
    const PgResult r = run(sql, params);
    ResultSet rs;
    rs.columns = column_names(r.get());
    read_rows(r.get(), rs.rows);
    return rs;
  }

  ResultSet do_query_once(std::string_view sql, const std::vector<Value>& params) override {
    const PgResult r = run(sql, params, false);
    ResultSet rs;
    rs.columns = column_names(r.get());
    read_rows(r.get(), rs.rows);
    return rs;
  }

  std::unique_ptr<RowStream> do_stream(std::string_view sql, const std::vector<Value>& params) override;

  void do_insert_rows(const TableRef& table, const std::vector<std::string>& columns,
                      const std::vector<Row>& rows) override;
  void do_insert_bulk_text(const TableRef& table, const std::vector<std::string>& columns, std::string_view text,
                           bool binary) override;
  std::unique_ptr<BulkTextWriter> do_bulk_text_writer(const TableRef& table, const std::vector<std::string>& columns,
                                                      bool binary) override;

  [[nodiscard]] bool can_exec_pair() const override { return true; }
  // The simple query protocol takes several statements in one message.
  void do_exec_pair(const std::string& first, const std::string& second) override {
    const std::string sql = first + "; " + second;
    const PgResult r(PQexec(conn_, sql.c_str()));
    const auto st = PQresultStatus(r.get());
    if (st != PGRES_COMMAND_OK) fail(r.get(), sql, {});
  }

  [[nodiscard]] bool can_pipeline() const override { return true; }
  std::vector<ResultSet> do_pipeline(const std::vector<PipelinedStatement>& statements,
                                     std::size_t& failed_at) override;

  void do_begin() override { run("BEGIN", {}, false); }
  // Each statement of the default isolation sees the rows committed by its
  // own start: a read of many pages needs the one snapshot of repeatable read.
  bool do_begin_snapshot() override {
    run("BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY", {}, false);
    return true;
  }
  [[nodiscard]] bool server_in_transaction() const override {
    const PGTransactionStatusType status = PQtransactionStatus(conn_);
    return status == PQTRANS_INTRANS || status == PQTRANS_INERROR;
  }
  void do_commit() override { run("COMMIT", {}, false); }
  void do_rollback() override { run("ROLLBACK", {}, false); }

 private:
  static bool is_ddl(std::string_view sql) {
    std::string head(sql.substr(0, 6));
    for (auto& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return head.rfind("CREATE", 0) == 0 || head.rfind("ALTER", 0) == 0 || head.rfind("DROP", 0) == 0;
  }

  // Transaction control runs unprepared, so it works in an aborted transaction.
  static bool is_control(std::string_view sql) {
    return sql.rfind("SAVEPOINT", 0) == 0 || sql.rfind("RELEASE", 0) == 0 || sql.rfind("ROLLBACK", 0) == 0;
  }

  // Statements with literal paging make new texts without end: past this
  // many, the prepared ones are let go.
  static constexpr std::size_t kMaxPrepared = 256;

  PGconn* conn_;
  PGcancel* cancel_;
  std::unordered_map<std::string, std::string> prepared_;
  std::size_t statement_counter_ = 0;
};

// Every statement sent before any answer is read, then one sync; the server
// skips the statements after a failed one, and each answer is read in turn.
// A statement kept prepared is prepared in the same message the first time
// (the prepare answers on its own), and only executed after that.
std::vector<ResultSet> PgSession::do_pipeline(const std::vector<PipelinedStatement>& statements,
                                              std::size_t& failed_at) {
  if (statements.empty()) return {};
  failed_at = 0;
  if (PQenterPipelineMode(conn_) != 1) fail(nullptr, statements.empty() ? "" : statements.front().sql, {});
  // What each answer belongs to, in the order sent: a statement, or the
  // prepare of one (under the name it is given).
  struct Answer {
    std::size_t statement;
    std::string prepared_as;
  };
  std::vector<Answer> answers;
  answers.reserve(statements.size() + 1);
  std::size_t sent = 0;
  bool refused_nul = false;
  for (const auto& statement : statements) {
    const Params p(statement.params);
    if (p.has_nul_text) {
      // Sent no further: the statements before it still run and answer.
      refused_nul = true;
      break;
    }
    const int n = static_cast<int>(statement.params.size());
    std::string name;
    if (statement.keep_prepared) {
      if (const auto it = prepared_.find(statement.sql); it != prepared_.end()) {
        name = it->second;
      } else if (prepared_.size() < kMaxPrepared) {
        name = "vx_s" + std::to_string(++statement_counter_);
        if (PQsendPrepare(conn_, name.c_str(), statement.sql.c_str(), n, p.types.data()) != 1) break;
        answers.push_back({sent, name});
      }
    }
    const int queued = name.empty() ? PQsendQueryParams(conn_, statement.sql.c_str(), n, p.types.data(),
                                                        p.values.data(), p.lengths.data(), p.formats.data(), 0)
                                    : PQsendQueryPrepared(conn_, name.c_str(), n, p.values.data(), p.lengths.data(),
                                                          p.formats.data(), 0);
    if (queued != 1) break;
    answers.push_back({sent, {}});
    ++sent;
  }
  const bool synced = PQpipelineSync(conn_) == 1;
  std::vector<ResultSet> results(statements.size());
  PgResult failure;
  failed_at = sent;
  std::size_t answered = 0;  // statements answered in turn, from the first
  // One message's answers end with a null result; the sync's own result
  // ends the pipeline. A broken connection gives only nulls.
  std::size_t index = 0;
  while (synced && index <= answers.size()) {
    PGresult* raw = PQgetResult(conn_);
    if (raw == nullptr) {
      ++index;
      continue;
    }
    PgResult r(raw);
    const auto st = PQresultStatus(raw);
    if (st == PGRES_PIPELINE_SYNC) break;
    const std::size_t statement = index < answers.size() ? answers[index].statement : statements.size();
    const bool ok = st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK;
    if (index < answers.size() && !answers[index].prepared_as.empty()) {
      // The session has the statement from now on, whatever follows.
      if (ok) prepared_.emplace(statements[statement].sql, answers[index].prepared_as);
    } else if (ok && statement < results.size()) {
      results[statement].columns = column_names(raw);
      read_rows(raw, results[statement].rows);
      if (statement == answered) ++answered;
      continue;
    }
    if (!ok && st != PGRES_PIPELINE_ABORTED && !failure.get()) {
      failure = std::move(r);
      failed_at = statement;
    }
  }
  PQexitPipelineMode(conn_);
  if (refused_nul && synced && !failure.get()) {
    failed_at = sent;
    refuse_nul(Params(statements[sent].params), statements[sent].sql, statements[sent].params);
  }
  if (failure.get() || sent < statements.size() || !synced || answered < sent) {
    // Without a failed answer, the first statement that has none.
    if (!failure.get()) failed_at = std::min(failed_at, answered);
    const std::size_t at = std::min(failed_at, statements.size() - 1);
    failed_at = at;
    fail(failure.get(), statements[at].sql, statements[at].params);
  }
  return results;
}

// Rows streamed as the server sends them (single-row mode), handed out in
// pages: one pass like COPY, no round trip per page.
class PgStream final : public RowStream {
 public:
  PgStream(PgSession& s, std::string sql, std::vector<Value> params)
      : s_(s), sql_(std::move(sql)), params_(std::move(params)) {}
  ~PgStream() override {
    // The connection serves nothing else until every row has arrived.
    while (PGresult* r = PQgetResult(s_.conn())) PQclear(r);
  }
  [[nodiscard]] const std::vector<std::string>& columns() const override { return columns_; }
  bool next_page(std::size_t max_rows, std::vector<Row>& out) override {
    out.clear();
    while (!done_ && out.size() < max_rows) {
      PGresult* raw = PQgetResult(s_.conn());
      if (raw == nullptr) {
        done_ = true;
        break;
      }
      const PgResult r(raw);
      const auto st = PQresultStatus(raw);
      if (st == PGRES_SINGLE_TUPLE) {
        if (columns_.empty()) columns_ = PgSession::column_names(raw);
        PgSession::read_rows(raw, out);
      } else if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
        done_ = true;
        DbErrorInfo info;
        const char* state = PQresultErrorField(raw, PG_DIAG_SQLSTATE);
        const char* primary = PQresultErrorField(raw, PG_DIAG_MESSAGE_PRIMARY);
        info.sqlstate = state ? state : "";
        info.message = primary ? primary : PQresultErrorMessage(raw);
        info.statement = sql_;
        if (!params_.empty()) info.parameters = parameters_repr(params_);
        while (PGresult* rest = PQgetResult(s_.conn())) PQclear(rest);
        throw DbError(std::move(info));
      }
    }
    return !out.empty();
  }

 private:
  PgSession& s_;
  std::string sql_;
  std::vector<Value> params_;
  std::vector<std::string> columns_;
  bool done_ = false;
};

std::unique_ptr<RowStream> PgSession::do_stream(std::string_view sql, const std::vector<Value>& params) {
  const Params p(params);
  refuse_nul(p, sql, params);
  const std::string text(sql);
  if (PQsendQueryParams(conn_, text.c_str(), static_cast<int>(params.size()), p.types.data(), p.values.data(),
                        p.lengths.data(), p.formats.data(), 0) != 1) {
    fail(nullptr, sql, params);
  }
  PQsetSingleRowMode(conn_);
  return std::make_unique<PgStream>(*this, text, params);
}

// COPY's text format: backslash escapes, \N for NULL. Runs without a
// character to escape are appended whole.
void copy_escape(std::string& out, std::string_view s) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c != '\\' && c != '\n' && c != '\r' && c != '\t') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += "\\t"; break;
    }
  }
  out.append(s.data() + run, s.size() - run);
}

void copy_value(std::string& out, const Value& v) {
  if (v.is_none()) {
    out += "\\N";
  } else if (v.is_bytes()) {
    static constexpr char hex[] = "0123456789abcdef";
    out += "\\\\x";
    for (const unsigned char c : v.as_bytes().data) {
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  } else if (v.is_int()) {
    char buf[24];
    const auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v.as_int());
    out.append(buf, p);
  } else if (v.is_string()) {
    copy_escape(out, v.as_string());
  } else if (v.is_bool() || v.is_float() || v.is_decimal() || v.is_date() || v.is_datetime() || v.is_time()) {
    // Digits, signs, points, dashes, colons, blanks and letters: nothing
    // these texts hold needs an escape.
    out += value_param_text(v);
  } else {
    copy_escape(out, value_param_text(v));
  }
}

void copy_line(std::string& out, const Row& row) {
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i) out.push_back('\t');
    copy_value(out, row[i]);
  }
  out.push_back('\n');
}

void PgSession::do_insert_rows(const TableRef& table, const std::vector<std::string>& columns,
                               const std::vector<Row>& rows) {
  std::string text;
  for (const auto& row : rows) copy_line(text, row);
  do_insert_bulk_text(table, columns, text, false);
}

// One COPY ... FROM STDIN, its text sent in parts as they come. Binary
// rows go between the format's header and trailer, which the writer adds.
class PgCopyWriter final : public Session::BulkTextWriter {
 public:
  PgCopyWriter(PgSession& s, const TableRef& table, const std::vector<std::string>& columns, bool binary)
      : s_(s), binary_(binary) {
    sql_ = "COPY " + s.dialect().quote_table(table) + " (";
    for (std::size_t i = 0; i < columns.size(); ++i) sql_ += (i ? ", " : "") + s.dialect().quote(columns[i]);
    sql_ += binary ? ") FROM STDIN (FORMAT binary)" : ") FROM STDIN";
    s.check(PQexecParams(s.conn(), sql_.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0), sql_, {});
    if (binary_) send(pg_binary_copy_header());
  }
  ~PgCopyWriter() override {
    if (open_) (void)end("cancelled by the client");
  }
  PgCopyWriter(const PgCopyWriter&) = delete;
  PgCopyWriter& operator=(const PgCopyWriter&) = delete;

  void put(std::string_view text) override { send(text); }
  void finish() override {
    if (binary_) send(pg_binary_copy_trailer());
    PgResult last = end(sent_ok_ ? nullptr : "client failed to send rows");
    if (last.get()) s_.fail(last.get(), sql_, {});
  }

 private:
  void send(std::string_view text) {
    constexpr std::size_t kPiece = 1 << 18;
    for (std::size_t at = 0; at < text.size() && sent_ok_; at += kPiece) {
      const std::size_t n = std::min(kPiece, text.size() - at);
      sent_ok_ = PQputCopyData(s_.conn(), text.data() + at, static_cast<int>(n)) == 1;
    }
  }

  // Ends the COPY (with `error`, the server fails it) and reads every
  // result; the first failed one, if any.
  PgResult end(const char* error) {
    open_ = false;
    PQputCopyEnd(s_.conn(), error);
    PgResult last;
    while (PGresult* r = PQgetResult(s_.conn())) {
      PgResult cur(r);
      if (PQresultStatus(r) != PGRES_COMMAND_OK && !last.get()) last = std::move(cur);
    }
    return last;
  }

  PgSession& s_;
  bool binary_ = false;
  std::string sql_;
  bool open_ = true;
  bool sent_ok_ = true;
};

std::unique_ptr<Session::BulkTextWriter> PgSession::do_bulk_text_writer(const TableRef& table,
                                                                        const std::vector<std::string>& columns,
                                                                        bool binary) {
  return std::make_unique<PgCopyWriter>(*this, table, columns, binary);
}

void PgSession::do_insert_bulk_text(const TableRef& table, const std::vector<std::string>& columns,
                                    std::string_view text, bool binary) {
  PgCopyWriter writer(*this, table, columns, binary);
  writer.put(text);
  writer.finish();
}

}  // namespace

namespace {

// Every row in binary, or false (and `out` to be written again) at the
// first value without a binary form.
bool encode_binary_rows(const std::vector<Row>& rows, const std::vector<const ColumnInfo*>& columns, BulkText& out) {
  std::vector<PgBinaryType> types;
  types.reserve(columns.size());
  for (const ColumnInfo* c : columns) {
    types.push_back(c != nullptr ? pg_binary_type(*c) : PgBinaryType::None);
    if (types.back() == PgBinaryType::None) return false;
  }
  if (types.empty() || types.size() > 0x7FFF) return false;
  for (const auto& row : rows) {
    if (row.size() != types.size()) return false;
    out.text.push_back(static_cast<char>(types.size() >> 8));
    out.text.push_back(static_cast<char>(types.size()));
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (!append_pg_binary_value(out.text, types[i], row[i])) return false;
    }
    out.ends.push_back(out.text.size());
  }
  return true;
}

}  // namespace

bool encode_bulk_text(DatabaseType type, const std::vector<Row>& rows, BulkText& out,
                      const std::vector<const ColumnInfo*>* columns) {
  if (type == DatabaseType::MARIADB || type == DatabaseType::MYSQL) {
    out = BulkText{};
    return columns != nullptr && encode_mariadb_load_rows(rows, *columns, out);
  }
  if (type != DatabaseType::POSTGRESQL && type != DatabaseType::COCKROACHDB) return false;
  out.text.clear();
  out.ends.clear();
  out.ends.reserve(rows.size());
  out.binary = false;
  if (type == DatabaseType::POSTGRESQL && columns != nullptr && !rows.empty()) {
    if (encode_binary_rows(rows, *columns, out)) {
      out.binary = true;
      return true;
    }
    out.text.clear();
    out.ends.clear();
  }
  for (const auto& row : rows) {
    copy_line(out.text, row);
    out.ends.push_back(out.text.size());
  }
  return true;
}

bool append_bulk_row(DatabaseType type, const Row& lead, const Row& values, BulkText& out) {
  if (type != DatabaseType::POSTGRESQL && type != DatabaseType::COCKROACHDB) return false;
  for (const Value& v : lead) {
    copy_value(out.text, v);
    out.text.push_back('\t');
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out.text.push_back('\t');
    copy_value(out.text, values[i]);
  }
  // A row of lead values alone ends without the separator after its last.
  if (values.empty() && !lead.empty()) out.text.pop_back();
  out.text.push_back('\n');
  out.ends.push_back(out.text.size());
  return true;
}

std::unique_ptr<Session> open_postgres_session(const DbUrl& url, const Dialect& dialect) {
  std::vector<std::pair<std::string, std::string>> kv;
  if (url.host) kv.emplace_back("host", *url.host);
  if (url.port) kv.emplace_back("port", std::to_string(*url.port));
  if (url.username) kv.emplace_back("user", *url.username);
  if (url.password) kv.emplace_back("password", *url.password);
  if (url.database) kv.emplace_back("dbname", *url.database);
  static const char* passthrough[] = {"sslmode", "sslrootcert", "sslcert", "sslkey", "connect_timeout",
                                      "application_name", "target_session_attrs", "options", "sslpassword"};
  for (const auto& [k, v] : url.query) {
    for (const char* p : passthrough) {
      if (k == p) kv.emplace_back(k, v);
    }
  }
  kv.emplace_back("client_encoding", "UTF8");
  std::vector<const char*> keys;
  std::vector<const char*> values;
  for (const auto& [k, v] : kv) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* conn = PQconnectdbParams(keys.data(), values.data(), 0);
  if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
    DbErrorInfo info;
    info.message = conn ? PQerrorMessage(conn) : "out of memory";
    info.sqlstate = "08001";
    if (conn) PQfinish(conn);
    throw DbError(std::move(info));
  }
  // Server notices ("table does not exist, skipping") are not errors; keep them off stderr.
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  auto session = std::make_unique<PgSession>(conn, dialect);
  // Aware values come back in UTC, dates in the form we read, intervals in
  // the style whose text every interval column reads back as it was.
  for (const char* set : {"SET TIME ZONE 'UTC'", "SET datestyle = 'ISO'", "SET intervalstyle = 'postgres'"}) {
    PGresult* r = PQexec(conn, set);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    if (!ok && std::string_view(set).find("intervalstyle") == std::string_view::npos) {
      throw DbError(DbErrorInfo{PQerrorMessage(conn), "", std::nullopt, false, set, ""});
    }
  }
  return session;
}

}  // namespace vx::adaptors::database
