// Evaluation mode: terms, literals, operators and their grouping, member
// chains and index lookups, with the errors the evaluator raises.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <thread>

#include "formula_test_support.hpp"

namespace vx::formula {
namespace {

using testing::expand;
using testing::outcome;
using testing::variables;

// Pins down what the evaluator returns or raises for terms, operators, lookups, conditionals and
// literals, and how an `Expression` behaves when it is reused, shared between threads or nested
// too deeply. Most tests are tables: `run_cases` builds the variables, evaluates the formula and
// compares the result's text with the expected one. The function library must not be installed
// while these tests run, because some rows expect calls and comprehensions to be refused. The
// nesting tests share `deep_formulas` and check both evaluation and validation.
struct Case {
  const char* formula;
  const char* vars;      // Python dict literal
  const char* expected;  // repr, or "!Kind: message" with {e} for the message prefix
};

// Each row gets a freshly built variable map, so no row can influence the next. The trace names
// the formula, since rows share one source line in a failure report.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.formula);
    EXPECT_EQ(outcome(c.formula, variables(c.vars)), expand(c.expected, c.formula));
  }
}

// Constants and numbers win over variables of the same name: `None` stays None even with a
// variable called None. Whole numbers become int, while a point or an exponent gives a Decimal
// that keeps its digits, so 1.50 is not shortened to 1.5. A text that is just one placeholder
// yields the value itself, so `'<x>'` with x = 5 gives the number 5, but `'n=<x>'` gives text. An
// unknown placeholder stays as written.
TEST(FormulaTerms, ConstantsNumbersAndTextLiterals) {
  run_cases({
      {"", "", "''"},
      {"   ", "", "''"},
      {"None", "", "None"},
      {"Null", "", "None"},
      {"True", "", "True"},
      {"False", "", "False"},
      {"null", "", "!ValueError: {e}could not parse value 'null'."},
      {"007", "", "7"},
      {"1_000", "", "1000"},
      {"+5", "", "5"},
      {"-5", "", "-5"},
      {"1.50", "", "Decimal('1.50')"},
      {"5.", "", "Decimal('5')"},
      {".5", "", "Decimal('0.5')"},
      {"1e3", "", "Decimal('1E+3')"},
      {"NaN", "", "Decimal('NaN')"},
      {"Inf", "", "Decimal('Infinity')"},
      {"None", "{'None': 1}", "None"},
      {"123", "{'123': 1}", "123"},
      {"inf", "{'inf': 1}", "Decimal('Infinity')"},
      {"'abc'", "", "'abc'"},
      {"\"abc\"", "", "'abc'"},
      {"'It\\'s'", "", "\"It's\""},
      {"'a\\nb\\d'", "", "'a\\nb\\\\d'"},
      {"'<x>'", "{'x': 5}", "5"},
      {"'n=<x>'", "{'x': 5}", "'n=5'"},
      {"'<y>'", "{'x': 5}", "'<y>'"},
      {"'<TRUE>'", "", "True"},
      {"'a<NONE>b'", "", "'ab'"},
      {"x", "{'x': [1, 2]}", "[1, 2]"},
      {"undefined_name", "", "!ValueError: {e}could not parse value 'undefined_name'."},
  });
}

