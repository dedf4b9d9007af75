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

// The bytes read as UTF-16 (`width` 2) or UTF-32 (4) of one byte order,
// a byte-order mark first skipped, as UTF-8; a unit that is no character
// becomes U+FFFD.
std::string decoded_units(std::string_view bytes, std::size_t width, bool big_endian) {
  auto unit = [&](std::size_t at) {
    char32_t u = 0;
    for (std::size_t k = 0; k < width; ++k) {
      const auto b = static_cast<unsigned char>(bytes[at + (big_endian ? k : width - 1 - k)]);
      u = (u << 8) | b;
    }
    return u;
  };
  std::string out;
  std::size_t at = 0;
  if (bytes.size() >= width && unit(0) == 0xFEFF) at = width;
  for (; at + width <= bytes.size(); at += width) {
    char32_t c = unit(at);
    if (width == 2 && c >= 0xD800 && c <= 0xDBFF && at + 2 * width <= bytes.size()) {
      const char32_t low = unit(at + width);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        at += width;
      }
    }
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
    utf8::append(out, c);
  }
  return out;
}

// The article a file names by its header's id line, read from its bytes
// as they are, or, for a file an editor saved as UTF-16 or UTF-32 (whose
// every ASCII character comes with zero bytes), in that encoding. Only a
// text that opens with a header holding a zendesk_id line gives an id, so
// no encoding is taken for one the file is not in.
std::optional<std::int64_t> file_claimed_id(const fs::path& path, const fs::path& root) {
  const std::string bytes = raw_file_text(path, root);
  if (auto id = header_zendesk_id(bytes)) return id;
  if (bytes.find('\0') == std::string::npos) return std::nullopt;
  for (const std::size_t width : {std::size_t{4}, std::size_t{2}}) {
    for (const bool big_endian : {false, true}) {
      if (auto id = header_zendesk_id(decoded_units(bytes, width, big_endian))) return id;
    }
  }
  return std::nullopt;
}

}  // namespace

