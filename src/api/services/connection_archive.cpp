#include "api/services/connection_archive.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "api/globals.hpp"
#include "api/http/http.hpp"
#include "api/services/adaptors.hpp"
#include "api/services/connections.hpp"
#include "api/services/proxies.hpp"
#include "api/services/zip_archive.hpp"
#include "api/validation.hpp"
#include "backend/core/json.hpp"
#include "backend/core/model.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/unicode_text.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/util/utils.hpp"
#include "encryption/aes.hpp"
#include "settings/settings.hpp"

namespace vx::api {
namespace fs = std::filesystem;
using adaptors::CONNECTIONS;
using adaptors::ConnectionPtr;

namespace {

[[noreturn]] void refuse(std::string detail) { throw http::HttpError(400, std::move(detail)); }

Value parse_member(std::string bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
  return parse_imported_json(bytes);
}

// The archive's cache is stored as it came (a damaged one is only logged
// when it is read, and the tables are fetched anew), but it is read whole on
// use, so it is held to the same budget as connection.json.
void check_cache_budget(const std::string& bytes) {
  try {
    (void)parse_member(bytes);
  } catch (const json::JSONDecodeError&) {
  }
}

bool name_taken(const fs::path& root, const std::string& name) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(root / name, ec))) return true;
  // A loaded connection keeps its name even when its folder is missing:
  // two connections of one name would share (and delete) one folder.
  for (const auto& c : CONNECTIONS.snapshot()) {
    if (c->name == name) return true;
  }
  return false;
}

// The proxy that the imported connection names. Its export travels apart
// and the proxy gets a new id when imported, so a proxy id that names no
// proxy here is followed to the proxy that the connection's export describes
// (the same host, port, type and creation time): the link is kept under the
// new id, with a notice. A proxy that cannot be found is refused: a
// connection never stores an id its requests would go out without.
std::optional<std::string> link_imported_proxy(ValueMap& m) {
  const Value* named = m.find("proxy_id");
  if (!named || !named->is_string() || named->as_string().empty()) return std::nullopt;
  const std::string old_id = named->as_string();
  if (!ProxyService::missing(old_id)) return std::nullopt;
  const Value* described = m.find("proxy");
  const std::vector<adaptors::ProxyPtr> here = described ? ProxyService::moved_here(*described)
                                                         : std::vector<adaptors::ProxyPtr>{};
  if (here.size() == 1) {
    m.set(Value("proxy_id"), Value(here.front()->id));
    return "Proxy '" + here.front()->name + "' linked in place of the exported proxy ID '" + old_id + "'";
  }
  // Copies of the proxy under other names: which one the connection meant
  // cannot be told, and a guess could send its requests through the wrong
  // credentials.
  if (here.size() > 1) {
    std::vector<std::string> sorted;
    for (const auto& p : here) sorted.push_back(p->name);
    std::sort(sorted.begin(), sorted.end());
    std::string names;
    for (const auto& n : sorted) names += (names.empty() ? "'" : ", '") + n + "'";
    ProxyService::refuse_unknown(old_id, {"body", "file", "proxy_id"},
                                 ", and the proxies " + names +
                                     " all match the exported one: keep one of them, then import the connection.");
  }
  ProxyService::refuse_unknown(old_id, {"body", "file", "proxy_id"},
                               ": import the connection's proxy first, then the connection.");
  return std::nullopt;
}

}  // namespace

ConnectionExport export_connection(const std::string& connection_id, bool include_credentials, bool include_cache) {
  logger.debug("Exporting connection " + connection_id + " (include_credentials=" +
               (include_credentials ? "True" : "False") + ", include_cache=" + (include_cache ? "True" : "False") +
               ")");
  ConnectionPtr c = adaptors::find_loaded_connection(connection_id);
  if (!c) throw http::HttpError(404, "Connection " + connection_id + " not found");
  Value data = c->to_json();
  data.as_map().erase(Value("connection_details"));
  if (!include_credentials) data.as_map().erase(Value("encrypted_connection_details"));
  json::WriteOptions options;
  options.indent = 4;
  options.ensure_ascii = true;
  ZipWriter zip;
  zip.add("connection.json", json::dump(data, options));
  if (include_cache) {
    const fs::path cache = c->cache_filepath();
    if (fs::is_regular_file(cache)) {
      std::string text = read_text_file(cache);
      std::string normalised;
      normalised.reserve(text.size());
      for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
          normalised += '\n';
          if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
          normalised += text[i];
        }
      }
      zip.add("cache.json", std::move(normalised));
    }
  }
  return {zip.finish(), unicode::replace_unsafe_name_characters(c->name) + ".zip"};
}

