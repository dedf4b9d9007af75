/*
 * Runs a CSV log through files in temporary folders and checks both the bytes on disk and the
 * lines mirrored to stderr. Most tests build a Logging on a path, log a few messages, then read
 * the file back through data_rows, which checks the byte-order mark and header before parsing the
 * rest. Console output is captured around the calls, both to compare it and to keep it out of the
 * test output. Outside a scope a row is expected in the file as soon as the call returns; inside
 * one it may wait in a buffer until a nested enter or the outer leave. Retention tests age rows by
 * writing old timestamps, so no test waits for time to pass.
 */
#include "backend/logging/csv_logging.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "backend/core/csv_reader.hpp"
#include "backend/core/errors.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using vx::LogLevel;
using vx::Logging;
using vx::test::read_file;
using vx::test::TempDir;
using vx::test::write_file;

namespace {

const std::string kBom = "\xEF\xBB\xBF";
const std::string kHeader = "timestamp,log_level,message,thread_name\r\n";

// Data rows of a log file, header excluded.
std::vector<std::vector<std::string>> data_rows(const fs::path& file) {
  // Searching backwards from position 0 can only match at the very start, so this is a starts-with
  // test. A mismatch is recorded but does not stop the function, and a text shorter than the
  // prefix then makes substr throw std::out_of_range.
  const std::string text = read_file(file);
  EXPECT_EQ(text.rfind(kBom + kHeader, 0), 0u) << text.substr(0, 80);
  return vx::csv::read_all(std::string_view(text).substr(kBom.size() + kHeader.size()));
}

// Shifts the local civil time by hours turned into microseconds: 50 hours is 50 * 3600e6 = 1.8e11.
// Civil time carries no zone, so the result is a plain wall-clock difference.
std::string stamp_hours_ago(double hours) {
  const auto now = vx::LocalTime::now();
  return vx::format_log_timestamp(
      vx::LocalTime{now.civil_microseconds - static_cast<std::int64_t>(hours * 3600e6)});
}

TEST(CsvLog, RowBytesAndHeader) {
  TempDir tmp;
  const fs::path file = tmp / "deep/er/log.csv";
  Logging log(file.string(), LogLevel::DEBUG);
  EXPECT_EQ(read_file(file), kBom + kHeader);  // the folder was created too
  log.info("plain", "worker-1");
  log.warning("with, comma and \"quotes\"");
  // Carriage return, line feed and U+2028 (the three bytes E2 80 A8) are each expected as a
  // separate backslash-n in the row. The literal is split before "c" because c is a hex digit and
  // would otherwise be read as part of the \xA8 escape.
  log.error("a\r\nb\xE2\x80\xA8" "c");
  const std::string text = read_file(file);
  const std::string body = text.substr(kBom.size() + kHeader.size());
  // Exactly one byte-order mark, rows ended by CRLF.
  EXPECT_EQ(text.find(kBom, 1), std::string::npos);
  const auto rows = vx::csv::read_all(body);
  ASSERT_EQ(rows.size(), 3u);
  // The row's own timestamp stands in the expected value, so this compares only level, message and
  // thread; the timestamps are checked in the loop below.
  EXPECT_EQ(rows[0], (std::vector<std::string>{rows[0][0], "INFO", "plain", "worker-1"}));
  EXPECT_EQ(rows[1][2], "with, comma and \"quotes\"");
  EXPECT_EQ(rows[2][2], "a\\n\\nb\\nc");
  EXPECT_EQ(rows[2][3], "");
  // Looks at the raw bytes, because the parser would hide how the field was quoted: the whole
  // field in quotes, with inner quotes doubled.
  EXPECT_NE(body.find(",\"with, comma and \"\"quotes\"\"\","), std::string::npos) << body;
  // Three rows give three line feeds and three carriage returns, which also proves that no raw
  // line break from a message reached the file.
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 3);
  EXPECT_EQ(std::count(body.begin(), body.end(), '\r'), 3);
  for (const auto& r : rows) {
    // The 23 characters are ten for the date, one space and twelve for a time with milliseconds.
    ASSERT_EQ(r[0].size(), 23u) << r[0];
    EXPECT_TRUE(vx::parse_log_timestamp(r[0]).has_value()) << r[0];
  }
}

