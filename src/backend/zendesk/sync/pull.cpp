// Pulling articles: a changed remote article into its existing file, a
// new one into a new file named from its title.
#include "backend/core/errors.hpp"
#include "backend/core/value_map.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/zendesk/sync/article_files.hpp"
#include "backend/zendesk/sync/engine.hpp"
#include "backend/zendesk/sync/header_fields.hpp"
#include "backend/zendesk/sync/markdown.hpp"

namespace fs = std::filesystem;

namespace vx::zendesk::sync {

namespace {

Value labels_of(const Article& remote) {
  Value labels = Value::list();
  for (const auto& l : remote.label_names) labels.as_list().items.emplace_back(l);
  return labels;
}

Value optional_int(const std::optional<std::int64_t>& v) { return v ? Value(*v) : Value(); }

}  // namespace

void SyncEngine::execute_update_local(SyncItem& item) {
  if (!item.local || !item.remote || !item.section_mapping) return;
  LocalArticle& local = *item.local;
  const Article& remote = *item.remote;
  std::string md = rewrite_to_local(html_to_markdown(remote.body.value_or("")), local.path);
  // An edit made since planning is never overwritten: the next run sees it
  // as a local change (or a conflict) instead.
  std::error_code ec;
  if (!fs::exists(local.path, ec)) {
    throw RuntimeError("Local file " + local.path.string() + " changed since planning; not overwritten.");
  }
  const std::filesystem::path root = config_.resolve_article_dir(config_path_);
  auto [on_disk, on_disk_body] = parse_frontmatter(read_article_text(local.path, root));
  if (article_hash(on_disk_body, local.path) != local.body_hash) {
    throw RuntimeError("Local file " + local.path.string() + " changed since planning; not overwritten.");
  }
  ArticleFrontmatter& fm = local.frontmatter;
  const std::optional<Value> mine = file_header(fm);
  fm.title = remote.title;
  fm.draft = remote.draft;
  fm.promoted = remote.promoted;
  fm.comments_disabled = remote.comments_disabled;
  fm.labels = labels_of(remote);
  // A field the file changed since the last sync stays, and goes to the
  // help centre instead.
  ArticleUpdate back;
  bool send_back = false;
  if (item.synced_header && mine) {
    for (const auto& field : shared_header_fields()) {
      const Value& value = header_field(*mine, field);
      if (value == header_field(*item.synced_header, field)) continue;
      set_file_field(fm, field, value);
      if (value == header_field(article_header(remote), field)) continue;
      set_update_field(back, field, value);
      send_back = true;
    }
  }
  // The file keeps the position its header had (none stays none): the
  // number the plan gave the article is its place among the others, and
  // written into this one file it would move the article on the next read,
  // ahead of every file whose header has none.
  ArticleFrontmatter written = fm;
  written.position = on_disk.position;
  checkpoint();
  write_article_text(local.path, dump_frontmatter(written, md));
  logger.info("Updated local file: " + local.path.string());
  state_.set_hash(remote.id, article_hash(md, local.path));
  if (send_back) {
    client().update_article(remote.id, back);
    took_update(*item.remote, back);
    logger.info("Updated remote article " + std::to_string(remote.id) + ": " + fm.title_text());
  }
  settle_header_fields(item, {});
}

bool SyncEngine::rewrite_stale_links(SyncItem& item) {
  if (!item.local) return false;
  LocalArticle& local = *item.local;
  // As for a pull: an edit made since planning is never overwritten.
  std::error_code ec;
  if (!fs::exists(local.path, ec)) return false;
  const std::string text = read_article_text(local.path, config_.resolve_article_dir(config_path_));
  if (parse_frontmatter(text).second != local.body_markdown) return false;
  const fs::path dir = local.path.parent_path();
  // Every form of a link: only its destination changes.
  std::string rewritten;
  std::size_t copied = 0;
  for (const LocalLink& link : find_local_links(text)) {
    auto stale = item.stale_links.find(link_target(dir, link.path));
    if (stale == item.stale_links.end()) continue;
    auto file = zendesk_to_path_.find(stale->second);
    if (file == zendesk_to_path_.end()) continue;
    // A file that now holds another article (recreated under a new id) is
    // no longer this one's.
    auto back = path_to_zendesk_.find(file->second);
    if (back == path_to_zendesk_.end() || back->second != stale->second) continue;
    std::string destination = relative_link(local.path, file->second) + link.anchor;
    if (link.angle || (!link.html && destination.find(' ') != std::string::npos)) destination = "<" + destination + ">";
    rewritten.append(text, copied, link.begin - copied);
    rewritten += destination;
    copied = link.end;
  }
  rewritten.append(text, copied, std::string::npos);
  if (rewritten == text) return true;
  checkpoint();
  write_article_text(local.path, rewritten);
  logger.info("Updated local file: " + local.path.string());
  return true;
}

void SyncEngine::execute_relink_local(SyncItem& item) {
  if (!item.local || !item.remote) return;
  // The links themselves are rewritten once every article of the run is
  // where it ends up (rewrite_moved_links).
  if (state_.get_hash(item.remote->id) != item.remote_hash) state_.set_hash(item.remote->id, item.remote_hash);
}

void SyncEngine::execute_pull_new(SyncItem& item) {
  if (!item.remote || !item.section_mapping || !item.category_mapping) return;
  const Article& remote = *item.remote;
  std::string md0 = html_to_markdown(remote.body.value_or(""));
  fs::path placeholder =
      config_.get_section_dir(config_path_, *item.category_mapping, *item.section_mapping) / "_placeholder.md";
  std::string md = rewrite_to_local(md0, placeholder);
  ArticleFrontmatter fm;
  fm.title = remote.title;
  fm.zendesk_id = remote.id;
  fm.category_id = optional_int(item.category_mapping->category_id);
  fm.section_id = optional_int(remote.section_id);
  fm.draft = remote.draft;
  fm.promoted = remote.promoted;
  fm.comments_disabled = remote.comments_disabled;
  fm.position = remote.position;
  fm.labels = labels_of(remote);
  fm.permission_group_id = optional_int(remote.permission_group_id);
  fm.user_segment_id = optional_int(remote.user_segment_id);
  fs::path path = write_local_article(*item.category_mapping, *item.section_mapping, fm, md);
  state_.set_hash(remote.id, article_hash(md, path));
  state_.set_header(remote.id, article_header(remote));
  fs::path resolved = resolve_path(path);
  path_to_zendesk_[resolved] = remote.id;
  zendesk_to_path_[remote.id] = resolved;
}

}  // namespace vx::zendesk::sync
