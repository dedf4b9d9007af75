#include "backend/util/recent_projects.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "backend/core/errors.hpp"
#include "backend/core/helpers.hpp"
#include "backend/core/json.hpp"
#include "backend/core/json_keys.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/temporal.hpp"
#include "backend/core/value_map.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/util/file_stamp.hpp"
#include "settings/settings.hpp"

namespace vx {
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMicrosPerSecond = 1000000;
constexpr std::int64_t kSecondsPerDay = 86400;

std::string string_field(const Value& entry, const char* key) {
  const Value* v = entry.is_map() ? entry.as_map().find(std::string_view(key)) : nullptr;
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

std::string read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw OSError("Could not open '" + path.string() + "'");
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) throw OSError("Could not read '" + path.string() + "'");
  return text;
}

// What a listing needs of one project.json: the project's id.
struct ProjectFileId {
  enum class Kind { Unreadable, NotAnObject, Read } kind = Kind::Unreadable;
  std::string id;  // empty when the file has none that is a non-empty text
};

ProjectFileId id_of_document(const Value& doc) {
  ProjectFileId out;
  if (!doc.is_map()) {
    out.kind = ProjectFileId::Kind::NotAnObject;
    return out;
  }
  out.kind = ProjectFileId::Kind::Read;
  const Value* id = doc.as_map().find(std::string_view("id"));
  if (id != nullptr && id->is_string()) out.id = id->as_string();
  return out;
}

// The id of one project file, read as a stream that keeps only the top-level
// "id", so a large project costs no more memory than a small one. A file
// the stream reader refuses (NaN, bytes that are not UTF-8: texts our own
// files may hold) is read once more whole, so the answer stays the one the
// JSON codec gives.
ProjectFileId read_project_id(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  const json::TopLevelKeys scanned = json::scan_top_level_keys(in, [](std::string_view k) { return k == "id"; });
  if (scanned.ok()) {
    if (!scanned.top_is_object) return {ProjectFileId::Kind::NotAnObject, {}};
    return id_of_document(Value(std::make_shared<ValueMap>(scanned.keys)));
  }
  try {
    return id_of_document(json::parse(read_whole_file(file)));
  } catch (const json::JSONDecodeError&) {
  } catch (const OSError&) {
  }
  return {};
}

struct CachedId {
  FileStamp stamp;
  ProjectFileId id;
};

}  // namespace

struct RecentProjects::Data {
  // id -> entry object, in insertion order (a replaced value keeps its place).
  ValueMap entries;
  // project.json path -> its id as last read, checked against the file's
  // stamp: a project file can be hundreds of megabytes, and the listing
  // reads every listed one on every call. Under its own mutex, never held
  // across a read.
  std::mutex ids_mutex;
  std::unordered_map<std::string, CachedId> ids;

  ProjectFileId project_id(const fs::path& project_file) {
    const std::optional<FileStamp> before = FileStamp::of(project_file);
    if (before) {
      std::lock_guard lock(ids_mutex);
      auto it = ids.find(project_file.string());
      if (it != ids.end() && it->second.stamp == *before) return it->second.id;
    }
    ProjectFileId found = read_project_id(project_file);
    // Kept only when the file did not change while it was read.
    if (const auto after = FileStamp::of(project_file); before && after && *before == *after) {
      std::lock_guard lock(ids_mutex);
      ids[project_file.string()] = CachedId{*before, found};
    }
    return found;
  }
};

// --- ISO 8601 local times -------------------------------------------------------

std::string local_isoformat(LocalTime t) {
  const CivilFields f = t.fields();
  char buf[64];
  if (f.microsecond == 0) {
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u", static_cast<long long>(f.year), f.month, f.day,
                  f.hour, f.minute, f.second);
  } else {
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u.%06u", static_cast<long long>(f.year), f.month,
                  f.day, f.hour, f.minute, f.second, f.microsecond);
  }
  return buf;
}

LocalTime parse_local_isoformat(std::string_view text) {
  const DateTime dt = datetime_fromisoformat(text);
  // An aware time cannot be compared with the local wall clock.
  if (dt.offset) throw TypeError("can't subtract offset-naive and offset-aware datetimes");
  return LocalTime{local_microseconds(dt)};
}

// --- RecentProjects ---------------------------------------------------------------

RecentProjects::RecentProjects(fs::path filepath, Clock now)
    : filepath_(std::move(filepath)), now_(std::move(now)), data_(std::make_unique<Data>()) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(filepath_, ec))) {
    save_locked();
    return;
  }
  try {
    const Value doc = json::parse(read_whole_file(filepath_));
    if (!doc.is_map()) throw ValueError("the file does not hold a JSON object");
    for (const auto& [id, entry] : doc.as_map()) {
      if (entry.is_map() && entry.as_map().find(std::string_view("path")) != nullptr) data_->entries.set(id, entry);
    }
  } catch (const std::exception& e) {
    // The list is a convenience; an unreadable file must not stop the program.
    data_->entries.clear();
    logger.warning("Could not read the recent projects list '" + filepath_.string() + "': " + e.what() +
                   ". Starting with an empty list.");
  }
}

RecentProjects::~RecentProjects() = default;

void RecentProjects::update(const std::string& project_id, const std::string& path) {
  std::lock_guard lock(mutex_);
  Value entry = Value::map();
  entry.as_map().set(Value("path"), Value(path));
  entry.as_map().set(Value("timestamp"), Value(local_isoformat(now_())));
  data_->entries.set(Value(project_id), std::move(entry));
  save_locked();
}

void RecentProjects::remove(const std::string& project_id) {
  std::lock_guard lock(mutex_);
  if (!data_->entries.erase(Value(project_id))) return;
  save_locked();
}

