/*
 * Serves log files under /logs, as server-sent events or as a download. A path given by the client
 * passes through servable_log first; the application's own log comes from the settings. log_stream
 * then either sends one page, read backwards by read_last_n_lines and closed by a pagination
 * event, or follows the file with a TailReader until the client is gone. Both ways pass raw lines
 * to parse_log_line, which turns a CSV row into JSON or drops it. Offsets are byte positions in
 * the file, so the oldest_offset of one page serves as the before_offset of the next.
 */
#include "api/logs.hpp"
#include "api/http/route_doc.hpp"

#include <cctype>
#include <chrono>
#include <ctime>
#include <fstream>
#include <regex>

#include "backend/core/csv_reader.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/utf8.hpp"
#include "backend/core/value_map.hpp"
#include "backend/logging/csv_logging.hpp"
#include "settings/settings.hpp"

namespace vx::api {
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kBlock = 8192;

// Python's `not line.strip()`: every character white space as str.isspace
// sees it (U+00A0 and the other Unicode spaces included).
bool is_blank(std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    // decode moves p past the character it reads, which is what ends the loop. An empty string
    // never enters it and counts as blank.
    if (!py_isspace(utf8::decode(p, end))) return false;
  }
  return true;
}

// Python's csv reader on one line, first row only; a line that ends at
// once holds no row.
std::optional<std::vector<std::string>> first_csv_row(std::string_view line) {
  auto rows = vx::csv::read_all(line);
  if (rows.empty() || rows.front().empty()) return std::nullopt;
  return std::move(rows.front());
}

// Text as read with undecodable bytes replaced by U+FFFD.
std::string decode_replacing(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    const char32_t c = vx::utf8::decode(p, end);
    // The decoder reports a bad byte as a code point in the surrogate range, which valid UTF-8
    // cannot hold, so this test catches only undecodable input.
    vx::utf8::append(out, c >= 0xD800 && c <= 0xDFFF ? U'\uFFFD' : c);
  }
  return out;
}

// Removes byte order marks at both ends, repeated ones too. parse_log_line needs this before it
// compares the first field, or a header behind a mark would pass for an entry.
std::string strip_bom(std::string_view s) {
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (s.starts_with(kBom)) s.remove_prefix(kBom.size());
  while (s.ends_with(kBom)) s.remove_suffix(kBom.size());
  return std::string(s);
}

// True only for paths strictly below root; root itself gives false. The comparison goes by path
// component, so /data2/log.csv is not inside /data although the text begins alike. It is purely
// lexical: both paths must be canonical already, or ".." and links would mislead it.
bool inside(const fs::path& root, const fs::path& path) {
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end() && p != path.end();
}

bool is_log_name(const std::string& name) {
  // Must match the whole name: malformed_log.csv and malformed_log_12.csv fit, malformed_log_.csv
  // does not.
  static const std::regex moved_aside(R"(malformed_log(_[0-9]+)?\.csv)");
  return name == "log.csv" || name == "execution.log" || std::regex_match(name, moved_aside);
}

std::string pagination_event(const LogPage& page) {
  const Value record = http::object(
      {{"_pagination", http::object({{"oldest_offset", page.oldest_offset}, {"has_more", page.has_more}})}});
  return vx::json::dump(record);
}

// Reads on from where it stands; a final line without its line feed is
// handed out as it is, the rest of it comes later as a line of its own.
class TailReader {
 public:
  explicit TailReader(const fs::path& file) : in_(file, std::ios::binary) {
    if (!in_) throw vx::OSError("cannot open " + file.string());
    in_.seekg(0, std::ios::end);
    pos_ = in_.tellg();
  }

  // The next line (without its end), or nothing at the end of the file.
  std::optional<std::string> next() {
    size_t end;
    // Keeps reading blocks until the buffer holds a line end or the file has no more for now, so a
    // line longer than one block is still put together whole.
    while ((end = buffer_.find_first_of("\r\n")) == std::string::npos) {
      if (!fill()) break;
    }
    if (end == std::string::npos) {
      if (buffer_.empty()) return std::nullopt;
      std::string line = std::move(buffer_);
      // A moved-from string has an unspecified value; clearing it keeps old text from being joined
      // to the next read.
      buffer_.clear();
      return line;
    }
    std::string line = buffer_.substr(0, end);
    size_t skip = 1;
    // Takes "\r\n" as one line end, so that it does not yield an extra empty line.
    if (buffer_[end] == '\r' && end + 1 < buffer_.size() && buffer_[end + 1] == '\n') skip = 2;
    buffer_.erase(0, end + skip);
    return line + "\n";
  }

 private:
  bool fill() {
    // Reaching the end sets eofbit and failbit, and a stream in that state reads nothing more.
    // Clearing them lets a later call see what was appended meanwhile.
    in_.clear();
    in_.seekg(pos_);
    char chunk[kBlock];
    in_.read(chunk, sizeof chunk);
    const auto got = in_.gcount();
    if (got > 0) {
      buffer_.append(chunk, static_cast<size_t>(got));
      pos_ += got;
    }
    if (in_.bad()) throw vx::OSError("read failed");
    return got > 0;
  }

