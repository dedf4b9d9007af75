/*
 * Puts debug details on a record's report and works out what a written record pair adds to output
 * variables. Mapping entries replace the source record's slot whole, while output-variable entries
 * go into whatever the target record's slot already holds. If one record gets both, the mapping
 * entries must therefore be set first. A contribution's text comes from the key fields, a named
 * pair of fields, or the target's context or data.
 */
#include "backend/projects/steps/migrate_records_report/debug_fillers.hpp"

#include <string_view>

#include "backend/core/pytext.hpp"
#include "backend/core/value_map.hpp"

namespace vx::projects {
namespace {

std::string text_of(const Value* v) { return v == nullptr ? std::string("None") : py_str(*v); }

// A missing key field name and a record without that field both end as a null value here, so
// either reads "None".
std::string key_text(const Record& record, const std::optional<std::string>& key) {
  return text_of(key ? record.data().find(*key) : nullptr);
}

// "__custom_dict__<Source>__<Target>": the two names, when the text goes on so.
std::optional<std::pair<std::string, std::string>> custom_dict_names(std::string_view calculation) {
  constexpr std::string_view kPrefix = "__custom_dict__";
  // The caller has already matched the prefix; substr would throw on a text shorter than it.
  std::string_view rest = calculation.substr(kPrefix.size());
  if (!rest.starts_with('<')) return std::nullopt;
  // Starting at 2, and at middle + 5 for the closing bracket, makes both names at least one
  // character long. For "<Id>__<Ref>" middle is 3 and end is 10, which gives "Id" and "Ref"; text
  // after that is ignored.
  const std::size_t middle = rest.find(">__<", 2);
  if (middle == std::string_view::npos) return std::nullopt;
  const std::size_t end = rest.find('>', middle + 5);
  if (end == std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(rest.substr(1, middle - 1)), std::string(rest.substr(middle + 4, end - middle - 4)));
}

}  // namespace

RecordDebugInfo& debug_info_slot(RecordReport& report) {
  if (!report.debug_info) report.debug_info = std::make_shared<RecordDebugInfo>();
  return *report.debug_info;
}

void set_field_mapping_debug_info(Record& source_record, std::vector<FieldMappingDebugEntry> entries) {
  sort_field_mapping_entries(entries);
  auto info = std::make_shared<RecordDebugInfo>();
  info->field_mappings = std::move(entries);
  source_record.record_report().debug_info = std::move(info);
}

std::optional<std::string> output_variable_contribution(const std::string& calculation, const Record& source_record,
                                                        const Record& target_record,
                                                        const std::optional<std::string>& source_key,
                                                        const std::optional<std::string>& target_key) {
  if (calculation == "__source_ids__") return key_text(source_record, source_key);
  if (calculation == "__target_ids__") return key_text(target_record, target_key);
  if (calculation == "__id_dict__") return key_text(source_record, source_key) + " -> " + key_text(target_record, target_key);
  if (calculation.starts_with("__custom_dict__")) {
    const auto names = custom_dict_names(calculation);
    if (!names) return std::nullopt;
    return text_of(source_record.data().find(names->first)) + " -> " + text_of(target_record.data().find(names->second));
  }
  // The context wins when both it and the data hold the name. A name found in neither contributes
  // nothing, unlike a missing key field, which contributes "None".
  if (const Value* v = target_record.context().find(std::string_view(calculation))) return text_of(v);
  if (const Value* v = target_record.data().find(calculation)) return text_of(v);
  return std::nullopt;
}

void add_output_variable_debug_entries(const Record& source_record, Record& target_record,
                                       const std::vector<OutputVariableFacts>& variables,
                                       const std::optional<std::string>& source_key,
                                       const std::optional<std::string>& target_key) {
  std::vector<OutputVariableDebugEntry> entries;
  for (const auto& v : variables) {
    auto contribution = output_variable_contribution(v.calculation, source_record, target_record, source_key, target_key);
    if (contribution) entries.push_back(OutputVariableDebugEntry{v.name, v.calculation, std::move(contribution)});
  }
  // Leaving before debug_info_slot keeps a record without contributions from getting an empty
  // debug info.
  if (entries.empty()) return;
  debug_info_slot(target_record.record_report()).output_variables = std::move(entries);
}

}  // namespace vx::projects
