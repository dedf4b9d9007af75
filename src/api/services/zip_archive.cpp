#include "api/services/zip_archive.hpp"

#include <zip.h>

#include <cctype>
#include <ctime>

#include "api/http/http.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "settings/settings.hpp"

namespace vx::api {
namespace fs = std::filesystem;

namespace {

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

}  // namespace

// --- writing ----------------------------------------------------------------

ZipWriter::ZipWriter() {
  zip_error_t error;
  zip_error_init(&error);
  source_ = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!source_) throw RuntimeError("Could not create the archive");
  zip_source_keep(source_);
  archive_ = zip_open_from_source(source_, ZIP_TRUNCATE, &error);
  zip_error_fini(&error);
  if (!archive_) {
    zip_source_free(source_);
    source_ = nullptr;
    throw RuntimeError("Could not create the archive");
  }
}

ZipWriter::~ZipWriter() {
  if (archive_) zip_discard(archive_);
  if (source_) zip_source_free(source_);
}

void ZipWriter::add(const std::string& name, std::string content) {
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

std::string ZipWriter::finish() {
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

// --- reading ----------------------------------------------------------------

ZipReader::ZipReader(const fs::path& path) {
  int code = 0;
  archive_ = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!archive_) throw ValueError("File is not a zip file (" + zip_error_text(code) + ")");
}

ZipReader::~ZipReader() {
  if (archive_) zip_discard(archive_);
}

std::optional<std::string> ZipReader::read(const char* name, std::uint64_t limit) {
  const zip_int64_t index = zip_name_locate(archive_, name, ZIP_FL_ENC_RAW);
  if (index < 0) return std::nullopt;
  const auto i = static_cast<zip_uint64_t>(index);
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_, i, 0, &st) != 0) throw ValueError(std::string("Could not read ") + name);
  const std::string too_large =
      std::string("The archive member ") + name + " is larger than " + std::to_string(limit) + " bytes.";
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

std::string lower_extension(const std::string& filename) {
  std::string last = filename;
  if (const auto slash = last.find_last_of("/\\"); slash != std::string::npos) last = last.substr(slash + 1);
  const auto dot = last.rfind('.');
  if (dot == std::string::npos) return "";
  if (last.find_first_not_of('.') >= dot) return "";
  std::string ext = last.substr(dot);
  for (auto& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return ext;
}

CheckedUpload check_upload(http::UploadedFile& file) {
  if (file.filename().empty()) throw http::HttpError(400, "Filename is required");
  CheckedUpload out;
  out.extension = lower_extension(file.filename());
  if (out.extension != ".zip" && out.extension != ".json") {
    throw http::HttpError(400, "Invalid file type. Must be .zip or .json");
  }
  out.limit = input_limits().max_upload_bytes;
  if (file.size() > out.limit) {
    throw http::HttpError(400, "The file is larger than " + std::to_string(out.limit) + " bytes.");
  }
  out.path = file.path();
  return out;
}

Value parse_imported_json(std::string_view text) {
  const InputLimits& limits = input_limits();
  json::ParseOptions options;
  options.max_elements = limits.max_import_json_elements;
  options.max_depth = static_cast<int>(limits.max_import_json_depth);
  try {
    return json::parse(text, options);
  } catch (const json::JSONBudgetError& e) {
    const bool depth = e.limit == json::JSONBudgetError::Limit::Depth;
    throw json::JSONBudgetError(e.limit, std::string(e.what()) + " Imports are limited by " +
                                             (depth ? "VX_MAX_IMPORT_JSON_DEPTH." : "VX_MAX_IMPORT_JSON_ELEMENTS."));
  }
}

}  // namespace vx::api
