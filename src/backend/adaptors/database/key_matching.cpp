// Matching a chunk's records against the target by its primary key in one
// read. The general matching (a lookup with one variable set per record, a
// merged IN list paged by key, then a per-record test) costs several
// microseconds a record; when the key is the table's own primary key each
// record matches at most one row, and one "= ANY" read with the keys sent as
// a single array gives the same answer at a fraction of that.
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "backend/adaptors/database/connection.hpp"
#include "backend/adaptors/database/dialect/dialect.hpp"
#include "backend/core/errors.hpp"
#include "backend/data_model/fields.hpp"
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

}  // namespace

std::optional<MatchMap> DatabaseConnection::match_primary_keys(const std::shared_ptr<Table>& table,
                                                               const RecordList& records,
                                                               const std::vector<std::string>& key_mapping,
                                                               const OperationOptions& options) {
  if (db_type != DatabaseType::POSTGRESQL || !table || key_mapping.size() != 1) return std::nullopt;
  const auto& pk = table->primary_key_field_name;
  if (!pk || pk->empty() || key_mapping.front() != *pk) return std::nullopt;
  const Field* field = table->fields.find(*pk);
  if (field == nullptr) return std::nullopt;
  const auto info = get_sqlalchemy_table(*table);
  const ColumnInfo* column = info->column(*pk);
  if (column == nullptr) return std::nullopt;
  const KeyKind kind = key_kind(*column, *field);
  if (kind == KeyKind::None) return std::nullopt;

  // Every key must already be a value of the column's kind, as the general
  // matching would compare it; anything else (none, a text for a number,
  // a NUL the server cannot hold) is left to that matching.
  std::string keys = "{";
  for (const auto& record : records) {
    const Value* v = record->data().find(*pk);
    if (v == nullptr) return std::nullopt;
    if (keys.size() > 1) keys.push_back(',');
    if (kind == KeyKind::Integer) {
      if (!v->is_int()) return std::nullopt;
      keys += std::to_string(v->as_int());
    } else {
      if (!v->is_string() || v->as_string().find('\0') != std::string::npos) return std::nullopt;
      append_array_text(keys, v->as_string());
    }
  }
  keys.push_back('}');

  const Dialect& d = Dialect::of(DatabaseType::POSTGRESQL);
  const std::string sql = "SELECT " + d.quote(column->name) + " FROM " + d.quote(info->name) + " WHERE " +
                          d.quote(column->name) + " = ANY(" + d.placeholder(1) +
                          (kind == KeyKind::Integer ? "::bigint[])" : "::text[])");
  ResultSet result;
  {
    std::lock_guard lock(mutex_);
    result = data_session().query(sql, {Value(std::move(keys))});
  }
  if (options.stop_check) options.stop_check();

  // One record per row found, shared by the records that name its key, as
  // the rows of one read are.
  const auto layout = table->record_layout();
  const std::int32_t slot = layout->slot_of(*pk);
  auto make_row = [&](const Value& key) {
    std::vector<Value> values(layout->size());
    if (slot >= 0) values[static_cast<std::size_t>(slot)] = key;
    return Record::make(table, layout, std::move(values));
  };
  std::unordered_map<std::int64_t, RecordPtr> by_number;
  std::unordered_map<std::string, RecordPtr> by_text;
  for (const auto& row : result.rows) {
    if (row.empty()) continue;
    const Value& key = row.front();
    if (kind == KeyKind::Integer && key.is_int()) by_number.emplace(key.as_int(), make_row(key));
    if (kind == KeyKind::Text && key.is_string()) by_text.emplace(key.as_string(), make_row(key));
  }
  MatchMap matches;
  matches.reserve(records.size());
  for (const auto& record : records) {
    const Value& key = *record->data().find(*pk);
    RecordList found;
    if (kind == KeyKind::Integer) {
      if (auto it = by_number.find(key.as_int()); it != by_number.end()) found.push_back(it->second);
    } else if (auto it = by_text.find(key.as_string()); it != by_text.end()) {
      found.push_back(it->second);
    }
    matches[record] = std::move(found);
  }
  log_of(options.logger).debug("Matched " + std::to_string(result.rows.size()) + " of " +
                               std::to_string(records.size()) + " records by primary key '" + *pk +
                               "' in one read.");
  return matches;
}

bool DatabaseConnection::insert_new_keys(const std::shared_ptr<Table>& table, const RecordList& records,
                                         const OperationOptions& options) {
  if (db_type != DatabaseType::POSTGRESQL || !table || records.size() < 2) return false;
  // Identifiers made by the insert would be keys the check never saw.
  if (table->fields.contains("vexilon_id")) return false;
  const auto& pk = table->primary_key_field_name;
  if (!pk || pk->empty()) return false;
  const Field* field = table->fields.find(*pk);
  if (field == nullptr) return false;
  const auto info = get_sqlalchemy_table(*table);
  const ColumnInfo* column = info->column(*pk);
  if (column == nullptr || info->primary_key.size() != 1 || info->primary_key.front() != *pk) return false;
  const KeyKind kind = key_kind(*column, *field);
  if (kind == KeyKind::None) return false;
  // Keys the check would compare exactly as the table's unique index does.
  for (const auto& record : records) {
    const Value* v = record->data().find(*pk);
    if (v == nullptr) return false;
    if (kind == KeyKind::Integer ? !v->is_int()
                                 : !v->is_string() || v->as_string().find('\0') != std::string::npos) {
      return false;
    }
  }

  // A write that succeeds proves no key existed only when the key's unique
  // index is checked at once, on every row, as written: the table's own
  // non-deferrable primary key, no trigger or rule that could change or
  // drop a row, a plain table.
  const std::string key_name = *pk;
  auto guard = [&](Session& s) {
    const ResultSet r = s.query(
        "SELECT c.relkind::text = 'r' "
        "AND EXISTS (SELECT 1 FROM pg_constraint k JOIN pg_attribute a ON a.attrelid = k.conrelid "
        "AND a.attnum = k.conkey[1] WHERE k.conrelid = c.oid AND k.contype = 'p' AND NOT k.condeferrable "
        "AND cardinality(k.conkey) = 1 AND a.attname = $2) "
        "AND NOT EXISTS (SELECT 1 FROM pg_trigger t WHERE t.tgrelid = c.oid AND NOT t.tgisinternal) "
        "AND NOT EXISTS (SELECT 1 FROM pg_rewrite w WHERE w.ev_class = c.oid AND w.rulename <> '_RETURN') "
        "FROM pg_class c WHERE c.oid = to_regclass($1)",
        {Value(s.dialect().quote(info->name)), Value(key_name)});
    return !r.rows.empty() && r.rows.front().at(0).is_bool() && r.rows.front().at(0).as_bool();
  };
  Logging& log = log_of(options.logger);
  const std::string checking = "Checking primary key conflicts for " + std::to_string(records.size()) + " records...";
  try {
    return insert_at_once(*info, table, records, std::nullopt, options, log, AtOnce{&key_name}, guard, [&](Logging& out) {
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
