#include "api/services/connections.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "api/globals.hpp"
#include "api/http/http.hpp"
#include "api/services/adaptors.hpp"
#include "api/services/proxies.hpp"
#include "api/validation.hpp"
#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/table.hpp"
#include "backend/adaptors/csv/connection.hpp"
#include "backend/adaptors/database/connection.hpp"
#include "backend/adaptors/database/database_types.hpp"
#include "backend/core/helpers.hpp"
#include "backend/core/json.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/unicode_text.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/logging/secret_masking.hpp"
#include "backend/logging/stack_trace.hpp"
#include "backend/util/utils.hpp"
#include "settings/settings.hpp"

namespace vx::api {
namespace fs = std::filesystem;
using adaptors::CONNECTIONS;
using adaptors::Connection;
using adaptors::ConnectionPtr;
using schemas::ConnectionLight;
using schemas::InvalidConnectionLight;

namespace {

std::optional<std::string> text_member(const ValueMap& m, std::string_view key) {
  const Value* v = m.find(key);
  if (v && v->is_string()) return v->as_string();
  return std::nullopt;
}

// The fields of a failed entry that a parsed connection.json gives (cases A
// and B): its id, name, adaptor id and adaptor name.
InvalidConnectionLight entry_from_stored(const Value& stored, const std::string& folder_name,
                                         const fs::path& source) {
  if (!stored.is_map()) throw TypeError("A stored connection must be a JSON object.");
  const ValueMap& m = stored.as_map();
  InvalidConnectionLight entry;
  // Without an id of its own the entry goes by its folder's name, which the
  // delete route takes.
  entry.id = text_member(m, "id");
  if (!entry.id || entry.id->empty()) entry.id = folder_name;
  if (const Value* n = m.find("name")) {
    if (!n->is_string()) throw TypeError("name: Input should be a valid string");
    entry.name = n->as_string();
  } else {
    entry.name = folder_name;
  }
  if (const Value* a = m.find("adaptor_id")) {
    if (!a->is_string()) throw TypeError("adaptor_id: Input should be a valid string");
    entry.adaptor_id = a->as_string();
  }
  entry.adaptor_name = text_member(m, "adaptor_name");
  entry.source_file = source.string();
  return entry;
}

InvalidConnectionLight plain_entry(const std::string& name, std::string error, const fs::path& source) {
  InvalidConnectionLight entry;
  entry.id = name;
  entry.name = name;
  entry.errors = {std::move(error)};
  entry.source_file = source.string();
  return entry;
}

bool is_rest(const Connection& c) { return c.type() == "APIConnection"; }

adaptors::database::DatabaseConnection* as_database(Connection& c) {
  return dynamic_cast<adaptors::database::DatabaseConnection*>(&c);
}

void dispose_engine(Connection& c) {
  if (auto* db = as_database(c)) {
    if (auto engine = db->engine()) engine->dispose();
  }
}

// Every secret a connection holds: its credential values (whole connection
// strings among them), and the passwords inside any connection string or
// URL among its details, in every form the drivers take.
void collect_secrets(const ValueMap& details, std::vector<std::string>& out) {
  for (const auto& [key, value] : details) {
    if (key.is_string() && key.as_string() == "connection_string" && value.is_string()) {
      out.push_back(value.as_string());
    }
  }
  for (auto& s : connection_secrets(details)) out.push_back(std::move(s));
}

std::string stat_modified_text(const struct stat& st) {
  std::tm local{};
  const std::time_t seconds = st.st_mtim.tv_sec;
  ::localtime_r(&seconds, &local);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string out = buf;
  const long micros = st.st_mtim.tv_nsec / 1000;
  if (micros != 0) {
    std::snprintf(buf, sizeof buf, ".%06ld", micros);
    out += buf;
  }
  return out;
}

schemas::CSVFileInfo file_info(const fs::path& path, std::string name) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw OSError("Could not read the status of " + path.string());
  return schemas::CSVFileInfo{std::move(name), static_cast<std::int64_t>(st.st_size), stat_modified_text(st)};
}

// Letters and numbers of any script, ".", "_", "-" and space stay; every
// other character becomes "_".
std::string clean_upload_name(std::string_view name) { return unicode::replace_unsafe_name_characters(name); }

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

void forget_tables(Connection& c) {
  c.set_tables(std::nullopt);
  c.delete_cache();
}

}  // namespace

// ------------------------------------------------------------- secrets

// The one rule of the logs and messages, so an answer hides what a log
// line hides and shows what it shows.
bool ConnectionService::is_credential_key(std::string_view key) { return vx::is_credential_key(key); }

