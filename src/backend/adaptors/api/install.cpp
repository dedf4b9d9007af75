/*
 * Hooks the REST kinds into the program's registries and gives the lookup a way to find the query
 * language of a table's extract endpoint. The finder runs later, on whichever table the lookup
 * hands it, and returns null when there is no such language.
 */
#include "backend/adaptors/api/install.hpp"

#include <memory>

#include "backend/adaptors/api/action_set.hpp"
#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/endpoints/adaptor_endpoint.hpp"
#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/adaptors/api/table.hpp"
#include "backend/adaptors/union.hpp"
#include "backend/filter/language/query_language.hpp"
#include "backend/lookup/lookup.hpp"

namespace vx::adaptors::api {

namespace {

// Each failed test ends in null, so a table of another kind, one without an extract action and one
// whose reader has no language all give the same answer.
std::shared_ptr<const filter::QueryLanguage> extract_language(const Table& table) {
  const auto* api = dynamic_cast<const APITable*>(&table);
  if (api == nullptr) return nullptr;
  const auto& extract = api->action_set()->extract;
  // This type test has to come before the static_cast below, which checks nothing itself.
  if (!extract || extract->action_type() != "endpoint") return nullptr;
  const auto adaptor = extract->adaptor();
  // Only an extract endpoint's language writes the lookup's merged filters.
  const auto endpoint = static_cast<const EndpointAction&>(*extract).endpoint();
  const auto* reader = dynamic_cast<const ExtractEndpoint*>(endpoint.get());
  const auto* language = reader ? reader->query_language : nullptr;
  if (!adaptor || language == nullptr) return nullptr;
  // The language belongs to the adaptor, which the pointer keeps alive.
  return {adaptor, language};
}

}  // namespace

void install_rest_kinds() {
  register_adaptor_kind("API Adaptor", [] { return std::make_shared<APIAdaptor>(); });
  register_connection_kind("APIConnection", [] { return std::make_shared<APIConnection>(); });
  register_api_table_kind();
  lookup::install_extract_language_finder(&extract_language);
}

}  // namespace vx::adaptors::api
