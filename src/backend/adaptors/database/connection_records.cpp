// Reading records in pages, counting them, and writing them so that one bad
// record costs no other: each write attempt runs in a savepoint of its own.
#include <random>

#include "backend/adaptors/database/connection.hpp"
#include "backend/adaptors/database/dialect/dialect.hpp"
#include "backend/adaptors/database/error_formatting.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"
#include "backend/filter/query.hpp"
#include "backend/logging/csv_logging.hpp"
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

std::string names_list(const std::vector<std::string>& names) {
  std::vector<Value> items;
  for (const auto& n : names) items.emplace_back(n);
  return py_repr(Value::list(std::move(items)));
}

}  // namespace

std::string DatabaseConnection::label_or_empty() const { return db_type ? label(*db_type) : std::string(); }

// --- reading ------------------------------------------------------------------

RecordChunks DatabaseConnection::extract(const std::shared_ptr<Table>& table, const ExtractOptions& options) {
  struct State {
    bool started = false;
    bool done = false;
    std::shared_ptr<const TableInfo> info;
    std::vector<std::string> fields;  // field names copied into records
    std::string select;               // SELECT ... FROM ... [WHERE filter
    std::vector<Value> params;
    bool has_where = false;
    const ColumnInfo* key = nullptr;
    std::optional<std::int64_t> remaining;
    std::int64_t chunk_size = 1000;
    std::int64_t offset = 0;
    std::optional<Value> last_key;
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
    state->select = "SELECT " + list + " FROM " + d.quote(info.name);
    const std::string where = self->add_filter_from_query(info, options.query, options.variables, state->params);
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
    state->offset = options.offset.value_or(0);
    state->remaining = options.limit;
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
    const std::int64_t limit =
        state->remaining ? std::min(*state->remaining, state->chunk_size) : state->chunk_size;
    if (limit <= 0) {
      state->done = true;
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
    ResultSet result;
    {
      std::lock_guard lock(self->mutex_);
      result = self->data_session().query(sql, params);
    }
    if (result.rows.empty()) {
      state->done = true;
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
    RecordList records;
    records.reserve(result.rows.size());
    for (auto& row : result.rows) {
      std::vector<Value> values(layout->size());
      for (const auto& [col, slot] : copy) values[slot] = row[col];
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
    return records;
  };
  return std::make_unique<GeneratorStream<RecordList>>(std::move(next));
}

std::int64_t DatabaseConnection::source_count(const std::shared_ptr<Table>& table, const QueryPtr& query,
                                              const VariableList& variables, Logging* logger,
                                              const StopCheck& /*stop_check*/, bool /*disable_retries*/) {
  if (query && query->is_unsatisfiable(variables)) {
    if (logger) logger->debug("Source count for table '" + table->name + "' is 0 - query is unsatisfiable.");
    return 0;
  }
  auto info = get_sqlalchemy_table(*table);
  const Dialect& d = Dialect::of(db_type.value_or(DatabaseType::POSTGRESQL));
  std::vector<Value> params;
  std::string sql = "SELECT count(*) FROM " + d.quote(info->name);
  const std::string where = add_filter_from_query(*info, query, variables, params);
  if (!where.empty()) sql += " WHERE " + where;
  std::lock_guard lock(mutex_);
  ResultSet r = data_session().query(sql, params);
  if (r.rows.empty() || r.rows.front().empty()) return 0;
  const Value& v = r.rows.front().front();
  return v.is_int() ? v.as_int() : static_cast<std::int64_t>(std::stoll(py_str(v)));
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
      logger.warning("Could not cast value '" + py_str(*value) + "' to type " + std::string(type_name) +
                     " for field '" + field_name + "' in table '" + own->name + "'. This value will be set to None.'");
      *value = Value();
    }
  }
  return row;
}

void DatabaseConnection::insert_batch_recursive(const TableInfo& table, const std::vector<std::string>& columns,
                                                const RecordList& batch, std::vector<Row>& rows, std::size_t begin,
                                                std::size_t end, Logging& log) {
  const std::size_t k = end - begin;
  try {
    Session& s = data_session();
    const std::string savepoint = s.savepoint();
    try {
      if (k == 1) {
        const Dialect& d = s.dialect();
        std::string sql = "INSERT INTO " + d.quote(table.name) + " (";
        std::string values;
        for (std::size_t i = 0; i < columns.size(); ++i) {
          sql += (i ? ", " : "") + d.quote(columns[i]);
          values += (i ? ", " : "") + d.placeholder(i + 1);
        }
        s.exec(sql + ") VALUES (" + values + ")", rows[begin]);
      } else {
        std::vector<Row> part(rows.begin() + static_cast<std::ptrdiff_t>(begin),
                              rows.begin() + static_cast<std::ptrdiff_t>(end));
        s.insert_rows(table.name, columns, part);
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
    const std::size_t half = k / 2;
    log.warning("Batch of " + std::to_string(k) + " failed, splitting in half to isolate errors: " + e.what());
    insert_batch_recursive(table, columns, batch, rows, begin, begin + half, log);
    insert_batch_recursive(table, columns, batch, rows, begin + half, end, log);
  }
}

void DatabaseConnection::insert(const std::shared_ptr<Table>& table, const RecordList& records,
                                std::optional<std::int64_t> batch_size, const OperationOptions& options) {
  if (records.empty()) return;
  const std::int64_t n = std::max<std::int64_t>(1, batch_size ? *batch_size : default_chunk_size());
  Logging& log = log_of(options.logger);
  auto info = get_sqlalchemy_table(*table);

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

  for (std::size_t first = 0; first < records.size(); first += static_cast<std::size_t>(n)) {
    const std::size_t last = std::min(records.size(), first + static_cast<std::size_t>(n));
    if (options.stop_check) options.stop_check();
    RecordList chunk(records.begin() + static_cast<std::ptrdiff_t>(first),
                     records.begin() + static_cast<std::ptrdiff_t>(last));
    try {
      std::vector<ValueMap> prepared;
      prepared.reserve(chunk.size());
      std::vector<std::string> columns;
      for (const auto& record : chunk) {
        prepared.push_back(parse_record_data_for_insert(*info, *record, log));
        for (const auto& [key, value] : prepared.back()) {
          const std::string& k = key.as_string();
          if (std::find(columns.begin(), columns.end(), k) == columns.end()) columns.push_back(k);
        }
      }
      std::vector<Row> rows;
      rows.reserve(prepared.size());
      for (const auto& p : prepared) {
        Row row;
        row.reserve(columns.size());
        for (const auto& c : columns) {
          const Value* v = p.find(c);
          row.push_back(v ? *v : Value());
        }
        rows.push_back(std::move(row));
      }
      log.info("Inserting " + std::to_string(chunk.size()) + " records into table '" + table->name + "'...");
      std::lock_guard lock(mutex_);
      insert_batch_recursive(*info, columns, chunk, rows, 0, chunk.size(), log);
      if (db_type == DatabaseType::SQL_SERVER) data_session().commit();
    } catch (const ExecutionCancelled&) {
      throw;
    } catch (const std::exception& e) {
      log.error(std::string("Error preparing records for insert: ") + e.what());
      for (const auto& record : chunk) record->record_report().error(e.what());
    }
  }
}

void DatabaseConnection::update(const std::shared_ptr<Table>& table, const RecordList& records,
                                const RecordList& /*existing_records*/, std::optional<std::int64_t> /*batch_size*/,
                                const OperationOptions& options) {
  if (records.empty()) return;
  auto info = get_sqlalchemy_table(*table);
  Logging& log = log_of(options.logger);
  const std::string key = table->primary_key_field_name.value_or("");
  const std::size_t total = records.size();
  const std::string label_text = label_or_empty();
  for (std::size_t i = 0; i < total; ++i) {
    const RecordPtr& record = records[i];
    if (options.stop_check) options.stop_check();
    std::optional<ValueMap> prepared;
    try {
      prepared = parse_record_data_for_insert(*info, *record, log);
      const Value* key_value = record->data().find(key);
      if (key.empty() || !key_value) throw KeyError(py_repr(Value(key)));
      const ColumnInfo* key_column = info->column(key);
      if (!key_column) throw KeyError(py_repr(Value(key)));
      std::lock_guard lock(mutex_);
      Session& s = data_session();
      const Dialect& d = s.dialect();
      std::vector<Value> params;
      std::string sql = "UPDATE " + d.quote(info->name) + " SET ";
      for (const auto& [column, value] : *prepared) {
        params.push_back(value);
        sql += (params.size() > 1 ? ", " : "") + d.quote(column.as_string()) + " = " + d.placeholder(params.size());
      }
      params.push_back(*key_value);
      sql += " WHERE " + d.quote(key_column->name) + " = " + d.placeholder(params.size());
      const std::string savepoint = s.savepoint();
      std::int64_t changed = 0;
      try {
        changed = s.exec(sql, params);
        s.release_savepoint(savepoint);
      } catch (...) {
        s.rollback_to_savepoint(savepoint);
        throw;
      }
      if (changed == 0) {
        throw LookupError("Could not find record with primary key '" + py_str(*key_value) + "' in table '" +
                            table->name + "' to update.");
      }
      record->record_report().updated();
      if (options.progress_fn) options.progress_fn(static_cast<int>(100 * (i + 1) / total));
    } catch (const ExecutionCancelled&) {
      throw;
    } catch (const std::exception& e) {
      const std::string message =
          format_record_error(e, info.get(), prepared ? &*prepared : nullptr,
                              db_type ? std::optional<std::string_view>(label_text) : std::nullopt);
      log.error("Error updating record: " + message);
      record->record_report().error(message);
    }
  }
}

}  // namespace vx::adaptors::database
