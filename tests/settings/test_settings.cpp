/*
 * These tests pin down where settings live, how preferences are loaded, changed and saved, how
 * shipped folders are seeded into the user's data, and how the version and the development flag
 * are read. Most build a SettingsPaths from a made-up environment inside a TempDir, put files in
 * place, and only then construct or load Settings, because that step creates folders and seeds.
 * Preferences live in memory until save() writes them, so several tests check the file on disk
 * separately from the object. Rules with many variants are run as tables of cases.
 */
#include "settings/settings.hpp"

#include <atomic>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "backend/core/errors.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using vx::test::read_file;
using vx::test::TempDir;
using vx::test::write_file;

namespace {

// Variables come from a map and not from the process environment, so a case can set one, leave it
// empty or omit it without affecting other tests.
vx::SettingsEnvironment env_for(const fs::path& app_dir, std::map<std::string, std::string> vars, bool docker = false) {
  vx::SettingsEnvironment env;
  env.app_dir = app_dir;
  env.is_docker = docker;
  env.variables = std::move(vars);
  return env;
}

// HOME is set without XDG_DATA_HOME, so the root becomes home/.local/share/Vexilon inside the
// temporary folder, and app/resources beside it plays the part of the shipped files.
vx::SettingsPaths paths_in(const TempDir& tmp) {
  return vx::SettingsPaths::from(env_for(tmp / "app", {{"HOME", (tmp / "home").string()}}));
}

TEST(SettingsPaths, DataRootRules) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> vars;
    bool docker;
    std::string root;
  };
  // The cases are in order of precedence: container mode, LOCALAPPDATA, then HOME, with
  // XDG_DATA_HOME looked at only when HOME is non-empty, and last a folder beside the application.
  // Empty and unset variables have to give the same result.
  const std::vector<Case> cases = {
      {"container mode wins over everything", {{"LOCALAPPDATA", "/l"}, {"HOME", "/h"}}, true, "/vx"},
      {"LOCALAPPDATA even with HOME and XDG", {{"LOCALAPPDATA", "/l"}, {"HOME", "/h"}, {"XDG_DATA_HOME", "/x"}}, false,
       "/l/Vexilon"},
      {"XDG_DATA_HOME under HOME", {{"HOME", "/h"}, {"XDG_DATA_HOME", "/x"}}, false, "/x/Vexilon"},
      {"HOME without XDG", {{"HOME", "/h"}}, false, "/h/.local/share/Vexilon"},
      {"empty XDG_DATA_HOME counts as unset", {{"HOME", "/h"}, {"XDG_DATA_HOME", ""}}, false,
       "/h/.local/share/Vexilon"},
      {"empty HOME ignores XDG", {{"HOME", ""}, {"XDG_DATA_HOME", "/x"}}, false, "/app/vx-data"},
      {"nothing set", {}, false, "/app/vx-data"},
  };
  for (const auto& c : cases) {
    const auto p = vx::SettingsPaths::from(env_for("/app", c.vars, c.docker));
    EXPECT_EQ(p.ROOT, fs::path(c.root)) << c.what;
    EXPECT_EQ(p.CONFIG_DIR, p.ROOT / "config") << c.what;
  }
}

TEST(SettingsPaths, SubDirectoriesAndFiles) {
  const auto p = vx::SettingsPaths::from(env_for("/app", {{"HOME", "/h"}}));
  const fs::path r = "/h/.local/share/Vexilon";
  EXPECT_EQ(p.PROJECTS, r / "Projects");
  EXPECT_EQ(p.TEMPLATES, r / "Templates");
  EXPECT_EQ(p.CONNECTIONS, r / "Connections");
  EXPECT_EQ(p.CUSTOM_FUNCTIONS, r / "Custom Functions");
  EXPECT_EQ(p.CSV_DATA, r / "CSV Data");
  EXPECT_EQ(p.ADAPTORS, r / "config/Adaptors");
  EXPECT_EQ(p.LOG, r / "config/Logs");
  EXPECT_EQ(p.PROXIES, r / "config/Proxies");
  EXPECT_EQ(p.RECENT_PROJECTS, r / "config/recent_projects.json");
  EXPECT_EQ(p.PREFERENCES, r / "config/preferences.json");
  // Shipped functions are found beside the executable, whatever the
  // working directory.
  EXPECT_EQ(p.OTB_FUNCTIONS, fs::path("/app/resources/functions"));
  // Container mode moves the root to /vx but must leave the shipped functions beside the
  // application.
  EXPECT_EQ(vx::SettingsPaths::from(env_for("/app", {}, true)).OTB_FUNCTIONS, fs::path("/app/resources/functions"));
}

