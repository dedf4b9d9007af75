#pragma once
// The sync engine: keeps a tree of Markdown articles in step with the help
// centre. plan() resolves the configured hierarchy, reads both sides and
// decides one action per article; conflicts are settled by the caller
// through the resolve_* operations; execute() carries the plan out, then
// deletes removed sections and categories, re-links, and saves the state.
//
// One thread, blocking calls, every request made before the next. The
// configuration and the client belong to the caller (resolved ids are
// written into the configuration's mappings); the engine owns its state
// and its two link maps.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/zendesk/client.hpp"
#include "backend/zendesk/sync/config.hpp"
#include "backend/zendesk/sync/links.hpp"
#include "backend/zendesk/sync/records.hpp"
#include "backend/zendesk/sync/sync_state.hpp"

namespace vx::zendesk::sync {

// The articles of a section's listing, read whole or not at all: a listing
// that moved while it was read is read again a few times; one that failed
// or ended early throws ZendeskListingError naming the section and page.
// Empty, with a warning, only when the section itself is gone (a 404 on the
// first page and on the section). `checkpoint` runs after each record.
[[nodiscard]] std::vector<Article> list_section_articles(ZendeskHelpCenterClient& client,
                                                         const SectionMapping& section, const std::string& locale,
                                                         const std::function<void()>& checkpoint = {});
// Whether the section is there (false only on a 404).
[[nodiscard]] bool section_exists(ZendeskHelpCenterClient& client, std::int64_t section_id,
                                  const std::string& locale);

class SyncEngine {
 public:
  // `client` may be null for an engine that only rehashes.
  SyncEngine(SyncConfig& config, std::filesystem::path config_path, ZendeskHelpCenterClient* client);

  [[nodiscard]] const SyncState& state() const { return state_; }
  [[nodiscard]] SyncConfig& config() { return config_; }
  [[nodiscard]] const PathToId& path_to_zendesk() const { return path_to_zendesk_; }
  [[nodiscard]] const IdToPath& zendesk_to_path() const { return zendesk_to_path_; }
  [[nodiscard]] std::optional<std::int64_t> default_permission_group_id() const { return default_permission_group_id_; }

  // Link maps and their wrappers.
  void build_link_maps();
  // `stale`: the item's stale links (SyncItem::stale_links), when it has any.
  [[nodiscard]] std::string rewrite_to_zendesk(std::string_view md_text, const std::filesystem::path& source_path,
                                               const PathToId* stale = nullptr) const;
  [[nodiscard]] std::string rewrite_to_local(std::string_view md_text, const std::filesystem::path& target_path) const;
  // The content hash of a body held, or to be held, at `path`, its links to
  // articles taken by id (links_by_article_id): the same whether the linked
  // articles are in the tree yet or not. Every hash the plan compares and
  // the state stores is this one.
  [[nodiscard]] std::string article_hash(std::string_view md_text, const std::filesystem::path& path,
                                         const PathToId* stale = nullptr) const;
  // The same under the rule of the hashes that earlier builds stored
  // (earlier_content_hash): only for telling what such a hash stands for.
  [[nodiscard]] std::string earlier_article_hash(std::string_view md_text, const std::filesystem::path& path,
                                                 const PathToId* stale = nullptr) const;
  // The article_hash of what this tool makes of a local body: the HTML a
  // push sends, as a pull brings it back (list markers, emphasis, rules,
  // headings, link and code forms in the converter's own spelling; markup
  // the converter has no Markdown for left out). The help centre's copy of
  // a pushed file that nobody edited there hashes so, however the file is
  // written; it is the hash a push stores.
  [[nodiscard]] std::string made_hash(std::string_view md_text, const std::filesystem::path& path,
                                      const PathToId* stale = nullptr) const;
  // The article_hash of an article body in the help centre's HTML, for the
  // file at `path`: the hash the plan takes of the help centre's copy.
  [[nodiscard]] std::string html_hash(std::string_view html, const std::filesystem::path& path) const;

  // Hierarchy: the default permission group, then every configured category
  // and its sections validated, found by name or created.
  void resolve_hierarchy();
  // The configured categories and sections whose id the help centre does
  // not know, skipped by the last resolve_hierarchy: one message each. A
  // run that skipped one has not synced what the configuration names.
  [[nodiscard]] const std::vector<std::string>& skipped_hierarchy() const { return skipped_hierarchy_; }

