#include "backend/adaptors/csv/connection.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>

#include "backend/adaptors/connection_schema.hpp"
#include "backend/adaptors/csv/file_rows.hpp"
#include "backend/adaptors/csv/text_codec.hpp"
#include "backend/concurrency/async_gen.hpp"
#include "backend/core/csv_writer.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/free_date_parser.hpp"
#include "backend/core/json.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/utf8.hpp"
#include "backend/data_model/surrogate_text.hpp"
#include "backend/data_model/data_types.hpp"
#include "backend/data_model/decimal_digits.hpp"
#include "backend/data_model/source_dates.hpp"
#include "backend/data_model/field_types.hpp"
#include "backend/data_model/invalid_value.hpp"
#include "backend/data_model/table_schema.hpp"
#include "backend/filter/prepared_test.hpp"
#include "backend/filter/query.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/logging/stack_trace.hpp"
#include "settings/settings.hpp"

namespace vx::adaptors::csv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnsafeNameChars = "<>:\"/\\|?*";

std::string replace_unsafe(std::string name) {
  for (char& c : name) {
    if (kUnsafeNameChars.find(c) != std::string_view::npos) c = '_';
  }
  return name;
}

// One path component from data: the unsafe characters replaced, and a name
// of dots only (the current or the parent folder) made harmless.
std::string path_component(std::string name) {
  name = replace_unsafe(std::move(name));
  if (!name.empty() && name.find_first_not_of('.') == std::string::npos) std::replace(name.begin(), name.end(), '.', '_');
  return name;
}

