// Log pages, log rows and the log routes.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "api/logs.hpp"
#include "settings/settings.hpp"
#include "native_process.hpp"

namespace {

namespace fs = std::filesystem;
using vx::testing::NativeProcess;
using namespace std::chrono_literals;

// The first three bytes are the UTF-8 byte order mark and the line ends in CR LF. Both count in
// the byte offsets worked out below.
const std::string kHeader = "\xEF\xBB\xBFtimestamp,log_level,message,thread_name\r\n";

// The message goes in unquoted, so it must hold no comma or quote. The comma after it gives an
// empty fourth field, which parses as "" and not as null.
std::string row(const std::string& message) { return "2025-01-01 10:00:00.000,INFO," + message + ",\r\n"; }

// The caller removes the file's parent directory when done. The stream is a temporary, closed at
// the end of its statement, so the content is on disk before the path is returned.
fs::path write_temp(const std::string& content) {
  static int counter = 0;
  const fs::path dir = vx::testing::make_temp_dir("vx_logs");
  const fs::path file = dir / ("log" + std::to_string(counter++) + ".csv");
  std::ofstream(file, std::ios::binary) << content;
  return file;
}

// ------------------------------------------------------------ pages

struct PageCase {
  std::string name;
  std::string content;
  // The most lines a page may hold; blank ones do not use it up.
  std::int64_t n;
  // The byte offset at which the page stops, itself excluded; without one the page stops at the
  // end of the file.
  std::optional<std::int64_t> before;
  std::vector<std::string> lines;
  // The byte offset of the page's first line, which is also the next older page's `before`. In
  // `three`, the last two lines start at 2, and asking again with 2 gives "a" at 0.
  std::int64_t oldest;
};

TEST(ReadLastNLines, Pages) {
  const std::string three = "a\nbb\nccc\n";  // a@0 bb@2 ccc@5
  const std::string long_line(9000, 'x');
  // The euro sign takes bytes 8190 to 8192, so a split at byte 8192 cuts it before its third byte.
  // Both halves must be joined before the text is decoded.
  const std::string euro_split = std::string(8190, 'y') + "\xE2\x82\xAC" + "\nz\n";
  // An offset need not fall on a line's start: with 7 in `three`, the page ends inside "ccc" and
  // holds its bytes 5 and 6, "cc".
  const std::vector<PageCase> cases = {
      {"empty file", "", 5, std::nullopt, {}, 0},
      {"offset zero", three, 5, 0, {}, 0},
      {"negative offset", three, 5, -3, {}, 0},
      {"all lines", three, 10, std::nullopt, {"a", "bb", "ccc"}, 0},
      {"last two", three, 2, std::nullopt, {"bb", "ccc"}, 2},
      {"page before an offset", three, 2, 2, {"a"}, 0},
      {"negative n", three, -1, std::nullopt, {}, 0},
      {"offset inside a line", three, 1, 7, {"cc"}, 5},
      {"offset beyond the end", three, 2, 1000, {"bb", "ccc"}, 2},
      {"no final line feed", "a\nbb", 1, std::nullopt, {"bb"}, 2},
      {"blank lines not counted", "a\n\n  \nb\n", 2, std::nullopt, {"a", "b"}, 0},
      // White space as Python's str.isspace has it: no-break and ideographic spaces too.
      {"unicode-blank lines not counted", "a\n\xC2\xA0\nb\n\xE3\x80\x80\n", 2, std::nullopt,
       {"a", "b"}, 0},
      {"undecodable byte is no space", "a\n\xA0\n", 2, std::nullopt, {"a", "\xA0"}, 0},
      {"carriage returns stay", "a\r\nb\r\n", 2, std::nullopt, {"a\r", "b\r"}, 0},
      {"line longer than a block", "h\n" + long_line + "\n", 1, std::nullopt, {long_line}, 2},
      {"character across blocks", euro_split, 2, std::nullopt,
       {std::string(8190, 'y') + "\xE2\x82\xAC", "z"}, 0},
  };
  for (const auto& c : cases) {
    const fs::path file = write_temp(c.content);
    const auto page = vx::api::read_last_n_lines(file, c.n, c.before);
    EXPECT_EQ(page.lines, c.lines) << c.name;
    EXPECT_EQ(page.oldest_offset, c.oldest) << c.name;
    // The flag follows from the offset, so the cases do not list it. A page that asks for nothing
    // reports offset 0, and so no more, even when the file has lines.
    EXPECT_EQ(page.has_more, c.oldest > 0) << c.name;
    fs::remove_all(file.parent_path());
  }
}

// ------------------------------------------------------------ rows

TEST(ParseLogLine, Rows) {
  // No value means that the line yields no record: the header, a blank line, an empty message or
  // fewer than three fields. A missing fourth field is null while an empty one is "", and surplus
  // fields are gathered in a list under the key "null".
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"2025-01-01 10:00:00.000,INFO,hello,main",
       R"({"timestamp": "2025-01-01 10:00:00.000", "log_level": "INFO", "message": "hello", "thread_name": "main"})"},
      {"\xEF\xBB\xBFt,INFO,\"a, \"\"quoted\"\" b\",\r\n",
       R"({"timestamp": "t", "log_level": "INFO", "message": "a, \"quoted\" b", "thread_name": ""})"},
      {"t,ERROR,line one\\nline two,", R"({"timestamp": "t", "log_level": "ERROR", "message": "line one\nline two", "thread_name": ""})"},
      {"t,INFO,caf\xC3\xA9 \xF0\x9F\x98\x80,", R"({"timestamp": "t", "log_level": "INFO", "message": "caf\u00e9 \ud83d\ude00", "thread_name": ""})"},
      {"t,INFO,bad \xFF byte,", R"({"timestamp": "t", "log_level": "INFO", "message": "bad \ufffd byte", "thread_name": ""})"},
      {"t,INFO,m", R"({"timestamp": "t", "log_level": "INFO", "message": "m", "thread_name": null})"},
      {"t,INFO,m,th,x,y", R"({"timestamp": "t", "log_level": "INFO", "message": "m", "thread_name": "th", "null": ["x", "y"]})"},
      {"\xEF\xBB\xBFtimestamp,log_level,message,thread_name\r", std::nullopt},
      {"t,INFO,,", std::nullopt},
      {"t,INFO", std::nullopt},
      {"", std::nullopt},
      {"\r\n", std::nullopt},
  };
  for (const auto& [line, expected] : cases) {
    EXPECT_EQ(vx::api::parse_log_line(line), expected) << line;
  }
}

