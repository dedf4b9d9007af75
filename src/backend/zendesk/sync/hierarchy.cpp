// Hierarchy resolution: the configured categories and sections validated
// by id, found by the id an earlier run recorded for them, found by name
// (Unicode lower case, nothing trimmed) or created;
// their positions kept; their ids written into the configuration and
// recorded in the state.

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "backend/core/errors.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/zendesk/exceptions.hpp"
#include "backend/zendesk/sync/engine.hpp"
#include "backend/zendesk/sync/text.hpp"

namespace vx::zendesk::sync {

namespace {

// The ids an earlier run recorded under this display name, in the state's
// order. A category or section renamed online keeps its id, so it is found
// by that id rather than by a name it no longer has.
std::vector<std::int64_t> tracked_categories(const SyncState& state, const std::string& name) {
  std::vector<std::int64_t> ids;
  for (const auto& [id, tracked] : state.get_tracked_categories()) {
    // An exact comparison, unlike the lower-case match against online names. Several ids can share
    // one name, so all are returned for the caller to try.
    if (tracked == name) ids.push_back(id);
  }
  return ids;
}

std::vector<std::int64_t> tracked_sections(const SyncState& state, const std::string& name,
                                           std::int64_t category_id) {
  std::vector<std::int64_t> ids;
  for (const auto& tracked : state.get_tracked_sections()) {
    // The category must agree too, since two categories may each have a section of the same name.
    if (tracked.name() == name && tracked.category_id() == category_id) ids.push_back(tracked.id);
  }
  return ids;
}

}  // namespace

// A record deleted and another added between the pages of a listing leave
// its count as it was and shift a record onto a page already read: a name
// missing from one reading is taken as missing only when a second reading
// lists the same records. `listed` holds the ids of the first.
template <typename Record>
void confirm_missing(Pager<Record> again, std::vector<std::int64_t> listed, const std::string& listing,
                     const std::string& wanted) {
  std::vector<std::int64_t> second;
  while (auto remote = again.next()) second.push_back(remote->id);
  // Sorted because only the set of records matters, not the order they were listed in; `listed` is
  // a copy, so the caller's list is untouched.
  std::sort(listed.begin(), listed.end());
  std::sort(second.begin(), second.end());
  // Comparing ids rather than counts catches a swap: 1, 2, 3 and then 1, 2, 4 are three records
  // both times, yet the listing changed.
  if (listed != second) {
    throw ZendeskListingChangedError(listing + " changed between two readings, so " + wanted +
                                     " is not taken as missing and is not created; run again");
  }
}

// Looks for two ways one file could serve two articles: sections that share a directory, and paths
// that lead to the same file. Problems are gathered over the whole tree and thrown together, so
// one run shows them all.
void SyncEngine::refuse_duplicating_tree() const {
  namespace fs = std::filesystem;
  std::vector<std::string> problems;
  std::map<fs::path, std::string> directories;  // resolved directory -> its section
  // Keyed by device and inode, which identify a file whatever its path, so hard links and symbolic
  // links to one file collide here.
  std::map<std::pair<dev_t, ino_t>, fs::path> files;
  for (const auto& category : config_.categories) {
    for (const auto& section : category->sections) {
      const fs::path dir = config_.get_section_dir(config_path_, *category, *section);
      const std::string label = "'" + category->display_name() + "' / '" + section->display_name() + "'";
      auto [known, fresh] = directories.emplace(dir, label);
      if (!fresh) {
        problems.push_back("the sections " + known->second + " and " + label + " share the directory " +
                           dir.string());
        // The directory's files were entered under the first section; scanning them again would
        // report each one as a duplicate of itself.
        continue;
      }
      std::error_code ec;
      // A directory that does not exist yet holds no files to clash. The error code keeps a failed
      // lookup from throwing.
      if (!fs::is_directory(dir, ec)) continue;
      std::vector<fs::path> entries;
      for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        // The suffix is matched exactly, so "A.MD" is not considered.
        if (name.size() >= 3 && name.compare(name.size() - 3, 3, ".md") == 0) entries.push_back(entry.path());
      }
      // Directory iteration has no defined order; sorting makes it predictable which path is named
      // first in a message.
      std::sort(entries.begin(), entries.end());
      for (const auto& path : entries) {
        struct stat st {};
        // stat follows symbolic links, which is what exposes a link to another article's file.
        // Dangling links and directories named like "x.md" are passed over.
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        auto [first, unique] = files.emplace(std::pair{st.st_dev, st.st_ino}, path);
        if (!unique) problems.push_back(first->second.string() + " and " + path.string() + " are one file");
      }
    }
  }
  if (problems.empty()) return;
  std::string message = "Each article needs one file in one section's directory; nothing was synced:";
  for (const auto& problem : problems) message += "\n  - " + problem;
  throw ValueError(message);
}

