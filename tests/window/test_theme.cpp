// The stored light/dark choice in "theme.txt".
#include "window/theme.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace {

using vx::test::read_file;
using vx::test::TempDir;
using vx::test::write_file;

// Puts different contents into theme.txt in a temporary folder, or leaves the file out, and checks
// what the reader and the writer of the stored choice make of it. Reading gives true for the word
// dark once surrounding whitespace is dropped; the other contents tried here, a missing file and a
// folder in its place give false, which means light. The save tests compare the raw bytes and then
// read them back, so both functions must agree on the same two words.
TEST(StoredTheme, ReadsDarkOnlyForTheExactWord) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"dark", true},   {"dark\n", true},  {"  dark \r\n", true}, {"\tdark", true},
      {"Dark", false},  {"DARK", false},   {"light", false},      {"", false},
      {"dark mode", false}, {"darkness", false}, {"\xef\xbb\xbf" "dark", false},
  };
  for (const auto& [content, dark] : cases) {
    // A new folder for each case, so no file from an earlier case can answer for this one.
    TempDir config;
    write_file(config / "theme.txt", content);
    EXPECT_EQ(vx::window::_read_stored_theme(config.path()), dark) << ::testing::PrintToString(content);
  }
}

TEST(StoredTheme, MissingOrUnreadableFileIsLight) {
  TempDir config;
  EXPECT_FALSE(vx::window::_read_stored_theme(config.path()));
  std::filesystem::create_directories(config / "theme.txt");  // a folder, not a file
  EXPECT_FALSE(vx::window::_read_stored_theme(config.path()));
  EXPECT_FALSE(vx::window::_read_stored_theme(config / "no" / "such" / "folder"));
}

TEST(StoredTheme, SavingReplacesTheWholeContent) {
  TempDir config;
  // Longer than either word, so a save that did not truncate the file would leave a tail and fail
  // the exact comparison below.
  write_file(config / "theme.txt", "something much longer than a word\n");
  vx::window::_save_stored_theme(config.path(), true);
  EXPECT_EQ(read_file(config / "theme.txt"), "dark");
  EXPECT_TRUE(vx::window::_read_stored_theme(config.path()));
  vx::window::_save_stored_theme(config.path(), false);
  EXPECT_EQ(read_file(config / "theme.txt"), "light");
  EXPECT_FALSE(vx::window::_read_stored_theme(config.path()));
}

TEST(StoredTheme, FailingWriteIsIgnored) {
  TempDir config;
  // The configuration folder is missing: nothing is written and nothing thrown.
  vx::window::_save_stored_theme(config / "missing", true);
  EXPECT_FALSE(std::filesystem::exists(config / "missing" / "theme.txt"));
  // A folder in the file's place.
  std::filesystem::create_directories(config / "theme.txt");
  // Returning from this call is part of the check, since an exception would fail the test.
  vx::window::_save_stored_theme(config.path(), true);
  EXPECT_TRUE(std::filesystem::is_directory(config / "theme.txt"));
}

}  // namespace
