// The database connection's record, engine, sessions, server name,
// connection test, table discovery and relationship discovery.
#include "backend/adaptors/database/connection.hpp"

#include <algorithm>
#include <utility>

#include "backend/adaptors/connection_schema.hpp"
#include "backend/adaptors/database/driver/statement_watch.hpp"
#include "backend/adaptors/database/url.hpp"
#include "backend/adaptors/union.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/field_types.hpp"
#include "backend/data_model/fields.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/logging/secret_masking.hpp"
#include "backend/logging/stack_trace.hpp"

namespace vx::model {
// C++ wants a specialisation declared before the first use that would instantiate it, so this
// stands ahead of the code that handles db_type.
template <>
struct EnumTraits<vx::adaptors::database::DatabaseType> {
  using T = vx::adaptors::database::DatabaseType;
  static constexpr EnumEntry<T> entries[] = {
      {T::POSTGRESQL, "POSTGRESQL", "POSTGRESQL"}, {T::MYSQL, "MYSQL", "MYSQL"},
      {T::MARIADB, "MARIADB", "MARIADB"},          {T::SQL_SERVER, "SQL_SERVER", "SQL_SERVER"},
      {T::ORACLE, "ORACLE", "ORACLE"},             {T::SQLITE, "SQLITE", "SQLITE"},
      {T::COCKROACHDB, "COCKROACHDB", "COCKROACHDB"}};
};
}  // namespace vx::model