std::string join_path(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// Bytes that are not UTF-8 have no cell: their display text would read back
// as the value. The failure names the field.
[[noreturn]] void no_cell_for(std::string_view field, const Value& v) {
  std::string shown = py_str(v);
  if (utf8::count_code_points(shown.data(), shown.data() + shown.size()) > 100) {
    shown = std::string(utf8::first_code_points(shown, 100)) + "...";
  }
  throw ValueError("Cannot convert value '" + shown + "' to String for field '" + std::string(field) +
                   "': it is not UTF-8 text.");
}

// A value as the files hold it: bytes as the text they encode.
std::string cell_text(const Value& v, std::string_view field = {}) {
  if (v.is_none()) return std::string();
  if (v.is_bytes()) {
    if (!utf8::is_strict(v.as_bytes().data)) no_cell_for(field, v);
    return v.as_bytes().data;
  }
  // A list or mapping is written as its display text, where such bytes
  // would show as their escapes, and bytes that are UTF-8 are the text
  // they are.
  if (std::optional<std::string> failure = bytes_text_failure(field, v)) throw ValueError(*failure);
  return v.is_list() || v.is_map() ? py_str(bytes_as_text(v)) : py_str(v);
}

// The data type the file's column for the field `name` is read by; none
// for a name that is no field.
const DataType* written_type(const Table& table, const std::string& name) {
  const Field* field = table.fields.find(name);
  if (field == nullptr) return nullptr;
  return DataTypes::fetch_by_field_class(field->kind().id, &DataTypes::String());
}

// `value` of the field `name` as the file gives it back once written: its
// cell read by the field's type. Rows kept in memory then compare with a
// key exactly as rows read from the file do (a text column holds the
// integer 1 as "1", an integer column the text "007" as 7). A name that is
// no field, or a cell its field's type cannot read, keeps the value as it
// was.
Value as_written(const Table& table, const std::string& name, const Value& value) {
  const DataType* type = written_type(table, name);
  if (type == nullptr) return value;
  try {
    return type->str_decode(Value(cell_text(value)));
  } catch (const std::exception&) {
    return value;
  }
}

// A key value as its cell reads back, so that a key matches the row it
// made whatever form the source gave it: a date in a date-and-time column
// reads back as that day's midnight, a date and time in a date column as
// its day. A value whose text the field's type cannot read, but which that
// type holds as an equal value (the decimal 2.0 in an integer column), is
// written in the type's form, so that its cell can be read back at all.
Value key_as_written(const Table& table, const std::string& name, const Value& value) {
  const DataType* type = written_type(table, name);
  if (type == nullptr) return value;
  try {
    return type->str_decode(Value(cell_text(value)));
  } catch (const std::exception&) {
  }
  try {
    const Value converted = type->str_decode(value);
    if (!converted.is_none() && converted == value) return type->str_decode(Value(cell_text(converted)));
  } catch (const std::exception&) {
  }
  return value;
}

RecordData as_written(const Table& table, const RecordData& data) {
  RecordData out = data;
  data.for_each([&](const std::string& name, const Value& v) { out.set(name, as_written(table, name, v)); });
  return out;
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The warning for `count` values of the date-and-time column `column` of the
// file `path` that name a time zone the free-form reading does not read,
// `first` the first of them.
std::string unread_zones_warning(std::size_t count, const std::string& column, const std::string& path,
                                 const std::string& first) {
  return std::to_string(count) + (count == 1 ? " value" : " values") + " of column '" + column + "' in CSV file '" +
         path + "' " + (count == 1 ? "names" : "name") + " a time zone that is not read (the first: '" + first +
         "'); " + (count == 1 ? "it was" : "they were") +
         " read as date and time without offset. Only Z, UTC, GMT and numeric offsets such as +02:00 give one.";
}

// The warning for the last row of the file `path`, data row `row` starting
// on line `line`, whose last field opens a quote the file never closes: the
// value is taken as the file holds it, up to the end of the file, and the
// row is named so that a file cut short can be told from one written so.
std::string open_quote_warning(const std::string& path, std::size_t row, std::size_t line) {
  return "The last row of CSV file '" + path + "' (data row " + std::to_string(row) + ", line " +
         std::to_string(line) + ") ends inside a quoted value that is never closed; the value was read up to the "
         "end of the file.";
}

// Tells `log` and the record's report of a last row left inside an open
// quote.
void tell_open_quote(Logging& log, const RecordPtr& record, const std::string& path, std::size_t row,
                     std::size_t line) {
  const std::string text = open_quote_warning(path, row, line);
  record->record_report().warning(text);
  try {
    log.warning(text);
  } catch (...) {
    // The record's report still tells.
  }
}

// What one read of a file tells once, when it ends, rather than once per
// row: per date-and-time column, the values that name a time zone the
// free-form reading does not read (they keep their date and time, without
// offset). They are noted as the rows are handed out, so a read that stops
// early tells of the rows it read and of none decoded ahead of it. (A row
// holding a value past the header's last column fails the read in
// FileRows.)
class ReadNotes {
 public:
  void note_zone(const std::string& column, std::string_view text) {
    std::lock_guard lock(zones_mutex_);
    auto it = std::find_if(zones_.begin(), zones_.end(), [&](const UnreadZones& z) { return z.column == column; });
    if (it == zones_.end()) {
      zones_.push_back({column, std::string(text), 1});
    } else {
      ++it->count;
    }
  }
  // The warnings, once, for what was noted.
  void tell(Logging& log, const std::string& path) noexcept {
    if (told_) return;
    told_ = true;
    try {
      std::lock_guard lock(zones_mutex_);
      for (const auto& z : zones_) log.warning(unread_zones_warning(z.count, z.column, path, z.first));
    } catch (...) {
      // A warning that cannot be written loses no data.
    }
  }

 private:
  struct UnreadZones {
    std::string column;
    std::string first;  // the first such value, as the file holds it
    std::size_t count;
  };
  bool told_ = false;
  std::mutex zones_mutex_;
  std::vector<UnreadZones> zones_;
};

// Decodes the rows of one file into records of a table: each field's data
// type and the column it reads (the last of that name), found once.
//
// The typed cells whose values hold no heap memory (numbers, booleans,
// dates and times; only integers beyond 64 bits hold some) may be decoded
// apart from the rest, on another thread:
// decode_typed fills them in, and decode takes them instead of decoding
// those cells itself. Text and the other types stay with decode, so the
// thread that keeps the records allocates what it will free.
class RowDecoder {
 public:
  // `path` is the file the rows come from, named when a cell fails.
  // `notes`, when given, is told of the date-and-time values whose zone
  // name is not read.
  RowDecoder(std::shared_ptr<Table> table, const std::vector<std::string>& header, std::string path,
             std::shared_ptr<ReadNotes> notes = nullptr)
      : table_(std::move(table)),
        layout_(table_->record_layout()),
        path_(std::move(path)),
        notes_(std::move(notes)),
        keyed_(table_->primary_key_field() != nullptr) {
    std::vector<std::string> missing;
    for (const auto& name : layout_->names()) {
      const Field* f = table_->fields.find(name);
      const DataType* type = DataTypes::fetch_by_field_class(f ? std::optional(f->kind().id) : std::nullopt,
                                                             &DataTypes::String());
      std::ptrdiff_t column = -1;
      for (std::size_t i = 0; i < header.size(); ++i) {
        if (header[i] == name) column = static_cast<std::ptrdiff_t>(i);
      }
      if (column < 0 && f != nullptr) missing.push_back(name);
      const bool typed = decodes_apart(*type);
      typed_count_ += typed;
      columns_.push_back({type, column, typed});
    }
    if (!missing.empty()) refuse_missing(missing, header);
  }

  // How many values decode_typed makes per row.
  [[nodiscard]] std::size_t typed_count() const { return typed_count_; }
  [[nodiscard]] const std::string& path() const { return path_; }

  // The row's typed cells decoded into out[0, typed_count()), in field
  // order; false when one of them fails. Such a row is then decoded whole by
  // decode without typed values, which meets the failure where a plain read
  // would, after the cells before it.
  // unread[0, typed_count()) says which of them named a time zone that is
  // not read: decode notes those when it takes the row, so rows decoded
  // ahead of a read that stops are never told of.
  // A row is a vector of cell texts or a FlatRow.
  template <class Row>
  bool decode_typed(const Row& row, Value* out, char* unread) const {
    try {
      for (const auto& c : columns_) {
        if (!c.typed) continue;
        bool named = false;
        *out++ = c.column < 0 || static_cast<std::size_t>(c.column) >= row.size()
                     ? Value()
                     : decode_cell(c, row[static_cast<std::size_t>(c.column)], named);
        *unread++ = static_cast<char>(named);
      }
      return true;
    } catch (...) {
      return false;
    }
  }

  // `typed`, when given, holds the row's values from decode_typed; they are
  // moved into the record, and `unread` says which of them named a zone. `row_number` counts the file's data rows from 1:
  // a cell that does not decode fails with its file, row and column named,
  // so that one bad cell among thousands can be found.
  template <class Row>
  RecordPtr decode(const Row& row, std::size_t row_number, Value* typed = nullptr,
                   const char* unread = nullptr) const {
    std::vector<Value> values;
    values.reserve(columns_.size());
    std::size_t at = 0;
    try {
      for (; at < columns_.size(); ++at) {
        const auto& [type, column, apart] = columns_[at];
        if (typed != nullptr && apart) {
          if (*unread++ != 0) note_unread(at, row[static_cast<std::size_t>(column)]);
          values.push_back(std::move(*typed++));
        } else if (column < 0 || static_cast<std::size_t>(column) >= row.size()) {
          values.emplace_back();  // a missing cell is no value, for text fields too
        } else if (const auto& cell = row[static_cast<std::size_t>(column)]; type == text_type_) {
          // Text decodes to itself, and the file's decoding has already
          // checked that it is UTF-8: a write need not scan it again.
          values.push_back(Value::checked_utf8(cell));
        } else {
          bool named = false;
          values.push_back(decode_cell(columns_[at], cell, named));
          if (named) note_unread(at, cell);
        }
      }
    } catch (const Error&) {
      rethrow_placed(" (file '" + path_ + "', data row " + std::to_string(row_number) + ", column '" +
                     layout_->names()[at] + "')");
    }
    RecordPtr record = Record::make(table_, layout_, std::move(values));
    // A table without a key field has no key to name its records by: its
    // row number in the file names the record (in its report rows, say).
    if (!keyed_) record->set_primary_key_value(Value(static_cast<std::int64_t>(row_number)));
    return record;
  }

 private:
  struct Column {
    const DataType* type;
    std::ptrdiff_t column;
    bool typed;  // decoded by decode_typed
  };
  // A field the table names that the file's header lacks has no cell to
  // read: reading every row as no value there would write nulls over what
  // a target holds (a column renamed in the file since the table was
  // fetched), so the read fails naming the fields and the file.
  [[noreturn]] void refuse_missing(const std::vector<std::string>& missing,
                                   const std::vector<std::string>& header) const {
    std::string names, columns;
    for (const auto& name : missing) names += (names.empty() ? "" : ", ") + py_repr(Value(name));
    for (const auto& name : header) columns += (columns.empty() ? "" : ", ") + py_repr(Value(name));
    throw ValueError(std::string(missing.size() == 1 ? "Field " : "Fields ") + names + " of table '" +
                     table_->name + "' " + (missing.size() == 1 ? "is not a column" : "are not columns") +
                     " of CSV file '" + path_ + "' (its header: " + columns +
                     "). Try refreshing the CSV connection cache.");
  }
  // The error being handled, of the same kind, its message followed by
  // `place`.
  [[noreturn]] static void rethrow_placed(const std::string& place) {
    try {
      throw;
    } catch (const OverflowError& e) {
      throw OverflowError(e.what() + place);
    } catch (const TypeError& e) {
      throw TypeError(e.what() + place);
    } catch (const ValueError& e) {
      throw ValueError(e.what() + place);
    }
  }
  // One cell of the column `c`; `named` tells whether it is a date and
  // time whose zone name is not read (looked at only when notes are kept).
  template <class Cell>
  Value decode_cell(const Column& c, const Cell& cell, bool& named) const {
    const Value text(cell);
    refuse_partial_date(*c.type, text);
    if (c.type != datetime_type_ || !notes_) return c.type->str_decode(text);
    std::string unread_zone;
    Value v = datetime_type_->str_decode(text, unread_zone);
    named = !unread_zone.empty();
    return v;
  }
  template <class Cell>
  void note_unread(std::size_t at, const Cell& cell) const {
    if (notes_) notes_->note_zone(layout_->names()[at], cell);
  }
  static bool decodes_apart(const DataType& type) {
    return &type == &DataTypes::Boolean() || &type == &DataTypes::Integer() || &type == &DataTypes::Numeric() ||
           &type == &DataTypes::Date() || &type == &DataTypes::DateTime() || &type == &DataTypes::Time() ||
           &type == &DataTypes::Duration();
  }
  std::shared_ptr<Table> table_;
  std::shared_ptr<const FieldLayout> layout_;
  std::vector<Column> columns_;
  std::size_t typed_count_ = 0;
  const DataType* const text_type_ = &DataTypes::String();
  const DateTimeType* const datetime_type_ = &DataTypes::DateTime();
  std::string path_;
  std::shared_ptr<ReadNotes> notes_;
  bool keyed_;
};

// The column type guess of table discovery.
enum class Guess { NoValue, Boolean, Integer, Decimal, Text, Date, DateTime };

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The text without one leading sign.
std::string_view unsigned_part(std::string_view t) {
  if (!t.empty() && (t.front() == '-' || t.front() == '+')) t.remove_prefix(1);
  return t;
}

// Whether the text is a number written in some other form than the integer
// and decimal ones (".5", "5.", "1e5", "-2.5E-3"): with an optional sign,
// digits with at most one point among them, and an optional exponent.
bool other_number_form(std::string_view t) {
  t = unsigned_part(t);
  const auto e = t.find_first_of("eE");
  std::string_view mantissa = t.substr(0, e);
  if (e != std::string_view::npos && !all_digits(unsigned_part(t.substr(e + 1)))) return false;
  const auto dot = mantissa.find('.');
  if (dot == std::string_view::npos) return all_digits(mantissa);
  const std::string_view whole = mantissa.substr(0, dot), fraction = mantissa.substr(dot + 1);
  return (whole.empty() || all_digits(whole)) && (fraction.empty() || all_digits(fraction)) &&
         !(whole.empty() && fraction.empty());
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a comma stands between two digits other than before the
// fraction of a time's seconds ("10:00:00,5"): a decimal comma ("3,50",
// "1.234,56") or a list of numbers, which no date is written with.
bool has_number_comma(std::string_view t) {
  for (std::size_t i = 1; i + 1 < t.size(); ++i) {
    if (t[i] != ',' || !is_ascii_digit(t[i - 1]) || !is_ascii_digit(t[i + 1])) continue;
    std::size_t run = i;
    while (run > 0 && is_ascii_digit(t[run - 1])) --run;
    if (run == 0 || t[run - 1] != ':') return true;
  }
  return false;
}

// Whether `d` is a date of three numbers joined by one "-", "/" or ".":
// a four-digit year first, then month and day of one or two digits, or
// day and month (either order) of one or two digits, then a year of two
// or four digits. Versions ("1.2.3") and codes ("1 2 3") are no dates.
bool numeric_date_form(std::string_view d) {
  std::vector<std::string_view> parts;
  const auto sep = d.find_first_of("-/.");
  if (sep == std::string_view::npos) return false;
  std::size_t from = 0;
  for (std::size_t at; (at = d.find(d[sep], from)) != std::string_view::npos; from = at + 1) {
    parts.push_back(d.substr(from, at - from));
  }
  parts.push_back(d.substr(from));
  if (parts.size() != 3 || !std::all_of(parts.begin(), parts.end(), [](std::string_view p) { return all_digits(p); })) {
    return false;
  }
  const std::size_t a = parts[0].size(), b = parts[1].size(), c = parts[2].size();
  if (a == 4) return b <= 2 && c <= 2;
  return a <= 2 && b <= 2 && (c == 2 || c == 4);
}

// Whether a text the date parser read is written as a date and time: the
// text must name a whole date (year, month and day) itself, in a date's
// form of numbers unless it holds words (month and day names). The parser fills what a text leaves
// out from the day of the read: "January" would be a day of this January,
// "Monday" the next Monday and "10:30" today at half past ten, a value
// that changes from one run to the next; such cells are text. It also
// reads much else: "3,50" as March 2050, "1;3" as the 3rd of January,
// "1.2.3" as 2 January 2003; such cells are amounts, lists and versions,
// kept as written.
bool written_as_date(std::string_view t, const FreeDateParts& named) {
  // No date is written with a semicolon: such a cell is a row of a file
  // whose separator is not the comma.
  if (t.find(';') != std::string_view::npos || has_number_comma(t)) return false;
  if (!(named.year && named.month && named.day)) return false;
  if (std::any_of(t.begin(), t.end(), is_ascii_letter)) return true;
  std::string_view lead = t.substr(std::min(t.find_first_not_of(' '), t.size()));
  return numeric_date_form(lead.substr(0, lead.find(' ')));
}

Guess guess_datatype(const std::optional<std::string_view>& s) {
  if (s && code_points(*s) > 100) return Guess::Text;
  if (!s) return Guess::NoValue;
  const std::string lower = ascii_lower(*s);
  if (lower.empty() || lower == "null" || lower == "none") return Guess::NoValue;
  if (lower == "true" || lower == "false") return Guess::Boolean;
  const std::string_view t = *s;
  // Numbers may be signed: -1.5 is a decimal and -300 an integer as 1.5
  // and 300 are, never a date the date parser makes of them.
  const std::string_view number = unsigned_part(t);
  if (const auto dot = number.find('.'); dot != std::string_view::npos && all_digits(number.substr(0, dot)) &&
                                         all_digits(number.substr(dot + 1))) {
    return Guess::Decimal;
  }
  if (all_digits(number)) return Guess::Integer;
  // A date's shape is a date only when the date it names exists: a column
  // of "2024-13-01" or "31/31/2024" is text, which reading it as dates
  // would refuse whole.
  const auto names_a_date = [&] {
    try {
      (void)parse_free_date(t, free_date_options_today());
      return true;
    } catch (const DateParseError&) {
      return false;
    } catch (const OverflowError&) {
      return false;
    }
  };
  if (t.size() == 10 && all_digits(t.substr(0, 4)) && t[4] == '-' && all_digits(t.substr(5, 2)) && t[7] == '-' &&
      all_digits(t.substr(8, 2))) {
    CivilDateTime iso;
    return parse_iso_fast(t, iso) || names_a_date() ? Guess::Date : Guess::Text;
  }
  if ((t.size() == 8 || t.size() == 10) && all_digits(t.substr(0, 2)) && t[2] == '/' && all_digits(t.substr(3, 2)) &&
      t[5] == '/' && all_digits(t.substr(6))) {
    return names_a_date() ? Guess::Date : Guess::Text;
  }
  // A number in another form is no date either; it stays text as written.
  if (other_number_form(t)) return Guess::Text;
  try {
    FreeDateParts named;
    (void)parse_free_date(t, free_date_options_today(), nullptr, &named);
    return written_as_date(t, named) ? Guess::DateTime : Guess::Text;
  } catch (const DateParseError&) {
    return Guess::Text;
  } catch (const OverflowError&) {
    return Guess::Text;
  }
}

Guess combine_datatypes(Guess a, Guess b) {
  if (a == b) return a;
  if (a == Guess::Text || b == Guess::Text) return Guess::Text;
  auto pair = [&](Guess x, Guess y) { return (a == x && b == y) || (a == y && b == x); };
  if (pair(Guess::Integer, Guess::Decimal)) return Guess::Decimal;
  if (pair(Guess::Integer, Guess::Boolean)) return Guess::Integer;
  return Guess::Text;
}

const DataType& data_type_of(Guess g) {
  switch (g) {
    case Guess::NoValue: return DataTypes::Other();
    case Guess::Boolean: return DataTypes::Boolean();
    case Guess::Integer: return DataTypes::Integer();
    case Guess::Decimal: return DataTypes::Numeric();
    case Guess::Text: return DataTypes::String();
    case Guess::Date: return DataTypes::Date();
    case Guess::DateTime: return DataTypes::DateTime();
  }
  return DataTypes::String();
}

std::unique_ptr<Field> generate_field(const std::string& name, Guess guess) {
  auto field = FieldTypes::fetch_by_type(data_type_of(guess).name()).make();
  field->name = name;
  field->label = name;
  field->post_init();
  return field;
}

void check_table_name(const std::string& name) {
  if (auto failure = table_name_check(Value(name))) {
    throw model::ModelValidationError("CSVTable", {model::Issue{{std::string("name")}, failure->msg, failure->type}});
  }
}

[[noreturn]] void throw_errno(const std::string& path) {
  const int err = errno;
  const std::string text = "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'";
  if (err == ENOENT) throw FileNotFound(text);
  if (err == EACCES) throw PermissionError(text);
  throw OSError(text);
}

// Whether a file's last character is a line end, in its encoding.
bool ends_with_line_end(const std::string& path, TextCodec codec) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const auto size = static_cast<std::streamoff>(in.tellg());
  const bool wide = codec == TextCodec::Utf16Le || codec == TextCodec::Utf16Be;
  const std::streamoff unit = wide ? 2 : 1;
  const std::streamoff start = codec == TextCodec::Utf8Sig ? 3 : 0;
  if (size - start < unit) return true;  // nothing after the mark: nothing to end
  in.seekg(size - unit);
  char b[2] = {0, 0};
  in.read(b, unit);
  char c = b[0];
  if (codec == TextCodec::Utf16Le) c = b[1] == 0 ? b[0] : 0;
  if (codec == TextCodec::Utf16Be) c = b[0] == 0 ? b[1] : 0;
  return c == '\n' || c == '\r';
}

// Appends bytes with O_APPEND, so that a concurrent writer's rows never
// land inside ours.
void append_bytes(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) throw_errno(path);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      errno = err;
      throw_errno(path);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) throw_errno(path);
}

