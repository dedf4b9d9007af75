/*
 * Turns the ids stored on an endpoint into direct pointers to the retry strategies, schemes, query
 * languages and endpoints that the adaptor finds for them. Each load_adaptor_references override
 * runs the base step first, then links what its own kind adds. The pointers are raw and keep
 * nothing alive, so their targets must be held elsewhere while the endpoint is in use. The free
 * functions at the end read the linked fields from an endpoint whose kind the caller does not
 * know.
 */
#include "backend/adaptors/api/endpoints/kinds.hpp"

#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/api/pagination.hpp"
#include "backend/adaptors/api/retry.hpp"
#include "backend/data_model/data_format.hpp"
#include "backend/filter/language/query_language.hpp"

namespace vx::adaptors::api {

namespace {

// An empty id counts as no id, so "" causes no lookup and leaves the pointer as it was.
bool is_set(const std::optional<std::string>& id) { return id && !id->empty(); }

// The pagination scheme and query language of the two reading kinds.
template <class E>
void link_pagination_and_query(E& e, const APIAdaptor& adaptor) {
  if (is_set(e.pagination_id)) {
    // A failed lookup leaves the pointer null but keeps the stored id.
    e.pagination = adaptor.find_pagination_scheme(*e.pagination_id).get();
    // A scheme named by its name is kept by its id from now on.
    if (e.pagination) e.pagination_id = e.pagination->id;
  }
  if (is_set(e.query_language_id)) e.query_language = adaptor.find_query_language(*e.query_language_id).get();
}

}  // namespace

void Endpoint::load_adaptor_references(const APIAdaptor& adaptor) {
  // While this stays null, sending falls back to the connection's default retry strategy.
  if (is_set(retry_strategy_id)) retry_strategy = adaptor.find_retry_strategy(*retry_strategy_id).get();
}

void ExtractEndpoint::load_adaptor_references(const APIAdaptor& adaptor) {
  Endpoint::load_adaptor_references(adaptor);
  link_pagination_and_query(*this, adaptor);
  if (is_set(attachment_metadata_endpoint_id)) {
    const auto found = adaptor.find_endpoint(*attachment_metadata_endpoint_id);
    // The cast gives null when the id names an endpoint of another kind.
    attachment_metadata_endpoint = dynamic_cast<const AttachmentMetadataEndpoint*>(found.get());
  }
}

void SourceCountEndpoint::load_adaptor_references(const APIAdaptor& adaptor) {
  Endpoint::load_adaptor_references(adaptor);
  link_pagination_and_query(*this, adaptor);
}

bool SourceCountEndpoint::supports_source_count() const {
  // A count path given only as a formula, with no constant, does not apply.
  const bool count_path_applies = count_path.truthy() && count_path.value.truthy();
  // Before the references are loaded, only the count path can make this true.
  return count_path_applies || (pagination && pagination->supports_source_count());
}

void AbstractInsertEndpoint::load_adaptor_references(const APIAdaptor& adaptor) {
  Endpoint::load_adaptor_references(adaptor);
  if (is_set(data_format_set_id)) data_format_set = adaptor.find_data_scheme(*data_format_set_id).get();
  if (is_set(field_format_scheme_id)) field_format_scheme = adaptor.find_field_scheme(*field_format_scheme_id).get();
}

const Pagination* pagination_of(const Endpoint& endpoint) noexcept {
  if (const auto* e = dynamic_cast<const ExtractEndpoint*>(&endpoint)) return e->pagination;
  if (const auto* e = dynamic_cast<const SourceCountEndpoint*>(&endpoint)) return e->pagination;
  return nullptr;
}

const filter::QueryLanguage* query_language_of(const Endpoint& endpoint) noexcept {
  if (const auto* e = dynamic_cast<const ExtractEndpoint*>(&endpoint)) return e->query_language;
  if (const auto* e = dynamic_cast<const SourceCountEndpoint*>(&endpoint)) return e->query_language;
  return nullptr;
}

// Null means the kind has no query language; a pointer to an empty optional means none was chosen.
// The pointer refers into the endpoint and is valid only as long as it lives.
const std::optional<std::string>* query_language_id_of(const Endpoint& endpoint) noexcept {
  if (const auto* e = dynamic_cast<const ExtractEndpoint*>(&endpoint)) return &e->query_language_id;
  if (const auto* e = dynamic_cast<const SourceCountEndpoint*>(&endpoint)) return &e->query_language_id;
  return nullptr;
}

}  // namespace vx::adaptors::api
