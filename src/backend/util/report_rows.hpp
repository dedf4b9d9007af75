#pragma once
// Reading a Migrate Records report file back: the CSV file a run appends
// one chunk of rows to at a time. The reader sees it as text mode does
// ("\r\n" and a lone "\r" become "\n", also inside quoted fields); an empty
// line is no row; bytes after the last complete row are a write cut short
// (a crash or a kill mid-write) and are no row either.
//
// It lives beside the engine's own files so that both the report's display
// and the engine, which ends the steps of a run whose worker died, read
// the rows the same way.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vx {

// Calls `row` with the header and each complete row's fields, in file
// order, until it returns false. A file without a complete header has no
// rows. Throws OSError when the file cannot be opened and ValueError for a
// field that is not valid UTF-8.
void for_each_report_row(
    const std::filesystem::path& file,
    const std::function<bool(const std::vector<std::string>& header, std::vector<std::string>& fields)>& row);

}  // namespace vx
