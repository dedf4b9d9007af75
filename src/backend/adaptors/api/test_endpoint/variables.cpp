/*
 * Builds the ordered variable list that a test's templates are rendered with. Sources are laid
 * down one after another, and since a lookup by name stops at the first entry, the order of the
 * steps decides which value wins. Steps that must replace a value look the entry up and write
 * through the pointer; the others append, some only when the name is still free. The filter query
 * is parsed, rendered by the endpoint's query language with the variables gathered so far, and
 * stored as extract_query before the user's own values go on top.
 */
#include "backend/adaptors/api/test_endpoint/variables.hpp"

#include <exception>
#include <set>
#include <utility>

#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/endpoints.hpp"
#include "backend/adaptors/api/endpoints/extract_request.hpp"
#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/adaptors/api/request_templating.hpp"
#include "backend/adaptors/api/test_endpoint/table_metadata.hpp"
#include "backend/core/errors.hpp"
#include "backend/data_model/fields.hpp"
#include "backend/data_model/table.hpp"
#include "backend/filter/language/query_language.hpp"
#include "backend/filter/query.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/logging/stack_trace.hpp"

namespace vx::adaptors::api::test_endpoint {
namespace {

using ::vx::adaptors::api::test_endpoint::NamedList;
using ::vx::adaptors::api::test_endpoint::TestEndpointRequest;

bool non_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

// Each adaptor variable anew, with its value or, when that is empty, its
// default. The adaptor's own are never changed.
void append_adaptor_variables(const APIAdaptor& adaptor, TestVariables& out) {
  // The fallback follows truthiness, so it covers each value that counts as false, not only a
  // missing one. Overrides later write into the entries of this list, which is why fresh variables
  // are made here instead of sharing the adaptor's pointers.
  for (const auto& variable : adaptor.variables) {
    projects::VariableInit init;
    init.name = variable->name;
    init.data_type = variable->data_type;
    init.value = variable->value.truthy() ? variable->value : variable->default_value;
    out.push_back(projects::Variable::make(std::move(init)));
  }
}

// A user's value wins as given, without conversion; a name no variable has
// is added as text.
void apply_user_overrides(const NamedList<Value>& overrides, TestVariables& out) {
  for (const auto& [name, value] : overrides) {
    // The write goes through the shared pointer, so the entry keeps its place and its declared
    // data type even when the new value is of another kind. Where a name repeats, only the first
    // entry changes, which is the one lookups return.
    if (auto existing = find_variable(out, name)) {
      existing->value = value;
    } else {
      out.push_back(make_variable(name, "string", value));
    }
  }
}

// What a real run sets by itself and endpoint templates refer to.
TestVariables runtime_defaults(const TestEndpointRequest& request) {
  // Absent and 0 both become 100; any other number is kept, so 25 stays 25.
  const std::int64_t page_size = request.page_size && *request.page_size != 0 ? *request.page_size : 100;
  TestVariables out;
  out.push_back(make_variable("extract_query", "string", Value(std::string())));
  out.push_back(make_variable("count_query", "string", Value(std::string())));
  out.push_back(make_variable("pagination_offset", "integer", Value(std::int64_t{0})));
  out.push_back(make_variable("pagination_page_index", "integer", Value(std::int64_t{0})));
  out.push_back(make_variable("pagination_page_size", "integer", Value(page_size)));
  out.push_back(make_variable("id", "string", Value(std::string())));
  out.push_back(make_variable("id_list", "list", Value::list()));
  out.push_back(make_variable("attachment_url", "string", Value(std::string())));
  return out;
}

std::set<std::string> names_of(const TestVariables& variables) {
  std::set<std::string> names;
  for (const auto& v : variables) names.insert(v->name);
  return names;
}

void set_or_append_text(TestVariables& variables, const std::string& name, const std::string& text) {
  // An existing entry keeps its data type and position; only its value becomes the text.
  if (auto existing = find_variable(variables, name)) {
    existing->value = Value(text);
  } else {
    variables.push_back(make_variable(name, "string", Value(text)));
  }
}

}  // namespace

projects::VariablePtr find_variable(const TestVariables& variables, std::string_view name) {
  for (const auto& v : variables) {
    if (v->name == name) return v;
  }
  return nullptr;
}

std::optional<std::string> resolve_primary_key_field_name(const APIConnection& connection,
                                                          const std::optional<std::string>& table_name) {
  const std::shared_ptr<const Table> table = loaded_table(connection, table_name);
  // A declared but empty key name counts as no key, so callers need only test for none.
  if (!table || !non_empty(table->primary_key_field_name)) return std::nullopt;
  return table->primary_key_field_name;
}

TestVariables build_variables(const TestEndpointRequest& request, const APIAdaptor& adaptor,
                              const APIConnection& connection, const Endpoint& endpoint) {
  TestVariables out;
  append_adaptor_variables(adaptor, out);
  // Appended without a check: an adaptor variable of the same name stands earlier in the list and
  // is the one a lookup finds.
  if (non_empty(request.table_name)) out.push_back(make_variable("table_name", "string", Value(*request.table_name)));
  if (non_empty(request.table_id)) out.push_back(make_variable("table_id", "string", Value(*request.table_id)));

  const std::optional<std::string> primary_key = resolve_primary_key_field_name(connection, request.table_name);
  std::vector<Value> field_names;
  if (const std::shared_ptr<const Table> table = loaded_table(connection, request.table_name)) {
    for (const auto& [key, field] : table->fields) field_names.emplace_back(field->name);
  }
  if (primary_key) out.push_back(make_variable("primary_key_field_name", "string", Value(*primary_key)));
  // Added even when no table is loaded, as an empty list, so a template that refers to it still
  // finds a variable.
  out.push_back(make_variable("field_names", "list", Value::list(std::move(field_names))));

  // The names are taken before the defaults go in, so a default fills only a gap: an adaptor
  // variable called "id" keeps its value and no second "id" is added.
  const std::set<std::string> present = names_of(out);
  for (auto& variable : runtime_defaults(request)) {
    if (!present.contains(variable->name)) out.push_back(std::move(variable));
  }

  // This has to follow the defaults, because the language is handed the list as it stands and may
  // read paging or table values from it. By now an extract_query entry exists as well, so the
  // rendered text replaces its value in place.
  if (request.filter_query.truthy() && (endpoint.is_a("ExtractEndpoint") || endpoint.is_a("SourceCountEndpoint"))) {
    apply_filter_query(request, endpoint, out);
  }
  // Last, so that a user's value also beats what the filter query produced, for instance a
  // hand-written extract_query.
  apply_user_overrides(request.variables, out);
  return out;
}

TestVariables build_adaptor_variables(const APIAdaptor& adaptor, const NamedList<Value>& user_overrides,
                                      const std::optional<std::string>& table_name) {
  TestVariables out;
  append_adaptor_variables(adaptor, out);
  // Here the table name overwrites an adaptor variable of that name instead of being appended
  // behind it; a user's table_name still wins in the next step.
  if (non_empty(table_name)) set_or_append_text(out, "table_name", *table_name);
  apply_user_overrides(user_overrides, out);
  return out;
}

std::shared_ptr<filter::Query> parse_filter_query(const Value& filter_query,
                                                  const std::optional<std::string>& table_name,
                                                  const std::optional<std::string>& connection_id) {
  // Not a map: the model refuses it with its own message.
  if (!filter_query.is_map()) return filter::Query::from_value(filter_query);
  // The entries go into a new map because the fills below would otherwise write into the caller's
  // value.
  Value copy = Value::map();
  for (const auto& [key, value] : filter_query.as_map()) copy.as_map().set(key, value);
  const auto fill = [&](std::string_view key, const std::optional<std::string>& given) {
    // A key that is present but empty is treated like a missing one. With no argument to fill
    // from, the key is still set, to an empty text.
    const Value* present = copy.as_map().find(key);
    if (present && present->truthy()) return;
    copy.as_map().set(Value(std::string(key)), Value(given.value_or("")));
  };
  fill("table_name", table_name);
  fill("connection_id", connection_id);
  return filter::Query::from_value(copy);
}

void apply_filter_query(const TestEndpointRequest& request, const Endpoint& endpoint, TestVariables& variables) {
  const filter::QueryLanguage* language = query_language_of(endpoint);
  if (!language) {
    logger.warning("filter_query provided but endpoint has no query language \xE2\x80\x94 ignoring");
    return;
  }
  // Either failure ends the test before anything is sent.
  const auto refuse = [](const std::exception& e, const std::string& said) {
    logger.warning(std::string("Failed to build extract_query from filter_query: ") + e.what());
    logger.debug(stack_trace());
    // Throwing on every path is what lets the code after the first try block rely on a parsed
    // query. It is called from inside a handler, while the exception it reports is still being
    // handled.
    throw ValueError(said + e.what());
  };
  std::shared_ptr<filter::Query> query;
  try {
    query = parse_filter_query(request.filter_query, request.table_name, request.connection_id);
  } catch (const ExecutionCancelled&) {
    // Handlers are tried in order, so this one must stay ahead of the general one: a cancellation
    // then leaves as itself and is not turned into a ValueError.
    throw;
  } catch (const std::exception& e) {
    refuse(e, "Failed to parse filter query: ");
  }
  try {
    const std::vector<filter::QueryInstance> instances = language->build_query_instances(*query, variables);
    if (instances.empty()) return;
    // A filter may render to several instances; the test uses the first alone, for both the query
    // text and its context.
    const filter::QueryInstance& first = instances.front();
    // Must come before the URL form is attached on the next line: it guarantees that the lookup
    // there finds an entry.
    set_or_append_text(variables, "extract_query", first.query_string);
    (void)with_url_text(find_variable(variables, "extract_query"), first.url_query_string);
    // Collected after extract_query is set, so a context variable of that name cannot add a second
    // one. Names already in the list keep their values, and null context entries are skipped.
    const std::set<std::string> present = names_of(variables);
    for (const auto& context : first.context) {
      if (context && !present.contains(context->name)) variables.push_back(context);
    }
    logger.debug("Filter query built extract_query: " + first.query_string);
  } catch (const ExecutionCancelled&) {
    throw;
  } catch (const std::exception& e) {
    refuse(e, "Error building query: ");
  }
}

}  // namespace vx::adaptors::api::test_endpoint
