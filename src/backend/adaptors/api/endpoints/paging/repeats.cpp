/*
 * Compares each non-empty page with the last one noted, by digest when there is one, else by
 * value.
 */
#include "backend/adaptors/api/endpoints/paging/repeats.hpp"

#include "backend/adaptors/api/endpoints/paging/rows.hpp"

namespace vx::adaptors::api::paging {

bool SeenRows::repeated_by(const ExtractEndpointResponse& page) {
  if (row_count(page) == 0) return false;
  const auto now = page.data_list.text_digest();
  const bool repeated = now ? digest && *now == *digest : !rows.is_none() && rows == page.data_list;
  if (!repeated) {
    // Both fields are replaced, so no stale form can match later.
    digest = now;
    rows = now ? Value() : Value(page.data_list.value());
  }
  return repeated;
}

}  // namespace vx::adaptors::api::paging
