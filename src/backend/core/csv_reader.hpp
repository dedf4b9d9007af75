#pragma once
// CSV records read as Python's csv.reader reads them with the excel dialect
// (non-strict) from a file opened with newline="": records end at "\r\n",
// "\r" or "\n" outside quotes; an empty line is an empty record; a quote in
// the middle of an unquoted field is kept as a character; text after a
// closing quote joins the field; an unterminated quoted field at the end of
// the input ends the record. There is no field-size limit.
#include <istream>
#include <string>
#include <vector>

#include "backend/core/csv_writer.hpp"

namespace vx::csv {

class Reader {
 public:
  explicit Reader(std::istream& in, Dialect dialect = {}) : in_(in), dialect_(std::move(dialect)) {}
  // False at the end of the input.
  bool next(std::vector<std::string>& row);
  // Whether the record last returned ended with a line terminator (false
  // when the input ended inside it, as a write cut short leaves it).
  [[nodiscard]] bool last_record_terminated() const noexcept { return terminated_; }

 private:
  std::istream& in_;
  Dialect dialect_;
  bool terminated_ = false;
};

[[nodiscard]] std::vector<std::vector<std::string>> read_all(std::string_view text, const Dialect& dialect = {});

}  // namespace vx::csv
