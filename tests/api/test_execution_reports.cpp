// The routes that show what a run left behind for one step, over HTTP on a
// running VexilonNative: the per-record report of a Migrate Records step
// (as JSON and as its CSV file) and the artifact files a step wrote
// (preview and download). Run folders are laid out by the backend's own
// code in this process, inside the served program's project folder.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/native_process.hpp"
#include "backend/core/json.hpp"
#include "backend/core/model.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/project.hpp"
#include "backend/projects/steps/migrate_records_report/report.hpp"

namespace vx {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::NativeProcess;

// The ids tie three places together: the project text declares them as steps, lay_out_run picks
// the step that gets a report by them, and the routes are asked for them. The script step is left
// without a report on purpose, and its id doubles as the name of an artifact folder.
constexpr const char* kMigrateStep = "a1b2c3d4e5f6";
constexpr const char* kScriptStep = "0f0e0d0c0b0a";

// Replaces the file's content and creates its parent folders first, so a test can name a deep path
// straight away. The stream is a temporary, closed at the end of the statement, so the bytes are
// in the file before the next request asks for it.
void write_bytes(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

// Reads in binary so that "\r\n" and cut-off characters compare byte for byte with what a route
// sent. A file that cannot be opened reads as an empty string.
std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What one request came back with, copied out of the client's result so that it outlives the
// client. A status of 0 means that no response arrived.
struct Answer {
  int status = 0;
  std::string body;
  std::string content_type;
  std::string disposition;
  // Throws on a body that is not JSON, so the tests assert the status before they call it.
  [[nodiscard]] Json json() const { return Json::parse(body); }
  // Gives the text of an error answer. Parsing with exceptions off turns a non-JSON body into a
  // value that is no object, and the raw body is then returned, so a failed comparison still shows
  // what the server said.
  [[nodiscard]] std::string detail() const {
    const Json j = Json::parse(body, nullptr, false);
    return j.is_object() && j.contains("detail") && j["detail"].is_string() ? j["detail"].get<std::string>() : body;
  }
};

// Fixture with one server for the whole suite. Tests share its project folder and tell their runs
// apart by execution name, so each new test needs names of its own.
class ExecutionReportRoutes : public ::testing::Test {
 protected:
  // Runs once per suite. The order matters: project_text() reads project_dir_, which must
  // therefore be set before the project file is written.
  static void SetUpTestSuite() {
    server_ = new NativeProcess();
    project_dir_ = server_->data_root() / "Projects" / "Shop";
    fs::create_directories(project_dir_);
    write_bytes(project_dir_ / "project.json", project_text());
    // Listed by the server on its first request, so it must be there first.
    server_->start();
    ASSERT_TRUE(server_->wait_ready()) << server_->console();
  }
  // Deletes the server and resets the pointer. ArtifactRoutes inherits this function and the same
  // static members, and its setup starts a new server through the base class.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // The same text serves as the project.json on the server's disk and as the source of the
  // in-process project in lay_out_run, so both sides agree on path, procedure and step ids. The
  // identifier "Copy" is what the tests expect in the report's name, "Copy.csv".
  static std::string project_text() {
    return Json{{"id", "shop"},
                {"name", "Shop"},
                {"path", project_dir_.string()},
                {"procedures",
                 Json::array({{{"id", "main"},
                               {"name", "Main"},
                               {"steps", Json::array({{{"type_name", "Migrate Records"},
                                                       {"id", kMigrateStep},
                                                       {"identifier", "Copy"}},
                                                      {{"type_name", "Run Script"},
                                                       {"id", kScriptStep},
                                                       {"identifier", "Script"},
                                                       {"script", "pass"}}})}}})}}
        .dump(4);
  }

  // Builds one row whose target id follows from the source id: "1" gives "T1". The text goes to
  // error_message for an ERROR row and to message for the others, which are separate fields in the
  // JSON report.
  static projects::MigrateRecordsRecordReport row(const std::string& source_id, RecordStatus status,
                                                  const std::string& message) {
    projects::MigrateRecordsRecordReport r;
    r.source_id = source_id;
    r.target_id = "T" + source_id;
    r.timestamp = model::utc_now();
    r.status = status;
    if (status == RecordStatus::ERROR) {
      r.error_message = message;
    } else {
      r.message = message;
    }
    return r;
  }

  // What a laid-out run contains. The counters are given apart from the rows, so a test can make
  // them disagree, for example 7 created with three rows, or 3 created with no report file at all.
  struct RunLayout {
    std::vector<projects::MigrateRecordsRecordReport> rows;  // written to the report file
    std::int64_t created = 0, errors = 0;
    bool with_report = true;
  };

  // A finished run of the Main procedure, its record and project snapshot
  // saved, the Migrate Records step's report file written by the report.
  static fs::path lay_out_run(const std::string& name, RunLayout layout) {
    // The project is parsed afresh for each run, in this process; the server learns of the run
    // from the files in its folder.
    auto project = projects::Project::from_json(project_text(), {});
    auto e = projects::Execution::create({.project = project, .procedure_id = "main", .execution_name = name});
    // The folder is made here, before the snapshot, report file and record are saved into it.
    fs::create_directories(*e->execution_path());
    e->save_project_json();
    for (const auto& step : e->step_executions()) {
      // Steps other than the Migrate Records one keep no report, which is what the "No report
      // found for step" case relies on.
      if (step->step_id() != kMigrateStep || !layout.with_report) continue;
      auto report = std::make_shared<projects::MigrateRecordsReport>();
      step->set_report(report);
      // Without rows nothing is flushed, so the run has a report in its record but no Copy.csv.
      // The tests for missing and linked files depend on that.
      if (!layout.rows.empty()) {
        // Moving out of layout inside the loop is fine because it is a by-value copy and one step
        // alone has the matching id.
        report->record_reports = std::move(layout.rows);
        report->flush_record_report();
      }
      // Set after the flush, so the record holds exactly the numbers the test asked for, whatever
      // the rows were.
      report->created = layout.created;
      report->errors = layout.errors;
    }
    e->set_status(projects::ExecutionStatus::COMPLETED);
    e->set_start_time(model::utc_now());
    e->set_end_time(model::utc_now());
    // Saved last, once the report's counters, the status and the times are in place, since the
    // record is what the server reads them from.
    e->save_json();
    return *e->execution_path();
  }

  // Needed for each parameter value: run folders have spaces in their names, and some file names
  // hold slashes, a NUL or non-ASCII letters.
  static std::string q(const std::string& text) { return httplib::detail::encode_query_param(text); }

  // Sends one GET below /api/executions/ with the parameters in the order given: the first is
  // joined by '?', the later ones by '&'. Values are encoded here, so callers pass them plain.
  // Leaving a parameter out of the list leaves it out of the request, as the 422 checks do.
  static Answer get(const std::string& route, const std::vector<std::pair<std::string, std::string>>& params) {
    std::string target = "/api/executions/" + route;
    char sep = '?';
    for (const auto& [k, v] : params) {
      target += sep + k + "=" + q(v);
      sep = '&';
    }
    auto cli = server_->client();
    // Sixty seconds, leaving time for the answer with a hundred thousand rows.
    cli.set_read_timeout(60, 0);
    auto res = cli.Get(target, server_->own_host());
    // Zero is no HTTP status, so a lost connection fails the status checks, with "<no answer>" as
    // the printed body.
    if (!res) return {0, "<no answer>", "", ""};
    return {res->status, res->body, res->get_header_value("Content-Type"),
            res->get_header_value("Content-Disposition")};
  }

  // Asks for the JSON report. The step can be replaced to ask for one that has no report or is not
  // in the run.
  static Answer report(const fs::path& run, const std::string& step = kMigrateStep) {
    return get("get_record_report", {{"execution_path", run.string()}, {"step_id", step}});
  }
  static Answer export_report(const fs::path& run, const std::string& step = kMigrateStep) {
    return get("export_record_report", {{"execution_path", run.string()}, {"step_id", step}});
  }

  // Static because the suite-level setup is static and runs before a test object exists.
  static NativeProcess* server_;
  static fs::path project_dir_;
};
NativeProcess* ExecutionReportRoutes::server_ = nullptr;
fs::path ExecutionReportRoutes::project_dir_;

// ------------------------------------------------------------ record reports

TEST_F(ExecutionReportRoutes, AReportIsReadWithItsRowsAndExportedAsItsFile) {
  // One row for each of three statuses. The second has non-ASCII text in its error, to check that
  // it comes through the CSV file and the JSON unchanged.
  const fs::path run = lay_out_run("Report read", {.rows = {row("1", RecordStatus::CREATED, "Record created"),
                                                            row("2", RecordStatus::ERROR, "Zürich — bad date"),
                                                            row("3", RecordStatus::UPDATED, "")},
                                                   .created = 7,  // the record's counters, not the rows'
                                                   .errors = 1});
  const fs::path file = run / "Copy.csv";
  ASSERT_TRUE(fs::is_regular_file(file));
  // A row that does not validate is left out and counted.
  { std::ofstream(file, std::ios::binary | std::ios::app) << "4,T4,NOT A STATUS,2024-01-01 00:00:00.000,,,,0,0,0,\r\n"; }

  const Answer a = report(run);
  ASSERT_EQ(a.status, 200) << a.body;
  // The first 16 characters are "application/json"; a charset after them is allowed.
  EXPECT_EQ(a.content_type.substr(0, 16), "application/json");
  const Json j = a.json();
  std::vector<std::string> keys;
  // The JSON type keeps keys in the order they arrived, so this compares their order as well as
  // their names.
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"created", "updated", "errors", "skipped", "warnings",
                                            "attachments_created", "attachments_skipped", "attachments_errors",
                                            "record_reports", "invalid_records", "source_connection_name",
                                            "target_connection_name", "source_table_name", "target_table_name",
                                            "attachments_enabled", "filename", "path"}));
  EXPECT_EQ(j["created"], 7);
  EXPECT_EQ(j["errors"], 1);
  // The third row is UPDATED, yet the answer is 0: the totals come from the saved record and are
  // not counted from the rows.
  EXPECT_EQ(j["updated"], 0);
  EXPECT_EQ(j["invalid_records"], 1);
  EXPECT_EQ(j["filename"], "Copy.csv");
  EXPECT_EQ(j["path"], file.string());
  // Four rows follow the header in the file, three valid and one with an unknown status, which
  // appears in invalid_records and not in this list.
  ASSERT_EQ(j["record_reports"].size(), 3u);
  EXPECT_EQ(j["record_reports"][0]["source_id"], "1");
  EXPECT_EQ(j["record_reports"][0]["target_id"], "T1");
  EXPECT_EQ(j["record_reports"][0]["status"], "CREATED");
  EXPECT_EQ(j["record_reports"][0]["message"], "Record created");
  EXPECT_EQ(j["record_reports"][1]["status"], "ERROR");
  EXPECT_EQ(j["record_reports"][1]["error_message"], "Zürich — bad date");
  EXPECT_EQ(j["record_reports"][2]["source_id"], "3");

  const Answer csv = export_report(run);
  ASSERT_EQ(csv.status, 200) << csv.body;
  // The export does not validate: the row with the unknown status is sent too, byte for byte.
  EXPECT_EQ(csv.body, read_bytes(file));
  EXPECT_EQ(csv.content_type, "text/csv; charset=utf-8");
  EXPECT_EQ(csv.disposition, "attachment; filename=\"Copy.csv\"");
}