Logging& app_log() { return vx::logger.get(); }

}  // namespace

// --- record and basics -------------------------------------------------------

const model::SchemaBase& CSVConnection::kind_schema() const {
  static const auto& schema = connection_schema<CSVConnection>("CSVConnection", "CSVConnection")
                                  .field("attachment_table_name", &CSVConnection::attachment_table_name)
                                  .field("attachment_directory", &CSVConnection::attachment_directory);
  return schema;
}

std::string CSVConnection::path() const {
  const Value* p = connection_details.find("path");
  if (!p) throw KeyError("'path'");
  return p->is_string() ? p->as_string() : py_str(*p);
}

std::string CSVConnection::check_encoding(const fs::path& file_path, std::size_t read_size) {
  return csv::check_encoding(file_path, read_size);
}

bool CSVConnection::test_connection(const StopCheck&) {
  app_log().info("Testing connection to " + name + "...");
  errors = std::vector<std::string>{};
  warnings = std::vector<std::string>{};
  const std::string folder = path();
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) {
    const std::string message = "Invalid path '" + folder + "'.";
    app_log().error(message);
    valid = false;
    errors->push_back(message);
    return false;
  }
  valid = true;
  return true;
}

std::string CSVConnection::csv_filepath(const Table& table) const {
  std::string joined = join_path(path(), replace_unsafe(table.name));
  if (joined.size() < 4 || joined.compare(joined.size() - 4, 4, ".csv") != 0) joined += ".csv";
  return joined;
}

