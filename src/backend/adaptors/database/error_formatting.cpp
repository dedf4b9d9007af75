/*
 * Turns a database driver's error text into one short sentence that names the column, value, limit
 * or constraint involved. Eight formatters, one per kind of failure, look at the error code and at
 * the wording of several servers, then pick the names out with a regular expression. They run in a
 * fixed order and the first sentence made wins; the error code and the reference link are then
 * added to it. A text that none of them recognises comes back without its statement lines. The
 * patterns are static locals, compiled on first use and shared by later calls; no other state is
 * kept between calls.
 */
#include "backend/adaptors/database/error_formatting.hpp"

// Must come before pcre2.h, which uses it to map the generic names such as pcre2_compile to the
// 8-bit library that std::string data needs.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "backend/core/helpers.hpp"
#include "backend/adaptors/database/driver/db_error.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/utf8.hpp"
#include "backend/core/value_map.hpp"

namespace vx::adaptors::database {

// The switch has no default, so a compiler that warns about switches can point out a new kind left
// out here; a value outside the listed kinds gives "object".
std::string_view column_kind_python_name(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::Text: return "str";
    case ColumnKind::Bytes: return "bytes";
    case ColumnKind::Boolean: return "bool";
    case ColumnKind::Integer: return "int";
    case ColumnKind::Float: return "float";
    case ColumnKind::Decimal: return "Decimal";
    case ColumnKind::DateTime: return "datetime";
    case ColumnKind::Date: return "date";
    case ColumnKind::Time: return "time";
    case ColumnKind::Interval: return "timedelta";
    case ColumnKind::Uuid: return "UUID";
    case ColumnKind::Json: return "dict";
    case ColumnKind::Array: return "list";
    case ColumnKind::Unknown: return "NotImplemented";
  }
  return "object";
}

namespace {

// A compiled pattern with Python's reading of \w, \d and $ (UTF, UCP).
class Pattern {
 public:
  // Takes the length from the view, so the pattern needs no terminating NUL. When a static local's
  // constructor throws, the local stays uninitialised and the next call tries to compile it again.
  explicit Pattern(std::string_view pattern) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    // PCRE2_UCP lets \w match letters beyond ASCII, so a column named 'größe' is found whole.
    // PCRE2_UTF also makes each match check the text, and invalid UTF-8 is then a match error
    // rather than a miss.
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP, &err,
                          &offset, nullptr);
    if (code_ == nullptr) throw RuntimeError("bad pattern " + std::string(pattern));
  }
  ~Pattern() { pcre2_code_free(code_); }
  // The object owns code_; a copy would free the same compiled pattern twice.
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // The groups of the first match (index 0 the whole match), or empty.
  [[nodiscard]] std::vector<std::string> search(std::string_view text) const {
    // The match data belongs to this call, not to the object, so one static pattern can serve
    // several threads at once. It is sized from the pattern's own groups, so pcre2_match never
    // returns 0 for lack of room.
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
        pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md.get(), nullptr);
    if (rc < 0) {
      // No match is an ordinary result and gives an empty vector. Other negative codes, such as
      // the one for invalid UTF-8, throw, and format_record_error then falls back to the raw text.
      if (rc == PCRE2_ERROR_NOMATCH) return {};
      throw RuntimeError("pattern match failed");
    }
    std::uint32_t count = 0;
    pcre2_pattern_info(code_, PCRE2_INFO_CAPTURECOUNT, &count);
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    std::vector<std::string> groups;
    for (std::uint32_t i = 0; i <= count; ++i) {
      // rc is one more than the highest group that took part, and a lower group that was skipped
      // holds PCRE2_UNSET. Both become empty strings, so callers may index every group of the
      // pattern. With three groups of which 1 and 2 matched, rc is 3 and m[3] is filled in as
      // empty.
      if (static_cast<int>(i) < rc && ov[2 * i] != PCRE2_UNSET) {
        groups.emplace_back(text.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
      } else {
        groups.emplace_back();
      }
    }
    return groups;
  }

 private:
  pcre2_code* code_ = nullptr;
};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::size_t code_points(std::string_view s) { return utf8::count_code_points(s.data(), s.data() + s.size()); }