// A report file written before its writer cut torn writes off again may end
// in a row a full disk or a kill cut short: the export hands on the whole
// rows, as they were before the cut-off row, and leaves the stored file as
// it is.
TEST_F(ExecutionReportRoutes, AReportEndingInACutOffRowIsExportedWithoutIt) {
  // Selects the expected export: all rows, the header line alone, or an empty body. A header that
  // is itself cut short counts as nothing, since no whole line comes before it.
  enum class Kept { rows, header, nothing };  // what of the whole file comes before the tail
  struct Case {
    const char* what;
    std::string tail;  // the bytes after the last whole row
    Kept kept = Kept::rows;
  };
  // The tails with quotes show why the last line break cannot simply be taken as the end of a row.
  // In the "line one" case the last "\r\n" lies inside an open quoted value, so cutting there
  // would leave half of row 6. In the "said" case the closing pair is an escaped quote, so the
  // value is still open.
  const std::vector<Case> cases = {
      {"a row cut inside a time", "None,71049,CREATED,2026-12-29 20"},
      {"a row cut after its carriage return", "5,T5,CREATED,2024-01-01 00:00:00.000,,,,0,0,0,\r"},
      {"a quoted value cut after a line break of its own", "6,T6,ERROR,2024-01-01 00:00:00.000,,\"line one\r\nline"},
      {"a quoted value cut after a doubled quote", "7,T7,ERROR,2024-01-01 00:00:00.000,,\"said \"\"no\"\""},
      {"a quoted value cut right after its line break", "8,T8,ERROR,2024-01-01 00:00:00.000,,\"line one\r\n"},
      {"a row cut inside a character of two bytes", "9,T9,ERROR,2024-01-01 00:00:00.000,,caf\xc3"},
      {"a row cut inside a character of four bytes", "9,T9,ERROR,2024-01-01 00:00:00.000,,\xf0\x9f\x98"},
      {"nothing", ""},
      {"nothing after the header line alone", "", Kept::header},
      {"a row cut after the header line alone", "1,T1,CRE", Kept::header},
      {"nothing in an empty file", "", Kept::nothing},
      {"a header line cut short", "record_id,target_id,sta", Kept::nothing},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    // Each case gets its own run. The second row holds a line break, a comma and quotes inside one
    // value, so a whole row that spans two lines must survive the cut as well.
    const fs::path run =
        lay_out_run("Cut off " + std::to_string(i),
                    {.rows = {row("1", RecordStatus::CREATED, "Record created"),
                              row("2", RecordStatus::ERROR, "two\r\nlines, \"quoted\""),
                              row("3", RecordStatus::UPDATED, "")},
                     .created = 1,
                     .errors = 1});
    const fs::path file = run / "Copy.csv";
    std::string whole = read_bytes(file);
    // The cases assume a file that ends in a whole row; without this check, a tail could join an
    // unfinished one and the expected text would be wrong.
    ASSERT_TRUE(whole.ends_with("\r\n"));
    // Keeps everything up to and including the first line break, which is the header line.
    if (cases[i].kept == Kept::header) whole.erase(whole.find("\r\n") + 2);
    if (cases[i].kept == Kept::nothing) whole.clear();
    { std::ofstream(file, std::ios::binary | std::ios::trunc) << whole << cases[i].tail; }

    const Answer csv = export_report(run);
    ASSERT_EQ(csv.status, 200) << csv.body;
    EXPECT_EQ(csv.body, whole);
    EXPECT_EQ(csv.content_type, "text/csv; charset=utf-8");
    EXPECT_EQ(csv.disposition, "attachment; filename=\"Copy.csv\"");
    // The tail must still be in the stored file: the cut applies to the answer alone.
    EXPECT_EQ(read_bytes(file), whole + cases[i].tail);
  }
}