std::shared_ptr<CSVTable> CSVConnection::as_csv_table(const std::shared_ptr<Table>& table) {
  auto csv = std::dynamic_pointer_cast<CSVTable>(table);
  if (!csv) throw TypeError("Table '" + (table ? table->name : std::string()) + "' is not a CSV table.");
  return csv;
}

// --- discovery -----------------------------------------------------------------

void CSVConnection::fetch_tables(bool force_refresh) {
  std::lock_guard lock(mutex_);
  if (tables() && !force_refresh) return;
  if (!force_refresh) {
    fetch_tables_base(false);
    if (auto loaded = tables(); loaded && !loaded->empty()) {
      app_log().debug("Loaded tables from cache for connection '" + name + "'...");
      return;
    }
  }
  app_log().info("Fetching table metadata for " + name + ".");
  if (!test_connection()) {
    app_log().error("Failed to fetch tables for CSV connection '" + name + "'. The connection is not valid.");
    replace_tables(TableMap{});
    return;
  }
  const std::string folder = path();
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string file_name = entry.path().filename().string();
    if (file_name.size() >= 4 && file_name.compare(file_name.size() - 4, 4, ".csv") == 0) {
      files.push_back(join_path(folder, file_name));
    }
  }
  const TableMap old = tables().value_or(TableMap{});
  TableMap fresh;
  for (const auto& file : files) {
    if (auto table = fetch_table(file)) fresh.emplace_back(table->name, table);
  }
  for (auto& [key, table] : fresh) {
    if (table->primary_key_field_name && !table->primary_key_field_name->empty()) continue;
    for (const auto& [old_key, old_table] : old) {
      if (old_key == key && old_table->primary_key_field_name && !old_table->primary_key_field_name->empty()) {
        table->primary_key_field_name = old_table->primary_key_field_name;
        break;
      }
    }
  }
  replace_tables(std::move(fresh));
  save_cache();
}

std::shared_ptr<CSVTable> CSVConnection::fetch_table(const std::string& filepath) {
  const std::string encoding = check_encoding(filepath);
  FileRows rows(filepath, encoding);
  if (!rows.header()) {
    app_log().warning("Skipping empty CSV file with no header: " + filepath);
    return nullptr;
  }
  const std::vector<std::string>& header = *rows.header();
  // Distinct names in first-occurrence order, each read from its last column.
  std::vector<std::string> names;
  std::vector<std::size_t> column_of;
  for (std::size_t i = 0; i < header.size(); ++i) {
    auto it = std::find(names.begin(), names.end(), header[i]);
    if (it == names.end()) {
      names.push_back(header[i]);
      column_of.push_back(i);
    } else {
      column_of[static_cast<std::size_t>(it - names.begin())] = i;
    }
  }
  std::optional<std::vector<Guess>> guesses;
  // The digits the numbers of each column need, for the decimal columns of
  // tables created from it.
  std::vector<DecimalDigits> digits(names.size());
  std::size_t count = 0;
  std::vector<std::string> row;
  while (rows.next(row)) {
    ++count;
    std::vector<Guess> current;
    current.reserve(names.size());
    for (std::size_t k = 0; k < names.size(); ++k) {
      std::optional<std::string_view> cell;
      if (column_of[k] < row.size()) cell = row[column_of[k]];
      current.push_back(guess_datatype(cell));
      if (current.back() == Guess::Integer || current.back() == Guess::Decimal) {
        digits[k].widen(digits_of_written_number(*cell));
      }
    }
    if (!guesses) {
      guesses = std::move(current);
      continue;
    }
    for (std::size_t k = 0; k < names.size(); ++k) (*guesses)[k] = combine_datatypes((*guesses)[k], current[k]);
    if (count > 1000) break;
  }
  std::string table_name = fs::path(filepath).filename().string();
  if (table_name.size() >= 4 && table_name.compare(table_name.size() - 4, 4, ".csv") == 0) {
    table_name.resize(table_name.size() - 4);
  }
  check_table_name(table_name);
  auto table = std::make_shared<CSVTable>(table_name);
  table->label = table_name;
  table->adaptor_id = adaptor ? adaptor->id : adaptor_id;
  table->connection_id = id;
  table->encoding = encoding;
  for (std::size_t k = 0; k < names.size(); ++k) {
    auto field = generate_field(names[k], guesses ? (*guesses)[k] : Guess::Text);
    if (guesses && (*guesses)[k] == Guess::Decimal) set_decimal_digits(*field, digits[k]);
    table->fields.add(std::move(field));
  }
  return table;
}

// --- creation ------------------------------------------------------------------

void CSVConnection::create_tables(const std::vector<std::shared_ptr<Table>>& tables_to_create,
                                  std::optional<bool> skip_existing, Logging* logger, bool preserve_source_primary_key) {
  if (!skip_existing.value_or(true)) throw NotImplementedError("Updating CSV tables is not currently supported.");
  std::lock_guard lock(mutex_);
  if (!tables()) fetch_tables(false);
  create_tables_locked(tables_to_create, logger, preserve_source_primary_key);
}

