#include "api/services/volume.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>

#include "api/http/http.hpp"
#include "api/services/projects.hpp"
#include "api/shell/shell.hpp"
#include "backend/adaptors/connection.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/local_time.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/util/utils.hpp"
#include "settings/settings.hpp"

namespace vx::api {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void refuse(std::string detail) { throw http::HttpError(400, std::move(detail)); }

[[noreturn]] void os_error(int err, const fs::path& path) {
  throw OSError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path.string() + "'");
}

// `p` is `base` itself or lies beneath it, by whole components.
bool within(const fs::path& p, const fs::path& base) {
  auto b = base.begin();
  auto i = p.begin();
  for (; b != base.end(); ++b, ++i) {
    if (b->empty() && std::next(b) == base.end()) break;  // a trailing separator
    if (i == p.end() || *i != *b) return false;
  }
  return true;
}

bool exists_at(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

fs::path resolved_root() { return fs::weakly_canonical(settings().ROOT); }

std::string two(unsigned v) { return (v < 10 ? "0" : "") + std::to_string(v); }

std::string backup_name() {
  const DateTime now = local_now();
  return "vx-backup-" + std::to_string(now.date.year) + "-" + two(now.date.month) + "-" + two(now.date.day) + "-" +
         two(now.hour) + two(now.minute) + two(now.second) + ".zip";
}

// The extraction target: the data root itself (unresolved) for an empty
// path, else the validated path.
fs::path extraction_target(const std::string& target_path) {
  if (target_path.empty()) return settings().ROOT;
  return validate_target_path(target_path);
}

// Intake of both ZIP routes, up to the open archive.
struct OpenedZip {
  fs::path target;
  fs::path archive;
  std::unique_ptr<ZipReader> reader;
  std::vector<ZipEntry> entries;
};

OpenedZip open_upload(http::UploadedFile& file, const std::string& target_path) {
  if (file.filename().empty()) refuse("Filename is required");
  if (lower_extension(file.filename()) != ".zip") refuse("File must be a .zip file");
  OpenedZip out;
  out.target = extraction_target(target_path);
  const std::uint64_t limit = input_limits().max_upload_bytes;
  if (file.size() > limit) refuse("The file is larger than " + std::to_string(limit) + " bytes.");
  try {
    out.archive = file.path();
    out.reader = std::make_unique<ZipReader>(out.archive);
    out.entries = out.reader->entries();
  } catch (const ValueError&) {
    refuse("Invalid or corrupted ZIP file");
  }
  return out;
}

bool contained(const fs::path& destination, const fs::path& target) {
  return within(fs::weakly_canonical(destination), fs::weakly_canonical(target));
}

void check_contained(const fs::path& destination, const fs::path& target, const std::string& name) {
  if (contained(destination, target)) return;
  logger.warning("Zip Slip attempt blocked: " + name);
  refuse("Unsafe path in ZIP file: " + name);
}

std::vector<std::string> names_of(const std::vector<ZipEntry>& entries) {
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

// The name with the common root and its "/" taken off, when it lies under
// the root.
std::optional<std::string> stripped(const std::string& name, const std::optional<std::string>& root) {
  if (!root || !name.starts_with(*root + "/")) return std::nullopt;
  return name.substr(root->size() + 1);
}

}  // namespace

fs::path validate_target_path(const std::string& target_path) {
  const fs::path root = resolved_root();
  fs::path target = fs::weakly_canonical(settings().ROOT / target_path);
  // "Projects/" names the folder itself, as "Projects" does.
  if (!target.has_filename() && target.has_relative_path()) target = target.parent_path();
  if (!within(target, root)) {
    logger.warning("Directory traversal attempt blocked: " + target_path);
    refuse("Invalid target path: path must be within the data volume");
  }
  for (fs::path p = target; p != root && p != p.parent_path(); p = p.parent_path()) {
    std::error_code ec;
    if (fs::is_symlink(p, ec)) {
      logger.warning("Symlink detected in path chain: " + p.string());
      refuse("Invalid target path: symlinks are not allowed");
    }
  }
  return target;
}

std::string sanitize_filename(std::string_view filename) {
  std::string out;
  for (std::size_t i = 0; i < filename.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(filename[i]);
    const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
                      c == '.' || c == '-' || c == '_';
    if (safe) {
      out += static_cast<char>(c);
    } else if ((c & 0xC0) != 0x80) {
      out += '_';  // one per code point: continuation bytes add nothing
    }
  }
  return out;
}

schemas::VolumeInfo volume_info() {
  schemas::VolumeInfo info;
  info.directories = {
      {"Projects/", "Projects", "User projects"},
      {"Templates/", "Templates", "Project templates"},
      {"Connections/", "Connections", "Connection configurations"},
      {"Custom Functions/", "Custom Functions", "User-defined Python functions"},
      {"config/Adaptors/", "Adaptors", "Adaptor definitions"},
      {"config/Proxies/", "Proxies", "Proxy configurations"},
  };
  return info;
}

VolumeExport export_volume() {
  logger.info("Starting volume export");
  VolumeExport out;
  out.archive = fs::temp_directory_path() / ("vx-export-" + id_generator() + ".zip");
  const fs::path root = settings().ROOT;
  ZipFileWriter zip(out.archive);
  std::vector<ZipFileWriter::FileMember> members;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  if (ec) throw OSError(ec.message() + ": '" + root.string() + "'");
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      ec.clear();
      continue;
    }
    const fs::path& path = it->path();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    if (S_ISLNK(st.st_mode)) {
      std::error_code dir_ec;
      if (!fs::is_directory(path, dir_ec)) logger.debug("Skipping symlink: " + path.string());
      continue;
    }
    // Only regular files: reading a FIFO or a device would hang or never end.
    if (!S_ISREG(st.st_mode)) continue;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      logger.warning("Could not add file to export: " + path.string() + ": " + std::strerror(errno));
      continue;
    }
    ::close(fd);
    members.push_back({path.lexically_relative(root).generic_string(), path});
  }
  // Deflated on a few threads ahead of libzip, which then only copies.
  const int threads = static_cast<int>(std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, 4));
  const auto failures = zip.add_files(members, threads);
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (failures[i]) {
      logger.warning("Could not add file to export: " + members[i].source.string() + ": " + *failures[i]);
    } else {
      ++out.file_count;
    }
  }
  zip.finish();
  out.download_name = backup_name();
  logger.info("Volume export complete: " + std::to_string(out.file_count) + " files");
  return out;
}

