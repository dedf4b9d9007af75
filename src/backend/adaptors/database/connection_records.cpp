// Reading records in pages, counting them, and writing them so that one bad
// record costs no other: each write attempt runs in a savepoint of its own.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <iterator>
#include <future>
#include <random>
#include <unordered_set>
#include <utility>

#include "backend/concurrency/async_task.hpp"

#include "backend/adaptors/database/connection.hpp"
#include "backend/adaptors/database/dialect/dialect.hpp"
#include "backend/adaptors/database/driver/mariadb_load_text.hpp"
#include "backend/adaptors/database/driver/statement_watch.hpp"
#include "backend/adaptors/database/error_formatting.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/field_reader.hpp"
#include "backend/data_model/value_set_to_none.hpp"
#include "backend/core/zero_date.hpp"
#include "backend/filter/query.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/util/prefetch.hpp"
#include "settings/settings.hpp"

namespace vx::adaptors::database {

namespace {

std::int64_t default_chunk_size() {
  try {
    return settings().preferences().DATABASE_CHUNK_SIZE;
  } catch (const std::exception&) {
    return 1000;
  }
}

std::string new_row_id() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(32, '0');
  std::uint64_t a = rng();
  std::uint64_t b = rng();
  // A version-4 UUID without hyphens.
  a = (a & ~0xF000ULL) | 0x4000ULL;
  b = (b & ~(0xC000000000000000ULL)) | 0x8000000000000000ULL;
  for (int i = 0; i < 16; ++i) out[static_cast<std::size_t>(i)] = hex[(a >> (60 - 4 * i)) & 0xF];
  for (int i = 0; i < 16; ++i) out[static_cast<std::size_t>(16 + i)] = hex[(b >> (60 - 4 * i)) & 0xF];
  return out;
}

bool is_smallest_datetime(const Value& v) {
  if (!v.is_datetime()) return false;
  const DateTime& dt = v.as_datetime();
  return dt.date.year == 1 && dt.date.month == 1 && dt.date.day == 1 && dt.hour == 0 && dt.minute == 0 &&
         dt.second == 0 && dt.microsecond == 0 && !dt.offset;
}

bool is_wal(std::string_view journal_mode) {
  return journal_mode.size() == 3 && std::tolower(static_cast<unsigned char>(journal_mode[0])) == 'w' &&
         std::tolower(static_cast<unsigned char>(journal_mode[1])) == 'a' &&
         std::tolower(static_cast<unsigned char>(journal_mode[2])) == 'l';
}

std::string names_list(const std::vector<std::string>& names) {
  std::vector<Value> items;
  for (const auto& n : names) items.emplace_back(n);
  return py_repr(Value::list(std::move(items)));
}

}  // namespace

// A MariaDB TIME of a day or more, or negative, reads as a duration; a
// record keeps it as the column holds it ("25:00:00", "-01:00:00"), which
// an interval or text column elsewhere takes as it stands.
Value as_time_column_holds(const Value& v) {
  const std::int64_t us = v.as_duration().total_microseconds();
  const std::uint64_t a = us < 0 ? 0 - static_cast<std::uint64_t>(us) : static_cast<std::uint64_t>(us);
  const std::uint64_t s = a / 1000000;
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%s%02llu:%02llu:%02llu", us < 0 ? "-" : "",
                        static_cast<unsigned long long>(s / 3600), static_cast<unsigned long long>(s / 60 % 60),
                        static_cast<unsigned long long>(s % 60));
  if (a % 1000000 != 0) {
    n += std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), ".%06llu",
                       static_cast<unsigned long long>(a % 1000000));
  }
  return Value(std::string(buf, static_cast<std::size_t>(n)));
}

std::string DatabaseConnection::label_or_empty() const { return db_type ? label(*db_type) : std::string(); }

// --- reading ------------------------------------------------------------------

// The snapshot's own session, in its transaction from the count to the
// read's last page. A statement that fails leaves the transaction to be
// rolled back when the snapshot ends, and a session whose rollback fails is
// closed, not pooled (Engine::Lease).
class DatabaseConnection::HeldSnapshot {
 public:
  HeldSnapshot(DatabaseConnection& connection, Engine::Lease lease)
      : connection_(connection), lease_(std::move(lease)) {}
  ~HeldSnapshot() { lease_.release(); }
  HeldSnapshot(const HeldSnapshot&) = delete;
  HeldSnapshot& operator=(const HeldSnapshot&) = delete;

  std::int64_t source_count(const std::shared_ptr<Table>& table, const QueryPtr& query,
                            const VariableList& variables, Logging* logger, const StopCheck& stop_check) {
    std::lock_guard lock(mutex_);
    return connection_.count_on(*lease_, table, query, variables, logger, stop_check);
  }

  ResultSet page(const std::string& sql, const std::vector<Value>& params, const StopCheck& stop_check) {
    std::lock_guard lock(mutex_);
    Session& session = *lease_;
    return watched_statement(session, stop_check, [&] { return session.query(sql, params); });
  }

 private:
  DatabaseConnection& connection_;
  std::mutex mutex_;
  Engine::Lease lease_;
};


RecordChunks DatabaseConnection::extract(const std::shared_ptr<Table>& table, const ExtractOptions& options) {
  struct State {
    bool started = false;
    bool done = false;
    bool exhausted = false;  // the last page came back short: no rows remain
    std::shared_ptr<const TableInfo> info;
    std::vector<std::string> fields;  // field names copied into records
    std::string select;               // SELECT ... FROM ... [WHERE filter
    std::vector<Value> params;
    bool has_where = false;
    bool any_table = false;  // a native condition, which may read other tables
    const ColumnInfo* key = nullptr;
    std::optional<std::int64_t> remaining;
    std::int64_t chunk_size = 1000;
    std::int64_t offset = 0;
    std::optional<Value> last_key;
    // The snapshot the pages are read in, let go when the read ends.
    std::shared_ptr<HeldSnapshot> snapshot;
  };
  auto state = std::make_shared<State>();
  DatabaseConnection* self = this;

  auto start = [self, table, options, state]() -> bool {
    std::optional<std::vector<std::string>> fields = options.fields;
    const std::string pk = table->primary_key_field_name.value_or("");
    if (fields && !pk.empty() && std::find(fields->begin(), fields->end(), pk) == fields->end()) {
      fields->push_back(pk);
    }
    if (options.query && options.query->is_unsatisfiable(options.variables)) {
      if (options.logger) options.logger->debug("Query is unsatisfiable, yielding no results.");
      return false;
    }
    state->info = self->get_sqlalchemy_table(*table);
    const TableInfo& info = *state->info;
    const Dialect& d = Dialect::of(self->db_type.value_or(DatabaseType::POSTGRESQL));
    std::vector<std::string> columns;
    if (fields) {
      std::vector<std::string> missing;
      for (const auto& f : *fields) {
        if (!table->fields.contains(f)) missing.push_back(f);
      }
      if (!missing.empty()) {
        throw ValueError("Invalid fields requested do not exist on '" + table->name + "': " + names_list(missing));
      }
      for (const auto& f : *fields) {
        if (!info.column(f)) throw KeyError(py_repr(Value(f)));
      }
      columns = *fields;
      state->fields = *fields;
    } else {
      for (const auto& c : info.columns) columns.push_back(c.name);
      for (const auto& [fname, field] : table->fields) state->fields.push_back(fname);
    }
    std::string list;
    for (const auto& c : columns) list += (list.empty() ? "" : ", ") + d.quote(c);
    state->select = "SELECT " + list + " FROM " + d.quote_table(info.ref());
    const std::string where = self->add_filter_from_query(info, options.query, options.variables, state->params);
    state->any_table = dynamic_cast<const filter::NativeQuery*>(options.query.get()) != nullptr;
    if (!where.empty()) {
      // Parenthesised, so the key condition of later pages binds to all of it.
      state->select += " WHERE (" + where + ")";
      state->has_where = true;
    }
    // Paging always follows the key: without an order, pages of a changing
    // table may lose or repeat rows.
    if (!pk.empty()) state->key = info.column(pk);
    if (!state->key && self->db_type == DatabaseType::SQL_SERVER && !info.columns.empty()) {
      state->key = &info.columns.front();
    }
    state->chunk_size = options.batch_size ? *options.batch_size : default_chunk_size();
    if (options.gathers_whole_answer && !options.batch_size && options.limit) {
      state->chunk_size =
          std::max(state->chunk_size, std::min(*options.limit, ExtractOptions::kWholeReadPageCap));
    }
    state->offset = options.offset.value_or(0);
    state->remaining = options.limit;
    {
      std::lock_guard lock(self->mutex_);
      state->snapshot = self->held_snapshot(table->name);
    }
    return true;
  };

  auto next = [self, table, options, state, start]() -> std::optional<RecordList> {
    if (state->done) return std::nullopt;
    if (!state->started) {
      state->started = true;
      if (!start()) {
        state->done = true;
        return std::nullopt;
      }
    }
    if (options.stop_check) options.stop_check();
    if (state->exhausted) {
      state->done = true;
      return std::nullopt;
    }
    const std::int64_t limit =
        state->remaining ? std::min(*state->remaining, state->chunk_size) : state->chunk_size;
    if (limit <= 0) {
      state->done = true;
      state->snapshot.reset();
      return std::nullopt;
    }
    const Dialect& d = Dialect::of(self->db_type.value_or(DatabaseType::POSTGRESQL));
    std::string sql = state->select;
    std::vector<Value> params = state->params;
    std::optional<std::int64_t> offset;
    std::string order;
    if (state->key) {
      order = d.quote(state->key->name);
      if (state->last_key) {
        params.push_back(*state->last_key);
        sql += (state->has_where ? " AND " : " WHERE ") + order + " > " + d.placeholder(params.size());
      } else if (state->offset > 0) {
        offset = state->offset;
      }
    } else {
      offset = state->offset;
    }
    sql = d.paginate(sql, order, limit, offset);
    ResultSet result =
        state->snapshot
            ? state->snapshot->page(sql, params, options.stop_check)
            : self->read_page(state->info->name, state->any_table, options.read_in_parallel, sql, params,
                              options.stop_check);
    if (result.rows.empty()) {
      state->done = true;
      state->snapshot.reset();
      return std::nullopt;
    }
    // Column positions of the copied fields, and their slots in the record.
    auto layout = table->record_layout();
    std::vector<std::pair<std::size_t, std::size_t>> copy;  // result column, slot
    std::optional<std::size_t> key_column;
    for (std::size_t i = 0; i < result.columns.size(); ++i) {
      if (state->key && result.columns[i] == state->key->name) key_column = i;
      for (std::size_t slot = 0; slot < layout->size(); ++slot) {
        if (layout->name(slot) == result.columns[i] &&
            std::find(state->fields.begin(), state->fields.end(), result.columns[i]) != state->fields.end()) {
          copy.emplace_back(i, slot);
        }
      }
    }
    std::vector<bool> time_column(result.columns.size(), false);
    if (self->db_type == DatabaseType::MYSQL || self->db_type == DatabaseType::MARIADB) {
      for (std::size_t i = 0; i < result.columns.size(); ++i) {
        const ColumnInfo* c = state->info->column(result.columns[i]);
        time_column[i] = c && c->kind == ColumnKind::Time;
      }
    }
    RecordList records;
    records.reserve(result.rows.size());
    for (auto& row : result.rows) {
      std::vector<Value> values(layout->size());
      for (const auto& [col, slot] : copy) {
        values[slot] = time_column[col] && row[col].is_duration() ? as_time_column_holds(row[col]) : row[col];
      }
      records.push_back(Record::make(table, layout, std::move(values)));
    }
    if (key_column) {
      state->last_key = result.rows.back()[*key_column];
    } else {
      state->offset += state->chunk_size;
    }
    if (state->remaining) {
      *state->remaining -= static_cast<std::int64_t>(records.size());
      if (*state->remaining <= 0) state->done = true;
    }
    // A page shorter than asked for is the last: asking again would only
    // cost the server the same filter once more to find nothing.
    if (static_cast<std::int64_t>(records.size()) < limit) state->exhausted = true;
    // The snapshot's transaction ends with the read's last page.
    if (state->done || state->exhausted) state->snapshot.reset();
    return records;
  };
  return std::make_unique<GeneratorStream<RecordList>>(std::move(next));
}