  // A file of a section that could not be read: the failure's text, and
  // the article its header's text still names, if any (header_zendesk_id).
  struct UnreadableFile {
    std::filesystem::path path;
    std::string problem;
    std::optional<std::int64_t> claimed_id;
  };
  // Local and remote articles of one section. A file that cannot be read
  // is left out with a warning, and, when `unreadable` is given, added
  // there; a directory is only warned of.
  [[nodiscard]] std::vector<std::shared_ptr<LocalArticle>> read_local_articles(
      const CategoryMapping& category, const SectionMapping& section,
      std::vector<UnreadableFile>* unreadable = nullptr);
  std::filesystem::path write_local_article(const CategoryMapping& category, const SectionMapping& section,
                                            const ArticleFrontmatter& fm, std::string_view body_markdown,
                                            const std::optional<std::string>& filename = std::nullopt);
  [[nodiscard]] std::vector<Article> fetch_remote_articles(const SectionMapping& section);

  // Planning.
  [[nodiscard]] std::vector<SyncItem> plan();
  [[nodiscard]] SyncItem compare(const std::shared_ptr<LocalArticle>& local, const Article& remote,
                                 const std::shared_ptr<CategoryMapping>& category,
                                 const std::shared_ptr<SectionMapping>& section) const;
  [[nodiscard]] std::vector<SyncItem> plan_hierarchy_deletions() const;

  // Conflicts, settled in memory between plan() and execute().
  [[nodiscard]] std::string get_remote_markdown(const SyncItem& item) const;
  [[nodiscard]] std::string get_conflict_diff(const SyncItem& item) const;
  void resolve_conflict_as_pull(SyncItem& item) const;
  void resolve_conflict_as_push(SyncItem& item) const;
  void resolve_conflict_after_manual_edit(SyncItem& item) const;

  // Execution. Without items the engine plans first. A stop or abort
  // through `token` ends the run with Interrupted (see SyncToken).
  SyncResult execute(std::optional<std::vector<SyncItem>> items = std::nullopt, const SyncToken* token = nullptr);

  // Recomputes the stored hashes from the local files; returns how many.
  std::int64_t rehash();

  // Positions of one section's articles: 0, 1, 2, ... by their raw ones.
  static void normalise_article_positions(std::vector<std::shared_ptr<LocalArticle>>& articles);

 private:
  // For a file that names article `id`, which its section's listing lacks,
  // what the article's own GET finds. In this section after all (another
  // writer's push renumbered the section while it was listed): `here`, to
  // be synced as found. When the file is where the last sync left it and
  // the help centre holds the article in another section, the article was
  // moved online: `problem` says where to, so nothing is created for the
  // file; so it does when the answer names no section. Neither when the
  // article is gone, or the file was moved in from another section.
  struct Unlisted {
    std::optional<Article> here;
    std::optional<std::string> problem;
  };
  [[nodiscard]] Unlisted look_up_unlisted(const LocalArticle& local, std::int64_t id, const SectionMapping& section);
  // Whether a file elsewhere in the tree names article `id` and is where
  // the last sync left it: the article moved online away from that file,
  // and is no new article to pull here.
  [[nodiscard]] bool left_its_file_online(std::int64_t id) const;
  // Whether `file` (resolved), which names article `id`, is where the last
  // sync left the article's file: in the same section folder, under any
  // name (renumbered, renamed), or anywhere when no record of the
  // article's file is kept (a tree cloned without its state, a state
  // rebuilt by a rehash), where a move by hand cannot be told from one
  // made online.
  [[nodiscard]] bool stayed_in_its_folder(std::int64_t id, const std::filesystem::path& file) const;
  // The unclaimed article of the section that an interrupted run created
  // for `local` (a file without an id), or null.
  [[nodiscard]] const Article* find_orphan(const LocalArticle& local,
                                           const std::map<std::int64_t, const Article*>& remote_index,
                                           const std::map<std::int64_t, std::shared_ptr<LocalArticle>>& local_index,
                                           const std::set<std::int64_t>& adopted) const;

  // Compares a matched pair's header fields with those of the last sync:
  // a field both sides changed, to different values, makes the item a
  // conflict; otherwise a push or pull carries the synced fields.
  void plan_header_fields(SyncItem& item) const;
  // After a push or pull: the header fields changed on the help centre
  // since the last sync go into the file too (unless it was edited since
  // planning), and the fields both sides now hold are kept in the state.
  void settle_header_fields(SyncItem& item, const std::vector<std::string>& from_remote);

  // Hierarchy steps.
  // vx::ValueError naming the files when the tree has a shape that would
  // give one file two articles: two sections reading one directory, or one
  // file reached under two names (a link from another section's folder, or
  // an alias in its own).
  void refuse_duplicating_tree() const;
  void resolve_default_permission_group();
  void resolve_category(CategoryMapping& category);
  void sync_category_position(CategoryMapping& category, std::int64_t remote_position);
  void resolve_section(const CategoryMapping& category, SectionMapping& section);
  void sync_section_position(SectionMapping& section, std::int64_t remote_position);
  // Whether the help centre still has the section (its GET answers).
  [[nodiscard]] bool section_exists(std::int64_t section_id);

