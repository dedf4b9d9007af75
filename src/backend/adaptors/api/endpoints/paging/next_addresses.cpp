/*
 * Judges from a scheme's parameters whether next addresses alone give the position, and remembers
 * addresses already asked for. AskedAddresses compares whole strings, so two spellings of one
 * address count as different.
 */
#include "backend/adaptors/api/endpoints/paging/next_addresses.hpp"

#include "backend/adaptors/api/endpoint_response/extract_response.hpp"
#include "backend/adaptors/api/endpoints/paging/offsets.hpp"
#include "backend/adaptors/api/pagination.hpp"

namespace vx::adaptors::api::paging {

bool positions_by_next_address_only(const Pagination& scheme) {
  // A parameter with an empty name counts as no parameter.
  const bool page = scheme.page_number_parameter && !scheme.page_number_parameter->empty();
  return scheme.type != RequestType::CUSTOM && scheme.needs_response_for_next_url() && !positions_by_offset(scheme) &&
         !page;
}

bool gives_next_address(const ExtractEndpointResponse& page) { return page.next_url.has_value(); }

void AskedAddresses::note(const std::optional<std::string>& url) {
  if (url) asked_.insert(*url);
}

bool AskedAddresses::asked(const std::string& url) const { return asked_.contains(url); }

}  // namespace vx::adaptors::api::paging