Value ConnectionService::mask_details(const ValueMap& details, const Connection* owner) {
  const auto* rest = dynamic_cast<const adaptors::api::APIConnection*>(owner);
  Value out = Value::map();
  for (const auto& [key, value] : details) {
    const bool empty = value.is_none() || (value.is_string() && value.as_string().empty());
    const bool secret = key.is_string() && (is_credential_key(key.as_string()) ||
                                            (rest != nullptr && rest->is_secret_detail(key.as_string())));
    if (secret && !empty) {
      out.as_map().set(key, Value(kMask));
    } else if (value.is_string()) {
      out.as_map().set(key, Value(mask_url_password(value.as_string())));
    } else {
      out.as_map().set(key, value);
    }
  }
  return out;
}

std::string ConnectionService::scrub(std::string text, const ValueMap* extra) {
  std::vector<std::string> secrets;
  for (const auto& c : CONNECTIONS.snapshot()) {
    collect_secrets(c->connection_details, secrets);
    // A REST connection also holds the tokens its authentication fetched.
    if (const auto* rest = dynamic_cast<const adaptors::api::APIConnection*>(c.get())) {
      for (auto& held : rest->credentials().values()) secrets.push_back(std::move(held));
    }
  }
  if (extra) collect_secrets(*extra, secrets);
  return mask_secrets(std::move(text), std::move(secrets), kMask);
}

std::mutex& ConnectionService::mutex() {
  static std::mutex m;
  return m;
}

// ------------------------------------------------------------- light model

ConnectionLight ConnectionService::lighten(const Connection& c) {
  ConnectionLight light;
  light.type = std::string(c.type());
  light.id = c.id;
  light.name = c.name;
  light.server = c.server().value_or("");
  light.adaptor_id = c.adaptor ? c.adaptor->id : c.adaptor_id;
  light.adaptor_name = c.adaptor ? c.adaptor->name : "";
  light.connection_details = mask_details(c.connection_details, &c);
  light.max_threads = c.max_threads;
  light.proxy_id = c.proxy_id;
  light.metadata_cache_enabled = c.metadata_cache_enabled;
  light.small_table_max_records = c.small_table_max_records;
  light.table_count = c.table_count();
  light.supports_create_tables = c.supports_create_tables();
  light.valid = c.valid;
  // Test messages may quote what the user typed; they leave masked.
  auto scrubbed = [&](const std::optional<std::vector<std::string>>& list) {
    if (!list) return list;
    std::vector<std::string> out;
    for (const auto& s : *list) out.push_back(scrub(s, &c.connection_details));
    return std::optional<std::vector<std::string>>(std::move(out));
  };
  light.errors = scrubbed(c.errors);
  light.warnings = scrubbed(c.warnings);
  // A listing read from files written before the note existed shows it too.
  const auto* db = dynamic_cast<const adaptors::database::DatabaseConnection*>(&c);
  if (db && c.proxy_id && !c.proxy_id->empty()) {
    light.warnings = scrubbed(db->warnings_with_proxy_note());
  }
  light.is_production = c.is_production;
  light.redirect_localhost = c.redirect_localhost;
  if (is_rest(c)) {
    const Value full = c.to_json();
    auto member = [&](std::string_view key) -> const Value* { return full.as_map().find(key); };
    if (const Value* v = member("adaptor_version"); v && v->is_int()) light.adaptor_version = v->as_int();
    if (const Value* v = member("verify_ssl"); v && v->is_bool()) light.verify_ssl = v->as_bool();
    if (const Value* v = member("default_timeout_seconds"); v && v->is_int()) {
      light.default_timeout_seconds = v->as_int();
    }
    if (const Value* v = member("auth_scheme_id"); v && v->is_string()) light.auth_scheme_id = v->as_string();
  }
  if (const auto* db = dynamic_cast<const adaptors::database::DatabaseConnection*>(&c)) {
    if (db->db_type) light.db_type = std::string(adaptors::database::database_key(*db->db_type));
    light.db_driver = db->db_driver;
  }
  light.created_at = c.created_at;
  light.updated_at = c.updated_at;
  return light;
}

// ------------------------------------------------------------- loading

