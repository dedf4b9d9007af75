// Mapping variables and the run order of a step's mappings: the worked
// examples group for group, the direction of the concurrency question,
// circular dependencies, and the use of a mapping variable in the step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/core/errors.hpp"
#include "backend/formula/formula_expressions.hpp"
#include "migrate_records_support.hpp"

namespace vx::test {
namespace {

using Groups = std::vector<std::vector<std::string>>;

class MappingOrder : public ::testing::Test {
 protected:
  void SetUp() override { formula::install_formula_expressions(); }
};

std::string formula_variable(const std::string& name, const std::string& expression) {
  return R"({"name": ")" + name + R"(", "data_type": {"name": "string"}, "field_mapping": {"type_name": "Formula", "target_field": ")" +
         name + R"(", "expression": ")" + expression + R"("}})";
}

std::string id_variable(const std::string& name) {
  return R"({"name": ")" + name + R"(", "data_type": {"name": "string"}, "field_mapping": {"type_name": "ID", "target_field": ")" +
         name + R"(", "source_expression": {"expression_string": "[id]"}}})";
}

std::string bare_variable(const std::string& name) {
  return R"({"name": ")" + name + R"(", "data_type": {"name": "string"}})";
}

std::shared_ptr<projects::MigrateRecords> step_with(const std::vector<std::string>& variables,
                                                    const std::string& more = "") {
  std::string list;
  for (const auto& v : variables) list += (list.empty() ? "" : ", ") + v;
  return read_migrate_records(R"({"type_name": "Migrate Records", "identifier": "Order", "mapping_variable_mappings": [)" +
                              list + "]" + more + "}");
}

Groups variable_groups(const projects::MappingVariableGroups& groups) {
  Groups out;
  for (const auto& g : groups) {
    out.emplace_back();
    for (const auto& v : g) out.back().push_back(v->name);
  }
  return out;
}

Groups field_groups(const projects::FieldMappingGroups& groups) {
  Groups out;
  for (const auto& g : groups) {
    out.emplace_back();
    for (const auto& m : g) out.back().push_back(m->target_field);
  }
  return out;
}

TEST_F(MappingOrder, WorkedExampleOneDependenciesAndGroups) {
  const auto step = step_with({formula_variable("net", "gross - tax"), formula_variable("tax", "gross * 0.2"),
                               formula_variable("gross", "[amount]"), formula_variable("code", "[postcode]")});
  const auto& vars = step->mapping_variable_mappings;
  EXPECT_EQ(vars[0]->dependencies(*step), (projects::NameSet{"gross", "tax"}));
  EXPECT_EQ(vars[0]->nested_dependencies(*step), (projects::NameSet{"gross", "tax"}));
  EXPECT_EQ(vars[1]->nested_dependencies(*step), (projects::NameSet{"gross"}));
  EXPECT_TRUE(vars[2]->nested_dependencies(*step).empty());
  EXPECT_EQ(variable_groups(*step->ordered_mapping_variables), (Groups{{"gross", "code"}, {"tax"}, {"net"}}));
  // The same list always gives the same groups; the old name is the same
  // operation.
  EXPECT_EQ(variable_groups(step->get_temporary_variable_order()), (Groups{{"gross", "code"}, {"tax"}, {"net"}}));
}

TEST_F(MappingOrder, WorkedExampleTwoAsksTheMemberAboutTheNewcomer) {
  const auto step = step_with({id_variable("p"), formula_variable("q", "1"), id_variable("r")});
  EXPECT_EQ(variable_groups(*step->ordered_mapping_variables), (Groups{{"q", "r"}, {"p"}}));
  // Two independent ID variables: the later one opens a new first group.
  const auto two = step_with({id_variable("a"), id_variable("b")});
  EXPECT_EQ(variable_groups(*two->ordered_mapping_variables), (Groups{{"b"}, {"a"}}));
}