// Puts the same step into the record twice, with 1 created in the first entry and 99 in the
// second, and expects 1.
TEST_F(ExecutionReportRoutes, TheFirstRecordOfAStepIsTheOneRead) {
  const fs::path run = lay_out_run("Report twice", {.rows = {row("1", RecordStatus::CREATED, "")}, .created = 1});
  Json record = Json::parse(read_bytes(run / "execution.json"));
  Json& steps = record["step_executions"];
  Json second;
  // The entry is copied out and appended after the loop, because adding to the array while
  // iterating over it would invalidate the iteration.
  for (const auto& s : steps) {
    if (s["step_id"] == kMigrateStep) second = s;
  }
  ASSERT_FALSE(second.is_null());
  second["report"]["created"] = 99;
  steps.push_back(second);
  write_bytes(run / "execution.json", record.dump(4));
  const Answer a = report(run);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json()["created"], 1);
  EXPECT_EQ(a.json()["record_reports"].size(), 1u);
}

// The file holds row 0 from lay_out_run and rows 1 to 100000 appended here, 100001 in all, one
// more than the JSON answer gives.
TEST_F(ExecutionReportRoutes, TheJsonReportStopsAtAHundredThousandRowsAndTheExportSendsThemAll) {
  const fs::path run = lay_out_run("Report large", {.rows = {row("0", RecordStatus::CREATED, "first")}, .created = 1});
  const fs::path file = run / "Copy.csv";
  {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    for (int i = 1; i <= 100000; ++i) {
      out << i << ",T" << i << ",CREATED,2024-01-01 00:00:00.000,Record created,,,0,0,0,\r\n";
    }
  }
  const Answer a = report(run);
  // The body is cut for the failure message, as it can be many megabytes long.
  ASSERT_EQ(a.status, 200) << a.body.substr(0, 500);
  const Json j = a.json();
  ASSERT_EQ(j["record_reports"].size(), 100000u);
  EXPECT_EQ(j["record_reports"][0]["source_id"], "0");
  // The first hundred thousand rows are kept, ids 0 to 99999, so the row with id 100000 is the one
  // left out.
  EXPECT_EQ(j["record_reports"][99999]["source_id"], "99999");
  EXPECT_EQ(j["created"], 1);
  EXPECT_EQ(j["filename"], "Copy.csv");

  const Answer csv = export_report(run);
  ASSERT_EQ(csv.status, 200);
  EXPECT_EQ(csv.body.size(), fs::file_size(file));
  EXPECT_EQ(csv.body, read_bytes(file));
}