  // The local file's links to files that are gone, matched to the links
  // the help centre's body `remote_md` (article URLs as the help centre
  // has them) holds in their places: same text and anchor, in order, to an
  // article the state knows that no live link of the file names.
  [[nodiscard]] PathToId find_stale_links(const LocalArticle& local, std::string_view remote_md) const;

  // Execution steps, one item each.
  // Why the HTML `html` is not pushed: the pull could not take it back (a
  // body nested deeper than its conversion takes); nothing when it could.
  [[nodiscard]] static std::optional<std::string> unpullable(std::string_view html);
  void execute_create_remote(SyncItem& item);
  void adopt_remote(SyncItem& item);
  // Writes a help-centre id into the item's file and the link maps.
  void record_article_id(SyncItem& item, std::int64_t id);
  void execute_update_remote(SyncItem& item);
  void execute_update_local(SyncItem& item);
  void execute_relink_local(SyncItem& item);
  // Rewrites the item's stale links in its file to the files their
  // articles are in now, the rest of the file as it is; false, writing
  // nothing, when the file's body is no longer the one planned from.
  bool rewrite_stale_links(SyncItem& item);
  void execute_pull_new(SyncItem& item);
  // After the article actions: the stale links of every item follow their
  // articles to the files they are in now, pulled ones included.
  void rewrite_moved_links(const std::vector<SyncItem*>& items, const std::function<void(std::string)>& record);
  void execute_delete_section(SyncItem& item);
  void execute_delete_category(SyncItem& item);
  void sync_article_position(SyncItem& item);
  // Fills a header without a position from the file name's number (with
  // position synchronisation on); the file's own sort key (LocalArticle::order_key).
  std::string take_order_key(ArticleFrontmatter& fm, const std::filesystem::path& path) const;
  // Whether the writer changed the article's place in the tree since its
  // last sync: its file's sort key is not the one the state kept.
  [[nodiscard]] bool order_changed(const SyncItem& item) const;
  // The articles whose place the run sends: those the writer moved.
  void plan_position_updates(const std::vector<SyncItem*>& items);
  // After the article work of a run: every section whose files the run
  // wrote is read again, and each article the run places (moved in the
  // tree, or created) whose position there differs from the help centre's
  // is moved. Articles in `held` (conflicts, failed items) stay, and one
  // whose move fails joins them; an article in `carried` takes its
  // position from that file alone.
  void settle_article_positions(const std::vector<SyncItem*>& items, std::set<std::int64_t>& held,
                                const std::map<std::int64_t, std::filesystem::path>& carried,
                                const std::function<void(std::string)>& record);
  // Keeps each carried-out article's file sort key for the next run, but
  // for the held ones and, when the run ended before settling, the ones
  // whose place it was sending.
  void record_positions(const std::vector<SyncItem*>& done, const std::set<std::int64_t>& held, bool settled);
  [[nodiscard]] std::set<std::filesystem::path> resolvable_hrefs(std::string_view html,
                                                               const std::filesystem::path& dir) const;
  std::int64_t relink_stale_articles(std::vector<SyncItem*>& items, const std::set<std::int64_t>& initial_link_ids);

  ZendeskHelpCenterClient& client();
  // Throws Interrupted when the run's token asks for an abort; called
  // before every request and every file write of a run.
  void checkpoint() const;

  SyncConfig& config_;
  std::filesystem::path config_path_;
  ZendeskHelpCenterClient* client_;
  std::optional<std::int64_t> default_permission_group_id_;
  SyncState state_;
  PathToId path_to_zendesk_;
  IdToPath zendesk_to_path_;
  // The article each file held when the last run ended (SyncState::get_files),
  // by resolved path, and the other way round; taken by plan().
  PathToId synced_files_;
  IdToPath synced_paths_;
  // Every file of the tree that names each article (resolved paths): by its
  // id, or, for a file that cannot be read, by the id line found in its
  // bytes or the state's record of the file. Taken by build_link_maps()
  // and plan(), over every section: while two files name one article,
  // neither is synced.
  std::map<std::int64_t, std::set<std::filesystem::path>> claims_;
  // Files of the tree that cannot be read and name no article by their bytes.
  std::vector<std::filesystem::path> unclaimed_unreadable_;
  // Articles plan() did not pull because their file is gone while an
  // unreadable file may be it: the state keeps recording that file, so the
  // next run knows them so too (article id to resolved path).
  std::map<std::int64_t, std::filesystem::path> held_records_;
  const SyncToken* token_ = nullptr;
  // What the help centre holds as each article's position, as far as this
  // run knows: from the listings, then from every position sent.
  std::map<std::int64_t, std::int64_t> remote_positions_;
  std::vector<std::string> skipped_hierarchy_;
  std::set<std::int64_t> placed_;  // articles whose place the run sends (plan_position_updates, creations)
  std::set<std::filesystem::path> warned_folders_;  // folders in section directories, said once a run
};

}  // namespace vx::zendesk::sync
