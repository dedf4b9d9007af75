#pragma once
// The currency table that prices are normalised against: ISO 4217 codes (and
// a few others users' data holds, such as "NTD" and "RMB") with their symbol
// "s", native symbol "sn" and, for some, further native symbols "sn2".
//
// The order is part of the behaviour: where several codes share a symbol
// and none is preferred, the one that comes first here wins ("NT$" is "TWD",
// "₩" is "KPW"). Codes run largely alphabetically, then "NTD" and "RMB",
// then the currencies the euro replaced.
#include <span>
#include <string_view>
#include <vector>

namespace vx {

struct CurrencyEntry {
  std::string_view code;
  std::string_view s;                  // symbol
  std::string_view sn;                 // native symbol
  std::span<const std::string_view> sn2;  // further native symbols (often empty)
};

[[nodiscard]] std::span<const CurrencyEntry> currency_table();
// nullptr when `code` is not a code of the table (exact comparison).
[[nodiscard]] const CurrencyEntry* find_currency(std::string_view code);

}  // namespace vx