// Checks the exact error texts of both report routes. The JSON route answers 400 with its prefix
// in each case of the table, while the export separates things not found, sent as 404 with the
// bare text, from other failures, sent as 400 with a prefix.
TEST_F(ExecutionReportRoutes, MissingStepsReportsAndFilesAnswerTheirTexts) {
  // This run has a report with zero counters and no file. It serves the first two cases and,
  // further down, the one where an empty report is a valid answer.
  const fs::path run = lay_out_run("Report texts", {});
  // Counted rows whose file is gone.
  const fs::path counted = lay_out_run("Report deleted", {.rows = {}, .created = 3});
  // A folder without a record, and a run without its project snapshot.
  const fs::path empty = project_dir_ / "executions" / "Main" / "Never started";
  fs::create_directories(empty);
  // The report and its file are complete here, so the missing snapshot is the one reason for the
  // failure.
  const fs::path no_snapshot = lay_out_run("Report no snapshot", {.rows = {row("1", RecordStatus::CREATED, "")}});
  fs::remove(no_snapshot / "project.json");

  const std::string get_prefix = "Error getting migrate records report: ";
  const std::string export_prefix = "Error exporting migrate records report: ";
  struct Case {
    std::string name;
    fs::path run;
    std::string step;
    std::string error;  // the failure's own text
    int export_status;  // 404: answered as the bare text; 400: with the prefix
  };
  const std::vector<Case> cases = {
      {"step not in the run", run, "ffffffffffff", "Step execution not found for step: ffffffffffff", 404},
      {"step without a report", run, kScriptStep, std::string("No report found for step: ") + kScriptStep, 404},
      {"counted rows, file gone", counted, kMigrateStep,
       "Migrate Report CSV file not found: " + (counted / "Copy.csv").string(), 404},
      {"no record", empty, kMigrateStep, "Execution file not found: " + (empty / "execution.json").string(), 400},
      {"no snapshot", no_snapshot, kMigrateStep,
       "Project file not found: " + (no_snapshot / "project.json").string(), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = report(c.run, c.step);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.detail(), get_prefix + c.error);
    const Answer e = export_report(c.run, c.step);
    EXPECT_EQ(e.status, c.export_status);
    if (c.name == "counted rows, file gone") {
      // The export looks for the file itself, whatever the counters say.
      EXPECT_EQ(e.detail(), "Report file not found at: " + (counted / "Copy.csv").string());
    } else {
      EXPECT_EQ(e.detail(), c.export_status == 404 ? c.error : export_prefix + c.error);
    }
  }
  const auto log = server_->log();
  // Looks for the whole log entry left by the "step without a report" case, with the run and step
  // that the HTTP answer does not give in full.
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "Error getting migrate records report for execution " + run.string() + ", step " + kScriptStep +
                          ": No report found for step: " + kScriptStep),
            log.end());

  // Nothing counted and no file: no rows to show, no file to send.
  Answer a = report(run);
  // Differs from the "counted rows" case by the counters alone: with 3 created a missing file is
  // an error, with 0 it is an empty list.
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json()["record_reports"], Json::array());
  a = export_report(run);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.detail(), "Report file not found at: " + (run / "Copy.csv").string());

  // A record that is not valid JSON is a value error: 404 for the export.
  const fs::path broken = lay_out_run("Report broken", {});
  write_bytes(broken / "execution.json", "{\"status\": ");
  a = export_report(broken);
  EXPECT_EQ(a.status, 404);
  EXPECT_FALSE(a.detail().empty());

  // A parameter left out is refused before the route runs.
  EXPECT_EQ(get("get_record_report", {{"execution_path", run.string()}}).status, 422);
  EXPECT_EQ(get("export_record_report", {{"step_id", kMigrateStep}}).status, 422);
}

