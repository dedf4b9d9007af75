/*
 * Exercises RecentProjects, a list of project folders kept in a JSON file that maps an id to a
 * path and a timestamp, using temporary folders and, where ages matter, a clock moved by hand.
 * Changes made through update and remove are written to the file. fetch_recent lists the newest
 * first, drops entries whose folder is gone, takes over an id changed in a folder's project.json
 * and saves those corrections. ids shows the stored order instead, so the tests compare both
 * views.
 */
#include "backend/util/recent_projects.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "backend/core/errors.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using vx::LocalTime;
using vx::RecentProjects;
using vx::test::read_file;
using vx::test::TempDir;
using vx::test::write_file;

namespace {

// The text must carry no UTC offset: one with an offset throws TypeError, and unreadable text
// throws ValueError.
LocalTime at(const char* iso) { return vx::parse_local_isoformat(iso); }

// A clock the test moves by hand.
struct FakeClock {
  // Expected ages such as "2 hours ago" are counted back from this noon.
  LocalTime t = at("2024-06-01T12:00:00");
  RecentProjects::Clock fn() {
    // The returned function points into this object, so the clock must outlive the list and must
    // not be moved. In return, a change to t shows at the list's next reading of the time.
    return [this] { return t; };
  }
  void advance_seconds(std::int64_t s) { t.civil_microseconds += s * 1000000; }
};

// Creates the folder, since update ignores a path that does not exist. Without file there is no
// project.json, and the entry keeps the id it was listed under.
fs::path make_project(const TempDir& tmp, const std::string& name, const std::optional<std::string>& file = {}) {
  const fs::path dir = tmp / ("projects/" + name);
  fs::create_directories(dir);
  if (file) write_file(dir / "project.json", *file);
  return dir;
}

TEST(HumanTimeAgo, Table) {
  const LocalTime now = at("2024-06-01T12:00:00");
  // Minutes, hours and days change exactly on the full unit, but months and years change one day
  // later. The month rows fit (days - 1) / 30: 60 days give 59 / 30 = 1 and 61 days give 60 / 30 =
  // 2. The year rows fit (days - 1) / 365 in the same way.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "just now"},
      {59, "just now"},
      {60, "1 minute ago"},
      {119, "1 minute ago"},
      {120, "2 minutes ago"},
      {3599, "59 minutes ago"},
      {3600, "1 hour ago"},
      {7199, "1 hour ago"},
      {7200, "2 hours ago"},
      {86399, "23 hours ago"},
      {86400, "1 day ago"},
      {2 * 86400 - 1, "1 day ago"},
      {2 * 86400, "2 days ago"},
      {30 * 86400, "30 days ago"},
      {31 * 86400, "1 month ago"},
      {60 * 86400, "1 month ago"},
      {61 * 86400, "2 months ago"},
      {365 * 86400, "12 months ago"},
      {366 * 86400, "1 year ago"},
      {730 * 86400, "1 year ago"},
      {731 * 86400, "2 years ago"},
      {-1800, "just now"},  // ahead of the clock
  };
  for (const auto& [seconds, text] : cases) {
    // LocalTime counts microseconds, hence the factor. A negative age puts dt after now.
    const LocalTime dt{now.civil_microseconds - seconds * 1000000};
    EXPECT_EQ(RecentProjects::human_time_ago(dt, now), text) << seconds;
  }
  // Fractions of a second are ignored.
  EXPECT_EQ(RecentProjects::human_time_ago(LocalTime{now.civil_microseconds - 59999999}, now), "just now");
}

