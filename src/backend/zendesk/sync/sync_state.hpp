#pragma once
// What the engine knew after its last sync, kept in ".sync-state.json" in
// the article root: the content hash of every synced article, and the
// categories and sections it resolved (so removed ones can be planned for
// deletion). Changed in memory; written only by save().
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/core/value.hpp"

namespace vx::zendesk::sync {

inline constexpr std::string_view kSyncStateFilename = ".sync-state.json";

struct TrackedSection {
  std::int64_t id = 0;
  Value entry;  // the stored object as read: "name", "category_id" (text), any extra members
  [[nodiscard]] std::string name() const;
  [[nodiscard]] std::optional<std::int64_t> category_id() const;
};

class SyncState {
 public:
  // Loads <state_dir>/.sync-state.json; a missing file is an empty state, an
  // unreadable or wrong-shaped one a warning and an empty state.
  explicit SyncState(const std::filesystem::path& state_dir);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // Writes the whole file (temporary name, then rename). An unreadable file
  // found at load is first kept beside it as ".sync-state.json.unreadable".
  void save();

  [[nodiscard]] std::optional<std::string> get_hash(std::int64_t article_id) const;
  void set_hash(std::int64_t article_id, const std::string& hash);
  void remove(std::int64_t article_id);

  // The header fields an article's file and the help centre agreed on at
  // its last sync (a map of field to value), so that a field changed on one
  // side is told from one changed on the other. Absent for an article
  // synced by a build that did not keep them.
  [[nodiscard]] std::optional<Value> get_header(std::int64_t article_id) const;
  void set_header(std::int64_t article_id, const Value& fields);
  void remove_header(std::int64_t article_id);

  // Where each article's file was when the last run ended (its path from
  // the article root, with "/"), so that a link whose file now holds
  // another article is known as the link to the one it named.
  [[nodiscard]] std::vector<std::pair<std::int64_t, std::string>> get_files() const;
  void set_files(const std::vector<std::pair<std::int64_t, std::string>>& files);

  // Each article file's own sort key at the last sync (LocalArticle::
  // order_key): a position goes to the help centre only for an article
  // whose key has changed since. Absent for an article synced by a build
  // that did not keep them.
  [[nodiscard]] std::optional<std::string> get_position(std::int64_t article_id) const;
  void set_position(std::int64_t article_id, const std::string& key);

  [[nodiscard]] std::vector<std::pair<std::int64_t, std::string>> get_tracked_categories() const;
  void set_category(std::int64_t category_id, const std::string& name);
  void remove_category(std::int64_t category_id);

  [[nodiscard]] std::vector<TrackedSection> get_tracked_sections() const;
  void set_section(std::int64_t section_id, const std::string& name, std::int64_t category_id);
  void remove_section(std::int64_t section_id);

 private:
  void load();

  std::filesystem::path path_;
  Value articles_ = Value::map();
  Value categories_ = Value::map();
  Value sections_ = Value::map();
  Value headers_ = Value::map();
  Value files_ = Value::map();
  Value positions_ = Value::map();
  bool unreadable_ = false;
};

// Held by a run for as long as it reads and changes a tree's state and
// the help centre's side of it: a run started while another holds it is
// refused (vx::RuntimeError "Another sync is running on <dir> ..."), as
// two runs would each create what the other is creating. The lock is the
// article root directory's own (made when missing), so nothing is added
// to the tree and a run that dies leaves nothing held.
class TreeLock {
 public:
  explicit TreeLock(const std::filesystem::path& state_dir);
  ~TreeLock();
  TreeLock(const TreeLock&) = delete;
  TreeLock& operator=(const TreeLock&) = delete;

 private:
  int fd_ = -1;
};

// Python's int() of an id key ("12", " 12 ", "+12", "1_2"); absent when it is not one.
[[nodiscard]] std::optional<std::int64_t> parse_id_text(std::string_view s);

}  // namespace vx::zendesk::sync
