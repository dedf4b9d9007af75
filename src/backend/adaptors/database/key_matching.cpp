// Matching a chunk's records against the target by its primary key in one
// read. The general matching (a lookup with one variable set per record, a
// merged IN list paged by key, then a per-record test) costs several
// microseconds a record; when the key is the table's own primary key each
// record matches at most one row, and one "= ANY" read with the keys sent as
// a single array gives the same answer at a fraction of that.
#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backend/adaptors/database/connection.hpp"
#include "backend/adaptors/database/dialect/dialect.hpp"
#include "backend/core/errors.hpp"
#include "backend/data_model/fields.hpp"
#include "backend/data_model/field_reader.hpp"
#include "backend/data_model/record.hpp"
#include "backend/data_model/table.hpp"
#include "backend/logging/csv_logging.hpp"

namespace vx::adaptors::database {

namespace {

enum class KeyKind { None, Integer, Text };

bool starts_with_word(std::string_view text, std::string_view word) {
  return text.size() >= word.size() && text.compare(0, word.size(), word) == 0 &&
         (text.size() == word.size() || text[word.size()] == '(' || text[word.size()] == ' ');
}

// Whole numbers, and text compared byte for byte (a blank-padded CHAR
// column compares otherwise, so it keeps the general matching).
KeyKind key_kind(const ColumnInfo& column, const Field& field) {
  if (column.kind == ColumnKind::Integer && field.kind().id == FieldKindId::Integer) return KeyKind::Integer;
  if (column.kind == ColumnKind::Text && field.kind().id == FieldKindId::String &&
      (starts_with_word(column.type_text, "TEXT") || starts_with_word(column.type_text, "VARCHAR") ||
       starts_with_word(column.type_text, "CHARACTER VARYING"))) {
    return KeyKind::Text;
  }
  return KeyKind::None;
}

// One element of a PostgreSQL array literal, always quoted.
void append_array_text(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

// What a match by primary key reads: the records' keys in their order,
// the column and the statement.
struct KeyRead {
  std::shared_ptr<const TableInfo> info;
  const ColumnInfo* column = nullptr;
  KeyKind kind = KeyKind::None;
  std::vector<const Value*> keys;
  std::string sql;
};

// The keys as one array literal, the statement's parameter.
std::string key_array(const KeyRead& read) {
  std::string keys = "{";
  for (const Value* v : read.keys) {
    if (keys.size() > 1) keys.push_back(',');
    if (read.kind == KeyKind::Integer) {
      keys += std::to_string(v->as_int());
    } else {
      append_array_text(keys, v->as_string());
    }
  }
  keys.push_back('}');
  return keys;
}

// The same key as key_of_kind admits it: a whole number for a whole
// number, a text for a text.
bool same_key(const Value& a, const Value& b) {
  if (a.is_int()) return b.is_int() && a.as_int() == b.as_int();
  return a.is_string() && b.is_string() && a.as_string() == b.as_string();
}

bool key_of_kind(KeyKind kind, const Value& v) {
  if (kind == KeyKind::Integer) return v.is_int();
  return v.is_string() && v.as_string().find('\0') == std::string::npos;
}

std::optional<KeyRead> key_read(DatabaseConnection& connection, const std::shared_ptr<Table>& table,
                                const RecordList& records, const std::vector<std::string>& key_mapping) {
  const bool maria = connection.db_type == DatabaseType::MARIADB || connection.db_type == DatabaseType::MYSQL;
  if ((connection.db_type != DatabaseType::POSTGRESQL && !maria) || !table || key_mapping.size() != 1) {
    return std::nullopt;
  }
  const auto& pk = table->primary_key_field_name;
  if (!pk || pk->empty() || key_mapping.front() != *pk) return std::nullopt;
  const Field* field = table->fields.find(*pk);
  if (field == nullptr) return std::nullopt;
  KeyRead read;
  read.info = connection.get_sqlalchemy_table(*table);
  read.column = read.info->column(*pk);
  if (read.column == nullptr) return std::nullopt;
  read.kind = key_kind(*read.column, *field);
  // MariaDB compares texts by the column's collation, where the general
  // matching compares them as written: only whole numbers are read here.
  if (read.kind == KeyKind::None || (maria && read.kind != KeyKind::Integer)) return std::nullopt;
  // One parameter per key, within what a statement takes.
  constexpr std::size_t kMostParameters = 65535;
  if (maria && records.size() > kMostParameters) return std::nullopt;

  // Every key must already be a value of the column's kind, as the general
  // matching would compare it; anything else (none, a text for a number,
  // a NUL the server cannot hold) is left to that matching.
  read.keys.reserve(records.size());
  FieldReader key(*pk);
  for (const auto& record : records) {
    const Value* v = key.find(record->data());
    if (v == nullptr || !key_of_kind(read.kind, *v)) return std::nullopt;
    read.keys.push_back(v);
  }

  if (maria) {
    const Dialect& d = Dialect::of(*connection.db_type);
    read.sql = "SELECT " + d.quote(read.column->name) + " FROM " + d.quote_table(read.info->ref()) + " WHERE " +
               d.quote(read.column->name) + " IN (";
    for (std::size_t i = 0; i < read.keys.size(); ++i) read.sql += i ? ", ?" : "?";
    read.sql += ")";
    return read;
  }
  const Dialect& d = Dialect::of(DatabaseType::POSTGRESQL);
  read.sql = "SELECT " + d.quote(read.column->name) + " FROM " + d.quote_table(read.info->ref()) + " WHERE " +
             d.quote(read.column->name) + " = ANY(" + d.placeholder(1) +
             (read.kind == KeyKind::Integer ? "::bigint[])" : "::text[])");
  return read;
}

// Whether the table changes only by the writes made to it: a plain table
// whose own non-deferrable primary key is `key`, without triggers or rules.
// On MariaDB and MySQL also a transactional one (InnoDB), whose rollback
// takes back a write that failed part way.
SqlFragment plain_keyed_table_query(DatabaseType type, const TableInfo& info, const std::string& key) {
  if (type == DatabaseType::MARIADB || type == DatabaseType::MYSQL) {
    // Each catalog table is asked for this one table by name, which the
    // server answers without opening every table's definition.
    constexpr const char* kSchema = "COALESCE(NULLIF(?, ''), DATABASE())";
    return {std::string("SELECT (SELECT TABLE_TYPE = 'BASE TABLE' AND ENGINE = 'InnoDB' FROM information_schema.TABLES "
                        "WHERE TABLE_SCHEMA = ") + kSchema + " AND TABLE_NAME = ?) "
                "AND NOT EXISTS (SELECT 1 FROM information_schema.TRIGGERS WHERE EVENT_OBJECT_SCHEMA = " + kSchema +
                " AND EVENT_OBJECT_TABLE = ?) "
                "AND (SELECT COUNT(*) = 1 AND MAX(COLUMN_NAME) = ? FROM information_schema.KEY_COLUMN_USAGE "
                "WHERE TABLE_SCHEMA = " + kSchema + " AND TABLE_NAME = ? AND CONSTRAINT_NAME = 'PRIMARY')",
            {Value(info.schema), Value(info.name), Value(info.schema), Value(info.name), Value(key), Value(info.schema),
             Value(info.name)}};
  }
  const Dialect& d = Dialect::of(DatabaseType::POSTGRESQL);
  return {"SELECT c.relkind::text = 'r' "
          "AND EXISTS (SELECT 1 FROM pg_constraint k JOIN pg_attribute a ON a.attrelid = k.conrelid "
          "AND a.attnum = k.conkey[1] WHERE k.conrelid = c.oid AND k.contype = 'p' AND NOT k.condeferrable "
          "AND cardinality(k.conkey) = 1 AND a.attname = $2) "
          "AND NOT EXISTS (SELECT 1 FROM pg_trigger t WHERE t.tgrelid = c.oid AND NOT t.tgisinternal) "
          "AND NOT EXISTS (SELECT 1 FROM pg_rewrite w WHERE w.ev_class = c.oid AND w.rulename <> '_RETURN') "
          "FROM pg_class c WHERE c.oid = to_regclass($1)",
          {Value(d.quote_table(info.ref())), Value(key)}};
}

bool plain_keyed_table(const ResultSet& r) {
  if (r.rows.empty() || r.rows.front().empty()) return false;
  const Value& v = r.rows.front().front();
  return (v.is_bool() && v.as_bool()) || (v.is_int() && v.as_int() == 1);  // MariaDB answers 1
}

// Keys of one kind, whole numbers or text.
struct KeySet {
  std::unordered_set<std::int64_t> numbers;
  std::unordered_set<std::string> texts;

  void add(const Value& v) {
    if (v.is_int()) {
      numbers.insert(v.as_int());
    } else if (v.is_string()) {
      texts.insert(v.as_string());
    }
  }
  [[nodiscard]] bool contains(const Value& v) const {
    if (v.is_int()) return numbers.count(v.as_int()) != 0;
    return v.is_string() && texts.count(v.as_string()) != 0;
  }
};

constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

}  // namespace

// The followed table, what changed its keys, and the answer read ahead.
struct DatabaseConnection::KeysAhead {
  std::string table;
  std::string key;
  KeyKind kind = KeyKind::None;
  bool suitable = false;              // a plain table (plain_keyed_table)
  std::uint64_t clean_since = kNever;  // from this transaction on, every write of the table was noted
  int writing = 0;                    // KeyWrites open on the table now
  std::map<std::uint64_t, KeySet> created;  // by the transaction (commit count) that created them
  struct Answer {
    std::vector<Value> keys;  // the keys read, in their order
    KeySet found;
    std::vector<bool> in_table;  // whether each of `keys` was found
    std::uint64_t start = 0;     // the transaction open when the read was sent
  };
  // Oldest first: a run builds two chunks ahead, and the later one's keys
  // are read before the earlier one is matched.
  static constexpr std::size_t kAnswersKept = 2;
  std::deque<Answer> answers;
  // The innermost KeyWrites of this thread.
  static thread_local const KeyWrites* innermost;
};

thread_local const DatabaseConnection::KeyWrites* DatabaseConnection::KeysAhead::innermost = nullptr;

void DatabaseConnection::read_keys_ahead(const std::shared_ptr<Table>& table, const RecordList& records,
                                         const std::vector<std::string>& key_mapping,
                                         const OperationOptions& options) {
  // Read ahead beside the writes only where a session reads apart from them
  // and the table's check is PostgreSQL's.
  if (db_type != DatabaseType::POSTGRESQL) return;
  try {
    std::optional<KeyRead> read = key_read(*this, table, records, key_mapping);
    if (!read) return;
    if (options.stop_check) options.stop_check();
    std::unique_lock lock(mutex_);
    if (!data_ || !engine_ || single_session()) return;
    if (!keys_ahead_ || keys_ahead_->table != read->info->name) {
      auto fresh = std::make_shared<KeysAhead>();
      fresh->table = read->info->name;
      fresh->key = *table->primary_key_field_name;
      fresh->kind = read->kind;
      // What the open transaction wrote before now was not followed.
      fresh->clean_since = written_.find(fresh->table) == written_.end() ? commits_ : commits_ + 1;
      keys_ahead_ = fresh;
      const SqlFragment guard = plain_keyed_table_query(DatabaseType::POSTGRESQL, *read->info, read->column->name);
      const std::optional<ResultSet> plain = query_on_read_session(lock, guard.sql, guard.params);
      if (keys_ahead_ != fresh) return;
      if (!plain) {
        keys_ahead_.reset();  // asked again with the next chunk
        return;
      }
      fresh->suitable = plain_keyed_table(*plain);
    }
    const std::shared_ptr<KeysAhead> followed = keys_ahead_;
    if (!followed->suitable || followed->clean_since > commits_) return;
    KeysAhead::Answer answer;
    answer.start = commits_;
    std::optional<ResultSet> result = query_on_read_session(lock, read->sql, {Value(key_array(*read))});
    if (!result || keys_ahead_ != followed) return;
    // The answer is filed without the lock, which the data session's
    // writes wait for; whether each key was found is settled here too, so
    // the match only adds the keys created since.
    lock.unlock();
    for (const auto& row : result->rows) {
      if (!row.empty()) answer.found.add(row.front());
    }
    answer.keys.reserve(read->keys.size());
    answer.in_table.reserve(read->keys.size());
    for (const Value* v : read->keys) {
      answer.keys.push_back(*v);
      answer.in_table.push_back(answer.found.contains(*v));
    }
    lock.lock();
    if (keys_ahead_ != followed) return;
    followed->answers.push_back(std::move(answer));
    if (followed->answers.size() > KeysAhead::kAnswersKept) followed->answers.pop_front();
  } catch (...) {
    // Read again on the data session when matched.
  }
}

bool DatabaseConnection::take_keys_read_ahead(const std::string& table, const std::vector<const Value*>& keys,
                                              std::vector<bool>& found, std::size_t& rows) {
  KeysAhead::Answer answer;
  {
    std::lock_guard lock(mutex_);
    if (!keys_ahead_ || keys_ahead_->table != table) return false;
    KeysAhead& followed = *keys_ahead_;
    // The answer read for exactly these keys; those read before it were
    // for matches that went without them.
    const auto it = std::find_if(followed.answers.begin(), followed.answers.end(), [&](const KeysAhead::Answer& a) {
      if (a.keys.size() != keys.size()) return false;
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!same_key(a.keys[i], *keys[i])) return false;
      }
      return true;
    });
    if (it == followed.answers.end()) return false;
    answer = std::move(*it);
    followed.answers.erase(followed.answers.begin(), it + 1);
    // Stale when a write of the table since the read's transaction began was
    // not noted, one is under way, or the keys created then are forgotten.
    if (followed.writing > 0 || followed.clean_since > answer.start || answer.start + 1 < commits_) return false;
    rows = answer.found.numbers.size() + answer.found.texts.size();
    // Rows the data session created after the read's snapshot, or before it
    // without having committed them.
    for (const auto& [transaction, created] : followed.created) {
      if (transaction < answer.start) continue;
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (answer.in_table[i] || !created.contains(*keys[i])) continue;
        answer.in_table[i] = true;
        if (!answer.found.contains(*keys[i])) {
          answer.found.add(*keys[i]);
          ++rows;
        }
      }
    }
  }
  found = std::move(answer.in_table);
  return true;
}