ConnectionService::LoadResult ConnectionService::load_connection(const std::string& name, bool quiet) {
  const fs::path root = adaptors::connections_root();
  const fs::path json_path = root / name / "connection.json";
  const fs::path legacy_path = root / (name + ".xml");
  if (fs::is_regular_file(json_path)) {
    try {
      const Value stored = json::parse(read_text_file(json_path));
      if (ConnectionPtr c = Connection::load_from_json(stored)) return {c, std::nullopt};
      InvalidConnectionLight entry = entry_from_stored(stored, name, json_path);
      const std::string adaptor =
          entry.adaptor_name && !entry.adaptor_name->empty() ? *entry.adaptor_name : entry.adaptor_id;
      entry.errors = {"Adaptor '" + adaptor + "' not found"};
      return {nullptr, entry};
    } catch (const std::exception& e) {
      const std::string message = scrub(e.what());
      if (!quiet) {
        logger.error("Failed to load connection '" + name + "' from JSON: " + message);
        logger.info(stack_trace());
      }
      try {
        InvalidConnectionLight entry = entry_from_stored(json::parse(read_text_file(json_path)), name, json_path);
        entry.errors = {message};
        return {nullptr, entry};
      } catch (const std::exception&) {
        return {nullptr, plain_entry(name, message, json_path)};
      }
    }
  }
  if (fs::is_regular_file(legacy_path)) {
    try {
      ConnectionPtr c = Connection::load_from_xml(ADAPTORS.snapshot(), read_text_file(legacy_path));
      if (!c) return {nullptr, plain_entry(name, "Failed to load connection from XML", legacy_path)};
      c->save();
      fs::remove(legacy_path);
      return {c, std::nullopt};
    } catch (const std::exception& e) {
      const std::string message = scrub(e.what());
      logger.error("Failed to load connection '" + name + "' from XML: " + message);
      logger.info(stack_trace());
      return {nullptr, plain_entry(name, message, legacy_path)};
    }
  }
  return {nullptr, std::nullopt};
}

ConnectionService::Listing ConnectionService::all(bool force_fetch, bool check_for_missing) {
  if (ADAPTORS.empty() || force_fetch) (void)AdaptorService::all(force_fetch);
  std::lock_guard lock(mutex());
  // Answered from the registry while it holds connections, with the
  // folders of no connection there read again. An empty one is read from
  // disk again, although something may have read it already (the start
  // reads the connections for its own use): a stored connection that
  // cannot be read is then still listed, with its reason.
  const bool from_registry = !CONNECTIONS.empty() && !force_fetch && !check_for_missing;
  std::vector<ConnectionPtr> connections;
  std::vector<InvalidConnectionLight> invalid;
  std::vector<std::string> known;
  if (!force_fetch) {
    for (const auto& c : CONNECTIONS.snapshot()) known.push_back(c->name);
  }
  const fs::path root = adaptors::connections_root();
  if (fs::exists(root)) {
    for (const auto& entry : fs::directory_iterator(root)) {
      const std::string entry_name = entry.path().filename().string();
      if (entry_name.starts_with(".")) continue;
      // A folder is named exactly like its connection, dots and all; only a
      // legacy file loses its ".xml".
      std::string candidate = entry_name;
      std::error_code ec;
      if (!entry.is_directory(ec) && entry_name.ends_with(".xml")) candidate.resize(candidate.size() - 4);
      if (std::find(known.begin(), known.end(), candidate) != known.end()) continue;
      // A listing answered from the registry reads again, quietly, the
      // folders it holds no connection of: one that cannot be read is never
      // in the registry, and every listing shows it.
      auto [connection, failed] = load_connection(candidate, from_registry);
      // One held already, from a folder named otherwise, is not held twice.
      if (connection && !force_fetch && adaptors::find_loaded_connection(connection->id)) continue;
      if (connection) {
        known.push_back(connection->name);
        connections.push_back(std::move(connection));
      } else if (failed) {
        invalid.push_back(std::move(*failed));
      }
    }
  }
  std::stable_sort(connections.begin(), connections.end(),
                   [](const ConnectionPtr& a, const ConnectionPtr& b) { return a->name < b->name; });
  std::stable_sort(invalid.begin(), invalid.end(),
                   [](const InvalidConnectionLight& a, const InvalidConnectionLight& b) { return a.name < b.name; });
  // A forced listing replaces the registry in one step, so no reader sees
  // it empty half-way.
  if (force_fetch) {
    CONNECTIONS.assign(connections);
  } else {
    CONNECTIONS.append_all(connections);
    CONNECTIONS.mark_loaded();
  }
  logger.debug("Loaded " + std::to_string(connections.size()) + " connections, " + std::to_string(invalid.size()) +
               " invalid");
  std::vector<ConnectionLight> lights;
  for (const auto& c : from_registry ? CONNECTIONS.snapshot() : connections) lights.push_back(lighten(*c));
  return {std::move(lights), std::move(invalid)};
}

void ConnectionService::ensure_loaded() {
  if (!CONNECTIONS.loaded()) (void)all();
}

// ------------------------------------------------------------- names