std::int64_t DatabaseConnection::source_count(const std::shared_ptr<Table>& table, const QueryPtr& query,
                                              const VariableList& variables, Logging* logger,
                                              const StopCheck& stop_check, bool /*disable_retries*/) {
  std::unique_lock lock(mutex_);
  if (const std::shared_ptr<HeldSnapshot> held = held_snapshot(table->name)) {
    lock.unlock();
    return held->source_count(table, query, variables, logger, stop_check);
  }
  return count_on(data_session(), table, query, variables, logger, stop_check);
}

std::int64_t DatabaseConnection::count_on(Session& session, const std::shared_ptr<Table>& table,
                                          const QueryPtr& query, const VariableList& variables, Logging* logger,
                                          const StopCheck& stop_check) {
  if (query && query->is_unsatisfiable(variables)) {
    if (logger) logger->debug("Source count for table '" + table->name + "' is 0 - query is unsatisfiable.");
    return 0;
  }
  auto info = get_sqlalchemy_table(*table);
  const Dialect& d = Dialect::of(db_type.value_or(DatabaseType::POSTGRESQL));
  std::vector<Value> params;
  std::string sql = "SELECT count(*) FROM " + d.quote_table(info->ref());
  const std::string where = add_filter_from_query(*info, query, variables, params);
  if (!where.empty()) sql += " WHERE " + where;
  // Planned for its values each time: a prepared count is soon given one
  // generic plan, which for a narrow range can cost many times its own.
  // A count over a wide filter may take the server minutes: a stop ends it
  // there too.
  ResultSet r = watched_statement(session, stop_check, [&] { return session.query_once(sql, params); });
  if (r.rows.empty() || r.rows.front().empty()) return 0;
  const Value& v = r.rows.front().front();
  return v.is_int() ? v.as_int() : static_cast<std::int64_t>(std::stoll(py_str(v)));
}

std::shared_ptr<DatabaseConnection::HeldSnapshot> DatabaseConnection::held_snapshot(std::string_view table) const {
  const auto it = snapshots_.find(table);
  return it == snapshots_.end() ? nullptr : it->second.lock();
}

std::shared_ptr<DatabaseConnection::HeldSnapshot> DatabaseConnection::hold_snapshot(const std::shared_ptr<Table>& table,
                                                                const QueryPtr& query, Logging* logger) {
  std::shared_ptr<Engine> engine;
  {
    std::lock_guard lock(mutex_);
    if (!data_ || !engine_) return nullptr;
    const bool any_table = dynamic_cast<const filter::NativeQuery*>(query.get()) != nullptr;
    switch (engine_->type()) {
      case DatabaseType::POSTGRESQL:
      case DatabaseType::COCKROACHDB:
      case DatabaseType::MYSQL:
      case DatabaseType::MARIADB:
        if (!may_read_beside(table->name, any_table)) return nullptr;
        break;
      case DatabaseType::SQLITE: {
        // Only there does a reader on a connection of its own leave the
        // file to the data session's writes; in the other journal modes it
        // would hold them off, the run's own too.
        if (!written_.empty()) return nullptr;
        const ResultSet mode = data_session().query_alone("PRAGMA journal_mode", {});
        if (mode.rows.empty() || mode.rows.front().empty() || !mode.rows.front().front().is_string() ||
            !is_wal(mode.rows.front().front().as_string())) {
          return nullptr;
        }
        break;
      }
      default:
        return nullptr;
    }
    engine = engine_;
  }
  Engine::Lease lease;
  try {
    lease = engine->connect();
    if (!lease->begin_snapshot()) return nullptr;
  } catch (const std::exception& e) {
    // No session of its own now: the read goes on the data session.
    if (logger) logger->debug(std::string("Could not hold a snapshot for the read: ") + masked(e.what()));
    if (lease) lease.invalidate();
    return nullptr;
  }
  auto held = std::make_shared<HeldSnapshot>(*this, std::move(lease));
  std::lock_guard lock(mutex_);
  snapshots_[table->name] = held;
  return held;
}

// --- writing ------------------------------------------------------------------

ValueMap DatabaseConnection::parse_record_data_for_insert(const TableInfo& table, const Record& record,
                                                          Logging& logger) const {
  ValueMap row;
  record.data().for_each([&](std::string_view key, const Value& v) { row.set(Value(std::string(key)), v); });
  const std::shared_ptr<Table>& own = record.table();
  if (!own) return row;
  for (const auto& [field_name, field] : own->fields) {
    Value* value = row.find(field_name);
    if (!value) continue;
    const std::string_view type_name = field->type_name();
    if ((type_name == "DateTime" || type_name == "Date" || type_name == "Time") &&
        (value->is_none() || (value->is_string() && value->as_string().empty()) || is_smallest_datetime(*value))) {
      *value = Value();
    }
    const ColumnInfo* column = table.column(field_name);
    if (!column) throw KeyError(py_repr(Value(field_name)));
    try {
      *value = cast_value(*column, *value);
    } catch (const ValueError&) {
      *value = value_not_held(*value, type_name, field_name, *own, record, logger);
    }
  }
  return row;
}

Value DatabaseConnection::value_not_held(const Value& value, std::string_view type_name, std::string_view field_name,
                                         const Table& own, const Record& record, Logging& logger) const {
  // An SQLite column holds any value whatever its declared type (a STRICT
  // table refuses it aloud): the value is written as it is. A zero date is
  // no date there either: its text in a date column would be read back as
  // text, not as the date it stands for.
  if (db_type == DatabaseType::SQLITE && zero_date_of(value) == nullptr) return value;
  const std::string message = "Could not cast value '" + py_str(value) + "' to type " + std::string(type_name) +
                              " for field '" + std::string(field_name) + "' in table '" + own.name + "'" +
                              std::string(kValueSetToNoneEnd);
  logger.warning(message);
  // The record's own report says so too, so that its row in the run's
  // report shows the value that was not written: once, however often the
  // record's row is prepared. The rows are prepared from the records handed
  // over for writing, whose reports the write marks.
  std::vector<std::string>& warnings = const_cast<Record&>(record).record_report().warnings;
  if (std::find(warnings.begin(), warnings.end(), message) == warnings.end()) warnings.push_back(message);
  return Value();
}

namespace {

// The message of `count` records whose write (`doing`: "inserting",
// "updating") names a column the table no longer has, told once in the log.
std::string column_gone(Logging& log, const TableInfo* info, const std::string* label, const std::exception& e,
                        std::size_t count, const char* doing) {
  const std::string message =
      format_record_error(e, info, nullptr, label ? std::optional<std::string_view>(*label) : std::nullopt);
  log.error(std::string("Error ") + doing + " " + std::to_string(count) + " records: " + message);
  return message;
}

}  // namespace

