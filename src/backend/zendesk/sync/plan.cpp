// The sync plan: one item per article of every configured section, from
// the local, remote and stored hashes; then deletion items for tracked
// sections and categories the configuration no longer names.
#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>
#include <map>
#include <set>

#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/utf8.hpp"
#include "backend/zendesk/exceptions.hpp"
#include "backend/zendesk/sync/content_hash.hpp"
#include "backend/zendesk/sync/engine.hpp"
#include "backend/zendesk/sync/header_fields.hpp"
#include "backend/zendesk/sync/links.hpp"
#include "backend/zendesk/sync/markdown.hpp"
#include "backend/zendesk/sync/text.hpp"

namespace vx::zendesk::sync {

namespace {

// What keeps a header from being pushed: the first of its values that the
// help centre's fields cannot take, as "<field>: expected ..., got ...".
// (A position sent is always the number the local reading gave it.)
std::optional<std::string> push_problem(const ArticleFrontmatter& fm) {
  try {
    (void)fm.title_text();
    (void)fm.draft_flag();
    (void)fm.promoted_flag();
    (void)fm.comments_disabled_flag();
    (void)fm.label_names();
    (void)fm.permission_group_id_value();
    (void)fm.user_segment_id_value();
  } catch (const ValueError& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

// Where the article's title, body or a label is no UTF-8, which nothing
// can convert, match or write as it is: "article <id>: its body holds
// bytes that are no UTF-8 at byte <n>: ...", the first such bytes as \xNN
// with the text around them; nothing when all are.
std::optional<std::string> not_utf8(const Article& remote) {
  std::optional<std::string> problem = text::no_utf8("title", remote.title);
  if (!problem) problem = text::no_utf8("body", remote.body.value_or(""));
  for (std::size_t i = 0; !problem && i < remote.label_names.size(); ++i) {
    problem = text::no_utf8("label " + std::to_string(i + 1), remote.label_names[i]);
  }
  if (!problem) return std::nullopt;
  return "article " + std::to_string(remote.id) + ": " + *problem;
}

SyncItem unusable(SyncItem item, const std::string& problem) {
  item.error = problem;
  item.message = item.local->path.string() + ": " + problem;
  return item;
}

// Whether `typeset` is `plain` with some of its ASCII quotes, double
// hyphens and runs of three dots made typographic, and nothing else changed.
bool typeset_of(std::string_view plain, std::string_view typeset) {
  static constexpr std::pair<std::string_view, std::string_view> kMade[] = {
      {"\"", "\u201C"}, {"\"", "\u201D"}, {"'", "\u2018"},     {"'", "\u2019"},
      {"--", "\u2014"}, {"--", "\u2013"}, {"...", "\u2026"},
  };
  std::size_t p = 0;
  std::size_t t = 0;
  while (p < plain.size() && t < typeset.size()) {
    if (plain[p] == typeset[t]) {
      ++p;
      ++t;
      continue;
    }
    bool made = false;
    for (const auto& [from, to] : kMade) {
      if (plain.compare(p, from.size(), from) == 0 && typeset.compare(t, to.size(), to) == 0) {
        p += from.size();
        t += to.size();
        made = true;
        break;
      }
    }
    if (!made) return false;
  }
  return p == plain.size() && t == typeset.size();
}

}  // namespace

std::vector<SyncItem> SyncEngine::plan() {
  resolve_hierarchy();
  build_link_maps();
  synced_files_.clear();
  synced_paths_.clear();
  const std::filesystem::path article_root = config_.resolve_article_dir(config_path_);
  for (const auto& [id, relative] : state_.get_files()) synced_files_[resolve_path(article_root / relative)] = id;
  for (const auto& [path, id] : synced_files_) synced_paths_.emplace(id, path);
  // A file that cannot be read and whose bytes name no article (not even
  // its id line can be read) names the article the last sync left in it;
  // its links and the state's record of it stay that article's too.
  // One that names none, not even so, may be the file of any article whose
  // own file is gone: none of those is pulled into a new file meanwhile.
  std::vector<std::filesystem::path> unnamed;
  held_records_.clear();
  for (const auto& path : unclaimed_unreadable_) {
    auto was = synced_files_.find(path);
    if (was == synced_files_.end()) {
      unnamed.push_back(path);
      continue;
    }
    claims_[was->second].insert(path);
    if (zendesk_to_path_.emplace(was->second, path).second) path_to_zendesk_[path] = was->second;
  }
  auto contested = [this](std::int64_t id) {
    auto it = claims_.find(id);
    return it != claims_.end() && it->second.size() > 1;
  };
  // While files contend for an article, it stays the one's the last sync
  // left it in, for links and for the state's record, so that the next run
  // still tells that file from the copy.
  for (const auto& [path, id] : synced_files_) {
    if (contested(id) && claims_[id].count(path) != 0) zendesk_to_path_[id] = path;
  }
  // The articles whose claims were reported (once a run), and those whose
  // error waits for a section that holds a file other than the one the
  // last sync left the article in.
  std::set<std::int64_t> reported_claims;
  std::map<std::int64_t, SyncItem> waiting_claims;
  std::vector<SyncItem> items;
  for (const auto& category : config_.categories) {
    if (!category->category_id) continue;
    for (const auto& section : category->sections) {
      if (!section->section_id) continue;
      std::vector<UnreadableFile> unreadable;
      auto locals = read_local_articles(*category, *section, &unreadable);
      auto remotes = fetch_remote_articles(*section);
      const std::size_t first_of_section = items.size();
      // Articles named by files whose id cannot be used: neither pulled
      // into another file nor adopted by one.
      std::set<std::int64_t> claimed;
      // A file the reading had to leave out is an error of the run, so that
      // its edits are not dropped without a word. The article its header
      // still names stays its own: pulled into a second file, it would be
      // pushed over from this one once the header is mended.
      for (const auto& file : unreadable) {
        auto local = std::make_shared<LocalArticle>();
        local->path = file.path;
        // Where not even the header's id line can be read (a file saved
        // as UTF-16), the article the last sync left in this file.
        std::optional<std::int64_t> claim = file.claimed_id;
        if (auto was = synced_files_.find(resolve_path(file.path)); !claim && was != synced_files_.end()) {
          claim = was->second;
        }
        if (claim) {
          local->frontmatter.zendesk_id = *claim;
          claimed.insert(*claim);
          claims_[*claim].insert(resolve_path(file.path));
        }
        items.push_back(
            unusable({SyncAction::CREATE_REMOTE, local, std::nullopt, category, section, ""}, file.problem));
      }
      std::map<std::int64_t, std::shared_ptr<LocalArticle>> local_index;
      std::vector<std::shared_ptr<LocalArticle>> without_id;
      std::map<std::int64_t, std::vector<std::shared_ptr<LocalArticle>>> by_id;
      for (const auto& local : locals) {
        std::optional<std::int64_t> id;
        try {
          id = local->frontmatter.zendesk_id_value();
        } catch (const ValueError& e) {
          // An id that is no id: nothing may be created for the file, or
          // its article would exist twice once the id is mended.
          items.push_back(unusable(
              {SyncAction::CREATE_REMOTE, local, std::nullopt, category, section, ""}, e.what()));
          if (auto named = local->frontmatter.claimed_zendesk_id()) {
            claimed.insert(*named);
            claims_[*named].insert(resolve_path(local->path));
          }
          continue;
        }
        if (id) {
          by_id[*id].push_back(local);
          claims_[*id].insert(resolve_path(local->path));
        } else {
          without_id.push_back(local);
        }
      }
      // Files that name one article, in this section or in others (a copy
      // made as a template, a file moved in from another tree): whichever
      // was synced, the other's text would go over the article, or the
      // article's over it. While more than one does, none is synced and the
      // article is not pulled; one error names them all, given for a file
      // other than the one the last sync left the article in (the copy).
      for (const auto& [id, files] : by_id) {
        if (!contested(id) && files.size() == 1) {
          local_index.emplace(id, files.front());
          continue;
        }
        claimed.insert(id);
        if (reported_claims.count(id) != 0) continue;
        auto recorded = [&, id = id](const std::filesystem::path& path) {
          auto was = synced_files_.find(path);
          return was != synced_files_.end() && was->second == id;
        };
        auto named = std::find_if(files.begin(), files.end(),
                                  [&](const auto& file) { return !recorded(resolve_path(file->path)); });
        const bool copy_here = named != files.end();
        if (!copy_here) named = files.begin();
        const std::filesystem::path self = resolve_path((*named)->path);
        std::vector<std::filesystem::path> others;
        for (const auto& path : claims_[id]) {
          if (path != self) others.push_back(path);
        }
        std::stable_partition(others.begin(), others.end(), [&](const auto& path) { return !recorded(path); });
        std::string names;
        for (std::size_t i = 0; i < others.size(); ++i) {
          if (i != 0) names += i + 1 == others.size() ? " and " : ", ";
          names += others[i].string();
        }
        SyncItem error = unusable({SyncAction::CREATE_REMOTE, *named, std::nullopt, category, section, ""},
                                  "claims article " + std::to_string(id) + ", also claimed by " + names +
                                      "; nothing is synced for the article while more than one file claims it");
        if (!copy_here && !recorded(others.front())) {
          waiting_claims.emplace(id, std::move(error));
          continue;
        }
        reported_claims.insert(id);
        waiting_claims.erase(id);
        items.push_back(std::move(error));
      }
      // A listing is one moment's view; an article missing from it may be
      // in the section all the same.
      std::map<std::int64_t, std::string> unlisted_problems;
      {
        std::set<std::int64_t> listed;
        for (const auto& remote : remotes) listed.insert(remote.id);
        for (const auto& [id, local] : local_index) {
          if (listed.count(id) != 0) continue;
          Unlisted found = look_up_unlisted(*local, id, *section);
          if (found.here) remotes.push_back(std::move(*found.here));
          if (found.problem) unlisted_problems.emplace(id, std::move(*found.problem));
        }
      }
      std::map<std::int64_t, const Article*> remote_index;
      for (const auto& remote : remotes) remote_index[remote.id] = &remote;
      for (const auto& [id, local] : local_index) {
        auto it = remote_index.find(id);
        if (it == remote_index.end()) continue;
        // An article whose body cannot be converted (nested too deep, its
        // text no UTF-8) leaves its file alone: an error naming both.
        if (auto problem = not_utf8(*it->second)) {
          Article named = *it->second;
          named.title = text::bytes_shown(named.title);
          items.push_back(unusable({SyncAction::UP_TO_DATE, local, named, category, section, ""}, *problem));
          continue;
        }
        try {
          SyncItem item = compare(local, *it->second, category, section);
          plan_header_fields(item);
          items.push_back(std::move(item));
        } catch (const ValueError& e) {
          items.push_back(unusable({SyncAction::UP_TO_DATE, local, *it->second, category, section, ""},
                                   "article " + std::to_string(id) + ": " + e.what()));
        }
      }
      for (const auto& [id, local] : local_index) {
        if (remote_index.count(id) != 0) continue;
        if (auto problem = unlisted_problems.find(id); problem != unlisted_problems.end()) {
          items.push_back(
              unusable({SyncAction::CREATE_REMOTE, local, std::nullopt, category, section, ""}, problem->second));
          continue;
        }
        items.push_back({SyncAction::CREATE_REMOTE, local, std::nullopt, category, section,
                         "Remote article " + std::to_string(id) + " not found; will create new."});
      }
      std::set<std::int64_t> adopted = claimed;
      for (const auto& local : without_id) {
        if (const Article* orphan = find_orphan(*local, remote_index, local_index, adopted)) {
          adopted.insert(orphan->id);
          items.push_back({SyncAction::UP_TO_DATE, local, *orphan, category, section,
                           "Adopting article " + std::to_string(orphan->id) + " left by an interrupted run."});
          continue;
        }
        items.push_back({SyncAction::CREATE_REMOTE, local, std::nullopt, category, section,
                         "New local article: " + py_str(local->frontmatter.title)});
      }
      for (const auto& [id, remote] : remote_index) {
        if (local_index.count(id) != 0 || adopted.count(id) != 0 || contested(id) || left_its_file_online(id)) continue;
        if (auto was = synced_paths_.find(id); !unnamed.empty() && was != synced_paths_.end() && claims_.count(id) == 0) {
          std::string files;
          for (std::size_t i = 0; i < unnamed.size(); ++i) files += (i != 0 ? ", " : "") + unnamed[i].string();
          SyncItem held{SyncAction::PULL_NEW, nullptr, *remote, category, section, ""};
          held.error = "its file " + was->second.string() + " is gone, and " + files +
                       " cannot be read and names no article; it is not pulled into a new file while it may be "
                       "that one (save it as UTF-8 again, or delete it)";
          held.message = held.error;
          held_records_.emplace(id, was->second);
          items.push_back(std::move(held));
          continue;
        }
        if (auto problem = not_utf8(*remote)) {
          Article named = *remote;
          named.title = text::bytes_shown(named.title);
          items.push_back({SyncAction::PULL_NEW, nullptr, named, category, section, *problem});
          items.back().error = *problem;
          continue;
        }
        // A body the pull cannot convert is found by its depth alone.
        if (auto problem = html_to_markdown_problem(remote->body.value_or(""))) {
          const std::string said = "article " + std::to_string(id) + ": " + *problem;
          items.push_back({SyncAction::PULL_NEW, nullptr, *remote, category, section, said});
          items.back().error = said;
          continue;
        }
        items.push_back(
            {SyncAction::PULL_NEW, nullptr, *remote, category, section, "Remote article not in local: " + remote->title});
      }
      // A push sends the header's values as the help centre's fields; a
      // value of another kind (draft: 1, a scalar for labels, a title
      // without a value) cannot be sent, so the article is left alone. So
      // is a body the pull could not take back.
      for (std::size_t i = first_of_section; i < items.size(); ++i) {
        SyncItem& item = items[i];
        if (!item.error.empty() || !item.local) continue;
        if (item.action != SyncAction::CREATE_REMOTE && item.action != SyncAction::UPDATE_REMOTE) continue;
        if (auto problem = push_problem(item.local->frontmatter)) {
          item = unusable(std::move(item), *problem);
        } else {
          std::optional<std::string> body;
          try {
            body = unpullable(markdown_to_html(item.local->body_markdown));
          } catch (const ValueError& e) {
            body = e.what();  // a text nested deeper than the conversion takes
          }
          if (body) item = unusable(std::move(item), *body);
        }
      }
    }
  }
  // Files no section read (another section's that cannot be read, or is
  // not planned): the error is given for the one that was.
  for (auto& [id, error] : waiting_claims) items.push_back(std::move(error));
  if (config_.sync.push_deletes) {
    for (auto& item : plan_hierarchy_deletions()) items.push_back(std::move(item));
  }
  return items;
}

SyncEngine::Unlisted SyncEngine::look_up_unlisted(const LocalArticle& local, std::int64_t id,
                                                  const SectionMapping& section) {
  Article remote;
  try {
    remote = client().get_article(id);
  } catch (const ZendeskNotFoundError&) {
    return {};
  }
  if (remote.section_id && *remote.section_id == section.section_id) return {std::move(remote), std::nullopt};
  if (!stayed_in_its_folder(id, resolve_path(local.path))) return {};
  if (!remote.section_id) {
    return {std::nullopt, "article " + std::to_string(id) +
                              " is missing from its section's listing, and the help centre names no section for it"};
  }
  const std::string moved = "article " + std::to_string(id) + " was moved online to ";
  for (const auto& other_category : config_.categories) {
    for (const auto& other : other_category->sections) {
      if (other->section_id != remote.section_id) continue;
      return {std::nullopt, moved + "the section '" + other_category->display_name() + "' / '" + other->display_name() +
                                "'; move this file into " +
                                config_.get_section_dir(config_path_, *other_category, *other).string() +
                                " to follow it, or move the article back"};
    }
  }
  return {std::nullopt, moved + "the section " + std::to_string(*remote.section_id) +
                            ", which this configuration does not sync; move the article back, or add its section"};
}

bool SyncEngine::left_its_file_online(std::int64_t id) const {
  auto file = zendesk_to_path_.find(id);
  return file != zendesk_to_path_.end() && stayed_in_its_folder(id, file->second);
}

bool SyncEngine::stayed_in_its_folder(std::int64_t id, const std::filesystem::path& file) const {
  auto was = synced_paths_.find(id);
  return was == synced_paths_.end() || was->second.parent_path() == file.parent_path();
}

// A run that ends while the help centre creates an article (the answer
// lost, the run aborted or killed) leaves the article there and the file
// without its id. The article for a file without an id is that orphan when
// it is in the section, bears the file's title and body, and neither a
// file nor the state claims it; one with other content is somebody's
// article, which adopting would overwrite.
const Article* SyncEngine::find_orphan(const LocalArticle& local,
                                       const std::map<std::int64_t, const Article*>& remote_index,
                                       const std::map<std::int64_t, std::shared_ptr<LocalArticle>>& local_index,
                                       const std::set<std::int64_t>& adopted) const {
  if (!local.frontmatter.title.is_string()) return nullptr;
  const std::string& title = local.frontmatter.title.as_string();
  for (const auto& [id, remote] : remote_index) {
    if (remote->title != title || local_index.count(id) != 0 || adopted.count(id) != 0) continue;
    if (state_.get_hash(id)) continue;
    const std::string remote_md = rewrite_to_local(html_to_markdown(remote->body.value_or("")), local.path);
    const std::string remote_hash = article_hash(remote_md, local.path);
    if (remote_hash == local.body_hash) return remote;
    try {
      if (remote_hash == made_hash(local.body_markdown, local.path)) return remote;
    } catch (const ValueError&) {
      // A text the conversion refuses is no article's push; the plan names it.
    }
  }
  return nullptr;
}

namespace {

// A link's text as both sides write it: the help centre's typography and
// the converter's backslash escapes undone, white space as single spaces.
std::string link_text_key(std::string_view text) {
  std::string t = normalise_backslash_escapes(normalise_typography(text));
  std::string out;
  bool space = false;
  for (char c : t) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

}  // namespace

// A file renamed or deleted since the last sync leaves the links to it
// pointing nowhere, while the help centre's copy of each holder still
// links to its article. Such a link is that article's link: pushed as a
// relative path it would be a dead link online, and taken as changed it
// would push every holder that nobody touched.
PathToId SyncEngine::find_stale_links(const LocalArticle& local, std::string_view remote_md) const {
  struct Dead {
    std::filesystem::path target;
    std::string text;
    std::string anchor;
  };
  std::vector<Dead> dead;
  std::set<std::int64_t> live;
  PathToId stale;
  const std::filesystem::path dir = local.path.parent_path();
  const std::string_view body = local.body_markdown;
  // Whether the help centre's copy links to the article `id`.
  auto linked_online = [&](std::int64_t id) {
    const std::string needle = "/articles/" + std::to_string(id);
    for (std::size_t at = remote_md.find(needle); at != std::string_view::npos; at = remote_md.find(needle, at + 1)) {
      const std::size_t after = at + needle.size();
      if (after >= remote_md.size() || std::isdigit(static_cast<unsigned char>(remote_md[after])) == 0) return true;
    }
    return false;
  };
  // Every form of a link (a reference, a title, HTML): one to a path that
  // held an article when the last run ended, and holds no longer that one,
  // names that article still, when the help centre's copy links to it.
  for (const LocalLink& link : find_local_links(body)) {
    std::filesystem::path target = link_target(dir, link.path);
    auto now = path_to_zendesk_.find(target);
    auto was = synced_files_.find(target);
    if (was == synced_files_.end() || (now != path_to_zendesk_.end() && now->second == was->second)) {
      if (now != path_to_zendesk_.end()) live.insert(now->second);
      continue;
    }
    if (zendesk_to_path_.count(was->second) == 0 || !linked_online(was->second)) continue;
    stale.emplace(std::move(target), was->second);
  }
  for (const auto& [path, id] : stale) live.insert(id);
  for (const Regex::Match& link : local_link_re().find_all(body)) {
    const Regex::Match* m = &link;
    std::filesystem::path target = link_target(dir, m->group(2));
    if (stale.count(target) != 0) continue;
    if (auto it = path_to_zendesk_.find(target); it != path_to_zendesk_.end()) {
      // A file that held another article when the last run ended (two
      // files swapped names): the link named that one.
      auto was = synced_files_.find(target);
      if (was == synced_files_.end() || was->second == it->second) {
        live.insert(it->second);
        continue;
      }
      dead.push_back({std::move(target), link_text_key(m->group(1)), std::string(m->group(3))});
      continue;
    }
    std::error_code ec;
    if (std::filesystem::exists(target, ec)) continue;
    dead.push_back({std::move(target), link_text_key(m->group(1)), std::string(m->group(3))});
  }
  if (dead.empty()) return stale;
  struct Online {
    std::int64_t id;
    std::string text;
    std::string anchor;
    bool taken = false;
  };
  std::vector<Online> online;
  const Regex re = zendesk_link_re(config_.subdomain);
  for (const Regex::Match& link : re.find_all(remote_md)) {
    const Regex::Match* m = &link;
    auto id = text::decimal_value(m->group(2));
    if (!id || live.count(*id) != 0 || !state_.get_hash(*id)) continue;
    online.push_back({*id, link_text_key(m->group(1)), std::string(m->group(3))});
  }
  for (const Dead& d : dead) {
    auto known = stale.find(d.target);
    for (Online& o : online) {
      if (o.taken || o.text != d.text || o.anchor != d.anchor) continue;
      if (known != stale.end() && known->second != o.id) continue;
      o.taken = true;
      stale.emplace(d.target, o.id);
      break;
    }
  }
  return stale;
}

SyncItem SyncEngine::compare(const std::shared_ptr<LocalArticle>& local, const Article& remote,
                             const std::shared_ptr<CategoryMapping>& category,
                             const std::shared_ptr<SectionMapping>& section) const {
  const std::string pulled = html_to_markdown(remote.body.value_or(""));
  std::string remote_md = rewrite_to_local(pulled, local->path);
  const std::string remote_hash = article_hash(remote_md, local->path);
  SyncItem item{SyncAction::UP_TO_DATE, local, remote, category, section, ""};
  item.remote_hash = remote_hash;
  if (local->body_hash == remote_hash) {
    item.message = "Content identical.";
    return item;
  }
  // (A file whose links all lead somewhere hashes as the help centre's copy
  // when nothing changed; only one that differs can hold stale links.)
  item.stale_links = find_stale_links(*local, pulled);
  const std::string local_hash =
      item.stale_links.empty() ? local->body_hash : article_hash(local->body_markdown, local->path, &item.stale_links);
  const std::optional<std::string> stored = state_.get_hash(remote.id);
  // In step, but the file still links to where its linked articles were:
  // the links alone are rewritten to the files those articles are in now.
  auto relink_if_moved = [&] {
    for (const auto& [path, id] : item.stale_links) {
      if (zendesk_to_path_.count(id) == 0) continue;
      item.action = SyncAction::UPDATE_LOCAL;
      item.links_only = true;
      item.message = "Linked file moved; links rewritten to its new path.";
      break;
    }
  };
  if (local_hash == remote_hash) {
    item.message = "Content identical.";
    relink_if_moved();
    return item;
  }
  // What this tool made of the file: the help centre's copy of an unedited
  // push differs from the file wherever the converter writes a construct
  // its own way, and is no remote change for that.
  const std::string sent = markdown_to_html(rewrite_to_zendesk(local->body_markdown, local->path, &item.stale_links));
  const std::string made_md = rewrite_to_local(html_to_markdown(sent), local->path);
  const std::string made = article_hash(made_md, local->path);  // made_hash
  if (made == remote_hash) {
    item.message = "Content identical.";
    relink_if_moved();
    return item;
  }
  if (!stored) {
    item.action = SyncAction::UPDATE_REMOTE;
    item.message = "No sync state found; defaulting to push local changes.";
    return item;
  }
  // The stored hash is what this tool made of the file at the last sync,
  // or the body a pull wrote: the current rule's hash of one side, unless
  // that side changed.
  const bool local_kept = made == *stored || local_hash == *stored || local->body_hash == *stored;
  const bool remote_kept = remote_hash == *stored;
  bool local_changed = !local_kept;
  bool remote_changed = !remote_kept;
  // A help centre that typesets what it stores (quotes curled, dashes and
  // ellipses made) holds the file's last push in its own typography: no
  // change on its side, and the state keeps the hash of what was sent.
  // Typography the push already held, changed into other typography or
  // back to ASCII, or a space made a no-break space, is an editor's change.
  if (made == *stored && !remote_kept && typeset_of(made_md, remote_md)) {
    item.message = "Content identical.";
    item.remote_hash = *stored;
    relink_if_moved();
    return item;
  }
  if (!local_kept && !remote_kept) {
    // Both changed, or the hash is an earlier build's (earlier_content_hash,
    // which ignored white space and typography): of the file itself, with
    // its links by article id or, earlier still, as written, or of what the
    // conversion of builds before pulled text was escaped made of the HTML.
    // Each still stands for the body it was taken of; the sync that follows
    // stores the current rule's hash.
    const std::filesystem::path& path = local->path;
    auto earlier = [&](std::string_view html) {
      return earlier_article_hash(rewrite_to_local(earlier_html_to_markdown(html), path), path);
    };
    local_changed = earlier_article_hash(made_md, path) != *stored &&
                    earlier_article_hash(local->body_markdown, path, &item.stale_links) != *stored &&
                    earlier_article_hash(local->body_markdown, path) != *stored &&
                    earlier_content_hash(local->body_markdown) != *stored && earlier(sent) != *stored;
    remote_changed = earlier_article_hash(remote_md, path) != *stored &&
                     earlier_content_hash(remote_md) != *stored && earlier(remote.body.value_or("")) != *stored;
    if (!local_changed && !remote_changed) {
      // The sides differ only where the earlier rule looked past: which of
      // them changed, the state cannot say. A file that differs from the
      // article only as an earlier pull wrote it (quotes, dashes, ellipses
      // and no-break spaces as ASCII, links to other locales' pages as
      // relative links) holds that pull: the article's own characters and
      // links are pulled. Anything else is the user's to settle.
      auto as_earlier_pull = [&](const std::string& md) {
        return content_hash(links_by_article_id(normalise_typography(md), path, path_to_zendesk_, config_.subdomain,
                                                config_.locale, nullptr, true));
      };
      if (as_earlier_pull(made_md) == as_earlier_pull(remote_md)) {
        item.action = SyncAction::UPDATE_LOCAL;
        item.message = "Local file holds an earlier pull of the article; pulling its own characters and links.";
      } else {
        item.action = SyncAction::CONFLICT;
        item.message = "Local and remote differ in white space or typography, and the stored hash "
                       "cannot tell which side changed.";
      }
      return item;
    }
  }
  if (local_changed && remote_changed) {
    item.action = SyncAction::CONFLICT;
    item.message = "Both local and remote changed since last sync.";
  } else if (local_changed) {
    item.action = SyncAction::UPDATE_REMOTE;
    item.message = "Local content changed.";
  } else {
    item.action = SyncAction::UPDATE_LOCAL;
    item.message = "Remote content changed.";
  }
  return item;
}

void SyncEngine::plan_header_fields(SyncItem& item) const {
  if (!item.local || !item.remote || item.links_only) return;
  if (item.action != SyncAction::UPDATE_REMOTE && item.action != SyncAction::UPDATE_LOCAL &&
      item.action != SyncAction::CONFLICT) {
    return;
  }
  const std::optional<Value> synced = state_.get_header(item.remote->id);
  if (!synced || !complete_header(*synced)) return;
  const std::optional<Value> local = file_header(item.local->frontmatter);
  if (!local) return;
  const Value remote = article_header(*item.remote);
  item.synced_header = synced;
  if (item.action == SyncAction::CONFLICT) return;
  for (const auto& field : shared_header_fields()) {
    const Value& l = header_field(*local, field);
    const Value& r = header_field(remote, field);
    const Value& s = header_field(*synced, field);
    if (l != s && r != s && l != r) {
      item.action = SyncAction::CONFLICT;
      item.message = "Both local and remote changed '" + field + "' since last sync.";
      return;
    }
  }
}

std::vector<SyncItem> SyncEngine::plan_hierarchy_deletions() const {
  std::set<std::int64_t> category_ids;
  std::set<std::int64_t> section_ids;
  for (const auto& category : config_.categories) {
    if (category->category_id) category_ids.insert(*category->category_id);
    for (const auto& section : category->sections) {
      if (section->section_id) section_ids.insert(*section->section_id);
    }
  }
  std::vector<SyncItem> items;
  for (const auto& tracked : state_.get_tracked_sections()) {
    if (section_ids.count(tracked.id) != 0) continue;
    std::string name = tracked.name();
    if (name.empty()) name = std::to_string(tracked.id);
    auto section = std::make_shared<SectionMapping>();
    section->section_id = tracked.id;
    section->name = name;
    auto category = std::make_shared<CategoryMapping>();
    category->category_id = tracked.category_id();
    items.push_back({SyncAction::DELETE_SECTION, nullptr, std::nullopt, category, section,
                     "Section '" + name + "' (ID: " + std::to_string(tracked.id) + ") removed from config."});
  }
  for (const auto& [id, name] : state_.get_tracked_categories()) {
    if (category_ids.count(id) != 0) continue;
    auto category = std::make_shared<CategoryMapping>();
    category->category_id = id;
    category->name = name;
    items.push_back({SyncAction::DELETE_CATEGORY, nullptr, std::nullopt, category, nullptr,
                     "Category '" + name + "' (ID: " + std::to_string(id) + ") removed from config."});
  }
  return items;
}

}  // namespace vx::zendesk::sync
