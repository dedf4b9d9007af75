// The real program with its data directory on a small file system that is
// then filled to the last byte: every save answers its own error naming the
// cause, the stored files stay as they were, the server keeps answering,
// and the log lines it could not write are counted and told once there is
// room again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "api/sqlite_migrations.hpp"
#include "native_process.hpp"
#include "api/worker_processes.hpp"
#include "support/small_disk.hpp"
#include "support/url_encode.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using vx::test::SmallDisk;
using vx::test::url_encode;
using vx::testing::NativeProcess;

constexpr std::string_view kNoSpace = "No space left on device";
constexpr std::string_view kDropped = " dropped because the log file could not be written: No space left on device";

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every regular file below `root` but the log and the filler, with its bytes.
std::map<fs::path, std::string> stored_files(const fs::path& root) {
  std::map<fs::path, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || name == "log.csv" || name == "filler") continue;
    out[e.path()] = read_bytes(e.path());
  }
  return out;
}

// The room a full tmpfs still lends in the last page of the log file is
// taken by rows of another writer, as a worker process appends them, so the
// server's next rows cannot fit.
void fill_last_page_of(const fs::path& log) {
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string row = "2000-01-01 00:00:00.000,INFO,x,\r\n";
  struct stat st {};
  for (;;) {
    ASSERT_EQ(::fstat(fd, &st), 0);
    if (::write(fd, row.data(), row.size()) != static_cast<ssize_t>(row.size())) break;
  }
  ASSERT_EQ(::ftruncate(fd, st.st_size), 0);  // no half row of ours either
  ::close(fd);
}

int count_ending_with(const std::vector<std::string>& lines, std::string_view tail) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.ends_with(tail);
  }));
}

struct Save {
  std::string what;
  std::string method;
  std::string target;
  std::string body;
};

