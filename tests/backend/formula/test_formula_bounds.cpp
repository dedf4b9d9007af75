// The bounds a process may set on the formulas it evaluates: integers,
// texts, lists and ranges past their bound and evaluations past their time
// end with a finding that names the bound, the interpreter is free at once
// afterwards, what stays within the bounds evaluates as Python has it, and a
// process that sets no bounds evaluates anything.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "backend/formula/bounds.hpp"
#include "backend/formula/calls.hpp"
#include "backend/formula/function_files_library.hpp"
#include "formula_test_support.hpp"
#include "support/temp_dir.hpp"

namespace vx::formula {
namespace {

namespace fs = std::filesystem;
using testing::expand;
using testing::outcome;

constexpr const char* kServer = "a formula evaluated by the server";

class FormulaBounds_ : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "otb");
    fs::create_directories(dir_.path() / "custom");
    // A function file that never returns, unless its caller stops it.
    std::ofstream(dir_.path() / "custom" / "spin.py") << "def spin():\n    n = 0\n    while True:\n        n += 1\n";
    std::ofstream(dir_.path() / "custom" / "stubborn.py")
        << "def stubborn():\n    while True:\n        try:\n            while True:\n                pass\n"
           "        except BaseException:\n            pass\n";
    configure_function_folders(dir_.path() / "otb", dir_.path() / "custom");
    install_formula_functions();
  }
  void TearDown() override {
    unbound_formulas();
    remove_formula_functions();
  }

  vx::test::TempDir dir_;
};

std::string past(const std::string& finding) { return "!ValueError: {e}" + finding; }

TEST_F(FormulaBounds_, ValuesPastTheirBoundEndWithTheBoundNamed) {
  bound_formulas();
  struct Case {
    const char* formula;
    std::string expected;  // "{e}" stands for the message prefix
  };
  const std::string digits = std::string(" digits, more than the 1000000 digits ") + kServer + " may make.";
  const std::string bytes = std::string(" bytes, more than the 100000000 bytes one value of ") + kServer + " may hold.";
  const std::vector<Case> cases = {
      {"pow(10, pow(10, 9))", past("pow(10, 1000000000) would make an integer of about 1000000001" + digits)},
      {"pow(base=10, exp=1000000)", past("pow(10, 1000000) would make an integer of about 1000001" + digits)},
      {"pow(2, 10000000000)", past("pow(2, 10000000000) would make an integer of about 3010299957" + digits)},
      {"'a' * 4000000000",
       past("repeating a text of 1 characters 4000000000 times would make 4000000000" + bytes)},
      {"20000000000 * 'ab'",
       past("repeating a text of 2 characters 20000000000 times would make 40000000000" + bytes)},
      {"[0, 1] * 6000000",
       past(std::string("repeating a list of 2 items 6000000 times would make 12000000 items, more than the 10000000 "
                        "items one list or tuple of ") + kServer + " may hold.")},
      {"range(1000000000000)",
       past(std::string("the range would hold 1000000000000 items, more than the 10000000 items one range, list or "
                        "tuple of ") + kServer + " may hold.")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.formula, {}), expand(c.expected, c.formula)) << c.formula;
  }
  // The interpreter is free again at once.
  EXPECT_EQ(outcome("1 + 1", {}), "2");
}

TEST_F(FormulaBounds_, ProductsAndBlocksPastTheBoundNameIt) {
  bound_formulas();
  struct Case {
    const char* formula;
    std::string part;  // a piece of the finding
  };
  const std::vector<Case> cases = {
      // Each factor stays within the bound; their product would not.
      {"pow(10, 600000) * pow(10, 600000)",
       std::string("digits, more than the 1000000 digits ") + kServer + " may make."},
      // A method that makes one large text asks for one large block.
      {"'ab'.ljust(300000000)",
       std::string("bytes of memory at once, more than the 100000000 bytes one value of ") + kServer + " may hold."},
      {"'%0300000000d' % 1", "bytes of memory at once, more than the 100000000 bytes"},
  };
  for (const auto& c : cases) {
    const std::string got = outcome(c.formula, {});
    EXPECT_TRUE(got.starts_with(expand("!ValueError: {e}", c.formula))) << c.formula << ": " << got;
    EXPECT_NE(got.find(c.part), std::string::npos) << c.formula << ": " << got;
  }
  EXPECT_EQ(outcome("len('x' * 1000)", {}), "1000");
}

TEST_F(FormulaBounds_, EvaluationsPastTheirTimeEndWithTheTimeNamed) {
  bound_formulas({.max_time = std::chrono::milliseconds(300)});
  const std::string finding = std::string("it ran longer than the 300 ms ") + kServer + " may take.";
  for (const char* formula : {"sum([1 for x in range(9000000)])", "spin()", "stubborn()"}) {
    EXPECT_EQ(outcome(formula, {}), expand(past(finding), formula)) << formula;
    EXPECT_EQ(outcome("1 + 1", {}), "2") << formula;
  }
}

TEST_F(FormulaBounds_, WithinTheBoundsValuesAreAsPythonHasThem) {
  bound_formulas();
  struct Case {
    const char* formula;
    const char* expected;
  };
  // Expected values as python3 prints them.
  const std::vector<Case> cases = {
      {"pow(2, 10)", "1024"},
      {"pow(3, 4, 5)", "1"},
      {"pow(2, -1)", "0.5"},
      {"pow(1, 10000000000)", "1"},
      {"pow(-1, 10000000001)", "-1"},
      {"pow(0, 10000000000)", "0"},
      {"pow(2.0, 3)", "Decimal('8.000')"},
      {"pow(7, 10000000000, 13)", "9"},
      {"len(str(pow(10, 4000)))", "4001"},
      {"'ab' * 3", "'ababab'"},
      {"[1] * 3", "[1, 1, 1]"},
      {"3 * 'x'", "'xxx'"},
      {"'ab' * -2", "''"},
      {"len(range(1000))", "1000"},
      {"12 * 12", "144"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.formula, {}), c.expected) << c.formula;
  }
}

TEST_F(FormulaBounds_, AProcessThatSetsNoBoundsEvaluatesAnything) {
  bound_formulas({.max_integer_digits = 10, .max_value_bytes = 10000, .max_items = 10});
  EXPECT_NE(outcome("'a' * 20000", {}).find("more than the 10000 bytes"), std::string::npos);
  EXPECT_NE(outcome("pow(10, 20)", {}).find("more than the 10 digits"), std::string::npos);
  EXPECT_NE(outcome("list(range(20))", {}).find("more than the 10 items"), std::string::npos);
  unbound_formulas();
  EXPECT_EQ(outcome("len('a' * 20000)", {}), "20000");
  EXPECT_EQ(outcome("pow(10, 20)", {}), "100000000000000000000");
  EXPECT_EQ(outcome("len(list(range(20)))", {}), "20");
}

}  // namespace
}  // namespace vx::formula
