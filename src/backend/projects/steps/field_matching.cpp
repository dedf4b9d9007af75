/*
 * Suggests source fields for target fields by comparing their names. For each target name,
 * match_fields narrows the source fields by data type, scores the rest with token_sort_ratio and
 * keeps the best ones. The score ignores word order, because both names are split and sorted
 * before their longest common subsequence is measured. Targets are handled independently, so one
 * source field may be suggested for several of them.
 */
#include "backend/projects/steps/field_matching.hpp"

#include <algorithm>

#include "backend/core/model_schema.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/utf8.hpp"
#include "backend/data_model/data_types.hpp"
#include "backend/data_model/unicode_text.hpp"

namespace vx::projects {

const model::SchemaBase& FieldMatch::model_schema() {
  static const auto& schema = model::Schema<FieldMatch>::define("FieldMatch")
                                  .field("target_field", &FieldMatch::target_field)
                                  .required()
                                  .field("source_field", &FieldMatch::source_field)
                                  .field("source_data_type", &FieldMatch::source_data_type)
                                  .field("score", &FieldMatch::score);
  return schema;
}

const model::SchemaBase& FieldMatchResponse::model_schema() {
  static const auto& schema = model::Schema<FieldMatchResponse>::define("FieldMatchResponse")
                                  .field("matches", &FieldMatchResponse::matches)
                                  .required();
  return schema;
}

namespace {

// The words of `text` sorted and joined by single blanks, as code points.
std::u32string sorted_tokens(std::string_view text) {
  // Works on code points, so an accented letter counts as one character in the score and not as
  // several bytes. Only white space separates words: "name  first" becomes "first name", while
  // "first_name" stays one word.
  std::vector<std::u32string> words;
  std::u32string current;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char32_t c = utf8::decode(p, end);
    if (py_isspace(c)) {
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string has an unspecified content, so it is cleared before the next word is
      // collected.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  std::sort(words.begin(), words.end());
  std::u32string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.push_back(U' ');
    out += words[i];
  }
  return out;
}

// Keeps one row of the usual table. After each character of a, row[j] is the best length for the
// part of a read so far and the first j characters of b.
std::size_t longest_common_subsequence(const std::u32string& a, const std::u32string& b) {
  std::vector<std::size_t> row(b.size() + 1, 0);
  for (char32_t ca : a) {
    std::size_t diagonal = 0;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Saved before the overwrite, because the next column needs the previous row's value as its
      // diagonal.
      const std::size_t above = row[j];
      row[j] = ca == b[j - 1] ? diagonal + 1 : std::max(row[j], row[j - 1]);
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

// The distance counts the insertions and deletions between the two texts. For "ab" and "abc" the
// total is 5 and the common length 2, so the distance is 1 and the score 80. The subtraction
// cannot go below zero, as the common part is no longer than the shorter text.
double token_sort_ratio(std::string_view a, std::string_view b) {
  const std::u32string x = sorted_tokens(a);
  const std::u32string y = sorted_tokens(b);
  const std::size_t total = x.size() + y.size();
  // Two texts without words count as equal, which also avoids dividing by zero.
  if (total == 0) return 100.0;
  const std::size_t distance = total - 2 * longest_common_subsequence(x, y);
  return 100.0 * (1.0 - static_cast<double>(distance) / static_cast<double>(total));
}

FieldMatchResponse match_fields(const FieldTypeList& source_fields, const FieldTypeList& target_fields,
                                const std::vector<std::string>& target_field_names, std::string_view type_conversion,
                                double threshold) {
  FieldMatchResponse response;
  for (const std::string& target : target_field_names) {
    // Stays in force for a target name that target_fields does not list.
    std::string target_type = "other";
    for (const auto& [name, type] : target_fields) {
      if (name == target) {
        target_type = type;
        break;
      }
    }
    std::vector<const std::pair<std::string, std::string>*> candidates;
    for (const auto& field : source_fields) {
      // Any type_conversion other than "exact" and "compatible" filters nothing.
      if (type_conversion == "exact" && field.second != target_type) continue;
      if (type_conversion == "compatible" && !data_types_compatible(field.second, target_type)) continue;
      candidates.push_back(&field);
    }

    struct Scored {
      // An index into candidates, not into source_fields.
      std::size_t position;
      double score;
    };
    std::vector<Scored> scored;
    const std::string query = unicode::lower(target);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const double score = token_sort_ratio(query, unicode::lower(candidates[i]->first));
      // The threshold is inclusive and on the 0 to 100 scale.
      if (score >= threshold) scored.push_back({i, score});
    }
    // Best first; equal scores keep the source fields' order.
    std::stable_sort(scored.begin(), scored.end(), [](const Scored& x, const Scored& y) { return x.score > y.score; });
    // Cut after sorting, so the weakest matches are the ones dropped.
    if (scored.size() > kFieldMatchLimit) scored.resize(kFieldMatchLimit);

    if (scored.empty()) {
      // A target without a match still gets an entry, so every requested name appears in the
      // response.
      response.matches.push_back(FieldMatch{target, std::nullopt, std::nullopt, std::nullopt});
      continue;
    }
    for (const Scored& s : scored) {
      const auto& field = *candidates[s.position];
      response.matches.push_back(FieldMatch{target, field.first, field.second, s.score});
    }
  }
  return response;
}

}  // namespace vx::projects
