/*
 * Holds the sync state as six JSON objects keyed by id text. The constructor loads them from disk,
 * the setters change memory, and save() writes the whole document back. Loading checks the
 * document's shape before taking anything from it, and the getters lean on that: they dereference
 * parsed ids and read strings with no test of their own. TreeLock shares no data with SyncState;
 * it is a non-blocking flock on the state directory that lasts as long as the object.
 */
#include "backend/zendesk/sync/sync_state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/value_map.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/zendesk/sync/text.hpp"

namespace fs = std::filesystem;

namespace vx::zendesk::sync {

// Strips white space, takes one optional sign, drops single underscores between digits and leaves
// the rest to decimal_value. " +1_2 " becomes "+1_2", then "1_2", then "12", giving 12; "_1", "1_"
// and "1__2" are absent.
std::optional<std::int64_t> parse_id_text(std::string_view raw) {
  std::string_view s = text::strip(raw);
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::string digits;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      // Underscores only between digits, one at a time.
      if (i == 0 || i + 1 == s.size() || s[i + 1] == '_') return std::nullopt;
      continue;
    }
    digits += s[i];
  }
  // A lone sign or blank text arrives here as an empty string, which decimal_value refuses. The
  // magnitude is at most INT64_MAX, so negating it below cannot overflow.
  auto v = text::decimal_value(digits);
  if (!v) return std::nullopt;
  return negative ? -*v : *v;
}

TreeLock::TreeLock(const fs::path& state_dir) {
  std::error_code ec;
  // The error code is not looked at: if the directory could not be made, the open below fails and
  // reports it.
  fs::create_directories(state_dir, ec);
  // O_CLOEXEC matters because a flock belongs to the open file description: a program started by
  // this process would otherwise inherit the descriptor and could keep the lock held after the run
  // ends.
  fd_ = ::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) {
    throw OSError("Cannot open " + state_dir.string() + ": " + std::strerror(errno));
  }
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting for the other run.
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
  // Saved first, since close() may change errno. The descriptor must be closed here because a
  // constructor that throws never gets its destructor run.
  const int error = errno;
  ::close(fd_);
  fd_ = -1;
  if (error == EWOULDBLOCK) {
    throw RuntimeError("Another sync is running on " + state_dir.string() +
                       "; run again when it has finished.");
  }
  throw OSError("Cannot lock " + state_dir.string() + ": " + std::strerror(error));
}

TreeLock::~TreeLock() {
  // Closing the descriptor also gives up the lock, so there is no separate unlock.
  if (fd_ >= 0) ::close(fd_);
}

