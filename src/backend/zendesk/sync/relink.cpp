// The link fix-up pass: articles whose relative links point at files that
// got their ids during the run are pushed again with the article URLs.
#include <algorithm>
#include <optional>
#include <set>

#include "backend/core/pytext.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/zendesk/sync/engine.hpp"
#include "backend/zendesk/sync/markdown.hpp"

namespace fs = std::filesystem;

namespace vx::zendesk::sync {

namespace {

// href="./x.md" or "../y/x.md" in a stored body.
const Regex& relative_href_re() {
  static const Regex re("href=\"(\\.\\.?/[^\"#]+\\.md)(#[^\"]*)?\"");
  return re;
}

}  // namespace

// The files with an article that the relative hrefs of `html` name, seen
// from `dir`.
std::set<fs::path> SyncEngine::resolvable_hrefs(std::string_view html, const fs::path& dir) const {
  std::set<fs::path> out;
  for (const Regex::Match& m : relative_href_re().find_all(html)) {
    fs::path target = link_target(dir, m.group(1));
    if (path_to_zendesk_.count(target) != 0) out.insert(std::move(target));
  }
  return out;
}

std::int64_t SyncEngine::relink_stale_articles(std::vector<SyncItem*>& items,
                                               const std::set<std::int64_t>& initial_link_ids) {
  std::set<fs::path> new_paths;
  for (const auto& [id, path] : zendesk_to_path_) {
    if (initial_link_ids.count(id) == 0) new_paths.insert(path);
  }
  std::int64_t count = 0;
  for (SyncItem* item : items) {
    if (item->action != SyncAction::CREATE_REMOTE && item->action != SyncAction::UPDATE_REMOTE &&
        item->action != SyncAction::UP_TO_DATE) {
      continue;
    }
    if (!item->local || !item->error.empty()) continue;
    auto id = item->local->frontmatter.zendesk_id_value();
    if (!id) continue;
    const fs::path dir = item->local->path.parent_path();
    bool stale = false;
    if (!new_paths.empty()) {
      for (const LocalLink& link : find_local_links(item->local->body_markdown)) {
        if (new_paths.count(link_target(dir, link.path)) != 0) {
          stale = true;
          break;
        }
      }
    }
    std::optional<std::string> body;
    // A stored body still holding a relative link that now resolves (its
    // fix-up failed or was stopped in an earlier run) is repaired too, when
    // the push would take that link out: a link the rewrite cannot reach
    // (its ".md" percent-encoded) would be sent again as it is, run after run.
    if (!stale && item->action == SyncAction::UP_TO_DATE && item->remote && item->remote->body) {
      const std::set<fs::path> online = resolvable_hrefs(*item->remote->body, dir);
      if (!online.empty()) {
        body = markdown_to_html(rewrite_to_zendesk(item->local->body_markdown, item->local->path, &item->stale_links));
        const std::set<fs::path> left = resolvable_hrefs(*body, dir);
        stale = std::any_of(online.begin(), online.end(), [&](const fs::path& p) { return left.count(p) == 0; });
      }
    }
    if (!stale) continue;
    ArticleUpdate update;
    update.body = body ? *body
                       : markdown_to_html(
                             rewrite_to_zendesk(item->local->body_markdown, item->local->path, &item->stale_links));
    client().update_article(*id, update);
    logger.info("Re-linked article " + std::to_string(*id) + ": " + py_str(item->local->frontmatter.title));
    // Hashed again with the ids the run gave, which its links now carry.
    state_.set_hash(*id, html_hash(*update.body, item->local->path));
    ++count;
  }
  return count;
}

}  // namespace vx::zendesk::sync
