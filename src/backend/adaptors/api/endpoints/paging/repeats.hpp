#pragma once
// The check every paging kind makes of its pages in order: a page that
// repeats the page before (a service that ignores or clamps the position
// answers every later page so) ends the paging.
#include <optional>

#include "backend/adaptors/api/endpoint_response/extract_response.hpp"
#include "backend/core/value.hpp"

namespace vx::adaptors::api::paging {

// The rows of the page before, for the repeat check: rows read from the
// body by the digest of their text, so no page is kept and no tree is
// built for it; rows that are values as values.
struct SeenRows {
  std::optional<RowsDigest> digest;
  Value rows;

  // Whether `page` has the rows of the page before: equal non-empty rows,
  // as a service that ignores or clamps the position answers every later
  // page. A page that does not repeat is noted for the next one.
  [[nodiscard]] bool repeated_by(const ExtractEndpointResponse& page);
};

}  // namespace vx::adaptors::api::paging
