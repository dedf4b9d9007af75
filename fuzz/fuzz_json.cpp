// links: vx_core
// JSON reader and writer: any bytes either parse or give the codec's error;
// what parses writes back to a text that parses to the same value.
#include <cstdint>

#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vx;
  if (size > 64 * 1024) return 0;
  Value v;
  try {
    v = json::parse(fuzz::as_text(data, size));
  } catch (const Error&) {
    // The codec's refusals: ValueError for bad text, RecursionError for
    // nesting deeper than Python's json reads.
    return 0;
  }
  // Compared through the written text: NaN never equals itself as a value.
  const std::string once = json::dump(v);
  const std::string twice = json::dump(json::parse(once));
  VX_FUZZ_CHECK(once == twice);
  json::WriteOptions pretty;
  pretty.indent = 2;
  pretty.ensure_ascii = false;
  pretty.sort_keys = true;
  const std::string sorted = json::dump(v, pretty);
  VX_FUZZ_CHECK(json::dump(json::parse(sorted), pretty) == sorted);
  return 0;
}