TEST(CsvLog, LongMessagesAreCutAtTwentyThousandCharacters) {
  TempDir tmp;
  Logging log((tmp / "log.csv").string());
  const std::string exact(20000, 'x');
  // The two-byte character is number 20000, the last one kept. A limit counted in bytes would cut
  // it in half.
  const std::string over = std::string(19999, 'y') + "\xC3\xA9" + "z";  // 20001 characters, one of two bytes
  testing::internal::CaptureStderr();
  log.info(exact);
  log.info(over);
  const std::string console = testing::internal::GetCapturedStderr();
  const auto rows = data_rows(tmp / "log.csv");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][2], exact);
  // The dots are added after the 20000 kept characters, so a cut message is 20003 characters long.
  // The row with exactly 20000 is left as it was.
  EXPECT_EQ(rows[1][2], std::string(19999, 'y') + "\xC3\xA9...");
  EXPECT_NE(console.find(std::string(19999, 'y') + "\xC3\xA9...\n"), std::string::npos);
}

TEST(CsvLog, ConsoleMirrorsEveryCallWithRealLineBreaks) {
  TempDir tmp;
  // The level limits only what goes to the file; the info call below still has to appear on the
  // console.
  Logging log((tmp / "log.csv").string(), LogLevel::WARNING);
  testing::internal::CaptureStderr();
  log.info("below\nlevel");
  log.error("shown");
  const std::string console = testing::internal::GetCapturedStderr();
  EXPECT_NE(console.find(" | INFO: below\nlevel\n"), std::string::npos) << console;
  EXPECT_NE(console.find(" | ERROR: shown\n"), std::string::npos) << console;
  // HH:MM:SS.mmm at the start of each line.
  ASSERT_GE(console.size(), 12u);
  // A time such as 12:34:56.789 takes indexes 0 to 11, which puts the first colon at 2, the dot at
  // 8 and the separator at 12.
  EXPECT_EQ(console[2], ':');
  EXPECT_EQ(console[8], '.');
  EXPECT_EQ(console.substr(12, 3), " | ");
  const auto rows = data_rows(tmp / "log.csv");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][2], "shown");
  EXPECT_EQ(log.latest_entry(), "shown");
}

TEST(CsvLog, LevelFilterAndRepeats) {
  TempDir tmp;
  Logging log((tmp / "log.csv").string(), LogLevel::WARNING);
  testing::internal::CaptureStderr();
  log.info("not written");
  // A message below the level does not become the latest entry, so it cannot turn a later message
  // into a repeat.
  EXPECT_EQ(log.latest_entry(), std::nullopt);
  log.warning("same");
  log.error("same", "other-thread", true);  // a repeat whatever its level or thread
  log.warning("same");                      // written again without no_repeat
  log.warning("different", {}, true);
  (void)testing::internal::GetCapturedStderr();
  const auto rows = data_rows(tmp / "log.csv");
  // Four calls pass the level, but the error repeats the latest entry with no_repeat set and is
  // dropped. The last call sets no_repeat too and is written because its text differs.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][2], "same");
  EXPECT_EQ(rows[1][2], "same");
  EXPECT_EQ(rows[2][2], "different");
}

