// Deleting the sections and categories the configuration no longer names,
// articles first. Each listing is read whole before anything is deleted:
// numbered pages shift under deletions, and paging on would skip articles.
#include "backend/logging/csv_logging.hpp"
#include "backend/zendesk/exceptions.hpp"
#include "backend/zendesk/sync/engine.hpp"

namespace vx::zendesk::sync {

namespace {

template <class Pager>
auto drain(Pager pager) {
  // decltype does not evaluate its operand, so no record is fetched and lost here.
  std::vector<std::decay_t<decltype(*pager.next())>> out;
  while (auto record = pager.next()) out.push_back(std::move(*record));
  return out;
}

}  // namespace

// Without a resolved ID there is nothing to delete and the state stays as it is. Each client()
// call is also an abort checkpoint, so a run can stop between two deletions.
void SyncEngine::execute_delete_section(SyncItem& item) {
  if (!item.section_mapping || !item.section_mapping->section_id) return;
  const std::int64_t id = *item.section_mapping->section_id;
  const std::string name = item.section_mapping->name.empty() ? std::to_string(id) : item.section_mapping->name;
  try {
    ListArticlesOptions options;
    options.section_id = id;
    for (const Article& article : drain(client().list_articles(options))) {
      client().delete_article(article.id);
      // Forgotten right after its own deletion, so that if a later call throws, the state still
      // lists just the articles not yet deleted.
      state_.remove(article.id);
      logger.info("Deleted article '" + article.title + "' (ID: " + std::to_string(article.id) + ") from section '" +
                  name + "'");
    }
  } catch (const ZendeskNotFoundError&) {
  }
  // A separate try block: a not-found error while listing or deleting articles still leads to the
  // attempt on the section itself.
  try {
    client().delete_section(id);
    logger.info("Deleted section '" + name + "' (ID: " + std::to_string(id) + ")");
  } catch (const ZendeskNotFoundError&) {
    logger.info("Section '" + name + "' (ID: " + std::to_string(id) + ") already deleted.");
  }
  // Reached when the section was deleted or already gone; any other error leaves the function
  // first and keeps the entry.
  state_.remove_section(id);
}

void SyncEngine::execute_delete_category(SyncItem& item) {
  if (!item.category_mapping || !item.category_mapping->category_id) return;
  const std::int64_t id = *item.category_mapping->category_id;
  const std::string name = item.category_mapping->name.empty() ? std::to_string(id) : item.category_mapping->name;
  try {
    ListSectionsOptions options;
    options.category_id = id;
    // The sections come from the help centre, not from the configuration, so those the
    // configuration never named go too.
    for (const Section& section : drain(client().list_sections(options))) {
      // The inner try keeps a not-found error from one section's articles from ending the loop
      // over the remaining sections.
      try {
        ListArticlesOptions articles;
        articles.section_id = section.id;
        for (const Article& article : drain(client().list_articles(articles))) {
          client().delete_article(article.id);
          state_.remove(article.id);
          logger.info("Deleted article '" + article.title + "' (ID: " + std::to_string(article.id) +
                      ") from section '" + section.name + "'");
        }
      } catch (const ZendeskNotFoundError&) {
      }
      client().delete_section(section.id);
      state_.remove_section(section.id);
      logger.info("Deleted section '" + section.name + "' (ID: " + std::to_string(section.id) + ") from category '" +
                  name + "'");
    }
  } catch (const ZendeskNotFoundError&) {
  }
  try {
    client().delete_category(id);
    logger.info("Deleted category '" + name + "' (ID: " + std::to_string(id) + ")");
  } catch (const ZendeskNotFoundError&) {
    logger.info("Category '" + name + "' (ID: " + std::to_string(id) + ") already deleted.");
  }
  // As with a single section, the entry goes only once the category is known to be gone.
  state_.remove_category(id);
}

}  // namespace vx::zendesk::sync
