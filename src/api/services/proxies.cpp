#include "api/services/proxies.hpp"

#include "api/http/http.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "backend/adaptors/folder_name.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/model.hpp"
#include "backend/core/value_map.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/logging/stack_trace.hpp"
#include "backend/util/utils.hpp"
#include "encryption/aes.hpp"
#include "settings/settings.hpp"

namespace vx::api {
namespace fs = std::filesystem;
using adaptors::PROXIES;
using adaptors::Proxy;
using adaptors::ProxyPtr;

namespace {

// Whether the credentials of a stored proxy can be decrypted here: a file
// written under another installation's key is told as such, not as the
// cipher's "MAC check failed".
void check_stored_credentials(const Value& stored) {
  if (!stored.is_map()) return;
  const Value* encrypted = stored.as_map().find(std::string_view("encrypted_credentials"));
  if (!encrypted || !encrypted->is_string() || encrypted->as_string().empty()) return;
  try {
    (void)decrypt_text(encrypted->as_string());
  } catch (const std::exception&) {
    throw ValueError(
        "The credentials in this file cannot be decrypted here: they were written by another installation.");
  }
}

// A stored proxy that cannot be read, as far as its file tells who it is.
adaptors::UnreadableProxy unreadable_entry(const Value& stored, const std::string& folder_name,
                                           const fs::path& file, std::string error) {
  adaptors::UnreadableProxy entry;
  entry.name = folder_name;
  if (stored.is_map()) {
    const ValueMap& m = stored.as_map();
    if (const Value* id = m.find(std::string_view("id")); id && id->is_string()) entry.id = id->as_string();
    if (const Value* n = m.find(std::string_view("name")); n && n->is_string()) entry.name = n->as_string();
  }
  // Without an id of its own the entry goes by its folder's name, which the
  // delete route takes.
  if (!entry.id || entry.id->empty()) entry.id = folder_name;
  entry.error = std::move(error);
  entry.source_file = file.string();
  return entry;
}

// Empties the registry in place and appends every stored proxy, in the
// folder listing's order. A file that cannot be read is kept aside with its
// reason, for the listing and for the connections that name it. The caller
// holds the service's mutex.
void load_all_proxies() {
  std::vector<ProxyPtr> loaded;
  std::vector<adaptors::UnreadableProxy> unreadable;
  const fs::path dir = settings().PROXIES;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir);
    PROXIES.assign({});
    adaptors::set_unreadable_proxies({});
    return;
  }
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    try {
      if (!entry.is_directory()) continue;
      const fs::path file = entry.path() / "proxy.json";
      if (!fs::is_regular_file(file, ec)) continue;
      Value stored;
      ProxyPtr proxy;
      try {
        stored = json::parse_file(file);
        check_stored_credentials(stored);
        proxy = Proxy::load_from_json(stored);
      } catch (const std::exception& e) {
        logger.error("Failed to load proxy '" + name + "' from JSON: " + e.what());
        unreadable.push_back(unreadable_entry(stored, name, file, e.what()));
        continue;
      }
      loaded.push_back(proxy);
      logger.debug("Loaded proxy: " + proxy->name);
    } catch (const std::exception& e) {
      logger.error("Error loading proxy from " + name + ": " + e.what());
      logger.debug(stack_trace());
    }
  }
  PROXIES.assign(std::move(loaded));
  adaptors::set_unreadable_proxies(std::move(unreadable));
}

// A connection that names a proxy nothing has loaded yet loads them all,
// as a listing would.
[[maybe_unused]] const bool kLoaderSet = [] {
  adaptors::set_proxies_loader([] { (void)ProxyService::all(true); });
  return true;
}();

ProxyPtr find_registered(const std::string& id) {
  return PROXIES.find_first([&](const Proxy& p) { return p.id == id; });
}

ProxyPtr get_locked(const std::string& id) {
  if (auto found = find_registered(id)) return found;
  load_all_proxies();
  return find_registered(id);
}

void check_name(const std::string& name) {
  if (auto problem = ProxyService::name_problem(name)) {
    throw ValueError("Invalid proxy name '" + name + "': " + *problem + ".");
  }
}

