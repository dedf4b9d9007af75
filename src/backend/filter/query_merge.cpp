// Merging one filter's evaluations over many variable lists (one per source
// record of a lookup) into few filters with fixed values.
#include "backend/core/errors.hpp"
#include "backend/filter/query.hpp"
#include "backend/filter/query_internal.hpp"
#include "backend/filter/query_language.hpp"

namespace vx::filter {

namespace {

// A null language counts as able to write lists and ORs, so merging without one is limited only by
// the filter itself.
bool lacks_list_format(const QueryLanguage* language) { return language != nullptr && !language->supports_list_format(); }
bool lacks_or_format(const QueryLanguage* language) { return language != nullptr && !language->supports_or_format(); }

// Carries a value and no expression, so the condition no longer depends on variables; connection,
// table and step come from origin.
AtomicQueryPtr fixed_condition(const Query& origin, const std::string& field, Connective connective, Value value) {
  return AtomicStandardQuery::create(origin.connection_id, origin.table_name, field, connective, std::nullopt,
                                     std::move(value), origin.step);
}

// Without a formula, get_values returns the given set whatever the variables. The step is set
// afterwards because ListQuery::create takes none.
QueryPtr list_query(const Query& origin, const std::string& field, ValueSetPtr values) {
  auto q = ListQuery::create(origin.connection_id, origin.table_name, field, std::nullopt, std::move(values));
  q->set_step(origin.step);
  return q;
}

CombinedQueryPtr group(const Query& origin, LogicalConnective connective, std::vector<StandardQueryPtr> members) {
  return CombinedStandardQuery::create(origin.connection_id, origin.table_name, connective, std::move(members),
                                       origin.step);
}

}  // namespace

std::optional<std::vector<QueryPtr>> BasicQuery::combine_on_variables(const std::vector<Variables>& variable_lists,
                                                                      const QueryLanguage* language) const {
  if (query_dict.size() != 1) {
    // Several pairs, or none (an AND without conditions), merge as the AND
    // of their equalities.
    std::vector<StandardQueryPtr> conditions;
    for (const auto& [field_name, vof] : query_dict) {
      std::optional<QueryExpression> expression;
      if (vof.assignment && !vof.assignment->empty()) expression = QueryExpression(*vof.assignment);
      conditions.push_back(AtomicStandardQuery::create(connection_id, table_name, field_name, Connective::IsEqualTo,
                                                       std::move(expression), vof.value, step));
    }
    return group(*this, LogicalConnective::AND, std::move(conditions))->combine_on_variables(variable_lists, language);
  }
  const auto& [field_name, vof] = query_dict.front();
  auto values = std::make_shared<ValueSet>();
  std::vector<Value> fetched;
  fetched.reserve(variable_lists.size());
  // Fetching comes before the language check, so a fetch that fails throws even where the answer
  // would be nullopt.
  for (const auto& variables : variable_lists) fetched.push_back(vof.fetch(variables));
  if (lacks_list_format(language)) return std::nullopt;
  values->reserve(fetched.size());
  // Repeats collapse: lists giving 1, 2 and 1 make one list query over {1, 2}. No variable lists
  // at all make an empty set, which no record passes.
  for (auto& v : fetched) values->insert(std::move(v));
  return std::vector<QueryPtr>{list_query(*this, field_name, std::move(values))};
}

std::optional<std::vector<QueryPtr>> ListQuery::combine_on_variables(const std::vector<Variables>& variable_lists,
                                                                     const QueryLanguage* language) const {
  // Checked first, so that no formula is evaluated for a language that cannot write the result.
  if (lacks_list_format(language)) return std::nullopt;
  auto all = std::make_shared<ValueSet>();
  for (const auto& variables : variable_lists) {
    // The forced refresh evaluates the formula anew for each list, even where a set for the same
    // values is kept; a query without a formula gives its stored set.
    for (const auto& v : *get_values(variables, true)) all->insert(v);
  }
  return std::vector<QueryPtr>{list_query(*this, field, std::move(all))};
}

std::optional<std::vector<QueryPtr>> AtomicStandardQuery::combine_on_variables(
    const std::vector<Variables>& variable_lists, const QueryLanguage* language) const {
  if (variable_lists.empty()) return std::nullopt;
  // A single list keeps the connective and needs neither list queries nor ORs from the language.
  if (variable_lists.size() == 1) {
    return std::vector<QueryPtr>{fixed_condition(*this, field, connective, get_value(variable_lists.front()))};
  }
  // Lists giving 3, none and 3 yield two filters, one for 3 and one for none; with 3, 4 and none
  // the first becomes a list query over {3, 4}. The filters are alternatives, and a single
  // distinct value needs no list format.
  if (connective == Connective::IsEqualTo) {
    ValueSet distinct;
    bool none_asked = false;
    for (const auto& variables : variable_lists) {
      Value v = get_value(variables);
      if (v.is_none()) {
        none_asked = true;
      } else {
        distinct.insert(v);
      }
    }
    std::vector<QueryPtr> out;
    if (distinct.size() == 1) {
      out.push_back(fixed_condition(*this, field, connective, distinct.items().front()));
    } else if (distinct.size() > 1) {
      if (lacks_list_format(language)) return std::nullopt;
      out.push_back(list_query(*this, field, std::make_shared<ValueSet>(std::move(distinct))));
    }
    // A record asking for none is read as a lookup of that record alone
    // reads it (IS NULL on a database, the language's null test elsewhere),
    // which an IN list cannot say: it gets a condition of its own.
    if (none_asked) out.push_back(fixed_condition(*this, field, connective, Value()));
    return out;
  }
  if (connective == Connective::In) {
    if (lacks_list_format(language)) return std::nullopt;
    // Values that are not lists add nothing, so if none is a list the merged set is empty and
    // passes no record.
    auto members = std::make_shared<ValueSet>();
    for (const auto& variables : variable_lists) {
      const Value v = get_value(variables);
      if (!v.is_list()) continue;  // lists, tuples and sets give their members
      for (const auto& item : v.as_list().items) members->insert(item);
    }
    return std::vector<QueryPtr>{list_query(*this, field, std::move(members))};
  }
  // The remaining connectives are not folded into a set of values: each distinct value gets its
  // own condition, and the conditions are joined by OR.
  if (lacks_or_format(language)) return std::nullopt;
  ValueSet distinct;
  for (const auto& variables : variable_lists) distinct.insert(get_value(variables));
  if (distinct.empty()) return std::nullopt;
  if (distinct.size() == 1) {
    return std::vector<QueryPtr>{fixed_condition(*this, field, connective, distinct.items().front())};
  }
  std::vector<QueryPtr> out;
  const auto& items = distinct.items();
  // Splits the values so that no OR exceeds big_or_group_size members: were that 2, five values
  // would give ORs of 2, 2 and 1.
  for (std::size_t start = 0; start < items.size(); start += CombinedStandardQuery::big_or_group_size) {
    const std::size_t stop = std::min(items.size(), start + CombinedStandardQuery::big_or_group_size);
    std::vector<StandardQueryPtr> members;
    for (std::size_t i = start; i < stop; ++i) members.push_back(fixed_condition(*this, field, connective, items[i]));
    out.push_back(group(*this, LogicalConnective::OR, std::move(members)));
  }
  return out;
}

std::optional<std::vector<QueryPtr>> CombinedStandardQuery::combine_on_variables(
    const std::vector<Variables>& variable_lists, const QueryLanguage* language) const {
  if (lacks_or_format(language)) return std::nullopt;
  if (connective != LogicalConnective::AND) return std::nullopt;
  std::vector<const AtomicStandardQuery*> conditions;
  for (const auto& q : sub_queries) {
    // This check is what makes the static_cast below valid; an AND holding a nested group is not
    // merged at all.
    if (!q->is_atomic()) return std::nullopt;
    conditions.push_back(static_cast<const AtomicStandardQuery*>(q.get()));
  }
  std::vector<QueryPtr> out;
  // Without variable lists the loop does not run and the result is an empty vector, not nullopt.
  for (std::size_t start = 0; start < variable_lists.size(); start += big_or_size) {
    const std::size_t stop = std::min(variable_lists.size(), start + big_or_size);
    std::vector<StandardQueryPtr> and_groups;
    for (std::size_t i = start; i < stop; ++i) {
      std::vector<StandardQueryPtr> fixed;
      for (const auto* c : conditions) {
        // Values from one variable list stay in one AND: lists with a=1, b=2 and a=3, b=4 give
        // (a=1 AND b=2) OR (a=3 AND b=4), where a separate set per field would also admit a=1,
        // b=4.
        fixed.push_back(fixed_condition(*this, c->field, c->connective, c->get_value(variable_lists[i])));
      }
      and_groups.push_back(group(*this, LogicalConnective::AND, std::move(fixed)));
    }
    out.push_back(group(*this, LogicalConnective::OR, std::move(and_groups)));
  }
  return out;
}

}  // namespace vx::filter