schemas::FileCheckResult check_file(const std::string& target_path) {
  const fs::path resolved = validate_target_path(target_path);
  schemas::FileCheckResult out;
  out.file_name = resolved.filename().string();
  std::error_code ec;
  const bool parent_exists = fs::is_directory(resolved.parent_path(), ec);
  struct stat st {};
  if (::stat(resolved.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    out.exists = true;
    out.file_size = static_cast<std::int64_t>(st.st_size);
    const auto tp = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    out.modified_at = local_datetime(tp);
    out.directory_exists = true;
    return out;
  }
  out.directory_exists = parent_exists;
  return out;
}

schemas::FileUploadResult upload_file(http::UploadedFile& file, const std::string& target_path, bool overwrite) {
  if (file.filename().empty()) refuse("Filename is required");
  const fs::path resolved = validate_target_path(target_path);
  const std::string exists_text = "File already exists at " + target_path + ". Set overwrite=true to replace.";
  const bool existed = exists_at(resolved);
  if (existed && !overwrite) refuse(exists_text);
  fs::create_directories(resolved.parent_path());

  // Written whole under a temporary name beside the target, then renamed:
  // a reader never sees half a file, and without `overwrite` the rename
  // refuses a file that another upload put there meanwhile.
  const fs::path temp = resolved.parent_path() / (".vx-upload-" + id_generator());
  const int out_fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (out_fd < 0) os_error(errno, temp);
  std::uint64_t written = 0;
  try {
    const int in_fd = ::open(file.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (in_fd < 0) os_error(errno, file.path());
    std::vector<char> buf(1 << 16);
    for (;;) {
      const ssize_t n = ::read(in_fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        ::close(in_fd);
        os_error(err, file.path());
      }
      if (n == 0) break;
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(out_fd, buf.data() + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          const int err = errno;
          ::close(in_fd);
          os_error(err, resolved);
        }
        done += w;
      }
      written += static_cast<std::uint64_t>(n);
    }
    ::close(in_fd);
    if (::close(out_fd) != 0) os_error(errno, resolved);
    if (fs::is_directory(resolved)) os_error(EISDIR, resolved);
    const unsigned flags = overwrite ? 0 : RENAME_NOREPLACE;
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, resolved.c_str(), flags) != 0) {
      if (errno == EEXIST) refuse(exists_text);
      os_error(errno, resolved);
    }
  } catch (...) {
    ::close(out_fd);
    std::error_code ec;
    fs::remove(temp, ec);
    throw;
  }
  const std::string relative = resolved.lexically_relative(resolved_root()).string();
  logger.info("File uploaded: " + relative + " (" + std::to_string(written) +
              " bytes, overwritten=" + (existed ? "True" : "False") + ")");
  schemas::FileUploadResult out;
  out.success = true;
  out.file_path = relative;
  out.file_name = resolved.filename().string();
  out.file_size = static_cast<std::int64_t>(written);
  out.overwritten = existed;
  out.message = existed ? "File replaced successfully" : "File uploaded successfully";
  return out;
}

