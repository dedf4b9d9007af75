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

  Parse parse(std::vector<std::string>& row, std::size_t& consumed) const {
    row.clear();
    const char* const begin = buffer.data() + pos;
    const char* const end = buffer.data() + buffer.size();
    const char* p = begin;
    if (p == end) return eof ? Parse::End : Parse::NeedMore;
    if (*p == '\n') {
      consumed = 1;
      return Parse::Record;
    }
    std::string field;
    for (;;) {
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
      if (p == end) {
        if (!eof) return Parse::NeedMore;
        row.push_back(std::move(field));
        consumed = static_cast<std::size_t>(p - begin);
        return Parse::Record;
      }
      row.push_back(field);
      if (*p == '\n') {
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

}  // namespace vx::adaptors::csv
