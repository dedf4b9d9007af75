/*
 * Runs statements for a database session and tracks its transaction, its savepoints and work held
 * back to save round trips. Public calls first go through autobegin() or settle_opened(), which
 * settle a waiting opening and start a transaction if needed, and then hand over to a virtual do_
 * method that a driver can override. Three fields carry the state between calls: in_transaction_,
 * pending_release_ (a RELEASE not yet sent) and opened_ (a savepoint with answers fetched ahead by
 * commit_and_open()). opened_ is set only inside an open transaction, and never while a release is
 * waiting. Defaults for streaming and multi-row INSERT sit at the end, for drivers without a
 * faster path.
 */
#include "backend/adaptors/database/driver/session.hpp"

#include <algorithm>

#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/pytext.hpp"

namespace vx::adaptors::database {

// Follows Python's tuple form, where a single element needs a trailing comma: no values give "()",
// one value 1 gives "(1,)" and two give "(1, 2)".
std::string parameters_repr(const std::vector<Value>& params) {
  std::string out = "(";
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i) out += ", ";
    out += py_repr(params[i]);
  }
  if (params.size() == 1) out += ",";
  return out + ")";
}

// Settling comes first because the statement about to run is not the pipeline() call the opening
// was waiting for. If an opening was waiting, a transaction is already open and no BEGIN follows.
void Session::autobegin(std::string_view sql) {
  settle_opened();
  if (!in_transaction_ && needs_transaction(sql)) begin();
}

void Session::settle_opened() {
  if (!opened_) return;
  // Nothing ran since it opened: it is the newest savepoint, so releasing
  // it releases nothing else.
  pending_release_ = std::move(opened_->savepoint);
  opened_.reset();
}

std::int64_t Session::exec(std::string_view sql, const std::vector<Value>& params) {
  autobegin(sql);
  return do_exec(sql, params);
}

ResultSet Session::query(std::string_view sql, const std::vector<Value>& params) {
  // No text is passed, unlike in exec(), so needs_transaction() cannot exempt a particular query
  // here.
  autobegin();
  return do_query(sql, params);
}

ResultSet Session::query_once(std::string_view sql, const std::vector<Value>& params) {
  autobegin();
  return do_query_once(sql, params);
}

ResultSet Session::query_alone(std::string_view sql, const std::vector<Value>& params) {
  // Settles without beginning: inside an open transaction the read still belongs to it, outside
  // one it stays on its own.
  settle_opened();
  return do_query(sql, params);
}

std::unique_ptr<RowStream> Session::stream(std::string_view sql, const std::vector<Value>& params) {
  autobegin();
  return do_stream(sql, params);
}

void Session::insert_rows(const TableRef& table, const std::vector<std::string>& columns,
                          const std::vector<Row>& rows) {
  // Returns before autobegin(), so an empty insert opens no transaction and leaves a waiting
  // opening untouched.
  if (rows.empty()) return;
  // All rows are checked before anything is sent, so a row of the wrong width throws with nothing
  // written and no transaction begun by this call.
  for (const auto& r : rows) {
    if (r.size() != columns.size()) throw ValueError("Each inserted row needs one value per column.");
  }
  autobegin();
  do_insert_rows(table, columns, rows);
}

void Session::insert_bulk_text(const TableRef& table, const std::vector<std::string>& columns,
                               std::string_view text, bool binary) {
  if (text.empty()) return;
  autobegin();
  do_insert_bulk_text(table, columns, text, binary);
}

std::unique_ptr<Session::BulkTextWriter> Session::bulk_text_writer(const TableRef& table,
                                                                  const std::vector<std::string>& columns,
                                                                  bool binary) {
  autobegin();
  return do_bulk_text_writer(table, columns, binary);
}

// Fallback for drivers without bulk text. It throws, whereas the default do_bulk_text_writer()
// reports the same lack by returning null.
void Session::do_insert_bulk_text(const TableRef&, const std::vector<std::string>&, std::string_view, bool) {
  throw ValueError("This database kind has no bulk text to insert from.");
}

void Session::begin() {
  if (in_transaction_) return;
  do_begin();
  // Set only after do_begin() returned, so a BEGIN that throws leaves the session outside a
  // transaction. Savepoint names need to be distinct only within one transaction, so the counter
  // restarts.
  in_transaction_ = true;
  savepoint_counter_ = 0;
}

bool Session::begin_snapshot() {
  settle_opened();
  if (in_transaction_) return false;
  // The flag is raised only if the driver opened a snapshot; from then on commit() and rollback()
  // end it like any other transaction.
  if (!do_begin_snapshot()) return false;
  in_transaction_ = true;
  savepoint_counter_ = 0;
  return true;
}

