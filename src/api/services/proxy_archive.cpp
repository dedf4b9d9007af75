#include "api/services/proxy_archive.hpp"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "api/http/http.hpp"
#include "api/services/proxies.hpp"
#include "api/services/zip_archive.hpp"
#include "api/validation.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/model.hpp"
#include "backend/data_model/unicode_text.hpp"
#include "backend/util/utils.hpp"
#include "encryption/aes.hpp"
#include "settings/settings.hpp"

namespace vx::api {
namespace fs = std::filesystem;
using adaptors::PROXIES;

namespace {

[[noreturn]] void refuse(std::string detail) { throw http::HttpError(400, std::move(detail)); }

bool taken(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// A name that would lead out of the proxies folder (a separator, an
// absolute path, a drive); "", "." and ".." name existing folders and so
// always take a suffix.
bool leads_out(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return ProxyService::name_problem(name).has_value();
}

}  // namespace

ProxyExport export_proxy(const std::string& proxy_id, bool include_credentials) {
  auto proxy = PROXIES.find_first([&](const adaptors::Proxy& p) { return p.id == proxy_id; });
  if (!proxy) throw http::HttpError(404, "Proxy " + proxy_id + " not found");
  Value data = proxy->to_json();
  if (!include_credentials) data.as_map().erase(Value("encrypted_credentials"));
  json::WriteOptions options;
  options.indent = 4;
  options.ensure_ascii = true;
  ZipWriter zip;
  zip.add("proxy.json", json::dump(data, options));
  return {zip.finish(), unicode::replace_unsafe_name_characters(proxy->name) + ".zip"};
}

schemas::ImportResult import_proxy(http::UploadedFile& file) {
  const CheckedUpload checked = check_upload(file);
  Value data;
  if (checked.extension == ".zip") {
    ZipReader zip(checked.path);
    std::optional<std::string> member = zip.read("proxy.json", checked.limit);
    if (!member) refuse("ZIP file must contain proxy.json");
    data = parse_imported_json(http::json_bytes_to_utf8(*member));
  } else {
    data = parse_imported_json(read_text_file(checked.path));
  }
  if (!data.is_map()) refuse("Proxy data must be a JSON object");
  ValueMap& m = data.as_map();
  for (const char* member : {"host", "port"}) {
    if (!m.find(std::string_view(member))) refuse(std::string("Proxy data must include ") + member);
  }
  std::string requested = "Imported Proxy";
  if (const Value* n = m.find(std::string_view("name"))) {
    if (!n->is_string()) throw TypeError("name must be a text");
    requested = n->as_string();
  }
  // The name becomes a folder's: text a file system can be told, and not
  // echoed back when it is not text.
  if (auto problem = path_text_problem(requested)) refuse("Invalid proxy name: " + *problem);
  if (leads_out(requested)) refuse("Invalid proxy name '" + requested + "'");
  const bool had_credentials = m.find(std::string_view("encrypted_credentials")) != nullptr;
  // Credentials of another installation are refused with a plain reason,
  // before anything is written.
  if (const Value* encrypted = m.find(std::string_view("encrypted_credentials"));
      encrypted && encrypted->is_string() && !encrypted->as_string().empty()) {
    try {
      (void)decrypt_text(encrypted->as_string());
    } catch (const std::exception&) {
      throw ValueError(
          "The credentials in this file cannot be decrypted here: they were exported by another installation. "
          "Export the proxy again without credentials.");
    }
  }

  // The registry counts as filled once it holds a proxy: filled first, so
  // the proxies stored before this import are still listed after it.
  (void)ProxyService::all(false, false);
  const fs::path root = settings().PROXIES;
  std::lock_guard lock(ProxyService::mutex());
  fs::create_directories(root);
  std::string name = requested;
  for (std::uint64_t n = 1; taken(root / name); ++n) name = requested + " (" + std::to_string(n) + ")";
  m.set(Value("name"), Value(name));
  m.set(Value("id"), Value(id_generator()));
  auto proxy = adaptors::Proxy::load_from_json(data);
  try {
    proxy->save();
  } catch (...) {
    // The folder was free a moment ago, so whatever stands there now is
    // this import's own half.
    std::error_code ec;
    fs::remove_all(root / name, ec);
    throw;
  }
  PROXIES.append(proxy);

  std::vector<std::string> warnings;
  if (name != requested) warnings.push_back("Proxy renamed to '" + name + "' to avoid conflict");
  if (!had_credentials) warnings.push_back("Credentials not included in import. Please configure credentials manually.");
  schemas::ImportResult result;
  result.success = true;
  result.entity_type = "proxy";
  result.entity_name = proxy->name;
  result.entity_id = proxy->id;
  result.message = "Proxy '" + proxy->name + "' imported successfully";
  if (!warnings.empty()) result.warnings = std::move(warnings);
  return result;
}

}  // namespace vx::api
