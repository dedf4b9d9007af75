#include "backend/adaptors/csv/file_rows.hpp"

#include <algorithm>
#include <cstring>

#include "backend/adaptors/csv/text_codec.hpp"
#include "backend/core/errors.hpp"

namespace vx::adaptors::csv {

// The core CSV reader's rules (excel dialect, non-strict), over decoded text
// whose line ends are already "\n": records end at "\n" outside quotes; an
// empty line is an empty record; a quote inside an unquoted field is a
// character; text after a closing quote joins the field; an unterminated
// quoted field at the end of the file ends the record, and the row is told
// of (open_quote_line). Fields are copied in runs rather than character by
// character, which is most of a read's time.
//
// A file changed under the read (see TextFileReader::change) ends it where
// the rows read whole end: the row it stopped in fails, never given half.
struct FileRows::Impl {
  Impl(const std::filesystem::path& path, std::string_view encoding)
      : reader(path, encoding), file(path), encoding(encoding) {}

  TextFileReader reader;
  std::string buffer;
  std::size_t pos = 0;
  bool eof = false;
  std::filesystem::path file;
  std::string encoding;
  // Text erased from the buffer: its line ends are counted only for the
  // rare row that needs its line told, not on every block of every read.
  std::size_t text_before = 0;
  std::size_t data_rows = 0;     // data rows handed out, counted by FileRows
  std::optional<std::size_t> open_quote_line;
  // Where the record last parsed starts in the file's text.
  std::size_t record_start = 0;

  // Appends the next decoded block; false at the end of the file.
  bool more() {
    if (eof) return false;
    if (pos > 0) {
      text_before += pos;
      buffer.erase(0, pos);
      pos = 0;
    }
    const std::size_t before = buffer.size();
    while (buffer.size() == before) {
      if (!reader.read(buffer)) {
        eof = true;
        return false;
      }
    }
    return true;
  }

  // Last: a record ended by the end of the text rather than a line end;
  // `open` then tells whether its last field was left inside its quotes.
  enum class Parse { Record, Last, NeedMore, End };

  // `Cells` receives the record: begin() (again on every try, as a record
  // cut short by the end of a block is parsed anew once more text is
  // there), blank() for an empty record, open()/append()/quote()/close()
  // per field, end() once the record is whole.
  template <class Cells>
  Parse parse(Cells& cells, std::size_t& consumed, bool& open) const {
    const char* const begin = buffer.data() + pos;
    const char* const end = buffer.data() + buffer.size();
    const char* p = begin;
    if (p == end && !eof) return Parse::NeedMore;
    cells.begin();
    if (p == end || *p == '\n') {
      cells.blank();
      if (p == end) return Parse::End;
      consumed = 1;
      return Parse::Record;
    }
    for (;;) {
      cells.open();
      bool quoted_open = false;
      if (p < end && *p == '"') {
        ++p;
        for (;;) {
          const char* q = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
          if (!q) {
            cells.append(p, end);
            p = end;
            quoted_open = true;
            break;
          }
          cells.append(p, q);
          p = q + 1;
          if (p < end && *p == '"') {
            cells.quote();
            ++p;
            continue;
          }
          if (p == end) quoted_open = !eof;  // the next block may hold a doubled quote
          break;
        }
        if (quoted_open && !eof) return Parse::NeedMore;
        if (quoted_open) open = true;
      }
      // Unquoted run (also what follows a closing quote).
      const char* q = p;
      while (q < end && *q != ',' && *q != '\n') ++q;
      cells.append(p, q);
      p = q;
      cells.close();
      if (p == end) {
        if (!eof) return Parse::NeedMore;
        cells.end();
        consumed = static_cast<std::size_t>(p - begin);
        return Parse::Last;
      }
      if (*p == '\n') {
        cells.end();
        consumed = static_cast<std::size_t>(p + 1 - begin);
        return Parse::Record;
      }
      ++p;  // a comma
    }
  }

  template <class Cells>
  bool next(Cells& cells) {
    record_start = text_before + pos;
    for (;;) {
      std::size_t consumed = 0;
      bool open = false;
      switch (parse(cells, consumed, open)) {
        case Parse::Record:
          pos += consumed;
          return true;
        case Parse::Last:
          if (reader.change()) fail_changed();
          if (open) open_quote_line = line_ends_before(text_before) + line_ends_in(0, pos) + 1;
          pos += consumed;
          return true;
        case Parse::End:
          if (reader.change()) fail_changed();
          return false;
        case Parse::NeedMore:
          more();
          break;
      }
    }
  }

  // The line (from 1, the header's) that the record last parsed starts on.
  std::size_t record_line() const {
    return line_ends_before(text_before) + line_ends_in(0, record_start - text_before) + 1;
  }