TEST(FullDisk, EverySaveAnswersItsErrorKeepsTheFilesAndTheServerLives) {
  NativeProcess p;
  SmallDisk disk(p.data_root(), 20);
  VX_REQUIRE_SMALL_DISK(disk);
  // Uploads wait in the temporary folder, here on the same full disk.
  const fs::path tmp = p.data_root() / "tmp";
  fs::create_directories(tmp);
  p.set_env("TMPDIR", tmp.string());
  p.start();
  ASSERT_TRUE(p.wait_ready()) << p.console();
  ASSERT_TRUE(p.declared_statuses());
  auto cli = p.client();
  auto post = [&](const std::string& target, const std::string& body) {
    auto res = cli.Post(target, p.own_host(), body, "application/json");
    EXPECT_TRUE(res) << target;
    return res ? std::make_pair(res->status, res->body) : std::make_pair(0, std::string());
  };

  auto put = [&](const std::string& target, const std::string& body) {
    auto res = cli.Put(target, p.own_host(), body, "application/json");
    EXPECT_TRUE(res) << target;
    return res ? std::make_pair(res->status, res->body) : std::make_pair(0, std::string());
  };

  // One of each stored thing.
  const std::string projects = (p.data_root() / "Projects").string();
  auto [made_status, made] = post("/api/projects/new?name=Kept&location=" + url_encode(projects), "");
  ASSERT_EQ(made_status, 200) << made;
  Json project = Json::parse(made);
  project["procedures"] = Json::parse(R"([{"id": "empty", "name": "Empty", "steps": []}])");
  ASSERT_EQ(post("/api/projects/save", project.dump()).first, 200);
  auto [adaptor_status, adaptor] = post("/api/adaptors/new?name=Kept", "");
  ASSERT_EQ(adaptor_status, 200) << adaptor;
  ASSERT_EQ(post("/api/adaptors/save", adaptor).first, 200);
  const std::string scripts = "/api/adaptors/" + Json::parse(adaptor)["id"].get<std::string>() + "/scripts";
  ASSERT_EQ(post(scripts + "?name=extract.py&action_name=extract", "").first, 200);
  ASSERT_EQ(post("/api/proxies", R"({"name": "Kept", "host": "127.0.0.1", "port": 3128})").first, 200);
  const fs::path csv = p.home() / "csv";
  fs::create_directories(csv);
  std::ofstream(csv / "people.csv") << "id,name\n1,Ada\n";
  const Json connection = {{"type", "CSVConnection"}, {"adaptor_id", "csv"}, {"name", "Kept"},
                           {"connection_details", {{"path", csv.string()}}}};
  ASSERT_EQ(post("/api/connections/save", connection.dump()).first, 200);
  auto preferences = cli.Get("/api/preferences", p.own_host());
  ASSERT_TRUE(preferences && preferences->status == 200);
  ASSERT_EQ(post("/api/preferences", preferences->body).first, 200);

  // A file of the user's in the data directory, which an upload replaces.
  auto upload = [&](const std::string& target, const std::string& field, const std::string& name,
                    const std::string& content) {
    httplib::MultipartFormDataItems items = {{field, content, name, "text/plain"}};
    auto res = cli.Post(target, p.own_host(), items);
    EXPECT_TRUE(res) << target;
    return res ? std::make_pair(res->status, res->body) : std::make_pair(0, std::string());
  };
  const std::string replace_upload = "/api/volume/upload-file?target_path=docs%2Fr.txt&overwrite=true";
  ASSERT_EQ(upload(replace_upload, "file", "r.txt", std::string(1600, 'a')).first, 200);

  const auto stored = stored_files(p.data_root());
  ASSERT_TRUE(disk.fill());
  fill_last_page_of(p.log_file());

  Json other_connection = connection;
  other_connection["name"] = "Other";
  project["description"] = "changed";
  const std::vector<Save> saves = {
      {"project", "POST", "/api/projects/save", project.dump()},
      {"adaptor", "POST", "/api/adaptors/save", adaptor},
      {"proxy", "POST", "/api/proxies", R"({"name": "Other", "host": "127.0.0.1", "port": 3128})"},
      {"run", "POST", "/api/projects/execute?project_id=" + project["id"].get<std::string>() + "&procedure_id=empty", ""},
      {"connection", "POST", "/api/connections/save", other_connection.dump()},
      {"preferences", "POST", "/api/preferences", preferences->body},
      {"new project", "POST", "/api/projects/new?name=Other&location=" + url_encode(projects), ""},
      {"project copy", "POST", "/api/projects/save-as?new_name=Copy&new_location=" + url_encode(projects),
       project.dump()},
      {"script", "PUT", scripts + "/extract.py", Json{{"code", std::string(3000 * 6, 'x')}}.dump()},
      {"new script", "POST", scripts + "?name=other.py&action_name=extract", ""},
  };
  for (const Save& s : saves) {
    auto [status, body] = s.method == "PUT" ? put(s.target, s.body) : post(s.target, s.body);
    EXPECT_GE(status, 400) << s.what << ": " << body;
    const Json answer = Json::parse(body, nullptr, false);
    const std::string detail = answer.is_object() ? answer.value("detail", "") : "";
    EXPECT_NE(detail.find(kNoSpace), std::string::npos) << s.what << ": " << body;
    ASSERT_FALSE(p.exited()) << s.what << " ended the server:\n" << p.console();
    auto alive = cli.Get("/api/preferences", p.own_host());
    ASSERT_TRUE(alive && alive->status == 200) << s.what;
  }
  // An upload waits on the disk before it replaces a file.
  for (const std::string& target : {replace_upload, std::string("/api/volume/upload-file?target_path=docs%2Fnew.txt")}) {
    auto [status, body] = upload(target, "file", "r.txt", std::string(1200, 'b'));
    EXPECT_GE(status, 400) << target << ": " << body;
    EXPECT_NE(body.find(kNoSpace), std::string::npos) << target << ": " << body;
    ASSERT_FALSE(p.exited()) << target << " ended the server:\n" << p.console();
  }
  // Nothing half: no file changed, none added (a temporary one least of all),
  // and no folder that would hold a new project's name.
  EXPECT_EQ(stored_files(p.data_root()), stored);
  EXPECT_FALSE(fs::exists(fs::path(projects) / "Other"));
  EXPECT_FALSE(fs::exists(fs::path(projects) / "Copy"));

  disk.free_space();
  EXPECT_EQ(post("/api/projects/save", project.dump()).first, 200);
  EXPECT_EQ(post("/api/preferences", preferences->body).first, 200);
  EXPECT_EQ(post("/api/projects/new?name=Other&location=" + url_encode(projects), "").first, 200);
  // The refused save left nothing that holds the connection's name.
  EXPECT_EQ(post("/api/connections/save", other_connection.dump()).first, 200);
  const auto log = p.log();
  EXPECT_EQ(count_ending_with(log, kDropped), 1) << p.console();
  p.signal(SIGINT);
  EXPECT_EQ(p.wait_exit(), 0);
  std::vector<std::string> console_lines;
  std::istringstream console(p.console());
  for (std::string line; std::getline(console, line);) console_lines.push_back(line);
  EXPECT_EQ(count_ending_with(console_lines, kDropped), 1);
}

}  // namespace