void DatabaseConnection::note_key_write(std::string_view table) {
  if (!keys_ahead_ || keys_ahead_->table != table) return;
  for (const KeyWrites* w = KeysAhead::innermost; w != nullptr; w = w->outer_) {
    if (&w->connection_ == this && w->followed_ == keys_ahead_) return;
  }
  keys_ahead_->clean_since = commits_ + 1;
}

void DatabaseConnection::keys_committed() {
  ++commits_;
  if (!keys_ahead_) return;
  // A read sent from now on sees what the last transaction created.
  auto& created = keys_ahead_->created;
  while (!created.empty() && created.begin()->first + 1 < commits_) created.erase(created.begin());
}

DatabaseConnection::KeyWrites::KeyWrites(DatabaseConnection& connection, const TableInfo& info,
                                         const RecordList& records, bool inserting)
    : connection_(connection), records_(records), inserting_(inserting) {
  std::lock_guard lock(connection_.mutex_);
  if (!connection_.keys_ahead_ || connection_.keys_ahead_->table != info.name) return;
  followed_ = connection_.keys_ahead_;
  ++followed_->writing;
  outer_ = KeysAhead::innermost;
  KeysAhead::innermost = this;
  if (inserting_) return;
  // An update finds each row by the record's key and writes that key back:
  // the table's keys stay as they are when each key is one the column
  // holds as it stands.
  FieldReader key(followed_->key);
  for (const auto& record : records_) {
    const Value* v = key.find(record->data());
    if (v == nullptr || !key_of_kind(followed_->kind, *v)) {
      followed_->clean_since = connection_.commits_ + 1;
      return;
    }
  }
}

