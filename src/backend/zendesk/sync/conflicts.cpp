// Conflict resolution: the texts shown to the user and the three ways of
// settling an item, all in memory; execution does the writing.
#include "backend/zendesk/sync/article_files.hpp"
#include "backend/zendesk/sync/engine.hpp"
#include "backend/zendesk/sync/markdown.hpp"
#include "backend/zendesk/sync/unified_diff.hpp"

namespace vx::zendesk::sync {

std::string SyncEngine::get_remote_markdown(const SyncItem& item) const {
  if (!item.remote || !item.local) return {};
  return rewrite_to_local(html_to_markdown(item.remote->body.value_or("")), item.local->path);
}

std::string SyncEngine::get_conflict_diff(const SyncItem& item) const {
  if (!item.local || !item.remote) return {};
  std::string old_text = normalise_typography(item.local->body_markdown);
  std::string new_text = normalise_typography(get_remote_markdown(item));
  const std::string label = item.local->path.string();
  return unified_diff(split_lines_keepends(old_text), split_lines_keepends(new_text), label, label + " (zendesk)");
}

void SyncEngine::resolve_conflict_as_pull(SyncItem& item) const {
  if (!item.local || !item.remote || !item.section_mapping) return;
  item.action = SyncAction::UPDATE_LOCAL;
  item.message = "Conflict resolved: accepted remote version.";
  item.synced_header.reset();  // the whole remote side, header included
}

void SyncEngine::resolve_conflict_as_push(SyncItem& item) const {
  if (!item.local || !item.remote) return;
  item.action = SyncAction::UPDATE_REMOTE;
  item.message = "Conflict resolved: pushed local version.";
  item.synced_header.reset();  // the whole local side, header included
}

void SyncEngine::resolve_conflict_after_manual_edit(SyncItem& item) const {
  if (!item.local || !item.remote) return;
  const std::filesystem::path root = config_.resolve_article_dir(config_path_);
  auto [fm, body] = parse_frontmatter(read_article_text(item.local->path, root));
  // The article keeps the place the section's reading gave it; a key the
  // edit changed moves it.
  item.local->order_key = take_order_key(fm, item.local->path);
  if (config_.sync.sync_positions) fm.position = item.local->frontmatter.position;
  item.local->body_hash = article_hash(body, item.local->path);
  item.local->body_markdown = std::move(body);
  item.local->frontmatter = std::move(fm);
  item.action = SyncAction::UPDATE_REMOTE;
  item.message = "Conflict resolved: pushing manually edited version.";
  item.synced_header.reset();
}

}  // namespace vx::zendesk::sync