void SyncEngine::build_link_maps() {
  path_to_zendesk_.clear();
  zendesk_to_path_.clear();
  claims_.clear();
  unclaimed_unreadable_.clear();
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
          claims_[*id].insert(resolved);
        } catch (const std::exception&) {
          // A file whose header cannot be read still names its article
          // where the header's id line can be read: a link to it is that
          // article's link, as it was when the file was last read.
          std::error_code dir_ec;
          if (fs::is_directory(entry.path(), dir_ec)) continue;
          fs::path resolved = resolve_path(entry.path());
          if (auto id = file_claimed_id(entry.path(), root)) {
            path_to_zendesk_[resolved] = *id;
            zendesk_to_path_[*id] = resolved;
            claims_[*id].insert(resolved);
          } else {
            unclaimed_unreadable_.push_back(std::move(resolved));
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
      auto article = std::make_shared<LocalArticle>();
      article->order_key = take_order_key(fm, path);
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
      if (unreadable != nullptr) unreadable->push_back({path, e.what(), file_claimed_id(path, root)});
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

std::vector<Article> list_section_articles(ZendeskHelpCenterClient& client, const SectionMapping& section,
                                           const std::string& locale, const std::function<void()>& checkpoint) {
  if (!section.section_id) {
    logger.warning("Section '" + section.display_name() + "' has no resolved ID. Skipping remote fetch.");
    return {};
  }
  ListArticlesOptions options;
  options.section_id = section.section_id;
  options.locale = locale;
  // A listing that moved while it was read is read again, a few times: a
  // writer busy with the section for longer ends the run.
  constexpr int kReadings = 3;
  for (int reading = 1;; ++reading) {
    std::vector<Article> out;
    auto pager = client.list_articles(options);
    // A reader takes an article missing from the listing for one deleted
    // online: a listing that stopped short must end the run, not the section.
    auto failed = [&](const std::exception& e) {
      return ZendeskListingError("Listing the articles of section '" + section.display_name() + "' (ID: " +
                                 std::to_string(*section.section_id) + ") failed on page " +
                                 std::to_string(pager.page()) + ": " + e.what());
    };
    try {
      while (auto article = pager.next()) {
        out.push_back(std::move(*article));
        if (checkpoint) checkpoint();
      }
      return out;
    } catch (const ZendeskNotFoundError& e) {
      // Gone later than its first page, the pages read are only part of
      // what it held. Gone at once, the section itself may be gone; if it
      // is still there, its listing failed.
      if (pager.page() > 1 || section_exists(client, *section.section_id, locale)) throw failed(e);
      logger.warning("Section " + std::to_string(*section.section_id) + " not found (404). Skipping.");
      return {};
    } catch (const ZendeskListingChangedError& e) {
      if (reading == kReadings) throw failed(e);
      logger.warning("The listing of section '" + section.display_name() + "' (ID: " +
                     std::to_string(*section.section_id) + ") changed while it was read (" + e.what() +
                     "); reading it again.");
    } catch (const ZendeskError& e) {
      throw failed(e);
    }
  }
}

bool section_exists(ZendeskHelpCenterClient& client, std::int64_t section_id, const std::string& locale) {
  try {
    (void)client.get_section(section_id, locale);
    return true;
  } catch (const ZendeskNotFoundError&) {
    return false;
  }
}

std::vector<Article> SyncEngine::fetch_remote_articles(const SectionMapping& section) {
  return list_section_articles(client(), section, config_.locale, [this] { checkpoint(); });
}

bool SyncEngine::section_exists(std::int64_t section_id) {
  return sync::section_exists(client(), section_id, config_.locale);
}

// ------------------------------------------------------------- positions

std::string SyncEngine::take_order_key(ArticleFrontmatter& fm, const fs::path& path) const {
  if (fm.position.is_none() && config_.sync.sync_positions) {
    std::string name = path.filename().string();
    if (auto prefix = filename_prefix_position(name.substr(0, name.size() - 3))) fm.position = *prefix;
  }
  try {
    auto position = fm.position_value();
    return position ? std::to_string(*position) : std::string();
  } catch (const std::exception&) {
    return {};  // a header the plan reports: its item is never carried out
  }
}

bool SyncEngine::order_changed(const SyncItem& item) const {
  if (!item.local || !item.remote) return false;
  // An article the state has no key for (pulled by an older build) keeps
  // the place it has on both sides until its file's key changes.
  auto synced = state_.get_position(item.remote->id);
  return synced && *synced != item.local->order_key;
}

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

// The help centre's positions follow the writer's changes to the tree's
// order, article by article: the number the section's reading gives an
// article goes out only when the file's own key (its header's position or
// its name's number) is not the one of its last sync. Every other article
// keeps the place it has on both sides, however a push, a pull or another
// file's move renumbers the section locally: sending those numbers would
// reorder the help centre by file name, where the tree sets no order.
void SyncEngine::plan_position_updates(const std::vector<SyncItem*>& items) {
  placed_.clear();
  for (const SyncItem* item : items) {
    if (item->error.empty() && order_changed(*item)) placed_.insert(item->remote->id);
  }
}

void SyncEngine::sync_article_position(SyncItem& item) {
  if (!config_.sync.sync_positions || !item.local || !item.remote) return;
  if (placed_.count(item.remote->id) == 0) return;
  auto position = item.local->frontmatter.position_value();
  if (!position || *position == item.remote->position) return;
  ArticleUpdate update;
  update.position = *position;
  client().update_article(item.remote->id, update);
  remote_positions_[item.remote->id] = *position;
  logger.info("Updated article '" + item.remote->title + "' position: " + std::to_string(item.remote->position) +
              " -> " + std::to_string(*position));
}

void SyncEngine::record_positions(const std::vector<SyncItem*>& done, const std::set<std::int64_t>& held,
                                  bool settled) {
  if (!config_.sync.sync_positions) return;
  for (const SyncItem* item : done) {
    std::optional<std::int64_t> id;
    std::string key;
    if (item->action == SyncAction::PULL_NEW) {
      if (!item->remote) continue;
      id = item->remote->id;
      key = std::to_string(item->remote->position);  // the header the pull wrote
    } else if (item->local && item->action != SyncAction::DELETE_REMOTE) {
      id = item->local->frontmatter.claimed_zendesk_id();
      if (!id && item->remote) id = item->remote->id;
      key = item->local->order_key;
    }
    // A place the run did not finish sending is sent again by the next one.
    if (!id || held.count(*id) != 0 || (!settled && placed_.count(*id) != 0)) continue;
    state_.set_position(*id, key);
  }
}

// The plan numbers a section's articles from its files before the run
// writes any: a pulled article's file then joins the section at the help
// centre's position, ahead of the files that have none, and the articles
// pushed in the same run were numbered without it. The files' order as the
// next run reads it is the one both sides must share.
void SyncEngine::settle_article_positions(const std::vector<SyncItem*>& items, std::set<std::int64_t>& held,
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
    for (const auto& local : locals) {
      std::optional<std::int64_t> id, position;
      try {
        id = local->frontmatter.zendesk_id_value();
        position = local->frontmatter.position_value();
      } catch (const ValueError&) {
        continue;  // a header the plan has reported already
      }
      if (!id || !position || held.count(*id) != 0 || placed_.count(*id) == 0) continue;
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
        held.insert(*id);  // its place is sent again by the next run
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
          try {
            state_.set_hash(*id, made_hash(article->body_markdown, article->path));
          } catch (const ValueError& e) {
            logger.warning("Skipping " + article->path.string() + ": " + e.what());
            continue;
          }
          ++count;
        }
      }
    }
  }
  state_.save();
  return count;
}

}  // namespace vx::zendesk::sync
