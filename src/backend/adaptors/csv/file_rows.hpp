#pragma once
// The rows of one CSV table file in the connection's layout: decoded in the
// table's encoding with universal newlines, the first record the header,
// blank lines skipped, every value text. Holds the file open until dropped.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::adaptors::csv {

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

  // The largest value a field may hold.
  static constexpr std::size_t field_size_limit = 2147483647;

  // How many data rows `next` would give for the file, found by scanning
  // the decoded text for record ends outside quoted fields without making
  // any row. Decoding failures are thrown as a read would throw them.
  [[nodiscard]] static std::int64_t count_data_rows(const std::filesystem::path& path, std::string_view encoding);

 private:
  bool next_record(std::vector<std::string>& row);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::optional<std::vector<std::string>> header_;
};

}  // namespace vx::adaptors::csv