TEST(Settings, FirstStartCreatesEveryFolderAndNoPreferencesFile) {
  TempDir tmp;
  const vx::Settings s = vx::Settings::load(paths_in(tmp));
  EXPECT_EQ(s.preferences(), vx::Preferences{});
  // OTB_FUNCTIONS is on the list too, although it lies under the application folder and not under
  // the data root.
  for (const fs::path* dir : {&s.PROJECTS, &s.TEMPLATES, &s.CONNECTIONS, &s.CUSTOM_FUNCTIONS, &s.CSV_DATA, &s.CONFIG_DIR,
                              &s.LOG, &s.ADAPTORS, &s.PROXIES, &s.OTB_FUNCTIONS}) {
    EXPECT_TRUE(fs::is_directory(*dir)) << *dir;
  }
  EXPECT_FALSE(fs::exists(s.PREFERENCES));
  EXPECT_EQ(s.log_file(), (s.LOG / "log.csv").string());
}

TEST(Settings, DefaultPreferencesFileIsOneAsciiLine) {
  TempDir tmp;
  vx::Settings s(paths_in(tmp));
  // The whole text is compared, so key order, the spaces after colons and commas, and null for
  // unset styles are all part of the format.
  EXPECT_EQ(s.to_json(),
            R"({"database_chunk_size": 1000, "csv_chunk_size": 1000, "csv_row_load_limit": 10000, "debug": false, )"
            R"("port": 55000, "allow_multi_execute": false, "allow_execute_with_validation_errors": false, )"
            R"("background_style": null, "sidebar_style": null, "header_style": null, "display_timezone": "UTC"})");
  auto prefs = s.preferences();
  // The letter g is no hex digit and therefore ends the escape before it. The two characters are
  // U+00E9 and U+1F600; the second lies beyond 16 bits, so JSON needs the surrogate pair d83d de00
  // for it.
  prefs.HEADER_STYLE = "d\xC3\xA9g\xF0\x9F\x98\x80";  // é and an emoji
  s.set_preferences(prefs);
  s.save();
  const std::string text = read_file(s.PREFERENCES);
  EXPECT_NE(text.find(R"("header_style": "d\u00e9g\ud83d\ude00")"), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n');
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there and would
  // pass the comparison.
  for (const char c : text) EXPECT_TRUE(static_cast<unsigned char>(c) < 0x80);
}

TEST(Settings, LoadingPreferences) {
  struct Case {
    const char* file;
    std::function<void(const vx::Preferences&)> check;
  };
  const std::vector<Case> cases = {
      {R"({"port": 8123})",
       [](const vx::Preferences& p) {
         vx::Preferences expected;
         expected.PORT = 8123;
         // Comparing the whole struct also shows that every field missing from the file kept its
         // default.
         EXPECT_EQ(p, expected);
       }},
      {R"({"csv_chunk_size": null, "database_chunk_size": 0})",
       [](const vx::Preferences& p) {
         EXPECT_EQ(p.CSV_CHUNK_SIZE, 1000);
         EXPECT_EQ(p.DATABASE_CHUNK_SIZE, 0);  // only null or missing gives the default
       }},
      {R"({"debug": null, "display_timezone": null})",
       [](const vx::Preferences& p) {
         // For these two fields null is a value of its own and is kept as nullopt, whereas the
         // chunk size above falls back to its default on null.
         EXPECT_EQ(p.DEBUG, std::nullopt);
         EXPECT_EQ(p.DISPLAY_TIMEZONE, std::nullopt);
       }},
      {R"({"ROOT": "/old", "sidebar_style": "blue", "display_timezone": "Europe/Zurich"})",
       [](const vx::Preferences& p) {
         // The unknown ROOT key must neither make loading fail nor disturb the known keys next to
         // it.
         EXPECT_EQ(p.SIDEBAR_STYLE, "blue");
         EXPECT_EQ(p.DISPLAY_TIMEZONE, "Europe/Zurich");
       }},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const auto paths = paths_in(tmp);
    write_file(paths.PREFERENCES, c.file);
    const vx::Settings s = vx::Settings::load(paths);
    c.check(s.preferences());
    // Loading never writes the file.
    EXPECT_EQ(read_file(paths.PREFERENCES), c.file);
  }
}

TEST(Settings, NullsAndUnknownKeysOnSave) {
  TempDir tmp;
  const auto paths = paths_in(tmp);
  write_file(paths.PREFERENCES, R"({"debug": null, "LOG": "/elsewhere", "port": 1})");
  const vx::Settings s = vx::Settings::load(paths);
  s.save();
  const std::string text = read_file(paths.PREFERENCES);
  EXPECT_NE(text.find(R"("debug": null)"), std::string::npos);
  // The comma is part of the search, since without it a port of 1000 would match as well.
  EXPECT_NE(text.find(R"("port": 1,)"), std::string::npos);
  // The unknown key was accepted on loading but is not carried over, so saving drops it from the
  // file.
  EXPECT_EQ(text.find("LOG"), std::string::npos);
  // The save went through a temporary file that is gone now.
  for (const auto& e : fs::directory_iterator(paths.CONFIG_DIR)) {
    EXPECT_EQ(e.path().filename().string().find(".preferences"), std::string::npos) << e.path();
  }
}

TEST(Settings, BadPreferencesFilesFailLoudlyAndStayUntouched) {
  // The list covers text that is no JSON, JSON that is no object, and values of the wrong type.
  // Nothing is converted: "7500" is no port, 1 is no boolean and 1.5 is no chunk size.
  for (const std::string bad : {"not json", "[1, 2]", R"({"port": "7500"})", R"({"debug": 1})",
                                R"({"csv_chunk_size": 1.5})"}) {
    TempDir tmp;
    const auto paths = paths_in(tmp);
    write_file(paths.PREFERENCES, bad);
    try {
      (void)vx::Settings::load(paths);
      ADD_FAILURE() << "loaded " << bad;
    } catch (const vx::ValueError& e) {
      // The message has to contain the full path, so that a user can tell which file to repair.
      EXPECT_NE(std::string(e.what()).find(paths.PREFERENCES.string()), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_file(paths.PREFERENCES), bad);
  }
}

TEST(Settings, UpdateChangesOnlyGivenFieldsAndNeverSaves) {
  TempDir tmp;
  vx::Settings s(paths_in(tmp));
  auto before = s.preferences();
  s.update({});
  EXPECT_EQ(s.preferences(), before);
  vx::PreferencesUpdate u;
  u.debug = true;
  u.csv_row_load_limit = 5;
  s.update(u);
  EXPECT_EQ(s.preferences().DEBUG, true);
  EXPECT_EQ(s.preferences().CSV_ROW_LOAD_LIMIT, 5);
  // Resetting the update clears the row limit given before, leaving debug as the only field set.
  // An explicit false must count as given and not as absent.
  u = {};
  u.debug = false;
  s.update(u);
  EXPECT_EQ(s.preferences().DEBUG, false);
  EXPECT_FALSE(fs::exists(s.PREFERENCES));
}

TEST(Settings, SeedingCopiesMissingFoldersAndNeverOverwrites) {
  TempDir tmp;
  // Each entry stands for one rule: Shop is new, Kept already exists for the user, Plain meets a
  // file of the same name, .hidden starts with a dot, and loose.json is not a folder.
  const fs::path res = tmp / "app/resources";
  write_file(res / "adaptors/Shop/Shop.json", "{\"new\": 1}");
  write_file(res / "adaptors/Shop/scripts/a.py", "x = 1\n");
  write_file(res / "adaptors/Kept/Kept.json", "{\"shipped\": 1}");
  write_file(res / "adaptors/Plain/Plain.json", "shipped");
  write_file(res / "adaptors/.hidden/h.json", "{}");
  write_file(res / "adaptors/loose.json", "{}");
  write_file(res / "templates/Starter/project.json", "{}");
  // With a time two days back, a copy stamped with the current time would differ, so the check
  // below proves that seeding preserves modification times.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(res / "adaptors/Shop/Shop.json", old_time);

  const auto paths = paths_in(tmp);
  // The user's own entries must exist before Settings is constructed, because the constructor does
  // the seeding.
  write_file(paths.ADAPTORS / "Kept/Kept.json", "{\"mine\": 1}");
  write_file(paths.ADAPTORS / "Plain", "a plain file of that name");

  {
    vx::Settings s(paths);
    EXPECT_EQ(read_file(s.ADAPTORS / "Shop/Shop.json"), "{\"new\": 1}");
    EXPECT_EQ(read_file(s.ADAPTORS / "Shop/scripts/a.py"), "x = 1\n");
    EXPECT_EQ(fs::last_write_time(s.ADAPTORS / "Shop/Shop.json"), old_time);
    EXPECT_EQ(read_file(s.ADAPTORS / "Kept/Kept.json"), "{\"mine\": 1}");
    EXPECT_TRUE(fs::is_regular_file(s.ADAPTORS / "Plain"));
    EXPECT_FALSE(fs::exists(s.ADAPTORS / ".hidden"));
    EXPECT_FALSE(fs::exists(s.ADAPTORS / "loose.json"));
    EXPECT_TRUE(fs::exists(s.TEMPLATES / "Starter/project.json"));
    // No temporary folder is left behind.
    for (const auto& e : fs::directory_iterator(s.ADAPTORS)) EXPECT_NE(e.path().filename().string()[0], '.');
  }
  // A seeded folder the user changed stays; one the user deleted comes back.
  write_file(paths.ADAPTORS / "Shop/Shop.json", "edited");
  fs::remove_all(paths.TEMPLATES / "Starter");
  // The second start decides by folder: Shop exists and is left alone with its edited file, while
  // the missing Starter is copied again.
  vx::Settings again(paths);
  EXPECT_EQ(read_file(paths.ADAPTORS / "Shop/Shop.json"), "edited");
  EXPECT_TRUE(fs::exists(paths.TEMPLATES / "Starter/project.json"));
}

TEST(Settings, ProcessesStartingTogetherSeedOnce) {
  TempDir tmp;
  // Fifty files of 4000 bytes give the copy enough work for the four starts to overlap. They run
  // as threads of one process, all on the same paths.
  for (int i = 0; i < 50; ++i) {
    write_file(tmp / ("app/resources/adaptors/Big/scripts/s" + std::to_string(i) + ".py"), std::string(4000, 'x'));
  }
  const auto paths = paths_in(tmp);
  std::atomic<int> failures = 0;
  std::vector<std::thread> starts;
  for (int t = 0; t < 4; ++t) {
    starts.emplace_back([&] {
      // An exception that leaves a thread function ends the whole program, so it is caught here
      // and recorded as a failure.
      try {
        vx::Settings s(paths);
      } catch (const std::exception& e) {
        ++failures;
        ADD_FAILURE() << e.what();
      }
    });
  }
  for (auto& th : starts) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(paths.ADAPTORS / "Big/scripts"), fs::directory_iterator()), 50);
  // Any other entry here would be a temporary copy left by a start that lost the race.
  for (const auto& e : fs::directory_iterator(paths.ADAPTORS)) EXPECT_EQ(e.path().filename(), "Big");
}

