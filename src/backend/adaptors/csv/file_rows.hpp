#pragma once
// The rows of one CSV table file in the connection's layout: decoded in the
// table's encoding with universal newlines, the first record the header,
// blank lines skipped, every value text. A data row that holds a value past
// the header's last column fails the read (a ValueError naming the file,
// the row, its line and the counts): no field would take that value, and a
// read that dropped it would hand on a record the file does not hold.
// Empty cells past the header hold nothing and lose nothing. Holds the
// file open until dropped.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::adaptors::csv {

// Data rows gathered into one text: row r's fields are the cells
// fields[row_ends[r - 1], row_ends[r]) (from 0 for the first row), and cell
// i is text[i ? fields[i - 1] : 0, fields[i]). Cleared and refilled, it keeps
// its memory, so rows read into it again and again rarely allocate.
struct FlatRows {
  std::string text;
  std::vector<std::size_t> fields;    // each cell's end in text
  std::vector<std::size_t> row_ends;  // each row's end in fields

  [[nodiscard]] std::size_t size() const noexcept { return row_ends.size(); }
  [[nodiscard]] bool empty() const noexcept { return row_ends.empty(); }
  void clear() noexcept {
    text.clear();
    fields.clear();
    row_ends.clear();
  }
};

// One row of a FlatRows: its cells as views of the text.
class FlatRow {
 public:
  FlatRow(const FlatRows& rows, std::size_t row) noexcept
      : text_(rows.text.data()),
        ends_(rows.fields.data() + (row ? rows.row_ends[row - 1] : 0)),
        count_(rows.row_ends[row] - (row ? rows.row_ends[row - 1] : 0)),
        start_(ends_ == rows.fields.data() ? 0 : ends_[-1]) {}

  [[nodiscard]] std::size_t size() const noexcept { return count_; }
  [[nodiscard]] std::string_view operator[](std::size_t i) const noexcept {
    const std::size_t from = i ? ends_[i - 1] : start_;
    return {text_ + from, ends_[i] - from};
  }

 private:
  const char* text_;
  const std::size_t* ends_;
  std::size_t count_;
  std::size_t start_;
};

class FileRows {
 public:
  FileRows(const std::filesystem::path& path, std::string_view encoding);
  ~FileRows();
  FileRows(const FileRows&) = delete;
  FileRows& operator=(const FileRows&) = delete;

  // The header row, or nothing for a file without any line.
  [[nodiscard]] const std::optional<std::vector<std::string>>& header() const noexcept { return header_; }
  // The next data row (blank lines skipped); false at the end.
  bool next(std::vector<std::string>& row);
  // The next data row appended to `rows` (blank lines skipped), with the
  // same rules and failures as the other form; false at the end.
  bool next(FlatRows& rows);

  // The line (from 1, the header's) of the file's last row when its last
  // field was left inside an open quote, which the end of the file closed;
  // set once that row has been given.
  [[nodiscard]] const std::optional<std::size_t>& open_quote_line() const noexcept;

  // The largest value a field may hold.
  static constexpr std::size_t field_size_limit = 2147483647;

  // How many data rows `next` would give for the file, found by scanning
  // the decoded text for record ends outside quoted fields without making
  // any row. Decoding failures are thrown as a read would throw them.
  [[nodiscard]] static std::int64_t count_data_rows(const std::filesystem::path& path, std::string_view encoding);

 private:
  bool next_record(std::vector<std::string>& row);
  // Fails the data row just parsed, which holds `values` values up to its
  // last one that is not empty. Out of line: rows read whole never come
  // here, and the read's loop stays small.
  [[noreturn, gnu::cold, gnu::noinline]] void refuse_wide_row(std::size_t values) const;
  // Fails the last row of `rows`, whose cells start at `first`, when one of
  // its cells past the header holds something.
  [[gnu::cold, gnu::noinline]] void refuse_if_wide(const FlatRows& rows, std::size_t first) const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::optional<std::vector<std::string>> header_;
};

}  // namespace vx::adaptors::csv
