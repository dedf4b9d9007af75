// A process killed in the middle of a save leaves the save's hidden
// temporary file behind. The server's start removes those whose writer is
// gone from every folder it writes to, and nothing else.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "native_process.hpp"

namespace {

namespace fs = std::filesystem;
using vx::testing::NativeProcess;

// No process can have this id: it is above the kernel's largest.
const std::string kGone = "2147483646";

void plant(const fs::path& file, bool written_long_ago = false) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "{\"half\": ";
  if (!written_long_ago) return;
  const struct timespec times[2] = {{978307200, 0}, {978307200, 0}};  // 2001-01-01
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST(LeftoverTempFiles, TheServersStartRemovesOnlyThoseOfWritersThatAreGone) {
  NativeProcess p;
  const fs::path root = p.data_root();
  const fs::path project = root / "Projects" / "Kept";
  const fs::path run = project / "executions" / "Empty" / "Execution 2001-01-01 00-00-00";
  const fs::path outside = p.home() / "elsewhere" / "Outside";
  const std::string me = std::to_string(::getpid());
  fs::create_directories(project);
  std::ofstream(project / "project.json") << "{}";
  fs::create_directories(outside);
  std::ofstream(outside / "project.json") << "{}";
  fs::create_directories(root / "config");
  std::ofstream(root / "config" / "recent_projects.json")
      << "{\"a1\": {\"path\": \"" << outside.string() << "\", \"timestamp\": \"2001-01-01T00:00:00\"}}";

  struct Planted {
    fs::path file;
    bool long_ago;
    bool removed;
  };
  const std::vector<Planted> planted = {
      // Writers that are gone, in each folder a save writes to.
      {project / (".project.json.tmp-" + kGone + "-1234567890"), false, true},
      {run / (".execution.json.tmp-" + kGone + "-1"), false, true},
      {run / (".project.json.tmp-" + kGone + "-2"), false, true},
      {root / "config" / (".recent_projects.json.tmp-" + kGone + "-3"), false, true},
      {root / "config" / (".preferences.json.tmp-" + kGone + "-4"), false, true},
      {root / "config" / "Adaptors" / "Kept" / (".Kept.json.tmp-" + kGone + "-5"), false, true},
      {root / "Connections" / "Kept" / (".connection.json.tmp-" + kGone + "-6"), false, true},
      {root / "config" / "Proxies" / "Kept" / (".proxy.json.tmp-" + kGone + "-7"), false, true},
      {outside / (".project.json.tmp-" + kGone + "-8"), false, true},
      // A version file of an earlier version's naming, which names no process.
      {project / "versions" / ".v1.json.tmp-0123456789ab", true, true},
      // This test's own id, on a file older than the test: a process of that
      // id that is gone wrote it.
      {project / (".project.json.tmp-" + me + "-9"), true, true},
      // This test is writing this one.
      {project / (".project.json.tmp-" + me + "-10"), false, false},
      // Names that only look like ours.
      {project / ".project.json.tmp-abc", false, false},
      {project / ("project.json.tmp-" + kGone + "-1"), false, false},
      {project / (".project.json.tmp-" + kGone), false, false},
      {project / (".project.json.tmp-" + kGone + "-1.bak"), false, false},
      {project / (".tmp-" + kGone + "-1"), false, false},
      {project / "versions" / ".v1.json.tmp-0123456789AB", true, false},
      {root / "CSVData" / "people.csv", true, false},
      // Folders the program does not write to: a stray one, and the user's
      // own files in the data directory and beside a project's files.
      {p.home() / "stray" / (".project.json.tmp-" + kGone + "-1"), false, false},
      {root / (".data.csv.tmp-" + kGone + "-1"), false, false},
      {root / "mine" / ".notes.txt.tmp-0123456789ab", true, false},
      {project / "sub5" / (".report.csv.tmp-" + kGone + "-9"), false, false},
      {outside / "notes" / (".project.json.tmp-" + kGone + "-9"), false, false},
  };
  for (const auto& f : planted) plant(f.file, f.long_ago);
  const fs::path folder = project / (".folder.tmp-" + kGone + "-1");
  fs::create_directories(folder);

  p.start();
  ASSERT_TRUE(p.wait_ready()) << p.console();
  for (const auto& f : planted) EXPECT_EQ(fs::exists(f.file), !f.removed) << f.file;
  EXPECT_TRUE(fs::is_directory(folder));
  const auto log = p.log();
  EXPECT_NE(std::find(log.begin(), log.end(), "Removed 11 temporary files left by writes that did not finish"),
            log.end())
      << p.console();
}

}  // namespace
