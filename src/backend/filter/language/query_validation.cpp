// Where an IN may stand in a query a language renders: splitting its values
// over several queries is sound only when every other condition holds for
// each of them.
#include <algorithm>

#include "backend/core/errors.hpp"
#include "backend/filter/language/query_language.hpp"
#include "backend/filter/query.hpp"

namespace vx::filter {

namespace {

bool is_in_leaf(const AtomicStandardQuery& leaf) { return leaf.connective == Connective::In; }

// Looks at the query's leaves instead of its direct children, so an IN below further groups inside
// a NOT is found as well.
bool has_in_leaf(const CombinedStandardQuery& query) {
  const auto leaves = query.leaves();
  return std::any_of(leaves.begin(), leaves.end(), [](const auto& leaf) { return is_in_leaf(*leaf); });
}

}  // namespace

// Only the children's connectives are examined, never that of the query passed in, so the caller
// must test the root for NOT itself. For a AND NOT (b OR c IN list), the NOT child has an IN among
// its leaves and the result is true.
bool QueryLanguage::has_in_inside_not(const CombinedStandardQuery& query) {
  for (const auto& sub : query.sub_queries) {
    const auto* combined = dynamic_cast<const CombinedStandardQuery*>(sub.get());
    if (combined == nullptr) continue;
    if (combined->connective == LogicalConnective::NOT) {
      if (has_in_leaf(*combined)) return true;
      // This NOT's leaves were already searched, so there is no need to descend into it.
      continue;
    }
    if (has_in_inside_not(*combined)) return true;
  }
  return false;
}

// Descends only through groups that share the root's connective, since those could be merged into
// the root without changing the meaning. a AND (b AND c IN list) gives true; a AND (b OR c IN
// list) gives false, because the OR group is skipped.
bool QueryLanguage::in_connective_at_flattened_top_level(const CombinedStandardQuery& query,
                                                         std::optional<LogicalConnective> root_connective) {
  for (const auto& sub : query.sub_queries) {
    if (const auto* atomic = dynamic_cast<const AtomicStandardQuery*>(sub.get())) {
      if (is_in_leaf(*atomic)) return true;
      continue;
    }
    const auto* combined = dynamic_cast<const CombinedStandardQuery*>(sub.get());
    if (combined != nullptr && combined->connective == root_connective &&
        in_connective_at_flattened_top_level(*combined, root_connective)) {
      return true;
    }
  }
  return false;
}

// A query that is not a combined one returns at once, so a lone IN condition passes without any
// look at list_query_format. The checks on the query's shape come before those on the format, so a
// badly placed IN raises its ValueError even when no list format is set.
void QueryLanguage::validate_query(const Query& query) const {
  const auto* combined = dynamic_cast<const CombinedStandardQuery*>(&query);
  if (combined == nullptr) return;
  const auto leaves = combined->leaves();
  const auto in_count = std::count_if(leaves.begin(), leaves.end(), [](const auto& leaf) { return is_in_leaf(*leaf); });
  // Queries without IN stop here, so a language lacking a list format still accepts them.
  if (in_count == 0) return;
  if (in_count > 1) throw ValueError("Query contains more than one IN connective.");
  // The root's own NOT is tested separately because has_in_inside_not starts at the children.
  if (combined->connective == LogicalConnective::NOT || has_in_inside_not(*combined)) {
    throw ValueError("Query contains an IN connective inside a NOT statement.");
  }
  if (!in_connective_at_flattened_top_level(*combined, combined->connective)) {
    throw ValueError(
        "Query contains an IN connective nested too deeply in a complex query. IN connectives must be used at the "
        "top level.");
  }
  // An IN that could be lifted still needs a list format to be written.
  if (!list_query_format) throw AssertionError("List query format not specified.");
  // The list format is dereferenced from here on, so the check for its presence must stay ahead.
  // The single IN is now known to sit at the flattened top level, so the root's connective is the
  // one joining it to the other conditions.
  if (combined->connective == LogicalConnective::AND && !list_query_format->supports_and_combinations) {
    throw ValueError(
        "Query contains an IN connective combined with AND, but the list query format does not support this "
        "combination.");
  }
  if (combined->connective == LogicalConnective::OR && !list_query_format->supports_or_combinations) {
    throw ValueError(
        "Query contains an IN connective combined with OR, but the list query format does not support this "
        "combination.");
  }
}

}  // namespace vx::filter
