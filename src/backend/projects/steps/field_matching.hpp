#pragma once
// Proposals of source fields for target fields by name: for each target
// field, up to five source fields whose names look most alike (token-sort
// ratio of the lower-cased names) among those whose data type suits the
// target's. A pure function; the match-fields route and the Migrate Records
// step both call it.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/core/model.hpp"

namespace vx::projects {

// A match result for a single target field; a target without a proposal
// has only `target_field` set.
struct FieldMatch {
  std::string target_field;
  std::optional<std::string> source_field;
  std::optional<std::string> source_data_type;  // a data type name
  std::optional<double> score;                  // 0 to 100
  static const model::SchemaBase& model_schema();
};

struct FieldMatchResponse {
  std::vector<FieldMatch> matches;
  static const model::SchemaBase& model_schema();
};

// Field name -> data type name, in the table's field order.
using FieldTypeList = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kFieldMatchLimit = 5;

// Similarity of two texts from 0 to 100: each split at white space, its
// words sorted and joined by single blanks, then 100 * (1 - d / (|a| + |b|))
// with d the insert/delete distance over code points (100 for two empty
// texts). No other preparation: letter case, underscores and punctuation
// count as they are.
[[nodiscard]] double token_sort_ratio(std::string_view a, std::string_view b);

// `type_conversion`: "exact" (same type name), "compatible" (the source type
// may be converted to the target's) or anything else (every source field).
// A target name missing from `target_fields` has the type "other".
[[nodiscard]] FieldMatchResponse match_fields(const FieldTypeList& source_fields, const FieldTypeList& target_fields,
                                              const std::vector<std::string>& target_field_names,
                                              std::string_view type_conversion = "compatible",
                                              double threshold = 80.0);

}  // namespace vx::projects
