#pragma once
// The archives that carry connections, projects and proxies between
// installations: a ZIP built in memory or written to a file, the reading of
// single root members of an uploaded ZIP within a size limit, and the one
// safe extraction of a whole archive into a folder.
#include <cstdint>
#include <ctime>
#include <stdexcept>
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

  // A member compressed with deflate, dated `mtime` (now when none is
  // given).
  void add(const std::string& name, std::string content, std::optional<std::time_t> mtime = std::nullopt);
  // The archive's bytes; the writer is spent.
  [[nodiscard]] std::string finish();

 private:
  zip_source* source_ = nullptr;
  zip* archive_ = nullptr;
  std::vector<std::unique_ptr<std::string>> contents_;
};

// An archive written straight to a file (ZIP64 where sizes need it), so a
// large one never sits in memory. Members are read from their files when
// the archive is finished.
class ZipFileWriter {
 public:
  // Creates `path`, which must not exist; a writer not finished removes it.
  explicit ZipFileWriter(const std::filesystem::path& path, int deflate_level = 6);
  ~ZipFileWriter();
  ZipFileWriter(const ZipFileWriter&) = delete;
  ZipFileWriter& operator=(const ZipFileWriter&) = delete;

  // The file at `source` as member `name`, dated by its modification time.
  void add_file(const std::string& name, const std::filesystem::path& source);

  struct FileMember {
    std::string name;
    std::filesystem::path source;
  };
  // The files as members, in order, deflated on up to `threads` threads
  // into a spool file beside the archive (libzip then copies the deflated
  // data as it is); a file over 64 MiB is left to add_file. Answers, per
  // file, why it could not be read, or nothing when it was added.
  [[nodiscard]] std::vector<std::optional<std::string>> add_files(const std::vector<FileMember>& files, int threads);
  void finish();

 private:
  std::filesystem::path path_;
  zip* archive_ = nullptr;
  int level_;
  int spool_fd_ = -1;
  std::filesystem::path spool_path_;
};

// A member as the central directory describes it.
struct ZipEntry {
  std::uint64_t index = 0;
  std::string name;  // "/" between components; a folder's ends with "/"
  std::uint64_t size = 0;  // uncompressed, as declared
  std::uint64_t compressed_size = 0;
  std::uint32_t external_attributes = 0;
  std::uint8_t opsys = 0;
  bool encrypted = false;

  [[nodiscard]] bool is_dir() const { return name.ends_with('/'); }
  // The Unix file type stored in the high half of the attributes.
  [[nodiscard]] std::uint32_t unix_type() const { return (external_attributes >> 16) & 0xF000; }
  [[nodiscard]] bool is_symlink() const { return unix_type() == 0xA000; }
  // A device, FIFO or socket: nothing extraction may make.
  [[nodiscard]] bool is_special() const {
    const std::uint32_t t = unix_type();
    return t != 0 && t != 0x8000 && t != 0x4000 && t != 0xA000;
  }
};

// A member whose data does not match its CRC-32 or its declared size.
class ZipCorrupt : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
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

  // Every member, in the central directory's order.
  [[nodiscard]] std::vector<ZipEntry> entries() const;
  // Writes the member's data to a new file `out` (mode 0666 less the
  // umask), never reading past its declared size; ZipCorrupt when the data
  // fails its CRC-32 or runs longer or shorter than declared, a ValueError
  // for what cannot be read (an encrypted member, an unknown method).
  void write_entry(const ZipEntry& entry, const std::filesystem::path& out);

 private:
  zip* archive_ = nullptr;
};

// What an archive may unpack to (InputLimits: VX_MAX_EXTRACT_ENTRIES,
// VX_MAX_EXTRACT_BYTES), and the ratio past which a member over 1 MiB
// counts as a bomb.
struct ExtractLimits {
  std::uint64_t max_entries = 100'000;
  std::uint64_t max_bytes = std::uint64_t{4} << 30;
  std::uint64_t max_ratio = 200;
  std::uint64_t ratio_floor = std::uint64_t{1} << 20;

  [[nodiscard]] static ExtractLimits from_settings();
};

// HttpError 400 naming the limit when the archive's declared entries break
// it (too many, too large in total, a member expanding past the ratio), or
// a member is a device, FIFO or socket: before anything is written.
void check_extract_limits(const std::vector<ZipEntry>& entries, const ExtractLimits& limits);
// HttpError 400 for a member extraction never makes: a link, device, FIFO
// or socket (by its attributes), or an encrypted member.
void check_extractable(const ZipEntry& entry);

// One member and where it goes.
struct PlannedEntry {
  const ZipEntry* entry = nullptr;
  std::filesystem::path destination;  // absolute, checked by the caller's name rule
};

struct ExtractOutcome {
  std::vector<bool> replaced;  // per planned entry: a file stood there
  std::uint64_t total_bytes = 0;
};

// The one safe extraction of `archive`. The planned members are held to
// the limits and to check_extractable before anything is written (callers
// refuse, first, the names their own rule does not take). Every member is
// first written whole
// into `staging` (a fresh folder the caller names, on the destinations' file
// system), its CRC-32 checked and the actual total held to the limits; then
// each destination is checked (its folders are real folders, not links; it
// is no folder; without `overwrite` nothing stands there) and the members
// are moved into place in order, folders made as needed. Any failure puts
// back what was moved, removes what was made, and leaves the destinations
// as they were; `staging` is always removed. With `overwrite` false an
// existing destination raises FileExists naming the member.
[[nodiscard]] ExtractOutcome extract_staged(const std::filesystem::path& archive, const std::vector<PlannedEntry>& plan,
                                            const std::filesystem::path& staging, bool overwrite,
                                            const ExtractLimits& limits);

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
