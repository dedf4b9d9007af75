#pragma once
// CSV rows written as Python's csv.writer writes them with the excel dialect
// (QUOTE_MINIMAL): a field is quoted only when it holds the delimiter, the
// quote character, a carriage return or a line feed; quotes inside are
// doubled; every row ends with "\r\n". Log files and report files are read
// back by other tools, so the bytes must match.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vx::csv {

struct Dialect {
  char delimiter = ',';
  char quotechar = '"';
  std::string lineterminator = "\r\n";
};

// Appends one row to `out`. A row made of one empty field is written as ""
// (as Python does, so it reads back as one field, not as an empty line).
void append_row(std::string& out, const std::vector<std::string>& fields, const Dialect& dialect = {});
// The same for fields that are views (no copy of each field first).
void append_row_views(std::string& out, std::span<const std::string_view> fields, const Dialect& dialect = {});
[[nodiscard]] std::string format_row(const std::vector<std::string>& fields, const Dialect& dialect = {});

}  // namespace vx::csv