std::vector<std::string> validate_zip_contents(const std::vector<ZipEntry>& entries, const fs::path& extract_to,
                                               const ExtractLimits& limits) {
  check_extract_limits(entries, limits);
  std::vector<std::string> warnings;
  for (const ZipEntry& e : entries) {
    if (e.is_dir()) continue;
    check_contained(extract_to / e.name, extract_to, e.name);
    if (e.is_symlink()) {
      logger.warning("Symlink in ZIP blocked: " + e.name);
      refuse("Symlinks are not allowed in ZIP files: " + e.name);
    }
    for (const char* ext : {".sh", ".exe", ".bat", ".cmd"}) {
      if (e.name.ends_with(ext)) warnings.push_back("Executable file detected: " + e.name);
    }
  }
  return warnings;
}

bool is_system_file(std::string_view path) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  const std::string_view last = parts.back();
  if (last == ".DS_Store" || last.starts_with("._")) return true;
  for (std::string_view p : parts) {
    if (p == "__MACOSX" || p == ".Spotlight-V100" || p == ".Trashes" || p == ".fseventsd") return true;
  }
  return false;
}

std::optional<std::string> detect_common_root(const std::vector<std::string>& namelist) {
  std::vector<const std::string*> files;
  for (const auto& n : namelist) {
    if (!n.ends_with('/') && !is_system_file(n)) files.push_back(&n);
  }
  if (files.empty()) return std::nullopt;
  const auto slash = files.front()->find('/');
  if (slash == std::string::npos) return std::nullopt;
  const std::string candidate = files.front()->substr(0, slash);
  for (const std::string* f : files) {
    if (!f->starts_with(candidate + "/")) return std::nullopt;
  }
  return candidate;
}

