// Rendering a stored filter into the query texts of a language: one
// instance normally, several when a long IN list is cut into chunks, none
// when the query can match nothing.
#include <algorithm>

#include "backend/core/errors.hpp"
#include "backend/core/model.hpp"
#include "backend/data_model/table.hpp"
#include "backend/filter/language/query_language.hpp"
#include "backend/filter/query.hpp"
#include "backend/formula/expression.hpp"

namespace vx::filter {

namespace {

using projects::VariablePtr;

// What the custom query build sees: the query, its table and the variables
// as plain data (their JSON forms). A live object would let an adaptor
// file's formula walk from the query to its connection and the connection's
// decrypted details.
ValueMap custom_build_scope(const Query& query, const std::vector<VariablePtr>& variables) {
  ValueMap scope;
  scope.set(Value("query"), query.to_value());
  const auto table = query.table();
  scope.set(Value("table"), table ? table->cache_obj() : Value());
  std::vector<Value> plain_variables;
  plain_variables.reserve(variables.size());
  for (const auto& v : variables) plain_variables.push_back(v ? v->to_json() : Value());
  scope.set(Value("variables"), Value::list(std::move(plain_variables)));
  scope.set(Value("table_name"), query.table_name ? Value(*query.table_name) : Value());
  return scope;
}

// A list query's values as the set that reaches the list format.
Value as_set(const ValueSetPtr& values) {
  return Value::list(values ? values->items() : std::vector<Value>{}, SeqKind::Set);
}

}  // namespace

std::vector<QueryInstance> QueryLanguage::build_query_instances(const Query& query,
                                                                const std::vector<VariablePtr>& variables,
                                                                bool expression_values) const {
  if (const std::string* build = custom_query_build_text()) {
    const ValueMap scope = custom_build_scope(query, variables);
    const Value result = formula::Expression(*build).evaluate(nullptr, &scope);
    std::vector<Value> texts;
    if (result.is_string()) {
      texts.push_back(result);
    } else if (result.is_list() &&
               (result.as_list().kind == SeqKind::List || result.as_list().kind == SeqKind::Tuple)) {
      texts = result.as_list().items;
    } else {
      throw TypeError("Custom query build must return a string or list/tuple of strings. Got <class '" +
                      result.type_name() + "'> instead.");
    }
    std::vector<QueryInstance> out;
    out.reserve(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (!texts[i].is_string()) {
        throw model::ModelValidationError(
            "QueryInstance", {model::Issue{{std::string("query_string")}, "Input should be a valid string", "string_type"}});
      }
      out.push_back(QueryInstance{texts[i].as_string(), query.field_values(variables)});
    }
    return out;
  }
  validate_query(query);
  std::vector<QueryInstance> out = build_sub_query_instances(query, variables, expression_values, std::nullopt, true);
  std::vector<QueryInstance> for_url =
      build_sub_query_instances(query, variables, expression_values, std::nullopt, true, ValueText::url);
  if (for_url.size() != out.size()) {
    throw AssertionError("The query's URL text has " + std::to_string(for_url.size()) + " instances, its text " +
                         std::to_string(out.size()) + ".");
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (for_url[i].query_string != out[i].query_string) out[i].url_query_string = std::move(for_url[i].query_string);
  }
  return out;
}

std::string QueryLanguage::apply_final_format(const Query& query, const std::vector<VariablePtr>& variables,
                                              const std::string& q) const {
  ValueMap scope = variable_dict(variables);
  const auto table = query.table();
  if (!table) {
    throw ValueError("Table '" + query.table_name.value_or("") + "' not found in connection '" +
                     query.connection_id.value_or("") + "'.");
  }
  std::vector<Value> names;
  for (const auto& n : table->field_names()) names.emplace_back(n);
  scope.set(Value("table_name"), query.table_name ? Value(*query.table_name) : Value());
  scope.set(Value("field_names"), Value::list(std::move(names)));
  scope.set(Value("query"), Value(q));
  const Value finished = format_from_value_or_formula(final_format, scope);
  if (!finished.is_string()) {
    throw TypeError("The final format must give text. Got " + finished.type_name() + " instead.");
  }
  return finished.as_string();
}

std::vector<QueryInstance> QueryLanguage::build_sub_query_instances(const Query& query,
                                                                    const std::vector<VariablePtr>& variables,
                                                                    bool expression_values,
                                                                    std::optional<LogicalConnective> parent_connective,
                                                                    bool top_level, ValueText value_text) const {
  const auto finish = [&](const std::string& q) { return top_level ? apply_final_format(query, variables, q) : q; };
  const auto table = query.table();

  if (const auto* basic = dynamic_cast<const BasicQuery*>(&query)) {
    std::vector<std::string> comparisons;
    for (const auto& [field, value_or_formula] : basic->query_dict) {
      comparisons.push_back(
          format_atomic_query(table.get(), field, Connective::IsEqualTo, value_or_formula.fetch(variables), true,
                              value_text));
    }
    std::string joined;
    if (!comparisons.empty()) {
      joined = comparisons.front();
      for (std::size_t i = 1; i < comparisons.size(); ++i) {
        joined = format_combined_query(LogicalConnective::AND, {joined, comparisons[i]}, true, true);
      }
    }
    return {QueryInstance{finish(joined), basic->field_values(variables)}};
  }

  if (const auto* native = dynamic_cast<const NativeQuery*>(&query)) {
    const Value text = native->query_string.fetch(variables);
    if (!text.is_string()) {
      throw TypeError("A native query must give text. Got " + text.type_name() + " instead.");
    }
    return {QueryInstance{apply_final_format(query, variables, text.as_string()), {}}};
  }

  const auto split = [&](const std::string& field, const Value& values) {
    if (!list_query_format) throw AssertionError("List query format not specified.");
    std::vector<QueryInstance> out;
    for (const auto& text : list_query_format->format(table.get(), values, *this, field, value_text)) {
      out.push_back(QueryInstance{finish(text), {}});
    }
    return out;
  };

  if (const auto* list = dynamic_cast<const ListQuery*>(&query)) {
    return split(list->field, as_set(list->get_values(variables)));
  }

  if (const auto* atomic = dynamic_cast<const AtomicStandardQuery*>(&query)) {
    const bool needs_value = atomic->connective != Connective::IsNull && atomic->connective != Connective::IsNotNull;
    // A condition built with a fixed value (merged and keyset conditions)
    // has no formula text to write: its value is written as an evaluated
    // value, in one piece.
    const bool fixed_value = !expression_values && !atomic->expression;
    Value value;
    if (needs_value) {
      if (expression_values) {
        value = atomic->get_value(variables);
      } else {
        value = fixed_value ? atomic->expression_value : Value(atomic->expression->expression_string());
      }
    }
    if (atomic->connective == Connective::In && expression_values) return split(atomic->field, value);
    const std::string text = format_atomic_query(table.get(), atomic->field, atomic->connective, value,
                                                 expression_values || fixed_value, value_text);
    return {QueryInstance{finish(text), atomic->field_values(variables)}};
  }

  const auto* combined = dynamic_cast<const CombinedStandardQuery*>(&query);
  if (combined == nullptr) throw ValueError("Unexpected Query instance.");

  const auto connective = combined->connective;
  if (connective == LogicalConnective::NOT && !not_format.truthy()) {
    throw ValueError("Cannot format query - NOT format is not supported.");
  }
  if (connective == LogicalConnective::OR && !supports_or_format()) {
    if (!not_format.truthy()) throw ValueError("Cannot format query - OR format is not supported.");
    // A OR B is written NOT (NOT A AND NOT B).
    auto make = [&](LogicalConnective c, std::vector<StandardQueryPtr> subs) -> StandardQueryPtr {
      return CombinedStandardQuery::create(combined->connection_id, combined->table_name, c, std::move(subs),
                                           combined->step);
    };
    std::vector<StandardQueryPtr> negated;
    for (const auto& sub : combined->sub_queries) negated.push_back(make(LogicalConnective::NOT, {sub}));
    const auto equivalent = make(LogicalConnective::NOT, {make(LogicalConnective::AND, std::move(negated))});
    return build_sub_query_instances(*equivalent, variables, expression_values, parent_connective, top_level,
                                     value_text);
  }

  std::vector<std::vector<QueryInstance>> rendered;
  rendered.reserve(combined->sub_queries.size());
  for (const auto& sub : combined->sub_queries) {
    rendered.push_back(build_sub_query_instances(*sub, variables, expression_values, connective, false, value_text));
  }
  const bool all_single =
      std::all_of(rendered.begin(), rendered.end(), [](const auto& instances) { return instances.size() == 1; });
  if (all_single) {
    const bool skip_brackets = connective == parent_connective || top_level;
    std::vector<std::string> texts;
    for (const auto& instances : rendered) texts.push_back(instances.front().query_string);
    const std::string text = format_combined_query(connective, texts, skip_brackets, top_level);
    return {QueryInstance{finish(text), combined->field_values(variables)}};
  }

  if (connective == LogicalConnective::AND) {
    if (!top_level) throw ValueError("Query contains a sub-query with multiple queries, but this is not a top-level query.");
    // An AND holding an IN over no values matches nothing: no query to send.
    const bool some_empty =
        std::any_of(rendered.begin(), rendered.end(), [](const auto& instances) { return instances.empty(); });
    if (some_empty) return {};
    std::size_t rows = 0;
    for (const auto& instances : rendered) rows = std::max(rows, instances.size());
    std::vector<QueryInstance> out;
    out.reserve(rows);
    for (std::size_t i = 0; i < rows; ++i) {
      std::vector<std::string> row;
      for (const auto& instances : rendered) row.push_back(instances.size() == 1 ? instances.front().query_string
                                                                                 : instances.at(i).query_string);
      const std::string text = format_combined_query(LogicalConnective::AND, row, true, false);
      out.push_back(QueryInstance{finish(text), combined->field_values(variables)});
    }
    return out;
  }

  if (connective == LogicalConnective::OR) {
    if (!top_level) throw ValueError("Query contains a sub-query with multiple queries, but this is not a top-level query.");
    std::vector<std::string> singles;
    for (const auto& instances : rendered) {
      if (instances.size() == 1) singles.push_back(instances.front().query_string);
    }
    std::vector<QueryInstance> out;
    out.push_back(QueryInstance{finish(format_combined_query(LogicalConnective::OR, singles, true, true)), combined->field_values(variables)});
    for (const auto& instances : rendered) {
      if (instances.size() == 1) continue;
      for (const auto& instance : instances) {
        out.push_back(QueryInstance{apply_final_format(query, variables, instance.query_string), instance.context});
      }
    }
    return out;
  }

  throw ValueError("Cannot combine multiple sub-queries with a NOT connective.");
}

}  // namespace vx::filter