TEST(ServableLog, OnlyLogFilesInsideTheDataRoot) {
  const fs::path root = vx::settings().ROOT;
  const fs::path run = root / "Projects" / "p" / "executions" / "proc" / "run1";
  fs::create_directories(run);
  const fs::path outside_dir = vx::testing::make_temp_dir("vx_outside");
  // The files that must be refused exist, apart from missing.log, so that their refusal comes from
  // their name or place and not from their absence.
  std::ofstream(run / "execution.log") << kHeader;
  std::ofstream(run / "malformed_log_2.csv") << kHeader;
  std::ofstream(run / "project.json") << "{}";
  std::ofstream(outside_dir / "execution.log") << kHeader;
  // The link's own name and folder would pass; it must be refused for where it leads.
  fs::create_symlink(outside_dir / "execution.log", run / "link.log");
  fs::create_directories(run / "dir.log");

  // Dots in a path are no reason to refuse it: the one that leaves run1 and comes back is served.
  // The long chain climbs past the root directory, where further ".." stay put, and then goes down
  // into the outside folder.
  const std::vector<std::pair<fs::path, bool>> cases = {
      {run / "execution.log", true},
      {run / "malformed_log_2.csv", true},
      {run / ".." / "run1" / "execution.log", true},
      {run / "project.json", false},
      {run / "missing.log", false},
      {run / "dir.log", false},
      {run / "link.log", false},
      {outside_dir / "execution.log", false},
      {run / "../../../../../../../../../../../.." / outside_dir.relative_path() / "execution.log", false},
      {"/etc/passwd", false},
  };
  for (const auto& [path, allowed] : cases) {
    EXPECT_EQ(vx::api::servable_log(path).has_value(), allowed) << path;
  }
  fs::remove_all(outside_dir);
}