  std::ifstream in_;
  // Byte position of the next read, kept here because tellg gives -1 once a read has failed at the
  // end.
  std::streamoff pos_ = 0;
  std::string buffer_;
};

}  // namespace

// Reads blocks backwards from the end (or before_offset) until n lines that are not blank are
// found, then returns them oldest first. With "a\nbb\nccc" and n = 2 it gives "bb" and "ccc",
// oldest_offset 2 and has_more true; a second call with before_offset 2 gives "a", offset 0 and
// has_more false. An n below zero counts as zero. file_size throws when the file is missing.
LogPage read_last_n_lines(const fs::path& file, std::int64_t n, std::optional<std::int64_t> before_offset) {
  LogPage page;
  const auto size = static_cast<std::int64_t>(fs::file_size(file));
  if (size == 0) return page;
  // Beyond the end reads the same lines as the end itself.
  const std::int64_t end = before_offset ? std::min(*before_offset, size) : size;
  if (end <= 0) return page;

  std::ifstream in(file, std::ios::binary);
  if (!in) throw vx::OSError("cannot open " + file.string());
  std::vector<std::int64_t> offsets;
  // The start of the block read last, whose line may begin in the block before it. Joining raw
  // bytes also mends a UTF-8 character cut by the block boundary.
  std::string carry;
  std::int64_t pos = end;
  const auto wanted = static_cast<size_t>(std::max<std::int64_t>(n, 0));
  auto collect = [&](std::string_view piece, std::int64_t offset) {
    if (is_blank(piece)) return;
    page.lines.emplace_back(piece);
    offsets.push_back(offset);
  };
  while (pos > 0 && page.lines.size() < wanted) {
    const std::int64_t block = std::min(kBlock, pos);
    pos -= block;
    std::string data(static_cast<size_t>(block), '\0');
    in.seekg(pos);
    in.read(data.data(), block);
    // Past the end of the file (an offset beyond it) reads nothing there.
    data.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    in.clear();
    data += carry;

    std::vector<std::string_view> pieces;
    size_t start = 0;
    for (size_t i = 0; i <= data.size(); ++i) {
      if (i == data.size() || data[i] == '\n') {
        pieces.emplace_back(data.data() + start, i - start);
        start = i + 1;
      }
    }
    std::vector<std::int64_t> starts(pieces.size());
    if (pieces.size() > 1) {
      // pieces[0] gets no offset, as its true start is unknown until an earlier block is read.
      // Each later piece starts one byte, the line feed, after the end of the one before.
      starts[1] = pos + static_cast<std::int64_t>(pieces[0].size()) + 1;
      for (size_t k = 2; k < pieces.size(); ++k) {
        starts[k] = starts[k - 1] + static_cast<std::int64_t>(pieces[k - 1].size()) + 1;
      }
    }
    // Newest first, leaving out pieces[0], which becomes the carry.
    for (size_t k = pieces.size(); k-- > 1;) {
      collect(pieces[k], starts[k]);
      if (page.lines.size() >= wanted) break;
    }
    carry = std::string(pieces[0]);
  }
  // Still short of lines means the loop ran down to position 0, so the carry is the file's first
  // line and its offset is 0.
  if (page.lines.size() < wanted && !carry.empty()) collect(carry, 0);

  page.oldest_offset = offsets.empty() ? 0 : offsets.back();
  page.has_more = page.oldest_offset > 0;
  std::reverse(page.lines.begin(), page.lines.end());
  return page;
}

// Gives the JSON text for one line, or nothing for a header row, an empty message or fewer than
// three fields. A row of three fields is kept, with thread_name set to an empty Value.
std::optional<std::string> parse_log_line(std::string_view line) {
  const auto row = first_csv_row(strip_bom(line));
  if (!row) return std::nullopt;
  static const char* kNames[] = {"timestamp", "log_level", "message", "thread_name"};
  const auto& f = *row;
  if (f.size() < 3 || f[2].empty()) return std::nullopt;
  if (f[0] == "timestamp") return std::nullopt;

  Value record = Value::map();
  for (size_t i = 0; i < 4; ++i) {
    record.as_map().set(Value(kNames[i]), i < f.size() ? Value(decode_replacing(f[i])) : Value());
  }
  std::string message = decode_replacing(f[2]);
  for (size_t at = 0; (at = message.find("\\n", at)) != std::string::npos;) {
    message.replace(at, 2, "\n");
    // Steps past the line feed just written; the two characters backslash and n have become one.
    at += 1;
  }
  record.as_map().set(Value("message"), Value(std::move(message)));
  if (f.size() > 4) {
    std::vector<Value> extra;
    for (size_t i = 4; i < f.size(); ++i) extra.emplace_back(decode_replacing(f[i]));
    // Surplus fields go under the key "null", the name Python's json gives the None key under
    // which csv.DictReader collects them.
    record.as_map().set(Value("null"), http::array(std::move(extra)));
  }
  return vx::json::dump(record);
}