TEST_F(ExecutionReportRoutes, AReportFileLinkedOutOfTheRunFolderIsNotServed) {
  // A complete report elsewhere, and a run whose report file is a link to it.
  const fs::path source = lay_out_run("Report elsewhere", {.rows = {row("1", RecordStatus::CREATED, "secret")}});
  const fs::path outside = server_->home() / "outside-report.csv";
  fs::copy_file(source / "Copy.csv", outside);
  // No rows, so that Copy.csv does not exist yet and the link can take its place. The count of 1
  // matters too: with zero counters a missing file would give an empty report instead of the error
  // checked here.
  const fs::path run = lay_out_run("Report linked", {.rows = {}, .created = 1});
  fs::create_symlink(outside, run / "Copy.csv");
  const std::string expected = "Report file not found at: " + (run / "Copy.csv").string();

  Answer a = report(run);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.detail(), "Error getting migrate records report: " + expected);
  // The linked file's row contains this word, so its absence shows that no content slipped into
  // the error answer.
  EXPECT_EQ(a.body.find("secret"), std::string::npos);
  a = export_report(run);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.detail(), expected);

  // A link that stays inside the run folder is followed.
  fs::remove(run / "Copy.csv");
  fs::copy_file(outside, run / "kept.csv");
  // A relative target is resolved from the folder that holds the link, so this one points to
  // kept.csv in the same run.
  fs::create_symlink("kept.csv", run / "Copy.csv");
  a = export_report(run);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, read_bytes(outside));
  // The download is named after the report file, not after the link's target.
  EXPECT_EQ(a.disposition, "attachment; filename=\"Copy.csv\"");
}