void DatabaseConnection::insert_batch_recursive(const TableInfo& table, const std::vector<std::string>& columns,
                                                const RecordList& batch, std::vector<Row>& rows, const BulkText* bulk,
                                                std::size_t begin, std::size_t end, Logging& log) {
  const std::size_t k = end - begin;
  try {
    for (std::size_t r = begin; db_type == DatabaseType::SQLITE && r < end; ++r) {
      for (std::size_t c = 0; c < columns.size(); ++c) refuse_value_not_held(table, columns[c], rows[r][c]);
    }
    Session& s = data_session();
    if (k > 1 && !s.takes_back_writes(table.ref())) {
      // Such a table keeps the rows a refused statement wrote before its
      // failure, and a server strict only for tables with transactions
      // stores a refused value of a later row changed, with a warning: each
      // record goes by a statement of its own, which the server takes whole
      // or refuses.
      for (std::size_t i = begin; i < end; ++i) insert_batch_recursive(table, columns, batch, rows, bulk, i, i + 1, log);
      return;
    }
    const std::string savepoint = s.savepoint();
    try {
      if (k == 1) {
        const Dialect& d = s.dialect();
        std::string sql = "INSERT INTO " + d.quote_table(table.ref()) + " (";
        std::string values;
        for (std::size_t i = 0; i < columns.size(); ++i) {
          sql += (i ? ", " : "") + d.quote(columns[i]);
          values += (i ? ", " : "") + d.placeholder(i + 1);
        }
        s.exec(sql + ") VALUES (" + values + ")", rows[begin]);
      } else if (bulk && s.takes_bulk_text()) {
        try {
          s.insert_bulk_text(table.ref(), columns, bulk->rows(begin, end), bulk->binary);
        } catch (const BulkTextNotTaken& e) {
          // The bulk path took the rows only in part or changed a value: they
          // go again as statements, which take them whole or fail aloud.
          log.debug("Batch of " + std::to_string(k) + " records sent again as statements: " + e.what());
          s.rollback_to_savepoint(savepoint);
          std::vector<Row> part(rows.begin() + static_cast<std::ptrdiff_t>(begin),
                                rows.begin() + static_cast<std::ptrdiff_t>(end));
          s.insert_rows(table.ref(), columns, part);
        }
      } else {
        std::vector<Row> part(rows.begin() + static_cast<std::ptrdiff_t>(begin),
                              rows.begin() + static_cast<std::ptrdiff_t>(end));
        s.insert_rows(table.ref(), columns, part);
      }
      s.release_savepoint(savepoint);
    } catch (...) {
      s.rollback_to_savepoint(savepoint);
      throw;
    }
    for (std::size_t i = begin; i < end; ++i) batch[i]->record_report().created();
  } catch (const ExecutionCancelled&) {
    throw;
  } catch (const std::exception& e) {
    if (k == 1) {
      ValueMap row;
      for (std::size_t i = 0; i < columns.size(); ++i) row.set(Value(columns[i]), rows[begin][i]);
      const std::string label_text = label_or_empty();
      const std::string message =
          format_record_error(e, &table, &row,
                              db_type ? std::optional<std::string_view>(label_text) : std::nullopt);
      log.error("Error inserting record: " + message);
      batch[begin]->record_report().error(message);
      return;
    }
    if (names_missing_column(e)) {
      // A column of the table is gone (dropped since the table was read):
      // every row of the batch names it, so each record alone would fail
      // the same way. They fail together, each with the server's words.
      const std::string label_text = label_or_empty();
      const std::string message = column_gone(log, &table, db_type ? &label_text : nullptr, e, k, "inserting");
      for (std::size_t i = begin; i < end; ++i) batch[i]->record_report().error(message);
      return;
    }
    const std::size_t half = k / 2;
    // The server's words: the statement, with every row's placeholders and
    // values, would be written again for each half.
    log.warning("Batch of " + std::to_string(k) + " failed, splitting in half to isolate errors: " +
                trim_raw_error(e.what()));
    insert_batch_recursive(table, columns, batch, rows, bulk, begin, begin + half, log);
    insert_batch_recursive(table, columns, batch, rows, bulk, begin + half, end, log);
  }
}

namespace {

// Consecutive records of a chunk written by one statement: their columns and
// one row per record.
struct InsertRun {
  std::size_t begin = 0;  // position of the run's first record in its chunk
  std::vector<std::string> columns;
  std::vector<Row> rows;
  std::optional<BulkText> bulk;  // the rows in the kind's bulk text, where it has one
};

// One chunk made ready for writing (the union of its records' keys and one
// row per record, cut into runs), or the error that stopped the preparing.
struct PreparedChunk {
  std::vector<InsertRun> runs;
  std::exception_ptr failure;
  bool streamable = false;  // at once: one bulk run that keeps every key column (and the checked key) as given
  std::vector<Logging::HeldLine> lines;  // prepared ahead of its write: what the preparing said
};

// A piece of the records: its first position and its count.
using Piece = std::pair<std::size_t, std::size_t>;

// What the pieces of one insert are prepared from.
struct PieceSource {
  const TableInfo* info = nullptr;
  std::optional<DatabaseType> type;
  const RecordList* records = nullptr;
  const Record* const* flat = nullptr;
  bool at_once = false;
  const std::string* checked_key = nullptr;  // at once: a key each written row must carry unchanged
  std::function<void(const Record* const*, std::size_t, Logging&, std::vector<std::string>&, std::vector<Row>&)>
      rows;
};

// A primary-key column whose value is empty is left out of the INSERT, so the
// database numbers the row itself (serial, identity, AUTO_INCREMENT, rowid or
// any column default); a key column without a default then fails with the
// database's own error. Rows empty in different key columns cannot share one
// statement, so the chunk is cut into consecutive runs of rows alike, which
// keeps the records in list order. A row that would be left with no column at
// all keeps its empty key as it is.
std::vector<InsertRun> runs_without_empty_keys(const TableInfo& info, std::vector<std::string> columns,
                                               std::vector<Row> rows) {
  std::vector<std::size_t> keys;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (std::find(info.primary_key.begin(), info.primary_key.end(), columns[c]) != info.primary_key.end()) {
      keys.push_back(c);
    }
  }
  auto empty_keys = [&](const Row& row) {
    std::vector<std::size_t> empty;
    for (const std::size_t c : keys) {
      if (row[c].is_none()) empty.push_back(c);
    }
    if (empty.size() == columns.size()) empty.clear();
    return empty;
  };
  std::vector<InsertRun> runs;
  std::vector<std::size_t> current;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::vector<std::size_t> empty = keys.empty() ? std::vector<std::size_t>{} : empty_keys(rows[r]);
    if (runs.empty() || empty != current) {
      InsertRun& run = runs.emplace_back();
      run.begin = r;
      for (std::size_t c = 0; c < columns.size(); ++c) {
        if (std::find(empty.begin(), empty.end(), c) == empty.end()) run.columns.push_back(columns[c]);
      }
      current = std::move(empty);
    }
    if (current.empty()) {
      runs.back().rows.push_back(std::move(rows[r]));
      continue;
    }
    Row narrow;
    narrow.reserve(columns.size() - current.size());
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (std::find(current.begin(), current.end(), c) == current.end()) narrow.push_back(std::move(rows[r][c]));
    }
    runs.back().rows.push_back(std::move(narrow));
  }
  return runs;
}

// The sequence behind a PostgreSQL table's one key column when the table
// numbers it from a sequence that also takes given values (serial, identity
// BY DEFAULT); empty otherwise. Looked up in a savepoint: a failed lookup only
// means the keys are left to the table.
std::optional<std::string> key_sequence(Session& s, const TableInfo& info) {
  if (info.primary_key.size() != 1) return std::nullopt;
  const std::string savepoint = s.savepoint();
  try {
    const ResultSet r = s.query(
        "SELECT pg_get_serial_sequence($1, $2), (SELECT a.attidentity::text FROM pg_attribute a "
        "WHERE a.attrelid = to_regclass($1) AND a.attname = $2)",
        {Value(s.dialect().quote_table(info.ref())), Value(info.primary_key.front())});
    s.release_savepoint(savepoint);
    if (r.rows.empty() || !r.rows[0].at(0).is_string()) return std::nullopt;
    if (r.rows[0].at(1).is_string() && r.rows[0].at(1).as_string() == "a") return std::nullopt;
    return r.rows[0].at(0).as_string();
  } catch (const std::exception&) {
    s.rollback_to_savepoint(savepoint);
    return std::nullopt;
  }
}

// The reflected column of each of a run's columns (null where the table
// lacks it), which decide whether its rows can go in binary.
std::vector<const ColumnInfo*> run_column_infos(const TableInfo& info, const std::vector<std::string>& columns) {
  std::vector<const ColumnInfo*> out;
  out.reserve(columns.size());
  for (const auto& c : columns) out.push_back(info.column(c));
  return out;
}

// Draws the keys of a run that left its key out from the key's sequence, so
// that the run keeps its bulk write and every record learns the key its row
// gets, exactly as the table would have numbered it.
void draw_keys(Session& s, DatabaseType type, const TableInfo& info, const std::string& sequence,
               const std::string& key, InsertRun& run, const RecordList& records) {
  const ResultSet r = s.query("SELECT nextval($1::regclass) FROM generate_series(1, $2)",
                              {Value(sequence), Value(static_cast<std::int64_t>(run.rows.size()))});
  if (r.rows.size() != run.rows.size()) throw RuntimeError("The key sequence '" + sequence + "' gave no keys.");
  run.columns.push_back(key);
  for (std::size_t i = 0; i < run.rows.size(); ++i) {
    const Value& drawn = r.rows[i].at(0);
    run.rows[i].push_back(drawn);
    records[i]->set_primary_key_value(drawn);
  }
  run.bulk.reset();
  BulkText bulk;
  const std::vector<const ColumnInfo*> infos = run_column_infos(info, run.columns);
  if (encode_bulk_text(type, run.rows, bulk, &infos)) run.bulk = std::move(bulk);
}

// Whether a chunk starting at `first` can go as its part of the one write.
bool streamable_at_once(const PieceSource& source, const PreparedChunk& prepared, std::size_t first) {
  if (prepared.runs.size() != 1 || !prepared.runs.front().bulk) return false;
  const InsertRun& run = prepared.runs.front();
  // A key drawn from a sequence is not given back by a rollback.
  for (const auto& key : source.info->primary_key) {
    if (std::find(run.columns.begin(), run.columns.end(), key) == run.columns.end()) return false;
  }
  if (source.checked_key != nullptr) {
    const auto column = std::find(run.columns.begin(), run.columns.end(), *source.checked_key);
    if (column == run.columns.end()) return false;
    const auto c = static_cast<std::size_t>(column - run.columns.begin());
    for (std::size_t i = 0; i < run.rows.size(); ++i) {
      const Value* key = (*source.records)[first + i]->data().find(*source.checked_key);
      if (key == nullptr || !(*key == run.rows[i][c])) return false;
    }
  }
  return true;
}

std::shared_ptr<PreparedChunk> prepare_piece(const PieceSource& source, Piece piece, Logging& log) {
  const auto [first, count] = piece;
  auto out = std::make_shared<PreparedChunk>();
  try {
    std::vector<std::string> columns;
    std::vector<Row> rows;
    source.rows(source.flat + first, count, log, columns, rows);
    out->runs = runs_without_empty_keys(*source.info, std::move(columns), std::move(rows));
    for (InsertRun& run : out->runs) {
      BulkText bulk;
      const std::vector<const ColumnInfo*> infos = run_column_infos(*source.info, run.columns);
      if (source.type && encode_bulk_text(*source.type, run.rows, bulk, &infos)) run.bulk = std::move(bulk);
    }
    if (source.at_once) {
      out->streamable = streamable_at_once(source, *out, first);
      // Only the text is sent: the rows are let go here, off the writing thread.
      for (InsertRun& run : out->runs) std::vector<Row>().swap(run.rows);
    }
  } catch (...) {
    out->failure = std::current_exception();
  }
  return out;
}

}  // namespace

