// links: vx_backend
// Cell text as the data types decode it: the free-form date reader, the
// price reader and every data type's str_decode either read a text or
// refuse it with the system's error, never crash; the strict ISO fast path
// agrees with the free reader wherever it accepts a text.
#include <cstdint>

#include "backend/core/errors.hpp"
#include "backend/core/free_date_parser.hpp"
#include "backend/core/normalised_price.hpp"
#include "backend/data_model/data_types.hpp"
#include "fuzz_common.hpp"
#include "support/temp_dir.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vx;
  static const bool ready = [] {
    (void)vx::test::isolate_process_data_root();
    return true;
  }();
  (void)ready;
  if (size > 1024) return 0;
  const std::string_view text = fuzz::as_text(data, size);
  FreeDateOptions options;
  options.default_year = 2024;
  options.default_month = 2;
  options.default_day = 29;
  options.pivot_year = 2024;
  CivilDateTime fast;
  const bool is_iso = parse_iso_fast(text, fast);
  try {
    const CivilDateTime free = parse_free_date(text, options);
    if (is_iso) VX_FUZZ_CHECK(free == fast);
    // An ISO date names its year, month and day itself.
    if (is_iso) VX_FUZZ_CHECK(!borrows_date_parts(text, options));
  } catch (const ValueError&) {
    VX_FUZZ_CHECK(!is_iso);
  }
  try {
    (void)NormalisedPrice::fromstring(text);
  } catch (const Error&) {
    // An amount such as "1,1.12.8" is no number: refused, as Decimal refuses it.
  }
  const Value cell{std::string(text)};
  for (const DataType* type : DataTypes::literal_values()) {
    try {
      (void)type->str_decode(cell);
    } catch (const Error&) {
    }
  }
  return 0;
}