// Empty when the entry is no map or has no text under "name", so a caller cannot tell a missing
// name from an empty one.
std::string TrackedSection::name() const {
  const Value* v = entry.is_map() ? entry.as_map().find("name") : nullptr;
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

// Absent also when the stored text is not an id: check_shape requires text here but does not parse
// it.
std::optional<std::int64_t> TrackedSection::category_id() const {
  const Value* v = entry.is_map() ? entry.as_map().find("category_id") : nullptr;
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return parse_id_text(v->as_string());
}

namespace {

// The spelling under which the setters store an id and the lookups seek it: plain decimal without
// padding or plus sign, 12 as "12".
std::string key_of(std::int64_t id) { return std::to_string(id); }

// The shape a state file must have; anything else counts as unreadable.
void check_shape(const Value& doc) {
  if (!doc.is_map()) throw ValueError("the top level is not an object");
  for (std::string_view member : {"articles", "categories", "sections", "headers", "files", "positions"}) {
    const Value* v = doc.as_map().find(member);
    // A missing member is valid, because save() leaves out the empty ones.
    if (v == nullptr) continue;
    if (!v->is_map()) throw ValueError("\"" + std::string(member) + "\" is not an object");
    for (const auto& [key, value] : v->as_map()) {
      // get_files and the two get_tracked methods dereference parse_id_text on these keys
      // unchecked, so a key that does not parse has to be refused here.
      if (!key.is_string() || !parse_id_text(key.as_string())) {
        throw ValueError("\"" + std::string(member) + "\" has a key that is not an id: " + key.as_string());
      }
      // Sections and headers hold an object per id, the other four members a string. A new member
      // needs its place in this test, in the list above, in load() and in save().
      bool ok = member == "sections" || member == "headers" ? value.is_map() : value.is_string();
      if (ok && member == "sections") {
        for (std::string_view field : {"name", "category_id"}) {
          const Value* f = value.as_map().find(field);
          if (f != nullptr && !f->is_string()) ok = false;
        }
      }
      if (!ok) throw ValueError("\"" + std::string(member) + "\" entry " + key.as_string() + " has the wrong shape");
    }
  }
}

}  // namespace

SyncState::SyncState(const fs::path& state_dir) : path_(state_dir / kSyncStateFilename) { load(); }

void SyncState::load() {
  std::error_code ec;
  // Anything but a regular file at this path leaves the state empty without a warning, and
  // unreadable_ stays false.
  if (!fs::is_regular_file(path_, ec)) return;
  try {
    std::ifstream in(path_, std::ios::binary);
    if (!in) throw OSError("[Errno 13] Permission denied: '" + path_.string() + "'");
    std::ostringstream buffer;
    buffer << in.rdbuf();
    std::string content = buffer.str();
    if (content.rfind("\xEF\xBB\xBF", 0) == 0) {
      throw ValueError("Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
    }
    Value doc = json::parse(content);
    // Must come before the assignments below: the accessors rely on the shape it has checked.
    check_shape(doc);
    const ValueMap& top = doc.as_map();
    // A member the file lacks keeps the empty map it was initialised with.
    if (const Value* v = top.find("articles")) articles_ = *v;
    if (const Value* v = top.find("categories")) categories_ = *v;
    if (const Value* v = top.find("sections")) sections_ = *v;
    if (const Value* v = top.find("headers")) headers_ = *v;
    if (const Value* v = top.find("files")) files_ = *v;
    if (const Value* v = top.find("positions")) positions_ = *v;
  } catch (const Error& e) {
    logger.warning("Failed to load sync state from " + path_.string() + ": " + e.what());
    // All six are reset together, so a failure partway cannot leave a mix of loaded and empty
    // members.
    articles_ = Value::map();
    categories_ = Value::map();
    sections_ = Value::map();
    headers_ = Value::map();
    files_ = Value::map();
    positions_ = Value::map();
    // Tells save() to move the file aside before writing a new one.
    unreadable_ = true;
  }
}

void SyncState::save() {
  fs::create_directories(path_.parent_path());
  if (unreadable_) {
    // The run replaces what it could not read; keep it for the user.
    std::error_code ec;
    // The file may have gone since load(), in which case there is nothing to keep.
    if (fs::is_regular_file(path_, ec)) {
      fs::path kept = path_;
      kept += ".unreadable";
      // Replaces an earlier file of that name. If the rename throws, the flag stays set and the
      // original has not been overwritten.
      fs::rename(path_, kept);
    }
    unreadable_ = false;
  }
  Value doc = Value::map();
  // Written even when empty, unlike the five members below.
  doc.as_map().set("articles", articles_);
  if (!categories_.as_map().empty()) doc.as_map().set("categories", categories_);
  if (!sections_.as_map().empty()) doc.as_map().set("sections", sections_);
  if (!headers_.as_map().empty()) doc.as_map().set("headers", headers_);
  if (!files_.as_map().empty()) doc.as_map().set("files", files_);
  if (!positions_.as_map().empty()) doc.as_map().set("positions", positions_);
  json::WriteOptions options;
  options.indent = 2;
  // Keeps the written order independent of the order in which entries were set, so an unchanged
  // state gives the same text.
  options.sort_keys = true;
  options.ensure_ascii = true;
  json::write_file_atomic(path_, json::dump(doc, options) + "\n");
}

std::optional<std::string> SyncState::get_hash(std::int64_t article_id) const {
  const Value* v = articles_.as_map().find(key_of(article_id));
  if (v == nullptr) return std::nullopt;
  return v->as_string();
}

void SyncState::set_hash(std::int64_t article_id, const std::string& hash) {
  articles_.as_map().set(key_of(article_id), hash);
}

// Forgets the article's hash, position and header together. Its path in files_ stays until
// set_files replaces that list.
void SyncState::remove(std::int64_t article_id) {
  (void)articles_.as_map().erase(Value(key_of(article_id)));
  (void)positions_.as_map().erase(Value(key_of(article_id)));
  remove_header(article_id);
}

std::optional<std::string> SyncState::get_position(std::int64_t article_id) const {
  const Value* v = positions_.as_map().find(key_of(article_id));
  if (v == nullptr) return std::nullopt;
  return v->as_string();
}

void SyncState::set_position(std::int64_t article_id, const std::string& key) {
  positions_.as_map().set(key_of(article_id), key);
}

std::optional<Value> SyncState::get_header(std::int64_t article_id) const {
  const Value* v = headers_.as_map().find(key_of(article_id));
  if (v == nullptr) return std::nullopt;
  return *v;
}

// The fields must be a map: check_shape refuses any other value at the next load, and with it the
// whole state file.
void SyncState::set_header(std::int64_t article_id, const Value& fields) {
  headers_.as_map().set(key_of(article_id), fields);
}

void SyncState::remove_header(std::int64_t article_id) {
  (void)headers_.as_map().erase(Value(key_of(article_id)));
}

std::vector<std::pair<std::int64_t, std::string>> SyncState::get_files() const {
  std::vector<std::pair<std::int64_t, std::string>> out;
  for (const auto& [key, value] : files_.as_map()) out.emplace_back(*parse_id_text(key.as_string()), value.as_string());
  return out;
}

// Replaces the whole list rather than adding to it, so an article left out of the argument loses
// its stored path.
void SyncState::set_files(const std::vector<std::pair<std::int64_t, std::string>>& files) {
  files_ = Value::map();
  for (const auto& [id, path] : files) files_.as_map().set(key_of(id), path);
}

std::vector<std::pair<std::int64_t, std::string>> SyncState::get_tracked_categories() const {
  std::vector<std::pair<std::int64_t, std::string>> out;
  for (const auto& [key, value] : categories_.as_map()) {
    out.emplace_back(*parse_id_text(key.as_string()), value.as_string());
  }
  return out;
}

void SyncState::set_category(std::int64_t category_id, const std::string& name) {
  categories_.as_map().set(key_of(category_id), name);
}

void SyncState::remove_category(std::int64_t category_id) {
  (void)categories_.as_map().erase(Value(key_of(category_id)));
}

// Hands over the stored entry whole, so members other than the name and category remain visible to
// the caller.
std::vector<TrackedSection> SyncState::get_tracked_sections() const {
  std::vector<TrackedSection> out;
  for (const auto& [key, value] : sections_.as_map()) out.push_back({*parse_id_text(key.as_string()), value});
  return out;
}

// Builds a new entry, so extra members of an earlier one under this id are dropped. The category
// id is stored as text, which check_shape and TrackedSection::category_id both expect.
void SyncState::set_section(std::int64_t section_id, const std::string& name, std::int64_t category_id) {
  Value entry = Value::map();
  entry.as_map().set("name", name);
  entry.as_map().set("category_id", key_of(category_id));
  sections_.as_map().set(key_of(section_id), entry);
}

void SyncState::remove_section(std::int64_t section_id) {
  (void)sections_.as_map().erase(Value(key_of(section_id)));
}

}  // namespace vx::zendesk::sync