void Session::commit() {
  // Ending the transaction ends its savepoints too, so both waiting items are dropped without a
  // RELEASE.
  opened_.reset();
  pending_release_.clear();
  if (!in_transaction_) return;
  // Lowered before the COMMIT is sent: if that throws, the session already counts as outside a
  // transaction and the next statement begins a new one.
  in_transaction_ = false;
  do_commit();
}

void Session::rollback() {
  opened_.reset();
  pending_release_.clear();
  if (!in_transaction_) return;
  in_transaction_ = false;
  do_rollback();
}

std::string Session::savepoint() {
  settle_opened();
  if (!in_transaction_ && can_exec_pair()) {
    // The transaction's start and its first savepoint in one round trip.
    savepoint_counter_ = 0;
    pending_release_.clear();
    std::string name = "sa_savepoint_" + std::to_string(++savepoint_counter_);
    try {
      do_exec_pair("BEGIN", dialect_.savepoint_sql(name));
    } catch (...) {
      // BEGIN may have succeeded and only SAVEPOINT failed, so the server is asked. If a
      // transaction is open there, the flag lets a later rollback() send its ROLLBACK.
      in_transaction_ = server_in_transaction();
      throw;
    }
    in_transaction_ = true;
    return name;
  }
  autobegin();
  std::string name = "sa_savepoint_" + std::to_string(++savepoint_counter_);
  const std::string sql = dialect_.savepoint_sql(name);
  if (!pending_release_.empty()) {
    const std::string release = dialect_.release_savepoint_sql(pending_release_);
    // Cleared before sending, so a failed pair does not leave the same release to be sent again.
    pending_release_.clear();
    do_exec_pair(release, sql);
    return name;
  }
  do_exec(sql, {});
  return name;
}

void Session::release_savepoint(const std::string& name) {
  settle_opened();
  const std::string sql = dialect_.release_savepoint_sql(name);
  // An empty text means the dialect has no RELEASE, and the savepoint simply lasts until the
  // transaction ends.
  if (sql.empty()) return;
  // Statements run meanwhile stay inside the savepoint, which changes
  // nothing: whatever undoes them rolls back to an older one. Releasing an
  // older savepoint releases the newer ones too, so one name is kept.
  if (can_exec_pair()) {
    pending_release_ = name;
    return;
  }
  do_exec(sql, {});
}

void Session::rollback_to_savepoint(const std::string& name) {
  // Any waiting release (or opening) is of a newer savepoint, which this
  // undoes anyway.
  opened_.reset();
  pending_release_.clear();
  do_exec(dialect_.rollback_to_savepoint_sql(name), {});
}

namespace {

// Decides whether answers fetched ahead may stand in for running the statements. Order, text,
// keep_prepared and parameters must all agree, and a parameter must match in kind as well as in
// value.
bool same_statements(const std::vector<Session::PipelinedStatement>& a,
                     const std::vector<Session::PipelinedStatement>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].sql != b[i].sql || a[i].keep_prepared != b[i].keep_prepared || a[i].params.size() != b[i].params.size()) {
      return false;
    }
    for (std::size_t p = 0; p < a[i].params.size(); ++p) {
      if (a[i].params[p].kind() != b[i].params[p].kind() || !(a[i].params[p] == b[i].params[p])) return false;
    }
  }
  return true;
}

}  // namespace

