#pragma once
// One page of a "Metadata Tables" endpoint: the remote system's tables,
// given as a list of bare names, a list of table dictionaries or a
// dictionary of table dictionaries keyed by name, each dictionary possibly
// with its fields. Tables come out sorted by their lower-cased names
// (stably, so names differing only in case keep the reply's order).
//
// A page whose tables cannot all be built becomes unsuccessful with the
// failure's trace and keeps no table at all.
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/adaptors/api/endpoint_response/extract_response.hpp"
#include "backend/data_model/fields.hpp"
#include "backend/data_model/table.hpp"

namespace vx::adaptors::api {

class APITable;
struct TablesEndpoint;

// Remote type names mapped to field kinds, handed to every field built.
using CustomFieldTypes = std::map<std::string, FieldKindId, std::less<>>;

class TableMetadataEndpointResponse : public ExtractEndpointResponse {
 public:
  TableMetadataEndpointResponse(const TablesEndpoint& endpoint, Connection* connection,
                                std::shared_ptr<const HTTPResponse> http_response,
                                std::optional<std::int64_t> pagination_offset_value = std::nullopt,
                                std::optional<CustomFieldTypes> custom_field_types = std::nullopt,
                                const std::vector<std::shared_ptr<projects::Variable>>* variables = nullptr);

  const TablesEndpoint* tables_endpoint = nullptr;
  std::optional<CustomFieldTypes> custom_field_types;
  std::vector<std::shared_ptr<APITable>> table_list;

  // The page's tables, built anew on every call; failures reach the caller.
  [[nodiscard]] std::vector<std::shared_ptr<APITable>> get_tables() const;
  // The fields of one table dictionary, in the order of its field list.
  [[nodiscard]] FieldMap load_fields(const Value& table_obj) const;

 private:
  [[nodiscard]] std::shared_ptr<APITable> build_table_from_dict(const Value& table_dict,
                                                                const std::optional<std::string>& table_name) const;
  [[nodiscard]] std::shared_ptr<APITable> new_table(std::string name) const;
};

// Helpers the metadata responses share.
namespace metadata {
// A value as an optional text: none stays none, text stays text; anything
// else is refused with TypeError naming `what`.
[[nodiscard]] std::optional<std::string> optional_text(const Value& v, const char* what);
// Identifier values as text: text unchanged, an integer in decimal digits,
// anything else in its Python text form.
[[nodiscard]] std::string id_text(const Value& v);
// Stable sort by the lower-cased name, code point by code point.
template <class T, class Name>
void sort_by_lower_name(std::vector<T>& items, Name name_of);
[[nodiscard]] std::string lower_name(std::string_view name);
}  // namespace metadata

template <class T, class Name>
void metadata::sort_by_lower_name(std::vector<T>& items, Name name_of) {
  std::vector<std::pair<std::string, T>> keyed;
  keyed.reserve(items.size());
  for (auto& item : items) {
    std::string key = lower_name(name_of(item));
    keyed.emplace_back(std::move(key), std::move(item));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  items.clear();
  for (auto& [key, item] : keyed) items.push_back(std::move(item));
}

}  // namespace vx::adaptors::api
