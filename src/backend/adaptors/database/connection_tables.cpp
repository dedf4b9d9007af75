// Tables the system creates in a user's database: the tables of Create
// Tables steps, and the attachment table that keeps records' attachments.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "backend/adaptors/database/connection.hpp"
#include "backend/adaptors/database/dialect/dialect.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/decimal_digits.hpp"
#include "backend/data_model/fields.hpp"
#include "backend/filter/query.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/projects/variables.hpp"

namespace vx::adaptors::database {

namespace {

// Maps a column type to the dialect-neutral type that CREATE TABLE is built from. A String counts
// as String only when it has a length: with length 255 it stays String, with none it becomes Text.
GenericType generic_of(const DbColumnType& t) {
  switch (t.kind) {
    case DbColumnType::Kind::String:
      return t.length ? GenericType::String : GenericType::Text;
    case DbColumnType::Kind::Text:
      return GenericType::Text;
    case DbColumnType::Kind::Integer:
      return GenericType::Integer;
    case DbColumnType::Kind::Boolean:
      return GenericType::Boolean;
    case DbColumnType::Kind::Numeric:
      return GenericType::Numeric;
    case DbColumnType::Kind::Date:
      return GenericType::Date;
    case DbColumnType::Kind::DateTime:
      return GenericType::DateTime;
    case DbColumnType::Kind::Time:
      return GenericType::Time;
    case DbColumnType::Kind::Interval:
      return GenericType::Interval;
  }
  // Reached only by a kind value that the switch does not list.
  return GenericType::Text;
}

// A String field read from a JSON or binary column makes that column
// again (its values stay documents and bytes, not their display text). A
// field read from a PostgreSQL interval column holds PostgreSQL's text of
// each interval: an interval column of a kind whose interval input reads
// that text, text elsewhere (no date-time or time column holds months).
GenericType generic_of(const Field& field, const DbColumn& db, bool reads_pg_intervals) {
  const GenericType plain = generic_of(db.type);
  if (plain == GenericType::Interval) {
    // The tag under kDatabaseValueType tells intervals read as PostgreSQL text from other
    // intervals. An interval field without that tag keeps the interval type on every database.
    const Value* held = field.context.find(kDatabaseValueType);
    if (held == nullptr || !held->is_string() || held->as_string() != kIntervalValue) return plain;
    return reads_pg_intervals ? plain : GenericType::Text;
  }
  // Only text columns can turn back into JSON or binary below, so a number or date keeps its type
  // whatever its context holds.
  if (plain != GenericType::Text && plain != GenericType::String) return plain;
  if (dynamic_cast<const StringField*>(&field) == nullptr) return plain;
  const Value* held = field.context.find(kDatabaseValueType);
  if (held == nullptr || !held->is_string()) return plain;
  if (held->as_string() == kJsonValue) return GenericType::Json;
  if (held->as_string() == kBytesValue) return GenericType::Binary;
  return plain;
}

constexpr const char* kAttachmentMethod = "Database Attachment Table";

// A missing key and a None value both give nullopt. A value that is not a string is rendered with
// py_str, so 42 becomes "42".
std::optional<std::string> optional_text(const Value* v) {
  if (!v || v->is_none()) return std::nullopt;
  return v->is_string() ? v->as_string() : py_str(*v);
}

// Accepts sizes that come back as text: "2048" gives 2048. Text that does not start with a number
// makes std::stoll throw, so the caller sees an exception and not nullopt.
std::optional<std::int64_t> optional_int(const Value* v) {
  if (!v || v->is_none()) return std::nullopt;
  if (v->is_int()) return v->as_int();
  return std::stoll(py_str(*v));
}

}  // namespace

// Creates the table unless the database already has it. The check and the CREATE run under one
// hold of mutex_, so two threads on this connection cannot both find the table missing. Nothing is
// committed here; create_tables and create_attachment_table do that afterwards.
void DatabaseConnection::create_table_checkfirst(const std::string& table_name,
                                                 const std::vector<ColumnDef>& columns) {
  std::lock_guard lock(mutex_);
  Session& s = schema_session();
  // An existing table is left as it is; its columns are not compared with the requested ones.
  if (s.has_table(table_name)) return;
  // Created in the schema the table list is read from, named as such.
  std::string schema;
  // The schema stays empty when the dialect has no query for it, or when the query gives no row or
  // no string. TableRef then carries the table name with an empty schema.
  if (const std::string sql = s.dialect().current_schema_sql(); !sql.empty()) {
    const ResultSet r = s.query(sql);
    if (!r.rows.empty() && !r.rows.front().empty() && r.rows.front().front().is_string()) {
      schema = r.rows.front().front().as_string();
    }
  }
  s.exec(s.dialect().create_table_sql(TableRef(schema, table_name), columns));
  // Drops what was held under this name before the table existed.
  metadata_.erase(table_name);
}

void DatabaseConnection::create_tables(const std::vector<std::shared_ptr<Table>>& new_tables,
                                       std::optional<bool> skip_existing, Logging* logger,
                                       bool preserve_source_primary_key) {
  // Unset counts as true, so only an explicit false is refused, before anything is read or
  // created.
  if (!skip_existing.value_or(true)) throw NotImplementedError("Updating existing tables is not supported for database connections.");
  if (!tables()) fetch_tables();
  Logging& log = log_of(logger);
  // This list is not updated in the loop. A name that occurs twice in new_tables passes the check
  // below both times, and the second one is stopped by has_table in create_table_checkfirst.
  const TableMap listed = tables().value_or(TableMap{});
  for (const auto& table : new_tables) {
    if (std::any_of(listed.begin(), listed.end(), [&](const auto& e) { return e.first == table->name; })) continue;
    log.info("Creating database table " + table->name + ".");
    // A table read from a database names its key field without flagging
    // it: that field is the key then, so the created table is keyed as its
    // source and can be listed and written by key.
    const bool any_flagged = std::any_of(table->fields.begin(), table->fields.end(),
                                         [](const auto& e) { return e.second->is_primary_key; });
    // Flags win over the named key: as soon as one field is flagged, the name stays empty and
    // cannot add a second key column.
    const std::string named_key = any_flagged ? std::string() : table->primary_key_field_name.value_or("");
    std::vector<ColumnDef> columns;
    for (const auto& [field_name, field] : table->fields) {
      const DbColumn db = field->create_db_field();
      ColumnDef c;
      c.name = db.name;
      c.type = generic_of(*field, db, db_type == DatabaseType::POSTGRESQL || db_type == DatabaseType::COCKROACHDB);
      // A JSON column takes no length, although the String field it came from may have one.
      if (db.type.length && c.type != GenericType::Json) c.length = static_cast<int>(*db.type.length);
      // A field that knows the digits its numbers need gets a column that
      // holds them all, where the kind's default would round them.
      if (const std::optional<DecimalDigits> digits = decimal_digits(*field);
          digits && c.type == GenericType::Numeric) {
        // Without a known database kind, PostgreSQL's numeric rules decide.
        const DatabaseType kind = db_type.value_or(DatabaseType::POSTGRESQL);
        const Dialect& dialect = Dialect::of(kind);
        // The dialect chooses the type as well as the size. For whole 12 and fraction 4 it is
        // asked for 12 digits before the point and 4 after, and it may answer Text when its
        // decimal type cannot hold them.
        const NumericColumn numeric = dialect.numeric_column(digits->whole, digits->fraction);
        c.type = numeric.type;
        c.precision = numeric.precision;
        c.scale = numeric.scale;
        // The switch to text is logged because the column no longer has a numeric type. A dialect
        // without decimal limits is described by the digits a double keeps.
        if (numeric.type == GenericType::Text) {
          const std::optional<Dialect::DecimalLimits> limits = dialect.decimal_limits();
          const std::string room =
              limits ? std::to_string(limits->precision) + " digits, " + std::to_string(limits->scale) +
                           " after the point"
                     : std::to_string(Dialect::kSqliteNumericDigits) + " digits, as a double";
          log.info("Field '" + field_name + "' of table '" + table->name + "' holds numbers of " +
                   std::to_string(digits->whole) + " digits before the point and " +
                   std::to_string(digits->fraction) + " after it, more than a decimal column of " +
                   label(kind) + " holds (" + room + "): its column is text, holding each number's text.");
        }
      }
      // The named key is compared with field->name, not with the column name in db.name, which
      // create_db_field supplies.
      c.primary_key = db.primary_key || (!named_key.empty() && field->name == named_key);
      if (!preserve_source_primary_key && c.primary_key) {
        // The key flag goes, the NOT NULL it brought stays.
        c.primary_key = false;
        c.not_null = true;
      }
      // Oracle has no time-of-day column type, so a timestamp column takes its place.
      if (db_type == DatabaseType::ORACLE && c.type == GenericType::Time) {
        c = ColumnDef{c.name, GenericType::Timestamp, std::nullopt, false, false};
      }
      columns.push_back(std::move(c));
    }
    // A table without a key column could be neither listed nor written by
    // key: a source without a key gets the identifier column as its key,
    // as when the source key is not preserved.
    const bool keyed = std::any_of(columns.begin(), columns.end(), [](const ColumnDef& c) { return c.primary_key; });
    if (preserve_source_primary_key && keyed) {
      log.info("Creating table '" + table->name + "' with source primary key (no vexilon_id)");
    } else {
      if (preserve_source_primary_key) {
        log.info("Table '" + table->name + "' has no primary key field: creating it with the key column vexilon_id");
      }
      // No other column carries the key flag at this point, so vexilon_id becomes the sole key,
      // placed first.
      columns.insert(columns.begin(), ColumnDef{"vexilon_id", GenericType::String, 32, true, false});
    }
    create_table_checkfirst(table->name, columns);
  }
  {
    // One commit covers all tables of this call. It is skipped when the session has no open
    // transaction, and never reached when creating a table throws.
    std::lock_guard lock(mutex_);
    Session& s = schema_session();
    if (s.in_transaction()) s.commit();
  }
  // Comes after the commit, so that the list includes the new tables; listed_table and the
  // attachment methods look tables up there.
  fetch_tables(true);
}

// Asks the database itself, where listed_table only looks in the list already loaded.
bool DatabaseConnection::holds_table(const std::string& table_name) {
  std::lock_guard lock(mutex_);
  return schema_session().has_table(table_name);
}

// Never loads the list: null means either that the table is not in it or that no list has been
// fetched yet. Names must match exactly.
std::shared_ptr<Table> DatabaseConnection::listed_table(const std::string& table_name) const {
  auto listed = tables();
  if (!listed) return nullptr;
  for (const auto& [key, table] : *listed) {
    if (key == table_name) return table;
  }
  return nullptr;
}

// Fetches the table list first if there is none, so null here means the list has no attachment
// table.
std::shared_ptr<Table> DatabaseConnection::attachment_table() {
  if (!tables()) fetch_tables();
  return listed_table(attachment_table_name);
}

// Cannot fetch the list, being const, so it also throws when the tables have not been loaded.
// Reading or saving attachments therefore needs a table list that already includes the attachment
// table.
std::shared_ptr<Table> DatabaseConnection::require_attachment_table() const {
  auto table = listed_table(attachment_table_name);
  if (!table) throw RuntimeError("No attachment table exists on database '" + name + "'.");
  return table;
}

// Both arguments are ignored: an existing attachment table is kept whatever skip_existing says.
void DatabaseConnection::create_attachment_table(bool /*skip_existing*/, Logging* /*logger*/) {
  // LONGTEXT on MariaDB too: its TEXT holds only 64 KB.
  const bool mysql = db_type == DatabaseType::MYSQL || db_type == DatabaseType::MARIADB;
  // table_name and entry_id together point to the owning record, and file_name picks one of its
  // attachments. entry_id is text, so keys of any type are matched by their text form.
  const std::vector<ColumnDef> columns = {
      {"vexilon_id", GenericType::String, 32, true, false},
      {"entry_id", GenericType::String, 128, false, true},
      {"table_name", GenericType::String, 128, false, true},
      {"file_name", GenericType::String, 512, false, true},
      {"file_size", GenericType::Integer, std::nullopt, false, true},
      {"file_type", GenericType::String, 128, false, true},
      {"file_path", GenericType::String, 1024, false, true},
      {"base64_data", mysql ? GenericType::LongText : GenericType::Text, std::nullopt, false, true},
  };
  create_table_checkfirst(attachment_table_name, columns);
  {
    std::lock_guard lock(mutex_);
    Session& s = schema_session();
    if (s.in_transaction()) s.commit();
  }
  // Without this, require_attachment_table would still search the list from before the table was
  // created.
  fetch_tables(true);
}

// Fills in the attachment metadata of the records without reading file contents. The keys are
// queried in chunks, and each row found is matched back to its record by the text of the key.
void DatabaseConnection::extract_attachment_metadata(const RecordList& records, const OperationOptions& options) {
  if (records.empty()) return;
  // The first record's table stands for all of them, so the records must belong to one table.
  const std::string owner = records.front()->table() ? records.front()->table()->name : std::string();
  auto table = require_attachment_table();
  // Bounds the number of keys in one In condition. 250 records give the ranges 0 to 100, 100 to
  // 200 and 200 to 250, each end excluded.
  constexpr std::size_t kChunk = 100;
  std::vector<std::pair<std::size_t, std::size_t>> chunks;
  for (std::size_t b = 0; b < records.size(); b += kChunk) chunks.emplace_back(b, std::min(records.size(), b + kChunk));

  // Workers append to the shared records, so matching and appending happen under this lock;
  // reading the next page does not.
  std::mutex append_mutex;
  auto run_chunk = [&](std::size_t begin, std::size_t end) {
    std::vector<Value> keys;
    for (std::size_t i = begin; i < end; ++i) keys.push_back(records[i]->primary_key_value());
    // The key alone is not enough: records of two tables may both have key 7, and only table_name
    // tells their attachments apart.
    std::vector<filter::StandardQueryPtr> subs = {
        filter::AtomicStandardQuery::create(id, table->name, "table_name", filter::Connective::IsEqualTo, std::nullopt,
                                            Value(owner)),
        filter::AtomicStandardQuery::create(id, table->name, "entry_id", filter::Connective::In, std::nullopt,
                                            Value::list(std::move(keys)))};
    ExtractOptions o;
    o.query = filter::CombinedStandardQuery::create(id, table->name, filter::LogicalConnective::AND, std::move(subs));
    o.stop_check = options.stop_check;
    o.execution = options.execution;
    // Parallel reading comes from the workers below, each running one chunk's stream at a time.
    o.max_threads = 1;
    // base64_data is left out so that listing attachments does not load their contents;
    // extract_attachment reads it for a single file.
    o.fields = std::vector<std::string>{"entry_id", "file_name", "file_size", "file_type", "file_path"};
    auto stream = extract(table, o);
    while (auto rows = stream->next()) {
      std::lock_guard lock(append_mutex);
      for (const auto& row : *rows) {
        const std::optional<std::string> entry = optional_text(row->data().find("entry_id"));
        for (const auto& record : records) {
          // Compared as text, because entry_id is a string column while the record's key may be a
          // number: key 42 matches "42".
          if (!entry || py_str(record->primary_key_value()) != *entry) continue;
          auto& meta = record->attachment_metadata();
          // The list is created at the first match, so a record without attachments is left
          // untouched.
          if (!meta) meta = std::vector<AttachmentMetadata>{};
          AttachmentMetadata m;
          m.file_name = optional_text(row->data().find("file_name")).value_or("");
          m.file_size = optional_int(row->data().find("file_size"));
          m.file_type = optional_text(row->data().find("file_type"));
          m.url = optional_text(row->data().find("file_path"));
          meta->push_back(std::move(m));
          break;
        }
      }
    }
  };

  // Unset, zero and negative values all give one thread.
  const std::size_t threads = std::max<std::int64_t>(1, options.max_threads.value_or(1));
  if (threads <= 1 || chunks.size() <= 1) {
    for (const auto& [b, e] : chunks) run_chunk(b, e);
    return;
  }
  // Up to `threads` streams read at once; their page queries take turns on
  // the data session.
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_mutex;
  std::vector<std::thread> workers;
  // No more workers than chunks: 8 threads and 3 chunks start 3 workers.
  for (std::size_t w = 0; w < std::min(threads, chunks.size()); ++w) {
    workers.emplace_back([&] {
      // The atomic increment hands each index to one worker only, so no chunk is read twice.
      for (std::size_t i = next++; i < chunks.size(); i = next++) {
        try {
          run_chunk(chunks[i].first, chunks[i].second);
        } catch (...) {
          // An exception leaving a thread function would end the process, so it is kept for the
          // calling thread. Only the first is kept, and moving next to the end stops further
          // chunks from being claimed; those already running go on.
          std::lock_guard lock(failure_mutex);
          if (!failure) failure = std::current_exception();
          next = chunks.size();
        }
      }
    });
  }
  // The workers use this function's locals by reference, so all must be joined before it returns
  // or throws. After that, failure can be read without its lock.
  for (auto& t : workers) t.join();
  if (failure) std::rethrow_exception(failure);
}

// Loads one attachment with its content, found by table, record key and file name. If several rows
// match, the first one read is returned. No match is logged and gives nullopt, while a missing
// attachment table throws.
std::optional<Attachment> DatabaseConnection::extract_attachment(const RecordPtr& record,
                                                                 const AttachmentMetadata& attachment_meta,
                                                                 Logging* logger,
                                                                 const projects::Execution* execution) {
  auto table = require_attachment_table();
  filter::QueryDict dict = {
      {"table_name", projects::ValueOrFormula::constant(Value(record->table() ? record->table()->name : ""))},
      {"entry_id", projects::ValueOrFormula::constant(record->primary_key_value())},
      {"file_name", projects::ValueOrFormula::constant(Value(attachment_meta.file_name))}};
  ExtractOptions o;
  o.query = filter::BasicQuery::create(id, table->name, std::move(dict));
  o.logger = logger;
  o.execution = execution;
  // No field list is set here, since the content in base64_data is needed too.
  auto stream = extract(table, o);
  while (auto rows = stream->next()) {
    // An empty page does not end the stream; only a next() without a page does.
    if (rows->empty()) continue;
    const auto& data = rows->front()->data();
    Attachment a;
    a.file_name = optional_text(data.find("file_name")).value_or("");
    a.file_type = optional_text(data.find("file_type"));
    a.file_size = optional_int(data.find("file_size"));
    a.url = optional_text(data.find("file_path"));
    a.base64_data = optional_text(data.find("base64_data")).value_or("");
    return a;
  }
  log_of(logger).error("Attachment '" + attachment_meta.file_name + "' not found for record '" + record->to_string() +
                       "'.");
  return std::nullopt;
}

// Stores the attachment as a new row of the attachment table. The checks on the owner's key come
// before the insert, because a row without entry_id could not be traced back to its record.
void DatabaseConnection::insert_attachment(const RecordPtr& record, const Attachment& attachment, Logging* logger,
                                           const projects::Execution* execution) {
  auto table = require_attachment_table();
  Logging& log = log_of(logger);
  const std::string owner = record->table() ? record->table()->name : std::string();
  if (!record->table() || !record->table()->primary_key_field()) {
    const std::string message = "Cannot save attachments to record '" + record->to_string() + "', as the table '" +
                                owner + "' does not have a primary key field configured.\n" +
                                "Set a primary key field on this table in the database connection settings and try "
                                "again.";
    log.error(message);
    throw ValueError(message);
  }
  // Must run before the key is read: the value it leaves is the one checked here and stored as
  // entry_id below.
  record->set_primary_key_value();
  if (record->primary_key_value().is_none()) {
    const std::string message = "Cannot save attachments to record '" + record->to_string() +
                                "' - no primary key couldbe determined. Ensure you have selected a suitable primary "
                                "key for this table in the database connection settings.";
    log.error(message);
    throw ValueError(message);
  }
  ValueMap data;
  data.set(Value("file_name"), Value(attachment.file_name));
  // Missing optional values are stored as None, not as empty text or zero, and optional_text and
  // optional_int turn them back into nullopt.
  data.set(Value("file_type"), attachment.file_type ? Value(*attachment.file_type) : Value());
  data.set(Value("file_size"), attachment.file_size ? Value(*attachment.file_size) : Value());
  data.set(Value("file_path"), attachment.url ? Value(*attachment.url) : Value());
  data.set(Value("base64_data"), Value(attachment.base64_string()));
  data.set(Value("table_name"), Value(owner));
  data.set(Value("entry_id"), record->primary_key_value());
  RecordInit init;
  init.table = table;
  init.data = RecordData::from_map(data);
  RecordPtr row = Record::make(std::move(init));
  OperationOptions o;
  o.logger = logger;
  o.execution = execution;
  insert(table, RecordList{row}, std::nullopt, o);
  // The outcome of the insert is read from the row's own report, so a failure noted only there
  // still becomes an exception, with the first reported error as its text.
  const RecordReport& report = row->record_report();
  if (report.status != RecordStatus::CREATED) {
    throw RuntimeError("Failed to insert attachment record: " +
                       (report.errors.empty() ? std::string("Unknown error") : report.errors.front()));
  }
  // Added only once the row has been created, so a failed insert leaves the record's attachments
  // unchanged.
  record->attachments().push_back(attachment);
}

// The same answer for every table: the method is offered once the loaded list has the attachment
// table. Nothing is fetched here, so before the list is loaded the result is empty.
std::vector<std::string> DatabaseConnection::attachment_extract_methods(const Table& /*table*/) const {
  if (listed_table(attachment_table_name)) return {kAttachmentMethod};
  return {};
}

// Inserting depends on the same attachment table as extracting, so both offer the same methods.
std::vector<std::string> DatabaseConnection::attachment_insert_methods(const Table& table) const {
  return attachment_extract_methods(table);
}

}  // namespace vx::adaptors::database