DatabaseConnection::KeyWrites::~KeyWrites() {
  if (!followed_) return;
  KeysAhead::innermost = outer_;
  std::lock_guard lock(connection_.mutex_);
  --followed_->writing;
  if (!inserting_) return;
  KeySet* created = nullptr;
  FieldReader key(followed_->key);
  for (const auto& record : records_) {
    if (record->record_report().status != RecordStatus::CREATED) continue;
    const Value* v = key.find(record->data());
    // A row whose key was made on the way (a sequence, a default) has a
    // key no one noted.
    if (v == nullptr || !key_of_kind(followed_->kind, *v)) {
      followed_->clean_since = connection_.commits_ + 1;
      return;
    }
    if (created == nullptr) created = &followed_->created[connection_.commits_];
    created->add(*v);
  }
}

std::optional<std::vector<bool>> DatabaseConnection::find_primary_keys(const std::shared_ptr<Table>& table,
                                                                      const RecordList& records,
                                                                      const std::vector<std::string>& key_mapping,
                                                                      const OperationOptions& options) {
  std::optional<KeyRead> read = key_read(*this, table, records, key_mapping);
  if (!read) return std::nullopt;
  const std::string& pk = *table->primary_key_field_name;
  std::vector<bool> found(records.size(), false);
  std::size_t rows = 0;
  if (!take_keys_read_ahead(read->info->name, read->keys, found, rows)) {
    // The array is made only for a read of its own; MariaDB takes each key
    // as a parameter of its own.
    std::vector<Value> params;
    if (db_type == DatabaseType::POSTGRESQL) {
      params.emplace_back(key_array(*read));
    } else {
      params.reserve(read->keys.size());
      for (const Value* v : read->keys) params.push_back(*v);
    }
    ResultSet result;
    {
      std::lock_guard lock(mutex_);
      result = data_session().query(read->sql, params);
    }
    KeySet in_table;
    for (const auto& row : result.rows) {
      if (row.empty()) continue;
      const Value& key = row.front();
      if ((read->kind == KeyKind::Integer && key.is_int()) || (read->kind == KeyKind::Text && key.is_string())) {
        in_table.add(key);
      }
    }
    rows = result.rows.size();
    for (std::size_t i = 0; i < records.size(); ++i) found[i] = in_table.contains(*read->keys[i]);
  }
  if (options.stop_check) options.stop_check();
  log_of(options.logger).debug("Matched " + std::to_string(rows) + " of " + std::to_string(records.size()) +
                               " records by primary key '" + pk + "' in one read.");
  return found;
}