// Reading accepts many forms but writing has one: a T separator, seconds even when zero, and six
// fraction digits only when the fraction is not zero.
TEST(LocalIsoformat, WriteAndRead) {
  EXPECT_EQ(vx::local_isoformat(at("2024-01-02T03:04:05")), "2024-01-02T03:04:05");
  EXPECT_EQ(vx::local_isoformat(at("2024-01-02T03:04:05.000250")), "2024-01-02T03:04:05.000250");
  EXPECT_EQ(vx::local_isoformat(at("2024-01-02")), "2024-01-02T00:00:00");
  EXPECT_EQ(vx::local_isoformat(at("2024-01-02 03:04")), "2024-01-02T03:04:00");
  // Every form datetime.fromisoformat reads: the basic format and week dates too.
  EXPECT_EQ(vx::local_isoformat(at("20240101T100000")), "2024-01-01T10:00:00");
  // Day 1 of an ISO week is its Monday, and week 1 of 2024 starts on 1 January.
  EXPECT_EQ(vx::local_isoformat(at("2024-W01-1")), "2024-01-01T00:00:00");
  EXPECT_EQ(vx::local_isoformat(at("2024-01-02T0304")), "2024-01-02T03:04:00");
  EXPECT_THROW((void)at("2024-13-01"), vx::ValueError);
  EXPECT_THROW((void)at("yesterday"), vx::ValueError);
  // The text is well formed, but a local time has no room for an offset, so the error type differs
  // from that of unreadable text.
  EXPECT_THROW((void)at("2024-01-02T03:04:05+01:00"), vx::TypeError);
}

TEST(RecentProjects, FreshFileAndEmptyListing) {
  TempDir tmp;
  const fs::path file = tmp / "recent_projects.json";
  RecentProjects list(file);
  // The constructor creates a missing file at once; the listing afterwards has nothing to correct
  // and must not write it again.
  EXPECT_EQ(read_file(file), "{}");
  const auto before = fs::last_write_time(file);
  EXPECT_TRUE(list.fetch_recent().empty());
  EXPECT_EQ(fs::last_write_time(file), before);
}

TEST(RecentProjects, UpdateWritesTheFileFormat) {
  TempDir tmp;
  FakeClock clock;
  const fs::path file = tmp / "recent_projects.json";
  RecentProjects list(file, clock.fn());
  const fs::path a = make_project(tmp, "Caf\xC3\xA9");
  // A type local to this test shows that update takes any object with id and path members.
  struct ProjectRecord {
    std::string id;
    std::string path;
  };
  list.update(ProjectRecord{"aaa111", a.string()});
  clock.t = at("2024-06-01T12:00:00.123456");
  const fs::path b = make_project(tmp, "B");
  list.update("bbb222", b.string());
  EXPECT_EQ(read_file(file), "{\n"
                             "    \"aaa111\": {\n"
                             "        \"path\": \"" + tmp.path().string() + "/projects/Caf\\u00e9\",\n"
                             "        \"timestamp\": \"2024-06-01T12:00:00\"\n"
                             "    },\n"
                             "    \"bbb222\": {\n"
                             "        \"path\": \"" + b.string() + "\",\n"
                             "        \"timestamp\": \"2024-06-01T12:00:00.123456\"\n"
                             "    }\n"
                             "}");
  // Updating a listed id keeps its place; a missing folder never reaches the file.
  list.update("aaa111", a.string());
  list.update("ghost", (tmp / "nowhere").string());
  EXPECT_EQ(list.ids(), (std::vector<std::string>{"aaa111", "bbb222"}));
  EXPECT_EQ(read_file(file).find("ghost"), std::string::npos);
}