std::optional<std::string> connection_name_problem(const std::string& name, const Connection* self) {
  if (!is_valid_new_filename(name) || name == "." || name == "..") {
    return "Invalid connection name '" + name + "': it cannot be used as a folder name.";
  }
  for (const auto& c : CONNECTIONS.snapshot()) {
    if (c.get() != self && c->name == name) return "A connection named '" + name + "' already exists.";
  }
  const fs::path root = adaptors::connections_root();
  if (entry_exists(root / name) || entry_exists(root / (name + ".xml"))) {
    return "A connection named '" + name + "' already exists in the connections folder.";
  }
  return std::nullopt;
}

namespace {

void check_plain_name(const std::string& name) {
  if (!is_valid_new_filename(name) || name == "." || name == "..") {
    throw ValueError("Invalid connection name '" + name + "': it cannot be used as a folder name.");
  }
}

// A CSV connection reads its folder and nothing else from its details: the
// files are read in the one layout whatever a "delimiter" or "separator"
// says. Storing such a member would let the user believe it is used, so a
// save or change naming one is refused with every such member named, before
// anything is stored. Stored connections that hold one still load.
void refuse_unused_csv_details(const Value& details) {
  if (!details.is_map()) return;
  std::vector<http::ValidationIssue> issues;
  for (const auto& [key, value] : details.as_map()) {
    if (key.is_string() && key.as_string() == "path") continue;
    issues.push_back({{"body", "connection_details", key.is_string() ? key.as_string() : py_str(key)},
                      "Extra inputs are not permitted",
                      "extra_forbidden"});
  }
  if (!issues.empty()) throw http::ValidationError(std::move(issues));
}

}  // namespace

// ------------------------------------------------------------- create and test

ConnectionPtr ConnectionService::make_connection(const schemas::ConnectionCreate& data) {
  // The adaptor must be loaded before its connection can be made, even
  // when nothing was listed yet.
  if (ADAPTORS.empty()) (void)AdaptorService::all();
  Value dict = model::to_value(data);
  ValueMap& m = dict.as_map();
  if (!data.redirect_localhost) m.erase(Value("redirect_localhost"));
  // A setting left out takes the connection's own default, as a stored
  // file without it does.
  for (const char* unset : {"small_table_max_records", "adaptor_version", "verify_ssl", "default_timeout_seconds"}) {
    if (const Value* v = m.find(unset); v != nullptr && v->is_none()) m.erase(Value(unset));
  }
  m.set(Value("id"), Value(id_generator()));
  if (data.type == "DatabaseConnection" && !data.db_type) throw ValueError("A database connection needs a db_type.");
  if (adaptors::container_mode() && data.type == "CSVConnection") {
    Value& details = *m.find("connection_details");
    if (!details.is_map()) details = Value::map();
    const Value* path = details.as_map().find("path");
    if (!path || path->is_none() || (path->is_string() && path->as_string().empty())) {
      check_plain_name(data.name);
      details.as_map().set(Value("path"), Value((settings().CSV_DATA / data.name).string()));
    }
  }
  ConnectionPtr c = Connection::load_from_json(dict);
  if (!c) throw ValueError("Adaptor with id '" + data.adaptor_id + "' not found.");
  // The loader gives a REST connection its adaptor's version; one the
  // request names is set as an update sets it.
  if (auto* rest = dynamic_cast<adaptors::api::APIConnection*>(c.get()); rest && data.adaptor_version) {
    rest->adaptor_version = *data.adaptor_version;
  }
  return c;
}

schemas::ConnectionTestResponse ConnectionService::test_temporary(const schemas::ConnectionCreate& data,
                                                                  const StopCheck& stop_check) {
  // Registered while it is tested: a first listing meanwhile would take its
  // name for a stored connection's and skip that one.
  ensure_loaded();
  ConnectionPtr c = make_connection(data);
  {
    std::lock_guard lock(mutex());
    CONNECTIONS.append(c);
  }
  auto cleanup = [&] {
    {
      std::lock_guard lock(mutex());
      CONNECTIONS.remove_if([&](const Connection& x) { return &x == c.get(); });
    }
    dispose_engine(*c);
  };
  try {
    c->test_connection(stop_check);
  } catch (...) {
    cleanup();
    throw;
  }
  cleanup();
  schemas::ConnectionTestResponse out;
  out.connection_id = c->id;
  out.success = c->valid.value_or(false);
  const ConnectionLight light = lighten(*c);
  out.errors = light.errors;
  out.warnings = light.warnings;
  return out;
}

