// Engine set-up, link maps, local and remote article reading, positions
// and rehash.
#include "backend/zendesk/sync/engine.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/utf8.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/zendesk/exceptions.hpp"
#include "backend/zendesk/sync/article_files.hpp"
#include "backend/zendesk/sync/content_hash.hpp"
#include "backend/zendesk/sync/markdown.hpp"
#include "backend/zendesk/sync/text.hpp"

namespace fs = std::filesystem;

namespace vx::zendesk::sync {

SyncEngine::SyncEngine(SyncConfig& config, fs::path config_path, ZendeskHelpCenterClient* client)
    : config_(config),
      config_path_(std::move(config_path)),
      client_(client),
      state_(config.resolve_article_dir(config_path_)) {}

ZendeskHelpCenterClient& SyncEngine::client() {
  if (client_ == nullptr) throw RuntimeError("The sync engine has no help-centre client.");
  checkpoint();
  return *client_;
}

void SyncEngine::checkpoint() const {
  if (token_ != nullptr && token_->abort_requested()) throw Interrupted("Sync aborted.");
}

// ------------------------------------------------------------- link maps

namespace {

// A file's bytes as they are (no decoding), or "" when it cannot be read
// or is no article file to read: where its text is no article file, its
// header's id line may still be.
std::string raw_file_text(const fs::path& path, const fs::path& root) {
  std::string bytes;
  try {
    bytes = read_article_bytes(path, root);
  } catch (const std::exception&) {
    return {};
  }
  if (bytes.rfind(kByteOrderMark, 0) == 0) bytes.erase(0, kByteOrderMark.size());
  return bytes;
}

}  // namespace

void SyncEngine::build_link_maps() {
  path_to_zendesk_.clear();
  zendesk_to_path_.clear();
  const fs::path root = config_.resolve_article_dir(config_path_);
  for (const auto& category : config_.categories) {
    for (const auto& section : category->sections) {
      fs::path dir = config_.get_section_dir(config_path_, *category, *section);
      std::error_code ec;
      if (!fs::is_directory(dir, ec)) continue;
      for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (entry.path().extension() != ".md") continue;
        try {
          const std::string text = read_article_text(entry.path(), root);
          if (auto problem = header_problem(text)) throw ValueError(*problem);
          auto [fm, body] = parse_frontmatter(text);
          auto id = fm.zendesk_id_value();
          if (!id) continue;
          fs::path resolved = resolve_path(entry.path());
          path_to_zendesk_[resolved] = *id;
          zendesk_to_path_[*id] = resolved;
        } catch (const std::exception&) {
          // A file whose header cannot be read still names its article
          // where the header's id line can be read: a link to it is that
          // article's link, as it was when the file was last read.
          std::error_code dir_ec;
          if (fs::is_directory(entry.path(), dir_ec)) continue;
          if (auto id = header_zendesk_id(raw_file_text(entry.path(), root))) {
            fs::path resolved = resolve_path(entry.path());
            path_to_zendesk_[resolved] = *id;
            zendesk_to_path_[*id] = resolved;
          }
        }
      }
    }
  }
}

std::string SyncEngine::rewrite_to_zendesk(std::string_view md_text, const fs::path& source_path,
                                           const PathToId* stale) const {
  if (stale != nullptr && stale->empty()) stale = nullptr;
  if (path_to_zendesk_.empty() && stale == nullptr) return std::string(md_text);
  return rewrite_links_to_zendesk(md_text, source_path, path_to_zendesk_, config_.subdomain, config_.locale, stale);
}

std::string SyncEngine::rewrite_to_local(std::string_view md_text, const fs::path& target_path) const {
  if (zendesk_to_path_.empty()) return std::string(md_text);
  return rewrite_links_to_local(md_text, target_path, zendesk_to_path_, config_.subdomain, config_.locale);
}

std::string SyncEngine::article_hash(std::string_view md_text, const fs::path& path, const PathToId* stale) const {
  if (stale != nullptr && stale->empty()) stale = nullptr;
  return content_hash(links_by_article_id(md_text, path, path_to_zendesk_, config_.subdomain, config_.locale, stale));
}

std::string SyncEngine::earlier_article_hash(std::string_view md_text, const fs::path& path,
                                             const PathToId* stale) const {
  if (stale != nullptr && stale->empty()) stale = nullptr;
  return earlier_content_hash(
      links_by_article_id(md_text, path, path_to_zendesk_, config_.subdomain, config_.locale, stale, true));
}