// ------------------------------------------------------------ artifacts

class ArtifactRoutes : public ExecutionReportRoutes {
 protected:
  // Hides the base function, so it has to call it: the server and project_dir_ must be there
  // before the run is laid out. The artifacts are then written by hand, as no step really runs.
  static void SetUpTestSuite() {
    ExecutionReportRoutes::SetUpTestSuite();
    run_ = lay_out_run("Artifacts", {});
    const fs::path step = run_ / "artifacts" / kScriptStep;
    write_bytes(step / "a.txt", "alpha");
    write_bytes(step / "sub" / "report.txt", "in a sub-folder");
    write_bytes(step / "sub" / "ré port.txt", "spaced");
    // Lies one level above the step folder. Since it exists, the refusal of "../x.txt" comes from
    // the folder check and not from a missing file.
    write_bytes(run_ / "artifacts" / "x.txt", "beside the step folders");
    write_bytes(run_ / "artifacts" / "_shared" / "shared.txt", "shared");
    outside_ = server_->home() / "outside.txt";
    write_bytes(outside_, "outside");
    fs::create_symlink(outside_, step / "link_out");
    fs::create_symlink("a.txt", step / "link_in");
  }

  // The default run is looked up at each call, so it is the folder set during the suite's setup
  // and not the empty path run_ starts with.
  static Answer artifact(const std::string& route, const std::string& filename,
                         const std::string& step = kScriptStep, const fs::path& run = run_) {
    return get(route, {{"execution_path", run.string()}, {"step_id", step}, {"filename", filename}});
  }

  static fs::path run_;
  static fs::path outside_;
};
fs::path ArtifactRoutes::run_;
fs::path ArtifactRoutes::outside_;