// What a call resolves once per field of the records' table, so that each
// value costs one cast and no name lookup.
struct DatabaseConnection::InsertSlot {
  const std::string* name = nullptr;
  bool is_field = false;
  bool temporal = false;  // DateTime, Date or Time: empty values become null
  std::string type_name;
  ColumnCast cast;        // cast.column is null when the table lacks the column
};

struct DatabaseConnection::InsertPlan {
  std::shared_ptr<Table> table;
  std::shared_ptr<const FieldLayout> layout;
  std::vector<InsertSlot> slots;
};

// The pieces of a write at once prepared while the writes before it go on:
// what they were prepared for, and the pool that prepares them.
struct DatabaseConnection::InsertAhead {
  RecordList records;
  std::shared_ptr<const TableInfo> info;
  std::shared_ptr<Table> own;
  std::size_t n = 0;
  std::optional<std::string> checked_key;
  // Whether the records' keys fit insert_new_keys (new_keys_fit), decided
  // when they were prepared, for `checked_for` and `info`.
  bool new_keys = false;
  std::shared_ptr<Table> checked_for;
  InsertPlan plan;
  std::vector<const Record*> flat;
  PieceSource source;
  std::vector<Piece> pieces;
  std::unique_ptr<AsyncTask<Piece, std::shared_ptr<PreparedChunk>>> task;
  // The records that fail the write's text check (undecodable_text), by
  // position, found for `info` beside the pieces: the write takes them
  // instead of reading every value of the chunk again.
  TextFailures text_failures;
  bool text_checked = false;

  [[nodiscard]] bool fits(const TableInfo& for_info, const std::shared_ptr<Table>& for_own, const RecordList& for_records,
                          std::size_t for_n, const std::string* for_key) const {
    return info.get() == &for_info && own == for_own && n == for_n &&
           (for_key != nullptr ? checked_key && *checked_key == *for_key : !checked_key) && records == for_records;
  }
};

DatabaseConnection::InsertPlan DatabaseConnection::insert_plan(const TableInfo& info,
                                                               const std::shared_ptr<Table>& table) const {
  InsertPlan plan;
  plan.table = table;
  plan.layout = table->record_layout();
  plan.slots.resize(plan.layout->size());
  for (std::size_t i = 0; i < plan.layout->size(); ++i) {
    InsertSlot& slot = plan.slots[i];
    slot.name = &plan.layout->name(i);
    const Field* field = table->fields.find(*slot.name);
    slot.is_field = field != nullptr;
    if (!field) continue;
    slot.type_name = std::string(field->type_name());
    slot.temporal = slot.type_name == "DateTime" || slot.type_name == "Date" || slot.type_name == "Time";
    if (const ColumnInfo* column = info.column(*slot.name)) slot.cast = column_cast(*column);
  }
  return plan;
}

Value DatabaseConnection::prepare_value(const InsertSlot& slot, const Value& value, const Table& own,
                                        const Record& record, Logging& logger) const {
  if (!slot.is_field) return value;
  if (!slot.cast.column) throw KeyError(py_repr(Value(*slot.name)));
  const bool empty = slot.temporal && (value.is_none() || (value.is_string() && value.as_string().empty()) ||
                                       is_smallest_datetime(value));
  try {
    return cast_value(slot.cast, empty ? Value() : value);
  } catch (const ValueError&) {
    return value_not_held(value, slot.type_name, *slot.name, own, record, logger);
  }
}

namespace {

// The slot of each entry of `data` when its entries are slots of `layout` in
// slot order (the usual record); false for any other record.
template <class F>
bool for_each_slot(const RecordData& data, const FieldLayout& layout, F&& f) {
  std::size_t cursor = 0;
  bool plain = true;
  data.for_each([&](std::string_view key, const Value& value) {
    if (!plain) return;
    while (cursor < layout.size() && layout.name(cursor).data() != key.data()) ++cursor;
    if (cursor == layout.size()) {
      plain = false;
      return;
    }
    f(cursor++, value);
  });
  return plain;
}

}  // namespace

void DatabaseConnection::prepare_chunk(const TableInfo& info, const InsertPlan& plan, const Record* const* first,
                                       std::size_t count, Logging& logger, std::vector<std::string>& columns,
                                       std::vector<Row>& rows) const {
  columns.clear();
  rows.clear();
  rows.reserve(count);
  // The usual chunk: every record of the plan's table, entries in slot order.
  bool plain = true;
  for (std::size_t r = 0; r < count && plain; ++r) {
    plain = first[r]->table() == plan.table && first[r]->data().layout() == plan.layout;
  }
  if (plain) {
    const std::size_t width = plan.slots.size();
    std::vector<char> present(width, 0);
    for (std::size_t r = 0; r < count && plain; ++r) {
      Row row(width);
      plain = for_each_slot(first[r]->data(), *plan.layout, [&](std::size_t slot, const Value& value) {
        present[slot] = 1;
        row[slot] = prepare_value(plan.slots[slot], value, *plan.table, *first[r], logger);
      });
      rows.push_back(std::move(row));
    }
    if (plain) {
      std::vector<std::size_t> kept;
      for (std::size_t i = 0; i < width; ++i) {
        if (present[i]) kept.push_back(i);
      }
      for (const std::size_t i : kept) columns.push_back(*plan.slots[i].name);
      if (kept.size() < width) {
        for (Row& row : rows) {
          Row narrow;
          narrow.reserve(kept.size());
          for (const std::size_t i : kept) narrow.push_back(std::move(row[i]));
          row = std::move(narrow);
        }
      }
      return;
    }
    rows.clear();
  }
  // Any other chunk: each record prepared on its own, keys united.
  std::vector<ValueMap> prepared;
  prepared.reserve(count);
  for (std::size_t r = 0; r < count; ++r) {
    prepared.push_back(parse_record_data_for_insert(info, *first[r], logger));
    for (const auto& [key, value] : prepared.back()) {
      const std::string& k = key.as_string();
      if (std::find(columns.begin(), columns.end(), k) == columns.end()) columns.push_back(k);
    }
  }
  for (const auto& p : prepared) {
    Row row;
    row.reserve(columns.size());
    for (const auto& c : columns) {
      const Value* v = p.find(c);
      row.push_back(v ? *v : Value());
    }
    rows.push_back(std::move(row));
  }
}

namespace {

// The records whose values all have a form their columns hold, when some
// have not; each of those fails on its own report, naming its column, and is
// not written (the write would take its value as null, or store another
// value in its place). None when every record is kept.
// `known`: the failures, by position, where the check was made before.
std::optional<RecordList> with_text_forms(const DatabaseConnection& c, const TableInfo& info,
                                          const RecordList& records, Logging& log, const std::string& doing,
                                          const DatabaseConnection::TextFailures* known = nullptr) {
  if (known != nullptr && known->empty()) return std::nullopt;
  std::optional<RecordList> kept;
  std::size_t next_known = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    std::optional<std::string> failure;
    if (known == nullptr) {
      failure = c.undecodable_text(info, *records[i]);
    } else if (next_known < known->size() && (*known)[next_known].first == i) {
      failure = (*known)[next_known++].second;
    }
    if (!failure) {
      if (kept) kept->push_back(records[i]);
      continue;
    }
    if (!kept) kept.emplace(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(i));
    log.error("Error " + doing + " record: " + *failure);
    records[i]->record_report().error(*failure);
  }
  return kept;
}

}  // namespace

void DatabaseConnection::insert(const std::shared_ptr<Table>& table, const RecordList& all_records,
                                std::optional<std::int64_t> batch_size, const OperationOptions& options) {
  if (all_records.empty()) return;
  const auto n = static_cast<std::size_t>(std::max<std::int64_t>(1, batch_size ? *batch_size : default_chunk_size()));
  Logging& log = log_of(options.logger);
  auto info = get_sqlalchemy_table(*table);
  const std::optional<TextFailures> known = text_checked_ahead(*info, all_records);
  const std::optional<RecordList> kept =
      with_text_forms(*this, *info, all_records, log, "inserting", known ? &*known : nullptr);
  const RecordList& records = kept ? *kept : all_records;
  if (records.empty()) return;
  const KeyWrites keys_written(*this, *info, records, true);

  if (table->fields.contains("vexilon_id")) {
    for (const auto& record : records) {
      const Value* v = record->data().find("vexilon_id");
      if (!v || !v->truthy()) {
        Value id_value(new_row_id());
        record->data().set("vexilon_id", id_value);
        record->set_primary_key_value(id_value);
      }
    }
  }

  // The usual insert has nothing to isolate: tried at once first, and by
  // the rule when anything fails (nothing of the try is left then).
  if (writes_at_once() && records.size() > 1 &&
      insert_at_once(*info, table, records, batch_size, options, log, AtOnce{}, nullptr, nullptr)) {
    return;
  }
  (void)insert_chunks(*info, table, records, n, options, log, nullptr);
}

bool DatabaseConnection::writes_at_once() const {
  return db_type == DatabaseType::POSTGRESQL || db_type == DatabaseType::MARIADB || db_type == DatabaseType::MYSQL;
}

