/*
 * Implements what the connection kinds share: turning a map of field values into a live record,
 * deriving names, paths and a proxy from it, and supplying neutral defaults for the operations a
 * kind may override. Data enters through init(), which decrypts the details if needed, validates
 * through the kind's schema, binds the adaptor and only then calls post_init(). The getters
 * compute their answers anew on each call, and derived_value() reaches them by key. Container mode
 * and the connections root are process-wide settings that scoped override objects replace and
 * later restore.
 */
#include "backend/adaptors/connection.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "backend/adaptors/connection_schema.hpp"
#include "backend/adaptors/folder_name.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/adaptors/unreadable_proxies.hpp"
#include "backend/core/json.hpp"
#include "backend/core/pytext.hpp"
#include "backend/logging/csv_logging.hpp"
#include "encryption/aes.hpp"
#include "settings/settings.hpp"

namespace vx::adaptors {

namespace {

// -1: follow the settings; 0 or 1: a test's choice.
std::atomic<int> g_container_override{-1};

// Guards g_root_override. A path cannot be read or replaced atomically, unlike the integer above,
// so readers copy it out under this lock.
std::mutex g_root_mutex;
std::optional<std::filesystem::path> g_root_override;

constexpr std::string_view kDefaultHostAlias = "host.docker.internal";

// Bytes from 0x80 up count as word characters, so a UTF-8 letter touching "localhost" makes it
// part of a longer word and it is left alone.
bool word_char(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80; }

// Folds only ASCII letters, so the result does not depend on the process locale.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

// --- container mode and the host alias -----------------------------------

bool container_mode() {
  // A forced value is answered without consulting the settings. The answer is current on each
  // call, while a Connection stores it once in redirect_localhost when built, so a later override
  // does not alter existing records.
  const int forced = g_container_override.load();
  if (forced >= 0) return forced == 1;
  return settings().IS_DOCKER;
}

// The exchange sets the new mode and fetches the old one in a single step. Nested overrides
// restore correctly when they end in reverse order, as scoped objects do.
ContainerModeOverride::ContainerModeOverride(bool on) : previous_(g_container_override.exchange(on ? 1 : 0)) {}
ContainerModeOverride::~ContainerModeOverride() { g_container_override.store(previous_); }

std::string resolve_localhost(std::string_view value, bool in_container, std::string_view alias) {
  if (!in_container) return std::string(value);
  std::string out;
  std::size_t i = 0;
  while (i < value.size()) {
    bool replaced = false;
    // The boundary test looks at the input, not at `out`, so an alias just written cannot affect
    // the next match.
    if (i == 0 || !word_char(static_cast<unsigned char>(value[i - 1]))) {
      for (std::string_view word : {std::string_view("localhost"), std::string_view("127.0.0.1")}) {
        if (i + word.size() > value.size() || !ieq(value.substr(i, word.size()), word)) continue;
        const std::size_t after = i + word.size();
        if (after < value.size() && word_char(static_cast<unsigned char>(value[after]))) continue;
        out += alias;
        // Continues behind the matched word. The alias itself is never scanned, so one that
        // contains "localhost" is not replaced again.
        i = after;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += value[i++];
  }
  return out;
}

std::string resolve_localhost(std::string_view value) {
  const char* alias = std::getenv("VX_CONTAINER_HOST_ALIAS");
  // A variable that is set but empty counts as unset and gives the default alias.
  return resolve_localhost(value, container_mode(), alias && *alias ? std::string_view(alias) : kDefaultHostAlias);
}

// --- the connections root -------------------------------------------------

std::filesystem::path connections_root() {
  {
    // The lock covers only the override and is released before the settings are asked.
    std::lock_guard lock(g_root_mutex);
    if (g_root_override) return *g_root_override;
  }
  return settings().CONNECTIONS;
}

ConnectionsRootOverride::ConnectionsRootOverride(std::filesystem::path root) {
  std::lock_guard lock(g_root_mutex);
  // Saving the old root and installing the new one happen under one lock, so no other thread can
  // change the root in between.
  previous_ = g_root_override;
  g_root_override = std::move(root);
}

ConnectionsRootOverride::~ConnectionsRootOverride() {
  std::lock_guard lock(g_root_mutex);
  g_root_override = previous_;
}

// --- schema helpers -------------------------------------------------------

std::optional<model::CheckFailure> connection_name_check(const Value& v) {
  // Nothing returned means no failure. A value that is not text passes, since this check judges
  // only whether a text can serve as a folder name.
  if (!v.is_string()) return std::nullopt;
  if (auto problem = folder_name_problem(v.as_string())) {
    return model::CheckFailure{"Value error, " + *problem, "value_error"};
  }
  return std::nullopt;
}

// Reports the first offending entry only. Texts, integers and booleans pass; a null, a fraction, a
// list or a nested map is refused with its key in the message.
std::optional<model::CheckFailure> connection_details_check(const Value& v) {
  if (!v.is_map()) return std::nullopt;
  for (const auto& [key, item] : v.as_map()) {
    if (!key.is_string()) return model::CheckFailure{"Input should be a valid string", "string_type"};
    if (!(item.is_string() || item.is_int() || item.is_bool())) {
      return model::CheckFailure{"Input should be a valid string or integer at '" + key.as_string() + "'",
                                 "string_type"};
    }
  }
  return std::nullopt;
}

// An absent optional becomes a null Value, whereas an unknown key throws KeyError. A new derived
// entry therefore needs a branch here. The path entries can throw too, because they check the
// connection's name.
Value derived_value(const Connection& c, std::string_view key) {
  if (key == "encrypted_connection_details") return Value(c.encrypted_connection_details());
  if (key == "adaptor_name") {
    auto n = c.adaptor_name();
    return n ? Value(*n) : Value();
  }
  // Uses proxy() rather than required_proxy(), so a proxy_id that names no proxy shows as null
  // instead of making the whole record unreadable.
  if (key == "proxy") {
    auto p = c.proxy();
    return p ? p->public_json() : Value();
  }
  if (key == "table_count") return Value(c.table_count());
  if (key == "directory") return Value(c.directory().string());
  if (key == "json_filepath") return Value(c.json_filepath().string());
  if (key == "cache_filepath") return Value(c.cache_filepath().string());
  if (key == "relationships_cache_filepath") return Value(c.relationships_cache_filepath().string());
  if (key == "filepath") return Value(c.filepath().string());
  if (key == "server") {
    auto s = c.server();
    return s ? Value(*s) : Value();
  }
  if (key == "supports_create_tables") return Value(c.supports_create_tables());
  throw KeyError(py_repr(Value(std::string(key))));
}

// --- the record -------------------------------------------------------------

Connection::Connection()
    : id(id_generator()), redirect_localhost(container_mode()), created_at(model::utc_now()),
      updated_at(model::utc_now()) {}

Connection::~Connection() = default;

// Call this on a fully built object: kind_schema() and post_init() are virtual, and a call from
// the base constructor would not reach the kind's versions.
void Connection::init(const ValueMap& data) {
  Value input = Value::map();
  ValueMap& m = input.as_map();
  // Works on a copy, so swapping the encrypted entry for the plain one leaves the caller's map as
  // it was.
  m = data;
  if (const Value* encrypted = m.find("encrypted_connection_details")) {
    // Copied out first, because `encrypted` points into the map and the erase on the next line
    // ends that entry's life.
    const Value stored = *encrypted;
    m.erase(Value("encrypted_connection_details"));
    if (!stored.is_string()) throw TypeError("encrypted_connection_details must be a text");
    m.set(Value("connection_details"), json::parse(decrypt_text(stored.as_string())));
  }
  model::ReadContext ctx;
  // The cast to void* yields the address of the complete object, not of its Connection part. The
  // two may differ under inheritance, and the schema here belongs to the kind.
  kind_schema().read_into(dynamic_cast<void*>(this), input, ctx);
  // Checked after the whole read, so one error can carry all the issues gathered in the context.
  if (ctx.issue_count() > 0) throw model::ModelValidationError(kind_schema().name(), ctx.issues());
  // Must follow the read, which is what fills adaptor_id. When none matches, the throw leaves a
  // record whose fields are set but which has no adaptor.
  adaptor = ADAPTORS.find_first([&](const Adaptor& a) { return a.id == adaptor_id; });
  if (!adaptor) throw ValueError("Adaptor with id '" + adaptor_id + "' not found.");
  post_init();
}

std::string Connection::encrypted_connection_details() const {
  Value details = Value::map();
  details.as_map() = connection_details;
  return encrypted_to_text(encrypt_data(json::dump(details)));
}

std::optional<std::string> Connection::adaptor_name() const {
  if (!adaptor) return std::nullopt;
  return adaptor->name;
}

// An empty proxy_id means the same as none. The stored proxies are loaded only after a miss, so an
// id that matches nothing repeats that load on each call.
ProxyPtr Connection::proxy() const {
  if (!proxy_id || proxy_id->empty()) return nullptr;
  const auto named = [&](const Proxy& p) { return p.id == *proxy_id; };
  if (auto found = PROXIES.find_first(named)) return found;
  load_stored_proxies();
  return PROXIES.find_first(named);
}

// Null comes back only when no proxy_id is set, so a caller may take it as leave to connect
// directly. The two errors tell a stored proxy that cannot be read from one that is not found.
ProxyPtr Connection::required_proxy() const {
  ProxyPtr found = proxy();
  if (!found && proxy_id && !proxy_id->empty()) {
    if (auto error = unreadable_proxy_error(*proxy_id)) {
      throw ValueError("Proxy with ID '" + *proxy_id + "' of connection '" + name + "' cannot be read (" + *error +
                       "): its requests are not sent without it.");
    }
    throw ValueError("Proxy with ID '" + *proxy_id + "' of connection '" + name +
                     "' not found: its requests are not sent without it.");
  }
  return found;
}

// Zero means either that the tables are not loaded or that the list is empty; tables_loaded() does
// not tell these apart either.
std::int64_t Connection::table_count() const {
  std::lock_guard lock(cache_mutex_);
  return tables_ ? static_cast<std::int64_t>(tables_->size()) : 0;
}

// The file paths below build on this one, so each of them repeats the name check and throws for a
// name that is refused.
std::filesystem::path Connection::directory() const { return folder_inside(connections_root(), name, "connection"); }
std::filesystem::path Connection::json_filepath() const { return directory() / "connection.json"; }
std::filesystem::path Connection::cache_filepath() const { return directory() / "cache.json"; }
std::filesystem::path Connection::relationships_cache_filepath() const { return directory() / "relationships.json"; }

std::filesystem::path Connection::filepath() const {
  (void)directory();  // the same name check
  // The suffix is appended to the text, not set as an extension: a connection named "shop.eu"
  // gives "shop.eu.xml", where replacing the extension would lose "eu".
  return connections_root() / (name + ".xml");
}

Value Connection::to_json() const { return kind_schema().write(dynamic_cast<const void*>(this)); }

std::string Connection::repr() const {
  return "Connection(name=" + name + ", adaptor=" + adaptor_name().value_or("None") + ", id=" + id + ")";
}

std::string Connection::to_string() const { return name + " (" + adaptor_name().value_or("None") + ")"; }

Logging& Connection::log_of(Logging* logger) { return logger ? *logger : vx::logger.get(); }

// --- base forms of the kinds' operations ------------------------------------

bool Connection::test_connection(const StopCheck&) { return false; }
void Connection::fetch_tables(bool force_refresh) { fetch_tables_base(force_refresh); }
void Connection::create_tables(const std::vector<std::shared_ptr<Table>>&, std::optional<bool>, Logging*, bool) {}
// Answers with a stream made from an empty list rather than a null pointer.
RecordChunks Connection::extract(const std::shared_ptr<Table>&, const ExtractOptions&) {
  return from_vector<RecordList>({});
}
void Connection::insert(const std::shared_ptr<Table>&, const RecordList&, std::optional<std::int64_t>,
                        const OperationOptions&) {}
void Connection::update(const std::shared_ptr<Table>&, const RecordList&, const RecordList&,
                        std::optional<std::int64_t>, const OperationOptions&) {}
void Connection::extract_attachment_metadata(const RecordList&, const OperationOptions&) {}
std::optional<Attachment> Connection::extract_attachment(const RecordPtr&, const AttachmentMetadata&, Logging*,
                                                         const projects::Execution*) {
  return std::nullopt;
}
void Connection::insert_attachment(const RecordPtr&, const Attachment&, Logging*, const projects::Execution*) {}
std::vector<std::string> Connection::attachment_extract_methods(const Table&) const { return {}; }
std::vector<std::string> Connection::attachment_insert_methods(const Table&) const { return {}; }
std::int64_t Connection::source_count(const std::shared_ptr<Table>&, const QueryPtr&, const VariableList&, Logging*,
                                      const StopCheck&, bool) {
  return 0;
}

// --- labels -------------------------------------------------------------------

RecordExistsAction record_exists_action_from(std::string_view label) {
  // Compares the label exactly, not the member's name: "Update with warning" gives Warning, while
  // plain "Warning" throws.
  for (const auto& m : EnumLabels<RecordExistsAction>::members) {
    if (m.label == label) return m.member;
  }
  throw ValueError("Invalid record exists action: '" + std::string(label) + "'.");
}

RecordDoesNotExistAction record_does_not_exist_action_from(std::string_view label) {
  // The same rule holds here: "Log Error" gives Error, and "Error" or "log error" throws.
  for (const auto& m : EnumLabels<RecordDoesNotExistAction>::members) {
    if (m.label == label) return m.member;
  }
  throw ValueError("Invalid record does not exist action: '" + std::string(label) + "'.");
}

}  // namespace vx::adaptors
