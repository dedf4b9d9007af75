#pragma once
// Reading a price out of free text ("£10.00", "1.234,50 EUR", "USD 12"):
// the amount as written, the amount as a plain decimal text, and the
// currency code or symbol as found. No regular expressions: this runs once
// per cell of a price column.
#include <optional>
#include <string>
#include <string_view>

namespace vx {

struct ParsedPrice {
  // The amount as it stands in the text ("1,234.50"); empty when none.
  std::optional<std::string> amount_text;
  // The same amount with thousands separators dropped and "." as the
  // decimal point ("1234.50"), ready for Decimal::parse.
  std::optional<std::string> amount_number;
  // The code or symbol found ("£", "USD"), trimmed; empty when none.
  std::optional<std::string> currency;
};

[[nodiscard]] ParsedPrice parse_price(std::string_view text);

}  // namespace vx