void CSVConnection::create_tables_locked(const std::vector<std::shared_ptr<Table>>& tables_to_create, Logging* logger,
                                         bool preserve_source_primary_key) {
  for (const auto& given : tables_to_create) {
    const std::string filepath = csv_filepath(*given);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(filepath, ec))) {
      const bool has_pk = given->primary_key_field_name && !given->primary_key_field_name->empty();
      if (preserve_source_primary_key && has_pk) {
        for (const auto& [key, table] : tables().value_or(TableMap{})) {
          if (key != given->name) continue;
          if (!table->primary_key_field_name || table->primary_key_field_name->empty()) {
            table->primary_key_field_name = given->primary_key_field_name;
          }
          break;
        }
      }
      continue;
    }
    log_of(logger).info("Creating table " + given->name + ".");
    auto as_csv = std::dynamic_pointer_cast<CSVTable>(given);
    const std::string encoding = as_csv ? as_csv->encoding : std::string(default_encoding);
    const TextCodec codec = codec_for(encoding);
    std::vector<std::string> header;
    for (const auto& [key, field] : given->fields) header.push_back(key);
    std::string bytes(byte_order_mark(codec));
    bytes += encode_text(vx::csv::format_row(header), codec, encoding);
    json::write_file_atomic(filepath, bytes);

    std::shared_ptr<Table> entry = as_csv;
    if (!entry) {
      auto made = std::make_shared<CSVTable>(given->name);
      made->adaptor_id = adaptor ? adaptor->id : adaptor_id;
      made->connection_id = id;
      made->label = given->label;
      made->fields = given->fields;
      made->primary_key_field_name = given->primary_key_field_name;
      made->encoding = encoding;
      entry = made;
    }
    TableMap current = tables().value_or(TableMap{});
    auto it = std::find_if(current.begin(), current.end(), [&](const auto& e) { return e.first == given->name; });
    if (it != current.end()) {
      it->second = entry;
    } else {
      current.emplace_back(given->name, entry);
    }
    replace_tables(std::move(current));
  }
  save_cache();
}

// --- row cache -----------------------------------------------------------------

ValueMap CSVConnection::decode_data(const Table& table, const ValueMap& data_row) {
  ValueMap result;
  for (const auto& [key, field] : table.fields) {
    const Value* cell = data_row.find(field->name);
    if (!cell) continue;
    const DataType* type = DataTypes::fetch_by_field_class(field->kind().id, &DataTypes::String());
    // A cell a short row lacks stays no value, for text fields too.
    result.set(Value(field->name), cell->is_none() ? Value() : type->str_decode(*cell));
  }
  return result;
}

std::optional<std::vector<RecordPtr>> CSVConnection::get_record_cache(const std::shared_ptr<CSVTable>& table) {
  std::lock_guard lock(mutex_);
  if (!load_record_cache_locked(table)) return std::nullopt;
  std::vector<RecordPtr> out;
  out.reserve(table->record_cache->size());
  for (const auto& cached : *table->record_cache) out.push_back(CSVTable::handed_out(*cached, table));
  return out;
}

bool CSVConnection::load_record_cache_locked(const std::shared_ptr<CSVTable>& table, Logging* logger) {
  if (table->record_cache) return true;
  if (table->exceeds_row_limit) return false;
  const auto limit = settings().preferences().CSV_ROW_LOAD_LIMIT;
  std::vector<RecordPtr> cache;
  const std::string path = csv_filepath(*table);
  FileRows rows(path, table->encoding);
  // A load given up at the limit tells nothing: the file is read from
  // itself then, and that read tells.
  auto past = std::make_shared<ReadNotes>();
  if (rows.header()) {
    RowDecoder decoder(table->cache_owner(), *rows.header(), path, past);
    std::vector<std::string> row;
    while (rows.next(row)) {
      cache.push_back(decoder.decode(row, cache.size() + 1));
      if (static_cast<std::int64_t>(cache.size()) > limit) {
        table->exceeds_row_limit = true;
        return false;
      }
    }
    if (const auto& line = rows.open_quote_line(); line && !cache.empty()) {
      tell_open_quote(log_of(logger), cache.back(), path, cache.size(), *line);
    }
  }
  table->record_cache = std::move(cache);
  past->tell(log_of(logger), path);
  return true;
}

CSVConnection::~CSVConnection() {
  try {
    for (const auto& [key, table] : tables().value_or(TableMap{})) {
      if (auto csv = std::dynamic_pointer_cast<CSVTable>(table)) csv->clear_cache();
    }
  } catch (...) {
    // Nothing to report from a destructor; the tables then stay in memory.
  }
}

void CSVConnection::replace_tables(TableMap next) {
  for (const auto& old : tables().value_or(TableMap{})) {
    // A plain reference: clang 14 cannot capture a structured binding.
    const auto& table = old.second;
    const bool kept =
        std::any_of(next.begin(), next.end(), [&](const auto& entry) { return entry.second == table; });
    if (auto csv = std::dynamic_pointer_cast<CSVTable>(table); csv && !kept) csv->clear_cache();
  }
  set_tables(std::move(next));
}

void CSVConnection::clear_record_caches() {
  std::lock_guard lock(mutex_);
  for (const auto& [key, table] : tables().value_or(TableMap{})) {
    if (auto csv = std::dynamic_pointer_cast<CSVTable>(table)) csv->clear_cache();
  }
}

// --- reading -------------------------------------------------------------------

namespace {

// The records of a table: copies of a cache snapshot, or its file's rows.
// A read from the file notes in `past` the rows holding values past the
// header and the zone names not read, and tells `log` of them once it has
// read the last row. A reader that stops before (extract at its limit)
// tells through `past` itself.
class TableRecords : public Stream<RecordPtr> {
 public:
  TableRecords(std::shared_ptr<CSVTable> table, std::optional<std::vector<RecordPtr>> cached, const std::string& path,
               Logging& log, std::shared_ptr<ReadNotes> past = std::make_shared<ReadNotes>())
      : table_(std::move(table)), cached_(std::move(cached)), log_(log), past_(std::move(past)) {
    if (cached_) return;
    rows_ = std::make_unique<FileRows>(path, table_->encoding);
    if (rows_->header()) decoder_.emplace(table_, *rows_->header(), path, past_);
  }
  std::optional<RecordPtr> next() override {
    if (cached_) {
      if (position_ >= cached_->size()) return std::nullopt;
      return CSVTable::handed_out(*(*cached_)[position_++], table_);
    }
    if (!decoder_) return std::nullopt;
    if (!rows_->next(row_)) {
      past_->tell(log_, decoder_->path());
      return std::nullopt;
    }
    RecordPtr record = decoder_->decode(row_, ++read_);
    if (const auto& line = rows_->open_quote_line()) tell_open_quote(log_, record, decoder_->path(), read_, *line);
    return record;
  }

 private:
  std::shared_ptr<CSVTable> table_;  // owns what the cached records only point to
  std::optional<std::vector<RecordPtr>> cached_;
  std::size_t position_ = 0;
  std::unique_ptr<FileRows> rows_;
  std::optional<RowDecoder> decoder_;
  std::vector<std::string> row_;
  std::size_t read_ = 0;
  Logging& log_;
  std::shared_ptr<ReadNotes> past_;
};

// Rows parsed ahead, with their typed cells decoded beside the parsing.
struct RowBatch {
  FlatRows rows;
  // The row of the batch, and its line, that ends the file inside an open
  // quote.
  std::optional<std::pair<std::size_t, std::size_t>> open_quote;
  std::vector<Value> typed;    // each row's typed values, row after row
  std::vector<char> unread;    // beside each typed value: whether it named a zone not read
  std::vector<char> decoded;   // per row: whether its typed values are there
};

// Batches the decoding side is done with, handed back to be parsed into
// again: their rows keep their memory, so the parsing thread
// rarely allocates and never frees what the other thread is using.
class SpareBatches {
 public:
  void give(RowBatch batch) {
    std::lock_guard lock(mutex_);
    if (batches_.size() < kKept) batches_.push_back(std::move(batch));
  }
  RowBatch take() {
    std::lock_guard lock(mutex_);
    if (batches_.empty()) return {};
    RowBatch batch = std::move(batches_.back());
    batches_.pop_back();
    batch.rows.clear();
    batch.open_quote.reset();
    return batch;
  }