namespace {

// A rename moves the folder first and then saves the project under its new
// path: when the disk refuses that save, the folder moves back, so the
// stored files and the folder agree and the rename can be asked again.
TEST(FullDisk, ARenameTheDiskRefusesMovesTheFolderBack) {
  NativeProcess p;
  SmallDisk disk(p.data_root(), 20);
  VX_REQUIRE_SMALL_DISK(disk);
  p.start();
  ASSERT_TRUE(p.wait_ready()) << p.console();
  auto cli = p.client();
  const fs::path projects = p.data_root() / "Projects";
  auto made = cli.Post("/api/projects/new?name=Before&location=" + url_encode(projects.string()), p.own_host(), "",
                       "application/json");
  ASSERT_TRUE(made && made->status == 200) << (made ? made->body : "no answer");
  const fs::path before = projects / "Before";
  const fs::path after = projects / "After";
  const std::string project_json = read_bytes(before / "project.json");
  const std::string rename = "/api/projects/rename?project_path=" + url_encode(before.string()) + "&new_name=After";

  ASSERT_TRUE(disk.fill());
  fill_last_page_of(p.log_file());
  auto refused = cli.Post(rename, p.own_host(), "", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_GE(refused->status, 400) << refused->body;
  EXPECT_NE(refused->body.find(kNoSpace), std::string::npos) << refused->body;
  EXPECT_EQ(read_bytes(before / "project.json"), project_json);
  EXPECT_FALSE(fs::exists(after));

  // (Opening a project records it among the recent ones: not on a full disk.)
  disk.free_space();
  auto opened = cli.Get("/api/projects/load?force_fetch=true&project_path=" + url_encode(before.string()), p.own_host());
  ASSERT_TRUE(opened && opened->status == 200) << (opened ? opened->body : "no answer");
  EXPECT_EQ(Json::parse(opened->body)["path"], before.string());
  auto renamed = cli.Post(rename, p.own_host(), "", "application/json");
  ASSERT_TRUE(renamed && renamed->status == 200) << (renamed ? renamed->body : "no answer");
  EXPECT_EQ(Json::parse(renamed->body)["path"], after.string());
  EXPECT_TRUE(fs::is_regular_file(after / "project.json"));
  EXPECT_FALSE(fs::exists(before));
}

}  // namespace


namespace vx::test {
namespace {

class FullDiskRun : public SqliteMigrations {};

// The disk that holds the run folder fills while a migration runs into a
// SQLite file elsewhere: a chunk whose report rows find no room is not
// committed, so the target holds no record the report does not, the report
// ends in a whole row, and the run fails naming the disk's refusal.
TEST_F(FullDiskRun, AChunkWhoseReportRowsFindNoRoomIsRolledBack) {
  SmallDisk disk(server.data_root(), 20);
  VX_REQUIRE_SMALL_DISK(disk);
  constexpr int kRows = 200000;
  start();
  const auto [run, target] = start_migration(kRows, "target");
  ASSERT_FALSE(run.empty());

  // Full once the report holds 20,000 rows.
  const fs::path report = report_beyond(run, 20000);
  ASSERT_FALSE(report.empty()) << load(run).text.substr(0, 3000);
  ASSERT_TRUE(disk.fill());
  ASSERT_TRUE(eventually([&] { return !worker_holds(run); }, std::chrono::seconds(60), std::chrono::milliseconds(50)));
  disk.free_space();

  const OJson rows = python_reading("report", report);
  const OJson in_target = python_reading("target", target);
  ASSERT_TRUE(rows.is_object() && in_target.is_number());
  EXPECT_LT(rows["rows"].get<int>(), kRows);
  EXPECT_LE(in_target.get<int>() - rows["rows"].get<int>(), 0) << "report rows " << rows << ", target " << in_target;
  EXPECT_TRUE(rows["whole"].get<bool>()) << rows;
  EXPECT_EQ(rows["last"].size(), 11u) << rows;

  EXPECT_EQ(final_status(run), "FAILED");
  const OJson record = load(run).json();
  EXPECT_NE(record.dump().find(std::string(kNoSpace)), std::string::npos) << record.dump(2).substr(0, 4000);
  EXPECT_NE(record.dump().find(report.string()), std::string::npos) << record.dump(2).substr(0, 4000);
}


// The rows of the server's console that are warnings or errors.
std::size_t alarms_in(const std::string& console) {
  return lines_with(console, "| WARNING: ") + lines_with(console, "| ERROR: ");
}

// A worker killed while the disk that holds its run folder is full (held
// still first, so it writes nothing after the disk filled): its run ends
// FAILED at once, naming how its worker ended, whichever question comes
// first, a load or a cancel, while the disk is still full; later loads
// answer the same and tell the console nothing more. The final record may
// need more room than the file's own pages: the worker keeps text beyond
// ASCII as it is (two bytes for an accented letter) and the final record
// is written with it escaped (six), so a step before the migration that
// printed 2,000 accented letters makes the record some 8 KB longer, which
// only the room kept after the file can take.
TEST_F(FullDiskRun, ARunWhoseWorkerIsKilledOnAFullDiskEndsFailedAtOnce) {
  SmallDisk disk(server.data_root(), 20);
  VX_REQUIRE_SMALL_DISK(disk);
  start();
  struct Trial {
    std::string question;  // the first one asked once the worker is gone
    bool grows;            // a script step printed the long text first
  };
  const std::vector<Trial> trials = {{"load", false}, {"cancel", false}, {"load", true}, {"cancel", true}};
  for (std::size_t i = 0; i < trials.size(); ++i) {
    const Trial& trial = trials[i];
    SCOPED_TRACE(trial.question + (trial.grows ? ", a final record longer by pages" : ""));
    steps_first = trial.grows ? OJson::array({script_step("printing", "print('\\u00e9' * 2000)\n")}) : OJson::array();
    const auto migration = start_migration(100000, "asked_" + std::to_string(i) + "_by_" + trial.question);
    const fs::path& run = migration.run;
    ASSERT_FALSE(run.empty());
    ASSERT_FALSE(report_beyond(run, 5000).empty()) << load(run).text.substr(0, 3000);
    const std::vector<pid_t> workers = workers_of(run);
    ASSERT_EQ(workers.size(), 1u);
    ASSERT_EQ(::kill(workers[0], SIGSTOP), 0);
    const std::uintmax_t left_size = fs::file_size(run / "execution.json");
    ASSERT_TRUE(disk.fill());
    ASSERT_EQ(::kill(workers[0], SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return !worker_holds(run); }, std::chrono::seconds(30), std::chrono::milliseconds(20)));

    const HttpAnswer first = trial.question == "load" ? load(run) : cancel(run);
    ASSERT_EQ(first.status, 200) << first.text;
    EXPECT_EQ(first.json()["status"], "FAILED") << first.text.substr(0, 3000);
    const OJson error = first.json()["error_message"];
    const std::string message = error.is_string() ? error.get<std::string>() : std::string();
    EXPECT_NE(message.find("The execution worker ended before the run finished (signal 9"), std::string::npos)
        << message;
    const OJson stored = OJson::parse(slurp(run / "execution.json"), nullptr, false);
    EXPECT_EQ(stored.value("status", ""), "FAILED") << slurp(run / "execution.json").substr(0, 3000);
    if (trial.grows) {
      // Else this trial would not try the room kept.
      EXPECT_GT(fs::file_size(run / "execution.json"), left_size + 4096) << "left " << left_size << " bytes";
    }

    const std::size_t alarms = alarms_in(server.console());
    for (int poll = 0; poll < 10; ++poll) {
      const HttpAnswer again = load(run);
      ASSERT_EQ(again.status, 200) << again.text;
      EXPECT_EQ(again.json()["status"], "FAILED");
    }
    EXPECT_EQ(alarms_in(server.console()), alarms) << server.console().substr(0, 8000);
    disk.free_space();
  }
}

}  // namespace
}  // namespace vx::test