TEST(FormulaTerms, RecordFieldsAndMappingVariables) {
  // The second argument lists field names and the third holds mapping variables. "Missing" is
  // listed but has no value, so it reads as None instead of raising an error. "First Name" can be
  // reached as `[First_Name]`, because an underscore may stand for the space.
  PlainRecord record(variables("{'Name': 'Ann', 'First Name': 'Bo', 'n': None}"), {"Name", "First Name", "Missing"},
                     variables("{'m': 7, 'x': 'mapped'}"));
  // Both names clash on purpose. `x` must come from the mapping variables, ahead of the caller's
  // value. `Name` must come from the caller when written as a placeholder, but from the record
  // when written in brackets.
  const ValueMap vars = variables("{'x': 'variable', 'Name': 'var-name'}");
  struct RecordCase {
    const char* formula;
    const char* expected;
  };
  // Blanks inside the brackets matter: `[Name]` is a field, while `[ Name ]` is a list holding the
  // variable.
  for (const auto& c : std::vector<RecordCase>{
           {"[Name]", "'Ann'"},
           {"[Missing]", "None"},
           {"[First_Name]", "'Bo'"},
           {"[ Name ]", "['var-name']"},
           {"[n]", "None"},
           {"m", "7"},
           {"x", "'mapped'"},
           {"'<Name>'", "'var-name'"},
           {"'<First Name>!'", "'Bo!'"},
           {"source['Name']", "'Ann'"},
           {"record_data['First Name']", "'Bo'"},
           {"[Name] + ' ' + [First_Name]", "'Ann Bo'"},
       }) {
    SCOPED_TRACE(c.formula);
    EXPECT_EQ(outcome(c.formula, vars, &record), c.expected);
  }
  // Without a record the brackets make a list of the term inside.
  EXPECT_EQ(outcome("[Name]", vars), "['var-name']");
  // The prefix is spelled out here because this check does not go through `expand`; it shows what
  // `{e}` stands for in the tables.
  EXPECT_EQ(outcome("[Name]", {}), "!ValueError: Error evaluating expression '[Name]' - could not parse value 'Name'.");
  // The caller's own "source" wins; "record_data" is still bound.
  const ValueMap own = variables("{'source': 'mine'}");
  // A record binds these two names for the formula, but a caller's variable of the same name must
  // not be overwritten by that.
  EXPECT_EQ(outcome("source", own, &record), "'mine'");
  EXPECT_EQ(outcome("record_data['Name']", own, &record), "'Ann'");
}