// ------------------------------------------------------------ routes

class LogRoutes : public ::testing::Test {
 protected:
  // One server and one log serve the whole suite, so a test that needs to change a log writes its
  // own file.
  static void SetUpTestSuite() {
    server_ = new NativeProcess();
    server_->start();
    ASSERT_TRUE(server_->wait_ready()) << server_->console();
    run_log_ = server_->data_root() / "Projects" / "p" / "executions" / "proc" / "run" / "execution.log";
    fs::create_directories(run_log_.parent_path());
    std::ofstream(run_log_, std::ios::binary) << kHeader << row("one") << row("two") << row("three");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Without an answer `status` keeps its old value, so a caller that starts it at 0 can tell that
  // case from any HTTP status.
  static std::string get(const std::string& path, int* status = nullptr) {
    auto cli = server_->client();
    auto res = cli.Get(path, server_->own_host());
    if (!res) return "<no answer>";
    if (status) *status = res->status;
    return res->body;
  }
  // The path as the server sees it, ready for a query string.
  static std::string encoded(const fs::path& p) {
    return httplib::detail::encode_query_param(p.string());
  }

  // Static because the suite's set-up runs before any fixture object exists.
  static NativeProcess* server_;
  static fs::path run_log_;
};
NativeProcess* LogRoutes::server_ = nullptr;
fs::path LogRoutes::run_log_;

// The event expected for row(message): the timestamp must stay the same as in row(), and the blank
// line ends the event.
std::string event(const std::string& message) {
  return "data: {\"timestamp\": \"2025-01-01 10:00:00.000\", \"log_level\": \"INFO\", \"message\": \"" + message +
         "\", \"thread_name\": \"\"}\n\n";
}

TEST_F(LogRoutes, HistoryPagesAreExactEventStreams) {
  int status = 0;
  auto cli = server_->client();
  auto res = cli.Get("/api/logs?last_n=2&path=" + encoded(run_log_), server_->own_host());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/event-stream; charset=utf-8");
  // Where the row "two" starts: 44 bytes of header and 35 of the row "one" make 79.
  const std::int64_t two_at = static_cast<std::int64_t>(kHeader.size() + row("one").size());
  EXPECT_EQ(res->body, event("two") + event("three") + "data: {\"_pagination\": {\"oldest_offset\": " +
                           std::to_string(two_at) + ", \"has_more\": true}}\n\n");

  // Asking for two lines before "two" reaches the header, at offset 0. The meaningless
  // since_timestamp must neither fail the request nor change the page.
  const std::string older = get("/api/logs?last_n=2&before_offset=" + std::to_string(two_at) +
                                    "&since_timestamp=whatever&path=" + encoded(run_log_),
                                &status);
  EXPECT_EQ(status, 200);
  // The header row is collected and dropped: one record, then the end.
  EXPECT_EQ(older, event("one") + "data: {\"_pagination\": {\"oldest_offset\": 0, \"has_more\": false}}\n\n");
}

TEST_F(LogRoutes, ApplicationLogHistory) {
  // Asks for more lines than the log is expected to hold, so the page reaches its start and
  // has_more is false.
  const std::string body = get("/api/logs/app?last_n=1000");
  EXPECT_NE(body.find("\"message\": \"Application startup complete\""), std::string::npos);
  EXPECT_TRUE(body.ends_with("\"has_more\": false}}\n\n"));
}

TEST_F(LogRoutes, TailDeliversAppendedRowsOnly) {
  // A file of its own, since appending to the shared log would change the pages the other tests
  // expect.
  const fs::path file = run_log_.parent_path() / ".." / "tail" / "execution.log";
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << kHeader << row("old");

  std::mutex m;
  std::string received;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    auto cli = server_->client();
    // With last_n=0 the request follows the file, and before_offset does not turn it into a page.
    // The callback runs on the reader's thread, hence the lock around `received`; returning false
    // from it ends the request.
    cli.Get("/api/logs?last_n=0&before_offset=5&path=" + encoded(file), server_->own_host(),
            [&](const char* data, size_t len) {
              std::lock_guard lock(m);
              received.append(data, len);
              return !stop.load();
            });
  });
  // Gives the request time to begin following the file. A row appended before that would count as
  // an old one and never arrive.
  std::this_thread::sleep_for(400ms);
  const auto appended = std::chrono::steady_clock::now();
  std::ofstream(file, std::ios::binary | std::ios::app) << row("new");
  std::string got;
  // Waits longer than the 1500 ms allowed below, so a row that comes after 2 seconds fails as late
  // and not as missing.
  while (std::chrono::steady_clock::now() - appended < 3s) {
    {
      std::lock_guard lock(m);
      got = received;
    }
    if (!got.empty()) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - appended, 1500ms);
  EXPECT_EQ(got, event("new"));
  // The flag is read only when data arrives, so one more row is needed to wake the callback. Set
  // after that row, the flag could be missed and join() would wait on.
  stop = true;
  std::ofstream(file, std::ios::binary | std::ios::app) << row("after");
  reader.join();
}

