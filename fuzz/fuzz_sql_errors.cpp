// links: vx_backend
// Record error messages from any driver text: the formatter never throws,
// and over valid UTF-8 (what the drivers hand over once decoded) the text
// form never throws either. The first byte picks the driver's code and the
// database label, the rest is the error text.
#include <cstdint>
#include <optional>
#include <stdexcept>

#include "backend/adaptors/database/dialect/table_info.hpp"
#include "backend/adaptors/database/error_formatting.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/utf8.hpp"
#include "backend/core/value_map.hpp"
#include "fuzz_common.hpp"

namespace {
using vx::adaptors::database::ColumnInfo;
using vx::adaptors::database::TableInfo;

// The one table every input shares, built on the first call and kept for the process, so pointers
// to it stay good.
const TableInfo& table() {
  static const TableInfo t = [] {
    TableInfo out;
    out.name = "people";
    auto column = [](const char* name, const char* type, std::optional<int> length) {
      ColumnInfo c;
      c.name = name;
      c.type_text = type;
      c.length = length;
      return c;
    };
    // Set against the record below: "Alexander" has 9 characters where the name column holds 5,
    // and born carries 1999-02-30, a day no calendar has.
    out.columns = {column("name", "VARCHAR(5)", 5), column("age", "INTEGER", std::nullopt),
                   column("born", "DATE", std::nullopt), column("notes", "TEXT", std::nullopt)};
    return out;
  }();
  return t;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vx;
  using namespace vx::adaptors::database;
  // The byte that picks the options must exist; a one-byte input is allowed and gives an empty
  // error text.
  if (size < 1 || size > 8192) return 0;
  static const ValueMap record{{"name", "Alexander"}, {"age", 300}, {"born", "1999-02-30"}, {"notes", Value()}};
  static const char* const labels[] = {"MySQL", "MariaDB", "PostgreSQL", "SQLite", "SQL Server", "Oracle"};
  static const std::int64_t codes[] = {1406, 1264, 1265, 1292, 1048, 1062, 1452, 3819, 4025, 0, -1, 8152};
  const unsigned pick = data[0];
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  // Bits 0x10 to 0x80 switch code, label, table and record on, while the whole byte modulo the
  // list's length chooses the entry. 0xF0 is 240: 240 % 12 = 0 gives 1406, 240 % 6 = 0 gives
  // MySQL, and both pointers are passed.
  const std::optional<std::int64_t> code =
      (pick & 0x10) ? std::optional<std::int64_t>(codes[pick % std::size(codes)]) : std::nullopt;
  const std::optional<std::string_view> label =
      (pick & 0x20) ? std::optional<std::string_view>(labels[pick % std::size(labels)]) : std::nullopt;
  const bool with_table = (pick & 0x40) != 0;
  const bool with_record = (pick & 0x80) != 0;

  (void)format_record_error(std::runtime_error(std::string(text)), with_table ? &table() : nullptr,
                            with_record ? &record : nullptr, label);
  (void)trim_raw_error(text);
  // The two calls above take any bytes and sit outside a try, so a throw from them ends the run;
  // only decodable text goes on to the text form.
  if (utf8::strict_decode_error(text)) return 0;
  try {
    (void)format_record_error_text(text, code, with_table ? &table() : nullptr, with_record ? &record : nullptr,
                                   label);
  } catch (const std::exception& e) {
    // Printed before the check, whose fixed text cannot say what was thrown.
    std::fprintf(stderr, "format_record_error_text threw: %s\n", e.what());
    VX_FUZZ_CHECK(!"format_record_error_text threw on valid UTF-8");
  }
  return 0;
}
