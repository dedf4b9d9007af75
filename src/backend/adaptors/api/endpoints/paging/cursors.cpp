/*
 * Carries the keyset value from one page to the filter of the next request. The value leaves a
 * page through last_key, is compared with the one before in advances, and becomes a condition in
 * query_past_key. No state is kept here, so the caller holds the previous key.
 */
#include "backend/adaptors/api/endpoints/paging/cursors.hpp"

#include <exception>

#include "backend/adaptors/api/endpoint_response/extract_response.hpp"
#include "backend/adaptors/api/endpoints/paging/rows.hpp"
#include "backend/filter/keyset.hpp"

namespace vx::adaptors::api::paging {

std::optional<Value> last_key(const ExtractEndpointResponse& page, const std::string& field) {
  // Map keys count as rows too, so the list check must come before last_row.
  if (row_count(page) == 0 || !page.data_list.is_list()) return std::nullopt;
  const Value row = page.data_list.last_row();
  const Value* found = row.is_map() ? row.as_map().find(Value(field)) : nullptr;
  if (found == nullptr || found->is_none()) return std::nullopt;
  return *found;
}

bool advances(const Value& before, const Value& now) {
  try {
    return before < now;
  } catch (const std::exception&) {
    // Keys whose comparison throws are tested only for difference, so even a lower one passes.
    return !(before == now);
  }
}

// With pages of 100, 100 rows go on and 99 end the paging.
bool keys_follow(std::int64_t rows, std::int64_t per_page) { return rows >= per_page; }

filter::QueryPtr query_past_key(const std::string& field, const Value& key, const filter::QueryPtr& original,
                                std::optional<std::string> table, const std::optional<std::string>& connection_id) {
  // Without a filter of the caller's the condition is on the read's own
  // table: a language that writes values by their field needs it.
  if (original && original->table_name) table = original->table_name;
  auto condition = filter::create_keyset_condition(field, key, connection_id, table);
  return filter::combine_with_keyset(original, condition, connection_id, table);
}

}  // namespace vx::adaptors::api::paging