TEST(Settings, ContainerModeSeedsNothing) {
  TempDir tmp;
  write_file(tmp / "app/resources/adaptors/Shop/Shop.json", "{}");
  auto paths = paths_in(tmp);
  // The flag is set after the paths were worked out, so the root stays in the temporary folder and
  // does not become /vx.
  paths.IS_DOCKER = true;
  paths.OTB_FUNCTIONS = tmp / "otb";  // keep the test inside its folder
  vx::Settings s(paths);
  EXPECT_FALSE(fs::exists(s.ADAPTORS / "Shop"));
}

TEST(Version, ReadingAndFallback) {
  struct Case {
    const char* what;
    std::optional<std::string> file;  // nullopt: no file
    std::string version;
    std::string warning;  // expected start of the error text, "" for none
  };
  const std::vector<Case> cases = {
      {"normal", "[project]\nname = \"x\"\nversion = \"2.5.3\"\n", "2.5.3", ""},
      {"missing file", std::nullopt, "0.0.0+unknown", "pyproject.toml not found at "},
      {"no table", "[tool]\nversion = \"1\"\n", "0.0.0+unknown", "Version not found in pyproject.toml"},
      {"empty version", "[project]\nversion = \"\"\n", "0.0.0+unknown", "Version not found in pyproject.toml"},
      {"syntax error", "[project\nversion = 1\n", "0.0.0+unknown", ""},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    if (c.file) write_file(tmp / "pyproject.toml", *c.file);
    std::ostringstream out;
    EXPECT_EQ(vx::read_version(tmp.path(), out), c.version) << c.what;
    if (c.version == "0.0.0+unknown") {
      const std::string text = out.str();
      const std::string head = "WARNING: Could not read version from pyproject.toml: ";
      // rfind with position 0 tests for a prefix. For the syntax error the expected warning is
      // empty, so only the fixed head is compared and the parser's own wording is left open.
      ASSERT_EQ(text.rfind(head + c.warning, 0), 0u) << c.what << ": " << text;
      EXPECT_NE(text.find("\nUsing fallback version 0.0.0+unknown\n"), std::string::npos) << text;
      if (!c.file) {
        EXPECT_NE(text.find((tmp / "pyproject.toml").string()), std::string::npos);
      }
    } else {
      EXPECT_EQ(out.str(), "") << c.what;
    }
  }
}