// The grouping differs from Python's in places, and these rows fix it. Division groups to the
// right: 8 / 4 / 2 is 8 / (4 / 2) = 4.0. `%` binds more loosely than `*`: 7 % 3 * 2 is 7 % 6 = 1.
// Comparisons do not chain: 1 < x < 10 with x = 5 is 1 < (5 < 10), which is 1 < True and so False.
// Subtraction still runs from the left: 10 - 3 - 2 is 5.
TEST(FormulaOperators, GroupingAndPrecedence) {
  // `and` and `or` return an operand and skip the right side once the left decides, which is why
  // `0 and f()` works although calls are unavailable here. None counts as nothing in a sum but not
  // in a subtraction. Variables can even replace operator words: with 'or' set to 'and', `a or b`
  // is evaluated as 0 and 2, giving 0.
  run_cases({
      {"8 / 4 / 2", "", "4.0"},
      {"7 % 3 * 2", "", "1"},
      {"10 - 3 - 2", "", "5"},
      {"2 + 3 * 4", "", "14"},
      {"2 * (3 + 4)", "", "14"},
      {"(1 + 2) * 3", "", "9"},
      {"a + b - c", "{'a': 1, 'b': 2, 'c': 3}", "0"},
      {"a - b + c", "{'a': 1, 'b': 2, 'c': 3}", "2"},
      {"1 < x < 10", "{'x': 5}", "False"},
      {"a == b == c", "{'a': False, 'b': 1, 'c': 2}", "True"},
      {"a < b == c", "{'a': 1, 'b': 2, 'c': True}", "True"},
      {"not a == b", "{'a': 1, 'b': 2}", "True"},
      {"not a and b", "{'a': 0, 'b': 'y'}", "'y'"},
      {"a or b and c", "{'a': 0, 'b': 1, 'c': 'z'}", "'z'"},
      {"x if c else y or z", "{'x': 1, 'c': 0, 'y': 0, 'z': 'z'}", "'z'"},
      {"-a * b", "{'a': 2, 'b': 3}", "-6"},
      {"a * -b", "{'a': 2, 'b': 3}", "-6"},
      {"x * -1", "{'x': 4}", "-4"},
      {"-x", "{'x': 4}", "-4"},
      {"- - x", "{'x': 4}", "!ValueError: {e}empty part list."},
      {"a - - b", "{'a': 5, 'b': 2}", "7"},
      {"a - - - b", "{'a': 5, 'b': 2}", "3"},
      {"a + -b", "{'a': 5, 'b': 2}", "3"},
      {"a - + b", "{'a': 5, 'b': 2}", "!ValueError: {e}could not parse parts ['a', '-']."},
      {"2 ** 3", "", "!ValueError: {e}empty part list."},
      {"7 // 2", "", "!ValueError: {e}empty part list."},
      {"a = b", "{'a': 1, 'b': 1}", "!ValueError: {e}unrecognised operator '='. Did you mean '==' for equality comparison?"},
      {"a is None", "{'a': 1}", "!ValueError: {e}could not parse parts ['a', 'is', 'None']."},
      {"a is not None", "{'a': 1}", "!AssertionError: {e}list '['a', 'is', 'not', 'None']' could not be parsed."},
      {"a == not b", "{'a': 1, 'b': 1}", "!AssertionError: {e}list '['a', '==', 'not', 'b']' could not be parsed."},
      {"a not in b and c not in d", "{'a': 1, 'b': [2], 'c': 3, 'd': [3]}", "False"},
      {"not x in y", "{'x': 1, 'y': [1]}", "False"},
      {"0 and f()", "", "0"},
      {"1 or f()", "", "1"},
      {"'' or 'x'", "", "'x'"},
      {"[] or None", "", "None"},
      {"x in None", "{'x': 1}", "False"},
      {"x in ''", "{'x': 'a'}", "False"},
      {"x not in None", "{'x': 1}", "True"},
      {"1 in 5", "", "!TypeError: argument of type 'int' is not iterable"},
      {"'b' in 'abc'", "", "True"},
      {"'a' in {'a': 1}", "", "True"},
      {"x in [1, 2]", "{'x': 2}", "True"},
      {"x in (1, 2)", "{'x': 2}", "!ValueError: {e}could not parse parts ['1,', '2']."},
      {"not (a and b)", "{'a': 1, 'b': 0}", "True"},
      {"None + 5", "", "5"},
      {"5 + None", "", "5"},
      {"None + None", "", "None"},
      {"None - 5", "", "!TypeError: unsupported operand type(s) for -: 'NoneType' and 'int'"},
      {"'a' + 'b'", "", "'ab'"},
      {"[1] + [2]", "", "[1, 2]"},
      {"{'a': 1, 'c': 0} + {'a': 2, 'b': 3}", "", "{'a': 2, 'c': 0, 'b': 3}"},
      {"1.5 + 1", "", "Decimal('2.5')"},
      {"0.1 + 0.2", "", "Decimal('0.3')"},
      {"1.0 / 3", "", "Decimal('0.3333333333333333333333333333')"},
      {"1 / 3", "", "0.3333333333333333"},
      {"1.5 + '2'", "", "Decimal('3.5')"},
      {"1 + '2'", "", "!TypeError: unsupported operand type(s) for +: 'int' and 'str'"},
      {"1.5 + True", "", "!InvalidOperation: [<class 'decimal.ConversionSyntax'>]"},
      {"x + 1.5", "{'x': 0.1}", "Decimal('1.6')"},
      {"7 / 0", "", "!ZeroDivisionError: division by zero"},
      {"7 % 0", "", "!ZeroDivisionError: integer modulo by zero"},
      {"7.0 / 0", "", "!DivisionByZero: [<class 'decimal.DivisionByZero'>]"},
      {"a - b", "{'a': 1}", "!ValueError: {e}could not parse parts ['a', '-', 'b']."},
      {"a + b", "{'a': 1}", "!ValueError: {e}could not parse value 'b'."},
      {"True + 1", "{'True': 5}", "6"},
      {"True", "{'True': 5}", "True"},
      {"a or b", "{'a': 0, 'b': 2, 'or': 'and'}", "0"},
      {"a or b", "{'a': 0, 'b': 2, 'or': 1}", "!ValueError: {e}could not parse parts ['a', '1', 'b']."},
      {"7 - 2 * 3 % 4", "", "5"},
  });
}