schemas::ImportResult import_connection(http::UploadedFile& file) {
  const CheckedUpload checked = check_upload(file);
  const std::string& ext = checked.extension;
  const std::uint64_t limit = checked.limit;
  const fs::path& upload = checked.path;

  Value data;
  std::optional<std::string> cache_bytes;
  if (ext == ".zip") {
    ZipReader zip(upload);
    std::optional<std::string> member = zip.read("connection.json", limit);
    if (!member) refuse("ZIP file must contain connection.json");
    data = parse_member(std::move(*member));
    cache_bytes = zip.read("cache.json", limit);
    if (cache_bytes) check_cache_budget(*cache_bytes);
  } else {
    data = parse_imported_json(read_text_file(upload));
  }
  if (!data.is_map()) {
    const bool mentions = (data.is_list() || data.is_string()) && json::dump(data).find("adaptor_id") != std::string::npos;
    if (!mentions) refuse("Connection data must include adaptor_id");
    throw TypeError("Connection data must be a JSON object");
  }
  ValueMap& m = data.as_map();
  const Value* adaptor_id = m.find("adaptor_id");
  if (!adaptor_id) refuse("Connection data must include adaptor_id");
  (void)AdaptorService::all();
  const std::string adaptor_text = adaptor_id->is_string() ? adaptor_id->as_string() : py_str(*adaptor_id);
  if (!adaptor_id->is_string() ||
      !ADAPTORS.find_first([&](const adaptors::Adaptor& a) { return a.id == adaptor_id->as_string(); })) {
    refuse("Adaptor with id '" + adaptor_text + "' not found. Install the adaptor first.");
  }
  // Credentials of another installation are refused with a plain reason,
  // before anything is written.
  if (const Value* encrypted = m.find("encrypted_connection_details"); encrypted && encrypted->is_string()) {
    try {
      (void)decrypt_text(encrypted->as_string());
    } catch (const std::exception&) {
      throw ValueError(
          "The credentials in this file cannot be decrypted here: they were exported by another installation. "
          "Export the connection again without credentials.");
    }
  }
  const std::optional<std::string> proxy_notice = link_imported_proxy(m);
  std::string name = "Imported Connection";
  if (const Value* n = m.find("name")) {
    if (!n->is_string()) throw TypeError("name must be a text");
    name = n->as_string();
  }

  const fs::path root = adaptors::connections_root();
  fs::create_directories(root);
  ConnectionService::ensure_loaded();
  std::lock_guard lock(ConnectionService::mutex());
  std::string new_name = name;
  for (int suffix = 1; name_taken(root, new_name); ++suffix) new_name = name + " (" + std::to_string(suffix) + ")";
  if (!is_valid_new_filename(new_name) || new_name == "." || new_name == "..") {
    refuse("The connection name '" + new_name + "' is not a valid folder name.");
  }
  m.set(Value("name"), Value(new_name));
  m.set(Value("id"), Value(id_generator()));
  ConnectionPtr c = adaptors::Connection::load_from_json(data);
  if (!c) refuse("Failed to create connection from import data");

  // Staged under a hidden name (listings skip it), renamed when complete.
  const fs::path staging = root / (".import-" + c->id);
  try {
    fs::create_directories(staging);
    c->updated_at = model::utc_now();
    json::WriteOptions options;
    options.indent = model::kFileIndent;
    options.ensure_ascii = false;
    json::write_file_atomic(staging / "connection.json", json::dump(c->to_json(), options));
    if (cache_bytes) {
      json::write_file_atomic(staging / "cache.json", *cache_bytes);
      logger.debug("Imported cache.json to " + c->cache_filepath().string());
    }
    fs::rename(staging, root / new_name);
  } catch (...) {
    std::error_code ec;
    fs::remove_all(staging, ec);
    throw;
  }
  CONNECTIONS.append(c);

  std::vector<std::string> warnings;
  if (new_name != name) warnings.push_back("Connection renamed to '" + new_name + "' to avoid conflict");
  if (!m.find("encrypted_connection_details")) {
    warnings.push_back("Credentials not included in import. Please configure credentials manually.");
  }
  if (cache_bytes) warnings.push_back("Metadata cache imported from export file.");
  if (proxy_notice) warnings.push_back(*proxy_notice);
  schemas::ImportResult result;
  result.success = true;
  result.entity_type = "connection";
  result.entity_name = c->name;
  result.entity_id = c->id;
  result.message = "Connection '" + c->name + "' imported successfully";
  if (!warnings.empty()) result.warnings = std::move(warnings);
  return result;
}

}  // namespace vx::api
