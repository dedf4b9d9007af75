// Formulas whose meaning the language shares with Python give Python's
// result (or Python's error) for the same values. The table was generated
// once by tests/fixtures/formula_python/generate.py with /usr/bin/python3.
#include <gtest/gtest.h>

#include <fstream>

#include "formula_test_support.hpp"

namespace vx::formula {
namespace {

namespace py = pybind11;

TEST(FormulaDifferential, MatchesPython) {
  std::ifstream in(std::string(VX_FIXTURES_DIR) + "/formula_python/cases.jsonl");
  ASSERT_TRUE(in.is_open());
  std::vector<std::array<std::string, 3>> rows;
  {
    python::Gil gil;
    py::object loads = py::module_::import("json").attr("loads");
    for (std::string line; std::getline(in, line);) {
      py::dict row = loads(line);
      rows.push_back({row["formula"].cast<std::string>(), row["vars"].cast<std::string>(),
                      row["expected"].cast<std::string>()});
    }
  }
  ASSERT_GT(rows.size(), 6000U);
  std::size_t failures = 0;
  for (const auto& [formula, vars, expected] : rows) {
    const std::string got = testing::outcome(formula, testing::variables(vars));
    if (got == expected) continue;
    if (++failures <= 20) ADD_FAILURE() << formula << " with " << vars << ": got " << got << ", Python " << expected;
  }
  EXPECT_EQ(failures, 0U);
}

}  // namespace
}  // namespace vx::formula