// Every split of a minus chain shares its sides with the others; each side
// that fails is tried once, so a long chain that no split can evaluate ends
// at once, with the same findings (it took 2^n tries: 22 terms, 30 s).
TEST(FormulaOperators, LongMinusChainsEndAtOnce) {
  // Two terms show the expected result on a small chain; the larger counts make repeated tries of
  // the same sides noticeable.
  for (int terms : {2, 22, 200}) {
    // `f` and `parts` grow together, so the expected message lists exactly the parts of the
    // formula. Two terms give `1-1-zz` and '1', '-', '1', '-', 'zz'.
    std::string f, parts;
    for (int i = 0; i < terms; ++i) {
      f += "1-";
      parts += "'1', '-', ";
    }
    f += "zz";
    parts += "'zz'";
    // The undefined `zz` at the end makes every split fail, which forces the evaluator through all
    // of them.
    SCOPED_TRACE(terms);
    // A parse that retried every split would not end for 200 terms.
    EXPECT_EQ(outcome(f, {}), expand("!ValueError: {e}could not parse parts [" + parts + "].", f));
    // Validation reports one finding however long the chain is, and it names the innermost failing
    // pair, not the whole chain.
    EXPECT_EQ(testing::validated(f, {}),
              expand("invalid | formula-unrecognised-operator|{e}could not parse parts ['1', '-', 'zz'].", f));
    // With `zz` defined the same text evaluates from left to right: for two terms 1 - 1 - 5 = -5,
    // for 22 terms 1 - 21 - 5 = -25.
    EXPECT_EQ(outcome(f, variables("{'zz': 5}")), std::to_string(1 - (terms - 1) - 5));
  }
}

// A doubled dot between names is skipped, but a leading or trailing dot is an error. Names that
// start with an underscore are refused by the evaluator before Python is asked, so their message
// carries the evaluator's prefix, while an unknown attribute gives Python's own message. A unary
// minus applies to the whole chain: `-x.real` with x = 3 is -3. Lookups can follow each other:
// `items[1:][0]` first takes [20, 30] and then 20.
TEST(FormulaOperators, MemberChainsAndIndexLookups) {
  run_cases({
      {"x.real", "{'x': 3}", "3"},
      {"x..real", "{'x': 3}", "3"},
      {".x", "{'x': 3}", "!AssertionError: {e}list '['.', 'x']' could not be parsed."},
      {"x.", "{'x': 3}", "!AssertionError: {e}list '['x', '.']' could not be parsed."},
      {"d.year", "{'d': date(2024, 5, 6)}", "2024"},
      {"x.nope", "{'x': 3}", "!AttributeError: 'int' object has no attribute 'nope'"},
      {"x.__class__", "{'x': 3}", "!AttributeError: {e}attribute '__class__' is not accessible."},
      {"x._private", "{'x': 3}", "!AttributeError: {e}attribute '_private' is not accessible."},
      {"-x.real", "{'x': 3}", "-3"},
      {"x.real + y.real", "{'x': 3, 'y': 4}", "7"},
      {"x[0] + 1", "{'x': [4]}", "5"},
      {"x [0] [1]", "{'x': [[1, 2]]}", "2"},
      {"x {1}", "{'x': 1}", "!ValueError: {e}could not parse parts ['x', '{1}']."},
      {"items[0]", "{'items': [10, 20, 30]}", "10"},
      {"items[-1]", "{'items': [10, 20, 30]}", "30"},
      {"items[3]", "{'items': [10, 20, 30]}", "!IndexError: list index out of range"},
      {"items[1:]", "{'items': [10, 20, 30]}", "[20, 30]"},
      {"items[::-1]", "{'items': [10, 20, 30]}", "[30, 20, 10]"},
      {"items[5:9]", "{'items': [10, 20, 30]}", "[]"},
      {"items[::0]", "{'items': [10, 20, 30]}", "!ValueError: slice step cannot be zero"},
      {"items[1:2:3:4]", "{'items': [10, 20, 30]}", "!AssertionError: {e}invalid slice '[1:2:3:4]'."},
      {"rows[0][2]", "{'rows': [[1, 2, 3]]}", "3"},
      {"items[1:][0]", "{'items': [10, 20, 30]}", "20"},
      {"d['a:b']", "{'d': {'a:b': 1}}", "!ValueError: {e}empty part list."},
      {"d[k]", "{'d': {'a:b': 1}, 'k': 'a:b'}", "1"},
      {"d['x']", "{'d': {}}", "!KeyError: 'x'"},
      {"'abc'[1]", "", "'b'"},
      {"{'a': 1}['a']", "", "1"},
      {"[1, 2][0]", "", "1"},
      {"n[0]", "{'n': 5}", "!TypeError: 'int' object is not subscriptable"},
  });
}

