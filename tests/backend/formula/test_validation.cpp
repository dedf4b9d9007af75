// Validation mode: the types evaluation would give, the issues recorded with
// their keys, and faults that end validation as "formula-exception".
#include <gtest/gtest.h>

#include "backend/core/json.hpp"
#include "backend/formula/evaluation.hpp"
#include "formula_test_support.hpp"

namespace vx::formula {
namespace {

using testing::expand;
using testing::variables;

// The type name validation gives ("-" for no type, "invalid" for an
// invalid result), or "!Kind: message" when validation raises.
std::string validated_type(const std::string& formula, const ValueMap& vars, std::vector<FormulaIssue>& issues,
                           const FormulaRecord* record = nullptr) {
  python::Gil gil;
  try {
    // The evaluation runs in validation mode and appends to the caller's list, so anything
    // recorded before a throw is still there for the test to inspect.
    Scope scope(&vars, record);
    Evaluation evaluation(formula, record, true, &issues);
    // Python exceptions are turned into vx::Error here, which lets the single catch below report
    // both Python and C++ failures by kind.
    ExpressionResult r = python::translate_errors([&] { return evaluation.evaluate_recursive(formula, scope); });
    // Validity is tested before the type, because a result without a type can still be valid: "-"
    // means unknown, not wrong.
    if (!r.valid) return "invalid";
    if (!r.type) return "-";
    return r.type.attr("__name__").cast<std::string>();
  } catch (const vx::Error& e) {
    return std::string("!") + e.kind() + ": " + e.what();
  }
}

// `vars` is the text of a Python dict, or empty for no variables. The "{e}" in `type` and `issue`
// is filled in by expand from the formula.
struct Case {
  const char* formula;
  const char* vars;
  const char* type;   // see validated_type
  const char* issue;  // "<key>|<message>" of the single issue, or "" for none
};

// Each formula ends in one of three ways: a type or "-" with no issue, "invalid" with exactly one
// issue, or a raised error with no issue. The last group records nothing because validated_type
// calls the evaluation directly, without Expression::validate, which turns an error into an issue.
TEST(FormulaValidation, TypesAndIssues) {
  // Numeric types widen: int with float gives float, and a literal such as 2.5 counts as Decimal.
  // Operands that do not combine give "-" and no issue, as in 'a' + 1. A conditional whose
  // branches are int and Decimal gives Decimal, but "x or y" over int and float gives "-".
  const std::vector<Case> cases = {
      {"", "", "str", ""},
      {"  ", "", "str", ""},
      {"None", "", "NoneType", ""},
      {"1 + 2.5", "", "Decimal", ""},
      {"1 + 2", "", "int", ""},
      {"7 / 2", "", "int", ""},
      {"True + 1", "", "-", ""},
      {"'a' + 1", "", "-", ""},
      {"a == b", "{'a': 1, 'b': 2}", "bool", ""},
      {"not a", "{'a': 1}", "bool", ""},
      {"x in y", "{'x': 1, 'y': [1]}", "bool", ""},
      {"x or y", "{'x': 'a', 'y': 'b'}", "str", ""},
      {"x or y", "{'x': 1, 'y': 1.5}", "-", ""},
      {"-x", "{'x': 1.5}", "float", ""},
      {"x + y", "{'x': 1, 'y': 1.5}", "float", ""},
      {"x * y", "{'x': 1.5, 'y': Decimal('2')}", "Decimal", ""},
      {"x + y", "{'x': True, 'y': 1}", "-", ""},
      {"[n] + [n]", "{'n': None}", "list", ""},
      {"x", "{'x': None}", "-", ""},
      {"x", "{'x': 0}", "int", ""},
      {"x.attr", "{'x': 1}", "-", ""},
      {"'<x>'", "{'x': 5}", "str", ""},
      {"[1, 2, 3]", "", "list", ""},
      {"(1 + 2)", "", "tuple", ""},
      {"{}", "", "dict", ""},
      {"{1, 2}", "", "set", ""},
      {"items[0]", "{'items': [1]}", "-", ""},
      {"rows[0] + 1", "{'rows': [1]}", "-", ""},
      {"1 if c else 2", "{'c': 1}", "int", ""},
      {"1 if c else 2.5", "{'c': 1}", "Decimal", ""},
      {"1 if c else 'a'", "{'c': 1}", "-", ""},
      {"1 if c else x", "{'c': 1, 'x': None}", "-", ""},
      // A "-" after an operator is a sign, in validation as in evaluation.
      {"x * -1", "{'x': 1}", "int", ""},
      {"x / -2", "{'x': 1}", "int", ""},
      {"x % -3", "{'x': 1}", "int", ""},
      {"a == -1", "{'a': 1}", "bool", ""},
      {"a - b - c", "{'a': 1, 'b': 2, 'c': 3}", "int", ""},
      {"2 ** 3", "", "invalid", "formula-empty-part-list|{e}empty part list."},
      {"- - x", "{'x': 1}", "invalid", "formula-empty-part-list|{e}empty part list."},
      {"a else b if c", "{'a': 1, 'b': 2, 'c': 3}", "invalid", "formula-empty-part-list|{e}empty part list."},
      {"a = b", "{'a': 1, 'b': 1}", "invalid",
       "formula-unrecognised-operator|{e}unrecognised operator '='. Did you mean '==' for equality comparison?"},
      {"a is None", "{'a': 1}", "invalid", "formula-unrecognised-operator|{e}could not parse parts ['a', 'is', 'None']."},
      {"a - b", "{'a': 1}", "invalid", "formula-unrecognised-operator|{e}could not parse parts ['a', '-', 'b']."},
      // An abandoned minus attempt takes the issues it recorded with it.
      {"[2 ** 2] - b", "", "invalid", "formula-unrecognised-operator|{e}could not parse parts ['[2 ** 2]', '-', 'b']."},
      {"(a", "{'a': 1}", "invalid", "formula-unbalanced-brackets|{e}unbalanced brackets in '(a'."},
      {"{'a': 1, 2, 3}", "", "invalid", "formula-invalid-dict|{e}invalid dict literal, missing ':' in '2'."},
      {"{: 1}", "", "invalid", "formula-invalid-dict|{e}invalid dict literal, missing key before ':'."},
      {"{'a': }", "", "invalid", "formula-invalid-dict|{e}invalid dict literal, missing value after ':'."},
      {"undefined", "", "!ValueError: {e}could not parse value 'undefined'.", ""},
      {"1 if True else unknown_name", "", "!ValueError: {e}could not parse value 'unknown_name'.", ""},
      {"a is not None", "{'a': 1}", "!AssertionError: {e}list '['a', 'is', 'not', 'None']' could not be parsed.", ""},
      {"items[1:2:3:4]", "{'items': [1]}", "!AssertionError: {e}invalid slice '[1:2:3:4]'.", ""},
      {"x._y", "{'x': 1}", "!AttributeError: {e}attribute '_y' is not accessible.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.formula);
    // A new list for each case, since validation appends and a leftover issue would be counted
    // against the next formula.
    std::vector<FormulaIssue> issues;
    // The type is expanded as well, because a raised error puts its full message, with "{e}", in
    // that column.
    EXPECT_EQ(validated_type(c.formula, variables(c.vars), issues), expand(c.type, c.formula));
    const std::string issue = expand(c.issue, c.formula);
    if (issue.empty()) {
      // The streamed text is evaluated only when the expectation fails, that is when the list is
      // not empty, so front() is never called on an empty list.
      EXPECT_TRUE(issues.empty()) << issues.front().message;
      continue;
    }
    // An assertion rather than an expectation, because issues[0] is read next. A failure here ends
    // the whole test, and the remaining cases are not run.
    ASSERT_EQ(issues.size(), 1U) << (issues.empty() ? "" : issues.back().message);
    EXPECT_EQ(issues[0].key.value_or("") + "|" + issues[0].message, issue);
    EXPECT_EQ(issues[0].severity, projects::Severity::Error);
  }
}

// The inner expression is evaluated first, so its own issue comes first and the enclosing slice or
// index adds a second. Both messages name the whole formula; the slice is quoted with its
// brackets, the index without them.
TEST(FormulaValidation, IndexAndSliceIssuesFollowTheirPartsIssue) {
  std::vector<FormulaIssue> issues;
  EXPECT_EQ(validated_type("items[x ** 2:]", variables("{'items': [1], 'x': 1}"), issues), "invalid");
  ASSERT_EQ(issues.size(), 2U);
  EXPECT_EQ(issues[0].key, "formula-empty-part-list");
  EXPECT_EQ(issues[1].key, "formula-invalid-slice");
  EXPECT_EQ(issues[1].message, "Error evaluating expression 'items[x ** 2:]' - invalid slice '[x ** 2:]'.");
  // The helper appends to the list it is given, so without this the second call would leave four
  // issues instead of two.
  issues.clear();
  EXPECT_EQ(validated_type("items[x ** 2]", variables("{'items': [1], 'x': 1}"), issues), "invalid");
  ASSERT_EQ(issues.size(), 2U);
  EXPECT_EQ(issues[1].key, "formula-invalid-index");
  EXPECT_EQ(issues[1].message, "Error evaluating expression 'items[x ** 2]' - invalid index 'x ** 2'.");
}

// None is typed differently by where it comes from. A field or mapping variable holding None, or a
// declared field with no value, gives NoneType, while a passed variable holding None gives "-", no
// known type.
TEST(FormulaValidation, RecordFieldTypes) {
  PlainRecord record(variables("{'Name': 'Ann', 'n': None}"), {"Name", "Missing"}, variables("{'m': None}"));
  const ValueMap vars = variables("{'v': None}");
  for (auto [formula, type] : std::vector<std::pair<const char*, const char*>>{
           {"[Name]", "str"}, {"[Missing]", "NoneType"}, {"[n]", "NoneType"}, {"m", "NoneType"}, {"v", "-"}}) {
    std::vector<FormulaIssue> issues;
    EXPECT_EQ(validated_type(formula, vars, issues, &record), type) << formula;
  }
}

// Here the error is caught by validate: it returns false and stores the message under
// "formula-exception", where validated_type would report "!ValueError".
TEST(FormulaValidation, EntryRecordsExceptionsAndTheLengthLimit) {
  Expression e("undefined");
  EXPECT_FALSE(e.validate());
  ASSERT_EQ(e.validation_issues().size(), 1U);
  EXPECT_EQ(e.validation_issues()[0].key, "formula-exception");
  EXPECT_EQ(e.validation_issues()[0].message, "Error evaluating expression 'undefined' - could not parse value 'undefined'.");

  // A second validate starts from an empty list.
  e = Expression("1 + 2");
  EXPECT_TRUE(e.validate());
  EXPECT_TRUE(e.validation_issues().empty());

  // One space short of the limit, so that adding the "1" gives exactly the maximum length, which
  // is still accepted.
  std::string exactly(Expression::MAX_EXPRESSION_LENGTH - 1, ' ');
  exactly = "1" + exactly;
  Expression at_limit(exactly);
  EXPECT_TRUE(at_limit.validate());

  // Length counts characters, not bytes.
  std::string too_long;
  // Each character takes two bytes, so the text has 100001 characters in 200002 bytes. A count of
  // bytes would show up in the message checked below.
  for (std::size_t i = 0; i < Expression::MAX_EXPRESSION_LENGTH + 1; ++i) too_long += "\xC3\xA9";
  Expression over(too_long);
  EXPECT_FALSE(over.validate());
  ASSERT_EQ(over.validation_issues().size(), 1U);
  EXPECT_EQ(over.validation_issues()[0].key, "formula-too-long");
  EXPECT_EQ(over.validation_issues()[0].message, "Formula is too long (100001 characters; max 100000).");

  // Issues recorded before a failure stay.
  Expression mixed("[2 ** 2, undefined]");
  // The first list item records its issue and evaluation goes on to the second, which raises. The
  // exception is added after the issue already stored.
  EXPECT_FALSE(mixed.validate());
  ASSERT_EQ(mixed.validation_issues().size(), 2U);
  EXPECT_EQ(mixed.validation_issues()[0].key, "formula-empty-part-list");
  EXPECT_EQ(mixed.validation_issues()[1].key, "formula-exception");
}

TEST(FormulaValidation, StoredForm) {
  Expression e("2 ** 2");
  EXPECT_FALSE(e.validate());
  const std::string stored = json::dump(e.to_value());
  // The comparison is with exact text, so renaming, reordering or adding a stored key fails here.
  // Unset fields are written as null, not left out.
  EXPECT_EQ(stored,
            R"({"expression_string": "2 ** 2", "validation_issues": [{"severity": "error", "message": "Error )"
            R"(evaluating expression '2 ** 2' - empty part list.", "suggestion": null, "key": )"
            R"("formula-empty-part-list", "location": null, "external": false}]})");
  const Expression back = Expression::from_value(json::parse(stored));
  EXPECT_EQ(back.expression_string(), "2 ** 2");
  // Compares whole issues after a trip through JSON text, so the null fields must also come back
  // as unset.
  EXPECT_EQ(back.validation_issues(), e.validation_issues());
  // Unknown keys are ignored and a missing issue list reads as empty, but "expression_string" is
  // required and its absence raises.
  EXPECT_TRUE(Expression::from_value(json::parse(R"({"expression_string": "x", "other": 1})")).validation_issues().empty());
  EXPECT_THROW((void)Expression::from_value(json::parse(R"({"validation_issues": []})")), model::ModelValidationError);
}

}  // namespace
}  // namespace vx::formula