ConnectionLight ConnectionService::save(const schemas::ConnectionCreate& data) {
  logger.debug("Saving a new connection: " + data.name);
  if (data.type == "CSVConnection") refuse_unused_csv_details(data.connection_details);
  ensure_loaded();
  ConnectionPtr c;
  {
    std::lock_guard lock(mutex());
    if (auto problem = connection_name_problem(data.name)) throw ValueError(*problem);
    ProxyService::refuse_unknown(data.proxy_id, {"body", "proxy_id"});
    schemas::ConnectionCreate payload = data;
    if (adaptors::container_mode() && payload.type == "CSVConnection") {
      const fs::path folder = settings().CSV_DATA / payload.name;
      fs::create_directories(folder);
      if (!payload.connection_details.is_map()) payload.connection_details = Value::map();
      payload.connection_details.as_map().set(Value("path"), Value(folder.string()));
    }
    c = make_connection(payload);
    c->save();
    CONNECTIONS.append(c);
  }
  c->test_connection();
  return lighten(*c);
}

// ------------------------------------------------------------- one connection

ConnectionService::ConnectionService(const std::optional<std::string>& connection_id) {
  if (!connection_id || connection_id->empty()) return;
  // Until something has listed the connections in this process (after a
  // restart, say) a stored connection would be "not found"; a listing
  // would then show it.
  ensure_loaded();
  connection = adaptors::find_loaded_connection(*connection_id);
  if (!connection) throw ValueError("Connection " + *connection_id + " not found.");
}

ConnectionLight ConnectionService::test(bool force_fetch) {
  Connection& c = *connection;
  if (c.valid && !force_fetch) {
    logger.debug("Connection '" + c.name + " (" + c.id + ")' already tested with result: " +
                 (*c.valid ? "True" : "False"));
  } else {
    c.test_connection(stop_check);
  }
  return lighten(c);
}

namespace {

// What an update changes, kept so a failure can put it back.
struct Snapshot {
  std::string name;
  ValueMap details;
  std::int64_t max_threads;
  bool metadata_cache_enabled;
  std::int64_t small_table_max_records;
  std::optional<std::string> proxy_id;
  bool is_production;
  bool redirect_localhost;
  std::optional<bool> valid;
  std::optional<adaptors::TableMap> tables;
  std::optional<adaptors::database::DatabaseType> db_type;
  std::optional<std::string> db_driver;
  // A REST connection's own stored fields.
  std::int64_t adaptor_version = 0;
  bool verify_ssl = true;
  std::int64_t default_timeout_seconds = 0;
  std::optional<std::string> auth_scheme_id;

  explicit Snapshot(Connection& c)
      : name(c.name),
        details(c.connection_details),
        max_threads(c.max_threads),
        metadata_cache_enabled(c.metadata_cache_enabled),
        small_table_max_records(c.small_table_max_records),
        proxy_id(c.proxy_id),
        is_production(c.is_production),
        redirect_localhost(c.redirect_localhost),
        valid(c.valid),
        tables(c.tables()) {
    if (auto* db = as_database(c)) {
      db_type = db->db_type;
      db_driver = db->db_driver;
    }
    if (auto* rest = dynamic_cast<adaptors::api::APIConnection*>(&c)) {
      adaptor_version = rest->adaptor_version;
      verify_ssl = rest->verify_ssl;
      default_timeout_seconds = rest->default_timeout_seconds;
      auth_scheme_id = rest->auth_scheme_id;
    }
  }
  void restore(Connection& c) const {
    c.name = name;
    c.connection_details = details;
    c.max_threads = max_threads;
    c.metadata_cache_enabled = metadata_cache_enabled;
    c.small_table_max_records = small_table_max_records;
    c.proxy_id = proxy_id;
    c.is_production = is_production;
    c.redirect_localhost = redirect_localhost;
    c.valid = valid;
    c.set_tables(tables);
    if (auto* db = as_database(c)) {
      db->db_type = db_type;
      db->db_driver = db_driver;
    }
    if (auto* rest = dynamic_cast<adaptors::api::APIConnection*>(&c)) {
      rest->adaptor_version = adaptor_version;
      rest->verify_ssl = verify_ssl;
      rest->default_timeout_seconds = default_timeout_seconds;
      rest->auth_scheme_id = auth_scheme_id;
      try {
        rest->apply_authentication();
      } catch (const std::exception&) {
        // The stored scheme bound before; the update's own error is the one reported.
      }
    }
  }
};

}  // namespace