// The branch not taken is never evaluated, so `unknown_name` raises nothing when the condition is
// True. A chain nests in its else part: with c1 = 0 and c2 = 1, `a if c1 else b if c2 else d`
// moves on to the second condition and gives b = 2; with both 0 it gives d = 3.
TEST(FormulaConditionals, BranchesAndChains) {
  run_cases({
      {"1 if x else 2", "{'x': 5}", "1"},
      {"1 if x else 2", "{'x': 'a'}", "1"},
      {"1 if x else 2", "{'x': 0}", "2"},
      {"1 if x else 2", "{'x': None}", "2"},
      {"1 if x else 2", "{'x': ''}", "2"},
      {"1 if x else 2", "{'x': []}", "2"},
      {"1 if True else unknown_name", "", "1"},
      {"a + 1 if c else b", "{'a': 1, 'b': 0, 'c': 1}", "2"},
      {"a if c1 else b if c2 else d", "{'a': 1, 'b': 2, 'd': 3, 'c1': 0, 'c2': 0}", "3"},
      {"a if c1 else b if c2 else d", "{'a': 1, 'b': 2, 'd': 3, 'c1': 0, 'c2': 1}", "2"},
      {"a else b if c", "{'a': 1, 'b': 2, 'c': 3}", "!ValueError: {e}empty part list."},
  });
}

