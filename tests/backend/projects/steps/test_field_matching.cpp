#include <gtest/gtest.h>

#include <cmath>

#include "backend/core/json.hpp"
#include "backend/core/model.hpp"
#include "backend/core/value_map.hpp"
#include "backend/projects/steps/field_matching.hpp"

namespace vx::projects {
namespace {

// Scores made once by a plain python3 script (make_token_sort_table.py
// beside the table) from the longest common subsequence.
TEST(FieldMatching, TokenSortRatioAgreesWithTheTable) {
  const Value rows = json::parse_file(std::string(VX_FIXTURES_DIR) + "/field_matching/token_sort_ratio.json");
  ASSERT_GT(rows.as_list().items.size(), 20U);
  for (const auto& row : rows.as_list().items) {
    const auto& m = row.as_map();
    const std::string a = m.at(Value("a")).as_string();
    const std::string b = m.at(Value("b")).as_string();
    const double expected = m.at(Value("score")).as_float();
    // The table is of lower-cased names, as match_fields compares them.
    const auto response = match_fields({{b, "string"}}, {{a, "string"}}, {a}, "any", 0.0);
    ASSERT_EQ(response.matches.size(), 1U);
    ASSERT_TRUE(response.matches[0].score.has_value()) << a << " / " << b;
    EXPECT_NEAR(*response.matches[0].score, expected, 1e-9) << a << " / " << b;
  }
  EXPECT_DOUBLE_EQ(token_sort_ratio("Account Name", "Name Account"), 100.0);
  EXPECT_LT(token_sort_ratio("account name", "name_account"), 100.0);
}

std::string entries(const FieldMatchResponse& r) {
  std::string out;
  for (const auto& m : r.matches) {
    out += m.target_field + ":" + m.source_field.value_or("-") + ":" + m.source_data_type.value_or("-") + ":";
    out += m.score ? std::to_string(std::lround(*m.score * 100)) : "-";
    out += ";";
  }
  return out;
}

TEST(FieldMatching, Proposals) {
  const FieldTypeList sources = {{"first_name", "string"}, {"FIRSTNAME", "integer"}};
  const FieldTypeList targets = {{"FirstName", "string"}};
  EXPECT_EQ(entries(match_fields(sources, targets, {"FirstName"})),
            "FirstName:FIRSTNAME:integer:10000;FirstName:first_name:string:9474;");
  EXPECT_NEAR(*match_fields(sources, targets, {"FirstName"}).matches[1].score, 1800.0 / 19.0, 1e-9);
  EXPECT_EQ(entries(match_fields(sources, targets, {"FirstName"}, "exact")), "FirstName:first_name:string:9474;");
  // Modes are exact texts: anything else admits every source field.
  EXPECT_EQ(entries(match_fields(sources, targets, {"FirstName"}, "Exact")),
            "FirstName:FIRSTNAME:integer:10000;FirstName:first_name:string:9474;");
  // No source fields, and a target whose type nothing converts to.
  EXPECT_EQ(entries(match_fields({}, targets, {"FirstName", "FirstName"})), "FirstName:-:-:-;FirstName:-:-:-;");
  EXPECT_EQ(entries(match_fields({{"doc", "file"}}, {{"doc", "file"}}, {"doc"})), "doc:-:-:-;");
  // A target missing from target_fields has the type "other".
  EXPECT_EQ(entries(match_fields({{"x", "other"}, {"x2", "string"}}, {}, {"x"}, "compatible", 0.0)), "x:x:other:10000;");
  // Word order does not count; an underscore joins words.
  EXPECT_EQ(entries(match_fields({{"Name Account", "string"}, {"Name_Account", "string"}}, {}, {"Account Name"},
                                  "any", 50.0)),
            "Account Name:Name Account:string:10000;Account Name:Name_Account:string:5833;");
}

TEST(FieldMatching, ThresholdAndLimit) {
  // A score equal to the threshold is kept.
  const double score = token_sort_ratio("firstname", "first_name");
  EXPECT_EQ(match_fields({{"first_name", "string"}}, {}, {"FirstName"}, "any", score).matches[0].source_field,
            "first_name");
  EXPECT_FALSE(
      match_fields({{"first_name", "string"}}, {}, {"FirstName"}, "any", std::nextafter(score, 101.0)).matches[0].source_field);
  // Six candidates: two at 100, two tied at 94.74, one at 88.89 and a long
  // one at 68.97 that the limit drops; ties keep the source order.
  const FieldTypeList sources = {
      {"abcdefghijklmnopqrs", "string"}, {"ABCDEFGHIJ", "string"}, {"abcdefghij", "string"},
      {"abcdefghi", "string"},           {"bcdefghij", "string"},  {"abcdefgh", "string"},
  };
  const auto r = match_fields(sources, {}, {"abcdefghij"}, "any", 0.0);
  ASSERT_EQ(r.matches.size(), 5U);
  EXPECT_EQ(r.matches[0].source_field, "ABCDEFGHIJ");
  EXPECT_EQ(r.matches[1].source_field, "abcdefghij");
  EXPECT_EQ(r.matches[2].source_field, "abcdefghi");
  EXPECT_EQ(r.matches[3].source_field, "bcdefghij");
  EXPECT_EQ(r.matches[4].source_field, "abcdefgh");
  // Threshold 0: min(5, candidates) entries.
  EXPECT_EQ(match_fields({{"a", "string"}, {"zz", "string"}}, {}, {"q"}, "any", 0.0).matches.size(), 2U);
  // The response's JSON form.
  EXPECT_EQ(json::dump(model::to_value(match_fields({}, {}, {"t"}))),
            R"({"matches": [{"target_field": "t", "source_field": null, "source_data_type": null, "score": null}]})");
}

}  // namespace
}  // namespace vx::projects