TEST_F(LogRoutes, RefusesWhatIsNotALogInsideTheDataRoot) {
  const fs::path project = server_->data_root() / "Projects" / "p" / "project.json";
  std::ofstream(project) << "{}";
  // A file outside the root, a file inside it that is no log, a path that climbs out and a
  // directory all get the same answer, which does not tell whether the path exists.
  for (const std::string& path : {std::string("/etc/passwd"), project.string(),
                                  (run_log_.parent_path() / "../../../../../../../../../../../../etc/passwd").string(),
                                  run_log_.parent_path().string()}) {
    int status = 0;
    EXPECT_EQ(get("/api/logs?path=" + encoded(path), &status), R"({"detail":"Log file not found"})") << path;
    EXPECT_EQ(status, 404) << path;
    EXPECT_EQ(get("/api/logs/download?path=" + encoded(path), &status), R"({"detail":"Log file not found"})");
    EXPECT_EQ(status, 404) << path;
  }
}

TEST_F(LogRoutes, QueryValidation) {
  // The last case names a path that is no log and still gets 422, not 404: the query is checked
  // before the path is looked up.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/api/logs", R"({"detail":[{"loc":["query","path"],"msg":"Field required","type":"missing"}]})"},
      {"/api/logs/app?last_n=ten",
       R"({"detail":[{"loc":["query","last_n"],"msg":"Input should be a valid integer, unable to parse string as an integer","type":"int_parsing"}]})"},
      {"/api/logs?path=x&before_offset=1.5",
       R"({"detail":[{"loc":["query","before_offset"],"msg":"Input should be a valid integer, unable to parse string as an integer","type":"int_parsing"}]})"},
  };
  for (const auto& [path, body] : cases) {
    int status = 0;
    EXPECT_EQ(get(path, &status), body) << path;
    EXPECT_EQ(status, 422) << path;
  }
}

TEST_F(LogRoutes, DownloadsAsAnAttachment) {
  auto cli = server_->client();
  // A missing path and an empty one both give the application's log, with the stem "log-";
  // otherwise the stem is the file's own name and a dash.
  for (const auto& [query, stem] : std::vector<std::pair<std::string, std::string>>{
           {"", "log-"}, {"?path=", "log-"}, {"?path=" + encoded(run_log_), "execution.log-"}}) {
    auto res = cli.Get("/api/logs/download" + query, server_->own_host());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/csv; charset=utf-8");
    const std::string disposition = res->get_header_value("Content-Disposition");
    EXPECT_TRUE(disposition.starts_with("attachment; filename=\"" + stem)) << disposition;
    // What follows the stem is checked by length alone, 20 characters with the closing quote. For
    // "execution.log-" that makes 22 + 14 + 20 = 56.
    EXPECT_EQ(disposition.size(), std::string("attachment; filename=\"").size() + stem.size() + 15 + 5);
    EXPECT_TRUE(res->body.starts_with(kHeader));
  }
}

}  // namespace