std::vector<RecentProjectItem> RecentProjects::fetch_recent(int count) {
  if (count < 0) throw ValueError("The number of recent projects cannot be negative");
  {
    std::lock_guard lock(mutex_);
    remove_missing_locked();
  }
  const std::vector<IdCorrection> corrections = find_id_corrections();
  std::lock_guard lock(mutex_);
  apply_id_corrections_locked(corrections);

  struct Row {
    std::string id;
    const Value* entry;
    std::string timestamp;
  };
  std::vector<Row> rows;
  for (const auto& [id, entry] : data_->entries) rows.push_back({id.as_string(), &entry, string_field(entry, "timestamp")});
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.timestamp > b.timestamp; });
  if (rows.size() > static_cast<std::size_t>(count)) rows.resize(static_cast<std::size_t>(count));

  const LocalTime now = now_();
  std::vector<RecentProjectItem> items;
  for (const auto& row : rows) {
    RecentProjectItem item;
    item.id = row.id;
    item.path = string_field(*row.entry, "path");
    const auto slash = item.path.rfind('/');
    item.name = slash == std::string::npos ? item.path : item.path.substr(slash + 1);
    item.last_viewed = row.timestamp.empty() ? "Unknown" : human_time_ago(parse_local_isoformat(row.timestamp), now);
    items.push_back(std::move(item));
  }
  return items;
}

std::string RecentProjects::human_time_ago(LocalTime dt, LocalTime now) {
  const std::int64_t diff = now.civil_microseconds - dt.civil_microseconds;
  // A stored time ahead of the clock (after a clock or time-zone change)
  // has no sensible age.
  if (diff < 0) return "just now";
  const std::int64_t total_seconds = floor_div(diff, kMicrosPerSecond);
  const std::int64_t days = floor_div(total_seconds, kSecondsPerDay);
  const std::int64_t seconds = total_seconds - days * kSecondsPerDay;
  const auto n = [](std::int64_t v, const char* unit) { return std::to_string(v) + " " + unit + " ago"; };
  if (days > 730) return n(days / 365, "years");
  if (days > 365) return "1 year ago";
  if (days > 60) return n(days / 30, "months");
  if (days > 30) return "1 month ago";
  if (days > 1) return n(days, "days");
  if (days == 1) return "1 day ago";
  if (seconds >= 7200) return n(seconds / 3600, "hours");
  if (seconds >= 3600) return "1 hour ago";
  if (seconds >= 120) return n(seconds / 60, "minutes");
  if (seconds >= 60) return "1 minute ago";
  return "just now";
}

void RecentProjects::remove_missing() {
  std::lock_guard lock(mutex_);
  remove_missing_locked();
}

void RecentProjects::remove_missing_locked() {
  std::vector<Value> gone;
  for (const auto& [id, entry] : data_->entries) {
    const std::string path = string_field(entry, "path");
    std::error_code ec;
    if (path.empty() || !fs::exists(path, ec)) gone.push_back(id);
  }
  for (const auto& id : gone) data_->entries.erase(id);
}

void RecentProjects::sync_project_ids() {
  const std::vector<IdCorrection> corrections = find_id_corrections();
  std::lock_guard lock(mutex_);
  apply_id_corrections_locked(corrections);
}

std::vector<RecentProjects::IdCorrection> RecentProjects::find_id_corrections() {
  std::vector<IdCorrection> listed;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : data_->entries) listed.push_back({id, string_field(entry, "path"), {}});
  }
  // The project files are read without the list's lock: a large one must
  // not hold up saves, which record the project here, or other listings.
  std::vector<IdCorrection> corrections;
  std::unordered_set<std::string> seen;
  for (auto& c : listed) {
    const fs::path project_file = fs::path(c.path) / "project.json";
    seen.insert(project_file.string());
    std::error_code ec;
    if (!fs::exists(project_file, ec)) continue;
    ProjectFileId found = data_->project_id(project_file);
    if (found.kind == ProjectFileId::Kind::NotAnObject) {
      throw ValueError("Project file '" + project_file.string() + "' does not hold a JSON object");
    }
    if (found.id.empty() || Value(found.id) == c.old_id) continue;
    c.new_id = std::move(found.id);
    corrections.push_back(std::move(c));
  }
  // Files no longer listed are forgotten.
  std::lock_guard lock(data_->ids_mutex);
  std::erase_if(data_->ids, [&](const auto& entry) { return !seen.contains(entry.first); });
  return corrections;
}

void RecentProjects::apply_id_corrections_locked(const std::vector<IdCorrection>& corrections) {
  bool changed = false;
  for (const auto& c : corrections) {
    // The entry may have changed while its file was read: a correction
    // holds only for the entry it was found for.
    const Value* entry = data_->entries.find(c.old_id);
    if (entry == nullptr || string_field(*entry, "path") != c.path) continue;
    Value kept = *entry;
    data_->entries.erase(c.old_id);
    if (!data_->entries.contains(Value(c.new_id))) data_->entries.set(Value(c.new_id), std::move(kept));
    changed = true;
  }
  if (changed) save_locked();
}

void RecentProjects::save() {
  std::lock_guard lock(mutex_);
  save_locked();
}

void RecentProjects::save_locked() {
  remove_missing_locked();
  json::WriteOptions options;
  options.indent = 4;
  json::write_file_atomic(filepath_, json::dump(Value(std::make_shared<ValueMap>(data_->entries)), options));
}

std::vector<std::string> RecentProjects::ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [id, entry] : data_->entries) out.push_back(id.as_string());
  return out;
}

RecentProjects& recent_projects() {
  static RecentProjects instance(settings().RECENT_PROJECTS);
  return instance;
}

}  // namespace vx