std::vector<ResultSet> Session::pipeline(const std::vector<PipelinedStatement>& statements, std::string* savepoint) {
  // The answers were fetched when the transaction opened, so a match returns them with nothing
  // sent. They are moved out and opened_ is cleared, so they can be taken once only.
  if (opened_ && savepoint != nullptr && same_statements(opened_->statements, statements)) {
    *savepoint = std::move(opened_->savepoint);
    std::vector<ResultSet> answers = std::move(opened_->answers);
    opened_.reset();
    return answers;
  }
  settle_opened();
  if (!can_pipeline()) {
    autobegin();
    if (savepoint != nullptr) *savepoint = this->savepoint();
    std::vector<ResultSet> results;
    results.reserve(statements.size());
    for (const auto& statement : statements) results.push_back(do_query_once(statement.sql, statement.params));
    return results;
  }
  // A transaction that opens with a savepoint opens in the same message,
  // as in savepoint().
  const bool begins = savepoint != nullptr && !in_transaction_;
  if (!begins) autobegin();
  std::vector<PipelinedStatement> sent;
  sent.reserve(statements.size() + 2);
  if (begins) {
    savepoint_counter_ = 0;
    pending_release_.clear();
    sent.push_back({"BEGIN", {}});
  }
  if (savepoint != nullptr) {
    if (!pending_release_.empty()) {
      sent.push_back({dialect_.release_savepoint_sql(pending_release_), {}});
      pending_release_.clear();
    }
    *savepoint = "sa_savepoint_" + std::to_string(++savepoint_counter_);
    sent.push_back({dialect_.savepoint_sql(*savepoint), {}});
  }
  // Counts the statements placed ahead of the caller's: 2 for BEGIN or RELEASE plus SAVEPOINT, 1
  // for SAVEPOINT alone, 0 without a savepoint.
  const std::size_t opening = sent.size();
  sent.insert(sent.end(), statements.begin(), statements.end());
  // Starts past the end, so an exception that reports no position is not taken for a failure of
  // the opening statements.
  std::size_t failed_at = sent.size();
  std::vector<ResultSet> results;
  try {
    results = do_pipeline(sent, failed_at);
  } catch (...) {
    if (begins) in_transaction_ = server_in_transaction();
    // With BEGIN at 0 and SAVEPOINT at 1, opening is 2: a failure at 1 clears the name, while a
    // failure at 2 is the caller's first statement and keeps it for rolling back.
    if (savepoint != nullptr && failed_at < opening) savepoint->clear();
    throw;
  }
  if (begins) in_transaction_ = true;
  // Callers expect one result per statement they passed, so those of the opening statements are
  // cut off. This relies on do_pipeline() returning one result for each statement sent.
  results.erase(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(opening));
  return results;
}

void Session::commit_and_open(const std::vector<PipelinedStatement>& opening) {
  if (!in_transaction_ || opening.empty() || !can_pipeline()) {
    commit();
    return;
  }
  opened_.reset();
  pending_release_.clear();
  // The first name of a new transaction. The counter is set to 1 on success to match, so the next
  // savepoint becomes sa_savepoint_2.
  const std::string name = "sa_savepoint_1";
  std::vector<PipelinedStatement> sent;
  sent.reserve(opening.size() + 3);
  sent.push_back({"COMMIT", {}});
  sent.push_back({"BEGIN", {}});
  sent.push_back({dialect_.savepoint_sql(name), {}});
  sent.insert(sent.end(), opening.begin(), opening.end());
  in_transaction_ = false;
  // Starts at the COMMIT's position, so a failure without a reported position counts as not
  // committed and is thrown to the caller.
  std::size_t failed_at = 0;
  std::vector<ResultSet> answers;
  try {
    answers = do_pipeline(sent, failed_at);
  } catch (...) {
    in_transaction_ = server_in_transaction();
    // The COMMIT failed, or its answer never came: not committed, as far
    // as anyone may tell.
    if (failed_at == 0) throw;
    // Committed; what opened after it is undone, as if never sent.
    try {
      // Sends a ROLLBACK only if the server reported an open transaction just above. Errors are
      // swallowed because the commit itself succeeded, and throwing would tell the caller
      // otherwise.
      rollback();
    } catch (...) {
      in_transaction_ = server_in_transaction();
    }
    return;
  }
  in_transaction_ = true;
  savepoint_counter_ = 1;
  // Drops the results of COMMIT, BEGIN and SAVEPOINT, leaving those that match `opening` one to
  // one.
  answers.erase(answers.begin(), answers.begin() + 3);
  opened_ = Opened{name, opening, std::move(answers)};
}

std::vector<TableInfo> Session::reflect_tables() {
  const ResultSet cols = query(dialect_.columns_catalog_sql());
  const ResultSet pks = query(dialect_.primary_keys_catalog_sql());
  const ResultSet fks = query(dialect_.foreign_keys_catalog_sql());
  return dialect_.tables_from_catalog(cols.rows, pks.rows, fks.rows);
}

std::optional<TableInfo> Session::reflect_table(std::string_view name) {
  // One small lookup spares the three catalog queries when the table does not exist.
  if (!has_table(name)) return std::nullopt;
  for (auto& t : reflect_tables()) {
    if (t.name == name) return std::move(t);
  }
  return std::nullopt;
}

bool Session::has_table(std::string_view name) {
  return !query(dialect_.has_table_sql(), {Value(dialect_.denormalize_name(name))}).rows.empty();
}