ConnectionPtr ConnectionService::update(const schemas::ConnectionUpdate& payload) {
  Connection& c = *connection;
  logger.debug("Updating connection: " + c.name);
  if (c.type() == "CSVConnection") refuse_unused_csv_details(payload.connection_details);
  std::lock_guard lock(mutex());

  // New details: the mask keeps the stored value; a mask for a key the
  // stored details lack has nothing to keep and is refused, never stored.
  ValueMap details;
  for (const auto& [key, value] : payload.connection_details.as_map()) {
    if (value.is_string() && value.as_string() == kMask) {
      const Value* stored = c.connection_details.find(key);
      if (!stored) {
        throw ValueError("No stored value to keep for '" + py_str(key) + "': enter it again.");
      }
      details.set(key, *stored);
    } else if (const Value* stored = c.connection_details.find(key);
               stored && stored->is_string() && value.is_string() &&
               mask_url_password(stored->as_string()) == value.as_string()) {
      // A URL sent back as it was shown keeps its stored password.
      details.set(key, *stored);
    } else if (auto restored = stored && stored->is_string() && value.is_string()
                                   ? restore_url_password(value.as_string(), stored->as_string())
                                   : std::nullopt) {
      // A URL edited as it was shown (another host, say) still has its
      // password masked: the stored one stands for it.
      details.set(key, Value(std::move(*restored)));
    } else {
      details.set(key, value);
    }
  }
  if (is_rest(c)) {
    // The root is kept as a new connection gets it: without its final "/"
    // every relative endpoint URL would join onto the port or last segment.
    Value given = Value::map();
    given.as_map() = std::move(details);
    details = adaptors::api::rest_connection_details(given);
  }
  const bool name_changed = payload.name != c.name;
  const bool details_changed = !(details == c.connection_details);

  // Everything that can fail is checked before anything changes.
  if (name_changed) {
    if (auto problem = connection_name_problem(payload.name, &c)) throw ValueError(*problem);
  }
  ProxyService::refuse_unknown(payload.proxy_id, {"body", "proxy_id"});
  std::optional<adaptors::database::DatabaseType> db_type;
  auto* db = as_database(c);
  if (db) {
    if (!payload.db_type) throw ValueError("A database connection needs a db_type.");
    db_type = adaptors::database::database_type_from_key(*payload.db_type);
    if (!db_type) throw ValueError("Unknown database type: " + *payload.db_type);
  }

  const Snapshot before(c);
  const fs::path root = adaptors::connections_root();
  std::optional<std::pair<fs::path, fs::path>> moved_data;  // container-mode CSV folder, from -> to
  try {
    if (name_changed && adaptors::container_mode() && c.type() == "CSVConnection") {
      const fs::path from = settings().CSV_DATA / c.name;
      const fs::path to = settings().CSV_DATA / payload.name;
      if (fs::is_directory(from) && !entry_exists(to)) {
        fs::rename(from, to);
        moved_data.emplace(from, to);
        details.set(Value("path"), Value(to.string()));
      }
    }
    c.name = payload.name;
    c.connection_details = details;
    c.max_threads = payload.max_threads;
    c.metadata_cache_enabled = payload.metadata_cache_enabled;
    c.small_table_max_records = payload.small_table_max_records;
    c.proxy_id = payload.proxy_id;
    if (payload.is_production) c.is_production = *payload.is_production;
    if (payload.redirect_localhost) c.redirect_localhost = *payload.redirect_localhost;
    if (db) {
      db->db_type = db_type;
      db->db_driver = payload.db_driver;
      db->create_engine();
    }
    if (auto* rest = dynamic_cast<adaptors::api::APIConnection*>(&c)) {
      // A REST field the update leaves out keeps its stored value.
      if (payload.adaptor_version) rest->adaptor_version = *payload.adaptor_version;
      if (payload.verify_ssl) rest->verify_ssl = *payload.verify_ssl;
      if (payload.default_timeout_seconds) rest->default_timeout_seconds = *payload.default_timeout_seconds;
      if (payload.auth_scheme_id) rest->auth_scheme_id = payload.auth_scheme_id;
      rest->apply_authentication();
    }
    c.valid = std::nullopt;
    const bool drop_caches = !is_rest(c) && details_changed;
    if (drop_caches) c.set_tables(std::nullopt);
    // The new folder is written before the old one goes.
    c.save();
    if (name_changed) {
      std::error_code ec;
      fs::remove_all(root / before.name, ec);
      fs::remove(root / (before.name + ".xml"), ec);
    }
    if (drop_caches) c.delete_cache();
  } catch (...) {
    const std::string new_name = c.name;
    before.restore(c);
    if (name_changed) {
      std::error_code ec;
      if (entry_exists(root / before.name)) fs::remove_all(root / new_name, ec);
    }
    if (moved_data) {
      std::error_code ec;
      fs::rename(moved_data->second, moved_data->first, ec);
    }
    if (db) {
      try {
        db->create_engine();
      } catch (const std::exception&) {
      }
    }
    throw;
  }
  return connection;
}

void ConnectionService::remove() {
  std::lock_guard lock(mutex());
  const Connection* target = connection.get();
  if (!CONNECTIONS.find_first([&](const Connection& c) { return &c == target; })) {
    throw ValueError("Connection " + connection->id + " not found.");
  }
  connection->remove();
  CONNECTIONS.remove_if([&](const Connection& c) { return &c == target; });
  dispose_engine(*connection);
}