// A holding log shows and writes nothing; its lines, written later into a
// real log, give the console lines and rows that logging there directly
// gives (level filter, repeats and long messages included).
TEST(CsvLog, HeldLinesReplayAsIfLoggedDirectly) {
  TempDir tmp;
  // Five characters over the default limit, so the replay has to cut the message just as direct
  // logging does.
  const std::string long_message(Logging::DEFAULT_MAX_LOG_CHARS + 5, 'x');
  const auto feed = [&](Logging& log) {
    log.debug("below the level");
    log.info("kept\nin two lines", "worker");
    log.info("kept\nin two lines", "worker", true);  // a repeat
    log.warning(long_message);
    log.flush();
  };
  // Removes the twelve-character time and the separator behind it, since two runs never share
  // their times reliably. "12:34:56.789 | INFO: kept" becomes "INFO: kept", while the second line
  // of a two-line message has no separator at index 12 and stays whole.
  const auto strip_times = [](const std::string& console) {
    std::string out;
    std::size_t at = 0;
    while (at < console.size()) {
      std::size_t end = console.find('\n', at);
      // A last line without a line feed ends at the end of the text; the step to end + 1 then
      // leaves the loop.
      if (end == std::string::npos) end = console.size();
      std::string line = console.substr(at, end - at);
      if (line.size() >= 15 && line.substr(12, 3) == " | ") line = line.substr(15);
      out += line + "\n";
      at = end + 1;
    }
    return out;
  };

  Logging direct((tmp / "direct.csv").string(), LogLevel::INFO);
  testing::internal::CaptureStderr();
  feed(direct);
  const std::string direct_console = testing::internal::GetCapturedStderr();

  Logging replayed((tmp / "replayed.csv").string(), LogLevel::INFO);
  // Counted after the replay log has created its file, so any further entry would come from the
  // holding log.
  const auto before = std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator());
  auto held = Logging::holding(LogLevel::INFO);
  EXPECT_EQ(held->log_level(), LogLevel::INFO);
  testing::internal::CaptureStderr();
  feed(*held);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), before);
  // Held lines are not rows: reading back gives nothing even at the lowest level.
  EXPECT_TRUE(held->rows(LogLevel::DEBUG).empty());
  testing::internal::CaptureStderr();
  // The no_repeat flag travels with the line, which leaves the decision about repeats to the
  // receiving log.
  for (auto& line : held->take_held()) replayed.log(line.message, line.level, line.thread_name, line.no_repeat);
  const std::string replayed_console = testing::internal::GetCapturedStderr();
  // Taking the lines empties the holder, so a second take cannot replay them twice.
  EXPECT_TRUE(held->take_held().empty());

  EXPECT_EQ(strip_times(replayed_console), strip_times(direct_console));
  const auto direct_rows = data_rows(tmp / "direct.csv");
  const auto replayed_rows = data_rows(tmp / "replayed.csv");
  // Four calls leave two rows: the debug line is below the level and the second "kept" is a
  // repeat.
  ASSERT_EQ(replayed_rows.size(), 2u);
  ASSERT_EQ(direct_rows.size(), replayed_rows.size());
  for (std::size_t i = 0; i < direct_rows.size(); ++i) {
    // Comparison starts at the second column because the timestamps of the two runs differ.
    EXPECT_EQ(std::vector<std::string>(direct_rows[i].begin() + 1, direct_rows[i].end()),
              std::vector<std::string>(replayed_rows[i].begin() + 1, replayed_rows[i].end()));
  }
  // A log that is not holding has nothing to give.
  EXPECT_TRUE(direct.take_held().empty());
}

TEST(CsvLog, MissingEmptyAndBomOnlyFilesGetTheHeader) {
  // An absent optional means no file is created, which is a different start from an empty file.
  for (const std::optional<std::string>& content : {std::optional<std::string>(), std::optional<std::string>(""),
                                                    std::optional<std::string>(kBom)}) {
    TempDir tmp;
    if (content) write_file(tmp / "log.csv", *content);
    Logging log((tmp / "log.csv").string());
    EXPECT_EQ(read_file(tmp / "log.csv"), kBom + kHeader);
    // Writing a fresh header sets the cleared time. Opening a file that already has its header, as
    // further down, leaves it unset.
    EXPECT_TRUE(log.last_cleared().has_value());
  }
  TempDir tmp;
  write_file(tmp / "log.csv", kBom + kHeader + "2024-01-01 00:00:00.000,INFO,kept,\r\n");
  Logging log((tmp / "log.csv").string());
  EXPECT_EQ(data_rows(tmp / "log.csv").size(), 1u);
  EXPECT_FALSE(log.last_cleared().has_value());
  // A file without a byte-order mark but with the right header is fine too.
  write_file(tmp / "plain.csv", kHeader);
  // No byte-order mark is added to an existing file, so its bytes stay the same.
  Logging plain((tmp / "plain.csv").string());
  EXPECT_EQ(read_file(tmp / "plain.csv"), kHeader);
}

