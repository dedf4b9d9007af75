// Function and method calls in both modes: argument cutting, lookup order
// (methods, function files, safe built-ins), keyword arguments, close-match
// suggestions, _context, and the validation checks.
#include <gtest/gtest.h>

#include "backend/formula/calls.hpp"
#include "backend/formula/evaluation.hpp"
#include "backend/formula/function_files_library.hpp"
#include "formula_test_support.hpp"

namespace vx::formula {
namespace {

using testing::expand;
using testing::outcome;
using testing::validated;
using testing::variables;

// Runs formulas that consist of calls, once for their value and once for their type and issues,
// with functions loaded from fixture folders. outcome() and validated() turn each result into a
// string, and expand() replaces "{e}" with the prefix that quotes the formula, so rows compare
// exactly. The fixture installs the functions before a test and removes them afterwards. The
// FormulaCallPieces tests need none of that and call the matching and argument-cutting helpers
// directly.
const std::filesystem::path kFixtures = std::filesystem::path(VX_FIXTURES_DIR) / "formula_functions";

void install_with_fixtures() {
  // The folders are set before the install call, so the functions are installed with the fixtures
  // already chosen.
  configure_function_folders(kFixtures / "otb", kFixtures / "custom");
  install_formula_functions();
}

struct Case {
  const char* formula;
  const char* vars;
  const char* expected;  // "{e}" stands for the message prefix
};

// Installing and removing around each test keeps the fixture functions, among them a len that
// shadows the built-in one, out of tests that do not use this class.
class FormulaCalls : public ::testing::Test {
 protected:
  void SetUp() override { install_with_fixtures(); }
  void TearDown() override { remove_formula_functions(); }
};

TEST_F(FormulaCalls, Evaluation) {
  // A decimal literal is a Decimal, so round(1.2345, 2) gives Decimal('1.23'), while the float
  // variable x gives 1.23. Rounding 2.25 to one digit is an exact tie and goes to the even 2.2. An
  // "=" makes a keyword argument only at the top level of an argument: "x == 1", "a >= 1" and
  // quoted text stay positional. A function file wins over a built-in, so len returns 'shadowed'.
  // greet takes its salutation from the caller's variables and uses 'Hi' when there is none.
  const std::vector<Case> cases = {
      // Built-ins, literals as arguments, keyword arguments.
      {"round(x, 2)", "{'x': 1.2345}", "1.23"},
      {"round(1.2345, 2)", "", "Decimal('1.23')"},
      {"round(number=x, ndigits=1)", "{'x': 2.25}", "2.2"},
      {"max(1, 2)", "", "2"},
      {"next([10, 20])", "", "10"},
      {"sum([1, 2],)", "", "3"},
      {"dict()", "", "{}"},
      {"dict( )", "", "{}"},
      {"abs( )", "", "!TypeError: abs() takes exactly one argument (0 given)"},
      {"str(x == 1)", "{'x': 1}", "'True'"},
      {"str(a >= 1)", "{'a': 2}", "'True'"},
      {"str('a=b, c')", "", "'a=b, c'"},
      {"str('it\\'s')", "", "\"it's\""},
      {"len(str(x))", "{'x': 12}", "'shadowed'"},
      {"sum([x * 2 for x in items])", "{'items': [1, 2, 3]}", "12"},
      {"datetime(year=2024, month=1, day=2).day", "", "2"},
      // Function files: keywords, defaults, the caller's variables as _context.
      {"add_vat(100)", "", "120.0"},
      {"add_vat(100, rate = 0.5)", "", "Decimal('150.0')"},
      {"greet('Ann')", "{'salutation': 'Dear'}", "'Dear Ann'"},
      {"greet(name='Bo')", "", "'Hi Bo'"},
      {"len('abc')", "", "'shadowed'"},
      {"add_vat('x')", "", "!TypeError: can't multiply sequence by non-int of type 'float'"},
      {"broken()", "", "!ValueError: {e}function 'broken' has errors: ['Importing subprocess is not allowed.']"},
      // Methods.
      {"'abc'.upper()", "", "'ABC'"},
      {"'a,b'.split(',')", "", "['a', 'b']"},
      {"'abc'.nope()", "", "!AssertionError: {e}object 'abc' does not have function 'nope'."},
      {"'abc'.__len__()", "", "!AttributeError: {e}attribute '__len__' is not accessible."},
      // Names that are not there, and names that are not for formulas.
      {"grete('x')", "", "!ValueError: {e}function 'grete' not found. Did you mean: greet?"},
      {"nosuch(1)", "", "!ValueError: {e}function 'nosuch' not found."},
      {"open('x')", "", "!ValueError: {e}function 'open' is not available in formulas."},
      // Cutting the arguments.
      {"abs(a=1, a=2)", "", "!AssertionError: {e}duplicate keyword argument 'a'."},
      {"abs(a=1, 2)", "", "!AssertionError: {e}cannot have positional arguments (2) after keyword arguments (a)."},
      {"abs(a=1, 2, 3)", "",
       "!AssertionError: {e}cannot have positional arguments after keyword arguments in function 'abs'."},
      // The same argument text under another name: its own name in the message.
      {"max(a=1, 2, 3)", "",
       "!AssertionError: {e}cannot have positional arguments after keyword arguments in function 'max'."},
      {"max(1.2345, 2)", "", "2"},
      {"abs(x, a=1, y)", "{'x': 1, 'y': 2}",
       "!AssertionError: {e}cannot have positional arguments (x, y) after keyword arguments (a)."},
      {"abs(a=1,)", "", "!AssertionError: {e}cannot have positional arguments () after keyword arguments (a)."},
      {"abs(a=)", "", "!ValueError: {e}keyword argument 'a' has no value."},
      {"abs(a=, b=1)", "", "!ValueError: {e}keyword argument 'a' has no value."},
  };
  for (const auto& c : cases) {
    // The prefix quotes the formula being run, so expand() gets the same text that was evaluated.
    // An empty variables string gives an empty map.
    EXPECT_EQ(outcome(c.formula, variables(c.vars)), expand(c.expected, c.formula)) << c.formula;
  }
}

TEST_F(FormulaCalls, Validation) {
  // Validation is stricter than evaluation in places: add_vat(1) is refused because an int is not
  // the declared float, though add_vat(100) evaluates. An argument of unknown type, such as an x
  // that is None, turns the built-in checks off, so range(x, True) passes. An issue in an inner
  // call makes the outer one invalid and is listed once, as str(range(True)) shows, with the
  // prefix quoting the whole formula. Some faults are recorded as issues, like the empty keyword
  // value, and others still raise, like the duplicate keyword.
  const std::vector<Case> cases = {
      {"str(1)", "", "str"},
      {"'abc'.upper()", "", "str"},
      {"round(1.5)", "", "-"},
      // The user's len has no annotations; its return type comes from the
      // built-in len of the stub.
      {"len('x')", "", "int"},
      {"greet(name='x')", "", "-"},
      {"x.anything()", "{'x': None}", "-"},
      {"x.anything(1)", "{'x': object()}", "-"},
      {"dict()", "", "dict"},
      {"dict( )", "", "dict"},
      {"'abc'.uper()", "",
       "invalid | formula-invalid-method|{e}object of type 'str' does not have method 'uper'. Did you mean: upper, "
       "isupper?"},
      {"'abc'.__len__()", "", "!AttributeError: {e}attribute '__len__' is not accessible."},
      {"range(True)", "",
       "invalid | formula-builtin-type-error|{e}argument 1 for function 'range' is of type 'bool', expected 'int'. "
       "Note: bool is not a valid argument for range()."},
      {"range(x, True)", "{'x': None}", "range"},
      {"sorted(5)", "",
       "invalid | formula-builtin-type-error|{e}argument 'iterable' for function 'sorted' is of type 'int', expected "
       "an iterable (list, tuple, etc.)."},
      {"sorted(iterable=5)", "", "-"},
      {"chr(True)", "", "str"},
      {"add_vat(1)", "",
       "invalid | formula-type-mismatch|{e}argument 'amount' for function 'add_vat' is of type 'int', expected "
       "'float'."},
      {"add_vat(x, rate=x)", "{'x': 1.5}", "float"},
      {"add_vat(x, amount=1)", "{'x': 1.5}", "float"},
      {"add_vat(100.0, rat=1)", "",
       "invalid | formula-invalid-kwarg|{e}keyword argument 'rat' is not a valid argument for function 'add_vat'. "
       "Valid parameters: amount, rate. Did you mean: rate?"},
      {"'a,b'.split(sep=',')", "",
       "invalid | formula-invalid-kwarg|{e}keyword argument 'sep' is not a valid argument for function 'split'."},
      {"datetime(year=2024, month=1, day=1)", "", "datetime"},
      {"datetime(year='2024', month=1, day=1)", "", "datetime"},
      {"abs(a=)", "", "invalid | formula-empty-kwarg|{e}keyword argument 'a' has no value."},
      {"abs(a=1, a=2)", "", "!AssertionError: {e}duplicate keyword argument 'a'."},
      {"broken()", "", "!ValueError: {e}function 'broken' has errors: ['Importing subprocess is not allowed.']"},
      {"nosuch(1)", "", "!ValueError: {e}function 'nosuch' not found."},
      {"str(range(True))", "",
       "invalid | formula-builtin-type-error|{e}argument 1 for function 'range' is of type 'bool', expected 'int'. "
       "Note: bool is not a valid argument for range()."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validated(c.formula, variables(c.vars)), expand(c.expected, c.formula)) << c.formula;
  }
}

// The typing stub declares pow's exponent a complex number; every number
// Python takes there (an int, a decimal literal) validates, and a call
// Python refuses does not.
TEST_F(FormulaCalls, PowValidatesWithTheNumbersPythonTakes) {
  for (const char* formula : {"pow(2, 3)", "pow(2.5, 2)", "pow(2, 0.5)", "pow(True, 2)", "pow(x, 2)", "pow(2, exp=3)"}) {
    Expression e(formula);
    // The same variables go to each formula, although only "pow(x, 2)" reads x.
    const ValueMap vars = variables("{'x': 4}");
    EXPECT_TRUE(e.validate(nullptr, &vars)) << formula;
    // front() on an empty list is not reached when the check passes, because the streamed message
    // is evaluated only on failure.
    EXPECT_TRUE(e.validation_issues().empty()) << formula << ": " << e.validation_issues().front().message;
  }
  Expression refused("pow(2, 'a')");
  EXPECT_FALSE(refused.validate());
  // An ASSERT, since the next line indexes the first issue and must not run on an empty list.
  ASSERT_EQ(refused.validation_issues().size(), 1u);
  EXPECT_EQ(refused.validation_issues()[0].message,
            expand("{e}argument 'exp' for function 'pow' is of type 'str', expected 'complex'.", "pow(2, 'a')"));
}

TEST_F(FormulaCalls, ValidateRecordsExceptionsAsOneIssue) {
  // The evaluator itself raises a ValueError for this formula, as the table in Validation shows.
  // validate() turns it into a false result and one issue that keeps the message but not the error
  // kind.
  Expression e("nosuch(1)");
  EXPECT_FALSE(e.validate());
  ASSERT_EQ(e.validation_issues().size(), 1u);
  EXPECT_EQ(e.validation_issues()[0].key, "formula-exception");
  EXPECT_EQ(e.validation_issues()[0].message, "Error evaluating expression 'nosuch(1)' - function 'nosuch' not found.");
}

TEST(FormulaCallPieces, CloseMatchesFollowDifflib) {
  // The ratio is twice the matched characters over the total length. "abcd" and "bcde" share
  // "bcd", which gives 2 * 3 / 8 = 0.75; "greet" and "grete" match "gre" and one more letter,
  // giving 2 * 4 / 10 = 0.8. Two empty texts count as identical.
  EXPECT_DOUBLE_EQ(similarity_ratio("", ""), 1.0);
  EXPECT_DOUBLE_EQ(similarity_ratio("abcd", "bcde"), 0.75);
  EXPECT_DOUBLE_EQ(similarity_ratio("greet", "grete"), 0.8);
  // Most similar first; equal ratios by the greater text first.
  EXPECT_EQ(get_close_matches("ab", {"abx", "aby", "zzz", "ab"}, 3, 0.6),
            (std::vector<std::string>{"ab", "aby", "abx"}));
  // The limit applies after sorting, so the tie rule also decides which of the two equals
  // survives.
  EXPECT_EQ(get_close_matches("ab", {"abx", "aby"}, 1, 0.6), (std::vector<std::string>{"aby"}));
  EXPECT_TRUE(get_close_matches("q", {"abc"}, 3, 0.6).empty());
}

TEST(FormulaCallPieces, CuttingArguments) {
  python::Gil gil;
  std::vector<FormulaIssue> issues;
  // Built with validation off and no issue list, unlike the one in validated(). The pieces cut
  // below come from the text passed to split_call_arguments, not from this formula.
  Evaluation ev("f(...)", nullptr, false, nullptr);
  struct Cut {
    const char* text;
    std::vector<std::string> args;
    std::vector<std::string> keys;
  };
  // A trailing comma adds no argument, but an empty place between two commas is kept as an empty
  // string. Commas and "=" inside quotes, brackets or a nested call do not cut, so "g(a=1)" stays
  // one positional argument. Blank text gives no arguments at all.
  const std::vector<Cut> cuts = {
      {"1,", {"1"}, {}},
      {"1,,2", {"1", "", "2"}, {}},
      {"g(a=1)", {"g(a=1)"}, {}},
      {"a != b", {"a != b"}, {}},
      {"'it\\'s', \"x,y\"", {"'it\\'s'", "\"x,y\""}, {}},
      {"a = 1 , b=[1, 2]", {}, {"a", "b"}},
      {" ", {}, {}},
  };
  for (const auto& c : cuts) {
    CallArguments out = split_call_arguments(ev, c.text, "f");
    EXPECT_EQ(out.args, c.args) << c.text;
    std::vector<std::string> keys;
    // Only the names are collected, in the order written, so a row checks which pieces were taken
    // as keywords.
    for (const auto& kv : out.kwargs) keys.push_back(kv.first);
    EXPECT_EQ(keys, c.keys) << c.text;
  }
  // Blanks around the name and the value are trimmed: "a = 1 " yields exactly "1".
  EXPECT_EQ(split_call_arguments(ev, "a = 1 ", "f").kwargs[0].second, "1");
}

}  // namespace
}  // namespace vx::formula