bool DatabaseConnection::insert_at_once(const TableInfo& info, const std::shared_ptr<Table>& table,
                                        const RecordList& records, std::optional<std::int64_t> batch_size,
                                        const OperationOptions& options, Logging& log, const AtOnce& at_once,
                                        const WriteGuard* guard,
                                        const std::function<void(Logging&)>& on_written) {
  // Held for the whole try: no other task's statement may land inside the
  // savepoint, where a rollback would take it too.
  const auto n = static_cast<std::size_t>(std::max<std::int64_t>(1, batch_size ? *batch_size : default_chunk_size()));
  std::lock_guard lock(mutex_);
  Session& s = data_session();
  const std::unique_ptr<Logging> held = Logging::holding(log.log_level());
  // The savepoint and the guard go to the server while the first chunks are
  // prepared, in one message where the server takes several; a failure to
  // open the savepoint is the caller's, as any statement's, and a failed
  // guard read rolls back like a failed write.
  std::optional<std::string> savepoint;
  bool opening_failed = false;
  auto opening = [&] {
    if (guard == nullptr) {
      try {
        savepoint = s.savepoint();
      } catch (...) {
        opening_failed = true;
        throw;
      }
      return true;
    }
    std::string name;
    std::vector<ResultSet> answers;
    try {
      answers = s.pipeline({{guard->query.sql, guard->query.params, true}}, &name);
    } catch (...) {
      if (name.empty()) {
        opening_failed = true;
      } else {
        savepoint = std::move(name);
      }
      throw;
    }
    savepoint = std::move(name);
    return guard->passes(answers.front());
  };
  try {
    if (!insert_chunks(info, table, records, n, options, *held, &at_once, opening)) {
      if (savepoint) s.rollback_to_savepoint(*savepoint);
      return false;
    }
    s.release_savepoint(*savepoint);
  } catch (const ExecutionCancelled&) {
    if (savepoint) s.rollback_to_savepoint(*savepoint);
    throw;
  } catch (const std::exception&) {
    if (opening_failed) throw;
    if (savepoint) s.rollback_to_savepoint(*savepoint);
    return false;
  }
  // Every mark reads the clock, which waits for the loads before it: the
  // reports a few records on are fetched meanwhile, since the records were
  // made on other threads and each report is a first touch here.
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i + kPrefetchAhead < records.size()) prefetch_object(records[i + kPrefetchAhead]->record_report());
    records[i]->record_report().created();
  }
  if (on_written) on_written(log);
  for (auto& line : held->take_held()) log.log(line.message, line.level, line.thread_name, line.no_repeat);
  return true;
}

bool DatabaseConnection::insert_chunks(const TableInfo& info, const std::shared_ptr<Table>& table,
                                       const RecordList& records, std::size_t n, const OperationOptions& options,
                                       Logging& log, const AtOnce* at_once,
                                       const std::function<bool()>& opening) {
  note_write(info.name);
  // Records usually share the table given here; their casts are resolved once.
  const std::shared_ptr<Table>& own = records.front()->table() ? records.front()->table() : table;
  const InsertPlan plan = insert_plan(info, own);
  std::vector<const Record*> flat;
  flat.reserve(records.size());
  for (const auto& r : records) flat.push_back(r.get());
  if (at_once != nullptr) note_insert_info(*table, info);

  // Rows are written ahead in bulk text only for a session that takes it.
  std::optional<DatabaseType> bulk_type = db_type;
  {
    std::lock_guard lock(mutex_);
    if (!data_ || !data_->takes_bulk_text()) bulk_type.reset();
  }
  PieceSource source{&info, bulk_type, &records, flat.data(), at_once != nullptr,
                     at_once != nullptr ? at_once->checked_key : nullptr,
                     [&](const Record* const* first, std::size_t count, Logging& logger,
                         std::vector<std::string>& columns, std::vector<Row>& rows) {
                       prepare_chunk(info, plan, first, count, logger, columns, rows);
                     }};
  auto prepare = [&](Piece piece) { return prepare_piece(source, piece, log); };
  // Pieces prepared while the write before went on serve where they were
  // prepared for exactly this write; any other is let go before anything
  // is written.
  std::shared_ptr<InsertAhead> ready =
      at_once != nullptr && at_once->ready ? at_once->ready : take_insert_ahead(records);
  if (ready && !(at_once != nullptr && ready->fits(info, own, records, n, at_once->checked_key))) ready.reset();
  // One piece per chunk. At once, the first chunk is prepared in quarters,
  // which the two preparing threads make side by side: the write starts
  // sooner, and the chunks after it are prepared while the server writes.
  std::vector<Piece> pieces;
  if (ready) pieces = ready->pieces;
  for (std::size_t first = 0; first < records.size() && !ready; first += n) {
    const std::size_t count = std::min(n, records.size() - first);
    const std::size_t quarter = first == 0 && at_once != nullptr && records.size() > n ? (count + 3) / 4 : count;
    for (std::size_t at = first; at < first + count; at += quarter) {
      pieces.emplace_back(at, std::min(quarter, first + count - at));
    }
  }
  // With more than one chunk, the next is prepared on a pool thread while
  // the server writes the current one.
  std::unique_ptr<AsyncTask<Piece, std::shared_ptr<PreparedChunk>>> ahead;
  if (records.size() > n && !ready) {
    ahead = std::make_unique<AsyncTask<Piece, std::shared_ptr<PreparedChunk>>>(
        [&](Piece piece) { return AsyncResponse<std::shared_ptr<PreparedChunk>>{prepare(piece)}; }, pieces, 2,
        AsyncTaskOptions{.max_size = 2, .target_name = "insert preparing"});
    // Only where the lines are held: a stop before the first chunk must not
    // leave the preparing's warnings in the log.
    if (opening) ahead->start();
  }
  std::size_t next_piece = 0;
  auto take = [&]() {
    const Piece piece = pieces[next_piece++];
    if (ready) {
      std::shared_ptr<PreparedChunk> taken = ready->task->next().value_or(nullptr);
      if (taken) {
        for (auto& line : taken->lines) log.log(line.message, line.level, line.thread_name, line.no_repeat);
      }
      return taken;
    }
    return ahead ? ahead->next().value_or(nullptr) : prepare(piece);
  };
  if (opening && !opening()) return false;

  std::optional<std::optional<std::string>> sequence;  // looked up on the first run that lacks its key
  // At once: the chunks go as parts of one write, so the server writes on
  // while the next part is taken (destroyed unfinished, it cancels).
  std::unique_ptr<Session::BulkTextWriter> writer;
  std::vector<std::string> writer_columns;
  bool writer_binary = false;
  for (std::size_t first = 0; first < records.size(); first += n) {
    const std::size_t last = std::min(records.size(), first + n);
    if (options.stop_check) options.stop_check();
    if (at_once != nullptr) {
      for (bool announced = false; next_piece < pieces.size() && pieces[next_piece].first < last;) {
        std::shared_ptr<PreparedChunk> prepared = take();
        if (!prepared || prepared->failure || !prepared->streamable) return false;
        const InsertRun& run = prepared->runs.front();
        if (!announced) {
          log.info("Inserting " + std::to_string(last - first) + " records into table '" + table->name + "'...");
          announced = true;
        }
        if (writer && run.columns != writer_columns) return false;
        if (writer && run.bulk->binary != writer_binary) {
          // A part whose values have no binary form (or the first that has
          // them again) goes in a write of its own form, in the same
          // transaction and savepoint as the rest.
          writer->finish();
          writer.reset();
        }
        if (!writer) {
          writer = data_session().bulk_text_writer(info.ref(), run.columns, run.bulk->binary);
          if (!writer) return false;
          writer_columns = run.columns;
          writer_binary = run.bulk->binary;
        }
        writer->put(run.bulk->text);
      }
      continue;
    }
    RecordList chunk(records.begin() + static_cast<std::ptrdiff_t>(first),
                     records.begin() + static_cast<std::ptrdiff_t>(last));
    try {
      std::shared_ptr<PreparedChunk> prepared = take();
      if (!prepared) throw RuntimeError("The records to insert were not prepared.");
      if (prepared->failure) std::rethrow_exception(prepared->failure);
      log.info("Inserting " + std::to_string(chunk.size()) + " records into table '" + table->name + "'...");
      std::lock_guard lock(mutex_);
      for (InsertRun& run : prepared->runs) {
        const RecordList part = prepared->runs.size() == 1
                                    ? chunk
                                    : RecordList(chunk.begin() + static_cast<std::ptrdiff_t>(run.begin),
                                                 chunk.begin() + static_cast<std::ptrdiff_t>(run.begin + run.rows.size()));
        if (db_type == DatabaseType::POSTGRESQL && info.primary_key.size() == 1 &&
            std::find(run.columns.begin(), run.columns.end(), info.primary_key.front()) == run.columns.end()) {
          if (!sequence) sequence = key_sequence(data_session(), info);
          if (*sequence) draw_keys(data_session(), *db_type, info, **sequence, info.primary_key.front(), run, part);
        }
        insert_batch_recursive(info, run.columns, part, run.rows, run.bulk ? &*run.bulk : nullptr, 0, part.size(),
                               log);
      }
      if (db_type == DatabaseType::SQL_SERVER) data_session().commit();
    } catch (const ExecutionCancelled&) {
      throw;
    } catch (const std::exception& e) {
      const std::string message = error_without_statement(e);
      log.error("Error preparing records for insert: " + message);
      for (const auto& record : chunk) record->record_report().error(message);
    }
  }
  if (writer) writer->finish();
  return true;
}

void DatabaseConnection::note_insert_info(const Table& table, const TableInfo& info) {
  std::lock_guard lock(mutex_);
  const auto it = metadata_.find(table.name);
  if (it == metadata_.end() || it->second.get() != &info) return;
  std::lock_guard ahead_lock(insert_ahead_mutex_);
  last_insert_ = {table.name, it->second};
}

std::shared_ptr<DatabaseConnection::InsertAhead> DatabaseConnection::take_insert_ahead(const RecordList& records) {
  // Those passed over are let go outside the lock: an unfinished
  // preparation joins its pool.
  std::vector<std::shared_ptr<InsertAhead>> passed_over;
  std::lock_guard lock(insert_ahead_mutex_);
  const auto it = std::find_if(insert_ahead_.begin(), insert_ahead_.end(),
                               [&](const std::shared_ptr<InsertAhead>& a) { return a->records == records; });
  if (it == insert_ahead_.end()) return nullptr;
  std::shared_ptr<InsertAhead> taken = std::move(*it);
  passed_over.assign(std::make_move_iterator(insert_ahead_.begin()), std::make_move_iterator(it));
  insert_ahead_.erase(insert_ahead_.begin(), it + 1);
  return taken;
}

std::optional<DatabaseConnection::TextFailures> DatabaseConnection::text_checked_ahead(const TableInfo& info,
                                                                                      const RecordList& records) {
  std::lock_guard lock(insert_ahead_mutex_);
  for (const auto& a : insert_ahead_) {
    if (a->text_checked && a->info.get() == &info && a->records == records) return a->text_failures;
  }
  return std::nullopt;
}

