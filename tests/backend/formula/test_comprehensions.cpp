// List, tuple, dict and set comprehensions in both modes.
#include <gtest/gtest.h>

#include "backend/formula/calls.hpp"
#include "backend/formula/comprehensions.hpp"
#include "backend/formula/evaluation.hpp"
#include "backend/formula/function_files_library.hpp"
#include "formula_test_support.hpp"

namespace vx::formula {
namespace {

using testing::expand;
using testing::outcome;
using testing::validated;
using testing::variables;

// Checks comprehensions on three levels: whole formulas evaluated or validated through text
// tables, the lazy sequence that `evaluate_comprehension` returns, and the splitting of a part
// list into clauses. A table row passes its variables text through `variables`, runs the formula,
// and compares the resulting text with the expected text after `expand` has filled in `{e}`. The
// fixture installs the function library before each test and removes it afterwards, since
// comprehensions and calls such as `range` depend on that process-wide state.
const std::filesystem::path kFixtures = std::filesystem::path(VX_FIXTURES_DIR) / "formula_functions";

// One table row, used by both tables. For evaluation `expected` is the repr of the result or
// "!Kind: message"; for validation it is a type name, or "invalid" followed by key and message
// pairs in the order they are found.
struct Case {
  const char* formula;
  const char* vars;
  const char* expected;
};

class FormulaComprehensions : public ::testing::Test {
 protected:
  void SetUp() override {
    configure_function_folders(kFixtures / "otb", kFixtures / "custom");
    install_formula_functions();
  }
  // Leaves the process without the library again. The FormulaHooks test in test_evaluation.cpp
  // expects calls and comprehensions to be unavailable, so an installation left behind would break
  // it when both run in one process.
  void TearDown() override { remove_formula_functions(); }
};

// Later loops run inside earlier ones and may use their variables: in `[j for i in range(3) for j
// in range(i)]`, i = 0 adds nothing, i = 1 adds 0, and i = 2 adds 0 and 1, giving [0, 0, 1].
// Duplicate dict keys keep the last value, and duplicate set members collapse.
TEST_F(FormulaComprehensions, Evaluation) {
  // Rows with an empty `pairs` show that a bad variable name is reported even when there is no
  // item to unpack. The item length, in contrast, is checked per item, so it needs a row that has
  // one.
  const std::vector<Case> cases = {
      {"[x * 2 for x in items]", "{'items': [1, 2, 3]}", "[2, 4, 6]"},
      {"(x * 2 for x in items)", "{'items': [1, 2, 3]}", "(2, 4, 6)"},
      {"[i + j for i in range(2) for j in range(3)]", "", "[0, 1, 2, 1, 2, 3]"},
      {"[j for i in range(3) for j in range(i)]", "", "[0, 0, 1]"},
      {"[x for x in items if x > 1]", "{'items': [1, 2, 3]}", "[2, 3]"},
      {"[x for x in items if x]", "{'items': [0, '', [], None, 4]}", "[4]"},
      {"[a + b for a, b in pairs]", "{'pairs': [[1, 2], [3, 4]]}", "[3, 7]"},
      {"[a for a, b in pairs]", "{'pairs': [[1, 2, 3]]}", "!AssertionError: {e}expected 2 items but got 3."},
      {"[a for a,b in pairs]", "{'pairs': []}",
       "!ValueError: {e}temporary variable 'a,b' is not a valid variable name."},
      {"[a for a , b in pairs]", "{'pairs': []}", "!ValueError: {e}temporary variable '' is not a valid variable name."},
      {"[a for a, in pairs]", "{'pairs': [[1, 2]]}", "[[1, 2]]"},
      {"[x for x in [1, 2]]", "{'x': 5}", "[1, 2]"},
      {"[x for x in []]", "", "[]"},
      {"[x for x in n]", "{'n': None}", "!TypeError: 'NoneType' object is not iterable"},
      {"[c for c in 'ab']", "", "['a', 'b']"},
      {"[k for k in d]", "{'d': {'a': 1, 'b': 2}}", "['a', 'b']"},
      {"[[y * 2 for y in row] for row in rows]", "{'rows': [[1], [2, 3]]}", "[[2], [4, 6]]"},
      // One filter, whose text is "x > 0 if x < 5": not a formula.
      {"[x for x in items if x > 0 if x < 5]", "{'items': [1]}",
       "!ValueError: {e}could not parse parts ['0', 'if', 'x']."},
      {"[(a, b) for a in [1, 2] for b in ['x', 'y']]", "",
       "[(1, 'x'), (1, 'y'), (2, 'x'), (2, 'y')]"},
      {"[c for w in words for c in w]", "{'words': ['ab', 'c']}", "['a', 'b', 'c']"},
      {"[x for x in items]", "{'items': [1]}", "[1]"},
      // A comprehension written without brackets evaluates to its list.
      {"x * 2 for x in items", "{'items': [1, 2]}", "[2, 4]"},
      // No loop variable at all: each item must then have no elements.
      {"[x for in items]", "{'items': [1]}", "!TypeError: object of type 'int' has no len()"},
      {"[x for x in a for y]", "{'a': [1]}",
       "!ValueError: {e}invalid comprehension, missing 'in' keyword after 'for'."},
      // Dict and set comprehensions.
      {"{k: v for k, v in [['a', 1], ['a', 2]]}", "", "{'a': 2}"},
      {"{k: 1 for k in []}", "", "{}"},
      {"{x for x in []}", "", "set()"},
      {"{x for x in [1, 1, 2]}", "", "{1, 2}"},
      {"{c: 1 for c in 'ab'}", "", "{'a': 1, 'b': 1}"},
      {"{k: v for k, v in [[1, 2, 3]]}", "", "!ValueError: {e}expected 2 values to unpack, got 3."},
      {"{k: v for (k, v) in pairs}", "{'pairs': []}",
       "!ValueError: {e}invalid variable name '(k' in dict comprehension."},
      {"{x for (x) in pairs}", "{'pairs': []}", "!ValueError: {e}invalid variable name '(x)' in set comprehension."},
      {"{k for k items}", "", "!ValueError: {e}invalid set comprehension, missing 'in' keyword."},
      {"{k 1 for k in items}", "{'items': []}", "set()"},
      {"{k: v for k items}", "", "!ValueError: {e}invalid dict comprehension, missing 'in' keyword."},
      {"{a: 1 for a in items}", "{'a': 'mine', 'items': ['x']}", "{'x': 1}"},
      {"{k: k * 2 for k in items if k > 1}", "{'items': [1, 2, 3]}", "{2: 4, 3: 6}"},
      {"{}", "", "{}"},
      {"{ }", "", "{}"},
  };
  for (const auto& c : cases) {
    // An error is compared as text just like a value, so one failing row does not stop the rows
    // after it.
    EXPECT_EQ(outcome(c.formula, variables(c.vars)), expand(c.expected, c.formula)) << c.formula;
  }
}

TEST_F(FormulaComprehensions, LoopVariablesNeverLeak) {
  // Both calls get this same map. If the loop wrote its variable back, the second formula would
  // give 2, the last item, instead of 5.
  ValueMap vars = variables("{'x': 5, 'items': [1, 2]}");
  EXPECT_EQ(outcome("[x for x in items]", vars), "[1, 2]");
  EXPECT_EQ(outcome("x", vars), "5");
}

TEST_F(FormulaComprehensions, SequencesAreLazy) {
  // The evaluator is called directly here, so the test holds the interpreter lock itself for as
  // long as its Python-backed objects live.
  python::Gil gil;
  ValueMap vars;
  Scope scope(&vars, nullptr);
  Evaluation ev("[x for x items]", nullptr, false, nullptr);
  // The `in` is left out on purpose: the parts are malformed, yet building the sequence must
  // succeed.
  PartList parts{Part("x"), Part("for"), Part("x"), Part("items")};
  ExpressionResult r = evaluate_comprehension(ev, parts, scope);  // nothing parsed yet
  ASSERT_TRUE(r.sequence);
  ExpressionResult element;
  // The missing keyword is found when the first element is asked for, and `translate_errors` lets
  // it arrive as the C++ error type.
  EXPECT_THROW(python::translate_errors([&] { return r.sequence->next(element); }), vx::ValueError);
  EXPECT_FALSE(r.sequence->next(element));  // finished after its error
}

TEST_F(FormulaComprehensions, ParsingClauses) {
  python::Gil gil;
  Evaluation ev("f", nullptr, false, nullptr);
  // Builds the parts by hand, so the clause parser is tested apart from the splitting of formula
  // text.
  auto parts_of = [](std::initializer_list<const char*> texts) {
    PartList out;
    for (const char* t : texts) out.emplace_back(t);
    return out;
  };
  // Everything after the first `if` belongs to the condition, even a further `for`. That leaves
  // one loop clause and the seven parts x, >, 0, for, y, in, b.
  PartList p = parts_of({"x", "for", "x", "in", "a", "if", "x", ">", "0", "for", "y", "in", "b"});
  ComprehensionClauses c = parse_comprehension_clauses(ev, p);
  ASSERT_EQ(c.for_clauses.size(), 1u);
  ASSERT_TRUE(c.condition);
  EXPECT_EQ(c.condition->size(), 7u);  // x > 0 for y in b
  // Loop variables arrive with their commas attached. The commas are stripped, and the one after
  // `b` adds no empty third name.
  PartList q = parts_of({"a", "+", "b", "for", "a,", "b,", "in", "pairs"});
  ComprehensionClauses d = parse_comprehension_clauses(ev, q);
  EXPECT_EQ(d.target.size(), 3u);
  EXPECT_EQ(d.for_clauses[0].variables, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(d.condition);
}

// Validation reports the kind of result without checking the items: three values for two names
// still pass as "list" or "dict", though evaluating them raises an error. A generator in round
// brackets is reported as "list" although it evaluates to a tuple. A bad call inside a target or
// condition gives two findings, first the call's own and then one for the clause around it.
TEST_F(FormulaComprehensions, Validation) {
  const std::vector<Case> cases = {
      {"[x * 2 for x in [1, 2, 3]]", "", "list"},
      {"(x for x in [1, 2])", "", "list"},
      {"x * 2 for x in items", "{'items': [1]}", "list"},
      {"[a for a, b in pairs]", "{'pairs': [[1, 2, 3]]}", "list"},
      {"[x for x in a for y]", "{'a': [1]}",
       "invalid | formula-invalid-comprehension|{e}invalid comprehension, missing 'in' keyword after 'for'."},
      {"[a for a,b in pairs]", "{'pairs': []}",
       "invalid | formula-invalid-variable-name|{e}temporary variable 'a,b' is not a valid variable name."},
      {"[range('a') for x in xs]", "{'xs': [1]}",
       "invalid | formula-builtin-type-error|{e}argument 1 for function 'range' is of type 'str', expected 'int'. | "
       "formula-invalid-target|{e}target 'range('a')' is not valid."},
      {"[x for x in xs if range('a')]", "{'xs': [1]}",
       "invalid | formula-builtin-type-error|{e}argument 1 for function 'range' is of type 'str', expected 'int'. | "
       "formula-invalid-condition|{e}condition 'range('a')' is not valid."},
      {"[x for x in xs if x > 0]", "", "!ValueError: {e}could not parse value 'xs'."},
      {"[x for x in range('a')]", "",
       "invalid | formula-builtin-type-error|{e}argument 1 for function 'range' is of type 'str', expected 'int'."},
      {"{k: v for k, v in [[1, 2, 3]]}", "", "dict"},
      {"{x for x in [1, 1, 2]}", "", "set"},
      {"{k: v for (k, v) in pairs}", "{'pairs': []}",
       "invalid | formula-invalid-variable-name|{e}invalid variable name '(k' in dict comprehension."},
      {"{k: v for k items}", "",
       "invalid | formula-invalid-dict-comprehension|{e}invalid dict comprehension, missing 'in' keyword."},
      {"{k for k items}", "",
       "invalid | formula-invalid-set-comprehension|{e}invalid set comprehension, missing 'in' keyword."},
      {"{k: range('a') for k in [1]}", "",
       "invalid | formula-builtin-type-error|{e}argument 1 for function 'range' is of type 'str', expected 'int'."},
  };
  for (const auto& c : cases) {
    // `validated` returns findings as text, but a name that cannot be resolved, such as `xs`
    // without variables, still comes out as a raised error with a leading "!".
    EXPECT_EQ(validated(c.formula, variables(c.vars)), expand(c.expected, c.formula)) << c.formula;
  }
}

}  // namespace
}  // namespace vx::formula
