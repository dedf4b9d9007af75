// The Migrate Records report file: rows appended after every chunk, the
// counters, file names, report levels and reading the file back.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "backend/core/json.hpp"
#include "backend/core/model.hpp"
#include "backend/projects/steps/migrate_records_report/report.hpp"
#include "backend/projects/steps/migrate_records_report/report_support.hpp"

namespace vx::projects {
namespace {

namespace fs = std::filesystem;
using test::at;
using test::attachment;
using test::mark;
using test::read_file;
using test::ReportRun;
using test::Tables;
using test::write_file;

// Compared byte for byte, and also cut into header and rows by the large-chunk test, so a change
// to first_chunk or second_chunk needs the same change here. It holds the header and six rows, for
// s1, s2, s3, s5, s6 and s7 in that order.
const fs::path kGolden = fs::path(VX_FIXTURES_DIR) / "migrate_records_report" / "report.csv";

// The golden chunks: every rule of a row and of the counters at once.
std::vector<RecordPtr> first_chunk(const Tables& t) {
  // Order matters: the golden test addresses the loaded rows by index. These six records make rows
  // 0 to 4, because s4 makes none, and second_chunk adds row 5.
  std::vector<RecordPtr> chunk;
  // Created, with a message holding line breaks and attachment outcomes.
  auto s1 = t.source_record(Value("1"));
  // Source and target messages share one field, source first and joined by a line feed: this row
  // reads back as "read\nline one\nline two".
  s1->record_report().message("read");
  auto t1 = t.target_of(s1, Value("101"));
  // The last microsecond before the next second, so a formatter that rounded instead of cutting
  // would show 12:00:01.
  mark(t1->record_report(), RecordStatus::CREATED, at(12, 0, 0, 999999));
  t1->record_report().message("line one\nline two");
  // Gives the row attachment counts of 2, 0 and 1. The target report has no error of its own, so
  // the text of the failed attachment becomes the row's error_message.
  t1->record_report().attachments = {attachment(AttachmentStatus::CREATED), attachment(AttachmentStatus::CREATED),
                                     attachment(AttachmentStatus::ERROR, std::nullopt, std::nullopt, "too big")};
  chunk.push_back(s1);
  // Skipped at the source although its target was created.
  auto s2 = t.source_record(Value("2"));
  // The source's status decides the counter here: the record adds to skipped, and its created
  // target does not add to created.
  mark(s2->record_report(), RecordStatus::SKIPPED, at(11, 0, 0, 0));
  s2->record_report().message("filtered out");
  auto t2 = t.target_of(s2, Value("102"));
  mark(t2->record_report(), RecordStatus::CREATED, at(12, 0, 1, 0));
  chunk.push_back(s2);
  // Failed before a target was built.
  auto s3 = t.source_record(Value("3"));
  // The comma and the quotes force the field to be quoted with its inner quotes doubled; loading
  // must give the same text back.
  s3->record_report().error("bad, value \"x\"");
  s3->record_report().set_timestamp(at(12, 0, 2, 500000));
  chunk.push_back(s3);
  // A target without status: no row.
  auto s4 = t.source_record(Value("4"));
  (void)t.target_of(s4, Value("104"));
  chunk.push_back(s4);
  // A source whose key cannot be told: still a row.
  auto s5 = t.source_record(Value(std::make_shared<test::UnprintableKey>()));
  // With no status and no target this record counts as an error, though no error was set on it.
  // Its row carries "(unknown)" as source_id and tells of the failed key in the message column.
  s5->record_report().set_timestamp(at(12, 0, 3, 0));
  chunk.push_back(s5);
  // Updated with a warning.
  auto s6 = t.source_record(Value("6"));
  auto t6 = t.target_of(s6, Value("106"));
  mark(t6->record_report(), RecordStatus::UPDATED, at(12, 0, 4, 0));
  // A warning leaves the status alone: the row stays UPDATED and the record adds to the updated
  // counter.
  t6->record_report().warning("close match");
  chunk.push_back(s6);
  return chunk;
}

std::vector<RecordPtr> second_chunk(const Tables& t) {
  auto s7 = t.source_record(Value("7"));
  auto t7 = t.target_of(s7, Value("107"));
  // 4999 microseconds end up as .004 in the file.
  mark(t7->record_report(), RecordStatus::CREATED, at(12, 0, 5, 4999));
  // Text outside ASCII, to show that UTF-8 passes through writing and loading unchanged.
  t7->record_report().message("Créé");
  return {s7};
}

// Writes two chunks into one file, compares the bytes with the golden file, then loads the file
// and checks the rows and the JSON form. The counters are checked before the load, so they show
// what writing alone produced.
TEST(MigrateRecordsReportFile, GoldenFileWrittenThenReadBack) {
  ReportRun r;
  Tables t;
  auto report = ReportRun::report_of(*r.run);
  auto& step = *r.run->step_executions()[0];
  // A weak pointer watches the first record without keeping it alive; a shared one would make the
  // release check below fail.
  std::weak_ptr<Record> released;
  {
    auto chunk = first_chunk(t);
    released = chunk[0];
    // The chunk is moved in, so once the call returns nothing in this test still owns the records.
    report->construct_chunk_report(std::move(chunk), step);
  }
  // Nothing of the chunk stays behind: no rows, no records.
  ASSERT_TRUE(report->record_reports.has_value());
  EXPECT_TRUE(report->record_reports->empty());
  EXPECT_TRUE(released.expired());
  report->construct_chunk_report(second_chunk(t), step);
  report->sync_report_file();

  ASSERT_TRUE(report->path().has_value());
  EXPECT_EQ(fs::path(*report->path()).filename(), "Contacts.csv");
  EXPECT_EQ(read_file(*report->path()), read_file(kGolden));

  // s1 and s7. The created target of s2 is not among them, because its source was skipped.
  EXPECT_EQ(report->created, 2);
  EXPECT_EQ(report->updated, 1);
  EXPECT_EQ(report->skipped, 1);
  EXPECT_EQ(report->errors, 2);  // the failed record and the one without key (no target)
  // Stays at zero although s6 carries a warning; that record is counted once, under updated.
  EXPECT_EQ(report->warnings, 0);
  EXPECT_EQ(report->attachments_created, 2);
  EXPECT_EQ(report->attachments_skipped, 0);
  EXPECT_EQ(report->attachments_errors, 1);

  report->load_report_from_csv();
  const auto& rows = report->record_reports.value();
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(report->invalid_records, 0);
  EXPECT_EQ(rows[0].source_id, std::optional<std::string>("1"));
  EXPECT_EQ(rows[0].target_id, std::optional<std::string>("101"));
  EXPECT_EQ(rows[0].status, RecordStatus::CREATED);
  // The file keeps milliseconds only, so the 999999 microseconds written come back as 999000.
  EXPECT_EQ(rows[0].timestamp, at(12, 0, 0, 999000));
  EXPECT_EQ(rows[0].message, std::optional<std::string>("read\nline one\nline two"));
  EXPECT_EQ(rows[0].error_message, std::optional<std::string>("too big"));
  EXPECT_FALSE(rows[0].warning_message.has_value());
  EXPECT_EQ(rows[0].attachments_created, 2);
  EXPECT_EQ(rows[0].attachments_errors, 1);
  EXPECT_EQ(rows[2].error_message, std::optional<std::string>("bad, value \"x\""));
  // A missing target reads back as an empty string, not as an absent value, while the empty
  // warning column of row 0 reads back as absent.
  EXPECT_EQ(rows[2].target_id, std::optional<std::string>(""));
  EXPECT_EQ(rows[3].source_id, std::optional<std::string>("(unknown)"));
  EXPECT_EQ(rows[3].message, std::optional<std::string>("Failed to set source_id: no key"));
  EXPECT_EQ(rows[5].message, std::optional<std::string>("Créé"));
  EXPECT_FALSE(rows[5].debug_info);
  EXPECT_FALSE(rows[5].source_record);

  // The JSON form of the report: counters, rows, then the file's name and path.
  const Value v = model::to_value(*report);
  const auto& m = v.as_map();
  // Entry order is part of the JSON form, so the first key is checked by position and not only
  // looked up.
  EXPECT_EQ(m.entries().front().first, Value("created"));
  EXPECT_EQ(m.at(Value("filename")), Value("Contacts.csv"));
  EXPECT_EQ(m.at(Value("path")), Value(*report->path()));
  const Value& row = m.at(Value("record_reports")).as_list().items.at(0);
  // Comparing the dumped text pins key order and null handling too. Here timestamp comes before
  // status, the reverse of the CSV columns, and the time has six decimals where the file has
  // three.
  EXPECT_EQ(json::dump(row),
            "{\"source_id\": \"1\", \"target_id\": \"101\", \"timestamp\": \"2024-03-01T12:00:00.999000\", "
            "\"status\": \"CREATED\", \"message\": \"read\\nline one\\nline two\", \"warning_message\": null, "
            "\"error_message\": \"too big\", \"attachments_created\": 2, \"attachments_skipped\": 0, "
            "\"attachments_errors\": 1, \"debug_info\": null}");
}

// A chunk large enough for its rows to be made on several threads at once:
// they reach the file whole and in the chunk's order, the golden chunks'
// rows among them as the golden file holds them (across where two threads'
// shares meet), with a row of a large message, and with records that repeat
// the key of the record before them (one target for both), some of them
// on either side of where two shares meet.
TEST(MigrateRecordsReportFile, ALargeChunksReservedRowsKeepItsOrder) {
  ReportRun r;
  Tables t;
  auto report = ReportRun::report_of(*r.run);
  auto& step = *r.run->step_executions()[0];
  const std::string golden = read_file(kGolden);
  // The header has no quoted field, so the first CR LF in the file is its end; the 2 steps over
  // those two characters.
  const std::size_t header_end = golden.find("\r\n") + 2;
  std::string want = golden.substr(0, header_end);
  const std::string large = std::string(300'000, 'x') + "\"y\"\nz";
  // The CSV form of the message above: wrapped in quotes because it holds quotes and a line feed,
  // with each inner quote doubled. The two strings must be changed together.
  const std::string large_field = "\"" + std::string(300'000, 'x') + "\"\"y\"\"\nz\"";
  std::vector<RecordPtr> chunk;
  // The latest target built in the loop and its key, kept so that a later source can be linked to
  // the same target.
  RecordPtr before;
  std::string before_id;
  // Source keys run from p1 to p7000. With the seven golden records the chunk has 7007 records and
  // 7006 rows, since s4 makes none.
  for (int i = 1; i <= 7'000; ++i) {
    // The golden records go in ahead of p3000, and their rows are taken from the file without its
    // header, so the expected text gets them at the same place.
    if (i == 3'000) {
      for (auto& s : first_chunk(t)) chunk.push_back(s);
      for (auto& s : second_chunk(t)) chunk.push_back(s);
      want += golden.substr(header_end);
    }
    auto s = t.source_record(Value("p" + std::to_string(i)));
    chunk.push_back(s);
    std::string message;
    // These records reuse the previous target: p250 is written with q249. As 1000 and 1001 both
    // match, p999, p1000 and p1001 all share q999, and likewise p1999 to p2001 share q1999. The
    // condition must not hold for i = 1, when there is no previous target yet.
    if (i % 250 == 0 || i == 1'001 || i == 2'001) {
      s->set_target_record(before);
    } else {
      before_id = "q" + std::to_string(i);
      before = t.target_of(s, Value(before_id));
      mark(before->record_report(), RecordStatus::CREATED, at(1, 0, 0, 0));
      // Neither this number nor the next may be one that reuses a target: 4321 would then build
      // none to carry the message, and 4322 would repeat the large message in a row expected
      // without one.
      if (i == 4'321) {
        before->record_report().message(large);
        message = large_field;
      }
    }
    // The expected row is built by hand and not with the report's own code, so a formatting
    // mistake cannot cancel itself out. The message is empty in each of these rows but p4321's.
    want += "p" + std::to_string(i) + "," + before_id + ",CREATED,2024-03-01 01:00:00.000," + message + ",,,0,0,0,\r\n";
  }
  // Where two texts part, with what follows there in each.
  const auto first_difference = [](const std::string& got, const std::string& expected) {
    // The scan stops at the shorter length. If one text is the start of the other, the position
    // equals that length, and substr there gives an empty string instead of throwing.
    const auto at = static_cast<std::size_t>(
        std::mismatch(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(std::min(got.size(), expected.size())),
                      expected.begin())
            .first -
        got.begin());
    return "sizes " + std::to_string(got.size()) + " and " + std::to_string(expected.size()) + ", parting at " +
           std::to_string(at) + ": '" + got.substr(at, 80) + "' against '" + expected.substr(at, 80) + "'";
  };
  // Making the rows and writing them are separate calls: this one returns the text, header
  // included as the file has none yet, and append_reserved_rows puts it in the file.
  const std::string rows = report->reserve_chunk_rows(chunk, step);
  // EXPECT_TRUE with a short excerpt is used because EXPECT_EQ would print both texts, each more
  // than 300,000 characters long, on a mismatch.
  EXPECT_TRUE(rows == want) << first_difference(rows, want);
  report->append_reserved_rows(rows);
  const std::string file = read_file(*report->path());
  EXPECT_TRUE(file == want) << first_difference(file, want);
  // The next chunk's rows follow without a second header.
  auto next = t.source_record(Value("p7001"));
  mark(t.target_of(next, Value("q7001"))->record_report(), RecordStatus::CREATED, at(1, 0, 0, 0));
  // The rows are made only after the first text was appended; by then the header is in the file
  // and must not be made again.
  report->append_reserved_rows(report->reserve_chunk_rows({next}, step));
  want += "p7001,q7001,CREATED,2024-03-01 01:00:00.000,,,,0,0,0,\r\n";
  const std::string grown = read_file(*report->path());
  EXPECT_TRUE(grown == want) << first_difference(grown, want);
}

TEST(MigrateRecordsReportFile, CountingRules) {
  // One source record per case; the first matching rule counts it.
  struct Case {
    const char* name;
    std::optional<RecordStatus> source;
    bool has_target;
    std::optional<RecordStatus> target;
    const char* counter;  // nullptr: counted nowhere
  };
  using S = RecordStatus;
  // Listed by precedence: a source error comes first, then a skipped source, then a missing
  // target, and only then the target's status. A source marked CREATED does not decide anything,
  // as the updated case shows.
  const std::vector<Case> cases = {
      {"source error wins over a created target", S::ERROR, true, S::CREATED, "errors"},
      {"source skipped wins over a created target", S::SKIPPED, true, S::CREATED, "skipped"},
      {"no target", std::nullopt, false, std::nullopt, "errors"},
      {"target created", std::nullopt, true, S::CREATED, "created"},
      {"target updated", S::CREATED, true, S::UPDATED, "updated"},
      {"target skipped", std::nullopt, true, S::SKIPPED, "skipped"},
      {"target failed", std::nullopt, true, S::ERROR, "errors"},
      {"target without status", std::nullopt, true, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new run for each case starts the counters at zero, so exact values can be checked.
    ReportRun r;
    Tables t;
    auto report = ReportRun::report_of(*r.run);
    auto src = t.source_record(Value("1"));
    mark(src->record_report(), c.source, at(1, 0, 0, 0));
    if (c.has_target) mark(t.target_of(src, Value("2"))->record_report(), c.target, at(1, 0, 0, 0));
    report->construct_chunk_report({src}, *r.run->step_executions()[0]);
    const std::map<std::string, std::int64_t> got = {
        {"created", report->created}, {"updated", report->updated}, {"errors", report->errors}, {"skipped", report->skipped}};
    // The named counter must be 1 and the other three 0. The null check has to come first, because
    // comparing a std::string with a null pointer is undefined.
    for (const auto& [name, value] : got) EXPECT_EQ(value, c.counter != nullptr && name == c.counter ? 1 : 0) << name;
  }
}

TEST(MigrateRecordsReportFile, AttachmentTotalsCountTargetReportsOnly) {
  ReportRun r;
  Tables t;
  auto report = ReportRun::report_of(*r.run);
  auto src = t.source_record(Value("1"));
  src->record_report().attachments = {attachment(AttachmentStatus::CREATED)};  // the source's: not counted
  auto tgt = t.target_of(src, Value("9"));
  mark(tgt->record_report(), RecordStatus::CREATED, at(1, 0, 0, 0));
  // Left without a status, so it must not add to the three totals.
  AttachmentReport no_status;
  tgt->record_report().attachments = {attachment(AttachmentStatus::CREATED), attachment(AttachmentStatus::SKIPPED),
                                      attachment(AttachmentStatus::ERROR), attachment(AttachmentStatus::ERROR),
                                      no_status};
  // A failed source record's target attachments still count.
  auto failed = t.source_record(Value("2"));
  failed->record_report().error("x");
  auto failed_target = t.target_of(failed, Value("8"));
  failed_target->record_report().attachments = {attachment(AttachmentStatus::CREATED)};
  report->construct_chunk_report({src, failed}, *r.run->step_executions()[0]);
  // One from the target of the first record and one from the target of the failed record; the
  // source's own created attachment would have made it 3.
  EXPECT_EQ(report->attachments_created, 2);
  EXPECT_EQ(report->attachments_skipped, 1);
  EXPECT_EQ(report->attachments_errors, 2);
}

TEST(MigrateRecordsReportFile, ReportLevelsChooseTheRowsNotTheCounts) {
  // Rows: created, created with a warning, skipped, failed.
  struct Case {
    // Each level keeps a subset of the rows of the level before it: ALL keeps four, then skipped
    // rows go, then rows with warnings, until only the failed one is left.
    ReportLevel level;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {ReportLevel::ALL, {"1", "2", "3", "4"}},
      {ReportLevel::ERRORS_WARNINGS_SKIPPED, {"2", "3", "4"}},
      {ReportLevel::ERRORS_WARNINGS, {"2", "4"}},
      {ReportLevel::ERRORS, {"4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(report_level_name(c.level)));
    ReportRun r;
    // Must be set before the chunk is reported, since the level decides which rows reach the file.
    r.run->settings()->report_level = c.level;
    Tables t;
    auto report = ReportRun::report_of(*r.run);
    std::vector<RecordPtr> chunk;
    for (int i = 1; i <= 4; ++i) chunk.push_back(t.source_record(Value(std::to_string(i))));
    mark(t.target_of(chunk[0], Value("a"))->record_report(), RecordStatus::CREATED, at(1, 0, 0, 0));
    auto warned = t.target_of(chunk[1], Value("b"));
    mark(warned->record_report(), RecordStatus::CREATED, at(1, 0, 0, 0));
    warned->record_report().warning("w");
    mark(chunk[2]->record_report(), RecordStatus::SKIPPED, at(1, 0, 0, 0));
    chunk[3]->record_report().error("e");
    report->construct_chunk_report(chunk, *r.run->step_executions()[0]);
    report->load_report_from_csv();
    std::vector<std::string> ids;
    // The ids are read from the loaded file, so the check covers what was really written and in
    // which order.
    for (const auto& row : *report->record_reports) ids.push_back(row.source_id.value_or(""));
    EXPECT_EQ(ids, c.ids);
    // The same at each level: the two created records are counted even under ERRORS, where neither
    // has a row.
    EXPECT_EQ(report->created, 2);
    EXPECT_EQ(report->skipped, 1);
    EXPECT_EQ(report->errors, 1);
  }
}

TEST(MigrateRecordsReportFile, ErrorsLevelWithoutFailuresLeavesOnlyTheHeader) {
  ReportRun r;
  r.run->settings()->report_level = ReportLevel::ERRORS;
  Tables t;
  auto report = ReportRun::report_of(*r.run);
  auto& step = *r.run->step_executions()[0];
  // Builds ten created records with ids from first to first + 9 and target ids 100 higher. With a
  // failure, only the source of the last one is marked; its target stays CREATED.
  auto chunk = [&](int first, bool with_failure) {
    std::vector<RecordPtr> records;
    for (int i = first; i < first + 10; ++i) {
      auto s = t.source_record(Value(std::to_string(i)));
      mark(t.target_of(s, Value(std::to_string(i + 100)))->record_report(), RecordStatus::CREATED, at(1, 0, 0, 0));
      records.push_back(s);
    }
    if (with_failure) records.back()->record_report().error("broken");
    return records;
  };
  report->construct_chunk_report(chunk(0, false), step);
  const std::string header =
      "source_id,target_id,status,timestamp,message,warning_message,error_message,attachments_created,"
      "attachments_skipped,attachments_errors,debug_info\r\n";
  // The first chunk creates the file with its header although no row passes the level, so a later
  // load finds a file.
  EXPECT_EQ(read_file(*report->path()), header);
  report->construct_chunk_report(chunk(10, false), step);
  EXPECT_EQ(read_file(*report->path()), header);
  // Nine created and one failed: one line, 9 and 1 counted.
  report->construct_chunk_report(chunk(20, true), step);
  // Chunk 20 ends with record 29, whose target is 129. The row shows ERROR, the source's outcome,
  // and still names the target.
  EXPECT_EQ(read_file(*report->path()), header + "29,129,ERROR,2024-03-01 01:00:00.000,,,broken,0,0,0,\r\n");
  // 10 + 10 + 9: the failed record's created target is not counted.
  EXPECT_EQ(report->created, 29);
  EXPECT_EQ(report->errors, 1);
}

// Both kinds of slash become an underscore, in the identifier and in the procedure prefix, while
// dots stay. "../x" thus becomes ".._x.csv", an ordinary name that cannot climb out of the run
// folder.
TEST(MigrateRecordsReportFile, FileNames) {
  struct Case {
    const char* name;
    const char* procedure;   // nullptr: the top-level run
    const char* identifier;
    const char* file;
  };
  const std::vector<Case> cases = {
      {"top level", nullptr, "Contacts", "Contacts.csv"},
      {"child run", "P", "Contacts", "P__Contacts.csv"},
      {"identifier with a slash", nullptr, "a/b", "a_b.csv"},
      {"identifier leading out", nullptr, "../x", ".._x.csv"},
      {"backslash", nullptr, "a\\b", "a_b.csv"},
      {"prefix with a slash", "P/Q", "Contacts", "P_Q__Contacts.csv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReportRun r(c.identifier);
    // A child run's report goes into the folder of the top-level run, which is why the paths below
    // are built from r.run; the procedure name and two underscores set it apart from a top-level
    // report.
    auto run = c.procedure != nullptr ? r.child(c.procedure, c.identifier) : r.run;
    auto report = ReportRun::report_of(*run);
    EXPECT_EQ(report->filename(), std::optional<std::string>(c.file));
    EXPECT_EQ(report->path(), (fs::path(*r.run->execution_path()) / c.file).string());
    // The file lands directly in the run folder.
    Tables t;
    auto s = t.source_record(Value("1"));
    s->record_report().error("x");
    report->construct_chunk_report({s}, *run->step_executions()[0]);
    EXPECT_TRUE(fs::is_regular_file(fs::path(*r.run->execution_path()) / c.file));
  }
  // Only a Migrate Records step owns a report.
  ReportRun other;
  // The type is changed before the report is made, yet making it succeeds; the assertion comes
  // when the file name is asked for.
  other.project->procedures[0].steps[0].type_name = "Assign Variables";
  auto misplaced = ReportRun::report_of(*other.run);
  EXPECT_THROW((void)misplaced->filename(), AssertionError);
  // A report not linked to a run has no file.
  MigrateRecordsReport loose;
  EXPECT_FALSE(loose.filename().has_value());
  EXPECT_FALSE(loose.path().has_value());
}

TEST(MigrateRecordsReportFile, CompletionCopiesTheStepsNamesAndMakesTheFolder) {
  ReportRun r;
  const ReportStepNames names{"Shop", "Warehouse", "orders", "sales_orders", true};
  auto report = ReportRun::report_of(*r.run, &names);
  EXPECT_EQ(report->source_connection_name, std::optional<std::string>("Shop"));
  EXPECT_EQ(report->target_connection_name, std::optional<std::string>("Warehouse"));
  EXPECT_EQ(report->source_table_name, std::optional<std::string>("orders"));
  EXPECT_EQ(report->target_table_name, std::optional<std::string>("sales_orders"));
  EXPECT_TRUE(report->attachments_enabled);
  // Only the parent of the run folder is promised at this point, so the loading tests below create
  // the run folder themselves before writing a file.
  EXPECT_TRUE(fs::is_directory(fs::path(*r.run->execution_path()).parent_path()));
  // Names the step lacks leave the stored ones.
  report->source_table_name = "kept";
  // Empty names, passed through the same completion step a second time, must neither clear the
  // stored names nor turn attachments off.
  const ReportStepNames bare{};
  report->model_post_init(&bare);
  EXPECT_EQ(report->source_table_name, std::optional<std::string>("kept"));
  EXPECT_TRUE(report->attachments_enabled);
}

TEST(MigrateRecordsReportFile, AFailedWriteKeepsTheRowsForTheNextFlush) {
  ReportRun r;
  Tables t;
  auto report = ReportRun::report_of(*r.run);
  auto& step = *r.run->step_executions()[0];
  // A folder where the file should be: the open fails.
  fs::create_directories(*report->path());
  auto s = t.source_record(Value("1"));
  s->record_report().error("first");
  // The error reaches the caller, but the row already made stays in record_reports and waits for
  // the next write.
  EXPECT_THROW(report->construct_chunk_report({s}, step), OSError);
  ASSERT_EQ(report->record_reports->size(), 1u);
  EXPECT_EQ(report->errors, 0);  // not counted before it is written
  // Works because the folder is still empty; fs::remove fails on a folder with contents.
  fs::remove(*report->path());
  auto s2 = t.source_record(Value("2"));
  s2->record_report().error("second");
  // One call writes both rows, the kept one first, so the order of the records survives the
  // failure.
  report->construct_chunk_report({s2}, step);
  report->load_report_from_csv();
  ASSERT_EQ(report->record_reports->size(), 2u);
  EXPECT_EQ((*report->record_reports)[0].error_message, std::optional<std::string>("first"));
  EXPECT_EQ((*report->record_reports)[1].error_message, std::optional<std::string>("second"));
}

// --- reading back ---------------------------------------------------------------------

const std::string kHeader =
    "source_id,target_id,status,timestamp,message,warning_message,error_message,attachments_created,"
    "attachments_skipped,attachments_errors,debug_info\r\n";

// For id "2" this gives "2,12,CREATED,...": the target id is the source id with a 1 in front. The
// line ends with CR LF, without which the loader would not take the last line as a row.
std::string row_line(const std::string& id) { return id + ",1" + id + ",CREATED,2024-03-01 10:00:00.000,,,,0,0,0,\r\n"; }

TEST(MigrateRecordsReportLoad, LimitCountsInvalidRows) {
  ReportRun r;
  auto report = ReportRun::report_of(*r.run);
  fs::create_directories(*r.run->execution_path());
  write_file(*report->path(), kHeader + ",,CREATED,2024-03-01 10:00:00.000,,,,0,0,0,\r\n" + row_line("2") +
                                  row_line("3") + row_line("4") + row_line("5"));
  // Taken before the load so that only warnings logged from here on are compared.
  const std::size_t before = test::app_warning_count();
  // The limit covers rows read, not rows kept: the invalid first row uses one of the two, which
  // leaves only record 2.
  report->load_report_from_csv(2);
  ASSERT_EQ(report->record_reports->size(), 1u);
  EXPECT_EQ((*report->record_reports)[0].source_id, std::optional<std::string>("2"));
  EXPECT_EQ(report->invalid_records, 1);
  const auto warnings = test::app_warnings(before);
  ASSERT_EQ(warnings.size(), 2u);
  // Row numbers start at 1 with the first line after the header.
  EXPECT_EQ(warnings[0], "Skipping invalid record report row 1: Missing source_id");
  EXPECT_EQ(warnings[1], "Skipped 1 invalid rows when loading report from " + *report->path());

  // A second load without invalid rows replaces the rows and keeps the count.
  report->load_report_from_csv(3);
  EXPECT_EQ(report->record_reports->size(), 2u);
  EXPECT_EQ(report->invalid_records, 1);
}

// The mark becomes part of the first column's name, so no column is called source_id and both rows
// are rejected as invalid.
TEST(MigrateRecordsReportLoad, HeaderWithByteOrderMarkNamesNoSourceId) {
  ReportRun r;
  auto report = ReportRun::report_of(*r.run);
  fs::create_directories(*r.run->execution_path());
  write_file(*report->path(), "\xEF\xBB\xBF" + kHeader + row_line("1") + row_line("2"));
  report->load_report_from_csv();
  EXPECT_TRUE(report->record_reports->empty());
  EXPECT_EQ(report->invalid_records, 2);
}

TEST(MigrateRecordsReportLoad, TornLastRowIsNotARow) {
  // What a write cut short can leave at the end of the file. In the second case the CR LF lies
  // inside an open quote, so it does not end the row.
  const std::vector<std::pair<const char*, std::string>> tails = {
      {"cut inside a field", "3,13,CREA"},
      {"cut inside a quoted field after a line break", "3,13,CREATED,2024-03-01 10:00:00.000,\"one\r\ntw"},
      {"cut before the line end", "3,13,CREATED,2024-03-01 10:00:00.000,,,,0,0,0,"},
      {"cut between CR and LF", "3,13,CREATED,2024-03-01 10:00:00.000,,,,0,0,0,\r"},
  };
  for (const auto& [name, tail] : tails) {
    SCOPED_TRACE(name);
    ReportRun r;
    auto report = ReportRun::report_of(*r.run);
    fs::create_directories(*r.run->execution_path());
    write_file(*report->path(), kHeader + row_line("1") + row_line("2") + tail);
    report->load_report_from_csv();
    // A lone CR ends a line like CR LF: that row is whole.
    const std::size_t expected = std::string(name) == "cut between CR and LF" ? 3u : 2u;
    EXPECT_EQ(report->record_reports->size(), expected);
    // A torn row is dropped quietly: it is not counted as invalid.
    EXPECT_EQ(report->invalid_records, 0);
  }
}

TEST(MigrateRecordsReportLoad, LineEndsInsideFieldsReadAsLineFeeds) {
  ReportRun r;
  auto report = ReportRun::report_of(*r.run);
  fs::create_directories(*r.run->execution_path());
  // CR LF, a lone CR and a lone LF in one quoted field. Each becomes a single line feed, so CR LF
  // must not turn into two, and none of them splits the row.
  write_file(*report->path(), kHeader + "1,11,CREATED,2024-03-01 10:00:00.000,\"a\r\nb\rc\nd\",,,0,0,0,\r\n");
  report->load_report_from_csv();
  ASSERT_EQ(report->record_reports->size(), 1u);
  EXPECT_EQ((*report->record_reports)[0].message, std::optional<std::string>("a\nb\nc\nd"));
}

TEST(MigrateRecordsReportLoad, EmptyLinesAreNoRows) {
  ReportRun r;
  auto report = ReportRun::report_of(*r.run);
  fs::create_directories(*r.run->execution_path());
  write_file(*report->path(), kHeader + "\r\n" + row_line("1") + "\r\n\r\n" + row_line("2") + row_line("3"));
  // The limit of 2 gives records 1 and 2, so the three empty lines read on the way use up none of
  // it and are not invalid either.
  report->load_report_from_csv(2);
  ASSERT_EQ(report->record_reports->size(), 2u);
  EXPECT_EQ((*report->record_reports)[1].source_id, std::optional<std::string>("2"));
  EXPECT_EQ(report->invalid_records, 0);
}

TEST(MigrateRecordsReportLoad, MissingFile) {
  ReportRun r;
  auto report = ReportRun::report_of(*r.run);
  // With all counters at zero nothing was ever written, so a missing file just means an empty
  // list.
  report->load_report_from_csv();
  ASSERT_TRUE(report->record_reports.has_value());
  EXPECT_TRUE(report->record_reports->empty());
  // A counter above zero says that records were reported, and the same missing file is now an
  // error.
  report->skipped = 1;
  try {
    report->load_report_from_csv();
    FAIL() << "no error";
  } catch (const FileNotFound& e) {
    EXPECT_EQ(std::string(e.what()), "Migrate Report CSV file not found: " + *report->path());
  }
}

TEST(MigrateRecordsReportLoad, InvalidUtf8EndsTheLoad) {
  ReportRun r;
  auto report = ReportRun::report_of(*r.run);
  fs::create_directories(*r.run->execution_path());
  // The byte FF cannot occur in UTF-8. The whole load fails with ValueError; the row is not
  // skipped as an invalid one would be.
  write_file(*report->path(), kHeader + "1,11,CREATED,2024-03-01 10:00:00.000,\xff,,,0,0,0,\r\n");
  EXPECT_THROW(report->load_report_from_csv(), ValueError);
}

TEST(MigrateRecordsReportFile, TimestampsAreCutToMilliseconds) {
  // Cut, not rounded: rounding would give 12:00:01.000.
  EXPECT_EQ(format_report_timestamp(at(12, 0, 0, 999999)), "2024-03-01 12:00:00.999");
  // Less than one millisecond, so the decimals are 000 but still written.
  EXPECT_EQ(format_report_timestamp(at(23, 59, 59, 999)), "2024-03-01 23:59:59.000");
  DateTime early = at(0, 0, 0, 1000);
  // Year 7 shows that the year is padded to four digits.
  early.date = Date{7, 1, 2};
  EXPECT_EQ(format_report_timestamp(early), "0007-01-02 00:00:00.001");
}

}  // namespace
}  // namespace vx::projects
