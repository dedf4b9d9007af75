#pragma once
// The archives that carry connections and projects between installations:
// a ZIP built in memory, and the reading of single root members of an
// uploaded ZIP within a size limit (nothing is ever extracted).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/value.hpp"

struct zip;
struct zip_source;

namespace vx::api {

class ZipWriter {
 public:
  ZipWriter();
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // A member compressed with deflate, dated now.
  void add(const std::string& name, std::string content);
  // The archive's bytes; the writer is spent.
  [[nodiscard]] std::string finish();

 private:
  zip_source* source_ = nullptr;
  zip* archive_ = nullptr;
  std::vector<std::unique_ptr<std::string>> contents_;
};

class ZipReader {
 public:
  // ValueError "File is not a zip file (...)".
  explicit ZipReader(const std::filesystem::path& path);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // A root member by its exact name (a member inside a folder never
  // counts), read whole within `limit` bytes, declared and actual.
  [[nodiscard]] std::optional<std::string> read(const char* name, std::uint64_t limit);

 private:
  zip* archive_ = nullptr;
};

// The upload's extension from its last dot, lower-cased; none ("") for a
// name that is only dots before its last one (".json", "..zip").
[[nodiscard]] std::string lower_extension(const std::string& filename);

namespace http {
class UploadedFile;
}

// An import upload that passed the common checks, read where the server
// keeps it (nothing is extracted).
struct CheckedUpload {
  std::string extension;  // ".zip" or ".json"
  std::uint64_t limit = 0;  // the upload limit, also for an archive member
  std::filesystem::path path;
};
// HttpError 400: "Filename is required", "Invalid file type. Must be .zip or
// .json", or "The file is larger than <limit> bytes.".
[[nodiscard]] CheckedUpload check_upload(http::UploadedFile& file);

// The JSON of an imported file or archive member, held to the import budget
// of values and nesting levels (InputLimits): json::JSONBudgetError, naming
// the setting that raises it, before a hostile file costs the memory.
[[nodiscard]] Value parse_imported_json(std::string_view text);

}  // namespace vx::api
