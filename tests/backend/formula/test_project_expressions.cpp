// The evaluator behind projects::make_expression, over data-model records.
#include <gtest/gtest.h>

#include "backend/data_model/field_types.hpp"
#include "backend/data_model/record.hpp"
#include "backend/formula/formula_expressions.hpp"
#include "backend/projects/expression.hpp"
#include "backend/projects/variables.hpp"

namespace vx::formula {
namespace {

// The table declares "Notes" but the data never sets it, so "[Notes]" reads a declared field with
// no entry. "bonus" is a mapping variable and not a field.
RecordPtr customer_record() {
  auto t = std::make_shared<Table>("Customers");
  for (const char* n : {"First Name", "Age", "Notes"}) {
    auto f = FieldTypes::kind(FieldKindId::String).make();
    f->name = n;
    t->fields.set(n, std::move(f));
  }
  RecordInit init;
  init.table = t;
  init.data.set("First Name", Value("Ann"));
  init.data.set("Age", Value(41));
  init.mapping_variables.set(Value("bonus"), Value(2));
  return Record::make(std::move(init));
}

class ProjectExpressions : public ::testing::Test {
 protected:
  void SetUp() override { install_formula_expressions(); }
  // The factory outlives a single test, so it is cleared here and the next test does not start
  // with this one's evaluator still installed.
  void TearDown() override { projects::install_expression_factory(nullptr); }
};

TEST_F(ProjectExpressions, EvaluateOverRecordsAndVariables) {
  const RecordPtr record = customer_record();
  ValueMap vars;
  vars.set(Value("rate"), Value(10));
  struct Case {
    const char* formula;
    Value expected;
  };
  // The first case draws on all three sources: field 41, passed variable 10 and mapping variable 2
  // give 53. "[First_Name]" has to reach the field spelled with a space.
  for (const auto& c : std::vector<Case>{{"[Age] + rate + bonus", Value(53)},
                                         {"[First_Name] + '!'", Value("Ann!")},
                                         {"'<First Name> is <Age>'", Value("Ann is 41")},
                                         {"[Notes]", Value()},
                                         {"source['Age'] * 2", Value(82)}}) {
    EXPECT_EQ(projects::make_expression(c.formula)->evaluate(record.get(), &vars), c.expected) << c.formula;
  }
  // A null record is accepted when the formula needs only variables: 10 * 2 gives 20.
  EXPECT_EQ(projects::make_expression("rate * 2")->evaluate(nullptr, &vars), Value(20));
}

TEST_F(ProjectExpressions, UsesVariablesByWholeWord) {
  auto named = [](const char* name) {
    projects::VariableInit init;
    init.name = name;
    init.data_type = projects::variable_type("integer");
    return projects::Variable::make(std::move(init));
  };
  auto rate = named("rate");
  auto other = named("rat");
  // "rat" begins both names in the formula and "rate" begins "rate_2", so matching by substring
  // would also return `other`.
  auto used = projects::make_expression("rate_2 * 3 + rate")->uses_variables({rate, other});
  ASSERT_EQ(used.size(), 1U);
  EXPECT_EQ(used.items()[0]->name, "rate");
}

}  // namespace
}  // namespace vx::formula