TEST(CsvLog, MalformedFilesAreMovedAsideUnderFreeNames) {
  TempDir tmp;
  const fs::path file = tmp / "log.csv";
  testing::internal::CaptureStderr();
  // A name already taken is not overwritten: the first bad file gets the plain name, the next ones
  // get _1 and _2.
  std::vector<std::string> expected_names = {"malformed_log.csv", "malformed_log_1.csv", "malformed_log_2.csv"};
  for (std::size_t i = 0; i < expected_names.size(); ++i) {
    // All four column names are present but the first two are swapped, so the header must match in
    // order as well.
    const std::string bad = "log_level,timestamp,message,thread_name\r\nold row " + std::to_string(i) + "\r\n";
    write_file(file, bad);
    Logging log(file.string());
    // The old content is kept byte for byte; the new file starts with a single row that says where
    // it went.
    EXPECT_EQ(read_file(tmp / expected_names[i]), bad);
    const auto rows = data_rows(file);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][1], "ERROR");
    EXPECT_EQ(rows[0][2], "Malformed log file detected. The malformed log file has been saved to " +
                              (tmp / expected_names[i]).string() + ", and a new log file has been created.");
    EXPECT_EQ(rows[0][3], "");
  }
  (void)testing::internal::GetCapturedStderr();
  // A first line that is empty does not cost the rows behind it.
  write_file(file, "\r\n" + kHeader + "2024-01-01 00:00:00.000,INFO,behind,\r\n");
  testing::internal::CaptureStderr();
  Logging log(file.string());
  (void)testing::internal::GetCapturedStderr();
  EXPECT_NE(read_file(tmp / "malformed_log_3.csv").find("behind"), std::string::npos);
}

TEST(CsvLog, RetentionDropsOnlyTheLeadingExpiredRows) {
  struct Case {
    const char* what;
    std::vector<double> ages;  // hours before now, in file order
    std::vector<std::string> kept;
  };
  // With a limit of 48 hours, the first case drops 50 and 49 and stops at 47, so 60 stays although
  // it is older. The ages lie at least an hour from the limit, so the running time of the test
  // cannot tip a row over.
  const std::vector<Case> cases = {
      {"leading run only", {50, 49, 47, 60}, {"47", "60"}},
      {"all expired", {72, 49}, {}},
      {"none expired", {1, 2}, {"1", "2"}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path file = tmp / "execution.log";
    std::string text = kBom + kHeader;
    for (const double age : c.ages) {
      // The age doubles as the message, so the surviving rows can be named in the expected list.
      text += stamp_hours_ago(age) + ",INFO," + std::to_string(static_cast<int>(age)) + ",\r\n";
    }
    write_file(file, text);
    Logging log(file.string(), LogLevel::INFO, 48.0);
    EXPECT_FALSE(log.last_cleared().has_value());
    {
      // Retention takes effect on entering a scope, not on construction; the empty scope exists
      // only to trigger it.
      auto scope = log.scope();
    }
    std::vector<std::string> kept;
    for (const auto& r : data_rows(file)) kept.push_back(r[2]);
    EXPECT_EQ(kept, c.kept) << c.what;
    // Equal counts mean nothing expired, and then the file must keep its exact bytes and no
    // cleared time may be set.
    if (c.kept.size() == c.ages.size()) {
      EXPECT_EQ(read_file(file), text) << c.what;  // not rewritten
      EXPECT_FALSE(log.last_cleared().has_value()) << c.what;
    } else {
      EXPECT_TRUE(log.last_cleared().has_value()) << c.what;
    }
  }
}

TEST(CsvLog, RetentionRunsAtMostHourlyAndTreatsBadTimestampsAsMalformed) {
  TempDir tmp;
  const fs::path file = tmp / "execution.log";
  write_file(file, kBom + kHeader + stamp_hours_ago(50) + ",INFO,old,\r\n");
  Logging log(file.string(), LogLevel::INFO, 48.0);
  { auto s = log.scope(); }
  EXPECT_TRUE(data_rows(file).empty());
  // Another expired row appears; the next enter within the hour leaves it.
  write_file(file, kBom + kHeader + stamp_hours_ago(50) + ",INFO,old again,\r\n");
  { auto s = log.scope(); }
  EXPECT_EQ(data_rows(file).size(), 1u);

  TempDir tmp2;
  const fs::path bad = tmp2 / "execution.log";
  // The header is correct here, so the timestamp alone makes the file malformed.
  const std::string bad_text = kBom + kHeader + "yesterday,INFO,x,\r\n";
  write_file(bad, bad_text);
  testing::internal::CaptureStderr();
  Logging log2(bad.string(), LogLevel::INFO, 48.0);
  { auto s = log2.scope(); }
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(tmp2 / "malformed_log.csv"), bad_text);
}