// The order matters: the tree check comes first so that a bad layout stops the run before any
// request is made here, and each category is settled before its sections, which need its id.
void SyncEngine::resolve_hierarchy() {
  // The list describes one run; without this a second call would repeat the skips of the first.
  skipped_hierarchy_.clear();
  refuse_duplicating_tree();
  resolve_default_permission_group();
  for (const auto& category : config_.categories) {
    resolve_category(*category);
    // No id means the category was skipped, and its sections are skipped with it.
    if (!category->category_id) continue;
    // Recorded under the display name, the same key tracked_categories searches by in a later run.
    state_.set_category(*category->category_id, category->display_name());
    for (const auto& section : category->sections) {
      resolve_section(*category, *section);
      if (!section->section_id) continue;
      state_.set_section(*section->section_id, section->display_name(), *category->category_id);
    }
  }
}

void SyncEngine::resolve_default_permission_group() {
  try {
    auto groups = client().list_permission_groups();
    // Only the first group listed is used; the rest are not read.
    if (auto first = groups.next()) {
      default_permission_group_id_ = first->id;
      logger.info("Default permission group: '" + first->name + "' (ID: " + std::to_string(first->id) + ")");
      return;
    }
    // Having no default group is not fatal here: the member keeps its previous value and the run
    // goes on.
    logger.warning("No permission groups found on Zendesk.");
  } catch (const Interrupted&) {
    // An interruption has to stop the run, so it is passed on instead of being logged as a failed
    // fetch like the errors below.
    throw;
  } catch (const vx::Error& e) {
    logger.warning(std::string("Failed to fetch permission groups: ") + e.what());
  }
}

// Tries four sources in turn: the configured id, ids recorded under the display name, a listed
// category of the same name, and finally creation. Each success sets category_id; errors other
// than the 404s handled here go to the caller.
void SyncEngine::resolve_category(CategoryMapping& category) {
  if (category.category_id) {
    const std::int64_t id = *category.category_id;
    try {
      Category remote = client().get_category(id);
      logger.info("Category validated: '" + category.display_name() + "' (ID: " + std::to_string(id) + ")");
      sync_category_position(category, remote.position);
    } catch (const ZendeskNotFoundError&) {
      std::string message = "Category ID " + std::to_string(id) + " not found (404). Skipping category '" +
                            category.display_name() + "'.";
      logger.warning(message);
      skipped_hierarchy_.push_back(std::move(message));
      // A configured id that is gone is not replaced by a search or a new category. Clearing it
      // makes resolve_hierarchy pass over the category and its sections.
      category.category_id.reset();
    }
    return;
  }
  // Without a name there is nothing to search for or create.
  if (category.name.empty()) {
    logger.warning("Category '" + category.directory + "' has no ID or name. Skipping.");
    return;
  }
  for (const std::int64_t id : tracked_categories(state_, category.display_name())) {
    try {
      Category remote = client().get_category(id);
      // Set before the position is synced, because sync_category_position returns at once for a
      // category without an id. If either request answers 404, the handler clears it and the next
      // recorded id is tried.
      category.category_id = id;
      logger.info("Found tracked category: '" + category.name + "' (ID: " + std::to_string(id) + ")");
      sync_category_position(category, remote.position);
      return;
    } catch (const ZendeskNotFoundError&) {
      category.category_id.reset();  // gone online: looked for by name
    }
  }
  const std::string wanted = text::lower(category.name);
  auto listing = client().list_categories();
  std::vector<std::int64_t> listed;
  while (auto remote = listing.next()) {
    // A name that cannot be read may be the one looked for.
    if (auto bad = text::name_not_utf8("category", remote->id, remote->name)) throw ZendeskListingError(*bad);
    // Recorded before the name test, so that after a fruitless pass `listed` holds every id seen,
    // as confirm_missing needs.
    listed.push_back(remote->id);
    // The first match in listing order wins; later categories of the same name are never looked
    // at.
    if (text::lower(remote->name) != wanted) continue;
    category.category_id = remote->id;
    logger.info("Found existing category: '" + category.name + "' (ID: " + std::to_string(remote->id) + ")");
    sync_category_position(category, remote->position);
    return;
  }
  // Takes a fresh pager, as the first is used up. It throws if the two readings differ, so
  // creation below happens only when both agree that the name is absent.
  confirm_missing(client().list_categories(), listed, "The listing of categories", "category '" + category.name + "'");
  CategoryCreate create;
  create.name = category.name;
  create.locale = config_.locale;
  // With position syncing off, the new category is created without a position even if one is
  // configured.
  if (config_.sync.sync_positions) create.position = category.position;
  Category created = client().create_category(create);
  category.category_id = created.id;
  logger.info("Created category: '" + category.name + "' (ID: " + std::to_string(created.id) + ")");
}

