/*
 * Builds CSV rows by appending to a caller's string; one template serves both owned strings and
 * views, and format_row wraps it for a single row. Quoting is decided field by field with a scan
 * before any character of the field is written.
 */
#include "backend/core/csv_writer.hpp"

namespace vx::csv {
namespace {

// Whether the terminator holds a character other than CR and LF, which
// would also need quoting (never so with the default "\r\n").
bool unusual_terminator(const Dialect& d) {
  for (const char c : d.lineterminator) {
    if (c != '\r' && c != '\n') return true;
  }
  return false;
}

bool needs_quotes(std::string_view field, const Dialect& d, bool unusual) {
  for (const char c : field) {
    // Characters of an unusual terminator count too: with ";\n" as the terminator, a field holding
    // a semicolon is quoted.
    if (c == d.delimiter || c == d.quotechar || c == '\r' || c == '\n' ||
        (unusual && d.lineterminator.find(c) != std::string::npos)) {
      return true;
    }
  }
  return false;
}

template <class Fields>
void append_fields(std::string& out, const Fields& fields, const Dialect& d) {
  // An empty list of fields does not match here and gives just the terminator.
  if (fields.size() == 1 && fields[0].empty()) {
    out += d.quotechar;
    out += d.quotechar;
    out += d.lineterminator;
    return;
  }
  const bool unusual = unusual_terminator(d);
  bool first = true;
  for (const auto& field : fields) {
    if (!first) out += d.delimiter;
    first = false;
    if (!needs_quotes(field, d, unusual)) {
      out += field;
      continue;
    }
    out += d.quotechar;
    for (const char c : field) {
      // The field a"b comes out as "a""b", which Reader turns back into a"b.
      if (c == d.quotechar) out += d.quotechar;
      out += c;
    }
    out += d.quotechar;
  }
  out += d.lineterminator;
}

}  // namespace

void append_row(std::string& out, const std::vector<std::string>& fields, const Dialect& d) {
  append_fields(out, fields, d);
}

void append_row_views(std::string& out, std::span<const std::string_view> fields, const Dialect& d) {
  append_fields(out, fields, d);
}

std::string format_row(const std::vector<std::string>& fields, const Dialect& dialect) {
  std::string out;
  append_row(out, fields, dialect);
  return out;
}

}  // namespace vx::csv