[[noreturn]] void name_exists(const std::string& name) {
  throw ValueError("Proxy with name '" + name + "' already exists");
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Every field of a stored proxy, credentials included, as the record is
// built from.
Value field_values(const Proxy& p) {
  Value v = model::to_value(p);
  ValueMap& m = v.as_map();
  for (const char* computed : {"url", "encrypted_credentials", "directory", "json_filepath", "has_auth"}) {
    m.erase(Value(computed));
  }
  m.set(Value("username"), p.username ? Value(*p.username) : Value());
  m.set(Value("password"), p.password ? Value(*p.password) : Value());
  return v;
}

// The record built from field values (no encrypted_credentials among them).
ProxyPtr build(const Value& values) { return std::make_shared<Proxy>(model::from_value<Proxy>(values)); }

// A stored proxy that cannot be read is listed with its id where its file
// tells one (else its folder's name), so it can be deleted by that id as a
// readable one is: its folder goes, when that folder lies directly inside
// the proxies folder.
// The caller holds the service's mutex.
bool remove_unreadable(const std::string& proxy_id) {
  std::vector<adaptors::UnreadableProxy> entries = adaptors::unreadable_proxies();
  const auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const adaptors::UnreadableProxy& e) { return e.id && *e.id == proxy_id; });
  if (it == entries.end()) return false;
  const fs::path folder = fs::path(it->source_file).parent_path();
  std::error_code ec;
  if (fs::equivalent(folder.parent_path(), settings().PROXIES, ec)) {
    fs::remove_all(folder, ec);
    if (ec) logger.error("Error deleting proxy files: " + ec.message());
  }
  const std::string name = it->name;
  entries.erase(it);
  adaptors::set_unreadable_proxies(std::move(entries));
  logger.info("Deleted proxy: " + name);
  return true;
}

}  // namespace

std::mutex& ProxyService::mutex() {
  static std::mutex m;
  return m;
}

std::optional<std::string> ProxyService::name_problem(std::string_view name) {
  if (auto problem = adaptors::folder_name_problem(name)) return problem;
  const bool drive = name.size() >= 2 && name[1] == ':' &&
                     ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
  if (drive) return std::string("the name cannot begin with a drive letter");
  return std::nullopt;
}

std::vector<ProxyPtr> ProxyService::all(bool force_fetch, bool active_only) {
  std::vector<ProxyPtr> current;
  {
    std::lock_guard lock(mutex());
    if (force_fetch || PROXIES.empty()) load_all_proxies();
    current = PROXIES.snapshot();
  }
  if (!active_only) return current;
  std::vector<ProxyPtr> active;
  for (const auto& p : current) {
    if (p->is_active) active.push_back(p);
  }
  return active;
}

ProxyPtr ProxyService::get(const std::string& proxy_id) {
  std::lock_guard lock(mutex());
  return get_locked(proxy_id);
}

std::vector<adaptors::UnreadableProxy> ProxyService::unreadable() { return adaptors::unreadable_proxies(); }

std::optional<std::string> ProxyService::missing(const std::string& proxy_id) {
  if (get(proxy_id)) return std::nullopt;
  if (auto error = adaptors::unreadable_proxy_error(proxy_id)) {
    return "Proxy with ID '" + proxy_id + "' cannot be read: " + *error;
  }
  return "Proxy with ID '" + proxy_id + "' not found";
}

void ProxyService::refuse_unknown(const std::optional<std::string>& proxy_id, std::vector<std::string> loc,
                                  std::string_view hint) {
  if (!proxy_id || proxy_id->empty()) return;
  auto reason = missing(*proxy_id);
  if (!reason) return;
  throw http::ValidationError({http::ValidationIssue{std::move(loc), "Value error, " + *reason + std::string(hint),
                                                     "value_error"}});
}

std::vector<ProxyPtr> ProxyService::moved_here(const Value& exported) {
  if (!exported.is_map()) return {};
  const ValueMap& e = exported.as_map();
  const auto same = [&](const Value& mine, std::string_view key) {
    const Value* theirs = e.find(key);
    const Value* own = mine.as_map().find(key);
    // Compared as written: a time read back from JSON is text.
    return theirs && own && json::dump(*theirs) == json::dump(*own);
  };
  std::vector<ProxyPtr> found;
  for (const auto& p : all(false, false)) {
    const Value mine = json::parse(json::dump(p->public_json()));
    if (!same(mine, "host") || !same(mine, "port") || !same(mine, "type") || !same(mine, "created_at")) continue;
    if (same(mine, "name")) return {p};
    found.push_back(p);
  }
  return found;
}