TEST_F(MappingOrder, WorkedExampleThreeFieldMappingsByFirstFit) {
  const auto step = read_migrate_records(R"({"type_name": "Migrate Records", "identifier": "Fields",
      "lookups": [{"id": "acc", "name": "Accounts", "connection_id": "X"}, {"id": "par", "name": "Parents", "connection_id": "X"},
                  {"id": "oth", "name": "Other", "connection_id": "Y"}],
      "field_mappings": {
        "name": {"type_name": "Formula", "target_field": "name", "expression": "[n]"},
        "owner": {"type_name": "ID", "target_field": "owner", "source_expression": {"expression_string": "[o]"}},
        "account": {"type_name": "Lookup", "target_field": "account", "lookup_id": "acc", "lookup_field": "id"},
        "parent": {"type_name": "Lookup", "target_field": "parent", "lookup_id": "par", "lookup_field": "id"},
        "status": {"type_name": "Simple", "target_field": "status", "source_field": "s"},
        "elsewhere": {"type_name": "Lookup", "target_field": "elsewhere", "lookup_id": "oth", "lookup_field": "id"},
        "unbound": {"type_name": "Lookup", "target_field": "unbound", "lookup_id": "none", "lookup_field": "id"}}})");
  // A lookup on another connection shares a group; one without a lookup
  // neither refuses nor is refused.
  EXPECT_EQ(field_groups(*step->ordered_field_mappings),
            (Groups{{"name", "owner"}, {"account", "status", "elsewhere", "unbound"}, {"parent"}}));
  const auto empty = read_migrate_records(R"({"type_name": "Migrate Records", "identifier": "None"})");
  ASSERT_TRUE(empty->ordered_field_mappings && empty->ordered_mapping_variables);
  EXPECT_TRUE(empty->ordered_field_mappings->empty());
  EXPECT_TRUE(empty->ordered_mapping_variables->empty());
}

TEST_F(MappingOrder, ACycleLeavesTheStepLoadableAndInvalid) {
  const auto step = step_with({formula_variable("a", "b + 1"), formula_variable("b", "a + 1"),
                               formula_variable("c", "a"), formula_variable("d", "1")},
                              R"(, "field_mappings": {"x": {"type_name": "Formula", "target_field": "x", "expression": "d"}})");
  EXPECT_FALSE(step->ordered_mapping_variables);
  ASSERT_FALSE(step->invalid_reasons.empty());
  EXPECT_EQ(step->invalid_reasons.back(), "Circular dependency detected in mapping variables.");
  ASSERT_TRUE(step->ordered_field_mappings);
  EXPECT_EQ(field_groups(*step->ordered_field_mappings), (Groups{{"x"}}));
  // The error names the variable being placed, the first one stored.
  try {
    (void)step->get_mapping_variable_order();
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Circular dependency detected in mapping variable 'a': Circular dependency detected.");
  }
  EXPECT_FALSE(step->ordered_mapping_variables);  // a failed call stores nothing
  // A variable that uses its own name is a cycle, and counts as used.
  const auto self = step_with({formula_variable("s", "s + 1")});
  EXPECT_THROW((void)self->mapping_variable_mappings[0]->nested_dependencies(*self), ValueError);
  EXPECT_TRUE(self->mapping_variable_is_used("s"));
  EXPECT_FALSE(self->ordered_mapping_variables);
}

TEST_F(MappingOrder, KindlessVariablesComputeNothingAndShareAnyGroup) {
  // Stored without a kind (older files do so on purpose), the variable sits
  // in a group that the next variables try to join.
  const auto step = step_with({R"({"name": "old", "data_type": {"name": "string"}, "field_mapping": {"expression": "x"}})",
                               id_variable("id_var"), formula_variable("f", "1"), bare_variable("bare")});
  ASSERT_TRUE(step->ordered_mapping_variables);
  EXPECT_TRUE(step->invalid_reasons.empty());
  // "id_var" joins the kind-less member; "f" cannot join the ID mapping, and
  // the ID mapping refuses a variable without a mapping like any other.
  EXPECT_EQ(variable_groups(*step->ordered_mapping_variables), (Groups{{"f", "bare"}, {"old", "id_var"}}));
  EXPECT_TRUE(step->mapping_variable_mappings[0]->dependencies(*step).empty());
}

TEST_F(MappingOrder, WhetherAMappingVariableIsUsed) {
  const auto step = step_with({formula_variable("total", "[price] * qty"), formula_variable("qty", "[q]"),
                               formula_variable("self", "self"), bare_variable("unused"), bare_variable("spare")},
                              R"(, "field_mappings": {"x": {"type_name": "Formula", "target_field": "x", "expression": "total + unused_thing"},
                                                    "y": {"type_name": "Simple", "target_field": "y", "simple_mapping_type": "Variable", "variable": "spare"}})");
  EXPECT_TRUE(step->mapping_variable_is_used("qty"));    // by another variable
  EXPECT_TRUE(step->mapping_variable_is_used("total"));  // by a field mapping
  EXPECT_TRUE(step->temporary_variable_is_used("self"));
  EXPECT_TRUE(step->mapping_variable_is_used("spare"));
  EXPECT_FALSE(step->mapping_variable_is_used("unused"));
  // A word no mapping variable bears is never one, whatever formulas say.
  EXPECT_FALSE(step->mapping_variable_is_used("price"));
  EXPECT_FALSE(step->mapping_variable_is_used("unused_thing"));
}

}  // namespace
}  // namespace vx::test
