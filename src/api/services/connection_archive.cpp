#include "api/services/connection_archive.hpp"

#include <zip.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "api/globals.hpp"
#include "api/http/http.hpp"
#include "api/services/adaptors.hpp"
#include "api/services/connections.hpp"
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

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// --- writing ----------------------------------------------------------------

class ZipWriter {
 public:
  ZipWriter() {
    zip_error_t error;
    zip_error_init(&error);
    source_ = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!source_) throw RuntimeError("Could not create the archive");
    zip_source_keep(source_);
    archive_ = zip_open_from_source(source_, ZIP_TRUNCATE, &error);
    zip_error_fini(&error);
    if (!archive_) {
      zip_source_free(source_);
      throw RuntimeError("Could not create the archive");
    }
  }
  ~ZipWriter() {
    if (archive_) zip_discard(archive_);
    if (source_) zip_source_free(source_);
  }
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  void add(const std::string& name, std::string content) {
    contents_.push_back(std::make_unique<std::string>(std::move(content)));
    const std::string& data = *contents_.back();
    zip_source_t* s = zip_source_buffer(archive_, data.data(), data.size(), 0);
    if (!s) throw RuntimeError("Could not add " + name + " to the archive");
    const zip_int64_t index = zip_file_add(archive_, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(s);
      throw RuntimeError("Could not add " + name + " to the archive");
    }
    const auto i = static_cast<zip_uint64_t>(index);
    zip_set_file_compression(archive_, i, ZIP_CM_DEFLATE, 0);
    zip_file_set_mtime(archive_, i, std::time(nullptr), 0);
  }

  std::string finish() {
    if (zip_close(archive_) != 0) throw RuntimeError(zip_strerror(archive_));
    archive_ = nullptr;
    if (zip_source_open(source_) != 0) throw RuntimeError("Could not read the archive");
    zip_source_seek(source_, 0, SEEK_END);
    const zip_int64_t size = zip_source_tell(source_);
    zip_source_seek(source_, 0, SEEK_SET);
    std::string out(static_cast<std::size_t>(size < 0 ? 0 : size), '\0');
    const zip_int64_t read = zip_source_read(source_, out.data(), out.size());
    zip_source_close(source_);
    if (read != size) throw RuntimeError("Could not read the archive");
    return out;
  }

 private:
  zip_source_t* source_ = nullptr;
  zip_t* archive_ = nullptr;
  std::vector<std::unique_ptr<std::string>> contents_;
};

// --- reading ----------------------------------------------------------------

class ZipReader {
 public:
  explicit ZipReader(const fs::path& path) {
    int code = 0;
    archive_ = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (!archive_) throw ValueError("File is not a zip file (" + zip_error_text(code) + ")");
  }
  ~ZipReader() {
    if (archive_) zip_discard(archive_);
  }
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // A root member by its exact name (a member inside a folder never
  // counts), read whole within `limit` bytes, declared and actual.
  [[nodiscard]] std::optional<std::string> read(const char* name, std::uint64_t limit) {
    const zip_int64_t index = zip_name_locate(archive_, name, ZIP_FL_ENC_RAW);
    if (index < 0) return std::nullopt;
    const auto i = static_cast<zip_uint64_t>(index);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive_, i, 0, &st) != 0) throw ValueError(std::string("Could not read ") + name);
    const std::string too_large = std::string("The archive member ") + name + " is larger than " +
                                  std::to_string(limit) + " bytes.";
    if ((st.valid & ZIP_STAT_SIZE) && st.size > limit) throw ValueError(too_large);
    zip_file_t* f = zip_fopen_index(archive_, i, 0);
    if (!f) throw ValueError(std::string("Could not read ") + name + ": " + zip_strerror(archive_));
    std::string out;
    char buf[65536];
    for (;;) {
      const zip_int64_t n = zip_fread(f, buf, sizeof buf);
      if (n < 0) {
        const std::string why = zip_file_strerror(f);
        zip_fclose(f);
        throw ValueError(std::string("Could not read ") + name + ": " + why);
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      if (out.size() > limit) {
        zip_fclose(f);
        throw ValueError(too_large);
      }
    }
    zip_fclose(f);
    return out;
  }

 private:
  zip_t* archive_ = nullptr;
};

std::string lower_extension(const std::string& filename) {
  std::string last = filename;
  if (const auto slash = last.find_last_of("/\\"); slash != std::string::npos) last = last.substr(slash + 1);
  const auto dot = last.rfind('.');
  if (dot == std::string::npos) return "";
  // A name that is only dots before its last one ("..json", ".json") has no
  // extension.
  if (last.find_first_not_of('.') >= dot) return "";
  std::string ext = last.substr(dot);
  for (auto& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return ext;
}

Value parse_member(std::string bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
  return json::parse(bytes);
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
  if (file.filename().empty()) refuse("Filename is required");
  const std::string ext = lower_extension(file.filename());
  if (ext != ".zip" && ext != ".json") refuse("Invalid file type. Must be .zip or .json");
  const std::uint64_t limit = input_limits().max_upload_bytes;
  if (file.size() > limit) refuse("The file is larger than " + std::to_string(limit) + " bytes.");
  // The upload is read where the server spilled it; nothing is extracted.
  const fs::path upload = file.path();

  Value data;
  std::optional<std::string> cache_bytes;
  if (ext == ".zip") {
    ZipReader zip(upload);
    std::optional<std::string> member = zip.read("connection.json", limit);
    if (!member) refuse("ZIP file must contain connection.json");
    data = parse_member(std::move(*member));
    cache_bytes = zip.read("cache.json", limit);
  } else {
    data = json::parse(read_text_file(upload));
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
  std::string name = "Imported Connection";
  if (const Value* n = m.find("name")) {
    if (!n->is_string()) throw TypeError("name must be a text");
    name = n->as_string();
  }

  const fs::path root = adaptors::connections_root();
  fs::create_directories(root);
  std::lock_guard lock(ConnectionService::mutex());
  std::string new_name = name;
  for (int suffix = 1; name_taken(root, new_name); ++suffix) new_name = name + " (" + std::to_string(suffix) + ")";
  if (!is_valid_filename(new_name) || new_name == "." || new_name == "..") {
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