void SyncEngine::sync_category_position(CategoryMapping& category, std::int64_t remote_position) {
  // Sends nothing unless syncing is on, a position is configured, the id is known and the two
  // differ. With 1 configured and 3 online, one update carrying only the position goes out.
  if (!config_.sync.sync_positions || !category.position || !category.category_id ||
      *category.position == remote_position) {
    return;
  }
  CategoryUpdate update;
  update.position = category.position;
  client().update_category(*category.category_id, update);
  logger.info("Updated category '" + category.name + "' position: " + std::to_string(remote_position) + " -> " +
              std::to_string(*category.position));
}

// Works as resolve_category does, one level down. The category must already have its id, which is
// dereferenced without a test; resolve_hierarchy guarantees that.
void SyncEngine::resolve_section(const CategoryMapping& category, SectionMapping& section) {
  if (section.section_id) {
    const std::int64_t id = *section.section_id;
    try {
      Section remote = client().get_section(id);
      logger.info("Section validated: '" + section.display_name() + "' (ID: " + std::to_string(id) + ")");
      sync_section_position(section, remote.position);
    } catch (const ZendeskNotFoundError&) {
      std::string message = "Section ID " + std::to_string(id) + " not found (404). Skipping section '" +
                            section.display_name() + "'.";
      logger.warning(message);
      skipped_hierarchy_.push_back(std::move(message));
      // As for categories, a configured id that is gone is skipped, not searched for by name; the
      // rest of the category's sections still go ahead.
      section.section_id.reset();
    }
    return;
  }
  if (section.name.empty()) {
    logger.warning("Section '" + section.directory + "' has no ID or name. Skipping.");
    return;
  }
  for (const std::int64_t id : tracked_sections(state_, section.display_name(), *category.category_id)) {
    try {
      Section remote = client().get_section(id);
      // Provisional until the position sync succeeds: a 404 from either request clears it, and
      // once the recorded ids run out the search by name begins.
      section.section_id = id;
      logger.info("Found tracked section: '" + section.name + "' (ID: " + std::to_string(id) + ")");
      sync_section_position(section, remote.position);
      return;
    } catch (const ZendeskNotFoundError&) {
      section.section_id.reset();  // gone online: looked for by name
    }
  }
  const std::string wanted = text::lower(section.name);
  ListSectionsOptions options;
  // Limits the listing to this category, so a section of the same name elsewhere is not taken for
  // this one.
  options.category_id = category.category_id;
  auto listing = client().list_sections(options);
  std::vector<std::int64_t> listed;
  while (auto remote = listing.next()) {
    if (auto bad = text::name_not_utf8("section", remote->id, remote->name)) throw ZendeskListingError(*bad);
    listed.push_back(remote->id);
    if (text::lower(remote->name) != wanted) continue;
    section.section_id = remote->id;
    logger.info("Found existing section: '" + section.name + "' (ID: " + std::to_string(remote->id) + ")");
    sync_section_position(section, remote->position);
    return;
  }
  // Uses the same options as the first reading; a listing of another scope would differ and always
  // be refused.
  confirm_missing(client().list_sections(options), listed,
                  "The listing of the sections of category '" + category.display_name() + "' (ID: " +
                      std::to_string(*category.category_id) + ")",
                  "section '" + section.name + "'");
  SectionCreate create;
  create.name = section.name;
  create.locale = config_.locale;
  if (config_.sync.sync_positions) create.position = section.position;
  Section created = client().create_section(*category.category_id, create);
  // Kept in the configuration object, from which resolve_hierarchy then records it in the state.
  section.section_id = created.id;
  logger.info("Created section: '" + section.name + "' (ID: " + std::to_string(created.id) + ")");
}

void SyncEngine::sync_section_position(SectionMapping& section, std::int64_t remote_position) {
  // An unset position means "leave the online one alone", not zero.
  if (!config_.sync.sync_positions || !section.position || !section.section_id ||
      *section.position == remote_position) {
    return;
  }
  SectionUpdate update;
  update.position = section.position;
  client().update_section(*section.section_id, update);
  logger.info("Updated section '" + section.name + "' position: " + std::to_string(remote_position) + " -> " +
              std::to_string(*section.position));
}

}  // namespace vx::zendesk::sync