schemas::ZipPreviewResult preview_zip(http::UploadedFile& file, const std::string& target_path,
                                      const ExtractLimits& limits) {
  OpenedZip z = open_upload(file, target_path);
  (void)validate_zip_contents(z.entries, z.target, limits);
  schemas::ZipPreviewResult out;
  out.common_root = detect_common_root(names_of(z.entries));
  std::optional<std::string> target_name;
  if (!target_path.empty()) {
    std::string t = target_path;
    while (!t.empty() && t.back() == '/') t.pop_back();
    const auto slash = t.rfind('/');
    target_name = slash == std::string::npos ? t : t.substr(slash + 1);
  }
  out.root_matches_target = out.common_root && target_name && !out.common_root->empty() && !target_name->empty() &&
                            *out.common_root == *target_name;
  for (const ZipEntry& e : z.entries) {
    if (e.is_dir() || is_system_file(e.name)) continue;
    schemas::ZipFileInfo info;
    info.path = e.name;
    info.size = static_cast<std::int64_t>(e.size);
    info.will_overwrite = exists_at(z.target / e.name);
    if (auto rest = stripped(e.name, out.common_root)) info.will_overwrite_stripped = exists_at(z.target / *rest);
    if (info.will_overwrite) out.conflicts.push_back(e.name);
    if (info.will_overwrite_stripped) out.stripped_conflicts.push_back(e.name);
    out.total_size += info.size;
    out.files.push_back(std::move(info));
  }
  out.total_files = static_cast<std::int64_t>(out.files.size());
  out.has_conflicts = !out.conflicts.empty();
  out.stripped_has_conflicts = !out.stripped_conflicts.empty();
  return out;
}

// The files this server keeps open or locks while it runs: its own log,
// which it appends to, and the lock files beside the files it stores, whose
// hold lives on the file itself. A restored copy would take the place of the
// log the server writes (the rows of the installation that made the archive
// instead of its own), or give the next writer a lock file of its own beside
// a writer that still holds the old one.
// The server keeps its recent-projects list too: it holds the list in
// memory and writes it whole at the next opening of a project, and a
// restored copy would name the folders of the installation that made the
// archive.
static bool kept_by_server(const fs::path& destination) {
  return destination == fs::weakly_canonical(settings().log_file()) ||
         destination == fs::weakly_canonical(settings().RECENT_PROJECTS);
}
static bool is_lock_file(const fs::path& destination) {
  // The server's own lock above all: a file put in its place would not be
  // locked, and a second server could start on the folder.
  return destination.filename().string().ends_with(".json.lock") ||
         destination == fs::weakly_canonical(settings().ROOT / shell::kServerLockFile);
}

// --- the ids of stored objects ---------------------------------------------------