// Each name goes through both routes, which must agree on status and text. Names that leave the
// step folder, or that resolve to the folder itself such as "." and "sub/..", give 400; names
// inside it without a regular file, such as the directory "sub", give 404.
TEST_F(ArtifactRoutes, NamesAreResolvedInsideTheStepFolderOnly) {
  const std::string outside = "Artifact filename resolves outside the artifact directory.";
  struct Case {
    std::string step, filename;
    int status;
    std::string detail;  // the body for 200
  };
  // The step id is checked like the file name: ".." with "execution.json" and an empty id with
  // "x.txt" both point at files that exist in the run, and both are refused. The explicit length
  // 10 keeps the NUL and the ".png" after it, which a plain literal would drop.
  const std::vector<Case> cases = {
      {kScriptStep, "a.txt", 200, "alpha"},
      {kScriptStep, "sub/report.txt", 200, "in a sub-folder"},
      {kScriptStep, "link_in", 200, "alpha"},
      {"_shared", "shared.txt", 200, "shared"},
      {kScriptStep, "../x.txt", 400, outside},
      {kScriptStep, "sub/../../x.txt", 400, outside},
      {kScriptStep, "sub/..", 400, outside},
      {kScriptStep, ".", 400, outside},
      {kScriptStep, "link_out", 400, outside},
      {"..", "execution.json", 400, outside},
      {"", "x.txt", 400, outside},
      {"_shared", "../" + std::string(kScriptStep) + "/a.txt", 400, outside},
      {kScriptStep, "/x", 400, "Artifact filename must be relative."},
      {kScriptStep, outside_.string(), 400, "Artifact filename must be relative."},
      {kScriptStep, "", 400, "Invalid artifact filename."},
      {kScriptStep, std::string("a.txt\0.png", 10), 400, "Invalid artifact filename."},
      {kScriptStep, "sub", 404, "Artifact file not found: sub"},
      {kScriptStep, "missing.txt", 404, "Artifact file not found: missing.txt"},
      {"ffffffffffff", "a.txt", 404, "Artifact file not found: a.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("step '" + c.step + "', filename '" + c.filename + "'");
    const Answer preview = artifact("read_artifact", c.filename, c.step);
    const Answer download = artifact("download_artifact", c.filename, c.step);
    EXPECT_EQ(preview.status, c.status) << preview.body;
    EXPECT_EQ(download.status, c.status) << download.body;
    if (c.status == 200) {
      EXPECT_EQ(preview.json()["content"], c.detail);
      EXPECT_EQ(download.body, c.detail);
    } else {
      EXPECT_EQ(preview.detail(), c.detail);
      EXPECT_EQ(download.detail(), c.detail);
    }
  }
}

// The file does exist behind the link, so 400 rather than 200 shows that the artifacts folder
// itself must lie inside the run, not just the names below it.
TEST_F(ArtifactRoutes, ALinkedArtifactsFolderLeadsNowhere) {
  const fs::path run = lay_out_run("Artifacts linked", {});
  const fs::path elsewhere = server_->home() / "elsewhere";
  write_bytes(elsewhere / kScriptStep / "a.txt", "not of this run");
  fs::create_symlink(elsewhere, run / "artifacts");
  const Answer a = artifact("read_artifact", "a.txt", kScriptStep, run);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.detail(), "Artifact filename resolves outside the artifact directory.");
  EXPECT_EQ(artifact("download_artifact", "a.txt", kScriptStep, run).status, 400);
}

// A plain ASCII name is sent in quotes. The name with "é" and a space is sent in the encoded form,
// where "é" becomes the two bytes C3 A9 and the space %20. The folder "sub" appears in neither.
TEST_F(ArtifactRoutes, DownloadsAreNamedAfterTheLastComponent) {
  Answer a = artifact("download_artifact", "sub/report.txt");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "application/octet-stream");
  EXPECT_EQ(a.disposition, "attachment; filename=\"report.txt\"");
  a = artifact("download_artifact", "sub/ré port.txt");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "spaced");
  // The client decodes header values: the header as sent, read raw.
  const std::string head = testing::raw_head(
      server_->port(), "/api/executions/download_artifact?execution_path=" + q(run_.string()) + "&step_id=" +
                           kScriptStep + "&filename=" + q("sub/ré port.txt"),
      server_->own_host().begin()->second);
  EXPECT_NE(head.find("\r\nContent-Disposition: attachment; filename*=utf-8''r%C3%A9%20port.txt\r\n"),
            std::string::npos)
      << head;
}