// A comma makes the tuple, not the brackets: `(1,)` is a tuple and `(1 + 2)` is 3. One trailing
// comma is dropped, while an empty place between two commas becomes ''. A colon makes a dict only
// outside quotes and inner brackets, so `{'x:y'}` and `{x[1:2]}` are sets. Brackets inside quotes
// do not count towards the balance.
TEST(FormulaLiterals, ListsTuplesDictsAndSets) {
  run_cases({
      {"[1, 2, 3]", "", "[1, 2, 3]"},
      {"[]", "", "[]"},
      {"[ ]", "", "[]"},
      {"()", "", "()"},
      {"(1,)", "", "(1,)"},
      {"[1, 2,]", "", "[1, 2]"},
      {"(1 + 2)", "", "3"},
      {"(1, 2)", "", "(1, 2)"},
      {"[1,,2]", "", "[1, '', 2]"},
      {"['a,b', 'c']", "", "['a,b', 'c']"},
      {"[[1, 2], [3]]", "", "[[1, 2], [3]]"},
      {"(a) + (b)", "{'a': 1, 'b': 2}", "3"},
      {"(1, 2) + (3, 4)", "", "!ValueError: {e}could not parse parts ['3,', '4']."},
      {"{}", "", "{}"},
      {"{ }", "", "{}"},
      {"{1, 2, 2}", "", "{1, 2}"},
      {"{'a': 1, 'a': 2}", "", "{'a': 2}"},
      {"{'a': 1,}", "", "{'a': 1}"},
      {"{'a': 1, 2}", "", "!ValueError: {e}invalid dict literal, missing ':' in '2'."},
      {"{: 1}", "", "!ValueError: {e}invalid dict literal, missing key before ':'."},
      {"{'a': }", "", "!ValueError: {e}invalid dict literal, missing value after ':'."},
      {"{'x:y'}", "", "{'x:y'}"},
      {"{x[1:2]}", "{'x': 'abc'}", "{'b'}"},
      {"{[1]}", "", "!TypeError: unhashable type: 'list'"},
      {"{a} + {b}", "{'a': 1, 'b': 2}", "!TypeError: unsupported operand type(s) for +: 'set' and 'set'"},
      {"[1, 2] + [3]", "", "[1, 2, 3]"},
      {"(a", "{'a': 1}", "!ValueError: {e}unbalanced brackets in '(a'."},
      {"((a)", "{'a': 1}", "!ValueError: {e}unbalanced brackets in '(a'."},
      {"a)", "{'a': 1}", "!ValueError: {e}could not parse value 'a)'."},
      {"'abc", "", "!ValueError: {e}empty part list."},
      {"a==b", "{'a': 1, 'b': 1}", "!ValueError: {e}could not parse value 'a==b'."},
      {"a ==b", "{'a': 1, 'b': 1}", "True"},
      {"a<b", "{'a': 1, 'b': 2}", "!ValueError: {e}could not parse value 'a<b'."},
      {"a\tb", "{'a': 1, 'b': 2}", "!ValueError: {e}could not parse value 'a\tb'."},
      {"a\n+\nb", "{'a': 1, 'b': 2}", "3"},
      {"f'x' + y", "{'y': 'z'}", "'xz'"},
      {"'a (b' + c", "{'c': ')'}", "'a (b)'"},
      {"1e-5 + x", "{'x': 1}", "!ValueError: {e}could not parse parts ['1e', '-', '5']."},
      {"myvar (x)", "{'myvar': 1, 'x': 2}", "!ValueError: {e}could not parse parts ['myvar', 'x']."},
  });
}

// These rows need a process in which the function library is not installed. For a method call the
// message names just the call, `upper()`, without the object it is called on.
TEST(FormulaHooks, CallsAndComprehensionsNeedTheFunctionLibrary) {
  run_cases({
      {"len(x)", "{'x': [1]}", "!NotImplementedError: {e}function and method calls are not available: 'len(x)'."},
      {"s.upper()", "{'s': 'a'}", "!NotImplementedError: {e}function and method calls are not available: 'upper()'."},
      {"[x for x in y]", "{'y': [1]}",
       "!NotImplementedError: {e}comprehensions are not available: ['x', 'for', 'x', 'in', 'y']."},
      {"{k: 1 for k in y}", "{'y': [1]}",
       "!NotImplementedError: {e}dict comprehensions are not available: '{k: 1 for k in y}'."},
  });
}

TEST(FormulaEntry, VariablesOfTheCallerStayUnchanged) {
  PlainRecord record(variables("{'a': 1}"));
  ValueMap vars = variables("{'x': 1}");
  Expression e("x + 1");
  // Evaluating with a record binds extra names such as `source`. The size check proves that they
  // do not end up in the caller's map.
  EXPECT_EQ(e.evaluate(&record, &vars), Value(2));
  EXPECT_EQ(vars.size(), 1U);
  // Record and variables may both be left out.
  EXPECT_EQ(Expression("").evaluate(), Value(""));
}

