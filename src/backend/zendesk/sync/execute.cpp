// Sync execution: every article item in plan order, then the section and
// category deletions, then the link fix-up pass, then one save of the
// state. A failing item is recorded and the run goes on.
#include <filesystem>
#include <map>
#include <set>

#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/value_map.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/zendesk/sync/engine.hpp"

namespace vx::zendesk::sync {

namespace {

// The run's token for the length of one execute(); the client's transfers
// and rate-limit waits watch it too.
class TokenScope {
 public:
  TokenScope(const SyncToken*& slot, const SyncToken* token, ZendeskHelpCenterClient* client)
      : slot_(slot), client_(token != nullptr ? client : nullptr) {
    slot_ = token;
    if (client_ != nullptr) client_->set_abort_check([token] { return token->abort_requested(); });
  }
  ~TokenScope() {
    slot_ = nullptr;
    if (client_ != nullptr) client_->set_abort_check(nullptr);
  }
  TokenScope(const TokenScope&) = delete;
  TokenScope& operator=(const TokenScope&) = delete;

 private:
  const SyncToken*& slot_;
  ZendeskHelpCenterClient* client_;
};

}  // namespace

SyncResult SyncEngine::execute(std::optional<std::vector<SyncItem>> items, const SyncToken* token) {
  TokenScope scope(token_, token, client_);
  if (!items) {
    items = plan();
  } else if (path_to_zendesk_.empty()) {
    build_link_maps();
  }
  std::set<std::int64_t> initial_link_ids;
  for (const auto& [id, path] : zendesk_to_path_) initial_link_ids.insert(id);

  SyncResult result;
  result.items = std::move(*items);
  // A configured category or section that was skipped is the run's error.
  result.errors = skipped_hierarchy_;
  std::vector<SyncItem*> main, section_deletions, category_deletions;
  for (auto& item : result.items) {
    if (item.action == SyncAction::DELETE_SECTION) section_deletions.push_back(&item);
    else if (item.action == SyncAction::DELETE_CATEGORY) category_deletions.push_back(&item);
    else main.push_back(&item);
  }

  auto record = [&](std::string text) {
    logger.error(text);
    result.errors.push_back(std::move(text));
  };
  // A stop lets the current step finish and skips the rest; an abort ends
  // the run where it stands, unsaved.
  auto stopping = [&] {
    checkpoint();
    return token_ != nullptr && token_->stop_requested();
  };
  bool stopped = false;
  // The file an error is about, or the article when there is no file: the
  // whole record, body and all, would bury the reason.
  auto describe = [](const SyncItem& item) {
    if (item.local) return item.local->path.string();
    if (item.remote) return "'" + item.remote->title + "' (ID: " + std::to_string(item.remote->id) + ")";
    return std::string("item");
  };
  // Articles whose position the run must leave alone: conflicts, items
  // that cannot be carried out and items that failed.
  std::set<std::int64_t> held;
  auto hold = [&held](const SyncItem& item) {
    if (item.remote) held.insert(item.remote->id);
    if (item.local) {
      if (auto id = item.local->frontmatter.claimed_zendesk_id()) held.insert(*id);
    }
  };
  // The file each article is carried out from. A second file that names
  // the same article is an error of its own, which neither holds the
  // article nor moves it.
  std::map<std::int64_t, std::filesystem::path> carried;
  for (const SyncItem* item : main) {
    if (!item->error.empty() || !item->local) continue;
    if (auto id = item->local->frontmatter.claimed_zendesk_id()) carried.emplace(*id, item->local->path);
  }
  auto claimed_elsewhere = [&carried](const SyncItem& item) {
    if (!item.local) return false;
    auto id = item.local->frontmatter.claimed_zendesk_id();
    if (!id) return false;
    auto it = carried.find(*id);
    return it != carried.end() && it->second != item.local->path;
  };
  remote_positions_.clear();
  for (const SyncItem* item : main) {
    if (item->remote) remote_positions_[item->remote->id] = item->remote->position;
    if (item->action == SyncAction::CONFLICT) hold(*item);
  }
  plan_position_updates(main);

  std::vector<SyncItem*> done;  // carried out without an error
  for (SyncItem* item : main) {
    if ((stopped = stopping())) break;
    if (!item->error.empty()) {
      if (!claimed_elsewhere(*item)) hold(*item);
      record("Error syncing " + describe(*item) + ": " + item->error);
      continue;
    }
    try {
      switch (item->action) {
        case SyncAction::CREATE_REMOTE:
          execute_create_remote(*item);
          ++result.created;
          break;
        case SyncAction::UPDATE_REMOTE:
          execute_update_remote(*item);
          ++result.updated_remote;
          break;
        case SyncAction::UPDATE_LOCAL:
          if (item->links_only) {
            execute_relink_local(*item);
          } else {
            execute_update_local(*item);
          }
          sync_article_position(*item);
          ++result.updated_local;
          break;
        case SyncAction::PULL_NEW:
          execute_pull_new(*item);
          ++result.updated_local;
          break;
        case SyncAction::UP_TO_DATE:
          // Matched to a file without an id only when adopted by the plan.
          if (item->local && item->remote && !item->local->frontmatter.zendesk_id_value()) adopt_remote(*item);
          sync_article_position(*item);
          // Equal content under a missing or older stored hash: record it,
          // or a later edit on the help centre alone would look like a
          // local change and be pushed over.
          if (item->local && item->remote) {
            const std::string& in_step = item->remote_hash.empty() ? item->local->body_hash : item->remote_hash;
            if (state_.get_hash(item->remote->id) != in_step) state_.set_hash(item->remote->id, in_step);
            // Header fields both sides hold are what the next run compares with.
            settle_header_fields(*item, {});
          }
          ++result.up_to_date;
          break;
        case SyncAction::CONFLICT:
          ++result.conflicts;
          logger.warning("Conflict: " + item->message);
          break;
        case SyncAction::DELETE_REMOTE:
          if (config_.sync.push_deletes && item->remote) {
            client().delete_article(item->remote->id);
            state_.remove(item->remote->id);
            ++result.deleted;
            logger.info("Deleted remote article: " + std::to_string(item->remote->id));
          }
          break;
        case SyncAction::DELETE_SECTION:
        case SyncAction::DELETE_CATEGORY:
          break;
      }
      done.push_back(item);
    } catch (const Interrupted&) {
      throw;
    } catch (const std::exception& e) {
      hold(*item);
      record("Error syncing " + describe(*item) + ": " + e.what());
    }
  }
  if (!stopped && !(stopped = stopping())) rewrite_moved_links(main, record);
  bool settled = false;
  if (!stopped && !(stopped = stopping())) {
    settle_article_positions(main, held, carried, record);
    settled = true;
  }
  record_positions(done, held, settled);

  for (SyncItem* item : section_deletions) {
    if (stopped || (stopped = stopping())) break;
    try {
      execute_delete_section(*item);
      ++result.deleted;
    } catch (const Interrupted&) {
      throw;
    } catch (const std::exception& e) {
      record(std::string("Error deleting section: ") + e.what());
    }
  }
  for (SyncItem* item : category_deletions) {
    if (stopped || (stopped = stopping())) break;
    try {
      execute_delete_category(*item);
      ++result.deleted;
    } catch (const Interrupted&) {
      throw;
    } catch (const std::exception& e) {
      record(std::string("Error deleting category: ") + e.what());
    }
  }
  if (!stopped && !(stopped = stopping())) {
    try {
      result.relinked = relink_stale_articles(main, initial_link_ids);
    } catch (const Interrupted&) {
      throw;
    } catch (const std::exception& e) {
      record(std::string("Error during link fixup pass: ") + e.what());
    }
  }
  // Where each article's file is, for the next run.
  {
    const std::filesystem::path article_root = resolve_path(config_.resolve_article_dir(config_path_));
    std::vector<std::pair<std::int64_t, std::string>> files;
    for (const auto& [id, path] : zendesk_to_path_) {
      auto back = path_to_zendesk_.find(path);
      if (back == path_to_zendesk_.end() || back->second != id) continue;
      files.emplace_back(id, path.lexically_relative(article_root).generic_string());
    }
    for (const auto& [id, path] : held_records_) {
      if (zendesk_to_path_.count(id) == 0) files.emplace_back(id, path.lexically_relative(article_root).generic_string());
    }
    state_.set_files(files);
  }
  checkpoint();
  state_.save();
  if (stopped) throw Interrupted("Sync stopped.");
  return result;
}

void SyncEngine::rewrite_moved_links(const std::vector<SyncItem*>& items,
                                     const std::function<void(std::string)>& record) {
  for (SyncItem* item : items) {
    if (!item->error.empty() || !item->local || item->stale_links.empty()) continue;
    const bool links_only = item->action == SyncAction::UPDATE_LOCAL && item->links_only;
    if (!links_only && item->action != SyncAction::UP_TO_DATE && item->action != SyncAction::UPDATE_REMOTE) continue;
    try {
      checkpoint();
      if (!rewrite_stale_links(*item) && links_only) {
        throw RuntimeError("Local file " + item->local->path.string() + " changed since planning; not overwritten.");
      }
    } catch (const Interrupted&) {
      throw;
    } catch (const std::exception& e) {
      record("Error syncing " + item->local->path.string() + ": " + e.what());
    }
  }
}

}  // namespace vx::zendesk::sync