namespace {

// The file a listing reads one stored object from, and the kind it counts
// that object as: `<folder>/<name>/<file>` directly inside the folder of its
// kind. Projects and templates are found by id together, so they are one kind.
struct ObjectFile {
  const char* kind;
  fs::path root;
  std::string (*file_in)(const std::string& folder_name);
};

std::string connection_file(const std::string&) { return "connection.json"; }
std::string proxy_file(const std::string&) { return "proxy.json"; }
std::string adaptor_file(const std::string& folder_name) { return folder_name + ".json"; }
std::string project_file(const std::string&) { return "project.json"; }

std::vector<ObjectFile> object_files() {
  const Settings& s = settings();
  return {
      {"connection", fs::weakly_canonical(adaptors::connections_root()), connection_file},
      {"proxy", fs::weakly_canonical(s.PROXIES), proxy_file},
      {"adaptor", fs::weakly_canonical(s.ADAPTORS), adaptor_file},
      {"project", fs::weakly_canonical(s.PROJECTS), project_file},
      {"project", fs::weakly_canonical(s.TEMPLATES), project_file},
  };
}

// The kind of object `file` (resolved) holds, or nothing when no listing
// reads it.
const char* object_kind(const fs::path& file, const std::vector<ObjectFile>& kinds) {
  const fs::path folder = file.parent_path();
  const std::string folder_name = folder.filename().string();
  if (folder_name.empty() || folder_name.starts_with(".")) return nullptr;
  for (const ObjectFile& k : kinds) {
    if (folder.parent_path() == k.root && file.filename() == k.file_in(folder_name)) return k.kind;
  }
  return nullptr;
}

// The `id` text of an object's JSON document; nothing for a document that
// cannot be read as one (it is listed as invalid, and clashes with nothing).
std::optional<std::string> id_in(const std::string& text) {
  try {
    const Value doc = json::parse(text);
    if (!doc.is_map()) return std::nullopt;
    const Value* id = doc.as_map().find(std::string_view("id"));
    if (id && id->is_string() && !id->as_string().empty()) return id->as_string();
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::optional<std::string> id_in_file(const fs::path& file) {
  try {
    return id_in(read_text_file(file));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// One entry's content, read whole into a scratch file of the temporary
// folder (removed again), for a look before anything is written.
std::string entry_text(ZipReader& reader, const ZipEntry& entry) {
  const fs::path scratch = fs::temp_directory_path() / ("vx-extract-look-" + id_generator());
  struct Removed {
    fs::path path;
    ~Removed() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } removed{scratch};
  try {
    reader.write_entry(entry, scratch);
  } catch (const ZipCorrupt&) {
    refuse("Invalid or corrupted ZIP file");
  }
  return read_text_file(scratch);
}

// The preferences this server holds are those of its file, which every run
// it starts reads again: a restored file is read before anything is written
// (one that cannot be read would stop the next start) and its values taken
// once it is in place.
std::optional<Preferences> restored_preferences(ZipReader& reader, const std::vector<PlannedEntry>& plan) {
  const fs::path file = fs::weakly_canonical(settings().PREFERENCES);
  for (const PlannedEntry& p : plan) {
    if (p.destination != file) continue;
    const std::string text = entry_text(reader, *p.entry);
    try {
      return Settings::preferences_from_json(text);
    } catch (const std::exception& e) {
      refuse("Unreadable preferences in ZIP file: " + p.entry->name + ": " + e.what());
    }
  }
  return std::nullopt;
}

// Connections, proxies, adaptors and projects are found by id: an archive
// that brings one whose id another stored object already has (in a folder
// of another name, so no file is replaced), or two of one id, would leave
// both listed under that id, and an update or a deletion by it would reach
// whichever is found first. Refused before anything is written.
void refuse_duplicate_ids(ZipReader& reader, const std::vector<PlannedEntry>& plan) {
  const std::vector<ObjectFile> kinds = object_files();
  std::vector<std::pair<const PlannedEntry*, const char*>> incoming;
  std::vector<fs::path> replaced;
  for (const PlannedEntry& p : plan) {
    if (const char* kind = object_kind(p.destination, kinds)) {
      incoming.emplace_back(&p, kind);
      replaced.push_back(p.destination);
    }
  }
  if (incoming.empty()) return;
  // (kind, id) -> where it is held: a stored file, or an earlier entry.
  std::map<std::pair<std::string, std::string>, std::string> held;
  for (const ObjectFile& k : kinds) {
    std::error_code ec;
    for (fs::directory_iterator it(k.root, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::error_code e;
      if (name.starts_with(".") || !it->is_directory(e)) continue;
      const fs::path file = k.root / name / k.file_in(name);
      // A file the archive replaces gives up its id.
      if (std::find(replaced.begin(), replaced.end(), file) != replaced.end()) continue;
      if (auto id = id_in_file(file)) {
        held.emplace(std::pair(std::string(k.kind), *id), file.lexically_relative(resolved_root()).generic_string());
      }
    }
  }
  for (const auto& [p, kind] : incoming) {
    const std::optional<std::string> id = id_in(entry_text(reader, *p->entry));
    if (!id) continue;
    auto [at, fresh] = held.emplace(std::pair(std::string(kind), *id), p->entry->name);
    if (!fresh) {
      refuse("Duplicate id in ZIP file: " + p->entry->name + " holds the " + kind + " id '" + *id +
             "' that " + at->second + " holds already. Nothing was extracted.");
    }
  }
}

}  // namespace

schemas::ZipExtractResult extract_zip(http::UploadedFile& file, const std::string& target_path, bool overwrite,
                                      bool strip_root, const ExtractLimits& limits,
                                      std::vector<fs::path>* written) {
  OpenedZip z = open_upload(file, target_path);
  std::vector<std::string> warnings = validate_zip_contents(z.entries, z.target, limits);
  const std::optional<std::string> root = strip_root ? detect_common_root(names_of(z.entries)) : std::nullopt;
  auto target_of = [&](const std::string& name) {
    if (auto rest = stripped(name, root)) return z.target / *rest;
    return z.target / name;
  };
  std::vector<PlannedEntry> plan;
  for (const ZipEntry& e : z.entries) {
    if (e.is_dir()) continue;
    if (root) check_contained(target_of(e.name), z.target, e.name);
  }
  for (const ZipEntry& e : z.entries) {
    if (e.is_dir() || is_system_file(e.name)) continue;
    // Written where the containment test judged it: ".." and links among
    // the existing folders resolved.
    fs::path destination = fs::weakly_canonical(target_of(e.name));
    if (kept_by_server(destination)) {
      logger.info("ZIP entry left out, the running server keeps it: " + e.name);
      warnings.push_back("Left out, the running server keeps this file: " + e.name);
      continue;
    }
    // A lock file holds nothing: each run's folder has one, so they are
    // left out without a word.
    if (is_lock_file(destination)) {
      logger.debug("ZIP entry left out, a lock file of the running server: " + e.name);
      continue;
    }
    // A run in progress keeps its folder's files (its record, log, reports
    // and artifacts) as its worker writes them: a copy put in place of one
    // would show the run as it stood when the backup was made until the
    // worker writes again, or lose what it wrote since.
    if (live_run_holding(destination)) {
      logger.info("ZIP entry left out, a run in progress keeps it: " + e.name);
      warnings.push_back("Left out, a run in progress keeps this file: " + e.name);
      continue;
    }
    plan.push_back({&e, std::move(destination)});
  }
  auto exists_refusal = [](const std::string& name) {
    refuse("File already exists: " + name + ". Set overwrite=true to replace existing files.");
  };
  if (!overwrite) {
    for (const PlannedEntry& p : plan) {
      if (exists_at(p.destination)) exists_refusal(p.entry->name);
    }
  }
  refuse_duplicate_ids(*z.reader, plan);
  const std::optional<Preferences> preferences = restored_preferences(*z.reader, plan);
  // Staged inside the data root, so every member is moved into place by a
  // rename on the same file system, and a failure leaves the volume as it was.
  const fs::path staging = settings().ROOT / (".vx-extract-" + id_generator());
  ExtractOutcome outcome;
  try {
    outcome = extract_staged(z.archive, plan, staging, overwrite, limits);
  } catch (const ZipCorrupt&) {
    refuse("Invalid or corrupted ZIP file");
  } catch (const FileExists& e) {
    exists_refusal(e.what());
  }
  if (preferences) settings().set_preferences(*preferences);
  std::int64_t overwritten = 0;
  for (bool r : outcome.replaced) overwritten += r ? 1 : 0;
  if (written) {
    for (const PlannedEntry& p : plan) written->push_back(p.destination);
  }
  std::string relative = "/";
  if (!target_path.empty()) relative = z.target.lexically_relative(resolved_root()).string();
  const auto count = static_cast<std::int64_t>(plan.size());
  logger.info("ZIP extracted to " + relative + ": " + std::to_string(count) + " files, " +
              std::to_string(overwritten) + " overwritten");
  schemas::ZipExtractResult out;
  out.success = true;
  out.extracted_count = count;
  out.overwritten_count = overwritten;
  out.total_size = static_cast<std::int64_t>(outcome.total_bytes);
  out.target_path = relative;
  out.message = "Successfully extracted " + std::to_string(count) + " files";
  if (!warnings.empty()) out.warnings = std::move(warnings);
  return out;
}

}  // namespace vx::api