TEST(CsvLog, NestedScopesKeepTheFileAndFlushOnTheOuterLeave) {
  TempDir tmp;
  const fs::path file = tmp / "execution.log";
  Logging log(file.string(), LogLevel::INFO, std::nullopt, 20000, 10.0);
  log.enter();
  log.info("first");
  EXPECT_TRUE(data_rows(file).empty());  // buffered by the 10 s interval
  log.enter();                           // a nested enter flushes
  EXPECT_EQ(data_rows(file).size(), 1u);
  log.info("second");
  log.leave();
  // Leaving the inner scope only lowers the depth from 2 to 1; the outer one is still open, so the
  // third message is logged inside it.
  EXPECT_EQ(log.context_depth(), 1);
  log.info("third");
  log.leave();
  EXPECT_EQ(log.context_depth(), 0);
  EXPECT_EQ(data_rows(file).size(), 3u);
  log.info("outside");  // written at once
  EXPECT_EQ(data_rows(file).size(), 4u);
}

TEST(CsvLog, ReadingRowsBack) {
  TempDir tmp;
  const fs::path file = tmp / "log.csv";
  // The timestamps are not real ones, which works because reading back returns that column as
  // text.
  write_file(file, kBom + kHeader +
                       "t1,INFO,i,a\r\n"
                       "t2,ERROR,e,b\r\n"
                       "t3,WARNING,w,a\r\n"
                       "t4,CRITICAL,c,b\r\n"
                       "t5,,empty level,a\r\n"
                       "t6,DEBUG\r\n");
  Logging log(file.string());
  // Three rows are at WARNING or above: e, w and c. The limit of 2 keeps the last two, still in
  // file order.
  const auto two = log.rows(LogLevel::WARNING, std::nullopt, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].message, "w");
  EXPECT_EQ(two[1].message, "c");
  const auto info_a = log.rows(LogLevel::INFO, std::string("a"));
  ASSERT_EQ(info_a.size(), 3u);
  // An empty level is read as INFO, so the row passes the INFO filter along with i and w from the
  // same thread.
  EXPECT_EQ(info_a[2], (vx::LogRow{"t5", "INFO", "empty level", "a"}));
  const auto all = log.rows(LogLevel::DEBUG, std::nullopt, std::nullopt);
  ASSERT_EQ(all.size(), 6u);
  // Columns absent from a short row come back as nullopt rather than as empty strings.
  EXPECT_EQ(all[5], (vx::LogRow{"t6", "DEBUG", std::nullopt, std::nullopt}));
  EXPECT_TRUE(log.rows(LogLevel::DEBUG, std::nullopt, 0).empty());

  write_file(file, kBom + kHeader + "t1,LOUD,x,\r\n");
  // An unknown level name stops the reading with an error instead of skipping the row.
  EXPECT_THROW((void)log.rows(LogLevel::DEBUG), vx::ValueError);
}

TEST(CsvLog, ThreadsAndProcessesAppendWithoutTornRows) {
  TempDir tmp;
  const fs::path file = tmp / "log.csv";
  constexpr int kThreads = 8;
  constexpr int kRowsPerWriter = 300;
  // Opened before the fork, so the header is already in place when the child opens the same path.
  // The threads start after the fork, since a forked child keeps only the calling thread.
  Logging log(file.string(), LogLevel::DEBUG);
  // A second process appends to the same file at the same time, as the
  // server and the execution workers do.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child opens its own log and leaves through _exit, which runs no destructors and none of
  // the remaining test. Its rows must therefore reach the file as they are logged.
  if (child == 0) {
    ::close(STDERR_FILENO);
    Logging other(file.string(), LogLevel::DEBUG);
    for (int i = 0; i < kRowsPerWriter; ++i) other.info("process row " + std::to_string(i) + std::string(500, 'p'), "child");
    ::_exit(0);
  }
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop changes it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      const std::string name = "thread-" + std::to_string(t);
      for (int i = 0; i < kRowsPerWriter; ++i) {
        // A comma and a line break force quoting and escaping, and the long run of one letter per
        // thread exposes text mixed in from another writer.
        log.info("row " + std::to_string(i) + ", line\nbreak " + std::string(700, static_cast<char>('a' + t)), name);
      }
    });
  }
  for (auto& th : threads) th.join();
  int status = 0;
  ::waitpid(child, &status, 0);
  (void)testing::internal::GetCapturedStderr();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::map<std::string, std::set<int>> seen;
  const auto rows = data_rows(file);
  ASSERT_EQ(rows.size(), static_cast<std::size_t>((kThreads + 1) * kRowsPerWriter));
  for (const auto& r : rows) {
    ASSERT_EQ(r.size(), 4u);
    const std::string& msg = r[2];
    // Works for both message forms, as stoi stops at the first non-digit: "process row 12ppp" and
    // "row 12, line" both give 12.
    const int n = std::stoi(msg.substr(msg.find("row ") + 4));
    if (r[3] == "child") {
      EXPECT_EQ(msg, "process row " + std::to_string(n) + std::string(500, 'p'));
    } else {
      // Skips the seven characters of "thread-", so "thread-3" gives 3 and the letter d.
      const char letter = static_cast<char>('a' + std::stoi(r[3].substr(7)));
      EXPECT_EQ(msg, "row " + std::to_string(n) + ", line\\nbreak " + std::string(700, letter));
    }
    // Insert reports false for a number already seen, so a row written twice by one writer fails
    // here.
    EXPECT_TRUE(seen[r[3]].insert(n).second);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads + 1));
}