void log_stream(http::StreamWriter& out, const fs::path& file, std::optional<std::int64_t> last_n,
                std::optional<std::int64_t> before_offset) {
  // A last_n of 0 follows the file, just as an absent one does.
  if (last_n && *last_n != 0) {
    const LogPage page = read_last_n_lines(file, *last_n, before_offset);
    for (const auto& line : page.lines) {
      if (auto event = parse_log_line(line)) {
        if (!out.event(*event)) return;
      }
    }
    out.event(pagination_event(page));
    return;
  }
  TailReader tail(file);
  while (true) {
    if (auto line = tail.next()) {
      if (auto event = parse_log_line(*line)) {
        if (!out.event(*event)) return;
      }
      continue;
    }
    // Reached only when no line is left to hand out, so a backlog goes out without pauses.
    if (!out.wait(std::chrono::milliseconds(500))) return;
  }
}

// Gives the resolved path to open, or nothing. Links are resolved before the checks, so a link is
// judged by the place and name of its target. canonical fails on a missing file, which ends here
// as nothing too.
std::optional<fs::path> servable_log(const fs::path& path) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(fs::absolute(path, ec), ec);
  if (ec || !fs::is_regular_file(resolved, ec)) return std::nullopt;
  const fs::path root = fs::canonical(vx::settings().ROOT, ec);
  if (ec || !inside(root, resolved)) return std::nullopt;
  if (!is_log_name(resolved.filename().string())) return std::nullopt;
  return resolved;
}

http::Router logs_router() {
  http::Router router("/logs", "logs");

  auto stream_route = [](http::Request& req, fs::path file) {
    (void)req.query("since_timestamp");  // accepted; it never changed what is sent
    const auto last_n = req.query_int("last_n");
    const auto before_offset = req.query_int("before_offset");
    // The lambda captures its values by copy and leaves req alone, since it runs once the answer
    // is being sent.
    return http::Response::event_stream([file = std::move(file), last_n, before_offset](http::StreamWriter& out) {
      try {
        log_stream(out, file, last_n, before_offset);
      } catch (const std::exception& e) {
        // The answer has begun: a failed read only ends the stream.
        vx::logger.debug(std::string("Log stream ended: ") + e.what());
      }
    });
  };

  router.get("/app", [stream_route](http::Request& req) {
    return stream_route(req, fs::path(vx::settings().log_file()));
  }, {.summary = "Endpoint for fetching historical logs and streaming new entries.",
.description = "The program's own log as server-sent events, one `data:` line per entry, as `GET /api/logs` sends a run's log.",
      .query = {{.name = "since_timestamp", .description = "Accepted and not used."}, {.name = "last_n", .type = http::QueryParam::Type::Integer, .description = "Send only the last this many entries, then a `_pagination` event, and end."},
                {.name = "before_offset", .type = http::QueryParam::Type::Integer, .description = "With `last_n`: the entries before this offset, the `oldest_offset` of the previous page."}},
      .answer_type = "text/event-stream",
.refusals = {503}});

  router.get("", [stream_route](http::Request& req) {
    const std::string path = req.query_required("path");
    // Acted on only after both numbers have been read, so their handling comes before the 404.
    const auto file = servable_log(path);
    (void)req.query_int("last_n");
    (void)req.query_int("before_offset");
    if (!file) return http::Response::detail(404, "Log file not found");
    return stream_route(req, *file);
  }, {.summary = "Endpoint for streaming logs for an execution.",
.description = "A log file of the data folder (a run's `execution.log`) as server-sent events, one `data:` line per entry. Without `last_n` it sends the whole file and then each new entry as it is written, until the client leaves; with `last_n` it sends the last `last_n` entries (before `before_offset`, when given), then one `_pagination` event, and ends.",
.query = {{.name = "path", .required = true, .description = "The log file, a run's `execution.log` in its folder."}, {.name = "since_timestamp", .description = "Accepted and not used."}, {.name = "last_n", .type = http::QueryParam::Type::Integer, .description = "Send only the last this many entries, then a `_pagination` event, and end."}, {.name = "before_offset", .type = http::QueryParam::Type::Integer, .description = "With `last_n`: the entries before this offset, the `oldest_offset` of the previous page."}},
.answer_type = "text/event-stream",
.refusals = {503}});

  router.get("/download", [](http::Request& req) {
    std::string path = req.query("path").value_or("");
    if (path.empty()) path = fs::path(vx::settings().log_file()).string();
    const auto file = servable_log(path);
    if (!file) return http::Response::detail(404, "Log file not found");
    std::string base = file->filename().string();
    // log.csv becomes log, and the download is named like log-20240131-093005.csv; execution.log
    // keeps its full name before the stamp.
    for (size_t at; (at = base.find(".csv")) != std::string::npos;) base.erase(at, 4);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // The re-entrant form, because handlers run on several threads and localtime shares one static
    // buffer.
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return http::Response::file(*file, "text/csv; charset=utf-8", base + "-" + stamp + ".csv");
  }, {.summary = "Download a log file. If no path provided, downloads the application log.",
.query = {{.name = "path"}},
.answer_type = "text/csv"});

  return router;
}

}  // namespace vx::api
