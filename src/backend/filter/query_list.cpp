// List queries: a field's value must be in the set a formula computes.
#include <unordered_map>

#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/record.hpp"
#include "backend/data_model/table.hpp"
#include "backend/filter/query.hpp"
#include "backend/filter/query_internal.hpp"
#include "backend/filter/query_language.hpp"
#include "backend/util/utils.hpp"

namespace vx::filter {

// The kept set belongs to the values of the variables the formula uses: a
// test with other values evaluates again, so every source record of a
// lookup is tested against its own set. Sets computed earlier are kept by
// those values (up to a bound), so a lookup's re-test after a merge finds
// the set its merge computed.
struct ListQuery::Cache {
  static constexpr std::size_t kMaxSets = 4096;

  using Key = std::vector<Value>;
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      std::size_t h = 0x9e3779b97f4a7c15ULL;
      for (const auto& v : k) h = (h ^ v.hash()) * 0x100000001b3ULL;
      return h;
    }
  };

  // Whether a variable name stands in the formula, by name.
  std::unordered_map<std::string, bool> names;
  std::optional<Key> bound;  // the values the kept set belongs to
  std::unordered_map<Key, ValueSetPtr, KeyHash> sets;
};

ListQuery::ListQuery(const ListQuery& other)
    : Query(other), field(other.field), expression(other.expression), values_(other.values_) {}

ListQuery& ListQuery::operator=(const ListQuery& other) {
  if (this == &other) return *this;
  Query::operator=(other);
  field = other.field;
  expression = other.expression;
  values_ = other.values_;
  std::lock_guard lock(cache_mutex_);
  cache_.reset();
  return *this;
}

std::shared_ptr<ListQuery::Cache> ListQuery::cache() const {
  if (!cache_) cache_ = std::make_shared<Cache>();
  return cache_;
}

std::shared_ptr<ListQuery> ListQuery::create(std::optional<std::string> connection_id,
                                             std::optional<std::string> table_name, std::string field,
                                             std::optional<QueryExpression> expression, ValueSetPtr values) {
  auto q = std::make_shared<ListQuery>();
  q->connection_id = std::move(connection_id);
  q->table_name = std::move(table_name);
  q->field = std::move(field);
  q->expression = std::move(expression);
  q->values_.store(std::move(values));
  q->check_table();
  return q;
}

void ListQuery::set_values(ValueSetPtr values) {
  std::lock_guard lock(cache_mutex_);
  values_.store(std::move(values));
  if (cache_) cache_->bound.reset();
}

ValueSetPtr ListQuery::get_values(const Variables& variables, bool force_refresh) const {
  if (!expression) {
    auto kept = values_.load();
    if (!kept) throw ValueError("List query on field '" + field + "' has no formula to compute its values from.");
    return kept;
  }
  // The values of the variables the formula names, in the order of the
  // variable table (a later variable of a name wins).
  const ValueMap dict = variable_dict(variables);
  Cache::Key key;
  {
    std::lock_guard lock(cache_mutex_);
    auto c = cache();
    for (const auto& [name, value] : dict) {
      const std::string& n = name.as_string();
      auto it = c->names.find(n);
      if (it == c->names.end()) it = c->names.emplace(n, word_in_string(n, expression->expression_string())).first;
      if (it->second) {
        key.push_back(name);
        key.push_back(value);
      }
    }
    if (!force_refresh) {
      auto kept = values_.load();
      if (kept && !c->bound) c->bound = key;  // a stored set: computed for the first who asks
      if (kept && c->bound && *c->bound == key) return kept;
      try {
        if (auto it = c->sets.find(key); it != c->sets.end()) {
          values_.store(it->second);
          c->bound = key;
          return it->second;
        }
      } catch (const TypeError&) {
        // Values that cannot be hashed are not kept by value.
      }
    }
  }
  ValueSetPtr computed = detail::to_value_set(expression->evaluate(dict));
  std::lock_guard lock(cache_mutex_);
  auto c = cache();
  values_.store(computed);
  c->bound = key;
  try {
    if (c->sets.size() >= Cache::kMaxSets) c->sets.clear();
    c->sets[key] = computed;
  } catch (const TypeError&) {
  }
  return computed;
}

bool ListQuery::record_passes_query(const Record& record, const Variables& variables) const {
  const Value* value = record.data().find(field);
  if (value == nullptr) throw KeyError("Field '" + field + "' does not exist in record.");
  return get_values(variables)->contains(*value);
}

bool ListQuery::is_unsatisfiable(const Variables& variables) const {
  const auto set = get_values(variables);
  return !set || set->empty();
}

projects::VariableSet ListQuery::uses_variables(const Variables& possible_variables) const {
  if (possible_variables.empty()) return {};
  if (!expression) throw ValueError("List query on field '" + field + "' has no formula to name variables.");
  return expression->uses_variables(possible_variables);
}

std::set<std::string> ListQuery::get_referenced_fields() const { return {field}; }

Variables ListQuery::field_values(const Variables&) const {
  throw ValueError("List queries do not support generating field values");
}

std::shared_ptr<ListQuery> ListQuery::load_from_dict(const std::optional<std::string>& connection_id,
                                                     const std::optional<std::string>& table_name,
                                                     const ValueMap& obj, const Variables& variables, bool strict) {
  QueryExpression expression(detail::text_entry(obj, "expression"));
  if (strict) {
    detail::validate_on_sample(expression, detail::strict_loader_table(connection_id, table_name), variables,
                               "List query contains an invalid expression '" + expression.expression_string() + "': ");
  }
  return create(connection_id, table_name, detail::text_entry(obj, "field"), std::move(expression));
}

std::string ListQuery::repr() const {
  return "<ListQuery " + field + " " + (expression ? expression->expression_string() : std::string("None")) + ">";
}

}  // namespace vx::filter
