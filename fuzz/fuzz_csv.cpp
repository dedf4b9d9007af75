// links: vx_core
// CSV: any bytes read as records; records written and read back are the
// same records. The input is split as raw bytes for reading and, with 0x1e
// between records and 0x1f between fields, as records for the round trip.
#include <cstdint>
#include <vector>

#include "backend/core/csv_reader.hpp"
#include "backend/core/csv_writer.hpp"
#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vx;
  if (size > 64 * 1024) return 0;
  const std::string_view text = fuzz::as_text(data, size);
  (void)csv::read_all(text);
  csv::Dialect semicolon;
  semicolon.delimiter = ';';
  semicolon.quotechar = '\'';
  (void)csv::read_all(text, semicolon);

  std::vector<std::vector<std::string>> records(1);
  records.back().emplace_back();
  for (const char c : text) {
    if (c == '\x1e') {
      records.emplace_back();
      records.back().emplace_back();
    } else if (c == '\x1f') {
      records.back().emplace_back();
    } else {
      records.back().back().push_back(c);
    }
  }
  std::string out;
  for (const auto& r : records) csv::append_row(out, r);
  VX_FUZZ_CHECK(csv::read_all(out) == records);
  return 0;
}