// Cuts between code points, never inside one, so the shortened text stays valid UTF-8. It relies
// on decode moving p forward; a text shorter than n comes back whole.
std::string first_code_points(std::string_view s, std::size_t n) {
  const char* p = s.data();
  const char* end = p + s.size();
  for (std::size_t i = 0; i < n && p < end; ++i) utf8::decode(p, end);
  return std::string(s.data(), p);
}

// Borrowed views and pointers, valid for one formatting call. The code may be absent, and table
// and record may be null, so formatters reach the last two through the helpers below.
struct Inputs {
  std::string_view text;
  std::optional<std::int64_t> code;
  const TableInfo* table;
  const ValueMap* record;
};

const Value* raw_value(const std::string& col, const ValueMap* record) {
  if (record == nullptr || record->empty()) return nullptr;
  return record->find(col);
}

// Gives no text for a missing or None value, so callers leave out the part about the value. The
// limit counts code points: 200 are shown whole, while 201 become the first 200 followed by "...".
std::optional<std::string> value_str(const std::string& col, const ValueMap* record, std::size_t max_display = 200) {
  const Value* v = raw_value(col, record);
  if (v == nullptr || v->is_none()) return std::nullopt;
  std::string s = py_str(*v);
  if (code_points(s) <= max_display) return s;
  return first_code_points(s, max_display) + "...";
}

// The name is looked up as the driver spelled it. No table, an unknown column and a column without
// a length limit all give nullopt.
std::optional<int> column_length(const std::string& col, const TableInfo* table) {
  if (table == nullptr) return std::nullopt;
  const ColumnInfo* c = table->column(col);
  return c == nullptr ? std::nullopt : c->length;
}

// The result may also be an empty string, which callers test for apart from nullopt.
std::optional<std::string> column_type_str(const std::string& col, const TableInfo* table) {
  if (table == nullptr) return std::nullopt;
  const ColumnInfo* c = table->column(col);
  if (c == nullptr) return std::nullopt;
  return c->type_text;
}

// Adds the column's limit and the value to the prefix, each only when known. A 300-character value
// against a limit of 255 gives "(max length: 255)." and then the first 200 characters with "..."
// and "(length: 300)."
std::string length_message(const std::string& prefix, const std::string& col, const Inputs& in) {
  const Value* raw = raw_value(col, in.record);
  std::optional<std::size_t> full_length;
  // Counted on the whole value, since the text shown may have been cut to 200 code points. For a
  // None value this counts the word itself, but value_str then returns nothing and the count is
  // not used.
  if (raw != nullptr) full_length = code_points(py_str(*raw));
  std::string msg = prefix;
  if (const auto limit = column_length(col, in.table)) msg += " (max length: " + std::to_string(*limit) + ").";
  if (const auto shown = value_str(col, in.record)) {
    msg += " Attempted to insert value '" + *shown + "' (length: " +
           (full_length ? std::to_string(*full_length) : std::string("None")) + ").";
  }
  return msg;
}

using Formatter = std::optional<std::string> (*)(const Inputs&);

