#include "backend/adaptors/csv/file_rows.hpp"

#include <cstring>

#include "backend/adaptors/csv/text_codec.hpp"
#include "backend/core/errors.hpp"

namespace vx::adaptors::csv {

// The core CSV reader's rules (excel dialect, non-strict), over decoded text
// whose line ends are already "\n": records end at "\n" outside quotes; an
// empty line is an empty record; a quote inside an unquoted field is a
// character; text after a closing quote joins the field; an unterminated
// quoted field at the end of the file ends the record. Fields are copied in
// runs rather than character by character, which is most of a read's time.
struct FileRows::Impl {
  Impl(const std::filesystem::path& path, std::string_view encoding) : reader(path, encoding) {}

  TextFileReader reader;
  std::string buffer;
  std::size_t pos = 0;
  bool eof = false;

  // Appends the next decoded block; false at the end of the file.
  bool more() {
    if (eof) return false;
    if (pos > 0) {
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

  enum class Parse { Record, NeedMore, End };

  // The fields are written into the strings the row already holds, so a
  // row read again and again allocates only when a value outgrows them.
  Parse parse(std::vector<std::string>& row, std::size_t& consumed) const {
    const char* const begin = buffer.data() + pos;
    const char* const end = buffer.data() + buffer.size();
    const char* p = begin;
    if (p == end && !eof) return Parse::NeedMore;
    if (p == end || *p == '\n') {
      row.clear();
      if (p == end) return Parse::End;
      consumed = 1;
      return Parse::Record;
    }
    std::size_t fields = 0;
    for (;;) {
      if (fields == row.size()) row.emplace_back();
      std::string& field = row[fields];
      field.clear();
      bool quoted_open = false;
      if (p < end && *p == '"') {
        ++p;
        for (;;) {
          const char* q = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
          if (!q) {
            field.append(p, end);
            p = end;
            quoted_open = true;
            break;
          }
          field.append(p, q);
          p = q + 1;
          if (p < end && *p == '"') {
            field += '"';
            ++p;
            continue;
          }
          if (p == end) quoted_open = !eof;  // the next block may hold a doubled quote
          break;
        }
        if (quoted_open && !eof) return Parse::NeedMore;
      }
      // Unquoted run (also what follows a closing quote).
      const char* q = p;
      while (q < end && *q != ',' && *q != '\n') ++q;
      field.append(p, q);
      p = q;
      ++fields;
      if (p == end) {
        if (!eof) return Parse::NeedMore;
        row.resize(fields);
        consumed = static_cast<std::size_t>(p - begin);
        return Parse::Record;
      }
      if (*p == '\n') {
        row.resize(fields);
        consumed = static_cast<std::size_t>(p + 1 - begin);
        return Parse::Record;
      }
      ++p;  // a comma
    }
  }

  bool next(std::vector<std::string>& row) {
    for (;;) {
      std::size_t consumed = 0;
      switch (parse(row, consumed)) {
        case Parse::Record:
          pos += consumed;
          return true;
        case Parse::End:
          return false;
        case Parse::NeedMore:
          more();
          break;
      }
    }
  }
};

FileRows::FileRows(const std::filesystem::path& path, std::string_view encoding)
    : impl_(std::make_unique<Impl>(path, encoding)) {
  std::vector<std::string> row;
  if (next_record(row)) header_ = std::move(row);
}

FileRows::~FileRows() = default;

bool FileRows::next_record(std::vector<std::string>& row) {
  if (!impl_->next(row)) return false;
  for (const auto& f : row) {
    if (f.size() > field_size_limit) {
      throw Error("field larger than field limit (" + std::to_string(field_size_limit) + ")");
    }
  }
  return true;
}

bool FileRows::next(std::vector<std::string>& row) {
  if (!header_) return false;
  while (next_record(row)) {
    if (!row.empty()) return true;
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