TEST(LogTimestamps, FormatAndParse) {
  const auto t = vx::parse_log_timestamp("2024-02-29 23:59:58.123456");
  ASSERT_TRUE(t);
  EXPECT_EQ(vx::format_log_timestamp(*t), "2024-02-29 23:59:58.123");
  // The digits are read as a fraction: .5 is 500000 microseconds, not 5.
  EXPECT_EQ(vx::parse_log_timestamp("2024-02-29 23:59:58.5")->civil_microseconds % 1000000, 500000);
  // Refused in turn: a day that 2023 lacks, a missing fraction, a T separator, seven fraction
  // digits, and two texts that are no timestamp.
  for (const char* bad : {"2023-02-29 00:00:00.000", "2024-01-01 00:00:00", "2024-01-01T00:00:00.000",
                          "2024-01-01 00:00:00.1234567", "", "yesterday"}) {
    EXPECT_FALSE(vx::parse_log_timestamp(bad).has_value()) << bad;
  }
  EXPECT_EQ(vx::log_level_from_name("WARNING"), LogLevel::WARNING);
  EXPECT_EQ(vx::log_level_from_name("warning"), std::nullopt);
}

// A full disk fails no log call: each row it cannot hold is dropped whole
// (a row cut short is taken back, so the next one does not run into it), in
// a scope as outside one, and the first row written once there is room
// again follows one warning that counts them. 5000 characters are more than
// the room left in the file's last page, which a full tmpfs still lends.
TEST(CsvLog, RowsAFullDiskRefusesAreDroppedCountedAndToldOnce) {
  TempDir tmp;
  vx::test::SmallDisk disk(tmp / "disk", 1);
  VX_REQUIRE_SMALL_DISK(disk);
  const fs::path file = disk.path() / "log.csv";
  Logging log(file.string(), LogLevel::DEBUG);
  log.info("before");
  ASSERT_TRUE(disk.fill());
  // Taken after the disk is full, as the reference for showing that refused rows leave no partial
  // bytes behind.
  const std::string held = read_file(file);
  for (int i = 0; i < 3; ++i) EXPECT_NO_THROW(log.error(std::string(5000, 'e')));
  {
    auto scope = log.scope();
    EXPECT_NO_THROW(log.warning(std::string(5000, 's')));
  }
  EXPECT_EQ(read_file(file), held);
  disk.free_space();
  // Three errors outside a scope and one warning inside it make the count of 4.
  const std::string notice = "4 log lines were dropped because the log file could not be written: No space left on device";
  testing::internal::CaptureStderr();
  log.info("after");
  log.info("later");
  const std::string console = testing::internal::GetCapturedStderr();
  std::vector<std::string> messages;
  for (const auto& row : data_rows(file)) messages.push_back(row[2]);
  EXPECT_EQ(messages, (std::vector<std::string>{"before", notice, "after", "later"}));
  EXPECT_EQ(data_rows(file)[1][1], "WARNING");
  // The console, where nobody reads the file, is told too: once.
  const std::string told = " | WARNING: " + notice + "\n";
  const std::size_t at = console.find(told);
  ASSERT_NE(at, std::string::npos) << console;
  // The search resumes behind the first notice, so a second one for the later message would be
  // found.
  EXPECT_EQ(console.find(notice, at + told.size()), std::string::npos) << console;
}

}  // namespace
