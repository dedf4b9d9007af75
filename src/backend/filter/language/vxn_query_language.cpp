/*
 * Defines the built-in query language as data and renders standard queries with it. The formats,
 * operators and formulas are filled in once, and the finished language is shared as a constant.
 * Rendering passes the query and its variables to that language and takes the text of the first
 * instance. Installing the renderer hands over a function that does the same, so the language
 * itself is not built until it is first needed.
 */
#include "backend/filter/language/vxn_query_language.hpp"

#include <memory>

#include "backend/data_model/data_format.hpp"
#include "backend/filter/query.hpp"
#include "backend/filter/query_language.hpp"

namespace vx::filter {

namespace {

std::shared_ptr<const DataFormatSet> vxn_data_format_set() {
  auto set = std::make_shared<DataFormatSet>();
  set->id = "vxn_data_format_set";
  set->name = "VXN Data Format Set";
  set->null_format = NullFormatOption::Literal;
  set->boolean_format = BooleanFormatOption::UpperCase;
  set->string_format = StringFormatOption::InSingleQuotes;
  set->numeric_format = NumericFormatOption::UnquotedString;
  set->datetime_format = DatetimeFormat{{"%Y-%m-%d %H:%M:%S"}};
  set->date_format = DateFormat{{"%Y-%m-%d"}};
  set->time_format = TimeFormat{{"%H:%M:%S"}};
  // The values 1 and 2 become ((1| 2)), and an empty list becomes (()). This differs from the
  // bracketed, comma-separated form set in list_query_format below.
  set->list_format.format_formula.expression_string = "'((' + '| '.join([str(v) for v in value]) + '))'";
  return set;
}

QueryLanguage make_vxn_query_language() {
  using VF = projects::ValueOrFormula;
  QueryLanguage language;
  language.name = "VXN Query Language";
  language.data_format_set = vxn_data_format_set();
  language.connectives_map = {
      {"Is Null", "IS NULL"},
      {"Is Not Null", "IS NOT NULL"},
      {"Is Equal To", "="},
      {"Is Not Equal To", "!="},
      {"Greater Than", ">"},
      {"Greater Than or Equal To", ">="},
      {"Less Than", "<"},
      {"Less Than or Equal To", "<="},
      {"In", "IN"},
      {"Contains", "CONTAINS"},
  };
  // Field Price with ">" and the value text 5 gives [Price] > 5.
  language.atomic_query_format = VF::formula("'[' + field + '] ' + connective + ' ' + value");
  // The parentheses keep a nested group's meaning: an OR inside an AND gives ([a] = 1 AND ([b] = 2
  // OR [c] = 3)).
  language.and_format = VF::formula("'(' + ' AND '.join(sub_queries) + ')'");
  language.or_format = VF::formula("'(' + ' OR '.join(sub_queries) + ')'");
  // Adds no parentheses of its own; a combined sub-query already brings them, as in NOT ([a] = 1
  // OR [b] = 2).
  language.not_format = VF::formula("'NOT ' + sub_query");
  ListQueryFormat list;
  list.format_type = FormatType::InList;
  list.list_max = 100;
  list.grouped_or_max = 100;
  list.prefix = "[";
  list.separator = ",";
  list.suffix = "]";
  language.list_query_format = list;
  language.final_format = VF::formula("query");
  // Comes after all the assignments, so it works on the completely filled-in language.
  language.post_init();
  return language;
}

}  // namespace

const QueryLanguage& vxn_query_language() {
  static const QueryLanguage language = make_vxn_query_language();
  return language;
}

// Gives an empty string when the language yields no instance.
std::string build_vxn_query_string(const StandardQuery& standard_query,
                                   const std::vector<projects::VariablePtr>& variables) {
  const auto instances = vxn_query_language().build_query_instances(standard_query, variables, false);
  // Written unevaluated, a standard query is one text.
  return instances.empty() ? std::string() : instances.front().query_string;
}

void install_vxn_query_string_renderer() {
  install_vxn_query_renderer([](const StandardQuery& query, const std::vector<projects::VariablePtr>& variables) {
    return build_vxn_query_string(query, variables);
  });
}

}  // namespace vx::filter