std::optional<MatchMap> DatabaseConnection::match_primary_keys(const std::shared_ptr<Table>& table,
                                                               const RecordList& records,
                                                               const std::vector<std::string>& key_mapping,
                                                               const OperationOptions& options) {
  const std::optional<std::vector<bool>> found = find_primary_keys(table, records, key_mapping, options);
  if (!found) return std::nullopt;
  const std::string& pk = *table->primary_key_field_name;

  // One record per row found, shared by the records that name its key, as
  // the rows of one read are.
  const auto layout = table->record_layout();
  const std::int32_t slot = layout->slot_of(pk);
  std::unordered_map<Value, RecordPtr, ValueHash> rows;
  MatchMap matches;
  matches.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    RecordList& matched = matches[records[i]];
    if (!(*found)[i]) continue;
    const Value& key = *records[i]->data().find(pk);
    RecordPtr& row = rows[key];
    if (!row) {
      std::vector<Value> values(layout->size());
      if (slot >= 0) values[static_cast<std::size_t>(slot)] = key;
      row = Record::make(table, layout, std::move(values));
    }
    matched.push_back(row);
  }
  return matches;
}

bool DatabaseConnection::new_keys_fit(const TableInfo& info, const Table& table, const RecordList& records) {
  const auto& pk = table.primary_key_field_name;
  if (!pk || pk->empty()) return false;
  const Field* field = table.fields.find(*pk);
  if (field == nullptr) return false;
  const ColumnInfo* column = info.column(*pk);
  if (column == nullptr || info.primary_key.size() != 1 || info.primary_key.front() != *pk) return false;
  const KeyKind kind = key_kind(*column, *field);
  if (kind == KeyKind::None) return false;
  // Keys the check would compare exactly as the table's unique index does.
  FieldReader key(*pk);
  for (const auto& record : records) {
    const Value* v = key.find(record->data());
    if (v == nullptr || !key_of_kind(kind, *v)) return false;
  }
  return true;
}

