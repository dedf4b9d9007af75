/*
 * Checks how a stored field mapping finds its kind: the type_name tag picks one of five classes,
 * and writing the mapping gives the stored text back. The samples in kStored, one per kind, drive
 * the round trip; later tests cover mappings built in code, refused tags, and the defaults of the
 * ID and Lookup kinds. The last part reads a list of mappings inside a holder, where failures are
 * collected as issues with their positions instead of being thrown.
 */
#include <gtest/gtest.h>

#include "backend/core/model_schema.hpp"
#include "backend/projects/steps/field_mappings/formula.hpp"
#include "backend/projects/steps/field_mappings/id.hpp"
#include "backend/projects/steps/field_mappings/lookup.hpp"
#include "backend/projects/steps/field_mappings/match.hpp"
#include "backend/projects/steps/field_mappings/simple.hpp"
#include "backend/projects/steps/field_mappings/mapping_fixtures.hpp"

namespace vx::projects {
namespace {

// One stored object of each kind, as written (key order and forms).
const std::vector<std::pair<std::string, std::string>> kStored = {
    {"Formula",
     R"({"type_name": "Formula", "target_field": "Total", "target_field_label": "Total", "target_data_type": {"name": "numeric"}, "on_error": "Set default", "default_value": "0", "variables_used": ["rate"], "error": null, "warning": null, "invalid_target": false, "notes": "n", "validation_issues": [], "exclude_from_sampling": true, "expression": "[Price] * rate"})"},
    {"ID",
     R"({"type_name": "ID", "target_field": "AccountId", "target_field_label": null, "target_data_type": null, "on_error": "Log the error for this record", "default_value": null, "variables_used": [], "error": null, "warning": null, "invalid_target": false, "notes": "", "validation_issues": [], "exclude_from_sampling": false, "table_correlation_id": "abc123", "source_expression": {"expression_string": "[AccountId]", "validation_issues": []}, "target_field_name": "Id", "no_match_action": "Set null value", "multi_match_action": "Use the first match", "no_match_warning": true, "multi_match_warning": false})"},
    {"Lookup",
     R"({"type_name": "Lookup", "target_field": "OwnerEmail", "target_field_label": null, "target_data_type": null, "on_error": "Skip this record", "default_value": null, "variables_used": [], "error": null, "warning": null, "invalid_target": false, "notes": "", "validation_issues": [], "exclude_from_sampling": false, "lookup_id": "l1", "lookup_field": "Email", "no_match_action": "Skip this record", "multi_match_action": "Create a list of matches", "no_match_warning": false, "multi_match_warning": true})"},
    {"Match",
     R"({"type_name": "Match", "target_field": "Status", "target_field_label": null, "target_data_type": {"name": "integer"}, "on_error": "Log the error for this record", "default_value": 3, "variables_used": [], "error": null, "warning": null, "invalid_target": false, "notes": "", "validation_issues": [], "exclude_from_sampling": false, "source_expression": {"expression_string": "[State]", "validation_issues": []}, "matches": [{"key": "open", "value": 1}, {"key": true, "value": null}, {"key": null, "value": "x"}], "no_match_action": "Use source value", "enable_source_free_text": true, "enable_target_free_text": false})"},
    {"Simple",
     R"({"type_name": "Simple", "target_field": "When", "target_field_label": null, "target_data_type": {"name": "date"}, "on_error": "Skip this record", "default_value": "2024-01-01", "variables_used": [], "error": "e", "warning": "w", "invalid_target": true, "notes": "", "validation_issues": [{"severity": "warning", "message": "m", "suggestion": null, "key": "k", "location": null, "external": false}], "exclude_from_sampling": false, "source_field": null, "variable": null, "procedure_variable": null, "json_path": "$.when", "constant_value": "2024-03-01", "simple_mapping_type": "Constant Value"})"},
};

TEST(FieldMappingUnion, EachKindRoundTripsByteForByte) {
  for (const auto& [tag, text] : kStored) {
    const FieldMappingPtr m = test::read_mapping(text);
    EXPECT_EQ(m->type_name(), tag);
    // Comparing whole texts makes key order, nulls and value forms part of the check. In the Match
    // sample the keys "open", true and null must come back as text, boolean and null.
    EXPECT_EQ(test::dump(write_field_mapping(*m)), text) << tag;
    // And once more through its own written form.
    EXPECT_EQ(test::dump(write_field_mapping(*read_field_mapping(write_field_mapping(*m)))), text) << tag;
  }
  // The indices follow the order of kStored, so 0, 3 and 4 are Formula, Match and Simple; an entry
  // inserted ahead of them would shift these checks.
  EXPECT_NE(std::dynamic_pointer_cast<FormulaMapping>(test::read_mapping(kStored[0].second)), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<MatchMapping>(test::read_mapping(kStored[3].second)), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<SimpleMapping>(test::read_mapping(kStored[4].second)), nullptr);
  // The refusal messages expected further down spell out the same five names in the same order, so
  // adding a kind means changing both places.
  EXPECT_EQ(field_mapping_type_names(), (std::vector<std::string_view>{"Formula", "ID", "Lookup", "Match", "Simple"}));
}

TEST(FieldMappingUnion, KindsMadeInCodeCarryTheirTag) {
  FormulaMapping f;
  f.target_field = "t";
  f.expression = "1";
  // An object built by hand has not gone through reading, so the hook is called here, once the
  // expression is set and before expression_instance is looked at.
  f.model_post_init();
  // The first 25 characters are exactly the opening brace, the tag pair and the comma with its
  // space, which pins the tag as the first key.
  EXPECT_EQ(test::dump(write_field_mapping(f)).substr(0, 25), R"({"type_name": "Formula", )");
  ASSERT_NE(f.expression_instance, nullptr);
  // The formula object is built at reading.
  auto read = test::read_as<FormulaMapping>(R"({"type_name": "Formula", "target_field": "t", "expression": "2 + 2"})");
  ASSERT_NE(read->expression_instance, nullptr);
}

TEST(FieldMappingUnion, TheTagAloneDecides) {
  // The text mixes in keys of the Formula and Match kinds. They neither sway the choice of class
  // nor cause an error; they are dropped, as the written form shows.
  auto m = test::read_as<SimpleMapping>(
      R"({"type_name": "Simple", "target_field": "t", "expression": "[A]", "matches": [], "simple_mapping_type": "Constant Value", "constant_value": 1})");
  const std::string written = test::dump(write_field_mapping(*m));
  EXPECT_EQ(written.find("expression"), std::string::npos);
  EXPECT_EQ(written.find("matches"), std::string::npos);
}

TEST(FieldMappingUnion, RefusesMissingOrOtherTags) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The tag must match exactly: "formula" fails on case alone, and "Simple Mapping" is not the
  // name of a kind. In the second case the expression key does not make up for the absent tag.
  const std::vector<Case> cases = {
      {R"({"type_name": "formula", "target_field": "t"})",
       "Input tag 'formula' found using 'type_name' does not match any of the expected tags: 'Formula', 'ID', "
       "'Lookup', 'Match', 'Simple'"},
      {R"({"target_field": "t", "expression": "1"})", "Unable to extract tag using discriminator 'type_name'"},
      {R"({"type_name": "Simple Mapping", "target_field": "t"})",
       "Input tag 'Simple Mapping' found using 'type_name' does not match any of the expected tags: 'Formula', 'ID', "
       "'Lookup', 'Match', 'Simple'"},
  };
  for (const auto& c : cases) {
    try {
      (void)test::read_mapping(c.text);
      ADD_FAILURE() << c.text;
    } catch (const model::ModelValidationError& e) {
      ASSERT_EQ(e.issues().size(), 1U) << c.text;
      EXPECT_EQ(e.issues()[0].msg, c.message);
    }
  }
  // A kind missing its required target field names it.
  try {
    (void)test::read_mapping(R"({"type_name": "Match"})");
    ADD_FAILURE();
  } catch (const model::ModelValidationError& e) {
    // The location starts with the tag, so the error shows which kind was chosen before its fields
    // were checked.
    EXPECT_EQ(e.issues()[0].loc_text(), "Match.target_field");
  }
}

TEST(FieldMappingUnion, ReferenceKindsLoadWithTheirDefaults) {
  // Only the tag and the target field are given, so the values checked below are defaults, and
  // loading succeeds with no correlation or lookup selected.
  auto id = test::read_as<IDMapping>(R"({"type_name": "ID", "target_field": "AccountId"})");
  EXPECT_FALSE(id->table_correlation_id);
  EXPECT_EQ(id->source_expression.expression_string, "");
  EXPECT_EQ(id->no_match_action, NoMatchAction::SET_NONE);
  EXPECT_EQ(id->multi_match_action, MultiMatchAction::SET_FIRST);
  EXPECT_TRUE(id->no_match_warning && id->multi_match_warning);
  EXPECT_EQ(id->to_string(), "ID Mapping: (no correlation selected)");
  auto lookup = test::read_as<LookupMapping>(R"({"type_name": "Lookup", "target_field": "Owner"})");
  EXPECT_FALSE(lookup->lookup_id);
  EXPECT_EQ(lookup->to_string(), "Undefined / None");
  EXPECT_FALSE(lookup->mapping_variable_is_used("x"));
  EXPECT_TRUE(lookup->uses_source_fields(test::TestOwner{}).empty());
  // ID mappings admit no later mapping; lookup mappings without lookups do.
  EXPECT_FALSE(id->can_run_concurrently_with(*id));
  EXPECT_FALSE(id->can_run_concurrently_with(*lookup));
  EXPECT_TRUE(lookup->can_run_concurrently_with(*id));
  EXPECT_TRUE(lookup->can_run_concurrently_with(*lookup));
}

}  // namespace
}  // namespace vx::projects

