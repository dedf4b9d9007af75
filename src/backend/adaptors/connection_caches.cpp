// A connection's table metadata cache (cache.json) and relationship cache
// (relationships.json), and the lookups over them.
#include <filesystem>

#include "backend/adaptors/connection.hpp"
#include "backend/core/json.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/local_time.hpp"
#include "backend/data_model/table_union.hpp"
#include "backend/logging/csv_logging.hpp"

namespace vx::adaptors {

namespace {

// Both caches are written with these options. Indented output with non-ASCII text kept as it is
// makes the files readable, and save_cache compares its text with the file byte for byte, so a
// change here makes existing caches count as changed.
json::WriteOptions file_options() {
  json::WriteOptions options;
  options.indent = model::kFileIndent;
  options.ensure_ascii = false;
  return options;
}

// The content of cache.json: {"tables": {key: the table's cache form}}.
TableMap read_table_cache(const std::filesystem::path& path) {
  // A file that is not valid JSON throws here, before any shape check. The checks below run from
  // the outside in, so the error names the outermost part that is wrong.
  const Value parsed = json::parse_file(path);
  const Value* tables = parsed.is_map() ? parsed.as_map().find("tables") : nullptr;
  if (!parsed.is_map()) {
    throw model::ModelValidationError(
        "TableCache", {model::Issue{{}, "Input should be a valid dictionary or instance of TableCache", "model_type"}});
  }
  if (!tables) throw model::ModelValidationError("TableCache", {model::Issue{{"tables"}, "Field required", "missing"}});
  if (!tables->is_map()) {
    throw model::ModelValidationError("TableCache",
                                      {model::Issue{{"tables"}, "Input should be a valid dictionary", "dict_type"}});
  }
  TableMap out;
  // Entries are appended in file order. One entry that cannot be read throws and rejects the whole
  // cache, so callers get all tables or none.
  for (const auto& [key, item] : tables->as_map()) {
    if (!key.is_string()) throw TypeError("table cache keys must be texts");
    out.emplace_back(key.as_string(), read_table_annotated(item));
  }
  return out;
}

}  // namespace

// --- tables -----------------------------------------------------------------

std::optional<TableMap> Connection::tables() const {
  // The map is copied under the lock, so callers can walk it without holding cache_mutex_. The
  // copy still points to the same Table objects, so a change made through a table is seen by every
  // holder.
  std::lock_guard lock(cache_mutex_);
  return tables_;
}

void Connection::set_tables(std::optional<TableMap> tables) {
  std::lock_guard lock(cache_mutex_);
  tables_ = std::move(tables);
}

// An empty map counts as not loaded, although tables() returns a value for it.
bool Connection::tables_loaded() const {
  std::lock_guard lock(cache_mutex_);
  return tables_ && !tables_->empty();
}

// With force_refresh or the cache turned off this does nothing and leaves the tables in memory as
// they are.
void Connection::fetch_tables_base(bool force_refresh) {
  if (force_refresh || !metadata_cache_enabled) return;
  load_tables_from_cache();
}

// A missing file leaves the current tables untouched, while a file that fails to load clears them,
// so tables_loaded() then answers false.
void Connection::load_tables_from_cache() {
  const auto path = cache_filepath();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;
  try {
    TableMap loaded = read_table_cache(path);
    const std::optional<std::string> adaptor_link = adaptor ? std::optional<std::string>(adaptor->id) : std::nullopt;
    // The connection and adaptor ids are set from this connection, whatever the file holds, and
    // before set_tables, so no other thread sees a loaded table without them.
    for (auto& [key, table] : loaded) {
      table->connection_id = id;
      table->adaptor_id = adaptor_link;
    }
    set_tables(std::move(loaded));
  } catch (const Error& e) {
    logger.error(std::string("Failed to load tables from cache: ") + e.what());
    set_tables(std::nullopt);
  } catch (const std::filesystem::filesystem_error& e) {
    logger.error(std::string("Failed to load tables from cache: ") + e.what());
    set_tables(std::nullopt);
  }
}

void Connection::save_cache() {
  if (!metadata_cache_enabled) return;
  std::filesystem::create_directories(directory());
  // Working on a snapshot keeps the lock short: the JSON is built and written without it. No
  // tables (nullopt) writes nothing, but an empty map is written as an empty "tables" object.
  const auto snapshot = tables();
  if (!snapshot) return;
  Value tables_json = Value::map();
  for (const auto& [key, table] : *snapshot) tables_json.as_map().set(Value(key), table->cache_obj());
  Value cache = Value::map();
  cache.as_map().set(Value("tables"), tables_json);
  const std::string text = json::dump(cache, file_options());
  // Every explorer request completes its table and saves: a cache that
  // would not change is left alone rather than rewritten (and synced) each
  // time.
  const auto path = cache_filepath();
  std::error_code ec;
  // The size is compared first because it is cheap. If the new text has 5000 bytes and the file
  // 4990, the file is not read at all; only equal sizes lead to a full comparison. A missing file
  // sets ec and goes on to the write.
  if (std::filesystem::file_size(path, ec) == text.size() && !ec) {
    try {
      if (read_text_file(path) == text) return;
    } catch (const std::exception&) {
      // Unreadable: written anew below.
    }
  }
  json::write_file_atomic(path, text);
}

void Connection::delete_cache() {
  const auto path = cache_filepath();
  if (std::filesystem::exists(path)) std::filesystem::remove(path);
  {
    // The lock covers only the reset in memory and is released before the relationship file is
    // deleted.
    std::lock_guard lock(cache_mutex_);
    tables_.reset();
    relationships_.reset();
  }
  delete_relationships_cache();
}

// Returns the first match in map order, comparing each table's name and then its id; the map key
// is not looked at. It throws when nothing matches and also when no tables are loaded.
std::shared_ptr<Table> Connection::get_table_by_name(const std::string& name_or_id) {
  const auto snapshot = tables();
  if (snapshot) {
    for (const auto& [key, table] : *snapshot) {
      if (table->name == name_or_id || (table->id && *table->id == name_or_id)) return table;
    }
  }
  throw Error("No table with name or id '" + name_or_id + "' in connection '" + name + "'.");
}

// --- relationships ----------------------------------------------------------

void Connection::save_relationships_cache(const RelationshipMap& relationships) {
  if (!metadata_cache_enabled) return;
  std::filesystem::create_directories(directory());
  RelationshipCache cache;
  // The time is stored as text and is read back for the log line in load_relationships_from_cache.
  cache.updated_at = py_isoformat(local_now());
  cache.relationships = relationships;
  json::write_file_atomic(relationships_cache_filepath(), json::dump(cache.to_json(), file_options()));
  logger.info("Saved relationship cache for connection '" + name + "' with " + std::to_string(relationships.size()) +
              " tables");
}

// A missing file and an unreadable one both give nullopt, and the second is also logged. Callers
// here treat either as an empty map, so a damaged cache does not stop them.
std::optional<RelationshipMap> Connection::load_relationships_from_cache() {
  const auto path = relationships_cache_filepath();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  try {
    RelationshipCache cache = RelationshipCache::from_json(json::parse_file(path));
    logger.info("Loaded relationship cache for connection '" + name + "' (updated: " + cache.updated_at +
                ", tables: " + std::to_string(cache.relationships.size()) + ")");
    // The explicit move is needed because a member of a local object is not moved on return by
    // itself; without it the whole map would be copied.
    return std::move(cache.relationships);
  } catch (const std::exception& e) {
    logger.error("Failed to load relationships from cache for connection '" + name + "': " + e.what());
    return std::nullopt;
  }
}

void Connection::delete_relationships_cache() {
  const auto path = relationships_cache_filepath();
  if (!std::filesystem::exists(path)) return;
  std::filesystem::remove(path);
  logger.info("Deleted relationship cache for connection '" + name + "'");
}

void Connection::store_discovered_relationships(const std::string& table_name,
                                                const TableRelationships& relationships) {
  if (!metadata_cache_enabled) return;
  // Discoveries of several tables may run at once: the read, merge and save
  // are one step, so none loses another's entry.
  std::lock_guard file_lock(relationships_file_mutex_);
  RelationshipMap merged = load_relationships_from_cache().value_or(RelationshipMap{});
  // Replaces the table's entry as a whole or appends a new one. With entries A and B, storing B
  // overwrites B in place, and storing C gives A, B, C.
  const auto put = [&](RelationshipMap& map) {
    for (auto& [key, rel] : map) {
      if (key == table_name) {
        rel = relationships;
        return;
      }
    }
    map.emplace_back(table_name, relationships);
  };
  put(merged);
  save_relationships_cache(merged);
  // A loaded map follows the file, so readers see the discovery at once.
  std::lock_guard lock(cache_mutex_);
  // When no map is loaded it stays that way, and the next loaded_relationships() reads the file
  // just saved. Here cache_mutex_ is taken while relationships_file_mutex_ is held, so other code
  // must not take the two in the opposite order.
  if (relationships_) put(*relationships_);
}

// Reads the file on first use and then answers from memory with a copy. When there is nothing to
// load, an empty map is kept, so the file is not tried again until the map is reset.
RelationshipMap Connection::loaded_relationships() {
  std::unique_lock lock(cache_mutex_);
  if (!relationships_) {
    // The lock is dropped while the file is read, so other users of the caches do not wait on the
    // disk. Another thread may fill the map meanwhile, hence the second check, which keeps the map
    // already there.
    lock.unlock();
    auto loaded = load_relationships_from_cache();
    lock.lock();
    if (!relationships_) relationships_ = loaded ? std::move(*loaded) : RelationshipMap{};
  }
  return *relationships_;
}

// Drops only the map in memory; the file stays, and the next lookup reads it again.
void Connection::forget_relationships() {
  std::lock_guard lock(cache_mutex_);
  relationships_.reset();
}

std::optional<TableRelationships> Connection::get_table_relationships(const std::string& table_name) {
  // loaded_relationships() returns a copy that lives as long as the loop, so moving an entry out
  // of it does not touch the shared map.
  for (auto& [key, rel] : loaded_relationships()) {
    if (key == table_name) return std::move(rel);
  }
  return std::nullopt;
}

}  // namespace vx::adaptors