DatabaseConnection::WriteGuard DatabaseConnection::plain_keyed_table_guard(const TableInfo& info,
                                                                          const std::string& key) const {
  return WriteGuard{plain_keyed_table_query(db_type.value_or(DatabaseType::POSTGRESQL), info, key),
                    plain_keyed_table};
}

bool DatabaseConnection::insert_new_keys(const std::shared_ptr<Table>& table, const RecordList& records,
                                         const OperationOptions& options) {
  if (!writes_at_once() || !table || records.size() < 2) return false;
  // Identifiers made by the insert would be keys the check never saw.
  if (table->fields.contains("vexilon_id")) return false;
  const auto& pk = table->primary_key_field_name;
  if (!pk || pk->empty() || table->fields.find(*pk) == nullptr) return false;
  const auto info = get_sqlalchemy_table(*table);
  // A record that fails before it is written goes the way of every insert
  // (as checked beside the preparation made ahead, where there is one).
  if (const std::optional<TextFailures> known = text_checked_ahead(*info, records)) {
    if (!known->empty()) return false;
  } else {
    for (const auto& record : records) {
      if (undecodable_text(*info, *record)) return false;
    }
  }
  // Decided where the chunk's COPY text was prepared, for exactly these
  // records, when it was; here otherwise. The write takes that text.
  std::shared_ptr<InsertAhead> ready = take_keys_checked_ahead(*info, table, records);
  if (!ready && !new_keys_fit(*info, *table, records)) return false;

  // A write that succeeds proves no key existed only when the key's unique
  // index is checked at once, on every row, as written: the table's own
  // non-deferrable primary key, no trigger or rule that could change or
  // drop a row, a plain table.
  const std::string key_name = *pk;
  const WriteGuard guard = plain_keyed_table_guard(*info, key_name);
  Logging& log = log_of(options.logger);
  const std::string checking = "Checking primary key conflicts for " + std::to_string(records.size()) + " records...";
  try {
    const AtOnce at_once{&key_name, std::move(ready)};
    return insert_at_once(*info, table, records, std::nullopt, options, log, at_once, &guard, [&](Logging& out) {
      out.debug(checking);
      out.debug(std::to_string(records.size()) + " records passed primary key conflict check, 0 records had conflicts.");
    });
  } catch (const ExecutionCancelled&) {
    // As a stop during the check's read: nothing written, nothing marked.
    log.debug(checking);
    throw;
  }
}

}  // namespace vx::adaptors::database