  std::size_t line_ends_in(std::size_t from, std::size_t to) const {
    return static_cast<std::size_t>(std::count(buffer.data() + from, buffer.data() + to, '\n'));
  }

  // The line ends in the first `length` characters of the file's text, read
  // again (the file is known unchanged since).
  std::size_t line_ends_before(std::size_t length) const {
    std::size_t ends = 0;
    if (length == 0) return ends;
    TextFileReader again(file, encoding);
    std::string text;
    while (length > 0 && again.read(text)) {
      const std::size_t take = std::min(length, text.size());
      ends += static_cast<std::size_t>(std::count(text.data(), text.data() + take, '\n'));
      length -= take;
      text.clear();
    }
    return ends;
  }

  [[noreturn]] void fail_changed() const {
    throw OSError("CSV file '" + reader.path() + "' changed while it was read: " + *reader.change() +
                  "; the read stopped before data row " + std::to_string(data_rows + 1) +
                  ", and no row from there on was read.");
  }
};

namespace {

// A record's fields written into the strings a row already holds, so a row
// read again and again allocates only when a value outgrows them.
class StringCells {
 public:
  explicit StringCells(std::vector<std::string>& row) noexcept : row_(row) {}
  void begin() noexcept { count_ = 0; }
  void blank() noexcept { row_.clear(); }
  void open() {
    if (count_ == row_.size()) row_.emplace_back();
    field_ = &row_[count_];
    field_->clear();
  }
  void append(const char* from, const char* to) { field_->append(from, to); }
  void quote() { *field_ += '"'; }
  void close() noexcept { ++count_; }
  void end() { row_.resize(count_); }

 private:
  std::vector<std::string>& row_;
  std::string* field_ = nullptr;
  std::size_t count_ = 0;
};

// A record appended to a FlatRows; a try cut short is taken back.
class FlatCells {
 public:
  explicit FlatCells(FlatRows& rows) noexcept
      : rows_(rows), text_mark_(rows.text.size()), fields_mark_(rows.fields.size()) {}
  void begin() noexcept {
    rows_.text.resize(text_mark_);
    rows_.fields.resize(fields_mark_);
  }
  void blank() noexcept {}
  void open() noexcept {}
  // By pointer and length: the iterator form goes through a general replace.
  void append(const char* from, const char* to) { rows_.text.append(from, static_cast<std::size_t>(to - from)); }
  void quote() { rows_.text += '"'; }
  void close() { rows_.fields.push_back(rows_.text.size()); }
  void end() { rows_.row_ends.push_back(rows_.fields.size()); }