// One object evaluated from several threads, while each thread also brings
// formulas the shared analysis has not seen yet.
TEST(FormulaEntry, ThreadsShareTheTextAnalysis) {
  // Reads a field, a variable and a condition, so a mix-up between threads in any of them changes
  // the result.
  const Expression shared("[a] * 2 + b if b > 0 else 'none'");
  // Workers count mismatches here, and the single check follows once they have all finished.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the threads run; the other
    // captured objects outlive the threads through the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Record and variables belong to one pass, so the expression and its text analysis are
        // what the threads share.
        PlainRecord record(ValueMap{{Value("a"), Value(i)}});
        ValueMap vars{{Value("b"), Value(t)}};
        // For t = 0 the condition `b > 0` is false and the result is 'none'. For t = 3 and i = 10
        // it is 10 * 2 + 3 = 23.
        const Value expected = t > 0 ? Value(i * 2 + t) : Value("none");
        if (!(shared.evaluate(&record, &vars) == expected)) ++wrong;
        // Each thread has 50 texts of its own and passes over them six times in 300 rounds, so
        // first analyses and repeated uses overlap between threads. The sum t + k - t always comes
        // back to k = i % 50.
        const Expression fresh("b + " + std::to_string(i % 50) + " - " + std::to_string(t));
        if (!(fresh.evaluate(nullptr, &vars) == Value(t + i % 50 - t))) ++wrong;
      }
    });
  }
  // Joining comes before the count is read and before the objects captured by reference go away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// One text evaluated again and again, as over a chunk of records: what the
// text decides is kept, what the scope and the record decide is decided on
// each evaluation.
TEST(FormulaEntry, OneTextFollowsEachEvaluationsScopeAndRecord) {
  // The two records hold the same field with different types, so `[v] * 2` must be 4 for one and
  // 'abab' for the other.
  const PlainRecord number(variables("{'v': 2}"));
  const PlainRecord text(variables("{'v': 'ab'}"));
  struct Step {
    const char* formula;
    const char* vars;
    const PlainRecord* record;
    const char* expected;
  };
  // The order matters: steps with the same text follow each other with changed inputs, so a
  // decision wrongly kept from the step before shows up as a wrong result. A variable named like
  // the whole text wins over its parts, so `x - y` gives 9 where 'x - y' is defined. In the same
  // way a variable called '[v]' beats the record's field, giving 10 instead of 4.
  const std::vector<Step> steps = {
      {"a or b", "{'a': 0, 'b': 2}", nullptr, "2"},
      {"a or b", "{'a': 0, 'b': 2, 'or': 'and'}", nullptr, "0"},
      {"a or b", "{'a': 3, 'b': 2}", nullptr, "3"},
      {"x - y", "{'x': 5, 'y': 2}", nullptr, "3"},
      {"x - y", "{'x - y': 9, 'x': 1, 'y': 1}", nullptr, "9"},
      {"x - y", "{'x': 5}", nullptr, "!ValueError: {e}could not parse parts ['x', '-', 'y']."},
      {"n + 1", "{'n': 1}", nullptr, "2"},
      {"n + 1", "{'n + 1': 'whole'}", nullptr, "'whole'"},
      {"[v] * 2", "{}", &number, "4"},
      {"[v] * 2", "{}", &text, "'abab'"},
      {"[v] * 2", "{'v': 3}", nullptr, "[3, 3]"},
      {"[v] * 2", "{'[v]': 5}", &number, "10"},
  };
  for (const auto& step : steps) {
    // The formula alone would not identify a step, since several steps share it.
    SCOPED_TRACE(std::string(step.formula) + " with " + step.vars);
    EXPECT_EQ(outcome(step.formula, variables(step.vars), step.record), expand(step.expected, step.formula));
  }
}

// Formulas nested past the evaluator's limit, in every way a formula nests.
std::vector<std::string> deep_formulas() {
  std::string sum = "1";
  for (int i = 0; i < 3000; ++i) sum += " + 1";
  std::string minus = "x";
  for (int i = 0; i < 3000; ++i) minus += " - x";
  // The first five nest, through round brackets, a long sum, a minus chain, square brackets and
  // braces. The sixth repeats dots without nesting, and the callers recognise it by "real" and
  // skip it.
  return {std::string(3000, '(') + "1" + std::string(3000, ')'), sum, minus,
          std::string(3000, '[') + std::string(3000, ']'), std::string(3000, '{') + std::string(3000, '}'),
          "x" + std::string(3000, '.') + "real"};
}