std::shared_ptr<DatabaseConnection::InsertAhead> DatabaseConnection::take_keys_checked_ahead(
    const TableInfo& info, const std::shared_ptr<Table>& table, const RecordList& records) {
  const auto& pk = table->primary_key_field_name;
  if (!pk || records.empty()) return nullptr;
  const std::shared_ptr<Table>& own = records.front()->table() ? records.front()->table() : table;
  const auto n = static_cast<std::size_t>(std::max<std::int64_t>(1, default_chunk_size()));
  std::vector<std::shared_ptr<InsertAhead>> passed_over;
  std::lock_guard lock(insert_ahead_mutex_);
  const auto it = std::find_if(insert_ahead_.begin(), insert_ahead_.end(), [&](const std::shared_ptr<InsertAhead>& a) {
    return a->new_keys && a->checked_for == table && a->fits(info, own, records, n, &*pk);
  });
  if (it == insert_ahead_.end()) return nullptr;
  std::shared_ptr<InsertAhead> taken = std::move(*it);
  passed_over.assign(std::make_move_iterator(insert_ahead_.begin()), std::make_move_iterator(it));
  insert_ahead_.erase(insert_ahead_.begin(), it + 1);
  return taken;
}

std::vector<Session::PipelinedStatement> DatabaseConnection::next_insert_opening() {
  std::lock_guard lock(insert_ahead_mutex_);
  for (const auto& ahead : insert_ahead_) {
    if (!ahead->new_keys || !ahead->checked_key || !ahead->info) continue;
    const WriteGuard guard = plain_keyed_table_guard(*ahead->info, *ahead->checked_key);
    return {{guard.query.sql, guard.query.params, true}};
  }
  return {};
}

void DatabaseConnection::prepare_insert_beside(const std::shared_ptr<Table>& table, const RecordList& records) {
  // Identifiers the insert makes would change the records after their rows.
  if (!writes_at_once() || !table || records.size() < 2 || table->fields.contains("vexilon_id")) return;
  auto ahead = std::make_shared<InsertAhead>();
  {
    // Only a table this connection has written at once: its reflection is
    // at hand without the connection's mutex, which the write before holds.
    std::lock_guard lock(insert_ahead_mutex_);
    if (last_insert_.first != table->name || !last_insert_.second) return;
    ahead->info = last_insert_.second;
  }
  const TableInfo& info = *ahead->info;
  ahead->records = records;
  ahead->own = records.front()->table() ? records.front()->table() : table;
  ahead->n = static_cast<std::size_t>(std::max<std::int64_t>(1, default_chunk_size()));
  // The key the write checks where it writes new keys only (insert_new_keys).
  const auto& pk = table->primary_key_field_name;
  if (pk && !pk->empty() && info.primary_key.size() == 1 && info.primary_key.front() == *pk &&
      table->supported_actions().extract) {
    ahead->checked_key = *pk;
    // Decided here, beside the write before, so that the write of these
    // records need not touch every key first.
    ahead->checked_for = table;
    ahead->new_keys = new_keys_fit(info, *table, records);
  }
  ahead->plan = insert_plan(info, ahead->own);
  ahead->flat.reserve(records.size());
  for (const auto& r : ahead->records) ahead->flat.push_back(r.get());
  InsertAhead* const a = ahead.get();
  ahead->source = PieceSource{&info, db_type, &a->records, a->flat.data(), true,
                              a->checked_key ? &*a->checked_key : nullptr,
                              [this, a](const Record* const* first, std::size_t count, Logging& logger,
                                        std::vector<std::string>& columns, std::vector<Row>& rows) {
                                prepare_chunk(*a->info, a->plan, first, count, logger, columns, rows);
                              }};
  for (std::size_t first = 0; first < records.size(); first += ahead->n) {
    ahead->pieces.emplace_back(first, std::min(ahead->n, records.size() - first));
  }
  // Every piece is made ahead, each keeping its own lines until it is taken.
  ahead->task = std::make_unique<AsyncTask<Piece, std::shared_ptr<PreparedChunk>>>(
      [a](Piece piece) {
        const std::unique_ptr<Logging> held = Logging::holding(LogLevel::DEBUG);
        std::shared_ptr<PreparedChunk> out = prepare_piece(a->source, piece, *held);
        out->lines = held->take_held();
        return AsyncResponse<std::shared_ptr<PreparedChunk>>{std::move(out)};
      },
      ahead->pieces, 2, AsyncTaskOptions{.target_name = "insert preparing"});
  ahead->task->start();
  // The write's text check of every value, here beside the pieces rather
  // than on the run's way from one chunk's commit to the next one's write.
  for (std::size_t i = 0; i < ahead->records.size(); ++i) {
    if (std::optional<std::string> failure = undecodable_text(info, *ahead->records[i])) {
      ahead->text_failures.emplace_back(i, std::move(*failure));
    }
  }
  ahead->text_checked = true;
  // Let go outside the lock: an unfinished preparation joins its pool.
  std::shared_ptr<InsertAhead> replaced;
  std::lock_guard lock(insert_ahead_mutex_);
  insert_ahead_.push_back(std::move(ahead));
  if (insert_ahead_.size() > kInsertsAhead) {
    replaced = std::move(insert_ahead_.front());
    insert_ahead_.pop_front();
  }
}

// --- updating -------------------------------------------------------------------

// What one update call shares between its records.
struct DatabaseConnection::UpdateCall {
  std::shared_ptr<const TableInfo> info;
  std::shared_ptr<Table> table;
  const RecordList* records = nullptr;
  std::string key;
  const OperationOptions* options = nullptr;
  Logging* log = nullptr;
  std::string label;
};

// A record ready for the staged statement: its position, its row (one
// value per column of its batch) and the key value its row is found by.
struct DatabaseConnection::StagedRecord {
  std::size_t index = 0;
  Row values;
  Value key_value;
};

namespace {

ValueMap row_map(const std::vector<std::string>& columns, const Row& values) {
  ValueMap map;
  for (std::size_t c = 0; c < columns.size(); ++c) map.set(Value(columns[c]), values[c]);
  return map;
}

}  // namespace

void DatabaseConnection::update_failed(const UpdateCall& call, std::size_t index, const std::exception& e,
                                       const ValueMap* prepared) {
  const std::string message = format_record_error(
      e, call.info.get(), prepared, db_type ? std::optional<std::string_view>(call.label) : std::nullopt);
  call.log->error("Error updating record: " + message);
  (*call.records)[index]->record_report().error(message);
}

void DatabaseConnection::update_done(const UpdateCall& call, std::size_t index) {
  (*call.records)[index]->record_report().updated();
  if (call.options->progress_fn) {
    call.options->progress_fn(static_cast<int>(100 * (index + 1) / call.records->size()));
  }
}

[[noreturn]] void DatabaseConnection::no_row_to_update(const UpdateCall& call, const Value& key_value) {
  throw LookupError("Could not find record with primary key '" + py_str(key_value) + "' in table '" +
                    call.table->name + "' to update.");
}

void DatabaseConnection::update_one(const UpdateCall& call, std::size_t index, std::optional<ValueMap> prepared) {
  const RecordPtr& record = (*call.records)[index];
  try {
    if (!prepared) prepared = parse_record_data_for_insert(*call.info, *record, *call.log);
    const Value* key_value = record->data().find(call.key);
    if (call.key.empty() || !key_value) throw KeyError(py_repr(Value(call.key)));
    const ColumnInfo* key_column = call.info->column(call.key);
    if (!key_column) throw KeyError(py_repr(Value(call.key)));
    for (const auto& [column, value] : *prepared) refuse_value_not_held(*call.info, column.as_string(), value);
    std::int64_t changed = 0;
    {
      std::lock_guard lock(mutex_);
      Session& s = data_session();
      const Dialect& d = s.dialect();
      std::vector<Value> params;
      std::string sql = "UPDATE " + d.quote_table(call.info->ref()) + " SET ";
      for (const auto& [column, value] : *prepared) {
        params.push_back(value);
        sql += (params.size() > 1 ? ", " : "") + d.quote(column.as_string()) + " = " + d.placeholder(params.size());
      }
      params.push_back(*key_value);
      sql += " WHERE " + d.quote(key_column->name) + " = " + d.placeholder(params.size());
      const std::string savepoint = s.savepoint();
      try {
        changed = s.exec(sql, params);
        s.release_savepoint(savepoint);
      } catch (...) {
        s.rollback_to_savepoint(savepoint);
        throw;
      }
    }
    if (changed == 0) no_row_to_update(call, *key_value);
    update_done(call, index);
  } catch (const ExecutionCancelled&) {
    throw;
  } catch (const std::exception& e) {
    update_failed(call, index, e, prepared ? &*prepared : nullptr);
  }
}

namespace {

constexpr const char* kStageOrder = "vx_stage_n";
constexpr const char* kStageKey = "vx_stage_key";
// MariaDB's update has no RETURNING: the rows it found mark themselves.
constexpr const char* kStageHit = "vx_stage_hit";

// The staging table of a table's updates: made once per session (the
// commit empties it), named after the table and its columns so that a
// changed table gets a staging table of its own.
std::string stage_name(const TableInfo& info) {
  std::string shape = info.name;
  for (const auto& c : info.columns) shape += '\0' + c.name + '\0' + c.type_text;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016zx", std::hash<std::string>{}(shape));
  return std::string("vx_update_stage_") + hex;
}

}  // namespace

