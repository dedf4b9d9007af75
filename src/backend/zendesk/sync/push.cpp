// Pushing articles: creating a help-centre article from a local file (its
// new id written back into the file and the link maps) and updating one.
#include "backend/core/errors.hpp"
#include "backend/core/value_map.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/zendesk/sync/article_files.hpp"
#include "backend/zendesk/sync/engine.hpp"
#include "backend/zendesk/sync/markdown.hpp"

namespace fs = std::filesystem;

namespace vx::zendesk::sync {

void SyncEngine::execute_create_remote(SyncItem& item) {
  if (!item.local || !item.section_mapping || !item.section_mapping->section_id) return;
  LocalArticle& local = *item.local;
  ArticleFrontmatter& fm = local.frontmatter;
  const std::int64_t section_id = *item.section_mapping->section_id;

  std::string html = markdown_to_html(rewrite_to_zendesk(local.body_markdown, local.path));
  const bool is_new = !fm.zendesk_id_value();
  ArticleCreate create;
  create.title = fm.title_text();
  create.body = html;
  create.locale = config_.locale;
  create.draft = fm.draft_flag() ? true : (is_new && config_.sync.default_draft);
  create.promoted = fm.promoted_flag();
  if (config_.sync.sync_positions) create.position = fm.position_value();
  create.comments_disabled = fm.comments_disabled_flag() || config_.sync.default_comments_disabled;
  create.label_names = fm.label_names();
  auto group = fm.permission_group_id_value();
  create.permission_group_id = group && *group != 0 ? group : default_permission_group_id_;
  create.user_segment_id = fm.user_segment_id_value();

  Article created = client().create_article(section_id, create);
  remote_positions_[created.id] = created.position;
  logger.info("Created remote article " + std::to_string(created.id) + ": " + created.title);
  // What was sent, as it comes back (made_hash of the file).
  state_.set_hash(created.id, html_hash(html, local.path));
  record_article_id(item, created.id);
}

void SyncEngine::record_article_id(SyncItem& item, std::int64_t id) {
  LocalArticle& local = *item.local;
  const std::int64_t section_id = *item.section_mapping->section_id;
  auto set_ids = [&](ArticleFrontmatter& target) {
    target.zendesk_id = id;
    target.section_id = section_id;
    if (item.category_mapping && item.category_mapping->category_id && *item.category_mapping->category_id != 0) {
      target.category_id = *item.category_mapping->category_id;
    }
  };
  set_ids(local.frontmatter);
  // The new id goes into the file at once, whatever the token says: a file
  // left without it would be created a second time by the next run. The
  // file may have been edited since planning: keep what it holds now and
  // add only the ids.
  std::error_code ec;
  if (fs::exists(local.path, ec)) {
    auto [current, body] = parse_frontmatter(read_article_text(local.path));
    set_ids(current);
    write_article_text(local.path, dump_frontmatter(current, body));
  } else {
    write_article_text(local.path, dump_frontmatter(local.frontmatter, local.body_markdown));
  }
  fs::path resolved = resolve_path(local.path);
  path_to_zendesk_[resolved] = id;
  zendesk_to_path_[id] = resolved;
}

void SyncEngine::adopt_remote(SyncItem& item) {
  if (!item.local || !item.remote || !item.section_mapping || !item.section_mapping->section_id) return;
  const Article& remote = *item.remote;
  checkpoint();
  record_article_id(item, remote.id);
  state_.set_hash(remote.id, item.local->body_hash);
  logger.info("Adopted article " + std::to_string(remote.id) + " '" + remote.title + "' left by an interrupted run.");
}

void SyncEngine::execute_update_remote(SyncItem& item) {
  if (!item.local || !item.remote) return;
  LocalArticle& local = *item.local;
  const ArticleFrontmatter& fm = local.frontmatter;
  std::string html = markdown_to_html(rewrite_to_zendesk(local.body_markdown, local.path, &item.stale_links));
  ArticleUpdate update;
  update.title = fm.title_text();
  update.body = html;
  update.draft = fm.draft_flag();
  update.promoted = fm.promoted_flag();
  if (config_.sync.sync_positions) update.position = fm.position_value();
  update.comments_disabled = fm.comments_disabled_flag();
  update.label_names = fm.label_names();
  update.permission_group_id = fm.permission_group_id_value();
  update.user_segment_id = fm.user_segment_id_value();
  client().update_article(item.remote->id, update);
  if (update.position) remote_positions_[item.remote->id] = *update.position;
  logger.info("Updated remote article " + std::to_string(item.remote->id) + ": " + fm.title_text());
  state_.set_hash(item.remote->id, html_hash(html, local.path));
  // The file's links to where its linked articles were follow them to
  // their files now (an edit since planning is left for the next run).
  if (!item.stale_links.empty()) (void)rewrite_stale_links(item);
}

}  // namespace vx::zendesk::sync
