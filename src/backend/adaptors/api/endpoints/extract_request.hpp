#pragma once
// What one request of an Extract endpoint (or of a Source Count endpoint)
// decides before it is sent: the page size, the filter text, the variables
// that fill the `<name>` placeholders, and the defaults of the endpoint's
// declared parameters. Building the HTTP request from them, authenticating
// and retrying is the endpoint's sending operation; this part only prepares,
// on copies, so the caller's variables and the endpoint's stored request
// parts never change.
//
//   ExtractRequestOptions options{.limit = 50, .query_string = Value("a=1")};
//   auto prepared = prepare_extract_request(endpoint, nullptr, variables, options, logger);
//   ... send prepared.endpoint_info with prepared.variables, raise_on_timeout ...
//
// The variable list is built in this order, the last entry of a name
// winning when the request is resolved: the caller's variables, the page
// size (`pagination_page_size`, with a scheme), the filter text
// (`extract_query` or `count_query`), the rendered filter's context (free
// names only), then each declared parameter's default (free names only).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/adaptors/api/endpoint_info.hpp"
#include "backend/core/value.hpp"
#include "backend/filter/query.hpp"
#include "backend/projects/variables.hpp"

namespace vx {
class Logging;
}

namespace vx::filter {
struct QueryInstance;
}

namespace vx::adaptors::api {

struct Endpoint;

// The options of one page request that the paging reads or sets.
struct ExtractRequestOptions {
  // The page size of this request instead of the scheme's `per_page_value`;
  // no effect without a scheme.
  std::optional<std::int64_t> limit{};
  // Handed to the page response as its offset; the position itself is
  // written into the request parts by the caller beforehand.
  std::optional<std::int64_t> offset{};
  // A filter for the endpoint's query language; ignored without one.
  filter::QueryPtr query{};
  // A filter text already rendered, used unchanged (any value when present).
  std::optional<Value> query_string{};
  bool disable_retries = false;
};

// Which endpoint kind prepares: they differ in the page size, the name of
// the filter variable and one message.
enum class RequestFlavour { extract, source_count };

struct PreparedExtractRequest {
  EndpointInfo endpoint_info{};
  std::vector<projects::VariablePtr> variables{};
  // The filter variable this call created; null when the caller's own
  // stands.
  projects::VariablePtr query_variable{};
};

// Prepares one request of `endpoint` (an Extract endpoint, a kind built on
// it, or a Source Count endpoint) on copies of `endpoint_info` (none: the
// endpoint's own) and `variables`. Throws before anything is sent:
// "Missing variable 'table_name' in <extract|source count> endpoint -
// required to build the query.", the AssertionErrors "Invalid number of
// query instances returned from query language. Expected 1, got <n>." and
// "No context provided for URL variable '<name>'.", and the query
// language's own errors.
// `filled_when_sent`: the values the connection adds to every request it
// sends (its inputs and tokens); a URL placeholder one of them fills has
// its context.
[[nodiscard]] PreparedExtractRequest prepare_extract_request(const Endpoint& endpoint, const EndpointInfo* endpoint_info,
                                                             const std::vector<projects::VariablePtr>& variables,
                                                             const ExtractRequestOptions& options, Logging* logger,
                                                             RequestFlavour flavour = RequestFlavour::extract,
                                                             const ValueMap* filled_when_sent = nullptr);

// A rendered filter as ExtractRequestOptions::query_string carries it: its
// text, or, where its URL text differs, a value holding both, which the
// request prepares into a filter variable written for a URL as such.
[[nodiscard]] Value query_text_value(const filter::QueryInstance& instance);
[[nodiscard]] Value query_text_value(std::string text, std::optional<std::string> url_text);

// A plain variable of the given data type ("string", "integer", ...).
[[nodiscard]] projects::VariablePtr make_variable(const std::string& name, const std::string& data_type, Value value);
// Each parameter of `endpoint` whose name no variable of `variables` has
// yet, appended with its default.
void append_parameter_defaults(const Endpoint& endpoint, std::vector<projects::VariablePtr>& variables);

}  // namespace vx::adaptors::api