TEST(RecentProjects, ListingOrderAgesAndCount) {
  TempDir tmp;
  FakeClock clock;
  const fs::path file = tmp / "recent_projects.json";
  const auto p1 = make_project(tmp, "One");
  const auto p2 = make_project(tmp, "Two");
  const auto p3 = make_project(tmp, "Three");
  const auto p4 = make_project(tmp, "Four");
  const auto p5 = make_project(tmp, "Five");
  // id1 and id4 share a timestamp to test ties, id2 has none, and id5 has only a date, which reads
  // as midnight. The last two members are no entries: one lacks a path and the other is not an
  // object.
  write_file(file, R"({"id1": {"path": ")" + p1.string() + R"(", "timestamp": "2024-06-01T10:00:00"},
    "id2": {"path": ")" + p2.string() + R"(", "extra": [1, 2]},
    "id3": {"path": ")" + p3.string() + R"(", "timestamp": "2024-06-01T11:59:30"},
    "id4": {"path": ")" + p4.string() + R"(", "timestamp": "2024-06-01T10:00:00"},
    "id5": {"path": ")" + p5.string() + R"(", "timestamp": "2023-01-01"},
    "bad": {"no_path": true},
    "worse": 7})");
  RecentProjects list(file, clock.fn());
  EXPECT_EQ(list.ids(), (std::vector<std::string>{"id1", "id2", "id3", "id4", "id5"}));
  const auto all = list.fetch_recent(10);
  ASSERT_EQ(all.size(), 5u);
  // 11:59:30 is 30 seconds before the clock's noon. The name is the folder's last path component.
  EXPECT_EQ(all[0], (vx::RecentProjectItem{"id3", "Three", p3.string(), "just now"}));
  EXPECT_EQ(all[1].id, "id1");  // equal timestamps keep map order
  EXPECT_EQ(all[1].last_viewed, "2 hours ago");
  EXPECT_EQ(all[2].id, "id4");
  EXPECT_EQ(all[3].id, "id5");
  EXPECT_EQ(all[3].last_viewed, "1 year ago");  // 517 days
  EXPECT_EQ(all[4], (vx::RecentProjectItem{"id2", "Two", p2.string(), "Unknown"}));  // no timestamp: last
  // The default count is 4, so id2, which sorts last, is the one left out.
  EXPECT_EQ(list.fetch_recent().size(), 4u);
  EXPECT_TRUE(list.fetch_recent(0).empty());
  EXPECT_THROW((void)list.fetch_recent(-1), vx::ValueError);
  // Unknown keys of an entry survive a save; members that were no entries do not.
  list.save();
  const std::string text = read_file(file);
  EXPECT_NE(text.find("\"extra\": [\n            1,\n            2\n        ]"), std::string::npos) << text;
  EXPECT_EQ(text.find("worse"), std::string::npos);
}

TEST(RecentProjects, VanishedFoldersAndChangedIds) {
  TempDir tmp;
  FakeClock clock;
  const fs::path file = tmp / "recent_projects.json";
  RecentProjects list(file, clock.fn());
  const auto gone = make_project(tmp, "Gone");
  // project.json names new1 while the list will hold the folder as old1; the listing has to move
  // the entry to the new key.
  const auto moved = make_project(tmp, "Moved", R"({"id": "new1", "name": "Moved"})");
  const auto clash_a = make_project(tmp, "ClashA", R"({"id": "same"})");
  const auto clash_b = make_project(tmp, "ClashB", R"({"id": "same"})");
  // A project.json that cannot be parsed, or whose id is null, offers no new id, so these two keep
  // x and y.
  const auto broken = make_project(tmp, "Broken", "{not json");
  const auto no_id = make_project(tmp, "NoId", R"({"id": null})");
  list.update("g", gone.string());
  list.update("old1", moved.string());
  list.update("a", clash_a.string());
  list.update("b", clash_b.string());
  list.update("x", broken.string());
  list.update("y", no_id.string());
  // The folder is removed only now because update would have refused a missing one.
  fs::remove_all(gone);
  const std::string before = read_file(file);
  const auto items = list.fetch_recent(10);
  std::vector<std::string> ids;
  for (const auto& i : items) ids.push_back(i.id);
  // The clock never moved, so all entries have equal timestamps; sorting keeps this check to which
  // ids are listed, not their order.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"new1", "same", "x", "y"}));
  // The earlier of the two clashing entries took the id.
  for (const auto& i : items) {
    if (i.id == "same") {
      EXPECT_EQ(i.path, clash_a.string());
    }
  }
  // The corrections were saved, with the moved keys at the end.
  EXPECT_NE(read_file(file), before);
  // The list started as g, old1, a, b, x, y. g lost its folder, b lost the id "same" to a, and x
  // and y stayed in place ahead of the two renamed entries.
  EXPECT_EQ(list.ids(), (std::vector<std::string>{"x", "y", "new1", "same"}));

  // An id already listed keeps its entry; the moved one is dropped.
  const auto taken = make_project(tmp, "Taken", R"({"id": "x"})");
  list.update("t", taken.string());
  (void)list.fetch_recent(10);
  // The folder listed as t claims the id x, which already belongs to Broken, so t disappears and x
  // is unchanged.
  EXPECT_EQ(list.ids(), (std::vector<std::string>{"x", "y", "new1", "same"}));
}

