// links: vx_backend
// Formulas as users type them, evaluated and validated over a fixed record
// and variables: errors of the formula come back as the system's errors,
// never as a crash. Texts that would be legitimately heavy (huge powers,
// repetitions or nested loops) are left out here rather than limited in the
// product: their cost is the user's choice.
#include <cstdint>
#include <string>

#include "backend/core/errors.hpp"
#include "backend/formula/calls.hpp"
#include "backend/formula/expression.hpp"
#include "backend/formula/formula_expressions.hpp"
#include "backend/formula/formula_record.hpp"
#include "backend/formula/function_files_library.hpp"
#include "fuzz_common.hpp"
#include "support/temp_dir.hpp"

namespace {
using namespace vx;

// Legitimately heavy texts: long digit runs (big powers, shifts, ranges),
// more than two multiplications (repetition of repetitions), shifts,
// and more than two loops.
bool heavy(std::string_view text) {
  std::size_t digits = 0;
  std::size_t stars = 0;
  std::size_t loops = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    digits = (c >= '0' && c <= '9') ? digits + 1 : 0;
    if (digits > 3) return true;
    if (c == '*') ++stars;
    if (c == '<' && i + 1 < text.size() && text[i + 1] == '<') return true;
    if (text.substr(i, 3) == "for") ++loops;
  }
  return stars > 2 || loops > 2;
}

const formula::PlainRecord& record() {
  static const formula::PlainRecord r(
      ValueMap{{"Name", "Ann"}, {"First Name", "Bo"}, {"Age", 34}, {"Price", Decimal::parse("12.50")},
               {"Ratio", 0.25}, {"Tags", Value::list({Value("a"), Value("b")})}, {"Empty", Value()}},
      {"Name", "First Name", "Age", "Price", "Ratio", "Tags", "Empty", "Missing"});
  return r;
}

const ValueMap& variables() {
  static const ValueMap v{{"limit", 10}, {"name", "x"}, {"rate", Decimal::parse("0.2")}, {"flag", true},
                          {"items", Value::list({Value(1), Value(2), Value(3)})}};
  return v;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    (void)vx::test::isolate_process_data_root();
    formula::install_formula_expressions();
    const std::filesystem::path functions = std::filesystem::path(VX_FIXTURES_DIR) / "formula_functions";
    formula::configure_function_folders(functions / "otb", functions / "custom");
    formula::install_formula_functions();
    return true;
  }();
  (void)ready;
  if (size > 512) return 0;
  const std::string text(fuzz::as_text(data, size));
  if (heavy(text)) return 0;
  formula::Expression e(text);
  try {
    (void)e.evaluate(&record(), &variables());
  } catch (const Error&) {
  }
  formula::Expression v(text);
  (void)v.validate(&record(), &variables());
  return 0;
}
