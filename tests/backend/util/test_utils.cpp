/*
 * Exercises the general helpers: labelled enums, id generation, camel-to-snake conversion,
 * whole-word search and the lock that guards an execution file. The text helpers are checked
 * twice, against small tables that show each rule and against a larger fixture of answers computed
 * by Python. The lock tests use real contention: a forked child holds the lock file while the
 * parent measures its wait, and threads compete for one file. Several of them depend on elapsed
 * time, so their bounds leave room on both sides.
 */
#include "backend/util/utils.hpp"

#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/logging/csv_logging.hpp"
#include "settings/settings.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using vx::test::TempDir;

namespace {

enum class Shade { Light, DarkGrey, Black };

}  // namespace

// An explicit specialization has to stand in a namespace that encloses its template, so the
// unnamed namespace is closed before it and opened again after. It must also come before the first
// use of LabelledEnum<Shade>.
template <>
struct vx::EnumLabels<Shade> {
  static constexpr std::string_view type_name = "Shade";
  // Each entry gives value, name and label. DarkGrey and Black have labels that differ from their
  // names, which lets the tests tell a lookup by name from one by label.
  static constexpr std::array members = {
      LabelledMember<Shade>{Shade::Light, "Light", "Light"},
      LabelledMember<Shade>{Shade::DarkGrey, "DarkGrey", "Dark Grey"},
      LabelledMember<Shade>{Shade::Black, "Black", "Black as Night"},
  };
};

namespace {

TEST(LabelledEnum, OptionsLabelsAndMembersInDefinitionOrder) {
  using E = vx::LabelledEnum<Shade>;
  const auto options = E::options();
  ASSERT_EQ(options.size(), 3u);
  EXPECT_EQ(options[1], (std::pair<std::string, Shade>{"Dark Grey", Shade::DarkGrey}));
  EXPECT_EQ(E::literal_values(), (std::vector<std::string>{"Light", "Dark Grey", "Black as Night"}));
  EXPECT_EQ(E::values(), (std::vector<Shade>{Shade::Light, Shade::DarkGrey, Shade::Black}));
  // Being static_asserts, these also require label and name to work at compile time.
  static_assert(E::label(Shade::Black) == "Black as Night");
  static_assert(E::name(Shade::DarkGrey) == "DarkGrey");
  EXPECT_EQ(E::from_label("Dark Grey"), Shade::DarkGrey);
  // A name is not accepted as a label: the lookup gives nullopt, where parse below throws for
  // unknown text.
  EXPECT_EQ(E::from_label("DarkGrey"), std::nullopt);
  EXPECT_EQ(E::from_name("DarkGrey"), Shade::DarkGrey);
  EXPECT_EQ(E::parse("Light"), Shade::Light);
  try {
    (void)E::parse("Pink");
    ADD_FAILURE();
  } catch (const vx::ValueError& e) {
    // The last word of the message is the type_name given in the specialization.
    EXPECT_STREQ(e.what(), "'Pink' is not a valid Shade");
  }
}

TEST(IdGenerator, TwelveLowerCaseHexDigitsAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = vx::id_generator();
    ASSERT_EQ(id.size(), 12u);
    for (const char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    seen.insert(id);
  }
  // Twelve hex digits give 2^48 values, so if they are drawn evenly, a clash among 1000 ids has a
  // chance of about two in a billion.
  EXPECT_EQ(seen.size(), 1000u);
}

// In a run of capitals the last one starts a new word if a small letter follows: "XMLResponse"
// splits before the R, and "ABcDe" gives "a_bc_de". An underscore already there does not stop
// another being added, hence "camel__case". A capital after a line feed gets none. Lowering covers
// letters beyond ASCII, as É to é shows.
TEST(CamelToSnake, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"getXMLResponseCode", "get_xml_response_code"},
      {"IDMapping", "id_mapping"},
      {"Version2Name", "version2_name"},
      {"Camel_Case", "camel__case"},
      {"CamelCase", "camel_case"},
      {"already_snake", "already_snake"},
      {"ABcDe", "a_bc_de"},
      {"A", "a"},
      {"", ""},
      {"\nAbc", "\nabc"},
      {"\xC3\x89tatCivil", "\xC3\xA9tat_civil"},  // ÉtatCivil
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(vx::camel_to_snake(in), out) << in;
}