// One entry is renamed step by step from old to aa, bb, cccc and dd. Each step changes
// project.json in a way that an answer remembered from an earlier listing could miss.
TEST(RecentProjects, ChangedProjectFilesAreReadAgain) {
  TempDir tmp;
  RecentProjects list(tmp / "recent_projects.json");
  const auto p = make_project(tmp, "P", R"({"id": "aa"})");
  const fs::path file = p / "project.json";
  list.update("old", p.string());
  ASSERT_EQ(list.fetch_recent(10).at(0).id, "aa");
  const auto first_stamp = fs::last_write_time(file);

  // Same size, later modification time.
  write_file(file, R"({"id": "bb"})");
  // Setting the time by hand makes the change visible even where the file system's clock is too
  // coarse to separate two quick writes.
  fs::last_write_time(file, first_stamp + std::chrono::seconds(10));
  EXPECT_EQ(list.fetch_recent(10).at(0).id, "bb");
  const auto second_stamp = fs::last_write_time(file);

  // Another size, the modification time put back.
  write_file(file, R"({"id": "cccc", "name": "P"})");
  // With the time restored, only the size tells the files apart. Together with the step before,
  // this means that neither time nor size alone is enough to detect a change.
  fs::last_write_time(file, second_stamp);
  EXPECT_EQ(list.fetch_recent(10).at(0).id, "cccc");

  // Unchanged files keep their answer; a damaged one is skipped as before.
  EXPECT_EQ(list.fetch_recent(10).at(0).id, "cccc");
  write_file(file, "{not json");
  // The damaged text yields no id, so the entry stays under its current key.
  EXPECT_EQ(list.fetch_recent(10).at(0).id, "cccc");
  // A text the codec reads (NaN) names the id as the codec sees it.
  write_file(file, R"({"rate": NaN, "id": "dd"})");
  EXPECT_EQ(list.fetch_recent(10).at(0).id, "dd");
  // A single id remains, so each rename replaced the old key and did not add a second entry.
  EXPECT_EQ(list.ids(), (std::vector<std::string>{"dd"}));
}

