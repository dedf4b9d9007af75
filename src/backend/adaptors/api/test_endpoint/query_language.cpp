#include "backend/adaptors/api/test_endpoint/query_language.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/api/test_endpoint/variables.hpp"
#include "backend/core/errors.hpp"
#include "backend/filter/language/query_language.hpp"
#include "backend/filter/query.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/logging/stack_trace.hpp"

namespace vx::adaptors::api::test_endpoint {
namespace {

using test_endpoint::NamedList;
using test_endpoint::QueryInstanceResult;
using test_endpoint::TestQueryLanguageRequest;
using test_endpoint::TestQueryLanguageResponse;

std::shared_ptr<filter::QueryLanguage> find_language(const APIAdaptor& adaptor, const std::string& id) {
  for (const auto& language : adaptor.query_languages) {
    if (language && language->id == id) return language;
  }
  return nullptr;
}

// Name to value in the instance's order; of two with one name the later
// value stands, at the first one's place.
NamedList<Value> context_values(const std::vector<projects::VariablePtr>& context) {
  NamedList<Value> out;
  for (const auto& variable : context) {
    if (!variable) continue;
    auto same = std::find_if(out.begin(), out.end(), [&](const auto& entry) { return entry.first == variable->name; });
    if (same != out.end()) {
      same->second = variable->value;
    } else {
      out.emplace_back(variable->name, variable->value);
    }
  }
  return out;
}

}  // namespace

TestQueryLanguageResponse execute_test_query_language(const TestQueryLanguageRequest& request) {
  std::shared_ptr<APIAdaptor> adaptor;
  try {
    adaptor = APIAdaptor::from_value_in_memory(request.adaptor);
  } catch (const ExecutionCancelled&) {
    throw;
  } catch (const std::exception& e) {
    const std::string message = std::string("Failed to deserialize adaptor: ") + e.what();
    logger.error(message);
    return TestQueryLanguageResponse::failure(message);
  }
  const auto language = find_language(*adaptor, request.query_language_id);
  if (!language) {
    return TestQueryLanguageResponse::failure("Query language with ID '" + request.query_language_id +
                                              "' not found in adaptor.");
  }
  const TestVariables variables = build_adaptor_variables(*adaptor, request.variables, request.table_name);

  std::shared_ptr<filter::Query> query;
  try {
    query = parse_filter_query(request.filter_query, request.table_name, request.connection_id);
  } catch (const ExecutionCancelled&) {
    throw;
  } catch (const std::exception& e) {
    logger.warning(std::string("Failed to parse filter_query: ") + e.what());
    logger.debug(stack_trace());
    return TestQueryLanguageResponse::failure(std::string("Failed to parse filter query: ") + e.what());
  }

  std::vector<filter::QueryInstance> instances;
  try {
    instances = language->build_query_instances(*query, variables);
  } catch (const ExecutionCancelled&) {
    throw;
  } catch (const std::exception& e) {
    logger.warning(std::string("Error building query instances: ") + e.what());
    logger.debug(stack_trace());
    return TestQueryLanguageResponse::failure(std::string("Error building query: ") + e.what());
  }

  TestQueryLanguageResponse answer;
  answer.success = true;
  std::int64_t index = 1;
  for (const auto& instance : instances) {
    QueryInstanceResult result;
    result.query_string = instance.query_string;
    result.context_variables = context_values(instance.context);
    result.instance_index = index++;
    answer.query_instances.push_back(std::move(result));
  }
  answer.is_split = answer.query_instances.size() > 1;
  const filter::QueryLanguageCapabilities supports = language->capabilities();
  answer.capabilities = NamedList<bool>{{"supports_and", supports.supports_and},
                                        {"supports_or", supports.supports_or},
                                        {"supports_not", supports.supports_not},
                                        {"supports_in", supports.supports_in}};
  return answer;
}

}  // namespace vx::adaptors::api::test_endpoint