std::string SyncEngine::made_hash(std::string_view md_text, const fs::path& path, const PathToId* stale) const {
  return html_hash(markdown_to_html(rewrite_to_zendesk(md_text, path, stale)), path);
}

std::string SyncEngine::html_hash(std::string_view html, const fs::path& path) const {
  return article_hash(rewrite_to_local(html_to_markdown(html), path), path);
}

// ------------------------------------------------------- article reading

std::vector<std::shared_ptr<LocalArticle>> SyncEngine::read_local_articles(
    const CategoryMapping& category, const SectionMapping& section,
    std::vector<UnreadableFile>* unreadable) {
  std::vector<std::shared_ptr<LocalArticle>> articles;
  fs::path dir = config_.get_section_dir(config_path_, category, section);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    logger.info("Section directory does not exist, skipping: " + dir.string());
    return articles;
  }
  const fs::path root = config_.resolve_article_dir(config_path_);
  std::vector<fs::path> entries;
  std::vector<fs::path> folders;
  auto is_md = [](const std::string& name) { return name.size() >= 3 && name.compare(name.size() - 3, 3, ".md") == 0; };
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (is_md(name)) {
      entries.push_back(entry.path());
      continue;
    }
    // Only the files directly in a section's directory are its articles:
    // a folder below that holds Markdown files is said once a run, so that
    // its files are not taken for synced ones.
    std::error_code dir_ec;
    if (!entry.is_directory(dir_ec) || warned_folders_.count(entry.path()) != 0) continue;
    bool holds_markdown = false;
    for (fs::recursive_directory_iterator it(entry.path(), fs::directory_options::skip_permission_denied, dir_ec), end;
         !dir_ec && it != end && !holds_markdown; it.increment(dir_ec)) {
      holds_markdown = is_md(it->path().filename().string());
    }
    if (holds_markdown) folders.push_back(entry.path());
  }
  std::sort(entries.begin(), entries.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  std::sort(folders.begin(), folders.end());
  for (const auto& folder : folders) {
    warned_folders_.insert(folder);
    logger.warning("Skipping folder " + folder.string() +
                   ": only the .md files directly in a section's directory are synced.");
  }
  for (const auto& path : entries) {
    try {
      // Header values stay as read, of whatever kind: the plan decides
      // what a value the sync cannot use means for the file's article.
      const std::string text = read_article_text(path, root);
      // A header that lost its closing line would be read as body text:
      // the file is one that cannot be read, which keeps its article.
      if (auto problem = header_problem(text)) throw ValueError(*problem);
      auto [fm, body] = parse_frontmatter(text);
      if (fm.position.is_none() && config_.sync.sync_positions) {
        std::string name = path.filename().string();
        if (auto prefix = filename_prefix_position(name.substr(0, name.size() - 3))) fm.position = *prefix;
      }
      auto article = std::make_shared<LocalArticle>();
      article->path = path;
      article->frontmatter = std::move(fm);
      article->body_hash = article_hash(body, path);
      article->body_markdown = std::move(body);
      articles.push_back(std::move(article));
    } catch (const std::exception& e) {
      // Any entry that is no article file to read (a folder, a FIFO, a
      // link out of the tree) is an error of the run as well, so that
      // nothing is left out without a word.
      logger.warning("Failed to read " + path.string() + ": " + e.what());
      if (unreadable != nullptr) unreadable->push_back({path, e.what(), header_zendesk_id(raw_file_text(path, root))});
    }
  }
  if (config_.sync.sync_positions) normalise_article_positions(articles);
  return articles;
}

namespace {

bool slug_character(char32_t c) {
  if (c == U' ' || c == U'-' || c == U'_') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}


std::string slugify_title(const std::string& title) {
  std::u32string kept;
  for (char32_t c : text::to_u32(title)) {
    if (slug_character(c)) kept += c;
  }
  std::size_t b = kept.find_first_not_of(U' ');
  std::size_t e = kept.find_last_not_of(U' ');
  kept = b == std::u32string::npos ? std::u32string() : kept.substr(b, e - b + 1);
  std::replace(kept.begin(), kept.end(), U' ', U'-');
  return text::lower(text::from_u32(kept));
}

// A name from a title may be far longer than a file name can be (255
// bytes): the title's part gives way, cut where a character ends, so the
// suffix that tells colliding names apart always survives.
std::string fitted_name(const std::string& base, const std::string& suffix) {
  constexpr std::size_t kNameMax = 255;
  return std::string(utf8::first_bytes(base, kNameMax - suffix.size())) + suffix;
}

}  // namespace

