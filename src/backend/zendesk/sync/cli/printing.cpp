/*
 * Turns planned items and link-check results into plain console text. The format functions build
 * strings and leave line breaks at the end to their caller, while the print functions write whole
 * blocks to the given stream. An item's error takes precedence over its action in both the item
 * line and the plan summary, so the two views agree. local_title supplies the name of a local
 * article here and in the conflict walk.
 */
#include "backend/zendesk/sync/cli/printing.hpp"

#include <map>

#include "backend/core/pytext.hpp"

namespace vx::zendesk::sync::cli {

namespace {

// The shorter labels are padded to six characters so that the names after them line up; CONFLICT,
// DEL-SEC and DEL-CAT are wider and shift theirs. Both kinds of pull share one label, just as they
// share one count in the summary.
std::string label_of(SyncAction action) {
  switch (action) {
    case SyncAction::CREATE_REMOTE: return "CREATE";
    case SyncAction::UPDATE_REMOTE: return "PUSH  ";
    case SyncAction::UPDATE_LOCAL: return "PULL  ";
    case SyncAction::PULL_NEW: return "PULL  ";
    case SyncAction::UP_TO_DATE: return "OK    ";
    case SyncAction::CONFLICT: return "CONFLICT";
    case SyncAction::DELETE_REMOTE: return "DELETE";
    case SyncAction::DELETE_SECTION: return "DEL-SEC";
    case SyncAction::DELETE_CATEGORY: return "DEL-CAT";
  }
  // Reached only by a value outside the cases above, which then shows under its own name.
  return std::string(action_value(action));
}

}  // namespace

std::string local_title(const LocalArticle& local) {
  // The title is a Value, not necessarily a string, so py_str turns whatever the frontmatter held
  // into text.
  const Value& title = local.frontmatter.title;
  return title.truthy() ? py_str(title) : local.path.filename().string();
}

std::string format_item(const SyncItem& item) {
  std::string context;
  // A section is named only together with its category: both give "Guides/faq: ", a category alone
  // gives "Guides: ", and a section without a category gives no prefix.
  if (item.category_mapping) {
    context = item.section_mapping
                  ? item.category_mapping->display_name() + "/" + item.section_mapping->display_name() + ": "
                  : item.category_mapping->display_name() + ": ";
  }
  std::string name;
  if (item.action == SyncAction::DELETE_SECTION && item.section_mapping) {
    name = item.section_mapping->display_name();
  } else if (item.action == SyncAction::DELETE_CATEGORY && item.category_mapping) {
    name = item.category_mapping->display_name();
    // The name is already the category's, so keeping the prefix would print it twice.
    context.clear();
  } else if (item.local) {
    // The local title wins when both sides exist, the same order as in conflict_title.
    name = local_title(*item.local);
  } else if (item.remote) {
    name = item.remote->title;
  } else {
    name = "(unknown)";
  }
  // The error only changes the label; the text after the dash comes from item.message.
  const std::string label = item.error.empty() ? label_of(item.action) : "ERROR ";
  std::string line = "  [" + label + "] " + context + name;
  if (!item.message.empty()) line += "  \u2014 " + item.message;
  return line;
}

void print_plan_summary(const std::vector<SyncItem>& items, std::ostream& out) {
  std::map<SyncAction, std::size_t> counts;
  std::size_t errors = 0;
  for (const auto& item : items) {
    // A failed item counts as an error and not under its action, so no item is counted twice.
    if (!item.error.empty()) {
      ++errors;
    } else {
      ++counts[item.action];
    }
  }
  // Looks before indexing, since operator[] would insert a zero entry for an absent action.
  auto count = [&](SyncAction a) { return counts.count(a) ? counts[a] : 0; };
  // The rows cover every action label_of names, so the counts add up to the item total; a new
  // action needs a row here too. Two creates, one UPDATE_LOCAL, one PULL_NEW and one error print
  // "Plan: 5 item(s) — 2 to create, 2 to pull, 1 error(s)".
  const std::vector<std::pair<std::size_t, const char*>> rows = {
      {count(SyncAction::CREATE_REMOTE), " to create"},
      {count(SyncAction::UPDATE_REMOTE), " to push"},
      {count(SyncAction::UPDATE_LOCAL) + count(SyncAction::PULL_NEW), " to pull"},
      {count(SyncAction::DELETE_REMOTE), " to delete"},
      {count(SyncAction::DELETE_SECTION), " section(s) to delete"},
      {count(SyncAction::DELETE_CATEGORY), " category(ies) to delete"},
      {count(SyncAction::CONFLICT), " conflict(s)"},
      {errors, " error(s)"},
      {count(SyncAction::UP_TO_DATE), " up to date"},
  };
  std::string phrases;
  for (const auto& [n, text] : rows) {
    if (n == 0) continue;
    if (!phrases.empty()) phrases += ", ";
    phrases += std::to_string(n) + text;
  }
  // "nothing to do" appears only for an empty plan, because items that are up to date have a
  // phrase of their own.
  out << "\nPlan: " << items.size() << " item(s) \u2014 " << (phrases.empty() ? "nothing to do" : phrases) << "\n";
}

std::string format_broken_link(const BrokenLink& link) {
  std::string type(link_type_value(link.link_type));
  // Right-aligned to 15 characters: with "  [" before and "] " after, the title starts at column
  // 20, which is the indent of the two lines below. A longer type is not cut.
  if (type.size() < 15) type.insert(0, 15 - type.size(), ' ');
  const std::string indent(20, ' ');
  return "  [" + type + "] " + link.article_title + " (ID: " + std::to_string(link.article_id) + ")\n" + indent +
         "-> " + link.url + "\n" + indent + "Reason: " + link.reason;
}

void print_validation_result(const LinkValidationResult& result, std::ostream& out) {
  if (!result.broken_links.empty()) {
    out << "\nBroken links found (" << result.broken_count() << "):\n\n";
    for (const auto& link : result.broken_links) out << format_broken_link(link) << "\n\n";
  }
  out << "Link validation: " << result.articles_checked << " article(s) checked, " << result.total_links
      << " link(s) found, " << result.valid_links << " valid, " << result.broken_count() << " broken";
  if (result.skipped_links != 0) out << ", " << result.skipped_links << " skipped";
  out << "\n";
  if (result.all_valid()) out << "All links verified!\n";
}

}  // namespace vx::zendesk::sync::cli