// The expected text is written out in full because this message starts with "Failed to evaluate
// expression", not with the prefix that the tables write as `{e}`.
void expect_recursion_message(const std::string& formula) {
  EXPECT_EQ(outcome(formula, variables("{'x': 1}")),
            "!ValueError: Failed to evaluate expression '" + formula + "' - maximum recursion limit exceeded.");
  Expression e(formula);
  const ValueMap vars = variables("{'x': 1}");
  // Validation must not throw here: it returns false and records the problem as a single finding.
  EXPECT_FALSE(e.validate(nullptr, &vars));
  // Stops this helper when the count is wrong, so the next line does not read an element that may
  // not exist.
  ASSERT_EQ(e.validation_issues().size(), 1U);
  EXPECT_EQ(e.validation_issues()[0].key, "formula-exception");
}

TEST(FormulaEntry, DeepNestingGivesTheRecursionMessage) {
  for (const std::string& formula : deep_formulas()) {
    if (formula.find("real") != std::string::npos) continue;  // many dots make no nesting
    // Shortens the trace, as the formulas run to thousands of characters.
    SCOPED_TRACE(formula.substr(0, 20));
    expect_recursion_message(formula);
  }
}

// On a thread with a small stack the evaluation gives up with the same
// message before the stack runs out, whatever a level of nesting costs in
// this build.
TEST(FormulaEntry, DeepNestingOnASmallStack) {
  // Filled by the thread and read after the join, so it needs no lock.
  struct Outcome {
    std::vector<std::string> messages;
    std::size_t validated = 0;
  } outcome;
  // `std::thread` offers no way to choose a stack size, so the thread is created through pthread
  // attributes.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
#if defined(__SANITIZE_ADDRESS__)
  // Our frames grow under AddressSanitizer while the interpreter's own
  // parser, which recurses first, keeps its depth: give both more room.
  pthread_attr_setstacksize(&attr, 4 * 1024 * 1024);
#else
  pthread_attr_setstacksize(&attr, 1024 * 1024);
#endif
  pthread_t thread;
  // The lambda captures nothing, which lets it convert to the plain function pointer that
  // `pthread_create` takes. The results travel through the `void*` argument instead.
  auto body = [](void* out) -> void* {
    auto& o = *static_cast<Outcome*>(out);
    const ValueMap vars = variables("{'x': 1}");
    for (const std::string& formula : deep_formulas()) {
      if (formula.find("real") != std::string::npos) continue;  // many dots make no nesting
      try {
        (void)Expression(formula).evaluate(nullptr, &vars);
        // A formula that unexpectedly succeeds leaves this text, which then fails the message
        // comparison below.
        o.messages.emplace_back("evaluated");
      } catch (const vx::Error& e) {
        const std::string text = e.what();
        // Keeps the reason after the last " - ". Searching from the end is necessary because the
        // minus chain contains the same separator many times inside the quoted formula.
        o.messages.push_back(text.substr(text.rfind(" - ") + 3));
      }
      Expression e(formula);
      // The size is tested before element 0 is read, and a formula counts when all three
      // conditions hold.
      if (!e.validate(nullptr, &vars) && e.validation_issues().size() == 1 && e.validation_issues()[0].key == "formula-exception")
        ++o.validated;
    }
    return nullptr;
  };
  // Must stop the test on failure, because joining a thread that was never created is undefined.
  ASSERT_EQ(pthread_create(&thread, &attr, body, &outcome), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  // Six formulas minus the skipped one with dots leave five. Without this check an empty list
  // would pass the loop below unnoticed.
  ASSERT_EQ(outcome.messages.size(), 5U);
  for (const auto& m : outcome.messages) EXPECT_EQ(m, "maximum recursion limit exceeded.");
  EXPECT_EQ(outcome.validated, 5U);
}

}  // namespace
}  // namespace vx::formula
