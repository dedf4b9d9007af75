// Recognising filters that can never match, so reads and counts skip the
// request. Conservative: whatever cannot be decided answers false.
#include <utility>
#include <vector>

#include "backend/core/errors.hpp"
#include "backend/filter/query.hpp"

namespace vx::filter {

bool AtomicStandardQuery::is_unsatisfiable(const Variables& variables) const {
  // Membership in an empty list is the one condition decided here. The list may come from an
  // expression, so it is evaluated first.
  if (connective != Connective::In) return false;
  try {
    const Value v = get_value(variables);
    return v.is_list() && v.as_list().items.empty();
  } catch (const ExecutionCancelled&) {
    throw;
  } catch (const std::exception&) {
    // An expression that fails leaves the question open, so the filter counts as possibly matching
    // and the error can surface when it is really applied.
    return false;
  }
}

bool CombinedStandardQuery::is_unsatisfiable(const Variables& variables) const {
  if (!connective) return false;
  switch (*connective) {
    case LogicalConnective::NOT:
      // The operand's answer is of no help: a NOT over a filter that never matches lets every
      // tested record through.
      return false;
    case LogicalConnective::AND:
      // One impossible operand makes an AND impossible, while an OR needs all of them to be. An OR
      // without operands thus answers true, in line with record_passes_query, which answers false
      // for it.
      for (const auto& q : sub_queries) {
        if (q->is_unsatisfiable(variables)) return true;
      }
      return has_contradictory_equalities(variables);
    case LogicalConnective::OR:
      for (const auto& q : sub_queries) {
        if (!q->is_unsatisfiable(variables)) return false;
      }
      return true;
  }
  return false;
}

bool CombinedStandardQuery::has_contradictory_equalities(const Variables& variables) const {
  if (connective != LogicalConnective::AND) return false;
  std::vector<std::pair<std::string, Value>> first_values;
  for (const auto& q : sub_queries) {
    // Only direct operands are compared with each other; a nested AND makes this comparison among
    // its own operands when is_unsatisfiable reaches it.
    if (!q->is_atomic()) continue;
    const auto& condition = static_cast<const AtomicStandardQuery&>(*q);
    if (condition.connective != Connective::IsEqualTo) continue;
    Value value;
    try {
      value = condition.get_value(variables);
    } catch (const ExecutionCancelled&) {
      throw;
    } catch (const std::exception&) {
      continue;
    }
    auto it = std::find_if(first_values.begin(), first_values.end(),
                           [&](const auto& entry) { return entry.first == condition.field; });
    if (it == first_values.end()) {
      first_values.emplace_back(condition.field, std::move(value));
    } else if (!(it->second == value)) {
      return true;
    }
  }
  return false;
}

}  // namespace vx::filter