ProxyPtr ProxyService::create(Value proxy_data) {
  if (!proxy_data.is_map()) throw TypeError("Proxy data must be a JSON object");
  ValueMap& m = proxy_data.as_map();
  const Value* id = m.find(std::string_view("id"));
  if (!id || !id->truthy()) m.set(Value("id"), Value(id_generator()));
  const Value* name_value = m.find(std::string_view("name"));
  const std::string name = name_value && name_value->is_string() ? name_value->as_string() : "";
  if (name_value && name_value->is_string()) check_name(name);

  std::lock_guard lock(mutex());
  if (PROXIES.empty()) load_all_proxies();
  if (name_value && name_value->is_string()) {
    if (PROXIES.find_first([&](const Proxy& p) { return p.name == name; })) name_exists(name);
    if (path_exists(settings().PROXIES / name)) name_exists(name);
  }
  ProxyPtr proxy = build(proxy_data);
  try {
    proxy->save();
  } catch (...) {
    // The folder did not exist a moment ago: what stands there is this
    // save's own half.
    std::error_code ec;
    fs::remove_all(proxy->directory(), ec);
    throw;
  }
  PROXIES.append(proxy);
  logger.info("Created proxy: " + proxy->name);
  return proxy;
}

ProxyPtr ProxyService::update(const std::string& proxy_id, const Value& proxy_data) {
  std::lock_guard lock(mutex());
  ProxyPtr old = get_locked(proxy_id);
  if (!old) throw ValueError("Proxy with ID '" + proxy_id + "' not found");
  const ValueMap* data = proxy_data.is_map() ? &proxy_data.as_map() : nullptr;
  if (data) {
    if (const Value* n = data->find(std::string_view("name")); n && n->is_string()) {
      check_name(n->as_string());
      const bool taken = PROXIES.find_first([&](const Proxy& p) { return p.id != proxy_id && p.name == n->as_string(); }) != nullptr;
      if (taken) name_exists(n->as_string());
    }
  }
  Value values = field_values(*old);
  if (data) {
    for (const auto& [k, v] : *data) values.as_map().set(k, v);
  }
  values.as_map().set(Value("id"), Value(proxy_id));
  ProxyPtr fresh = build(values);

  const fs::path old_dir = old->directory();
  const fs::path new_dir = fresh->directory();
  const bool moves = new_dir != old_dir;
  // A folder of the new name left over from outside the service would keep
  // the old folder beside it, and the next fill would register the proxy
  // twice: refused before anything changes.
  if (moves && path_exists(new_dir)) name_exists(fresh->name);
  bool moved = false;
  try {
    if (moves && path_exists(old_dir)) {
      fs::create_directories(settings().PROXIES);
      fs::rename(old_dir, new_dir);
      moved = true;
    }
    fresh->save();
  } catch (...) {
    // The proxy stays as it was, on disk and in the registry: unregistering
    // it would send its connections out directly.
    std::error_code ec;
    if (moved) fs::rename(new_dir, old_dir, ec);
    throw;
  }
  PROXIES.remove_if([&](const Proxy& p) { return p.id == proxy_id; });
  PROXIES.append(fresh);
  logger.info("Updated proxy: " + fresh->name);
  return fresh;
}

bool ProxyService::remove(const std::string& proxy_id) {
  std::lock_guard lock(mutex());
  ProxyPtr proxy = get_locked(proxy_id);
  if (!proxy) return remove_unreadable(proxy_id);
  PROXIES.remove_if([&](const Proxy& p) { return p.id == proxy_id; });
  // A record whose name is not one plain folder name (placed by hand) owns
  // no folder the service may remove.
  if (!name_problem(proxy->name)) {
    try {
      proxy->remove();
    } catch (const std::exception& e) {
      logger.error(std::string("Error deleting proxy files: ") + e.what());
    }
  }
  logger.info("Deleted proxy: " + proxy->name);
  return true;
}

schemas::ProxyTestResponse ProxyService::test(const std::string& proxy_id, const schemas::ProxyCreate& proxy_data) {
  ProxyPtr stored = get(proxy_id);
  Value values = model::to_value(proxy_data);
  const bool has_password = proxy_data.password && !proxy_data.password->empty();
  if (!has_password) values.as_map().set(Value("password"), stored && stored->password ? Value(*stored->password) : Value());
  // The temporary record gets a fresh id and fresh times; it is never saved.
  ProxyPtr probe = build(values);
  schemas::ProxyTestResponse out;
  try {
    out.success = probe->test_connection();
    out.message = out.success ? "Proxy connection successful" : "Proxy connection failed";
  } catch (const std::exception& e) {
    const std::string text = "Error testing proxy " + probe->name + ": " + e.what();
    logger.error(text);
    logger.debug(stack_trace());
    out = {};
    out.error = text;
  }
  return out;
}

}  // namespace vx::api
