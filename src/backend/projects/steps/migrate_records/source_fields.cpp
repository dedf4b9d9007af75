/*
 * Parses the custom-dictionary marker in output variables and gathers the source field names a
 * step has to read. The overload for a step takes the key, mappings and output variables from it
 * and passes them to the general overload, which merges all names through one set. No state is
 * kept between calls.
 */
#include "backend/projects/steps/migrate_records/source_fields.hpp"

#include <set>
#include <utility>

#include "backend/data_model/table.hpp"
#include "backend/projects/steps/migrate_records/migrate_records.hpp"

namespace vx::projects {

std::optional<std::pair<std::string, std::string>> custom_dict_fields(std::string_view calculation) {
  static constexpr std::string_view kPrefix = "__custom_dict__<";
  // A calculation shorter than the prefix is no error: substr clamps the length, and the
  // comparison simply fails.
  if (calculation.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  // "<source>__<target>": each name is one or more characters other than
  // '>', and the target's closing '>' must be there.
  const std::string_view rest = calculation.substr(kPrefix.size());
  const std::size_t source_end = rest.find('>');
  if (source_end == std::string_view::npos || source_end == 0) return std::nullopt;
  // Keeps the source's closing '>' because kJoin starts with it. For
  // "__custom_dict__<Id>__<Name>", rest is "Id>__<Name>", source_end is 2 and after is
  // ">__<Name>", giving ("Id", "Name").
  const std::string_view after = rest.substr(source_end);
  static constexpr std::string_view kJoin = ">__<";
  if (after.substr(0, kJoin.size()) != kJoin) return std::nullopt;
  const std::string_view target = after.substr(kJoin.size());
  const std::size_t target_end = target.find('>');
  if (target_end == std::string_view::npos || target_end == 0) return std::nullopt;
  return std::make_pair(std::string(rest.substr(0, source_end)), std::string(target.substr(0, target_end)));
}

// A malformed target half yields none as well, since both names are parsed together.
std::optional<std::string> custom_dict_source_field(std::string_view calculation) {
  auto fields = custom_dict_fields(calculation);
  if (!fields) return std::nullopt;
  return std::move(fields->first);
}

std::vector<std::string> source_fields_to_extract(const std::optional<std::string>& primary_key,
                                                  const std::vector<FieldMappingPtr>& mappings,
                                                  const MappingOwner& owner,
                                                  const VariableList& output_variables) {
  // The set drops names that several mappings or variables share.
  std::set<std::string> names;
  if (primary_key) names.insert(*primary_key);
  for (const auto& mapping : mappings) {
    if (!mapping) continue;
    const SourceFieldSet used = mapping->uses_source_fields(owner);
    names.insert(used.begin(), used.end());
  }
  for (const auto& variable : output_variables) {
    if (!variable || !variable->calculation) continue;
    if (auto field = custom_dict_source_field(*variable->calculation)) names.insert(std::move(*field));
  }
  return {names.begin(), names.end()};
}

std::vector<std::string> source_fields_to_extract(const MigrateRecords& step) {
  const auto table = step.source_table();
  std::optional<std::string> primary_key;
  // Without a source table the key stays none, and the mappings and variables still contribute
  // their fields.
  if (table) primary_key = table->primary_key_field_name;
  return source_fields_to_extract(primary_key, step.combined_field_mappings(), step, step.output_variables);
}

}  // namespace vx::projects