bool DatabaseConnection::prepare_update_rows(const TableInfo& info, const InsertPlan& plan, const Record* const* first,
                                             std::size_t count, Logging& logger, std::vector<std::string>& columns,
                                             std::vector<Row>& rows) const {
  columns.clear();
  rows.clear();
  for (std::size_t r = 0; r < count; ++r) {
    if (first[r]->table() != plan.table || first[r]->data().layout() != plan.layout) return false;
  }
  std::vector<std::size_t> slots;  // the first record's fields, which every record must hold
  rows.reserve(count);
  try {
    for (std::size_t r = 0; r < count; ++r) {
      Row row;
      row.reserve(slots.size());
      std::size_t seen = 0;
      bool same = true;
      const bool plain = for_each_slot(first[r]->data(), *plan.layout, [&](std::size_t slot, const Value& value) {
        if (r == 0) {
          slots.push_back(slot);
        } else if (seen >= slots.size() || slots[seen] != slot) {
          same = false;
        }
        ++seen;
        if (same) row.push_back(prepare_value(plan.slots[slot], value, *plan.table, *first[r], logger));
      });
      if (!plain || !same || seen != slots.size()) return false;
      rows.push_back(std::move(row));
    }
  } catch (const ExecutionCancelled&) {
    throw;
  } catch (const std::exception&) {
    return false;
  }
  for (const std::size_t slot : slots) {
    if (info.column(*plan.slots[slot].name) == nullptr) return false;
    columns.push_back(*plan.slots[slot].name);
  }
  return true;
}

// An update's rows prepared beside the writes before it.
struct DatabaseConnection::UpdateRowsAhead {
  RecordList records;
  std::shared_ptr<const TableInfo> info;
  struct Rows {
    bool prepared = false;
    std::vector<std::string> columns;
    std::vector<Row> rows;
    BulkText staged;  // the staging table's rows, numbered by position
    std::vector<Logging::HeldLine> lines;
  };
  std::future<Rows> rows;
};

void DatabaseConnection::prepare_update_beside(const std::shared_ptr<Table>& table, const RecordList& records) {
  if (db_type != DatabaseType::POSTGRESQL || !table || records.size() < 2) return;
  auto ahead = std::make_shared<UpdateRowsAhead>();
  ahead->records = records;
  ahead->info = get_sqlalchemy_table(*table);
  const std::shared_ptr<Table>& own = records.front()->table() ? records.front()->table() : table;
  ahead->rows = std::async(std::launch::async, [this, ahead = ahead.get(), own,
                                                key = table->primary_key_field_name.value_or("")] {
    UpdateRowsAhead::Rows out;
    std::vector<const Record*> flat;
    flat.reserve(ahead->records.size());
    for (const auto& r : ahead->records) flat.push_back(r.get());
    // Every line is kept; the update's own log takes them when it takes the rows.
    const std::unique_ptr<Logging> held = Logging::holding(LogLevel::DEBUG);
    try {
      out.prepared = prepare_update_rows(*ahead->info, insert_plan(*ahead->info, own), flat.data(), flat.size(),
                                         *held, out.columns, out.rows);
      // The staging rows too, each its position, the key its row is found
      // by and its values, so the update sends them as they stand.
      if (out.prepared && !key.empty()) {
        Row lead(2);
        FieldReader key_field(key);
        for (std::size_t r = 0; r < flat.size(); ++r) {
          const Value* key_value = key_field.find(flat[r]->data());
          if (key_value == nullptr) break;
          lead[0] = Value(static_cast<std::int64_t>(r));
          lead[1] = *key_value;
          if (!append_bulk_row(*db_type, lead, out.rows[r], out.staged)) break;
        }
        if (out.staged.ends.size() != flat.size()) out.staged = BulkText{};
      }
    } catch (...) {
      out.prepared = false;  // as prepare_update_rows answers any failure
      out.staged = BulkText{};
    }
    out.lines = held->take_held();
    return out;
  });
  std::lock_guard lock(mutex_);
  update_rows_ahead_ = std::move(ahead);
}

bool DatabaseConnection::take_update_rows(const TableInfo& info, const InsertPlan& plan, const RecordList& records,
                                          const Record* const* first, Logging& logger,
                                          std::vector<std::string>& columns, std::vector<Row>& rows,
                                          BulkText& staged) {
  staged = BulkText{};
  std::shared_ptr<UpdateRowsAhead> ahead;
  {
    std::lock_guard lock(mutex_);
    ahead = std::move(update_rows_ahead_);
  }
  if (ahead && ahead->info.get() == &info && ahead->records == records) {
    UpdateRowsAhead::Rows taken = ahead->rows.get();
    for (auto& line : taken.lines) logger.log(line.message, line.level, line.thread_name, line.no_repeat);
    columns = std::move(taken.columns);
    rows = std::move(taken.rows);
    if (taken.prepared) staged = std::move(taken.staged);
    return taken.prepared;
  }
  return prepare_update_rows(info, plan, first, records.size(), logger, columns, rows);
}

void DatabaseConnection::stage_rows(Session& s, const UpdateCall& call, const std::string& stage,
                                    const std::vector<std::string>& stage_columns, const std::vector<Row>& rows) {
  // The staging columns: the order and the hit (whole numbers), then the
  // key's and the batch's columns, as the table has them.
  static const ColumnInfo kNumber = [] {
    ColumnInfo c;
    c.type_text = "BIGINT";
    c.kind = ColumnKind::Integer;
    return c;
  }();
  std::vector<const ColumnInfo*> infos{&kNumber, call.info->column(call.key), &kNumber};
  for (std::size_t c = infos.size(); c < stage_columns.size(); ++c) infos.push_back(call.info->column(stage_columns[c]));
  BulkText text;
  if (s.takes_bulk_text() && encode_bulk_text(*db_type, rows, text, &infos)) {
    try {
      s.insert_bulk_text(stage, stage_columns, text.text);
      return;
    } catch (const BulkTextNotTaken&) {
      // As statements, which fail aloud where the load warned.
      (void)s.exec("DELETE FROM " + s.dialect().quote(stage), {});
    }
  }
  s.insert_rows(stage, stage_columns, rows);
}

void DatabaseConnection::update_staged(const UpdateCall& call, const std::string& stage,
                                       const std::vector<std::string>& columns,
                                       const std::vector<StagedRecord>& batch, const BulkText& staged,
                                       std::size_t begin, std::size_t end) {
  const std::size_t k = end - begin;
  if (k == 1) {
    // Alone, a record takes its own statement, so its message is the plain one.
    update_one(call, batch[begin].index, row_map(columns, batch[begin].values));
    return;
  }
  std::vector<bool> matched(k, false);
  try {
    std::lock_guard lock(mutex_);
    Session& s = data_session();
    const Dialect& d = s.dialect();
    const bool marked = db_type == DatabaseType::MARIADB;
    std::vector<std::string> stage_columns{kStageOrder, kStageKey};
    if (marked) stage_columns.emplace_back(kStageHit);
    stage_columns.insert(stage_columns.end(), columns.begin(), columns.end());
    // PostgreSQL names the updated table's columns bare; MariaDB's joined
    // update names each with its table.
    std::string set;
    for (std::size_t c = 0; c < columns.size(); ++c) {
      set += std::string(c > 0 ? ", " : "") + (marked ? "t." : "") + d.quote(columns[c]) + " = s." + d.quote(columns[c]);
    }
    const std::string joined = "UPDATE " + d.quote_table(call.info->ref()) + " AS t JOIN " + d.quote(stage) +
                               " AS s ON t." + d.quote(call.key) + " = s." + kStageKey + " SET ";
    const std::string sql =
        marked ? joined + set
               : "UPDATE " + d.quote_table(call.info->ref()) + " AS t SET " + set + " FROM " + d.quote(stage) +
                     " AS s WHERE t." + d.quote(call.key) + " = s." + kStageKey + " RETURNING s." + kStageOrder;
    std::string savepoint;
    try {
      // The savepoint and the emptying of the staging table need no answer
      // in between; the COPY and the update each wait for theirs. The rows
      // are the batch's own lines, so a half sends its part of the text.
      (void)s.pipeline({{"DELETE FROM " + d.quote(stage), {}}}, &savepoint);
      ResultSet result;
      if (marked) {
        std::vector<Row> rows;
        rows.reserve(k);
        for (std::size_t b = begin; b < end; ++b) {
          Row row{Value(static_cast<std::int64_t>(b)), batch[b].key_value, Value(std::int64_t{0})};
          row.insert(row.end(), batch[b].values.begin(), batch[b].values.end());
          rows.push_back(std::move(row));
        }
        stage_rows(s, call, stage, stage_columns, rows);
        // Keys the column holds as one (a text in another case, an instant
        // cut to the column's digits) would find one row for two records,
        // which the update writes once: such a batch halves until they part.
        // Whole numbers in an integer column are compared as the column
        // does, and the batch's are distinct already.
        const ColumnInfo* key_column = call.info->column(call.key);
        bool exact = key_column != nullptr && mariadb_whole_number_column(*key_column);
        for (std::size_t b = begin; exact && b < end; ++b) exact = batch[b].key_value.is_int();
        if (!exact &&
            !s.query("SELECT 1 FROM " + d.quote(stage) + " GROUP BY " + kStageKey + " HAVING count(*) > 1 LIMIT 1")
                 .rows.empty()) {
          throw ValueError("two records of the batch have keys the column '" + call.key + "' holds as one");
        }
        // The update counts the rows it found (CLIENT_FOUND_ROWS), each for
        // one staged key: when it found them all, every record is done;
        // otherwise the staged rows whose row is there (locked now by the
        // update) mark themselves.
        if (static_cast<std::size_t>(s.exec(sql, {})) == k) {
          for (std::size_t b = begin; b < end; ++b) result.rows.push_back({Value(static_cast<std::int64_t>(b))});
        } else {
          (void)s.exec("UPDATE " + d.quote(stage) + " AS s JOIN " + d.quote_table(call.info->ref()) + " AS t ON t." +
                           d.quote(call.key) + " = s." + kStageKey + " SET s." + kStageHit + " = 1",
                       {});
          result = s.query("SELECT " + std::string(kStageOrder) + " FROM " + d.quote(stage) + " WHERE " +
                           kStageHit + " = 1");
        }
      } else {
        s.insert_bulk_text(stage, stage_columns, staged.rows(begin, end));
        result = s.query(sql);
      }
      s.release_savepoint(savepoint);
      for (const Row& row : result.rows) {
        const std::int64_t n = row.at(0).as_int();
        if (n >= static_cast<std::int64_t>(begin) && static_cast<std::size_t>(n) < end) {
          matched[static_cast<std::size_t>(n) - begin] = true;
        }
      }
    } catch (...) {
      if (!savepoint.empty()) s.rollback_to_savepoint(savepoint);
      throw;
    }
  } catch (const ExecutionCancelled&) {
    throw;
  } catch (const std::exception& e) {
    if (names_missing_column(e)) {
      // A column of the table is gone: each record's own update would name it too.
      const std::string message =
          column_gone(*call.log, call.info.get(), db_type ? &call.label : nullptr, e, k, "updating");
      for (std::size_t i = begin; i < end; ++i) (*call.records)[batch[i].index]->record_report().error(message);
      return;
    }
    const std::size_t half = k / 2;
    call.log->debug("Update of " + std::to_string(k) + " records failed, splitting in half to isolate errors: " +
                    trim_raw_error(e.what()));
    update_staged(call, stage, columns, batch, staged, begin, begin + half);
    update_staged(call, stage, columns, batch, staged, begin + half, end);
    return;
  }
  for (std::size_t i = begin; i < end; ++i) {
    try {
      if (!matched[i - begin]) no_row_to_update(call, batch[i].key_value);
      update_done(call, batch[i].index);
    } catch (const ExecutionCancelled&) {
      throw;
    } catch (const std::exception& e) {
      const ValueMap prepared = row_map(columns, batch[i].values);
      update_failed(call, batch[i].index, e, &prepared);
    }
  }
}