std::optional<std::string> data_too_long(const Inputs& in) {
  // An absent code compares unequal to any number, so the wording alone can select a branch. The
  // code alone does not make a sentence here: without a column name in the text, the tests below
  // still run.
  if (in.code == 1406 || contains(in.text, "Data too long for column")) {
    static const Pattern p(R"(Data too long for column '(\w+)')");
    if (auto m = p.search(in.text); !m.empty()) {
      return length_message("Data too long for column '" + m[1] + "'", m[1], in);
    }
  }
  // Oracle's text carries both lengths, so they are taken from it rather than from the table and
  // the record. Groups 1 to 3 are the parts of the dotted name with the column last, 4 is the
  // actual length and 5 the maximum.
  if (contains(in.text, "ORA-12899")) {
    static const Pattern p(
        R"re(ORA-12899: value too large for column "([^"]*)"\."([^"]*)"\."([^"]*)" \(actual: (\d+), maximum: (\d+)\))re");
    if (auto m = p.search(in.text); !m.empty()) {
      std::string msg = "Data too long for column '" + m[3] + "' (max length: " + m[5] + ").";
      if (const auto shown = value_str(m[3], in.record)) {
        msg += " Attempted to insert value '" + *shown + "' (length: " + m[4] + ").";
      } else {
        msg += " Attempted to insert value of length " + m[4] + ".";
      }
      return msg;
    }
  }
  // This wording does not always name a column; without one the general sentence is returned.
  if (contains(in.text, "String or binary data would be truncated")) {
    static const Pattern p(R"(column '(\w+)')");
    if (auto m = p.search(in.text); !m.empty()) {
      return length_message("Data too long for column '" + m[1] + "'", m[1], in);
    }
    return std::string("String or binary data would be truncated");
  }
  return std::nullopt;
}

std::optional<std::string> numeric_out_of_range(const Inputs& in) {
  if (in.code == 1264 || contains(in.text, "Out of range value for column")) {
    static const Pattern p(R"(Out of range value for column '(\w+)')");
    if (auto m = p.search(in.text); !m.empty()) {
      std::string msg = "Numeric value out of range for column '" + m[1] + "'";
      // The type is left out when the table is not given, does not have the column, or has an
      // empty type text for it.
      if (const auto type = column_type_str(m[1], in.table); type && !type->empty()) msg += " (type: " + *type + ").";
      if (const auto shown = value_str(m[1], in.record)) msg += " Attempted to insert value '" + *shown + "'.";
      return msg;
    }
  }
  if (contains(in.text, "ORA-01426")) return std::string("Numeric overflow: value exceeds the allowed numeric range");
  if (contains(in.text, "ORA-01722")) {
    return std::string("Invalid number: a non-numeric value was provided where a number was expected");
  }
  // For example, "Arithmetic overflow error converting expression to data type int" becomes
  // "Arithmetic overflow converting expression to int".
  if (contains(in.text, "Arithmetic overflow error")) {
    static const Pattern p(R"(Arithmetic overflow error converting (\w+) to data type (\w+))");
    if (auto m = p.search(in.text); !m.empty()) return "Arithmetic overflow converting " + m[1] + " to " + m[2];
    return std::string("Arithmetic overflow");
  }
  return std::nullopt;
}

std::optional<std::string> data_truncated(const Inputs& in) {
  if (in.code == 1265 || contains(in.text, "Data truncated for column")) {
    static const Pattern p(R"(Data truncated for column '(\w+)')");
    if (auto m = p.search(in.text); !m.empty()) {
      return length_message("Data truncated for column '" + m[1] + "'", m[1], in);
    }
  }
  return std::nullopt;
}

std::optional<std::string> invalid_datetime(const Inputs& in) {
  if (in.code == 1292 || contains(in.text, "Incorrect datetime value") || contains(in.text, "Incorrect date value")) {
    // MySQL names the column alone; MariaDB names it `db`.`table`.`column`.
    static const Pattern p(
        R"(Incorrect (?:datetime|date) value: '([^']*)' for column (?:'(\w+)'|(?:`[^`]*`\.)*`([^`]+)`))");
    if (auto m = p.search(in.text); !m.empty()) {
      // Only one alternative of the pattern takes part, so the other group is empty. For column
      // `shop`.`orders`.`due`, m[2] is empty and m[3] is "due".
      const std::string& col = m[2].empty() ? m[3] : m[2];
      std::string msg = "Invalid datetime value for column '" + col + "'";
      if (const auto type = column_type_str(col, in.table); type && !type->empty()) msg += " (type: " + *type + ").";
      // The value is the one quoted in the server's message, so it is shown even when no record
      // was passed, and it is not shortened.
      msg += " Attempted to insert value '" + m[1] + "'.";
      return msg;
    }
  }
  if (contains(in.text, "ORA-01843")) return std::string("Invalid date: not a valid month");
  if (contains(in.text, "ORA-01858")) return std::string("Invalid date: non-numeric character in date field");
  if (contains(in.text, "Conversion failed when converting date")) {
    return std::string("Invalid datetime: conversion failed from character string");
  }
  if (contains(in.text, "resulted in an out-of-range value")) return std::string("Invalid datetime: out-of-range value");
  return std::nullopt;
}

std::optional<std::string> not_null_violation(const Inputs& in) {
  auto column = [](const std::string& c) { return "Column '" + c + "' cannot be NULL"; };
  // The lowered copy serves this test alone; the pattern reads the original text, so the column
  // name keeps its case.
  if (in.code == 1048 || contains(lower_ascii(in.text), "cannot be null")) {
    static const Pattern p(R"(Column '(\w+)' cannot be null)");
    if (auto m = p.search(in.text); !m.empty()) return column(m[1]);
  }
  if (contains(in.text, "ORA-01400")) {
    // From ("APP"."USERS"."NAME") the group takes NAME; the quotes are optional and stay outside
    // it.
    static const Pattern p(R"re(ORA-01400: cannot insert NULL into \("?[^"]*"?\."?[^"]*"?\."?([^"]*)"?\))re");
    if (auto m = p.search(in.text); !m.empty()) return column(m[1]);
    return std::string("Cannot insert NULL");
  }
  if (contains(in.text, "Cannot insert the value NULL into column")) {
    static const Pattern p(R"(Cannot insert the value NULL into column '(\w+)')");
    if (auto m = p.search(in.text); !m.empty()) return column(m[1]);
  }
  // SQLite writes table.column. In "users.name" the lazy prefix grows until the word after it
  // reaches the end of the line, which leaves "name" in the group.
  if (contains(in.text, "NOT NULL constraint failed")) {
    // The name ends its line: the statement's lines may follow it.
    static const Pattern p(R"(NOT NULL constraint failed: [\w.]*?(\w+)[ \t]*(?:\n|$))");
    if (auto m = p.search(in.text); !m.empty()) return column(m[1]);
  }
  // PostgreSQL names the relation too since 13; a quote inside a name is
  // not escaped, so the name runs to the words that follow it.
  if (contains(in.text, "violates not-null constraint")) {
    static const Pattern p(R"re(null value in column "(.*?)"(?: of relation ".*?")? violates not-null constraint)re");
    // With a column named a"b, the lazy group first stops at a, finds none of the expected words
    // after the quote, and goes on to a"b.
    if (auto m = p.search(in.text); !m.empty()) return column(m[1]);
  }
  return std::nullopt;
}

std::optional<std::string> duplicate_key(const Inputs& in) {
  auto constraint = [](const std::string& c) { return "Duplicate value, constraint violated: '" + c + "'"; };
  if (in.code == 1062 || contains(in.text, "Duplicate entry")) {
    static const Pattern p(R"(Duplicate entry '([^']*)' for key '([^']*)')");
    if (auto m = p.search(in.text); !m.empty()) return "Duplicate value '" + m[1] + "' for key '" + m[2] + "'";
  }
  if (contains(in.text, "ORA-00001")) {
    static const Pattern p(R"(ORA-00001: unique constraint \(([^)]+)\) violated)");
    if (auto m = p.search(in.text); !m.empty()) return constraint(m[1]);
  }
  if (contains(in.text, "Cannot insert duplicate key")) {
    static const Pattern p(R"(constraint '([^']+)')");
    if (auto m = p.search(in.text); !m.empty()) return constraint(m[1]);
    return std::string("Duplicate value, unique constraint violated");
  }
  // SQLite gives table and column here instead of a constraint name, so the sentence quotes
  // something like 'users.email' as the constraint.
  if (contains(in.text, "UNIQUE constraint failed")) {
    static const Pattern p(R"(UNIQUE constraint failed: ([\w.]+))");
    if (auto m = p.search(in.text); !m.empty()) return constraint(m[1]);
  }
  if (contains(in.text, "duplicate key value violates unique constraint")) {
    static const Pattern p(R"re(violates unique constraint "([^"]*)")re");
    if (auto m = p.search(in.text); !m.empty()) return constraint(m[1]);
  }
  return std::nullopt;
}

std::optional<std::string> foreign_key_violation(const Inputs& in) {
  // Once this branch is entered it always answers, with the general sentence when the constraint's
  // definition cannot be read from the text. Code 1452 alone is therefore enough.
  if (in.code == 1452 || contains(lower_ascii(in.text), "foreign key constraint fails")) {
    static const Pattern p(R"(CONSTRAINT `(\w+)` FOREIGN KEY \(`(\w+)`\) REFERENCES `(\w+)`)");
    if (auto m = p.search(in.text); !m.empty()) {
      return "Foreign key constraint '" + m[1] + "' violated: column '" + m[2] + "' references table '" + m[3] + "'";
    }
    return std::string("Foreign key constraint violated");
  }
  if (contains(in.text, "ORA-02291") || contains(in.text, "ORA-02292")) {
    static const Pattern p(R"(integrity constraint \(([^)]+)\) violated)");
    // Carries its own trailing space, so the sentence has a single space before "violated" whether
    // or not a name was found.
    std::string part;
    if (auto m = p.search(in.text); !m.empty()) part = "'" + m[1] + "' ";
    return "Foreign key constraint " + part + "violated: " +
           (contains(in.text, "parent key not found") ? "parent key not found" : "child record found");
  }
  if (contains(in.text, "conflicted with the FOREIGN KEY constraint")) {
    static const Pattern p(R"re(FOREIGN KEY constraint "([^"]+)")re");
    if (auto m = p.search(in.text); !m.empty()) return "Foreign key constraint '" + m[1] + "' violated";
    return std::string("Foreign key constraint violated");
  }
  // SQLite names no constraint in this message, so there is nothing to pick out.
  if (contains(in.text, "FOREIGN KEY constraint failed")) return std::string("Foreign key constraint violated");
  if (contains(in.text, "violates foreign key constraint")) {
    static const Pattern p(R"re(violates foreign key constraint "([^"]*)")re");
    if (auto m = p.search(in.text); !m.empty()) return "Foreign key constraint '" + m[1] + "' violated";
    return std::string("Foreign key constraint violated");
  }
  return std::nullopt;
}

std::optional<std::string> check_constraint(const Inputs& in) {
  auto named = [](const std::string& c) { return "Check constraint '" + c + "' violated"; };
  if (in.code == 3819 || contains(in.text, "Check constraint")) {
    static const Pattern p(R"(Check constraint '(\w+)')");
    if (auto m = p.search(in.text); !m.empty()) return named(m[1]);
  }
  // MariaDB: CONSTRAINT `age_ok` failed for `db`.`table`.
  if (in.code == 4025 || (contains(in.text, "CONSTRAINT `") && contains(in.text, "` failed for `"))) {
    // The lazy group ends at the first "` failed for `", so a constraint name may hold spaces or
    // other characters that \w would refuse.
    static const Pattern p(R"(CONSTRAINT `(.+?)` failed for `)");
    if (auto m = p.search(in.text); !m.empty()) return named(m[1]);
  }
  if (contains(in.text, "ORA-02290")) {
    static const Pattern p(R"(check constraint \(([^)]+)\) violated)");
    if (auto m = p.search(in.text); !m.empty()) return named(m[1]);
  }
  if (contains(in.text, "conflicted with") && contains(in.text, "CHECK constraint")) {
    // SQL Server writes the name in double quotes.
    static const Pattern p(R"re(CHECK constraint (?:'([^']+)'|"([^"]+)"))re");
    // A name in double quotes lands in the second group and leaves the first empty.
    if (auto m = p.search(in.text); !m.empty()) return named(m[1].empty() ? m[2] : m[1]);
  }
  if (contains(in.text, "CHECK constraint failed")) {
    // SQLite names a constraint by its name, or by its expression as
    // written when it has none ("a<5"): all of the line is the name.
    static const Pattern p(R"(CHECK constraint failed: ([^\n]*?\S)[ \t]*(?:\n|$))");
    // The group has to end on a character that is not white space, so "a < 5" keeps its inner
    // spaces and loses blanks at the end of the line.
    if (auto m = p.search(in.text); !m.empty()) return named(m[1]);
  }
  if (contains(in.text, "violates check constraint")) {
    static const Pattern p(R"re(violates check constraint "([^"]*)")re");
    if (auto m = p.search(in.text); !m.empty()) return named(m[1]);
  }
  return std::nullopt;
}

// The order decides which sentence a text gets when more than one formatter would answer. Keep the
// count equal to the entries: a larger one leaves null pointers at the end, which the loop in
// format_record_error_text would call.
constexpr std::array<Formatter, 8> kFormatters = {data_too_long,    numeric_out_of_range, data_truncated,
                                                  invalid_datetime, not_null_violation,   duplicate_key,
                                                  foreign_key_violation, check_constraint};

// Adds "(label code)" to the sentence. An ORA code from the text goes before the numeric one;
// label "MariaDB" with code 1062 gives " (MariaDB 1062)". With neither code the sentence is
// returned unchanged, and the label is dropped too.
std::string append_error_code(std::string msg, std::optional<std::int64_t> error_code,
                              const std::optional<std::string>& ora_code, std::optional<std::string_view> db_label) {
  std::string code;
  if (ora_code && !ora_code->empty()) {
    code = *ora_code;
  } else if (error_code) {
    code = std::to_string(*error_code);
  } else {
    return msg;
  }
  msg += " (";
  if (db_label && !db_label->empty()) msg += std::string(*db_label) + " ";
  return msg + code + ")";
}

// The pattern ends at a closing parenthesis, which stays out of the captured link. A text without
// the reference leaves the sentence as it is.
std::string append_reference_link(std::string msg, std::string_view error_str) {
  static const Pattern p(R"(\(Background on this error at: (https?://\S+)\))");
  if (auto m = p.search(error_str); !m.empty()) msg += " More info: " + m[1];
  return msg;
}

}  // namespace

std::string trim_raw_error(std::string_view error_str) {
  std::string out;
  bool first = true;
  std::size_t start = 0;
  // The test is <= so that the empty line after a final newline is visited too, as is the one line
  // of an empty text. The last line sets start to size + 1, which ends the loop.
  while (start <= error_str.size()) {
    auto end = error_str.find('\n', start);
    if (end == std::string_view::npos) end = error_str.size();
    const std::string_view line = error_str.substr(start, end - start);
    std::size_t b = 0;
    while (b < line.size() && py_isspace(static_cast<unsigned char>(line[b]))) ++b;
    const std::string_view stripped = line.substr(b);
    // Leading white space is ignored for this test only; a line that is kept goes out with its
    // indentation.
    if (stripped.rfind("[SQL:", 0) != 0 && stripped.rfind("[parameters:", 0) != 0) {
      // A flag rather than a test for empty output: when the first kept line is itself empty, the
      // newline after it must still be written.
      if (!first) out += '\n';
      out += line;
      first = false;
    }
    start = end + 1;
  }
  // ASCII white space at both ends is what the drivers produce.
  return trimmed(out);
}

std::string format_record_error_text(std::string_view error_str, std::optional<std::int64_t> error_code,
                                     const TableInfo* table, const ValueMap* record_data,
                                     std::optional<std::string_view> db_label) {
  static const Pattern ora(R"((ORA-\d+))");
  std::optional<std::string> ora_code;
  // The first ORA code in the text is the one reported when there are several.
  if (auto m = ora.search(error_str); !m.empty()) ora_code = m[1];
  const Inputs in{error_str, error_code, table, record_data};
  for (const Formatter f : kFormatters) {
    // The code goes in before the link, so the link ends the message.
    if (auto msg = f(in)) return append_reference_link(append_error_code(*msg, error_code, ora_code, db_label), error_str);
  }
  // An unrecognised text gets no code or link appended.
  return trim_raw_error(error_str);
}

std::string error_without_statement(const std::exception& error) {
  // Takes the message held by DbError rather than what(), so no lines need to be filtered out
  // here.
  if (const auto* db = dynamic_cast<const DbError*>(&error)) return trimmed(db->message());
  const std::string_view text = error.what();
  // The marker counts only at the start of a later line. Without it the text is returned exactly
  // as it is, not even trimmed.
  if (text.find("\n[SQL:") == std::string_view::npos) return std::string(text);
  return trim_raw_error(text);
}

bool names_missing_column(const std::exception& error) noexcept {
  const auto* db = dynamic_cast<const DbError*>(&error);
  if (db == nullptr) return false;
  if (db->sqlstate() == "42703") return true;
  if (db->error_code() == 1054) return true;
  // SQLite: "no such column: x" and "table t has no column named x".
  const std::string& text = db->message();
  // The wording is consulted only when the driver gave neither an SQLSTATE nor an error code, so a
  // similar text under some other code is not taken for a missing column. rfind with position 0
  // tests for a prefix, as in "table users has no column named age".
  return db->sqlstate().empty() && !db->error_code() &&
         (text.rfind("no such column: ", 0) == 0 ||
          (text.rfind("table ", 0) == 0 && text.find(" has no column named ") != std::string::npos));
}

std::string format_record_error(const std::exception& error, const TableInfo* table, const ValueMap* record_data,
                                std::optional<std::string_view> db_label) noexcept {
  try {
    std::optional<std::int64_t> code;
    // For an exception of another type the code stays empty, and the formatters go by the wording
    // alone.
    if (const auto* db = dynamic_cast<const DbError*>(&error)) code = db->error_code();
    return format_record_error_text(error.what(), code, table, record_data, db_label);
  } catch (...) {
    // Building the fallback string allocates and may throw as well. The function is noexcept, so
    // an exception leaving it would end the program; the empty string is the last resort.
    try {
      return error.what();
    } catch (...) {
      return {};
    }
  }
}

}  // namespace vx::adaptors::database
