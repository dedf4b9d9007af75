#pragma once
// /logs: the application log and run logs as server-sent events (a page of
// history, or the live tail), and log downloads.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http/http.hpp"

namespace vx::api {

struct LogPage {
  std::vector<std::string> lines;  // oldest first, without their line feed
  std::int64_t oldest_offset = 0;
  bool has_more = false;
};

// The last `n` non-blank lines that end before `before_offset` (default:
// the end of the file), read backwards in blocks.
[[nodiscard]] LogPage read_last_n_lines(const std::filesystem::path& file, std::int64_t n,
                                        std::optional<std::int64_t> before_offset = std::nullopt);

// One CSV log row as the JSON text of its log record; nothing for the
// header, blank lines and rows without a message.
[[nodiscard]] std::optional<std::string> parse_log_line(std::string_view line);

// History mode (last_n given and not 0): one page of events, then the
// pagination event. Tail mode: events for lines appended after the start,
// until the client leaves or the server stops.
void log_stream(http::StreamWriter& out, const std::filesystem::path& file,
                std::optional<std::int64_t> last_n, std::optional<std::int64_t> before_offset);

// A file the log routes may serve: an existing regular file inside the
// data root that is the application log, one of its moved-aside copies or
// a run's execution.log.
[[nodiscard]] std::optional<std::filesystem::path> servable_log(const std::filesystem::path& path);

[[nodiscard]] http::Router logs_router();

}  // namespace vx::api