 private:
  FlatRows& rows_;
  const std::size_t text_mark_;
  const std::size_t fields_mark_;
};

[[noreturn]] void throw_field_too_large() {
  throw Error("field larger than field limit (" + std::to_string(FileRows::field_size_limit) + ")");
}

}  // namespace

FileRows::FileRows(const std::filesystem::path& path, std::string_view encoding)
    : impl_(std::make_unique<Impl>(path, encoding)) {
  std::vector<std::string> row;
  if (next_record(row)) header_ = std::move(row);
  impl_->open_quote_line.reset();  // told of for a data row only
}

FileRows::~FileRows() = default;

bool FileRows::next_record(std::vector<std::string>& row) {
  StringCells cells(row);
  if (!impl_->next(cells)) return false;
  for (const auto& f : row) {
    if (f.size() > field_size_limit) throw_field_too_large();
  }
  return true;
}

bool FileRows::next(std::vector<std::string>& row) {
  if (!header_) return false;
  while (next_record(row)) {
    if (row.empty()) continue;
    if (row.size() > header_->size()) [[unlikely]] {
      std::size_t values = row.size();
      while (values > header_->size() && row[values - 1].empty()) --values;
      if (values > header_->size()) refuse_wide_row(values);
    }
    ++impl_->data_rows;
    return true;
  }
  return false;
}

void FileRows::refuse_if_wide(const FlatRows& rows, std::size_t first) const {
  // Cell i ends at fields[i] and starts where cell i - 1 ends.
  const std::size_t width = header_->size();
  std::size_t end = rows.fields.size();
  while (end > first + width && rows.fields[end - 1] == (end > 1 ? rows.fields[end - 2] : 0)) --end;
  if (end > first + width) refuse_wide_row(end - first);
}

void FileRows::refuse_wide_row(std::size_t values) const {
  const std::size_t columns = header_->size();
  throw ValueError("Data row " + std::to_string(impl_->data_rows + 1) + " (line " +
                   std::to_string(impl_->record_line()) + ") of CSV file '" + impl_->reader.path() + "' holds " +
                   std::to_string(values) + " values, but its header has " + std::to_string(columns) +
                   (columns == 1 ? " column" : " columns") +
                   ": a value past the last column belongs to no field, so the row cannot be read.");
}

const std::optional<std::size_t>& FileRows::open_quote_line() const noexcept { return impl_->open_quote_line; }

bool FileRows::next(FlatRows& rows) {
  if (!header_) return false;
  const std::size_t before = rows.size();
  FlatCells cells(rows);
  try {
    while (impl_->next(cells)) {
      if (rows.size() == before) continue;  // a blank line
      const std::size_t first = before ? rows.row_ends[before - 1] : 0;
      std::size_t from = first ? rows.fields[first - 1] : 0;
      for (std::size_t i = first; i < rows.fields.size(); ++i) {
        if (rows.fields[i] - from > field_size_limit) throw_field_too_large();
        from = rows.fields[i];
      }
      if (rows.fields.size() - first > header_->size()) [[unlikely]] refuse_if_wide(rows, first);
      ++impl_->data_rows;
      return true;
    }
  } catch (...) {
    // The rows before stay whole; the failing record leaves nothing.
    cells.begin();
    rows.row_ends.resize(before);
    throw;
  }
  return false;
}

namespace {

// The record ends of decoded text under the reader's rules above, counted
// block by block. Quotes matter only where a field starts (the record's
// first character or one after a comma); inside a quoted field only a
// quote does, so the scan moves from quote to quote and, between them,
// from line end to line end.
class RecordCounter {
 public:
  void feed(const char* p, const char* const end) {
    while (p < end) {
      if (quote_pending_) {
        // A quote inside a quoted field: doubled, or the field's end.
        quote_pending_ = false;
        if (*p == '"') {
          ++p;
          note(1);
          continue;
        }
        quoted_ = false;
        field_start_ = false;
        continue;
      }
      if (quoted_) {
        const auto* q = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
        if (!q) {
          note(static_cast<std::size_t>(end - p));
          return;
        }
        note(static_cast<std::size_t>(q + 1 - p));
        p = q + 1;
        quote_pending_ = true;
        continue;
      }
      if (field_start_ && *p == '"') {
        in_record_ = true;
        quoted_ = true;
        field_start_ = false;
        note(1);
        ++p;
        continue;
      }
      // Unquoted text up to the next quote: its line ends end records.
      const auto* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
      const char* const stop = quote ? quote : end;
      const char* segment = p;
      while (segment < stop) {
        const auto* line_end = static_cast<const char*>(std::memchr(segment, '\n', static_cast<std::size_t>(stop - segment)));
        if (!line_end) {
          note(static_cast<std::size_t>(stop - segment));
          in_record_ = true;
          field_start_ = stop[-1] == ',';
          segment = stop;
          break;
        }
        note(static_cast<std::size_t>(line_end - segment));
        if (line_end > segment) in_record_ = true;
        end_record();
        segment = line_end + 1;
      }
      if (!quote) return;
      if (!field_start_) in_record_ = true;  // a quote inside an unquoted field is a character
      p = quote;
      if (!field_start_) {
        note(1);
        ++p;
      }
    }
  }

  // The data rows, once the whole text has been fed.
  [[nodiscard]] std::int64_t finish() {
    if (in_record_) end_record();
    return rows_;
  }
  // Whether a record was longer than a field may be: the count then leaves
  // the decision on that field to a full read.
  [[nodiscard]] bool saw_long_record() const noexcept { return long_record_; }

 private:
  void note(std::size_t chars) noexcept { record_chars_ += chars; }
  void end_record() noexcept {
    if (record_chars_ > FileRows::field_size_limit) long_record_ = true;
    // The first record is the header, even an empty one; later empty
    // records are blank lines and skipped.
    if (!header_done_) {
      header_done_ = true;
    } else if (in_record_) {
      ++rows_;
    }
    in_record_ = false;
    field_start_ = true;
    record_chars_ = 0;
  }

  std::int64_t rows_ = 0;
  std::size_t record_chars_ = 0;
  bool header_done_ = false;
  bool in_record_ = false;  // the current record has a character
  bool field_start_ = true;
  bool quoted_ = false;
  bool quote_pending_ = false;
  bool long_record_ = false;
};

}  // namespace

std::int64_t FileRows::count_data_rows(const std::filesystem::path& path, std::string_view encoding) {
  RecordCounter counter;
  {
    TextFileReader reader(path, encoding);
    std::string block;
    for (;;) {
      block.clear();
      if (!reader.read(block)) break;
      counter.feed(block.data(), block.data() + block.size());
    }
    if (reader.change()) {
      throw OSError("CSV file '" + reader.path() + "' changed while its rows were counted: " + *reader.change() + ".");
    }
  }
  const std::int64_t rows = counter.finish();
  if (!counter.saw_long_record()) return rows;
  FileRows full(path, encoding);
  std::int64_t count = 0;
  std::vector<std::string> row;
  while (full.next(row)) ++count;
  return count;
}

}  // namespace vx::adaptors::csv