 private:
  static constexpr std::size_t kKept = 4;  // as many as are ever in flight
  std::mutex mutex_;
  std::vector<RowBatch> batches_;
};

// The data rows of a file in batches, for a thread that parses ahead of the
// decoding and decodes their typed cells as it goes. Rows parsed before a
// failure come out first, the failure on the following call, so a consumer
// meets it where a plain read would have.
class RowBatches : public Stream<RowBatch> {
 public:
  RowBatches(std::unique_ptr<FileRows> rows, std::shared_ptr<const RowDecoder> decoder, std::size_t batch_rows,
             std::shared_ptr<SpareBatches> spares)
      : rows_(std::move(rows)),
        decoder_(std::move(decoder)),
        batch_rows_(std::max<std::size_t>(batch_rows, 1)),
        spares_(std::move(spares)) {}

  std::optional<RowBatch> next() override {
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    if (!rows_) return std::nullopt;
    RowBatch batch = spares_->take();
    const std::size_t typed = decoder_->typed_count();
    std::size_t filled = 0;
    try {
      while (filled < batch_rows_ && !cancelled_.load(std::memory_order_relaxed)) {
        if (!rows_->next(batch.rows)) {
          rows_.reset();  // the file is closed as soon as it is read
          break;
        }
        if (batch.typed.size() < (filled + 1) * typed) batch.typed.resize((filled + 1) * typed);
        if (batch.unread.size() < (filled + 1) * typed) batch.unread.resize((filled + 1) * typed);
        if (batch.decoded.size() <= filled) batch.decoded.resize(filled + 1);
        batch.decoded[filled] = decoder_->decode_typed(FlatRow(batch.rows, filled), batch.typed.data() + filled * typed,
                                                       batch.unread.data() + filled * typed);
        if (const auto& line = rows_->open_quote_line()) batch.open_quote.emplace(filled, *line);
        ++filled;
      }
    } catch (...) {
      rows_.reset();
      if (filled == 0) throw;
      failure_ = std::current_exception();
    }
    if (filled == 0) return std::nullopt;
    return batch;
  }

  void cancel() noexcept override { cancelled_ = true; }

 private:
  std::unique_ptr<FileRows> rows_;
  std::shared_ptr<const RowDecoder> decoder_;
  const std::size_t batch_rows_;
  std::shared_ptr<SpareBatches> spares_;
  std::exception_ptr failure_;
  std::atomic<bool> cancelled_{false};
};

// A file's records: its rows parsed and their typed cells decoded on a
// thread of their own, at most two batches ahead of the one being made into
// records (one queued, one waiting for room), and made into records here in
// file order. Dropping the stream stops the parsing thread and joins it,
// which closes the file.
class ParsedAheadRecords : public Stream<RecordPtr> {
 public:
  // Rows past the header and zone names not read are noted and told as
  // TableRecords does.
  ParsedAheadRecords(const std::shared_ptr<CSVTable>& table, const std::string& path, std::size_t batch_rows,
                     Logging& log, std::shared_ptr<ReadNotes> past)
      : log_(log), past_(std::move(past)) {
    auto rows = std::make_unique<FileRows>(path, table->encoding);
    if (!rows->header()) return;
    decoder_ = std::make_shared<const RowDecoder>(table, *rows->header(), path, past_);
    std::vector<StreamPtr<RowBatch>> sources;
    sources.push_back(std::make_unique<RowBatches>(std::move(rows), decoder_, batch_rows, spares_));
    batches_ = merge(std::move(sources), 1);
  }

  std::optional<RecordPtr> next() override {
    while (position_ >= batch_.rows.size()) {
      if (!batches_) return std::nullopt;
      if (!batch_.rows.empty()) spares_->give(std::move(batch_));
      auto batch = batches_->next();
      if (!batch) {
        batches_.reset();
        batch_ = {};
        past_->tell(log_, decoder_->path());
        return std::nullopt;
      }
      batch_ = std::move(*batch);
      position_ = 0;
    }
    const std::size_t at = position_++;
    const bool decoded = batch_.decoded[at] != 0;
    Value* typed = decoded ? batch_.typed.data() + at * decoder_->typed_count() : nullptr;
    const char* unread = decoded ? batch_.unread.data() + at * decoder_->typed_count() : nullptr;
    const FlatRow row(batch_.rows, at);
    RecordPtr record = decoder_->decode(row, ++read_, typed, unread);
    if (batch_.open_quote && batch_.open_quote->first == at) {
      tell_open_quote(log_, record, decoder_->path(), read_, batch_.open_quote->second);
    }
    return record;
  }

 private:
  Logging& log_;
  std::shared_ptr<ReadNotes> past_;
  std::size_t read_ = 0;
  std::shared_ptr<SpareBatches> spares_ = std::make_shared<SpareBatches>();
  std::shared_ptr<const RowDecoder> decoder_;
  StreamPtr<RowBatch> batches_;
  RowBatch batch_;
  std::size_t position_ = 0;
};

}  // namespace

RecordStream CSVConnection::record_generator(const std::shared_ptr<CSVTable>& table) {
  std::optional<std::vector<RecordPtr>> snapshot;
  {
    std::lock_guard lock(mutex_);
    snapshot = table->record_cache;
  }
  return std::make_unique<TableRecords>(table, std::move(snapshot), csv_filepath(*table), app_log());
}

RecordChunks CSVConnection::extract(const std::shared_ptr<Table>& table_in, const ExtractOptions& options) {
  auto table = as_csv_table(table_in);
  const QueryPtr query = options.query;
  if (query && query->is_unsatisfiable(options.variables)) {
    if (options.logger) options.logger->debug("Query is unsatisfiable, yielding no results.");
    return from_vector(std::vector<RecordList>{});
  }
  std::optional<std::vector<RecordPtr>> snapshot;
  {
    std::lock_guard lock(mutex_);
    (void)load_record_cache_locked(table, options.logger);
    snapshot = table->record_cache;
  }

  struct State {
    RecordStream records;
    std::shared_ptr<ReadNotes> past = std::make_shared<ReadNotes>();
    Logging* log = nullptr;
    std::string path;
    std::optional<filter::PreparedTest> test;
    std::int64_t skipped = 0, taken = 0, offset = 0;
    std::optional<std::int64_t> limit;
    std::int64_t chunk_size = 1000;
    bool finished = false;
  };
  auto state = std::make_shared<State>();
  state->chunk_size = options.batch_size ? *options.batch_size : settings().preferences().CSV_CHUNK_SIZE;
  state->log = &log_of(options.logger);
  state->path = csv_filepath(*table);
  if (snapshot) {
    state->records = std::make_unique<TableRecords>(table, std::move(snapshot), state->path, *state->log);
  } else {
    // Parsed ahead in batches of at most a chunk: what is read ahead stays
    // within two chunks' rows however large the file.
    const auto batch_rows = static_cast<std::size_t>(std::clamp<std::int64_t>(state->chunk_size, 1, 1000));
    state->records = std::make_unique<ParsedAheadRecords>(table, state->path, batch_rows, *state->log, state->past);
  }
  if (query) state->test.emplace(query, options.variables);
  state->offset = options.offset.value_or(0);
  state->limit = options.limit;
  return from_generator<RecordList>([state]() -> std::optional<RecordList> {
    if (state->finished) return std::nullopt;
    RecordList chunk;
    while (auto record = state->records->next()) {
      if (state->test && !state->test->passes(**record)) continue;
      if (state->skipped < state->offset) {
        ++state->skipped;
        continue;
      }
      chunk.push_back(std::move(*record));
      ++state->taken;
      if (state->limit && state->taken >= *state->limit) {
        state->finished = true;
        state->records.reset();  // closes the file
        state->past->tell(*state->log, state->path);  // the rows read up to here
        return chunk;
      }
      if (static_cast<std::int64_t>(chunk.size()) == state->chunk_size) return chunk;
    }
    state->finished = true;
    state->records.reset();
    return chunk;
  });
}