namespace {

// Reads a whole result up front and hands it out in pages.
class BufferedStream final : public RowStream {
 public:
  explicit BufferedStream(ResultSet rs) : rs_(std::move(rs)) {}
  [[nodiscard]] const std::vector<std::string>& columns() const override { return rs_.columns; }
  // Rows are moved out, so each is handed over once. Five rows read with max_rows 2 give pages of
  // 2, 2 and 1, then an empty page and false. max_rows must be at least 1, since 0 also returns
  // false.
  bool next_page(std::size_t max_rows, std::vector<Row>& out) override {
    out.clear();
    const std::size_t n = std::min(max_rows, rs_.rows.size() - pos_);
    for (std::size_t i = 0; i < n; ++i) out.push_back(std::move(rs_.rows[pos_ + i]));
    pos_ += n;
    return n > 0;
  }

 private:
  ResultSet rs_;
  std::size_t pos_ = 0;
};

}  // namespace

std::unique_ptr<RowStream> Session::do_stream(std::string_view sql, const std::vector<Value>& params) {
  return std::make_unique<BufferedStream>(do_query(sql, params));
}

std::string Session::insert_sql(const TableRef& table, const std::vector<std::string>& columns,
                                 std::size_t row_count) const {
  std::string sql = "INSERT INTO " + dialect_.quote_table(table) + " (";
  for (std::size_t i = 0; i < columns.size(); ++i) sql += (i ? ", " : "") + dialect_.quote(columns[i]);
  sql += ") VALUES ";
  // Numbering runs on across rows, to match parameters flattened row by row: two rows of two
  // columns use placeholders 1, 2 and then 3, 4.
  std::size_t p = 1;
  for (std::size_t r = 0; r < row_count; ++r) {
    sql += r ? ", (" : "(";
    for (std::size_t i = 0; i < columns.size(); ++i) sql += (i ? ", " : "") + dialect_.placeholder(p++);
    sql += ")";
  }
  return sql;
}

namespace {

// Estimates what a value adds to a statement, for the byte budget in do_insert_rows(). A five-byte
// string counts as 21; a number or null counts as a flat 32.
std::size_t bound_value_bytes(const Value& v) {
  // A value's own bytes and what the protocol adds to a parameter (its
  // type and a length of up to 9 bytes).
  constexpr std::size_t kPerParameter = 16;
  if (v.is_string()) return v.as_string().size() + kPerParameter;
  if (v.is_bytes()) return v.as_bytes().data.size() + kPerParameter;
  // A list or map goes as its JSON text.
  if (v.is_list() || v.is_map()) {
    json::WriteOptions o;
    o.ensure_ascii = false;
    o.decimal_as_number = true;
    try {
      return json::dump(v, o).size() + kPerParameter;
    } catch (const std::exception&) {
      return kPerParameter * 2;  // refused when it is bound, with its own message
    }
  }
  return kPerParameter * 2;
}

}  // namespace

void Session::do_insert_rows(const TableRef& table, const std::vector<std::string>& columns,
                             const std::vector<Row>& rows) {
  const std::size_t per_row = std::max<std::size_t>(columns.size(), 1);
  // With a cap of 2100 parameters, 3 columns allow 700 rows and 2 columns would allow 1050, cut to
  // 1000. The outer max keeps at least one row, without which the loop below would not advance.
  const std::size_t rows_per_statement = std::max<std::size_t>(1, std::min<std::size_t>(1000, dialect_.max_parameters() / per_row));
  const std::size_t budget = max_statement_bytes();
  for (std::size_t start = 0; start < rows.size();) {
    std::size_t n = std::min(rows_per_statement, rows.size() - start);
    if (budget > 0) {
      // As many rows as fit the server's bound, at least one: a row that
      // cannot fit alone is refused by the server, on its own.
      std::size_t bytes = 0;
      std::size_t fit = 0;
      for (; fit < n; ++fit) {
        std::size_t row_bytes = 0;
        for (const auto& v : rows[start + fit]) row_bytes += bound_value_bytes(v);
        // With a budget of 100 and rows of 40, 50 and 30 bytes, the third would make 120, so two
        // are sent and the third starts the next statement. The fit > 0 test lets an oversized
        // first row through.
        if (fit > 0 && bytes + row_bytes > budget) break;
        bytes += row_bytes;
      }
      n = std::max<std::size_t>(fit, 1);
    }
    std::vector<Value> params;
    params.reserve(n * columns.size());
    for (std::size_t r = 0; r < n; ++r) {
      for (const auto& v : rows[start + r]) params.push_back(v);
    }
    // Calls do_exec() directly because insert_rows() has already run autobegin(). The statements
    // share that transaction, so if a later one fails, a rollback can undo the earlier ones too.
    do_exec(insert_sql(table, columns, n), params);
    start += n;
  }
}

}  // namespace vx::adaptors::database