TEST(Version, Split) {
  struct Case {
    std::string version, major, minor, fix;
  };
  // Missing parts become "0", a fourth part is ignored, and everything from the plus sign on is
  // dropped: "2.5.3+build.7" gives fix "3", not "3+build". VERSION still keeps the full text.
  for (const auto& c : std::vector<Case>{{"2.5.3", "2", "5", "3"},
                                         {"2.5", "2", "5", "0"},
                                         {"2.5.3+build.7", "2", "5", "3"},
                                         {"7", "7", "0", "0"},
                                         {"0.0.0+unknown", "0", "0", "0"},
                                         {"1.2.3.4", "1", "2", "3"}}) {
    const auto v = vx::split_version(c.version);
    EXPECT_EQ(v.VERSION, c.version);
    EXPECT_EQ(v.MAJOR_VERSION, c.major) << c.version;
    EXPECT_EQ(v.MINOR_VERSION, c.minor) << c.version;
    EXPECT_EQ(v.FIX_VERSION, c.fix) << c.version;
  }
}

TEST(Version, DevelopmentModeFlag) {
  // Case does not matter, but the match is otherwise exact: "on" is not accepted, and " true"
  // fails because of its leading space.
  for (const auto& [value, expected] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {"YES", true}, {"True", true}, {"1", true}, {"yes", true}, {"on", false}, {" true", false},
           {"0", false}, {std::nullopt, false}}) {
    std::map<std::string, std::string> vars;
    // For nullopt the key stays out of the map, which tests an unset variable and not an empty
    // one.
    if (value) vars["FRONTEND_DEV"] = *value;
    EXPECT_EQ(vx::is_development_mode(env_for("/app", vars)), expected) << value.value_or("<unset>");
  }
}

}  // namespace
