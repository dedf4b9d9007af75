#pragma once
// The write of a run's record file, `execution.json`.
#include <filesystem>
#include <string_view>

namespace vx {

// Writes `text` as the execution record at `path`; the caller holds the
// file's lock. A record of a run still going (`over` false) keeps room on
// the disk after its end; the record of a run that is over is written in
// that room when the disk has filled meanwhile. Errors raise.
void write_execution_json(const std::filesystem::path& path, std::string_view text, bool over);

}  // namespace vx