bool ConnectionService::remove_unreadable(const std::string& connection_id) {
  ensure_loaded();
  if (adaptors::find_loaded_connection(connection_id)) return false;
  // Read from disk again: such a connection is never in the registry, and
  // the folders may have changed since the last listing.
  const std::vector<InvalidConnectionLight> invalid = all(false, true).second;
  std::lock_guard lock(mutex());
  if (adaptors::find_loaded_connection(connection_id)) return false;
  const auto it = std::find_if(invalid.begin(), invalid.end(), [&](const InvalidConnectionLight& e) {
    return e.id && *e.id == connection_id;
  });
  if (it == invalid.end() || !it->source_file) return false;
  // Only the folder of a stored connection.json lying directly inside the
  // connections folder is the connection's own; errors while removing it
  // are ignored, as for a readable connection. Anything else is left, and
  // the delete then answers as for an id it does not know.
  const fs::path source(*it->source_file);
  const fs::path folder = source.parent_path();
  std::error_code ec;
  // A legacy file lying directly inside the connections folder is its own.
  if (source.extension() == ".xml" && fs::equivalent(folder, adaptors::connections_root(), ec)) {
    fs::remove(source, ec);
    return true;
  }
  if (source.filename() != "connection.json" || !fs::equivalent(folder.parent_path(), adaptors::connections_root(), ec)) {
    return false;
  }
  fs::remove_all(folder, ec);
  return true;
}

// ------------------------------------------------------------- caches

ConnectionLight ConnectionService::load_table_cache() {
  if (!connection) throw ValueError("Connection not found.");
  if (!connection->tables_loaded()) connection->load_tables_from_cache();
  return lighten(*connection);
}

namespace {

bool holds_a_key(const adaptors::TableMap& tables) {
  return std::any_of(tables.begin(), tables.end(), [](const auto& entry) {
    const auto& key = entry.second->primary_key_field_name;
    return key && !key->empty();
  });
}

}  // namespace

void ConnectionService::clear_cache() {
  // A CSV file holds no key: a table's key is the one saved for it, kept
  // nowhere but in the table metadata. Clearing reads the folder again at
  // once and keeps those keys, so no later read or run finds them gone.
  auto* csv = dynamic_cast<adaptors::csv::CSVConnection*>(connection.get());
  std::optional<adaptors::TableMap> saved;
  if (csv != nullptr) {
    if (!csv->tables() || csv->tables()->empty()) csv->load_tables_from_cache();
    if (auto held = csv->tables(); held && holds_a_key(*held)) saved = std::move(held);
  }
  connection->set_tables(std::nullopt);
  connection->delete_cache();
  if (auto* rest = dynamic_cast<adaptors::api::APIConnection*>(connection.get())) rest->clear_in_memory_cache();
  if (!saved) return;
  // A folder that cannot be read leaves the metadata as it was.
  const auto keep_saved = [&] {
    csv->set_tables(saved);
    csv->save_cache();
  };
  csv->set_tables(saved);
  try {
    csv->fetch_tables(true);
  } catch (...) {
    keep_saved();
    throw;
  }
  if (csv->valid == false) keep_saved();
}

Value ConnectionService::get_in_memory_cache_status() {
  Value out = http::array();
  if (auto* rest = dynamic_cast<adaptors::api::APIConnection*>(connection.get())) {
    for (const auto& status : rest->in_memory_cache().get_status()) out.as_list().items.push_back(status.to_json());
  }
  return out;
}

void ConnectionService::clear_in_memory_cache(const std::optional<std::string>& table_name) {
  if (auto* rest = dynamic_cast<adaptors::api::APIConnection*>(connection.get())) rest->clear_in_memory_cache(table_name);
}

Value ConnectionService::fetch_in_memory_table(const std::string& table_name) {
  auto* rest = dynamic_cast<adaptors::api::APIConnection*>(connection.get());
  if (rest == nullptr) throw ValueError("In-memory table fetching is only supported for API connections.");
  if (!rest->tables_loaded()) rest->fetch_tables();
  std::shared_ptr<Table> table;
  for (const auto& [name, t] : rest->tables().value_or(adaptors::TableMap{})) {
    if (name == table_name) {
      table = t;
      break;
    }
  }
  if (!table) throw ValueError("Table '" + table_name + "' not found on connection '" + rest->name + "'.");
  if (!table->fetch_in_memory) {
    throw ValueError("Table '" + table_name +
                     "' is not marked for in-memory fetching. Enable 'Fetch in memory' on this table in the adaptor "
                     "editor first.");
  }
  auto* api_table = dynamic_cast<adaptors::api::APITable*>(table.get());
  if (api_table == nullptr) throw ValueError("Table '" + table_name + "' is not a table of a REST service.");
  api_table->fetch(*rest, true);
  bool cached = false;
  {
    adaptors::api::APIConnection::Entry entry(*rest);
    cached = rest->ensure_in_memory_cache(*api_table);
  }
  if (!cached) {
    throw ValueError("Table '" + table_name + "' exceeds the maximum record limit (" +
                     std::to_string(rest->small_table_max_records) +
                     "). Increase the limit or disable in-memory fetching for this table.");
  }
  const auto status = rest->in_memory_cache().get_table_status(table_name);
  return status ? status->to_json() : Value::map();
}

