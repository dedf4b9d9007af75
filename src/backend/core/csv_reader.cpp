/*
 * Parses one CSV record at a time with a state machine fed from the stream's buffer; read_all runs
 * it over a whole text. Each call starts in StartRecord and moves between plain text, quoted text
 * and the character after a closing quote until a line end or the end of the input finishes the
 * record. The stream position carries over between calls, so anything else reading the same stream
 * would take characters away from the Reader.
 */
#include "backend/core/csv_reader.hpp"

#include <sstream>

namespace vx::csv {

// Each call overwrites terminated_, even the one that returns false, so last_record_terminated has
// to be read before the next call.
bool Reader::next(std::vector<std::string>& row) {
  enum class State { StartRecord, StartField, InField, InQuoted, QuoteInQuoted };
  row.clear();
  terminated_ = true;
  std::string field;
  State state = State::StartRecord;
  // The stream buffer directly: istream::get() builds a sentry per
  // character, which dominates when whole log files are read back.
  std::streambuf* buf = in_.rdbuf();
  constexpr int eof = std::char_traits<char>::eof();
  auto end_record = [&] {
    // "\r\n" is one terminator.
    if (buf->sgetc() == '\n') buf->sbumpc();
  };
  for (int ch = buf->sbumpc(); ch != eof; ch = buf->sbumpc()) {
    const char c = static_cast<char>(ch);
    const bool newline = c == '\r' || c == '\n';
    switch (state) {
      case State::StartRecord:
        if (newline) {
          if (c == '\r') end_record();
          return true;  // empty line: empty record
        }
        state = State::StartField;
        [[fallthrough]];
      case State::StartField:
        if (newline) {
          row.push_back(std::move(field));
          if (c == '\r') end_record();
          return true;
        }
        if (c == dialect_.quotechar) {
          state = State::InQuoted;
        } else if (c == dialect_.delimiter) {
          row.push_back(std::move(field));
          // A moved-from string has an unspecified value, so it is emptied before the next field
          // uses it.
          field.clear();
        } else {
          field += c;
          state = State::InField;
        }
        break;
      case State::InField:
        if (newline) {
          row.push_back(std::move(field));
          if (c == '\r') end_record();
          return true;
        }
        if (c == dialect_.delimiter) {
          row.push_back(std::move(field));
          field.clear();
          state = State::StartField;
        } else {
          field += c;
        }
        break;
      case State::InQuoted:
        if (c == dialect_.quotechar) {
          state = State::QuoteInQuoted;
        } else {
          field += c;
        }
        break;
      case State::QuoteInQuoted:
        if (c == dialect_.quotechar) {
          // A second quote right after the first stands for one quote character: "a""b" gives a"b.
          field += c;
          state = State::InQuoted;
        } else if (c == dialect_.delimiter) {
          row.push_back(std::move(field));
          field.clear();
          state = State::StartField;
        } else if (newline) {
          row.push_back(std::move(field));
          if (c == '\r') end_record();
          return true;
        } else {
          field += c;
          state = State::InField;
        }
        break;
    }
  }
  if (state == State::StartRecord) {
    // Reading through the buffer leaves the stream's own state alone, so the end is recorded by
    // hand.
    in_.setstate(std::ios::eofbit);
    return false;
  }
  // End of input without a terminator: the record ends here.
  terminated_ = false;
  // Pushed even when empty: the input a, ends in StartField and gives two fields, the second one
  // empty.
  row.push_back(std::move(field));
  return true;
}

std::vector<std::vector<std::string>> read_all(std::string_view text, const Dialect& dialect) {
  std::istringstream in{std::string(text)};
  Reader reader(in, dialect);
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  while (reader.next(row)) rows.push_back(row);
  return rows;
}

}  // namespace vx::csv
