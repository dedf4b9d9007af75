#pragma once
// The variables an endpoint or query-language test runs with. A test runs
// an adaptor that is still being edited, so there is no run to take them
// from: they are built from the adaptor, the table under test, the values a
// real run sets by itself, the filter query and the user's own values.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/adaptors/api/test_endpoint/messages.hpp"
#include "backend/core/value.hpp"
#include "backend/projects/variables.hpp"

namespace vx::filter {
class Query;
}

namespace vx::adaptors::api {
class APIAdaptor;
class APIConnection;
struct Endpoint;
}  // namespace vx::adaptors::api

namespace vx::adaptors::api::test_endpoint {

using TestVariables = std::vector<projects::VariablePtr>;

// The primary-key field that the named table declares among the
// connection's loaded tables; none for no name, no loaded tables, no such
// table or no declared key. The one source of a test's primary key.
[[nodiscard]] std::optional<std::string> resolve_primary_key_field_name(
    const APIConnection& connection, const std::optional<std::string>& table_name);

// The endpoint test's list: the adaptor's variables, the table's, the
// runtime defaults, the filter query's extract_query, then the user's
// values. Names may repeat; lookups by name take the first entry. Raises
// what apply_filter_query raises.
[[nodiscard]] TestVariables build_variables(const ::vx::adaptors::api::test_endpoint::TestEndpointRequest& request,
                                            const APIAdaptor& adaptor, const APIConnection& connection,
                                            const Endpoint& endpoint);

// The query-language test's list: the adaptor's variables, table_name and
// the user's values.
[[nodiscard]] TestVariables build_adaptor_variables(const APIAdaptor& adaptor,
                                                    const ::vx::adaptors::api::test_endpoint::NamedList<Value>& user_overrides,
                                                    const std::optional<std::string>& table_name);

// The frontend's filter-query map as a query; an empty table name or
// connection id in it is filled from the arguments. The caller's map is
// not changed. Raises the validation error of an invalid map.
[[nodiscard]] std::shared_ptr<filter::Query> parse_filter_query(const Value& filter_query,
                                                                const std::optional<std::string>& table_name,
                                                                const std::optional<std::string>& connection_id);

// Renders the request's filter query through the endpoint's query language
// into extract_query (and the first instance's new context variables).
// A filter the test cannot apply is never dropped, or the test would show
// every record as if the filter had chosen them: a query that cannot be
// read raises ValueError "Failed to parse filter query: <e>", one the
// language cannot write "Error building query: <e>" (the query-language
// test's words), each logged as a warning first.
void apply_filter_query(const ::vx::adaptors::api::test_endpoint::TestEndpointRequest& request, const Endpoint& endpoint,
                        TestVariables& variables);

// The first entry named `name`, or null.
[[nodiscard]] projects::VariablePtr find_variable(const TestVariables& variables, std::string_view name);

}  // namespace vx::adaptors::api::test_endpoint