std::int64_t CSVConnection::source_count(const std::shared_ptr<Table>& table_in, const QueryPtr& query,
                                         const VariableList& variables, Logging* logger, const StopCheck&, bool) {
  auto table = as_csv_table(table_in);
  if (query && query->is_unsatisfiable(variables)) {
    if (logger) logger->debug("Source count for table '" + table->name + "' is 0 - query is unsatisfiable.");
    return 0;
  }
  const std::string path = csv_filepath(*table);
  if (!query) return FileRows::count_data_rows(path, table->encoding);
  FileRows rows(path, table->encoding);
  if (!rows.header()) return 0;
  std::int64_t count = 0;
  std::size_t read = 0;
  std::vector<std::string> row;
  RowDecoder decoder(table, *rows.header(), path);
  filter::PreparedTest test(query, variables);
  while (rows.next(row)) {
    if (test.passes(*decoder.decode(row, ++read))) ++count;
  }
  return count;
}

// --- insert --------------------------------------------------------------------

void CSVConnection::insert(const std::shared_ptr<Table>& table_in, const RecordList& records,
                           std::optional<std::int64_t>, const OperationOptions& options) {
  if (records.empty()) return;
  auto table = as_csv_table(table_in);
  std::lock_guard lock(mutex_);
  const std::string filepath = csv_filepath(*table);
  const TextCodec codec = codec_for(table->encoding);
  std::vector<std::string> header;
  {
    FileRows rows(filepath, table->encoding);
    if (!rows.header()) throw ValueError("Could not read fieldnames from csv file '" + filepath + "'.");
    header = *rows.header();
  }
  // Empty names after the last named column only shorten the rows; an
  // unnamed column before a named one gets an empty value, so every value
  // stays under the column that bears its field's name.
  while (!header.empty() && header.back().empty()) header.pop_back();
  std::set<std::string, std::less<>> columns;
  for (const auto& name : header) {
    if (name.empty()) continue;
    if (!table->fields.contains(name)) {
      throw ValueError("Fieldnames in csv file '" + filepath +
                       "' do not match table fields. Try refreshing the CSV connection cache.");
    }
    columns.insert(name);
  }

  std::string bytes;
  if (!ends_with_line_end(filepath, codec)) bytes += encode_text("\r\n", codec, table->encoding);
  Logging& log = log_of(options.logger);
  for (const auto& record : records) {
    try {
      std::vector<std::string> extra;
      record->data().for_each([&](const std::string& key, const Value&) {
        if (!columns.count(key)) extra.push_back(py_repr(Value(key)));
      });
      if (!extra.empty()) {
        std::string names;
        for (const auto& e : extra) names += (names.empty() ? "" : ", ") + e;
        throw ValueError("dict contains fields not in fieldnames: " + names);
      }
      std::vector<std::string> cells;
      cells.reserve(header.size());
      for (const auto& name : header) {
        const Value* v = name.empty() ? nullptr : record->data().find(name);
        cells.push_back(v ? cell_text(*v, name) : std::string());
      }
      bytes += encode_text(vx::csv::format_row(cells), codec, table->encoding);
      if (table->record_cache) {
        RecordInit init;
        init.table = table->cache_owner();
        init.data = as_written(*table, record->data());
        table->add_to_cache({Record::make(std::move(init))});
      }
      record->record_report().created();
    } catch (const ExecutionCancelled&) {
      throw;
    } catch (const std::exception& e) {
      log.info(stack_trace());
      log.error(std::string("Error inserting record: ") + e.what());
      record->record_report().error(e.what());
    }
  }
  append_bytes(filepath, bytes);
}

// --- update --------------------------------------------------------------------

void CSVConnection::hold_keys_as_stored(const std::shared_ptr<Table>& table, const RecordList& records,
                                        const std::vector<std::string>& key_mapping,
                                        const OperationOptions& /*options*/) {
  for (const auto& record : records) {
    for (const auto& name : key_mapping) {
      const Value* v = record->data().find(name);
      // A missing key stays missing: it matches as such.
      if (v == nullptr || v->is_none()) continue;
      record->data().set(name, key_as_written(*table, name, *v));
    }
  }
}

void CSVConnection::update(const std::shared_ptr<Table>& table_in, const RecordList& records,
                           const RecordList& existing_records, std::optional<std::int64_t>,
                           const OperationOptions& options) {
  if (records.empty()) return;
  auto table = as_csv_table(table_in);
  std::lock_guard lock(mutex_);
  if (!table->primary_key_field()) {
    throw AssertionError("Cannot update records in table '" + table->name +
                         "' - please ensure that it has a primary key field defined.");
  }
  const std::string key = *table->primary_key_field_name;
  (void)load_record_cache_locked(table, options.logger);
  if (table->exceeds_row_limit) throw ValueError("Attempted to search csv file with too many rows.");
  Logging& log = log_of(options.logger);
  auto progress = [&](int p) {
    if (options.progress_fn) options.progress_fn(p);
  };
  progress(25);
  const std::size_t total = records.size();
  const std::size_t pairs = std::min(records.size(), existing_records.size());
  std::vector<RecordPtr>& cache = *table->record_cache;
  for (std::size_t i = 0; i < pairs; ++i) {
    try {
      if (options.stop_check) options.stop_check();
    } catch (...) {
      // Rows merged so far were reported as nothing yet; keep them out of
      // any later rewrite.
      table->clear_cache();
      throw;
    }
    const RecordPtr& record = records[i];
    try {
      const Value* wanted = existing_records[i]->data().find(key);
      if (!wanted) throw KeyError(py_repr(Value(key)));
      const Value existing_key = *wanted;
      RecordPtr row;
      for (const auto& cached : cache) {
        const Value* v = cached->data().find(key);
        if (!v) throw KeyError(py_repr(Value(key)));
        if (*v == existing_key) {
          row = cached;
          break;
        }
      }
      if (!row) {
        const std::string message = "Could not find record with primary key '" + py_str(existing_key) +
                                    "' in table '" + table->name + "' to update.";
        log.error(message);
        record->record_report().error(message);
        continue;
      }
      // A value without a cell fails its record before the row takes anything.
      std::optional<std::string> failure;
      record->data().for_each([&](const std::string& k, const Value& v) {
        if (failure || !v.is_bytes()) return;
        try {
          (void)cell_text(v, k);
        } catch (const ValueError& e) {
          failure = e.what();
        }
      });
      if (failure) {
        log.error("Error updating record: " + *failure);
        record->record_report().error(*failure);
        continue;
      }
      record->data().for_each([&](const std::string& k, const Value& v) { row->data().set(k, as_written(*table, k, v)); });
      record->data().set(key, existing_key);
      record->set_primary_key_value(existing_key);
      record->record_report().updated();
      progress(static_cast<int>(25 + 50 * (i + 1) / total));
    } catch (const ExecutionCancelled&) {
      table->clear_cache();
      throw;
    } catch (const std::exception& e) {
      log.info(stack_trace());
      log.error(std::string("Error updating record: ") + e.what());
      for (const auto& r : records) r->record_report().error(std::string("Terminated update due to error: ") + e.what());
      // The merged rows belong to records now reported as errors.
      table->clear_cache();
      return;
    }
  }
  // The whole file from the cache, written beside it and renamed into place.
  try {
    const TextCodec codec = codec_for(table->encoding);
    std::vector<std::string> columns;
    for (const auto& [name, field] : table->fields) {
      if (!name.empty()) columns.push_back(name);
    }
    std::string text;
    vx::csv::append_row(text, columns);
    std::vector<std::string> cells;
    for (const auto& cached : cache) {
      cells.clear();
      for (const auto& name : columns) {
        const Value* v = cached->data().find(name);
        cells.push_back(v ? cell_text(*v) : std::string());
      }
      vx::csv::append_row(text, cells);
    }
    std::string bytes(byte_order_mark(codec));
    bytes += encode_text(text, codec, table->encoding);
    json::write_file_atomic(csv_filepath(*table), bytes);
  } catch (...) {
    table->clear_cache();
    throw;
  }
  progress(100);
}