namespace vx::adaptors::database {

namespace {

// An exception_ptr gives no direct access to its exception, so it is rethrown and caught here. A
// null pointer gives an empty text; something not derived from std::exception gives "unknown
// error".
std::string error_text(const std::exception_ptr& failure) {
  if (!failure) return {};
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Treats a key stored with none like a missing key: both give null.
const Value* detail(const ValueMap& details, std::string_view key) {
  const Value* v = details.find(key);
  return v && !v->is_none() ? v : nullptr;
}

// A detail that is not a string is turned into text, so a port stored as the number 5432 reads
// "5432". Missing, none and empty all come back as empty text, and callers cannot tell them apart.
std::string detail_text(const ValueMap& details, std::string_view key) {
  const Value* v = detail(details, key);
  if (!v) return {};
  return v->is_string() ? v->as_string() : py_str(*v);
}

}  // namespace

// Masks in two passes: first what mask_connection_string finds in the text, then the secrets taken
// from this connection's own details.
std::string DatabaseConnection::masked(std::string_view text) const {
  return mask_secrets(mask_connection_string(text), connection_secrets(connection_details));
}

// The orderly end of a transaction is in exit; sessions still held here are invalidated, not
// committed.
DatabaseConnection::~DatabaseConnection() {
  std::lock_guard lock(mutex_);
  discard_sessions();
}

// The static is built on the first call, and later calls return the same schema. The fields named
// here are those this kind adds to the ones from connection_schema.
const model::SchemaBase& DatabaseConnection::kind_schema() const {
  static const auto& schema = connection_schema<DatabaseConnection>("DatabaseConnection", "DatabaseConnection")
                                  .field("db_type", &DatabaseConnection::db_type)
                                  .field("db_driver", &DatabaseConnection::db_driver)
                                  .field("attachment_table_name", &DatabaseConnection::attachment_table_name);
  return schema;
}

// A failure here is not final: enter finds no engine and calls create_engine again, and that time
// the exception reaches the caller.
void DatabaseConnection::post_init() {
  try {
    create_engine();
  } catch (const std::exception& e) {
    std::lock_guard lock(mutex_);
    engine_.reset();
    // Masked because the exception's text may quote the connection string.
    logger.error("Failed to initialise database engine: " + masked(e.what()));
    logger.info(stack_trace());
  }
}

// Returns a shared pointer, so a caller's engine object outlives a create_engine that replaces it
// meanwhile.
std::shared_ptr<Engine> DatabaseConnection::engine() const {
  std::lock_guard lock(mutex_);
  return engine_;
}

// Goes by the data session, not by depth_: rollback can discard the sessions while depth_ still
// counts the entries.
bool DatabaseConnection::is_open() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(data_);
}

int DatabaseConnection::depth() const {
  std::lock_guard lock(mutex_);
  return depth_;
}

void DatabaseConnection::create_engine() {
  std::lock_guard lock(mutex_);
  // Sessions out on lease keep the old engine alive until given back.
  if (engine_) engine_->dispose();
  // Emptied before the new URL is built, so a throw below leaves no engine rather than one made
  // from earlier details.
  engine_.reset();

  DbUrl url;
  // A connection string takes precedence over the separate details, and with one db_type is not
  // needed to build the URL.
  const std::string connection_string = detail_text(connection_details, "connection_string");
  if (!connection_string.empty()) {
    url = DbUrl::parse(redirect_localhost ? resolve_localhost(connection_string) : connection_string);
  } else {
    if (!db_type) throw ValueError("Cannot connect: the connection has no database type.");
    // Works on a copy, so the resolved host does not end up in the connection's stored details.
    ValueMap copy = connection_details;
    if (redirect_localhost) {
      const std::string host = detail_text(copy, "host");
      if (!host.empty()) copy.set(Value("host"), Value(resolve_localhost(host)));
    }
    SqlalchemyUrl built = build_sqlalchemy_url(*db_type, copy, db_driver.value_or(""));
    // The builder returns either text or a structured URL. Text is resolved once more as a whole;
    // the structured form relies on the host replaced above.
    if (auto* text = std::get_if<std::string>(&built); text && redirect_localhost) *text = resolve_localhost(*text);
    url = to_db_url(built);
  }

  // This block logs and does nothing else: neither the url nor the engine options change with the
  // proxy.
  if (ProxyPtr p = proxy()) {
    const std::string kind(adaptors::to_string(p->type));
    logger.info("Database connection '" + name + "' configured to use proxy " + p->name + " (" + kind + "://" +
                p->host + ":" + std::to_string(p->port) + ")");
    if (p->type == ProxyType::SOCKS4 || p->type == ProxyType::SOCKS5) {
      try {
        (void)get_socks_connection_params();
        logger.info("SOCKS proxy '" + p->name + "' configured for database connection '" + name + "'");
      } catch (const std::exception& e) {
        logger.error("Error configuring SOCKS proxy '" + p->name + "': " + e.what());
        logger.warning("Falling back to direct database connection");
      }
    } else {
      logger.warning("HTTP/HTTPS proxy '" + p->name +
                     "' is not supported for database connections. Consider using a SOCKS proxy instead.");
    }
  }

  // Also runs when there are warnings but no proxy, so that a note about a proxy since removed is
  // taken out. With neither, an unset list stays unset.
  if ((proxy_id && !proxy_id->empty()) || warnings) warnings = warnings_with_proxy_note();

  // Oracle lists tables of every tablespace: the catalog queries select no
  // tablespace away, so there is no option to pass.
  engine_ = Engine::create(std::move(url), EngineOptions{10, 20});
  // These descriptions came through the previous engine and may not fit the database the new one
  // reaches.
  metadata_.clear();
}

namespace {
// Used both to write the note and to recognise it later, so a changed wording would leave notes
// stored with the earlier wording in the list.
constexpr std::string_view kUnusedProxy = "' is not used for database connections: this connection goes to the "
                                          "database directly.";
}  // namespace

std::vector<std::string> DatabaseConnection::warnings_with_proxy_note() const {
  std::vector<std::string> out;
  for (const auto& w : warnings.value_or(std::vector<std::string>{})) {
    // Matches the start and the end of the note, whatever proxy name stands between them. Repeated
    // calls therefore leave one note, and switching from proxy A to B replaces A's note.
    if (!(w.starts_with("Proxy '") && w.ends_with(kUnusedProxy))) out.push_back(w);
  }
  if (proxy_id && !proxy_id->empty()) {
    const ProxyPtr p = proxy();
    // Where the proxy cannot be looked up, its id stands in for the name.
    out.push_back("Proxy '" + (p ? p->name : *proxy_id) + std::string(kUnusedProxy));
  }
  return out;
}

ValueMap DatabaseConnection::get_socks_connection_params() const {
  ProxyPtr p = proxy();
  logger.info("SOCKS Proxy Configuration for manual setup:");
  if (p) {
    logger.info("  Proxy: " + std::string(adaptors::to_string(p->type)) + "://" + p->host + ":" + std::to_string(p->port));
    if (p->has_auth()) logger.info("  Authentication: " + p->username.value_or("") + ":***");
  }
  // The details are copied into a map value to be masked by key; masked then covers secrets that
  // still appear in the printed text.
  Value details = Value::map();
  for (const auto& [k, v] : connection_details) details.as_map().set(k, v);
  logger.info("  Target Database: " + masked(py_repr(mask_details(details))));
  logger.warning("Automatic SOCKS proxy configuration is not yet fully implemented for database connections.");
  logger.warning("You may need to configure your database driver or use SSH tunneling manually.");
  return {};
}

// Reads engine_ without locking, so the mutex must be held. It is false as well when there is no
// engine.
bool DatabaseConnection::single_session() const {
  return engine_ && engine_->type() == DatabaseType::SQLITE;
}

// Takes no lock: the caller holds the mutex for as long as it uses the reference, since a closing
// ends the lease behind it.
Session& DatabaseConnection::data_session() {
  if (!data_) throw RuntimeError("Database connection '" + name + "' is not open.");
  return *data_;
}

// Falls back to the data session where schema_ is empty, as on SQLite. That is why callers test
// schema_ before committing after a reflection: a commit on the shared session would end the run's
// own transaction.
Session& DatabaseConnection::schema_session() {
  if (schema_) return *schema_;
  return data_session();
}

// For sessions whose state is unknown: they are invalidated instead of released, and the idle read
// sessions with them. The mutex must be held.
void DatabaseConnection::discard_sessions() {
  if (schema_) schema_.invalidate();
  if (data_) data_.invalidate();
  end_of_transaction(true, true);
}

void DatabaseConnection::end_of_transaction(bool close_reads, bool invalidate_reads) {
  written_.clear();
  // After a plain commit the read sessions and the work prepared ahead stay usable, so just the
  // list of written tables is cleared.
  if (!close_reads) return;
  keys_ahead_.reset();
  update_rows_ahead_.reset();
  {
    std::lock_guard lock(insert_ahead_mutex_);
    insert_ahead_.clear();
  }
  // Read sessions busy with a statement are not in idle_reads_; the new number tells them on
  // return that they must not become idle again.
  ++sessions_epoch_;
  // Subtracts the idle sessions alone; a busy one takes itself off the count when it returns. With
  // 3 open and 2 idle, the count falls to 1 here and to 0 later.
  reads_open_ -= idle_reads_.size();
  if (invalidate_reads) {
    for (auto& lease : idle_reads_) lease.invalidate();
  }
  idle_reads_.clear();
}

bool DatabaseConnection::may_read_beside(std::string_view table, bool any_table) const {
  if (!data_ || !engine_ || single_session()) return false;
  // Lone statements commit by themselves only on these kinds' sessions.
  switch (engine_->type()) {
    case DatabaseType::POSTGRESQL:
    case DatabaseType::COCKROACHDB:
    case DatabaseType::MYSQL:
    case DatabaseType::MARIADB:
      break;
    default:
      return false;
  }
  // Once "orders" has been written, a read of "items" may still leave the data session, but a read
  // that may touch any table may not until a commit or rollback clears the set.
  return any_table ? written_.empty() : written_.find(table) == written_.end();
}

// Dereferences engine_, so callers check may_read_beside first. With the pool of 10 plus 20 from
// create_engine there is room for 28: max_threads 8 gives 8, 40 gives 28, and 0 or less counts as
// 1.
std::size_t DatabaseConnection::read_session_bound() const {
  const auto threads = static_cast<std::size_t>(std::max<std::int64_t>(1, max_threads));
  // The data and schema sessions come from the same pool.
  const EngineOptions& pool = engine_->options();
  // The comparison with 2 keeps the unsigned subtraction from wrapping round in a very small pool.
  const std::size_t room = pool.pool_size + pool.max_overflow > 2 ? pool.pool_size + pool.max_overflow - 2 : 0;
  return std::min(threads, room);
}

// Must come before the write itself, or a read in between could still go to another session and
// miss the rows.
void DatabaseConnection::note_write(std::string_view table) {
  std::lock_guard lock(mutex_);
  if (written_.find(table) == written_.end()) written_.emplace(table);
  note_key_write(table);
}

// An answer of 1 means that reads of this table do not overlap; it is also the floor when the pool
// has no room for read sessions.
int DatabaseConnection::parallel_reads(const Table& table) {
  std::lock_guard lock(mutex_);
  if (!may_read_beside(table.name, false)) return 1;
  return static_cast<int>(std::max<std::size_t>(1, read_session_bound()));
}

std::optional<ResultSet> DatabaseConnection::query_on_read_session(std::unique_lock<std::recursive_mutex>& lock,
                                                                  const std::string& sql,
                                                                  const std::vector<Value>& params,
                                                                  const StopCheck& stop_check) {
  // Tries an idle session first, then a new one if the bound and the pool allow it. With neither
  // the lease stays empty, and read_page decides whether to wait or to use the data session.
  Engine::Lease lease;
  if (!idle_reads_.empty()) {
    lease = std::move(idle_reads_.back());
    idle_reads_.pop_back();
  } else if (reads_open_ < read_session_bound() &&
             engine_->checked_out() < engine_->options().pool_size + engine_->options().max_overflow) {
    // Opened only while the pool has one to give at once: waiting for
    // one would hold the read back where the data session can serve it.
    ++reads_open_;
    // The new session is already counted before the mutex is let go, so other threads cannot
    // exceed the bound meanwhile. The local pointer keeps the engine alive if create_engine
    // replaces it during the connect.
    const std::shared_ptr<Engine> engine = engine_;
    lock.unlock();
    try {
      lease = engine->connect();
    } catch (const std::exception&) {
      // No further session to be had now (the server's own limit, say):
      // the data session serves the read as it would have anyway.
    }
    lock.lock();
    // The place reserved above is given back, and waiting reads are woken because the count has
    // dropped.
    if (!lease) {
      --reads_open_;
      read_returned_.notify_all();
    }
  }
  if (!lease) return std::nullopt;
  // Taken while the mutex is held, so a closing that happens during the statement shows as a
  // different number afterwards.
  const std::size_t epoch = sessions_epoch_;
  lock.unlock();
  ResultSet result;
  try {
    Session& session = *lease;
    result = watched_statement(session, stop_check, [&] { return session.query_alone(sql, params); });
  } catch (...) {
    // A read session in no known state is closed; the data session
    // and the other read sessions go on.
    lease.invalidate();
    lock.lock();
    --reads_open_;
    read_returned_.notify_all();
    // The failure goes to the caller through read_page; the read is not tried again on the data
    // session.
    throw;
  }
  lock.lock();
  // The session becomes idle again if nothing was closed meanwhile; otherwise it goes back to the
  // engine, since the closing has already emptied the idle list.
  if (epoch == sessions_epoch_ && data_) {
    idle_reads_.push_back(std::move(lease));
  } else {
    --reads_open_;
    lease.release();
  }
  read_returned_.notify_all();
  return result;
}

ResultSet DatabaseConnection::read_page(const std::string& table, bool any_table, bool beside, const std::string& sql,
                                        const std::vector<Value>& params, const StopCheck& stop_check) {
  if (beside) {
    std::unique_lock lock(mutex_);
    // The rule is checked again after each wait, because the table may have been written or the
    // connection closed while the mutex was free.
    while (may_read_beside(table, any_table)) {
      if (auto result = query_on_read_session(lock, sql, params, stop_check)) return std::move(*result);
      // With every read session open and reading, one is free again within
      // a read's time. The data session would serve this read under the
      // mutex, keeping the reads beside it from handing their sessions back
      // and the other reads waiting for it from starting, one after another.
      // (Reads beside never run with the mutex held, so waiting here
      // releases it.)
      if (!idle_reads_.empty() || reads_open_ == 0 || reads_open_ < read_session_bound()) break;
      // Reached when no session is idle and the full bound is busy. With a bound of 4 and 4
      // reading, a fifth read waits here; with 3 open, a further session was not to be had, and
      // the data session serves the read.
      read_returned_.wait(lock);
    }
  }
  // The data session runs one statement at a time, so the mutex is held until the result is
  // complete.
  std::lock_guard lock(mutex_);
  Session& session = data_session();
  return watched_statement(session, stop_check, [&] { return session.query(sql, params); });
}

void DatabaseConnection::enter() {
  std::lock_guard lock(mutex_);
  ++depth_;
  // A nested enter on an open connection just raises the depth and shares the sessions and their
  // transaction.
  if (data_) return;
  try {
    logger.debug("Opening database connection to " + name + "...");
    // Second chance for an engine that post_init could not build.
    if (!engine_) create_engine();
    data_ = engine_->connect();
    if (!single_session()) schema_ = engine_->connect();
  } catch (...) {
    // An enter that throws leaves the depth as it was, so it must not be paired with an exit.
    --depth_;
    discard_sessions();
    throw;
  }
}

void DatabaseConnection::exit(std::exception_ptr failure) {
  std::lock_guard lock(mutex_);
  if (depth_ > 0) --depth_;
  // The transaction ends at the outermost exit alone. With depth 2 an inner exit returns here, and
  // a failure passed to it causes no rollback unless the outer exit is given one too.
  if (depth_ != 0 || !data_) return;
  logger.debug("Closing database connection to " + name + "...");
  try {
    if (failure) {
      logger.error("An error occurred in the database connection '" + name + "': " + masked(error_text(failure)));
      logger.info(stack_trace());
      data_->rollback();
    } else {
      data_->commit();
    }
    // Committed even after a failure: the rollback concerns the run's data, while this session
    // holds reflection and table creation.
    if (schema_ && schema_->in_transaction()) schema_->commit();
  } catch (...) {
    // A session whose commit or rollback failed is in no known state.
    discard_sessions();
    throw;
  }
  // Idle read sessions are in a known state here, so they are let go without being invalidated.
  end_of_transaction(true);
  schema_.release();
  data_.release();
}

void DatabaseConnection::commit() {
  std::lock_guard lock(mutex_);
  if (data_ && data_->in_transaction()) {
    // Where the next write's rows are being prepared already, its
    // transaction, savepoint and table check go with the COMMIT.
    data_->commit_and_open(next_insert_opening());
    // Follows the commit on purpose: if the commit throws, the written tables stay noted and their
    // reads stay on the data session.
    end_of_transaction(false);
    keys_committed();
  }
}

// Does nothing without an open transaction. If the rollback itself fails, the sessions are dropped
// and the error is passed on.
void DatabaseConnection::rollback() {
  std::lock_guard lock(mutex_);
  if (!data_ || !data_->in_transaction()) return;
  try {
    data_->rollback();
  } catch (...) {
    discard_sessions();
    throw;
  }
  // What was read or prepared ahead for the next write saw the rows just dropped.
  end_of_transaction(true);
}

std::optional<std::string> DatabaseConnection::server() const {
  const bool sqlite = db_type == DatabaseType::SQLITE;
  const std::string s = detail_text(connection_details, "connection_string");
  if (!s.empty()) {
    if (sqlite) {
      std::string_view rest = s;
      if (rest.starts_with("sqlite:")) {
        rest.remove_prefix(7);
        while (rest.starts_with('/')) rest.remove_prefix(1);
      }
      return std::string(rest);
    }
    auto segment = [&](std::string_view sep) {
      const std::size_t first = s.find(sep);
      std::string_view rest = std::string_view(s).substr(first + sep.size());
      rest = rest.substr(0, rest.find(sep));
      return masked(rest.substr(0, rest.find('/')));
    };
    // Tried before "://", whose segment would begin with the user part.
    if (s.find('@') != std::string::npos) return segment("@");
    if (s.find("://") != std::string::npos) return segment("://");
    logger.error("Could not parse connection string '" + masked(s) + "' for server name.");
    return "unknown";
  }
  if (sqlite) {
    const Value* path = detail(connection_details, "file_path");
    if (!path) return std::nullopt;
    return path->is_string() ? path->as_string() : py_str(*path);
  }
  // A missing part shows as "None", so host "db1" without a port gives "db1:None".
  auto part = [&](std::string_view key) {
    const Value* v = detail(connection_details, key);
    return v ? (v->is_string() ? v->as_string() : py_str(*v)) : std::string("None");
  };
  return part("host") + ":" + part("port");
}

bool DatabaseConnection::test_connection(const StopCheck& /*stop_check*/) {
  // Both lists start empty, so they describe this test alone. As warnings is now set,
  // create_engine also refreshes the proxy note in it.
  errors = std::vector<std::string>{};
  warnings = std::vector<std::string>{};
  logger.info("Testing connection to " + name + "...");
  try {
    // Rebuilds the engine so that the test uses the details as they stand now, not those of an
    // earlier engine.
    create_engine();
    std::shared_ptr<Engine> e = engine();
    if (!e) {
      valid = false;
      errors->push_back("No database engine was found.");
      return false;
    }
    // Getting a session is the whole test; no statement is run on it here.
    Engine::Lease lease = e->connect();
    valid = true;
    lease.release();
  } catch (const ExecutionCancelled&) {
    // Handled before the general case, so a stop leaves as an exception and is not listed as a
    // connection error.
    throw;
  } catch (const std::exception& e) {
    logger.info(stack_trace());
    std::string message = masked(e.what());
    if (ProxyPtr p = proxy()) message += " (proxy configured: " + p->name + ")";
    logger.error(message);
    errors->push_back(message);
    valid = false;
  }
  return valid.value_or(false);
}

// --- tables -----------------------------------------------------------------

std::unique_ptr<Field> DatabaseConnection::convert_db_to_vx_field(const ColumnInfo& db_field) {
  // A working copy that the next lines adjust; db_field.kind keeps the column's own kind for the
  // length rule and the log.
  ColumnKind kind = db_field.kind;
  if (kind == ColumnKind::Unknown) {
    logger.warning("Could not determine the value type of field '" + db_field.name + "' (" + db_field.type_text +
                   "); assuming text.");
    kind = ColumnKind::Text;
  }
  if (kind == ColumnKind::Uuid) kind = ColumnKind::Text;
  // The type text overrules the reported kind here: a column of type "BIT" becomes a Boolean
  // field.
  if (db_field.type_text == "BIT") kind = ColumnKind::Boolean;

  auto make = [&](FieldKindId id) {
    auto f = FieldTypes::kind(id).make();
    f->name = db_field.name;
    // What the table takes on insert: a value it computes itself cannot be
    // given, and a NOT NULL column it does not fill must be.
    f->creatable = !db_field.generated;
    f->required_on_create = !db_field.nullable && !db_field.filled_on_insert && !db_field.generated;
    if (id == FieldKindId::String) {
      // Goes by the column's own kind, so a UUID or unknown column read as text gets no limit,
      // while a text column of length 50 gets 50.
      const bool bounded = db_field.kind == ColumnKind::Text || db_field.kind == ColumnKind::Bytes;
      static_cast<StringField&>(*f).set_max_length(bounded && db_field.length
                                                       ? std::optional<std::int64_t>(*db_field.length)
                                                       : std::nullopt);
    }
    // Runs last, once the name, the flags and the length are in place.
    f->post_init();
    return f;
  };
  // A JSON or binary column reads as a String field; the field notes what
  // its column holds (kept with the cached tables), so a table created from
  // it gets a JSON or binary column again where the target kind has one.
  auto noted = [&](std::unique_ptr<Field> f, const char* held) {
    f->context.set(Value(std::string(kDatabaseValueType)), Value(std::string(held)));
    return f;
  };
  switch (kind) {
    case ColumnKind::Bytes:
      return noted(make(FieldKindId::String), kBytesValue);
    case ColumnKind::Text:
      return make(FieldKindId::String);
    case ColumnKind::Boolean:
      return make(FieldKindId::Boolean);
    case ColumnKind::Integer:
      return make(FieldKindId::Integer);
    case ColumnKind::Float:
    case ColumnKind::Decimal:
      return make(FieldKindId::Numeric);
    case ColumnKind::DateTime:
      return make(FieldKindId::DateTime);
    case ColumnKind::Date:
      return make(FieldKindId::Date);
    case ColumnKind::Time:
      return make(FieldKindId::Time);
    case ColumnKind::Interval:
      return make(FieldKindId::Duration);
    default:
      break;
  }
  // JSON columns reach this point too, so the warning is logged for them before they get their
  // note.
  logger.warning("The value type " + std::string(column_kind_python_name(db_field.kind)) + " of field '" +
                 db_field.name + "' (" + db_field.type_text +
                 ") matches no field kind; a string field is used as fallback.");
  if (kind == ColumnKind::Json) return noted(make(FieldKindId::String), kJsonValue);
  // An array of JSON documents reads as a list of documents: it is one JSON
  // array document, kept whole in a JSON column, where text would hold only
  // its items' display forms joined by commas.
  if (kind == ColumnKind::Array && (db_field.type_text == "JSONB[]" || db_field.type_text == "JSON[]")) {
    return noted(make(FieldKindId::String), kJsonValue);
  }
  return make(FieldKindId::String);
}

void DatabaseConnection::fetch_tables(bool force_refresh) {
  if (!force_refresh) {
    // Tables are looked for in three places: the list in memory, the cache, and then the database.
    // A forced refresh goes straight to the database.
    if (tables()) return;
    fetch_tables_base(false);
    if (tables_loaded()) {
      logger.debug("Loaded tables from cache for connection '" + name + "'...");
      return;
    }
  }
  logger.info("Fetching table metadata for " +
              (db_type ? database_type_repr(*db_type) : std::string("None")) + ".");
  std::vector<TableInfo> reflected;
  {
    std::lock_guard lock(mutex_);
    metadata_.clear();
    Session& s = schema_session();
    reflected = s.reflect_tables();
    // Ends the transaction that reflection opened. Where the data session was used instead, it is
    // left open, since it may hold a run's writes.
    if (schema_ && s.in_transaction()) s.commit();
    for (const auto& t : reflected) metadata_[t.name] = std::make_shared<const TableInfo>(t);
  }
  TableMap result;
  // The old list goes before the new one is built, so tables that no longer exist cannot linger in
  // it.
  set_tables(TableMap{});
  for (const auto& info : reflected) {
    auto table = std::make_shared<Table>(info.name);
    for (const auto& column : info.columns) {
      try {
        auto field = convert_db_to_vx_field(column);
        // PostgreSQL's intervals are read as its text of their months, days
        // and time of day; a table created from them keeps that text.
        if (column.kind == ColumnKind::Interval &&
            (db_type == DatabaseType::POSTGRESQL || db_type == DatabaseType::COCKROACHDB)) {
          field->context.set(Value(std::string(kDatabaseValueType)), Value(std::string(kIntervalValue)));
        }
        table->fields.add(std::move(field));
      } catch (const ValueError& e) {
        logger.error("Could not read field " + info.name + "." + column.name + " on " + name + ": " + e.what() +
                     ".");
        logger.info(stack_trace());
      }
    }
    // A listed table needs exactly one key column that became a field. With no key, a key of two
    // columns, or a key whose field failed above, the table is left out of the list, though its
    // reflection stays in metadata_.
    if (info.primary_key.empty()) {
      logger.warning("Table '" + info.name + "' does not have a primary key, skipping.");
      continue;
    }
    if (info.primary_key.size() > 1) {
      logger.warning("Table '" + info.name + "' has multiple primary keys, skipping.");
      continue;
    }
    if (!table->fields.contains(info.primary_key.front())) {
      logger.warning("Table '" + info.name + "' has no readable primary key field, skipping.");
      continue;
    }
    table->adaptor_id = adaptor ? std::optional<std::string>(adaptor->id) : std::optional<std::string>("database");
    table->connection_id = id;
    table->primary_key_field_name = info.primary_key.front();
    result.emplace_back(info.name, std::move(table));
    // Published after each table, so a reader sees the list grow during a long conversion. The
    // call after the loop hands over the final list.
    set_tables(result);
  }
  set_tables(std::move(result));
  save_cache();
}

std::shared_ptr<const TableInfo> DatabaseConnection::get_sqlalchemy_table(const Table& table) {
  std::lock_guard lock(mutex_);
  // A known table needs no open session. The shared pointer also keeps the description valid for
  // its holder after metadata_ is cleared.
  if (auto it = metadata_.find(table.name); it != metadata_.end()) return it->second;
  Session& s = schema_session();
  std::optional<TableInfo> info = s.reflect_table(table.name);
  if (schema_ && s.in_transaction()) s.commit();
  // Thrown before anything is stored, so a missing table is looked up again on the next call.
  if (!info) throw KeyError("Table '" + table.name + "' does not exist in database connection '" + name + "'.");
  auto shared = std::make_shared<const TableInfo>(std::move(*info));
  metadata_[table.name] = shared;
  return shared;
}

TableRelationships DatabaseConnection::discover_relationships(const std::string& table_name, bool force_refresh) {
  if (!force_refresh) {
    // An empty cache, or one without this table, is no answer: the search goes on in the database.
    if (auto cached = load_relationships_from_cache(); cached && !cached->empty()) {
      for (auto& [key, rel] : *cached) {
        if (key == table_name) {
          logger.debug("Loaded relationships for table '" + table_name + "' from cache for connection '" + name +
                       "'");
          return rel;
        }
      }
    }
  }
  logger.info("Discovering relationships for table '" + table_name + "' via database FK introspection...");
  if (!tables_loaded()) fetch_tables();
  bool known = false;
  if (auto t = tables()) {
    known = std::any_of(t->begin(), t->end(), [&](const auto& entry) { return entry.first == table_name; });
  }
  if (!known) throw ValueError("Table '" + table_name + "' not found in connection '" + name + "'");

  TableRelationships result;
  result.table_name = table_name;
  bool found = false;
  {
    // Tables loaded from the metadata cache come without their reflected
    // constraints: read them now, or every foreign key would go unseen.
    const std::size_t listed = tables() ? tables()->size() : 0;
    std::lock_guard lock(mutex_);
    // Incoming keys are found by scanning the other tables, so having this table alone is not
    // enough. With 12 tables listed and 1 reflected through get_sqlalchemy_table, keys from the
    // other 11 would be missed; all are read again.
    if (metadata_.find(table_name) == metadata_.end() || metadata_.size() < listed) {
      Session& s = schema_session();
      std::vector<TableInfo> reflected = s.reflect_tables();
      if (schema_ && s.in_transaction()) s.commit();
      for (auto& t : reflected) {
        std::string key = t.name;
        metadata_[key] = std::make_shared<const TableInfo>(std::move(t));
      }
    }
    if (auto own = metadata_.find(table_name); own != metadata_.end()) {
      for (const auto& fk : own->second->foreign_keys) {
        // A foreign key of several columns gives one entry per column, so a key over two columns
        // adds two outgoing entries.
        for (const auto& column : fk.columns) {
          found = true;
          result.add_outgoing(column, fk.referred_table, "one-to-one");
        }
      }
      for (const auto& [other_name, other] : metadata_) {
        // A table that refers to itself is already covered by its outgoing entries and is not
        // listed as incoming as well.
        if (other_name == table_name) continue;
        for (const auto& fk : other->foreign_keys) {
          if (fk.referred_table != table_name) continue;
          for (const auto& column : fk.columns) {
            found = true;
            result.add_incoming(other_name, column, "one-to-one");
          }
        }
      }
    }
  }
  if (!found) {
    logger.info("No FK constraints found for table '" + table_name + "', falling back to field scanning...");
    // Reached when the constraints gave nothing in either direction; the scan's result replaces
    // the empty one entirely.
    result = discover_via_field_scan(table_name);
  }
  // Stored whichever way the result was found, for later calls that do not force a refresh.
  store_discovered_relationships(table_name, result);
  logger.info("Discovered " + std::to_string(result.outgoing.size()) + " outgoing and " +
              std::to_string(result.incoming.size()) + " incoming relationships for table '" + table_name + "'");
  return result;
}

// The factory makes a bare connection without an engine; its fields are filled in afterwards.
void register_database_connection_kind() {
  register_connection_kind("DatabaseConnection", [] { return std::make_shared<DatabaseConnection>(); });
}

}  // namespace vx::adaptors::database