// A preview gives at most the first 1000000 bytes as text, and size_bytes still reports the size
// of the file. Bytes that are not valid UTF-8 become U+FFFD, and a NUL within the bytes read marks
// the file as not text, with empty content.
TEST_F(ArtifactRoutes, PreviewsReadAtMostAMillionBytes) {
  const fs::path step = run_ / "artifacts" / kScriptStep / "previews";
  const std::string million(1000000, 'a');
  struct Case {
    std::string name, bytes;
    std::int64_t size;
    bool truncated, is_text;
    std::string content;
  };
  // The edges sit at byte 1000000. In "cut.txt" the two-byte letter starts at the last byte read,
  // so its first half becomes one U+FFFD. In "nul-after.txt" the NUL is one byte past the limit
  // and goes unseen, while in "nul-last.bin" it is the last byte read and counts.
  const std::vector<Case> cases = {
      {"exact.txt", million, 1000000, false, true, million},
      {"one-more.txt", million + "b", 1000001, true, true, million},
      {"cut.txt", std::string(999999, 'a') + "\xC3\xA9", 1000001, true, true, std::string(999999, 'a') + "\xEF\xBF\xBD"},
      {"nul-after.txt", million + std::string(1, '\0'), 1000001, true, true, million},
      {"nul-inside.bin", std::string("ab\0cd", 5), 5, false, false, ""},
      {"nul-last.bin", std::string(999999, 'a') + std::string(1, '\0'), 1000000, false, false, ""},
      {"empty.txt", "", 0, false, true, ""},
      {"invalid.txt", "a\xFF" "b\xE2\x82", 5, false, true, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"letters.txt", "Zürich ✓", 11, false, true, "Zürich ✓"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(step / c.name, c.bytes);
    const Answer a = artifact("read_artifact", "previews/" + c.name);
    ASSERT_EQ(a.status, 200) << a.body.substr(0, 300);
    const Json j = a.json();
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "size_bytes", "content", "truncated", "is_text"}));
    EXPECT_EQ(j["name"], "previews/" + c.name);
    EXPECT_EQ(j["size_bytes"], c.size);
    EXPECT_EQ(j["truncated"], c.truncated);
    EXPECT_EQ(j["is_text"], c.is_text);
    // Compared inside EXPECT_TRUE so that a failure prints a length and not two strings of a
    // million characters.
    EXPECT_TRUE(j["content"].get<std::string>() == c.content) << "content of " << j["content"].get<std::string>().size()
                                                              << " bytes";
    // The download sends the whole file, whatever its size.
    EXPECT_EQ(artifact("download_artifact", "previews/" + c.name).body, c.bytes);
  }
}

// ------------------------------------------------------------ run folders

TEST_F(ArtifactRoutes, ARunFolderOutsideEveryProjectIsRefusedOnEveryRoute) {
  // A forged run elsewhere: a record whose stale status loading would
  // rewrite, a snapshot, a report file and an artifact.
  const fs::path source = lay_out_run("Forged source", {.rows = {row("1", RecordStatus::CREATED, "secret")}});
  const fs::path forged = server_->home() / "forged" / "run";
  fs::create_directories(forged.parent_path());
  // The copy is a complete run that could be served, so the refusals below depend on where it lies
  // and not on something it lacks.
  fs::copy(source, forged, fs::copy_options::recursive);
  Json record = Json::parse(read_bytes(forged / "execution.json"));
  record["status"] = "RUNNING";
  write_bytes(forged / "execution.json", record.dump(4));
  write_bytes(forged / "artifacts" / kScriptStep / "a.txt", "secret");
  const std::string before = read_bytes(forged / "execution.json");

  // Reached directly, by "..", through a link inside a project's runs,
  // beside the executions folder, and the executions folder itself.
  const fs::path runs = project_dir_ / "executions" / "Main";
  fs::create_symlink(forged, runs / "Linked out");
  // Shares the beginning of its name with the real "executions" folder, so comparing paths as
  // plain text prefixes would let it through.
  const fs::path sibling = project_dir_ / "executions-old" / "Main" / "run";
  fs::create_directories(sibling.parent_path());
  fs::copy(source, sibling, fs::copy_options::recursive);
  const std::vector<fs::path> refused = {forged, runs / ".." / ".." / ".." / ".." / ".." / ".." / ".." / "forged" / "run",
                                         runs / "Linked out", sibling, project_dir_ / "executions",
                                         "relative/run"};
  // The same refusal is worded by route: the JSON report adds its prefix and answers 400, the
  // export sends the bare text with 404, and the artifact routes send the bare text with 400.
  for (const auto& path : refused) {
    SCOPED_TRACE(path.string());
    const std::string message = "Not a run folder of a project: " + path.string();
    Answer a = report(path);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.detail(), "Error getting migrate records report: " + message);
    a = export_report(path);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.detail(), message);
    for (const char* route : {"read_artifact", "download_artifact"}) {
      a = artifact(route, "a.txt", kScriptStep, path);
      EXPECT_EQ(a.status, 400) << route;
      EXPECT_EQ(a.detail(), message) << route;
    }
  }
  // Nothing there was loaded, reconciled or written.
  EXPECT_EQ(read_bytes(forged / "execution.json"), before);
  EXPECT_FALSE(fs::exists(forged / ".cancel"));

  // The same files inside the project are served.
  EXPECT_EQ(report(source).status, 200);
}

}  // namespace
}  // namespace vx
