/*
 * Reads explorer request bodies by hand and shapes the answers to them. Each read first requires
 * an object and then takes the members one after another, so the first unfit member decides which
 * refusal is reported. Query text stays unparsed in NewStandardQuery, because parsing needs the
 * connection, table and variables; convert does that later. Stored queries are rebuilt at once by
 * filter::Query::from_value. Answers leave through model::to_value.
 */
#include "api/schemas/queries.hpp"

#include "api/schemas/body.hpp"
#include "backend/core/model.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/data_model/table.hpp"
#include "backend/filter/query.hpp"
#include "backend/filter/query_language.hpp"
#include "backend/projects/variables.hpp"

namespace vx::api::schemas {
namespace {

using namespace body;

// A missing or null query gives nullopt. Otherwise exactly one member of the result is set:
// standard for text, stored for the other kinds.
std::optional<NewQuery> new_query(const Value& body) {
  const Value* v = member(body, "query");
  if (!v || v->is_none()) return std::nullopt;
  if (!v->is_map()) refuse({"query"}, "Input should be a valid dictionary or object", "model_type");
  const Value* kind = v->as_map().find(std::string_view("type_name"));
  NewQuery out;
  // {"type_name": "standard", "query_string": "abc"} takes this branch. A missing type_name, or
  // one that is not text, goes on to from_value below.
  if (kind && kind->is_string() && kind->as_string() == "standard") {
    const Value* qs = v->as_map().find(std::string_view("query_string"));
    // The code after a refuse call relies on it not returning: qs is dereferenced on the next
    // line.
    if (!qs) refuse({"query", "query_string"}, "Field required", "missing");
    if (!qs->is_string()) refuse({"query", "query_string"}, "Input should be a valid string", "string_type");
    out.standard = NewStandardQuery{qs->as_string()};
    return out;
  }
  // The try holds the from_value call alone. BodyRefusal is itself a std::runtime_error, so one
  // thrown inside would be caught and lose its more exact place in the body.
  try {
    out.stored = filter::Query::from_value(*v);
  } catch (const std::exception& e) {
    refuse({"query"}, e.what(), "value_error");
  }
  // from_value can also yield a null pointer without throwing; refusing it here keeps stored
  // non-null in the result.
  if (!out.stored) refuse({"query"}, "Input should be a valid query", "value_error");
  return out;
}

VariableList read_variables(const Value& body) {
  VariableList out;
  const Value* v = member(body, "variables");
  if (!v) return out;
  // Only an absent member means no variables. An explicit null is no list and is refused, unlike a
  // null query.
  if (!v->is_list()) refuse({"variables"}, "Input should be a valid list", "list_type");
  std::size_t i = 0;
  for (const Value& item : v->as_list().items) {
    try {
      out.push_back(projects::Variable::from_json(item));
    } catch (const std::exception& e) {
      // The zero-based index names the failing entry: a bad second variable is reported at
      // variables, 1.
      refuse({"variables", std::to_string(i)}, e.what(), "value_error");
    }
    ++i;
  }
  return out;
}


}  // namespace

std::shared_ptr<filter::StandardQuery> NewStandardQuery::convert(const std::string& connection_id, const Table& table,
                                                                 const VariableList& variables, bool strict) const {
  // Parsing comes first because the check below renders the parsed query; an exception from either
  // step reaches the caller.
  auto parsed = filter::StandardQuery::load_from_vxn_query_string(connection_id, table.name, query_string, variables,
                                                                  strict);
  // Only to learn whether the built-in language can write it.
  if (auto render = filter::vxn_query_renderer()) (void)render(*parsed, {});
  return parsed;
}

// Text that is not yet parsed comes first. If stored is null, dynamic_cast gives null too, so an
// empty NewQuery ends at "" like a stored query of another kind.
std::string NewQuery::query_string() const {
  if (standard) return standard->query_string;
  if (const auto* sq = dynamic_cast<const filter::StandardQuery*>(stored.get())) return sq->query_string();
  return "";
}

InputQuery InputQuery::read(const Value& body) {
  require_object(body);
  InputQuery out;
  out.table_name = text(body, "table_name");
  out.query = new_query(body);
  out.variables = read_variables(body);
  // Null counts as absent and leaves the default of false. Text such as "true" is refused, not
  // converted.
  if (const Value* v = member(body, "disable_retries"); v && !v->is_none()) {
    if (!v->is_bool()) refuse({"disable_retries"}, "Input should be a valid boolean", "bool_type");
    out.disable_retries = v->as_bool();
  }
  return out;
}

// Builds an answer holding one issue; count and both query strings stay null, so no number can be
// mistaken for a real count.
SourceCountResult SourceCountResult::refusal(projects::Severity severity, std::string message, std::string key) {
  SourceCountResult out;
  out.validation_issues.push_back(projects::ValidationIssue::make(severity, std::move(message), std::move(key)));
  return out;
}

Value SourceCountResult::to_value() const { return model::to_value(*this); }

// count and the two query strings are marked required although their members may be null, as they
// are after refusal().
const model::SchemaBase& SourceCountResult::model_schema() {
  using C = SourceCountResult;
  static const auto& schema = model::Schema<C>::define("SourceCountResult")
                                  .field("count", &C::count).required()
                                  .field("validation_issues", &C::validation_issues).required()
                                  .field("query_string", &C::query_string).required()
                                  .field("native_query_string", &C::native_query_string).required();
  return schema;
}

QueryDataRequest QueryDataRequest::read(const Value& body) {
  require_object(body);
  QueryDataRequest out;
  out.table_name = text(body, "table_name");
  out.query = new_query(body);
  // Absent or null leaves fields as nullopt, while an empty list gives an engaged, empty vector,
  // so the two cases stay distinct for the caller.
  if (const Value* v = member(body, "fields"); v && !v->is_none()) {
    if (!v->is_list()) refuse({"fields"}, "Input should be a valid list", "list_type");
    std::vector<std::string> names;
    std::size_t i = 0;
    for (const Value& item : v->as_list().items) {
      if (!item.is_string()) refuse({"fields", std::to_string(i)}, "Input should be a valid string", "string_type");
      names.push_back(item.as_string());
      ++i;
    }
    out.fields = std::move(names);
  }
  out.variables = read_variables(body);
  out.offset = integer(body, "offset", false).value_or(0);
  if (out.offset < 0) refuse({"offset"}, "Input should be greater than or equal to 0", "greater_than_equal");
  // The dereference relies on integer() refusing a missing limit, which the true argument asks
  // for. offset passes false instead and falls back to 0.
  out.limit = *integer(body, "limit", true);
  if (out.limit <= 0) refuse({"limit"}, "Input should be greater than 0", "greater_than");
  // Together with the test above this allows 1 to 1000: 1000 passes, 0 and 1001 are refused. The
  // cap bounds how many records one request can ask for.
  if (out.limit > 1000) refuse({"limit"}, "Input should be less than or equal to 1000", "less_than_equal");
  out.truncate_values = integer(body, "truncate_values", false);
  // Leaving the member out keeps it null; 0 is refused and is not a way to say "no truncation".
  if (out.truncate_values && *out.truncate_values <= 0) {
    refuse({"truncate_values"}, "Input should be greater than 0", "greater_than");
  }
  return out;
}

Value QueryDataResponse::to_value() const { return model::to_value(*this); }

// total_count is required as a field, yet its member is optional and can be null when no total is
// known.
const model::SchemaBase& QueryDataResponse::model_schema() {
  using C = QueryDataResponse;
  static const auto& schema = model::Schema<C>::define("QueryDataResponse")
                                  .field("records", &C::records).required()
                                  .field("total_count", &C::total_count).required()
                                  .field("offset", &C::offset).required()
                                  .field("limit", &C::limit).required();
  return schema;
}

}  // namespace vx::api::schemas
