/*
 * Turns sync records into plain values for logs and ordering: an action's fixed name, a
 * Python-style repr of an article file, and the number in front of a file stem's first dot.
 */
#include "backend/zendesk/sync/records.hpp"

#include "backend/core/pytext.hpp"
#include "backend/zendesk/sync/regex.hpp"
#include "backend/zendesk/sync/text.hpp"

namespace vx::zendesk::sync {

std::string_view action_value(SyncAction action) {
  switch (action) {
    case SyncAction::CREATE_REMOTE: return "create_remote";
    case SyncAction::UPDATE_REMOTE: return "update_remote";
    case SyncAction::UPDATE_LOCAL: return "update_local";
    case SyncAction::CONFLICT: return "conflict";
    case SyncAction::UP_TO_DATE: return "up_to_date";
    case SyncAction::DELETE_REMOTE: return "delete_remote";
    case SyncAction::PULL_NEW: return "pull_new";
    case SyncAction::DELETE_SECTION: return "delete_section";
    case SyncAction::DELETE_CATEGORY: return "delete_category";
  }
  // Reached only by a value that is none of the enumerators; with no default case, a compiler can
  // warn when a new enumerator gets no name here.
  return "";
}

std::string LocalArticle::repr() const {
  return "LocalArticle(path=PosixPath(" + py_repr(Value(path.string())) + "), frontmatter=" + frontmatter.repr() +
         ", body_markdown=" + py_repr(Value(body_markdown)) + ", body_hash=" + py_repr(Value(body_hash)) + ")";
}

std::optional<std::int64_t> filename_prefix_position(std::string_view stem) {
  // "12.intro" gives "12" and "1.2.x" gives "1"; "12." gives nothing, as some text must follow the
  // dot.
  static const Regex re("^(\\d+)\\.(.+)$");
  auto m = re.full_match(stem);
  if (!m) return std::nullopt;
  return text::decimal_value(m->group(1));
}

}  // namespace vx::zendesk::sync