namespace vx::projects {
namespace {

// A record that holds mappings, as the Migrate Records step does.
struct MappingHolder {
  std::vector<FieldMappingPtr> field_mappings;
  // The function static runs the definition once, on the first call, and later calls return the
  // same schema.
  static const model::SchemaBase& model_schema() {
    static const auto& schema =
        model::Schema<MappingHolder>::define("MappingHolder").field("field_mappings", &MappingHolder::field_mappings);
    return schema;
  }
};

TEST(FieldMappingUnion, AHolderFailsOnABadTag) {
  MappingHolder holder;
  // Issues gather in this context, and read_into reports failure by returning false, so the list
  // can be inspected afterwards without a catch.
  model::ReadContext ctx;
  const Value input = json::parse(
      R"({"field_mappings": [{"type_name": "Simple", "target_field": "a"}, {"type_name": "simple", "target_field": "b"}, {"target_field": "c"}]})");
  EXPECT_FALSE(MappingHolder::model_schema().read_into(&holder, input, ctx));
  // Reading goes on past the first bad element, so both are reported. Positions count from 0: the
  // valid mapping at 0 leaves no issue, and the lower-case tag and the missing tag show up at 1
  // and 2.
  ASSERT_EQ(ctx.issues().size(), 2U);
  EXPECT_EQ(ctx.issues()[0].loc_text(), "field_mappings.1");
  EXPECT_EQ(ctx.issues()[1].loc_text(), "field_mappings.2");
  EXPECT_EQ(ctx.issues()[1].msg, "Unable to extract tag using discriminator 'type_name'");
}

}  // namespace
}  // namespace vx::projects