// The word is taken literally, and each of its ends must lie between a word character and
// something else. So "<X>" fails in "say <X> now", where a space meets "<", yet matches in
// "a<X>b". An empty word needs just one such boundary, which "a" has and "!?" lacks. Underscores
// and non-ASCII letters count as word characters.
TEST(WordInString, Table) {
  struct Case {
    std::string word, text;
    bool found;
  };
  const std::vector<Case> cases = {
      {"id", "the id field", true},
      {"id", "identifier", false},
      {"id", "id", true},
      {"id", "my_id", false},
      {"id", "(id)", true},
      {"ID", "the id field", false},
      {"a.b", "xa.by", false},
      {"a.b", "x a.b y", true},
      {"a.b", "xa-b y", false},
      {"<X>", "say <X> now", false},  // non-word ends need word characters beside them
      {"<X>", "a<X>b", true},
      {"", "a", true},
      {"", "!?", false},
      {"", "", false},
      {"caf\xC3\xA9", "un caf\xC3\xA9 noir", true},
      {"caf", "un caf\xC3\xA9 noir", false},  // é is a letter
      {"x", "\xCE\xB1x", false},              // so is α
      {"a+b", "1 a+b 2", true},
      {"(", "f(x)", true},
      {"\\d", "a \\d b", false},
      {"\\d", "a\\db", false},
      {"\\d", "a\\d b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(vx::word_in_string(c.word, c.text), c.found) << c.word << " in " << c.text;
}

// Parses the file anew on each call; if it cannot be opened, parse throws and the calling test
// fails.
nlohmann::json text_rule_cases() {
  std::ifstream in(VX_FIXTURES_DIR "/text_rules/cases.json");
  return nlohmann::json::parse(in);
}

// Expected answers computed by Python's re (tests/fixtures/text_rules).
TEST(WordInString, MatchesPythonRegexBoundaries) {
  // Kept as a copy: operator[] returns a reference into a temporary document that is gone after
  // this statement.
  const auto cases = text_rule_cases()["word_in_string"];
  // Also catches a missing key, which yields null with size 0 and would otherwise let the loop
  // pass without checking anything.
  ASSERT_GT(cases.size(), 100u);
  for (const auto& c : cases) {
    const auto word = c[0].get<std::string>();
    const auto text = c[1].get<std::string>();
    EXPECT_EQ(vx::word_in_string(word, text), c[2].get<bool>()) << c.dump();
  }
}

TEST(CamelToSnake, MatchesPython) {
  const auto cases = text_rule_cases()["camel_to_snake"];
  ASSERT_GT(cases.size(), 20u);
  for (const auto& c : cases) {
    EXPECT_EQ(vx::camel_to_snake(c[0].get<std::string>()), c[1].get<std::string>()) << c.dump();
  }
}

TEST(WordInString, EngineFailureIsLoggedAndRaised) {
  vx::test::isolate_process_data_root();
  testing::internal::CaptureStderr();
  // The byte 0xFF never occurs in UTF-8, so the text cannot be decoded.
  EXPECT_THROW((void)vx::word_in_string("id", "bad \xFF utf"), vx::ValueError);
  (void)testing::internal::GetCapturedStderr();
  const auto rows = vx::logger.get().rows(vx::LogLevel::ERROR);
  ASSERT_FALSE(rows.empty());
  // rfind from position 0 tests for a prefix; the engine's own wording follows it and is left
  // open.
  EXPECT_EQ(rows.back().message->rfind("Error trying to find word `id` in string `bad \xFF utf`: ", 0), 0u)
      << *rows.back().message;
}

// --- execution-file lock ----------------------------------------------------------

// A separate process that holds the lock of `json` for `seconds`; returns
// once it holds it.
pid_t hold_lock_in_child(const fs::path& json, double seconds) {
  // The child writes one byte here after it has the lock, and the parent's read waits for it, so
  // callers start timing with the lock already held.
  int ready[2];
  if (::pipe(ready) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    const int fd = ::open(vx::ExecutionJsonLock::lock_path_for(json).c_str(), O_RDWR | O_CREAT, 0666);
    // _exit ends the child without running the test process's exit handlers or flushing its copied
    // output buffers.
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(2);
    (void)!::write(ready[1], "x", 1);
    ::usleep(static_cast<useconds_t>(seconds * 1e6));
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  (void)!::read(ready[0], &c, 1);
  ::close(ready[0]);
  // The caller must reap this child with waitpid.
  return pid;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST(ExecutionJsonLock, LockFileBesideTheExecutionFile) {
  TempDir tmp;
  const fs::path json = tmp / "run/execution.json";
  // The suffix is added to the whole file name, extension included.
  EXPECT_EQ(vx::ExecutionJsonLock::lock_path_for(json), tmp / "run/execution.json.lock");
  const int answer = vx::execution_json_lock(json, [&] {
    EXPECT_TRUE(fs::exists(tmp / "run/execution.json.lock"));  // folder and file created
    return 42;
  });
  EXPECT_EQ(answer, 42);
  // A lock file left on disk blocks nobody.
  const auto t0 = std::chrono::steady_clock::now();
  { vx::ExecutionJsonLock again(json); }
  EXPECT_LT(seconds_since(t0), 0.5);
}

TEST(ExecutionJsonLock, WaitsForAnotherProcess) {
  TempDir tmp;
  const fs::path json = tmp / "execution.json";
  const pid_t child = hold_lock_in_child(json, 2.0);
  const auto t0 = std::chrono::steady_clock::now();
  {
    vx::ExecutionJsonLock lock(json);
    // The child's two seconds began slightly before t0, so the lower bound is 1.5. The upper one
    // stays well under the ten-second time-out.
    EXPECT_GE(seconds_since(t0), 1.5);
    EXPECT_LT(seconds_since(t0), 6.0);
  }
  ::waitpid(child, nullptr, 0);
}

TEST(ExecutionJsonLock, TimesOutAfterTenSecondsWithLogLine) {
  vx::test::isolate_process_data_root();
  TempDir tmp;
  const fs::path json = tmp / "execution.json";
  // Held for longer than the ten-second limit, so the wait can end only by giving up; the bound of
  // 13 below confirms it did not simply outlast the holder.
  const pid_t child = hold_lock_in_child(json, 14.0);
  const auto t0 = std::chrono::steady_clock::now();
  testing::internal::CaptureStderr();
  try {
    vx::execution_json_lock(json, [] { ADD_FAILURE() << "entered a held lock"; });
    ADD_FAILURE() << "no time-out";
  } catch (const vx::FileLockTimeout& e) {
    EXPECT_EQ(std::string(e.what()), "File is locked by another process: " + json.string());
  }
  (void)testing::internal::GetCapturedStderr();
  const double waited = seconds_since(t0);
  EXPECT_GE(waited, 9.9);
  EXPECT_LT(waited, 13.0);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  const auto rows = vx::logger.get().rows(vx::LogLevel::ERROR);
  int matching = 0;
  for (const auto& r : rows) {
    // Adds 1 for each equal message. The log names the .lock file, while the exception names the
    // JSON file.
    matching += *r.message == "Could not acquire lock on " + json.string() + ".lock within 10.0 seconds";
  }
  EXPECT_EQ(matching, 1);
  // The holder died: the kernel released its lock at once.
  vx::ExecutionJsonLock lock(json, 1.0);
}

TEST(ExecutionJsonLock, ErrorsReleaseAndNestedLockTimesOut) {
  vx::test::isolate_process_data_root();
  TempDir tmp;
  const fs::path json = tmp / "execution.json";
  // The callback's exception arrives with its own type, and the short lock after it shows that the
  // outer one was released.
  EXPECT_THROW(vx::execution_json_lock(json, [] { throw vx::KeyError("inside"); }), vx::KeyError);
  { vx::ExecutionJsonLock free_again(json, 0.2); }
  testing::internal::CaptureStderr();
  const fs::path other = tmp / "other/execution.json";
  try {
    // Locking the second file twice times out inside the callback. That FileLockTimeout then
    // passes through the outer call, which logs and reports it under its own file, so both paths
    // appear on the console.
    vx::execution_json_lock(
        json,
        [&] {
          vx::ExecutionJsonLock holder(other, 0.2);
          vx::ExecutionJsonLock same_again(other, 0.2);  // not re-entrant
        },
        0.2);
    ADD_FAILURE();
  } catch (const vx::FileLockTimeout& e) {
    // Reported as a time-out of the outer file.
    EXPECT_EQ(std::string(e.what()), "File is locked by another process: " + json.string());
  }
  const std::string console = testing::internal::GetCapturedStderr();
  EXPECT_NE(console.find("Could not acquire lock on " + other.string() + ".lock within 0.2 seconds"), std::string::npos);
  EXPECT_NE(console.find("Could not acquire lock on " + json.string() + ".lock within 0.2 seconds"), std::string::npos);
}

TEST(ExecutionJsonLock, ExcludesOtherThreads) {
  TempDir tmp;
  const fs::path json = tmp / "execution.json";
  // Both counters are guarded by m, not by the lock under test, so a failing lock shows up as a
  // count above 1.
  int inside = 0;
  int max_inside = 0;
  std::mutex m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        vx::execution_json_lock(json, [&] {
          {
            std::lock_guard g(m);
            max_inside = std::max(max_inside, ++inside);
          }
          // Sleeps without holding m, which would otherwise keep the threads apart by itself; the
          // pause gives the others time to enter if the lock lets them.
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          std::lock_guard g(m);
          --inside;
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(max_inside, 1);
}

}  // namespace