void DatabaseConnection::update(const std::shared_ptr<Table>& table, const RecordList& all_records,
                                const RecordList& /*existing_records*/, std::optional<std::int64_t> batch_size,
                                const OperationOptions& options) {
  if (all_records.empty()) return;
  UpdateCall call;
  call.info = get_sqlalchemy_table(*table);
  const std::optional<RecordList> kept =
      with_text_forms(*this, *call.info, all_records, log_of(options.logger), "updating");
  const RecordList& records = kept ? *kept : all_records;
  if (records.empty()) return;
  call.table = table;
  call.records = &records;
  call.key = table->primary_key_field_name.value_or("");
  call.options = &options;
  call.log = &log_of(options.logger);
  call.label = label_or_empty();
  const ColumnInfo* key_column = call.key.empty() ? nullptr : call.info->column(call.key);
  const KeyWrites keys_written(*this, *call.info, records, false);

  // PostgreSQL and MariaDB: a batch is written into a staging table (COPY,
  // multi-row INSERTs) and applied by one statement; a failing batch halves
  // down to one statement per record.
  const bool maria = db_type == DatabaseType::MARIADB;
  bool staged = (db_type == DatabaseType::POSTGRESQL || maria) && key_column && records.size() > 1 &&
                !call.info->column(kStageOrder) && !call.info->column(kStageKey) &&
                !(maria && call.info->column(kStageHit));
  if (staged && maria) {
    // A table without transactions keeps what a joined update wrote before
    // it failed, which the halving would send again: each record goes by a
    // statement of its own, which the server takes whole or refuses.
    std::lock_guard lock(mutex_);
    staged = data_session().takes_back_writes(call.info->ref());
  }
  const std::string stage = stage_name(*call.info);
  note_write(call.info->name);
  if (staged) note_write(stage);
  if (staged) {
    std::lock_guard lock(mutex_);
    Session& s = data_session();
    const Dialect& d = s.dialect();
    // Column types without constraints. Kept for the session's later
    // updates of the table; emptied by each commit, dropped with a rollback
    // of the transaction that made it (and then made again).
    std::string select;
    for (const auto& c : call.info->columns) select += ", " + d.quote(c.name);
    std::string savepoint;
    try {
      // MariaDB keeps the columns' types, character sets and collations,
      // and the outer join makes every one of them nullable, so a batch
      // sets only its own columns. Each batch empties it first.
      const std::string create =
          maria ? "CREATE TEMPORARY TABLE IF NOT EXISTS " + d.quote(stage) + " ENGINE=InnoDB AS SELECT CAST(0 AS SIGNED) AS " +
                      kStageOrder + ", t." + d.quote(call.key) + " AS " + kStageKey + ", CAST(0 AS SIGNED) AS " +
                      kStageHit + [&] {
                        std::string list;
                        for (const auto& c : call.info->columns) list += ", t." + d.quote(c.name);
                        return list;
                      }() + " FROM (SELECT 1) AS vx_one LEFT JOIN " + d.quote_table(call.info->ref()) +
                      " AS t ON 0 LIMIT 0"
                : "CREATE TEMPORARY TABLE IF NOT EXISTS " + d.quote(stage) + " ON COMMIT DELETE ROWS AS SELECT 0 AS " +
                      kStageOrder + ", " + d.quote(call.key) + " AS " + kStageKey + select + " FROM " +
                      d.quote_table(call.info->ref()) + " WITH NO DATA";
      (void)s.pipeline({{create, {}}}, &savepoint);
      s.release_savepoint(savepoint);
      // Its rollback takes back what a load into it did.
      if (maria) s.note_transactional_table(stage);
    } catch (const std::exception& e) {
      if (!savepoint.empty()) s.rollback_to_savepoint(savepoint);
      if (names_missing_column(e)) {
        // The staging table copies the table's columns as they were read:
        // one is gone, and each record's own update would name it too.
        const std::string message =
            column_gone(*call.log, call.info.get(), db_type ? &call.label : nullptr, e, records.size(), "updating");
        for (const auto& record : records) record->record_report().error(message);
        return;
      }
      // No staging table (no right to make temporary tables): record by record.
      call.log->debug(std::string("Updating record by record: ") + e.what());
      staged = false;
    }
  }
  if (!staged) {
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (options.stop_check) options.stop_check();
      update_one(call, i, std::nullopt);
    }
    return;
  }
  // Records usually share the table given here; their casts are resolved once.
  const std::shared_ptr<Table>& own = records.front()->table() ? records.front()->table() : table;
  const InsertPlan plan = insert_plan(*call.info, own);
  std::vector<const Record*> flat;
  flat.reserve(records.size());
  for (const auto& r : records) flat.push_back(r.get());
  // One staged statement serves the whole call unless a batch size is
  // given: nothing is logged per batch, and a failing batch halves down to
  // its failing records whatever its size.
  const auto n =
      static_cast<std::size_t>(std::max<std::int64_t>(1, batch_size ? *batch_size : std::ssize(records)));
  for (std::size_t first = 0; first < records.size(); first += n) {
    const std::size_t last = std::min(records.size(), first + n);
    // Once before each record; a stop leaves the whole batch unwritten.
    if (options.stop_check) {
      for (std::size_t i = first; i < last; ++i) options.stop_check();
    }
    std::vector<StagedRecord> batch;
    batch.reserve(last - first);
    std::vector<std::string> columns;
    BulkText staged_rows;  // the staging table's rows, when prepared beside
    // The usual batch: records of one table holding the same fields, each
    // keyed, prepared in one pass (its lines held until it is taken).
    {
      const std::unique_ptr<Logging> held = Logging::holding(call.log->log_level());
      std::vector<Row> rows;
      if (first == 0 && last == records.size()
              ? take_update_rows(*call.info, plan, records, flat.data(), *held, columns, rows, staged_rows)
              : prepare_update_rows(*call.info, plan, flat.data() + first, last - first, *held, columns, rows)) {
        FieldReader key_field(call.key);
        for (std::size_t i = first; i < last; ++i) {
          const Value* key_value = key_field.find(records[i]->data());
          if (key_value == nullptr) break;
          batch.push_back(StagedRecord{i, std::move(rows[i - first]), *key_value});
        }
      }
      if (batch.size() == last - first) {
        for (auto& line : held->take_held()) call.log->log(line.message, line.level, line.thread_name, line.no_repeat);
      } else {
        batch.clear();
        columns.clear();
        staged_rows = BulkText{};
      }
    }
    // Any other batch: each record prepared on its own.
    std::vector<ValueMap> maps;
    const bool one_pass = !batch.empty();
    if (!one_pass) {
      for (std::size_t i = first; i < last; ++i) {
        std::optional<ValueMap> prepared;
        try {
          prepared = parse_record_data_for_insert(*call.info, *records[i], *call.log);
          const Value* key_value = records[i]->data().find(call.key);
          if (!key_value) throw KeyError(py_repr(Value(call.key)));
          batch.push_back(StagedRecord{i, {}, *key_value});
          maps.push_back(std::move(*prepared));
        } catch (const ExecutionCancelled&) {
          throw;
        } catch (const std::exception& e) {
          update_failed(call, i, e, prepared ? &*prepared : nullptr);
        }
      }
    }
    // One statement needs one column list and each row found once; anything
    // else goes record by record.
    bool together = true;
    std::unordered_set<Value, ValueHash> keys;
    keys.reserve(batch.size());
    for (std::size_t b = 0; b < batch.size(); ++b) {
      const StagedRecord& r = batch[b];
      together = together && !r.key_value.is_none();
      if (together && !one_pass) {
        together = maps[b].size() == maps.front().size();
        auto a = maps[b].begin();
        for (auto f = maps.front().begin(); f != maps.front().end() && together; ++a, ++f) {
          together = a->first == f->first && call.info->column(a->first.as_string());
        }
      }
      try {
        together = together && keys.insert(r.key_value).second;
      } catch (const TypeError&) {
        together = false;
      }
      if (!together) break;
    }
    if (together && !batch.empty()) {
      if (!one_pass) {
        for (const auto& [column, value] : maps.front()) columns.push_back(column.as_string());
        for (std::size_t b = 0; b < batch.size(); ++b) {
          batch[b].values.reserve(columns.size());
          for (auto& [column, value] : maps[b]) batch[b].values.push_back(std::move(value));
        }
      }
      // Written once for the batch: a failing batch halves over the same lines.
      if (staged_rows.ends.size() != batch.size()) {
        staged_rows = BulkText{};
        Row lead(2);
        for (std::size_t b = 0; b < batch.size(); ++b) {
          lead[0] = Value(static_cast<std::int64_t>(b));
          lead[1] = batch[b].key_value;
          (void)append_bulk_row(*db_type, lead, batch[b].values, staged_rows);
        }
      }
      update_staged(call, stage, columns, batch, staged_rows, 0, batch.size());
    } else if (one_pass) {
      for (auto& r : batch) update_one(call, r.index, row_map(columns, r.values));
    } else {
      for (std::size_t b = 0; b < batch.size(); ++b) update_one(call, batch[b].index, std::move(maps[b]));
    }
  }
}

}  // namespace vx::adaptors::database
