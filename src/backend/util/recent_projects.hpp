#pragma once
// The projects the user worked with lately, newest first, with a readable
// age ("just now", "1 hour ago", ...). Kept in "config/recent_projects.json"
// as one object: project id -> {"path": ..., "timestamp": local ISO time}.
#include <concepts>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/core/local_time.hpp"
#include "backend/core/value.hpp"

namespace vx {

struct RecentProjectItem {
  std::string id;
  std::string name;  // the text after the last "/" of path
  std::string path;
  std::string last_viewed;
  friend bool operator==(const RecentProjectItem&, const RecentProjectItem&) = default;
};

template <class P>
concept ProjectLike = requires(const P& p) {
  { p.id } -> std::convertible_to<std::string>;
  { p.path } -> std::convertible_to<std::string>;
};

class RecentProjects {
 public:
  using Clock = std::function<LocalTime()>;

  // Reads `filepath` when anything exists there; a file that cannot be read
  // or holds no JSON object is logged as a warning and read as an empty list.
  // When nothing exists there, writes the empty list at once.
  explicit RecentProjects(std::filesystem::path filepath, Clock now = LocalTime::now);
  ~RecentProjects();
  RecentProjects(const RecentProjects&) = delete;
  RecentProjects& operator=(const RecentProjects&) = delete;

  // Records the project as viewed now (replacing its entry), then saves.
  void update(const std::string& project_id, const std::string& path);
  template <ProjectLike P>
  void update(const P& project) {
    update(std::string(project.id), std::string(project.path));
  }
  // Saves only when the id was listed.
  void remove(const std::string& project_id);
  // Drops vanished folders, follows changed project ids, and lists at most
  // `count` entries newest first (vx::ValueError for a negative count).
  [[nodiscard]] std::vector<RecentProjectItem> fetch_recent(int count = 4);

  // Age of `dt` at `now`; a time in the future reads "just now".
  [[nodiscard]] static std::string human_time_ago(LocalTime dt, LocalTime now);
  [[nodiscard]] std::string human_time_ago(LocalTime dt) const { return human_time_ago(dt, now_()); }

  void remove_missing();
  void sync_project_ids();
  void save();

  [[nodiscard]] const std::filesystem::path& filepath() const noexcept { return filepath_; }
  // The listed ids in map order.
  [[nodiscard]] std::vector<std::string> ids() const;

 private:
  struct Data;
  // An entry whose project file names another id than the list does.
  struct IdCorrection {
    Value old_id;
    std::string path;
    std::string new_id;
  };
  void remove_missing_locked();
  // Reads the listed project files without holding `mutex_`.
  [[nodiscard]] std::vector<IdCorrection> find_id_corrections();
  void apply_id_corrections_locked(const std::vector<IdCorrection>& corrections);
  void save_locked();

  std::filesystem::path filepath_;
  Clock now_;
  mutable std::mutex mutex_;
  std::unique_ptr<Data> data_;
};

// "YYYY-MM-DDTHH:MM:SS[.ffffff]" (microseconds only when not zero).
[[nodiscard]] std::string local_isoformat(LocalTime t);
// A date or date-time in ISO 8601 without zone; vx::ValueError otherwise.
[[nodiscard]] LocalTime parse_local_isoformat(std::string_view text);

// The process's list, on RECENT_PROJECTS of `settings()`, created on first use.
[[nodiscard]] RecentProjects& recent_projects();

}  // namespace vx