// ------------------------------------------------------------- CSV files

std::string ConnectionService::require_csv_connection() const {
  if (!connection || connection->type() != "CSVConnection") {
    throw ValueError("This operation is only available for CSV connections");
  }
  return static_cast<const adaptors::csv::CSVConnection&>(*connection).path();
}

void ConnectionService::validate_path_within_directory(const fs::path& file_path, const fs::path& directory) {
  // The operating system would take the name only up to a NUL: "f.csv\0x"
  // would be checked as one file and reach another.
  if (file_path.native().find('\0') != std::string::npos) throw ValueError("Invalid file name");
  const fs::path real_dir = fs::weakly_canonical(fs::absolute(directory));
  const fs::path real_file = fs::weakly_canonical(fs::absolute(file_path));
  // Whole components: "/data/csv2/x" is not inside "/data/csv".
  auto dir_it = real_dir.begin();
  auto file_it = real_file.begin();
  for (; dir_it != real_dir.end(); ++dir_it, ++file_it) {
    if (dir_it->empty()) continue;  // a trailing separator
    if (file_it == real_file.end() || *dir_it != *file_it) throw ValueError("Invalid file name");
  }
  bool below = false;
  for (; file_it != real_file.end(); ++file_it) {
    if (!file_it->empty()) below = true;
  }
  if (!below) throw ValueError("Invalid file name");
}

std::vector<schemas::CSVFileInfo> ConnectionService::list_csv_files() const {
  const fs::path dir = require_csv_connection();
  std::vector<schemas::CSVFileInfo> out;
  if (!fs::is_directory(dir)) return out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    std::error_code ec;
    if (!fs::is_regular_file(entry.path(), ec)) continue;
    if (!unicode::lower(name).ends_with(".csv")) continue;
    out.push_back(file_info(entry.path(), name));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return unicode::lower(a.name) < unicode::lower(b.name);
  });
  return out;
}

std::vector<schemas::CSVFileInfo> ConnectionService::upload_csv_files(const std::vector<http::UploadedFile*>& files) {
  const fs::path dir = require_csv_connection();
  fs::create_directories(dir);
  std::vector<schemas::CSVFileInfo> uploaded;
  for (http::UploadedFile* part : files) {
    if (part->filename().empty()) continue;
    std::string safe_name = clean_upload_name(part->filename());
    if (!unicode::lower(safe_name).ends_with(".csv")) safe_name += ".csv";
    const fs::path target = dir / safe_name;
    validate_path_within_directory(target, dir);
    // A temporary file beside the target, renamed into place, so a failed
    // write never leaves a half file under the real name.
    std::string tmpl = (dir / ".upload-XXXXXX").string();
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) throw OSError("Could not create a file in " + dir.string());
    ::close(fd);
    const fs::path temp = tmpl;
    try {
      fs::copy_file(part->path(), temp, fs::copy_options::overwrite_existing);
      fs::rename(temp, target);
    } catch (...) {
      std::error_code ec;
      fs::remove(temp, ec);
      throw;
    }
    uploaded.push_back(file_info(target, safe_name));
  }
  forget_tables(*connection);
  logger.info("Uploaded " + std::to_string(uploaded.size()) + " CSV file(s) to connection " + connection->id);
  return uploaded;
}

void ConnectionService::delete_csv_file(const std::string& file_name) {
  const fs::path dir = require_csv_connection();
  const fs::path target = dir / file_name;
  validate_path_within_directory(target, dir);
  std::error_code ec;
  if (!fs::is_regular_file(target, ec)) throw FileNotFound("File '" + file_name + "' not found");
  if (!fs::remove(target, ec)) {
    if (ec == std::errc::no_such_file_or_directory || !ec) throw FileNotFound("File '" + file_name + "' not found");
    throw OSError(ec.message());
  }
  forget_tables(*connection);
  logger.info("Deleted CSV file '" + file_name + "' from connection " + connection->id);
}

}  // namespace vx::api
