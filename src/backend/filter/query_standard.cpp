// Atomic and combined standard queries: the conditions of the built-in
// query language and the AND, OR and NOT trees over them.
#include <cmath>

#include "backend/adaptors/connection.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/data_types.hpp"
#include "backend/data_model/record.hpp"
#include "backend/data_model/table.hpp"
#include "backend/filter/query.hpp"
#include "backend/filter/query_internal.hpp"
#include "backend/filter/query_language.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/logging/stack_trace.hpp"

namespace vx::filter {

// --- StandardQuery -------------------------------------------------------------

std::string StandardQuery::query_string() const {
  // The stored text stands in whenever rendering is not possible: no table, a table without
  // fields, no renderer, or a rendering that throws or comes out empty.
  const std::string fallback = user_query_string.value_or("");
  const auto own_table = table();  // a failed lookup reaches the reader
  if (!own_table || own_table->fields.empty()) return fallback;
  const auto render = vxn_query_renderer();
  if (!render) return fallback;
  try {
    std::string rendered = render(*this, {});
    // An empty rendering gives way only to a stored text that says something; when both are empty
    // the answer is empty either way.
    if (rendered.empty() && !fallback.empty()) return fallback;
    return rendered;
  } catch (const ExecutionCancelled&) {
    // Cancellation has its own handler ahead of the general one, so it ends the call instead of
    // being logged and answered with the stored text.
    throw;
  } catch (const std::exception& e) {
    logger.error(std::string("Failed to build query string: ") + e.what());
    logger.debug(stack_trace());
    return fallback;
  }
}

// --- AtomicStandardQuery -------------------------------------------------------

AtomicQueryPtr AtomicStandardQuery::create(std::optional<std::string> connection_id,
                                           std::optional<std::string> table_name, std::string field,
                                           Connective connective, std::optional<QueryExpression> expression,
                                           Value expression_value, const QueryStep* step,
                                           std::optional<std::string> query_string) {
  // The members are filled one by one and check_table runs last, when the connection and table
  // names are in place. If it throws, the half-made query is released and the caller gets nothing.
  auto q = std::make_shared<AtomicStandardQuery>();
  q->connection_id = std::move(connection_id);
  q->table_name = std::move(table_name);
  q->step = step;
  q->field = std::move(field);
  q->connective = connective;
  q->expression = std::move(expression);
  q->expression_value = std::move(expression_value);
  q->user_query_string = std::move(query_string);
  q->check_table();
  return q;
}

// An expression takes precedence over the fixed value and is evaluated anew on each call, so the
// result follows the variables passed in and evaluation errors reach the caller.
Value AtomicStandardQuery::get_value(const Variables& variables) const {
  if (expression) return expression->evaluate(variable_dict(variables));
  return expression_value;
}

// Only a text tested against a value that is not text is converted, by the str_decode of the
// field's own data type. With the record value 5 and the query text "5", the text is decoded
// first, so that the comparison does not set a number against a text. Every other pairing is
// passed on unchanged.
Value AtomicStandardQuery::value_for_record(const Record& record, const std::string& field, const Value& record_value,
                                            const Value& query_value) {
  if (!query_value.is_string() || record_value.is_string()) return query_value;
  const auto& table = record.table();
  // The field's type is known only through the record's table, so a record without one cannot have
  // the text decoded and the call fails.
  if (!table) throw KeyError(py_repr(Value(field)));
  return detail::field_data_type(detail::field_of(*table, field)).str_decode(query_value);
}

namespace {
// NaN is unequal to itself under ordinary comparison, so it has to be recognised separately, for
// floats and for decimals.
bool nan_number(const Value& v) {
  return (v.is_float() && std::isnan(v.as_float())) || (v.is_decimal() && v.as_decimal().is_nan());
}
}  // namespace

// With key_equality set, an equality test treats two NaN values as the same key, even when one is
// a float and the other a decimal. All other cases are left to apply_connective.
bool AtomicStandardQuery::compare(const Value& record_value, const Value& query_value) const {
  if (key_equality && connective == Connective::IsEqualTo && nan_number(record_value) && nan_number(query_value)) {
    return true;
  }
  return apply_connective(connective, record_value, query_value);
}

bool AtomicStandardQuery::record_passes_query(const Record& record, const Variables& variables) const {
  const Value* record_value = record.data().find(field);
  // A field the record lacks is an error and not a mismatch; answering false would turn into a
  // match under a NOT.
  if (record_value == nullptr) throw KeyError("Field '" + field + "' does not exist.");
  Value query_value;
  try {
    query_value = value_for_record(record, field, *record_value, get_value(variables));
  } catch (const ValueError&) {
    // The ValueError may come from evaluating the expression or from decoding its text. Under
    // key_equality a value that cannot be produced equals no key, so an equality test answers
    // false; otherwise the caller sees the error.
    if (key_equality && connective == Connective::IsEqualTo) return false;
    throw;
  }
  return compare(*record_value, query_value);
}

projects::VariableSet AtomicStandardQuery::uses_variables(const Variables& possible_variables) const {
  // A fixed value uses no variables.
  if (!expression) return {};
  return expression->uses_variables(possible_variables);
}

std::set<std::string> AtomicStandardQuery::get_referenced_fields() const { return {field}; }

Variables AtomicStandardQuery::field_values(const Variables& variables) const {
  // Only an equality pins the field to one value: "id equal to 5" yields a variable for id with
  // the value 5, while a range or a list of choices yields nothing.
  if (connective != Connective::IsEqualTo) return {};
  Value value;
  try {
    value = get_value(variables);
  } catch (const ValueError&) {
    // An expression that cannot be evaluated with these variables contributes no value. Only
    // ValueError is absorbed; other errors pass through.
    return {};
  }
  const auto conn = connection();
  // A missing connection or table is an error, but a field missing from the table is only logged
  // and yields nothing.
  if (!conn) {
    throw ValueError("Connection with id '" + detail::text_or_none(connection_id) +
                     "' not found when attempting to generate field values for query '" + query_string() + "'.");
  }
  const auto own_table = table();
  if (!own_table) {
    throw ValueError("Table with name '" + detail::text_or_none(table_name) + "' not found in connection '" +
                     detail::text_or_none(connection_id) + "' when attempting to generate field values for query '" +
                     query_string() + "'.");
  }
  const Field* f = own_table->fields.find(field);
  if (f == nullptr) {
    logger.debug("Field '" + field + "' not found in table '" + own_table->name + "' on connection '" +
                 detail::text_or_none(connection_id) + "'.");
    return {};
  }
  // The value is handed on as evaluated, with the field's data type beside it; the decoding of
  // value_for_record does not take place here.
  return {detail::field_variable(field, value, detail::field_data_type(*f))};
}

AtomicQueryPtr AtomicStandardQuery::load_from_dict(const std::optional<std::string>& connection_id,
                                                   const std::optional<std::string>& table_name, const ValueMap& obj,
                                                   const Variables& variables, bool strict) {
  std::string text;
  // The expression entry may be absent, which leaves an empty expression text. Field and
  // connective are read without such a test.
  if (obj.find("expression") != nullptr) text = detail::text_entry(obj, "expression");
  QueryExpression expression(text);
  // In strict mode the expression is tried on a sample before field and connective are read, so a
  // bad expression is reported ahead of a bad connective name.
  if (strict) {
    detail::validate_on_sample(expression, detail::strict_loader_table(connection_id, table_name), variables,
                               "Query contains an invalid expression '" + text + "': ");
  }
  std::string field = detail::text_entry(obj, "field");
  const std::string& name = detail::text_entry(obj, "connective");
  const auto connective = Connectives::from_name(name);
  if (!connective) throw KeyError(py_repr(Value(name)));
  return create(connection_id, table_name, std::move(field), *connective, std::move(expression));
}

std::string AtomicStandardQuery::repr() const {
  // Shows the expression's source text when there is one, not its value, so no variables are
  // needed and nothing is evaluated.
  return "<AtomicStandardQuery " + field + " " + std::string(Connectives::name(connective)) + " " +
         (expression ? expression->expression_string() : py_str(expression_value)) + ">";
}

// --- CombinedStandardQuery -------------------------------------------------------

CombinedQueryPtr CombinedStandardQuery::create(std::optional<std::string> connection_id,
                                               std::optional<std::string> table_name,
                                               std::optional<LogicalConnective> connective,
                                               std::vector<StandardQueryPtr> sub_queries, const QueryStep* step,
                                               std::optional<std::string> query_string) {
  // The names and the step are set on this node only; the operands keep their own until one of the
  // setters below passes new ones down. The connective may be absent, and the number of operands
  // is not tested here.
  auto q = std::make_shared<CombinedStandardQuery>();
  q->connection_id = std::move(connection_id);
  q->table_name = std::move(table_name);
  q->step = step;
  q->connective = connective;
  q->sub_queries = std::move(sub_queries);
  q->user_query_string = std::move(query_string);
  q->check_table();
  return q;
}

namespace {
// The operand of a NOT. Testing a record and printing the query both read only the first one, and
// an empty list raises the IndexError that Python would give.
const StandardQuery& first_operand(const std::vector<StandardQueryPtr>& sub_queries) {
  if (sub_queries.empty()) throw IndexError("list index out of range");
  return *sub_queries.front();
}
}  // namespace

bool CombinedStandardQuery::record_passes_query(const Record& record, const Variables& variables) const {
  // A tree without a connective matches no record, whatever its operands say.
  if (!connective) return false;
  switch (*connective) {
    case LogicalConnective::NOT:
      return !first_operand(sub_queries).record_passes_query(record, variables);
    case LogicalConnective::AND: {
      // Every operand is tested, so an error of a later one is never hidden
      // by an earlier answer.
      bool all = true;
      // The call stands to the left of && so that it runs even when all is already false; swapping
      // the sides would skip it. For operands answering false then true, both run and the result
      // is false. With no operands AND answers true, and OR below answers false.
      for (const auto& q : sub_queries) all = q->record_passes_query(record, variables) && all;
      return all;
    }
    case LogicalConnective::OR: {
      bool any = false;
      for (const auto& q : sub_queries) any = q->record_passes_query(record, variables) || any;
      return any;
    }
  }
  return false;
}

// The union over all operands, whatever the connective: a variable counts as used even if its
// operand could not change the answer.
projects::VariableSet CombinedStandardQuery::uses_variables(const Variables& possible_variables) const {
  projects::VariableSet used;
  for (const auto& q : sub_queries) used.merge(q->uses_variables(possible_variables));
  return used;
}

std::set<std::string> CombinedStandardQuery::get_referenced_fields() const {
  std::set<std::string> out;
  // Merging into a set keeps one entry for a field that several operands test.
  for (const auto& q : sub_queries) out.merge(q->get_referenced_fields());
  return out;
}

Variables CombinedStandardQuery::field_values(const Variables& variables) const {
  // Under OR or NOT a matching record need not hold the operand's value: "a is 1 or a is 2" fixes
  // neither. An absent connective equals neither constant, so such a tree is handled like an AND.
  if (connective == LogicalConnective::NOT || connective == LogicalConnective::OR) return {};
  Variables out;
  for (const auto& q : sub_queries) {
    auto part = q->field_values(variables);
    // Values are appended in operand order without removing repeats, so two equalities on one
    // field give two entries.
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// Walks the tree depth first, left to right, and drops the connectives: AND(a, OR(b, c)) gives a,
// b, c. The pointers are shared with the tree, so a change made to a leaf shows in the tree too.
std::vector<AtomicQueryPtr> CombinedStandardQuery::leaves() const {
  std::vector<AtomicQueryPtr> out;
  for (const auto& q : sub_queries) {
    if (auto combined = std::dynamic_pointer_cast<CombinedStandardQuery>(q)) {
      auto inner = combined->leaves();
      out.insert(out.end(), inner.begin(), inner.end());
    } else if (auto atomic = std::dynamic_pointer_cast<AtomicStandardQuery>(q)) {
      out.push_back(std::move(atomic));
    }
  }
  return out;
}

CombinedQueryPtr CombinedStandardQuery::load_from_dict(const std::optional<std::string>& connection_id,
                                                       const std::optional<std::string>& table_name,
                                                       const ValueMap& obj, const Variables& variables, bool strict) {
  const std::string& name = detail::text_entry(obj, "connective");
  const auto connective = LogicalConnectives::from_name(name);
  if (!connective) throw KeyError(py_repr(Value(name)));
  const Value& stored = detail::entry(obj, "sub_queries");
  if (!stored.is_list()) throw ValueError("'sub_queries' should be a list, not " + py_repr(stored) + ".");
  std::vector<StandardQueryPtr> sub_queries;
  for (const auto& item : stored.as_list().items) {
    if (!item.is_map()) throw ValueError("A sub-query should be a dictionary, not " + py_repr(item) + ".");
    // Each item goes back through the general loader, so trees nest to any depth. Connection,
    // table, variables and strictness come from the caller and are the same at each level.
    auto loaded = StandardQuery::load_from_dict(connection_id, table_name, item.as_map(), variables, strict);
    sub_queries.push_back(std::static_pointer_cast<StandardQuery>(loaded));
  }
  return create(connection_id, table_name, connective, std::move(sub_queries));
}

// The new id goes to the node and then down the whole tree, since each operand looks up its table
// by its own copy of the names. The table name and step setters follow the same pattern.
void CombinedStandardQuery::set_connection_id(const std::optional<std::string>& id) {
  Query::set_connection_id(id);
  for (const auto& q : sub_queries) q->set_connection_id(id);
}

void CombinedStandardQuery::set_table_name(const std::optional<std::string>& name) {
  Query::set_table_name(name);
  for (const auto& q : sub_queries) q->set_table_name(name);
}

// Nodes hold the step as a plain pointer and do not own it, so all of them must be updated
// together when the step changes.
void CombinedStandardQuery::set_step(const QueryStep* s) {
  Query::set_step(s);
  for (const auto& q : sub_queries) q->set_step(s);
}

std::string CombinedStandardQuery::repr() const {
  // A NOT prints its single operand without brackets, and therefore throws when it has none; the
  // other forms print an empty list as [].
  if (connective == LogicalConnective::NOT) {
    return "<CombinedStandardQuery NOT " + first_operand(sub_queries).repr() + ">";
  }
  std::string list = "[";
  for (std::size_t i = 0; i < sub_queries.size(); ++i) {
    if (i > 0) list += ", ";
    list += sub_queries[i]->repr();
  }
  list += "]";
  if (!connective) return "<CombinedStandardQuery " + list + ">";
  return "<CombinedStandardQuery " + std::string(LogicalConnectives::name(*connective)) + " " + list + ">";
}

QueryPtr CombinedStandardQuery::clone() const {
  auto copy = std::make_shared<CombinedStandardQuery>(*this);
  // The copy constructor copies only the shared pointers. Without this loop both trees would share
  // their operands, and a setter called on one would alter the other.
  for (auto& q : copy->sub_queries) q = std::static_pointer_cast<StandardQuery>(q->clone());
  return copy;
}

}  // namespace vx::filter