// --- attachments ---------------------------------------------------------------

bool CSVConnection::has_attachment_table() const {
  for (const auto& [key, table] : tables().value_or(TableMap{})) {
    if (key == attachment_table_name) return true;
  }
  return false;
}

std::shared_ptr<CSVTable> CSVConnection::attachment_table() {
  if (!tables()) fetch_tables();
  for (const auto& [key, table] : tables().value_or(TableMap{})) {
    if (key == attachment_table_name) return std::dynamic_pointer_cast<CSVTable>(table);
  }
  return nullptr;
}

void CSVConnection::create_attachment_table(bool skip_existing, Logging* logger) {
  auto table = std::make_shared<CSVTable>(attachment_table_name);
  table->adaptor_id = adaptor ? adaptor->id : adaptor_id;
  table->connection_id = id;
  table->encoding = std::string(default_encoding);
  auto text_field = [&](const char* field_name, std::optional<std::int64_t> length) {
    auto f = FieldTypes::kind(FieldKindId::String).make();
    f->name = field_name;
    f->label = field_name;
    if (length) static_cast<StringField&>(*f).max_length = length;
    f->post_init();
    table->fields.add(std::move(f));
  };
  text_field("entry_id", 128);
  text_field("table_name", 128);
  text_field("file_name", 512);
  {
    auto f = FieldTypes::kind(FieldKindId::Integer).make();
    f->name = "file_size";
    f->label = "file_size";
    f->post_init();
    table->fields.add(std::move(f));
  }
  text_field("file_type", 128);
  text_field("file_path", std::nullopt);
  create_tables({table}, skip_existing, logger);
}

void CSVConnection::extract_attachment_metadata(const RecordList& records, const OperationOptions& options) {
  if (records.empty()) return;
  const std::string table_name = records.front()->table()->name;
  if (!has_attachment_table()) {
    throw AssertionError("No attachment csv file exists for csv connection '" + name + "'.");
  }
  auto attachments = attachment_table();
  // The attachment list keeps each owner's key as text, while the owner's
  // key column may read as numbers: ask for both forms, match by text.
  std::vector<Value> keys;
  for (const auto& r : records) {
    keys.push_back(r->primary_key_value());
    if (!r->primary_key_value().is_string()) keys.emplace_back(cell_text(r->primary_key_value()));
  }
  std::vector<filter::StandardQueryPtr> parts;
  parts.push_back(filter::AtomicStandardQuery::create(id, attachments->name, "table_name",
                                                      filter::Connective::IsEqualTo, std::nullopt, Value(table_name)));
  parts.push_back(filter::AtomicStandardQuery::create(id, attachments->name, "entry_id", filter::Connective::In,
                                                      std::nullopt, Value::list(std::move(keys))));
  ExtractOptions read;
  static_cast<OperationOptions&>(read) = options;
  read.query = filter::CombinedStandardQuery::create(id, attachments->name, filter::LogicalConnective::AND,
                                                     std::move(parts));
  auto chunks = extract(attachments, read);
  while (auto chunk = chunks->next()) {
    for (const auto& row : *chunk) {
      const Value* entry = row->data().find("entry_id");
      const std::string entry_id = entry ? cell_text(*entry) : std::string();
      auto owner = std::find_if(records.begin(), records.end(),
                                [&](const RecordPtr& r) { return cell_text(r->primary_key_value()) == entry_id; });
      // A row the filter let through by a looser comparison has no owner.
      if (owner == records.end()) continue;
      auto& list = (*owner)->attachment_metadata();
      if (!list) list.emplace();
      AttachmentMetadata meta;
      auto text_of = [&](const char* field) -> std::optional<std::string> {
        const Value* v = row->data().find(field);
        if (!v || v->is_none()) return std::nullopt;
        return cell_text(*v);
      };
      meta.file_name = text_of("file_name").value_or("");
      meta.file_type = text_of("file_type");
      if (const Value* size = row->data().find("file_size"); size && size->is_int()) {
        meta.file_size = size->as_int();
      } else if (auto t = text_of("file_size"); t && all_digits(*t)) {
        meta.file_size = std::stoll(*t);
      }
      meta.url = text_of("file_path");
      list->push_back(std::move(meta));
    }
  }
}

std::optional<Attachment> CSVConnection::extract_attachment(const RecordPtr&, const AttachmentMetadata& attachment_meta,
                                                            Logging*, const projects::Execution*) {
  const std::string url = attachment_meta.url.value_or("");
  const std::string missing = "Attachment path '" + url + "' does not exist.";
  std::error_code ec;
  // Only files stored below the attachment folder are handed out: a stored
  // path is data, and could otherwise name any file the process can read.
  const fs::path root = fs::weakly_canonical(fs::absolute(fs::path(path()) / attachment_directory), ec);
  if (url.empty() || ec) throw FileNotFound(missing);
  const fs::path target = fs::weakly_canonical(fs::absolute(url), ec);
  if (ec || !fs::is_regular_file(target, ec)) throw FileNotFound(missing);
  const auto rel = target.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") throw FileNotFound(missing);
  return Attachment::load_from_path(url);
}

void CSVConnection::insert_attachment(const RecordPtr& record, const Attachment& attachment, Logging* logger,
                                      const projects::Execution* execution) {
  if (!has_attachment_table()) {
    throw AssertionError("No attachment csv file exists for csv connection '" + name + "'.");
  }
  auto attachments = attachment_table();
  const auto& record_table = record->table();
  if (!record_table->primary_key_field()) {
    const std::string message = "Cannot save attachments to CSV record '" + record->to_string() + "', as the table '" +
                                record_table->name +
                                "' does not have a primary key field configured.\nSet a primary key field on this "
                                "table in the CSV connection settings and try again.";
    log_of(logger).error(message);
    throw InvalidValueError(message);
  }
  record->set_primary_key_value();
  if (record->primary_key_value().is_none()) {
    const std::string message = "Cannot save attachments to CSV record '" + record->to_string() +
                                "' - no primary key couldbe determined. Ensure you have selected a suitable primary "
                                "key for this table in the CSV connection settings.";
    log_of(logger).error(message);
    throw InvalidValueError(message);
  }
  const fs::path folder = fs::path(path()) / attachment_directory / path_component(record_table->name) /
                          path_component(cell_text(record->primary_key_value()));
  fs::create_directories(folder);
  const std::string file_path = (folder / path_component(attachment.file_name)).string();

  ValueMap data;
  data.set(Value("file_name"), Value(attachment.file_name));
  data.set(Value("file_type"), attachment.file_type ? Value(*attachment.file_type) : Value());
  data.set(Value("file_size"), attachment.file_size ? Value(*attachment.file_size) : Value());
  data.set(Value("file_path"), Value(file_path));
  data.set(Value("table_name"), Value(record_table->name));
  data.set(Value("entry_id"), record->primary_key_value());
  RecordInit init;
  init.table = attachments;
  init.data = RecordData::from_map(data);
  auto row = Record::make(std::move(init));
  OperationOptions options;
  options.logger = logger;
  options.execution = execution;
  insert(attachments, {row}, std::nullopt, options);
  if (row->record_report().status != RecordStatus::CREATED) {
    const auto& errs = row->record_report().errors;
    throw Error("Failed to insert attachment record: " + (errs.empty() ? std::string("Unknown error") : errs.front()));
  }
  record->attachments().push_back(attachment);
  json::write_file_atomic(file_path, attachment.decoded_data());
}

std::vector<std::string> CSVConnection::attachment_extract_methods(const Table&) const {
  if (has_attachment_table()) return {"CSV Attachment Table"};
  return {};
}

std::vector<std::string> CSVConnection::attachment_insert_methods(const Table& table) const {
  return attachment_extract_methods(table);
}

}  // namespace vx::adaptors::csv
