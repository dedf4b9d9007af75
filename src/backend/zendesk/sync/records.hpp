#pragma once
// The records that carry a sync through the engine: the action of one
// article, section or category; an article file as read; one planned item;
// the summary of a run; and the token that stops or aborts a run.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "backend/zendesk/models.hpp"
#include "backend/zendesk/sync/config.hpp"
#include "backend/zendesk/sync/frontmatter.hpp"
#include "backend/zendesk/sync/links.hpp"

namespace vx::zendesk::sync {

// The type of sync operation to perform on an article.
enum class SyncAction {
  CREATE_REMOTE,
  UPDATE_REMOTE,
  UPDATE_LOCAL,
  CONFLICT,
  UP_TO_DATE,
  DELETE_REMOTE,
  PULL_NEW,
  DELETE_SECTION,
  DELETE_CATEGORY,
};

// "create_remote", "update_remote", ...
[[nodiscard]] std::string_view action_value(SyncAction action);

// An article file as read: `body_hash` is always the engine's article_hash
// of body_markdown (its links to articles taken by id).
struct LocalArticle {
  std::filesystem::path path;
  ArticleFrontmatter frontmatter;
  std::string body_markdown;
  std::string body_hash;
  // The file's own sort key as read, before the section is numbered: the
  // header's position, else the file name's number, in decimal ("" when it
  // gives none). The state keeps it from the last sync, so that a place
  // the writer changed is told from one another file's change moved.
  std::string order_key;

  [[nodiscard]] std::string repr() const;
};

// A matched pair of local and remote article with the computed action.
struct SyncItem {
  SyncAction action = SyncAction::UP_TO_DATE;
  std::shared_ptr<LocalArticle> local;
  std::optional<vx::zendesk::Article> remote;
  // For article items the configuration's own mappings, shared with it.
  std::shared_ptr<CategoryMapping> category_mapping;
  std::shared_ptr<SectionMapping> section_mapping;
  std::string message;
  // Set when the file's header holds a value the action cannot use (a
  // header is kept as read, of whatever kind): the item still claims the
  // file's id, so its article is neither pulled into a second file nor
  // pushed, and execute() records this text as the item's error.
  std::string error = {};
  // Links of the local file to files that are gone, each taken as the link
  // to the article the help centre's copy links to in its place (an article
  // the last sync knew): resolved path to article id. A push sends them as
  // those articles' links, and the hashes take them so.
  PathToId stale_links = {};
  // For a matched pair, the hash the plan took of the help centre's body.
  std::string remote_hash = {};
  // An UPDATE_LOCAL that only rewrites the file's stale links to the files
  // their articles are in now, leaving the rest of the file as it is.
  bool links_only = false;
  // For a matched pair pushed or pulled, the header fields both sides held
  // at the last sync (SyncState::get_header): the push then sends only the
  // fields the file changed since, and both take the fields changed on the
  // other side. Absent (every field from the side the item goes from) when
  // the state has none, and once a conflict is settled.
  std::optional<Value> synced_header = std::nullopt;
};

// Summary of a sync operation.
struct SyncResult {
  std::vector<SyncItem> items;
  std::int64_t created = 0;
  std::int64_t updated_remote = 0;
  std::int64_t updated_local = 0;
  std::int64_t up_to_date = 0;
  std::int64_t conflicts = 0;
  std::int64_t deleted = 0;
  std::int64_t relinked = 0;
  std::vector<std::string> errors;
};

// A stop lets the current item finish, skips the rest and saves the state;
// an abort ends the run at the next request or step, unsaved. Either ends
// execute() with Interrupted. Set from any thread (a signal handler's
// watcher); read by the run.
class SyncToken {
 public:
  void request_stop() noexcept { stop_.store(true); }
  void request_abort() noexcept { abort_.store(true); }
  [[nodiscard]] bool stop_requested() const noexcept { return stop_.load(); }
  [[nodiscard]] bool abort_requested() const noexcept { return abort_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> abort_{false};
};

// Deliberately not a vx::Error: the per-item guards never swallow it.
class Interrupted : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The position a file stem's "<digits>.<rest>" prefix gives (digits of any
// script); absent when the stem has none.
[[nodiscard]] std::optional<std::int64_t> filename_prefix_position(std::string_view stem);

}  // namespace vx::zendesk::sync