fs::path SyncEngine::write_local_article(const CategoryMapping& category, const SectionMapping& section,
                                         const ArticleFrontmatter& fm, std::string_view body_markdown,
                                         const std::optional<std::string>& filename) {
  fs::path dir = config_.get_section_dir(config_path_, category, section);
  fs::create_directories(dir);
  std::string name;
  if (filename) {
    name = *filename;
  } else {
    auto id = fm.zendesk_id_value();
    std::string id_text = id ? std::to_string(*id) : "new";
    std::string base = slugify_title(fm.title.is_string() ? fm.title.as_string() : std::string());
    if (base.empty()) base = "article-" + id_text;
    name = fitted_name(base, ".md");
    std::error_code ec;
    if (fs::exists(dir / name, ec) && id) {
      name = fitted_name(base, "-" + id_text + ".md");
      // A pull never replaces a file that is there already.
      for (int n = 2; fs::exists(dir / name, ec); ++n) {
        name = fitted_name(base, "-" + id_text + "-" + std::to_string(n) + ".md");
      }
    }
  }
  fs::path target = dir / name;
  checkpoint();
  write_article_text(target, dump_frontmatter(fm, body_markdown));
  logger.info("Wrote local article: " + target.string());
  return target;
}

std::vector<Article> SyncEngine::fetch_remote_articles(const SectionMapping& section) {
  if (!section.section_id) {
    logger.warning("Section '" + section.display_name() + "' has no resolved ID. Skipping remote fetch.");
    return {};
  }
  std::vector<Article> out;
  try {
    ListArticlesOptions options;
    options.section_id = section.section_id;
    options.locale = config_.locale;
    auto pager = client().list_articles(options);
    while (auto article = pager.next()) {
      out.push_back(std::move(*article));
      checkpoint();
    }
  } catch (const ZendeskNotFoundError&) {
    logger.warning("Section " + std::to_string(*section.section_id) + " not found (404). Skipping.");
    return {};
  }
  return out;
}

// ------------------------------------------------------------- positions

