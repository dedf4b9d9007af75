// links: vx_core
// Decimal text and Python's text forms: what parses writes back (str) to a
// text that parses to the same number; the isoformat readers either refuse
// or give a value whose text reads back the same.
#include <cstdint>

#include "backend/core/decimal.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/value.hpp"
#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vx;
  if (size > 4096) return 0;
  const std::string_view text = fuzz::as_text(data, size);
  Decimal d;
  if (Decimal::try_parse(text, d)) {
    const std::string s = d.to_string();
    const Decimal back = Decimal::parse(s);
    VX_FUZZ_CHECK(back.to_string() == s);
    (void)py_repr(Value(d));
    try {
      (void)py_format_fixed(Value(d), 2);
    } catch (const OverflowError&) {
      // An exponent beyond any arithmetic result is not written out in full.
    }
  }
  (void)py_repr_string(text);
  (void)py_repr_bytes(text);
  (void)py_numeric_ascii(text);
  (void)py_isprintable(text);
  try {
    const Date date = date_fromisoformat(text);
    VX_FUZZ_CHECK(py_str(date_fromisoformat(py_str(date))) == py_str(date));
  } catch (const ValueError&) {
  }
  try {
    const Time t = time_fromisoformat(text);
    VX_FUZZ_CHECK(py_str(time_fromisoformat(py_str(t))) == py_str(t));
  } catch (const ValueError&) {
  }
  try {
    const DateTime dt = datetime_fromisoformat(text);
    VX_FUZZ_CHECK(py_str(datetime_fromisoformat(py_isoformat(dt))) == py_str(dt));
  } catch (const ValueError&) {
  }
  return 0;
}
