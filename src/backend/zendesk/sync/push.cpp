// Pushing articles: creating a help-centre article from a local file (its
// new id written back into the file and the link maps) and updating one.
#include "backend/core/errors.hpp"
#include "backend/core/value_map.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/zendesk/sync/article_files.hpp"
#include "backend/zendesk/sync/engine.hpp"
#include "backend/zendesk/sync/header_fields.hpp"
#include "backend/zendesk/sync/markdown.hpp"

namespace fs = std::filesystem;

namespace vx::zendesk::sync {

// The help centre's article once `update` is taken: its header fields.
void took_update(Article& remote, const ArticleUpdate& update) {
  if (update.title) remote.title = *update.title;
  if (update.draft) remote.draft = *update.draft;
  if (update.promoted) remote.promoted = *update.promoted;
  if (update.comments_disabled) remote.comments_disabled = *update.comments_disabled;
  if (update.label_names) remote.label_names = *update.label_names;
}

std::optional<std::string> SyncEngine::unpullable(std::string_view html) {
  auto problem = html_to_markdown_problem(html);
  if (problem) *problem += "; it is not sent, as no pull could take it back";
  return problem;
}

void SyncEngine::execute_create_remote(SyncItem& item) {
  if (!item.local || !item.section_mapping || !item.section_mapping->section_id) return;
  LocalArticle& local = *item.local;
  ArticleFrontmatter& fm = local.frontmatter;
  const std::int64_t section_id = *item.section_mapping->section_id;

  std::string html = markdown_to_html(rewrite_to_zendesk(local.body_markdown, local.path));
  if (auto problem = unpullable(html)) throw ValueError(*problem);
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
  placed_.insert(created.id);
  logger.info("Created remote article " + std::to_string(created.id) + ": " + created.title);
  // The state learns of the article only once its file names it: a file
  // left without the id (a full disk) leaves the article unknown, so the
  // next run adopts it for the file instead of creating it again.
  record_article_id(item, created.id);
  // What was sent, as it comes back (made_hash of the file).
  state_.set_hash(created.id, html_hash(html, local.path));
  state_.set_header(created.id, article_header(created));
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
  // The new id goes into the file at once, whatever the token says: a file
  // left without it would be created a second time by the next run. The
  // file may have been edited since planning: keep what it holds now and
  // add only the ids. The record in memory takes them only once the file
  // holds them, so that no later step of the run (the fix-up pass) takes
  // the file for one that names its article.
  std::error_code ec;
  if (fs::exists(local.path, ec)) {
    const std::filesystem::path root = config_.resolve_article_dir(config_path_);
    auto [current, body] = parse_frontmatter(read_article_text(local.path, root));
    set_ids(current);
    write_article_text(local.path, dump_frontmatter(current, body));
  } else {
    ArticleFrontmatter written = local.frontmatter;
    set_ids(written);
    write_article_text(local.path, dump_frontmatter(written, local.body_markdown));
  }
  set_ids(local.frontmatter);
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
  settle_header_fields(item, {});
  logger.info("Adopted article " + std::to_string(remote.id) + " '" + remote.title + "' left by an interrupted run.");
}

void SyncEngine::execute_update_remote(SyncItem& item) {
  if (!item.local || !item.remote) return;
  LocalArticle& local = *item.local;
  const ArticleFrontmatter& fm = local.frontmatter;
  std::string html = markdown_to_html(rewrite_to_zendesk(local.body_markdown, local.path, &item.stale_links));
  if (auto problem = unpullable(html)) throw ValueError(*problem);
  ArticleUpdate update;
  update.title = fm.title_text();
  update.body = html;
  update.draft = fm.draft_flag();
  update.promoted = fm.promoted_flag();
  // A push carries the article's place only when the writer moved it.
  if (config_.sync.sync_positions && placed_.count(item.remote->id) != 0) update.position = fm.position_value();
  update.comments_disabled = fm.comments_disabled_flag();
  update.label_names = fm.label_names();
  update.permission_group_id = fm.permission_group_id_value();
  update.user_segment_id = fm.user_segment_id_value();
  // A field the file did not change since the last sync is not sent: the
  // help centre's value, changed there or not, stays, and the file takes it.
  std::vector<std::string> from_remote;
  if (item.synced_header) {
    const std::optional<Value> mine = file_header(fm);
    const Value theirs = article_header(*item.remote);
    for (const auto& field : shared_header_fields()) {
      if (!mine || header_field(*mine, field) != header_field(*item.synced_header, field)) continue;
      clear_update_field(update, field);
      if (header_field(theirs, field) != header_field(*mine, field)) from_remote.push_back(field);
    }
  }
  client().update_article(item.remote->id, update);
  took_update(*item.remote, update);
  if (update.position) remote_positions_[item.remote->id] = *update.position;
  logger.info("Updated remote article " + std::to_string(item.remote->id) + ": " + fm.title_text());
  state_.set_hash(item.remote->id, html_hash(html, local.path));
  settle_header_fields(item, from_remote);
  // The file's links to where its linked articles were follow them to
  // their files once the run is over (rewrite_moved_links; an edit since
  // planning is left for the next run).
}

void SyncEngine::settle_header_fields(SyncItem& item, const std::vector<std::string>& from_remote) {
  if (!item.local || !item.remote) return;
  LocalArticle& local = *item.local;
  const Value theirs = article_header(*item.remote);
  if (!from_remote.empty()) {
    // Into the file as it is now, field by field, unless the field was
    // edited there since planning.
    const std::optional<Value> planned = file_header(local.frontmatter);
    std::error_code ec;
    if (planned && fs::exists(local.path, ec)) {
      const std::filesystem::path root = config_.resolve_article_dir(config_path_);
      auto [current, body] = parse_frontmatter(read_article_text(local.path, root));
      const std::optional<Value> now = file_header(current);
      bool changed = false;
      for (const auto& field : from_remote) {
        if (!now || header_field(*now, field) != header_field(*planned, field)) continue;
        set_file_field(current, field, header_field(theirs, field));
        set_file_field(local.frontmatter, field, header_field(theirs, field));
        changed = true;
      }
      if (changed) {
        checkpoint();
        write_article_text(local.path, dump_frontmatter(current, body));
        logger.info("Updated local file: " + local.path.string());
      }
    }
  }
  // What both sides hold now; a field on which they still differ keeps
  // its synced value (or, with none, the state keeps no header).
  const std::optional<Value> mine = file_header(local.frontmatter);
  if (!mine) return;
  const std::optional<Value> before = state_.get_header(item.remote->id);
  Value agreed = Value::map();
  for (const auto& field : shared_header_fields()) {
    const Value& l = header_field(*mine, field);
    if (l == header_field(theirs, field)) {
      agreed.as_map().set(field, l);
    } else if (before && complete_header(*before)) {
      agreed.as_map().set(field, header_field(*before, field));
    } else {
      return;
    }
  }
  state_.set_header(item.remote->id, agreed);
}

}  // namespace vx::zendesk::sync