void SyncEngine::normalise_article_positions(std::vector<std::shared_ptr<LocalArticle>>& articles) {
  using Ptr = std::shared_ptr<LocalArticle>;
  // A position that is not an integer sorts with the articles that have none.
  auto key = [](const Ptr& a) -> std::optional<std::int64_t> {
    try {
      return a->frontmatter.position_value();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  articles = normalise_positions<Ptr>(articles, key, [](Ptr& a, std::int64_t i) { a->frontmatter.position = i; });
}

namespace {

// Whether positions the help centre holds already put a section's articles
// in their local order: (local position, help-centre position) pairs, the
// second never falling as the first rises.
bool in_local_order(std::vector<std::pair<std::int64_t, std::int64_t>> pairs) {
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 1; i < pairs.size(); ++i) {
    if (pairs[i].second < pairs[i - 1].second) return false;
  }
  return true;
}

}  // namespace

// A section that the run pushes nothing to, and whose articles the help
// centre holds in their local order already, gets no position updates: the
// order is the same on both sides, whatever the numbers (a pull of a fresh
// tree sends nothing). A push carries its position with it, so a section
// with one is numbered as before.
void SyncEngine::plan_position_updates(const std::vector<SyncItem*>& items) {
  pushing_sections_.clear();
  ordered_sections_.clear();
  std::map<const SectionMapping*, std::vector<std::pair<std::int64_t, std::int64_t>>> pairs;
  for (const SyncItem* item : items) {
    const SectionMapping* section = item->section_mapping.get();
    if (section == nullptr) continue;
    if (item->action == SyncAction::CREATE_REMOTE || item->action == SyncAction::UPDATE_REMOTE) {
      pushing_sections_.insert(section);
    }
    auto& of_section = pairs[section];
    if (!item->local || !item->remote) continue;
    try {
      if (auto position = item->local->frontmatter.position_value()) {
        of_section.emplace_back(*position, item->remote->position);
      }
    } catch (const ValueError&) {
      pushing_sections_.insert(section);  // a header the plan has reported: numbered as before
    }
  }
  for (auto& [section, of_section] : pairs) {
    if (pushing_sections_.count(section) == 0 && in_local_order(std::move(of_section))) {
      ordered_sections_.insert(section);
    }
  }
}

void SyncEngine::sync_article_position(SyncItem& item) {
  if (!config_.sync.sync_positions || !item.local || !item.remote) return;
  if (ordered_sections_.count(item.section_mapping.get()) != 0) return;
  auto position = item.local->frontmatter.position_value();
  if (!position || *position == item.remote->position) return;
  ArticleUpdate update;
  update.position = *position;
  client().update_article(item.remote->id, update);
  remote_positions_[item.remote->id] = *position;
  logger.info("Updated article '" + item.remote->title + "' position: " + std::to_string(item.remote->position) +
              " -> " + std::to_string(*position));
}

// The plan numbers a section's articles from its files before the run
// writes any: a pulled article's file then joins the section at the help
// centre's position, ahead of the files that have none, and the articles
// pushed in the same run were numbered without it. The files' order as the
// next run reads it is the one both sides must share.
void SyncEngine::settle_article_positions(const std::vector<SyncItem*>& items, const std::set<std::int64_t>& held,
                                          const std::map<std::int64_t, fs::path>& carried,
                                          const std::function<void(std::string)>& record) {
  if (!config_.sync.sync_positions) return;
  std::vector<const SyncItem*> sections;
  for (const SyncItem* item : items) {
    if (!item->category_mapping || !item->section_mapping) continue;
    if (item->action == SyncAction::UP_TO_DATE || item->action == SyncAction::CONFLICT ||
        item->action == SyncAction::DELETE_REMOTE) {
      continue;
    }
    bool seen = false;
    for (const SyncItem* s : sections) seen = seen || s->section_mapping == item->section_mapping;
    if (!seen) sections.push_back(item);
  }
  for (const SyncItem* s : sections) {
    const auto locals = read_local_articles(*s->category_mapping, *s->section_mapping);
    if (pushing_sections_.count(s->section_mapping.get()) == 0) {
      std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
      for (const auto& local : locals) {
        try {
          auto id = local->frontmatter.zendesk_id_value();
          auto position = local->frontmatter.position_value();
          auto known = id ? remote_positions_.find(*id) : remote_positions_.end();
          if (position && known != remote_positions_.end()) pairs.emplace_back(*position, known->second);
        } catch (const ValueError&) {
        }
      }
      if (in_local_order(std::move(pairs))) continue;
    }
    for (const auto& local : locals) {
      std::optional<std::int64_t> id, position;
      try {
        id = local->frontmatter.zendesk_id_value();
        position = local->frontmatter.position_value();
      } catch (const ValueError&) {
        continue;  // a header the plan has reported already
      }
      if (!id || !position || held.count(*id) != 0) continue;
      if (auto from = carried.find(*id); from != carried.end() && from->second != local->path) continue;
      try {
        auto known = remote_positions_.find(*id);
        if (known == remote_positions_.end() || known->second == *position) continue;
        ArticleUpdate update;
        update.position = *position;
        client().update_article(*id, update);
        logger.info("Updated article '" + py_str(local->frontmatter.title) + "' position: " +
                    std::to_string(known->second) + " -> " + std::to_string(*position));
        known->second = *position;
      } catch (const Interrupted&) {
        throw;
      } catch (const std::exception& e) {
        record("Error syncing " + local->repr() + ": " + e.what());
      }
    }
  }
}

// ---------------------------------------------------------------- rehash

std::int64_t SyncEngine::rehash() {
  build_link_maps();  // the hashes take links by article id
  std::int64_t count = 0;
  for (const auto& category : config_.categories) {
    for (const auto& section : category->sections) {
      for (const auto& article : read_local_articles(*category, *section)) {
        std::optional<std::int64_t> id;
        try {
          id = article->frontmatter.zendesk_id_value();
        } catch (const ValueError& e) {
          logger.warning("Skipping " + article->path.string() + ": " + e.what());
          continue;
        }
        if (id) {
          // The form a push stores, so that a file whose help-centre copy is
          // its push, unedited, is in step whichever side changes next.
          state_.set_hash(*id, made_hash(article->body_markdown, article->path));
          ++count;
        }
      }
    }
  }
  state_.save();
  return count;
}

}  // namespace vx::zendesk::sync