TEST(RecentProjects, ProjectFilesAreReadWithoutHoldingTheList) {
  TempDir tmp;
  RecentProjects list(tmp / "recent_projects.json");
  // The listing's read of this project file waits until the test writes it.
  const auto slow = make_project(tmp, "Slow");
  const fs::path pipe = slow / "project.json";
  // A named pipe makes the read controllable: opening it for reading blocks until a writer opens
  // it, and reading blocks until data arrives or the writer closes.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const auto other = make_project(tmp, "Other", R"({"id": "o"})");
  // This call must not open project.json: the pipe has no writer yet, so it would block here for
  // good.
  list.update("s", slow.string());

  std::vector<vx::RecentProjectItem> listed;
  // The thread fills listed, which may be read only after the join below.
  std::thread listing([&] { listed = list.fetch_recent(10); });
  // Opening the writing end waits for the listing to open the file: from
  // here on it is inside its read.
  const int fd = ::open(pipe.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // A save records its project in the list meanwhile. Held up behind the
  // read, it would wait for as long as the file is not written; the wait is
  // bounded only so that the test fails instead of hanging.
  auto saved = std::async(std::launch::async, [&] { list.update("o", other.string()); });
  // The outcome is stored and checked later, because the pipe must be written and closed first for
  // the listing, and a save stuck behind it, to finish.
  const bool saved_during_read = saved.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  const std::string text = R"({"id": "s2"})";
  // The close that follows gives the reader its end of file.
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  listing.join();
  saved.get();
  EXPECT_TRUE(saved_during_read) << "the save waited for the listing's file read";
  std::vector<std::string> ids;
  for (const auto& i : listed) ids.push_back(i.id);
  std::sort(ids.begin(), ids.end());
  // o was saved while the listing was inside its read and still appears, so the listing must take
  // in changes made to the list meanwhile. s has taken the id from its project file.
  EXPECT_EQ(ids, (std::vector<std::string>{"o", "s2"}));
}

TEST(RecentProjects, RemoveSavesOnlyListedIds) {
  TempDir tmp;
  const fs::path file = tmp / "recent_projects.json";
  RecentProjects list(file);
  const auto p = make_project(tmp, "P");
  list.update("p", p.string());
  const auto stamp = fs::last_write_time(file);
  // This text is a marker: a save would replace it. Putting the old modification time back keeps
  // the time from giving the change away.
  write_file(file, "changed behind our back");
  fs::last_write_time(file, stamp);
  list.remove("unknown");
  EXPECT_EQ(read_file(file), "changed behind our back");
  list.remove("p");
  // Removing a listed id writes the list held in memory, so the foreign text is replaced, not
  // merged.
  EXPECT_EQ(read_file(file), "{}");
}

TEST(RecentProjects, UnreadableFileReadsAsEmptyWithWarning) {
  vx::test::isolate_process_data_root();
  // The first text is not JSON at all; the other two are valid JSON but not an object, and are
  // treated the same way.
  for (const std::string bad : {"{broken", "[1, 2]", "\"text\""}) {
    TempDir tmp;
    const fs::path file = tmp / "recent_projects.json";
    write_file(file, bad);
    // Capturing has to start before the list is built, since the constructor is what reads the
    // file and prints the warning.
    testing::internal::CaptureStderr();
    RecentProjects list(file);
    const std::string console = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(list.ids().empty());
    EXPECT_NE(console.find("WARNING: Could not read the recent projects list '" + file.string() + "'"),
              std::string::npos)
        << console;
    EXPECT_EQ(read_file(file), bad);  // nothing written until the next change
  }
}

// Loading accepts the entry, and the timestamp is parsed only when listing. Unlike a missing
// timestamp, which shows as "Unknown", an unreadable one makes the whole call throw.
TEST(RecentProjects, BadTimestampEndsTheListing) {
  TempDir tmp;
  const fs::path file = tmp / "recent_projects.json";
  const auto p = make_project(tmp, "P");
  write_file(file, R"({"p": {"path": ")" + p.string() + R"(", "timestamp": "last tuesday"}})");
  RecentProjects list(file);
  EXPECT_THROW((void)list.fetch_recent(), vx::ValueError);
}

TEST(RecentProjects, CompactAndWeekTimestampsAreListed) {
  TempDir tmp;
  const fs::path file = tmp / "recent_projects.json";
  const auto a = make_project(tmp, "A");
  const auto b = make_project(tmp, "B");
  write_file(file, R"({"a": {"path": ")" + a.string() + R"(", "timestamp": "20240601T100000"},)" +
                       R"( "b": {"path": ")" + b.string() + R"(", "timestamp": "2024-W01-1"}})");
  FakeClock clock;
  RecentProjects list(file, clock.fn());
  const auto items = list.fetch_recent();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].last_viewed, "2 hours ago");
  // 2024-W01-1 is 1 January, 152 whole days before the clock's 1 June, and 151 / 30 gives 5.
  EXPECT_EQ(items[1].last_viewed, "5 months ago");
}

TEST(RecentProjects, PathEndingInSeparatorHasEmptyName) {
  TempDir tmp;
  const fs::path file = tmp / "recent_projects.json";
  RecentProjects list(file);
  const auto p = make_project(tmp, "P");
  // The name is what follows the last separator, which is nothing here; the entry is still listed
  // because the folder exists.
  list.update("p", p.string() + "/");
  const auto items = list.fetch_recent();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].name, "");
}

}  // namespace
