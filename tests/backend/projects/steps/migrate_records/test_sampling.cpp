// The sampling check of a Migrate Records chunk: records written to a real
// target (SQLite, PostgreSQL, a CSV folder) through the connection's own
// key-mapping upsert, then changed or removed behind the step's back, read
// back and compared; and the value comparison's rules as a table.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "backend/core/pytext.hpp"
#include "backend/data_model/field_types.hpp"
#include "backend/projects/steps/data_step_support.hpp"
#include "backend/projects/steps/migrate_records/migrate_records.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

using projects::MigrateRecords;
using projects::ValidationResultType;

// ---- value comparison -----------------------------------------------------------------------

DateTime noon() {
  // Seconds are left at their default. The datetime rows below expect the text form "2024-03-01
  // 12:30:00", with a space between date and time, and expect the ISO form with "T" not to match.
  DateTime dt;
  dt.date = Date{2024, 3, 1};
  dt.hour = 12;
  dt.minute = 30;
  return dt;
}

// The items of an initializer list are const, so they are copied into the new list one by one and
// cannot be moved out.
Value list_of(std::initializer_list<Value> items) {
  Value v = Value::list();
  for (const auto& i : items) v.as_list().items.push_back(i);
  return v;
}

// An object whose text form cannot be produced.
class Untellable final : public ObjectBase {
 public:
  [[nodiscard]] std::string type_name() const override { return "Untellable"; }
  [[nodiscard]] std::string repr() const override { return "<untellable>"; }
  // Stands for a value whose conversion to text fails. The last row of the table below expects a
  // plain "no match" for it, so values_match has to absorb this error and not pass it on to its
  // caller.
  [[nodiscard]] std::string str() const override { throw ValueError("no text"); }
};

// Pins what values_match decides for pairs of sent and retrieved values. A changed rule shows up
// as the named row that flips, and rows that look alike differ in just one respect, such as the
// null flag or a trailing blank.
TEST(SamplingValuesMatch, RulesInOrder) {
  // NaN is unequal to itself under ==, so the "NaN vs NaN" row cannot pass through plain numeric
  // equality. It needs another rule to match.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    Value sent;
    Value retrieved;
    bool null_as_empty;
    bool match;
  };
  // Several rows mark borders between rules. Surrounding blanks are ignored when both sides read
  // as numbers (' 5' matches 5) but count in text ('abc ' differs from 'abc'). '1_000' reads as a
  // number and '1,000' does not. True matches both the text 'TRUE' and the number text '1', but
  // not 'yes'. Null equivalence covers empty text alone, so neither 0 nor a single blank equals an
  // absent value.
  const std::vector<Case> cases = {
      {"both absent", Value(), Value(), true, true},
      {"both absent, no equivalence", Value(), Value(), false, true},
      {"absent vs empty text", Value(), Value(""), true, true},
      {"empty text vs absent", Value(""), Value(), true, true},
      {"absent vs empty text, no equivalence", Value(), Value(""), false, false},
      {"absent vs 0", Value(), Value(std::int64_t{0}), true, false},
      {"absent vs blank", Value(), Value(" "), true, false},
      {"1 vs '1'", Value(std::int64_t{1}), Value("1"), true, true},
      {"1 vs '1.0'", Value(std::int64_t{1}), Value("1.0"), true, true},
      {"'1.50' vs 1.5", Value("1.50"), Value(1.5), true, true},
      {"'1,000' vs 1000", Value("1,000"), Value(std::int64_t{1000}), true, false},
      {"'1_000' vs 1000", Value("1_000"), Value(std::int64_t{1000}), true, true},
      {"'ABC' vs 'abc'", Value("ABC"), Value("abc"), true, true},
      {"non-ASCII case", Value("\xC3\x89T\xC3\x89"), Value("\xC3\xA9t\xC3\xA9"), true, true},
      {"'abc ' vs 'abc'", Value("abc "), Value("abc"), true, false},
      {"' 5' vs 5", Value(" 5"), Value(std::int64_t{5}), true, true},
      {"True vs 'TRUE'", Value(true), Value("TRUE"), true, true},
      {"True vs '1'", Value(true), Value("1"), true, true},
      {"True vs 'yes'", Value(true), Value("yes"), true, false},
      {"True vs 1", Value(true), Value(std::int64_t{1}), true, true},
      {"5 vs 5.0", Value(std::int64_t{5}), Value(5.0), true, true},
      {"NaN vs NaN", Value(nan), Value(nan), true, true},
      {"'inf' vs infinity", Value("Infinity"), Value(std::numeric_limits<double>::infinity()), true, true},
      {"datetime vs ISO text", Value(noon()), Value("2024-03-01T12:30:00"), true, false},
      {"datetime vs its text form", Value(noon()), Value("2024-03-01 12:30:00"), true, true},
      {"list vs its text form", list_of({Value(std::int64_t{1}), Value("a")}), Value("[1, 'a']"), true, true},
      {"equal lists", list_of({Value(std::int64_t{1})}), list_of({Value(1.0)}), true, true},
      {"'a' vs 'b'", Value("a"), Value("b"), true, false},
      {"no text form, no number", Value(std::make_shared<Untellable>()), Value("x"), true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MigrateRecords::values_match(c.sent, c.retrieved, c.null_as_empty), c.match) << c.what;
  }
  // Without the flag the equivalence is on.
  EXPECT_TRUE(MigrateRecords::values_match(Value(), Value("")));
}

// ---- the check on written records ------------------------------------------------------------

struct Row {
  // One contact as the test wants it written. The same three values fill the source record in the
  // shop and the target record built from it.
  Value id;
  Value name;
  Value city;
};

// Shares an in-memory source shop and a list of source records among the tests. The usual order is
// step(), fetched(), write(), then a change made directly in the target, then check(). Findings
// are read from the source records, and the summary from results() and the log.
class SamplingCheck : public DataStepTest {
 protected:
  void SetUp() override {
    DataStepTest::SetUp();
    shop = memory_connection("Shop");
    contacts = shop->add_table("contacts", {"Id", "Name", "City"}, "Id");
  }

  // A step from the shop into `table_name` of `target`, mapping name and
  // city (and `extra` mappings), with the sampling check on at `percentage`.
  std::shared_ptr<MigrateRecords> step(const adaptors::Connection& target, const std::string& table_name,
                                       std::int64_t percentage = 100, const std::string& extra = "") {
    // The JSON is pieced together from raw strings. `extra` lands directly after the closing brace
    // of the "city" mapping, so it has to begin with a comma. No mapping for "id" is made, so name
    // and city are the fields compared, while the key serves to find the record.
    auto s = add_step<MigrateRecords>(
        R"({"type_name": "Migrate Records", "identifier": "Copy", "source_connection_id": ")" + shop->id +
        R"(", "target_connection_id": ")" + target.id + R"(", "source_table_name": "contacts", "target_table_name": ")" +
        table_name + R"(", "field_mappings": {
            "name": {"type_name": "Formula", "target_field": "name", "expression": "[Name]"},
            "city": {"type_name": "Formula", "target_field": "city", "expression": "[City]"})" +
        extra + R"(}, "options": {"key_mapping": ["id"], "validation_settings": {"enable_sampling_check": true,
            "sampling_percentage": )" +
        std::to_string(percentage) + "}}}");
    // Some tests look for debug lines and one for their absence. Both need the run to log at this
    // level, or a missing line would prove nothing.
    run->settings()->log_level = LogLevel::DEBUG;
    return s;
  }

  // Target records built for `rows` (each linked to a source record),
  // written through the connection's key-mapping upsert on "id".
  std::vector<RecordPtr> write(adaptors::Connection& target, const std::shared_ptr<Table>& table,
                               const std::vector<Row>& rows, std::vector<std::string> key = {"id"}) {
    // Each row becomes a source record in the shop and a separate target record, linked before the
    // write. The check is handed target records alone and reports on their sources, so without the
    // link its errors and warnings would have no source record to land on.
    adaptors::RecordList targets;
    for (const auto& row : rows) {
      auto src = shop->put(contacts, {{"Id", row.id}, {"Name", row.name}, {"City", row.city}});
      RecordInit init;
      init.table = table;
      // A null id is left out of the data altogether and not stored as an explicit null key.
      if (!row.id.is_none()) init.data.set("id", row.id);
      init.data.set("name", row.name);
      init.data.set("city", row.city);
      auto tgt = Record::make(std::move(init));
      src->set_target_record(tgt);
      // Sources and targets grow in step, so after one call sources[i] belongs to targets[i]. The
      // list is not emptied here, and a test that writes more than once clears it first to keep
      // that pairing.
      sources.push_back(src);
      targets.push_back(tgt);
    }
    // The callbacks have empty bodies, so this write is not halted through stop_check and reports
    // no progress. The stop test raises its flag after the write for the same reason: the stop is
    // meant for the read-back.
    adaptors::OperationOptions o;
    o.execution = run.get();
    o.stop_check = [] {};
    o.progress_fn = [](int) {};
    target.upsert_with_key_mapping_actions(table, targets, key, adaptors::RecordExistsAction::Update,
                                           adaptors::RecordDoesNotExistAction::Create, o);
    // The check samples records whose report says they were written. A record with another status
    // would drop out of the sample unnoticed and make later counts misleading, so the write is
    // verified here, with the key and first error in the message.
    for (const auto& t : targets) {
      EXPECT_TRUE(t->record_report().status == RecordStatus::CREATED ||
                  t->record_report().status == RecordStatus::UPDATED)
          << py_str(t->primary_key_value()) << " " << (t->record_report().errors.empty() ? "" : t->record_report().errors[0]);
    }
    return {targets.begin(), targets.end()};
  }

  // Calls the sampling check directly, without running the step. The step record passed along is
  // the one that receives the activity message and the results, which is why the assertions read
  // both from record_of().
  void check(MigrateRecords& s, const std::vector<RecordPtr>& targets) {
    s.validate_sampling_target(targets, *run, *record_of(s));
  }

  // Returned by value, so a list taken before another check() does not grow. A test that checks
  // again has to ask again.
  [[nodiscard]] std::vector<projects::ValidationResult> results(const MigrateRecords& s) const {
    return record_of(s)->validation_results();
  }

  // Matches on a part of the message, for lines that end in text the test cannot predict, such as
  // the database's own error after the table is dropped.
  [[nodiscard]] bool logged_containing(const std::string& part, LogLevel level) const {
    for (const auto& m : log_messages(level)) {
      if (m.find(part) != std::string::npos) return true;
    }
    return false;
  }

  std::shared_ptr<adaptors::database::DatabaseConnection> postgres(const std::string& address) {
    ValueMap details;
    details.set(Value("connection_string"), Value(address));
    return database_connection("PG", "POSTGRESQL", details);
  }

  // The tests create their table or file after making the connection, so the table list is read
  // before the lookup by name, and the table's own fetch follows. The named table has to exist,
  // since the result is used directly.
  static std::shared_ptr<Table> fetched(adaptors::Connection& c, const std::string& name) {
    c.fetch_tables(true);
    auto t = c.get_table_by_name(name);
    t->fetch(c);
    return t;
  }

  std::shared_ptr<InMemoryConnection> shop;
  std::shared_ptr<InMemoryTable> contacts;
  // Source records in the order they were written, held here because the check puts its warnings
  // and errors on them and not on the targets.
  std::vector<RecordPtr> sources;
};

// Integer ids, as an INTEGER key column hands integers back. Keys are matched by type as well as
// value, so text ids here could not be relied on to be found again.
const std::vector<Row> kThree = {{Value(std::int64_t{1}), Value("Ann"), Value("Oslo")},
                                 {Value(std::int64_t{2}), Value("Bo"), Value("Rome")},
                                 {Value(std::int64_t{3}), Value("Cy"), Value("Lima")}};
// As a run sends them to a CSV folder, whose fields hold text.
const std::vector<Row> kThreeTexts = {{Value("1"), Value("Ann"), Value("Oslo")},
                                      {Value("2"), Value("Bo"), Value("Rome")},
                                      {Value("3"), Value("Cy"), Value("Lima")}};

TEST_F(SamplingCheck, AllMatchOnSqlite) {
  auto c = sqlite_connection("Lite", "all_match.db");
  sql(*c, {"CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT, city TEXT)"});
  auto s = step(*c, "people");
  const auto table = fetched(*c, "people");
  const auto targets = write(*c, table, kThree);
  check(*s, targets);

  EXPECT_TRUE(logged("Performing sampling target validation..."));
  // The activity message set when the check starts is still in place after it has finished.
  EXPECT_EQ(record_of(*s)->activity_message(), "Validating sample of migrated records...");
  EXPECT_TRUE(logged("Validating 3 of 3 records (100% sample)..."));
  EXPECT_TRUE(logged("Sampling validation passed: All 3 sampled record(s) matched."));
  const auto r = results(*s);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].type, ValidationResultType::Success);
  EXPECT_EQ(r[0].title, std::optional<std::string>("Sampling Validation"));
  EXPECT_EQ(r[0].message, "Passed: All 3 sampled records matched");
  // The structured counter stays at zero even though three records were compared. The numbers
  // appear in the message text alone.
  EXPECT_EQ(r[0].total_checked, 0);
  for (const auto& src : sources) {
    EXPECT_TRUE(src->record_report().warnings.empty());
    EXPECT_TRUE(src->record_report().errors.empty());
  }

  // Each call appends a result of its own, never merged.
  check(*s, targets);
  // Two more calls on the same records bring the total to 1 + 2 = 3 results, all under the same
  // title.
  check(*s, targets);
  ASSERT_EQ(results(*s).size(), 3u);
  for (const auto& each : results(*s)) EXPECT_EQ(each.title, std::optional<std::string>("Sampling Validation"));
}

// Two fields of one record changed and another record removed after the
// write: two warnings and one error, two failures counted.
void expect_mismatch_and_missing(const std::vector<RecordPtr>& sources, const std::vector<projects::ValidationResult>& r,
                                 bool logged_summary) {
  // The warnings follow the order of the field mappings, name before city. Failures are counted
  // per record and not per field: record 1 with two differing fields counts once and the missing
  // record 2 once, which gives 2 out of 3.
  EXPECT_EQ(sources[0]->record_report().warnings,
            (std::vector<std::string>{"Sampling validation mismatch for field 'name': sent 'Ann' but retrieved 'Anna'",
                                      "Sampling validation mismatch for field 'city': sent 'Oslo' but retrieved 'Bergen'"}));
  // A differing field only warns and leaves the source record's status alone. A record that cannot
  // be found is set to ERROR, as the next line expects.
  EXPECT_NE(sources[0]->record_report().status, RecordStatus::ERROR);
  EXPECT_EQ(sources[1]->record_report().status, RecordStatus::ERROR);
  EXPECT_EQ(sources[1]->record_report().errors,
            (std::vector<std::string>{"Sampling validation failed: Record with ID '2' not found in target after migration"}));
  EXPECT_TRUE(sources[2]->record_report().warnings.empty());
  EXPECT_TRUE(sources[2]->record_report().errors.empty());
  // The target records' own reports are left as the write set them.
  EXPECT_TRUE(sources[1]->target_record()->record_report().errors.empty());
  // This is a free function without access to the fixture's log helpers, so the caller looks up
  // the summary line and passes in the outcome.
  EXPECT_TRUE(logged_summary);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].type, ValidationResultType::Warning);
  EXPECT_EQ(r[0].message, "Completed with 2 failure(s) out of 3 sampled records");
}

TEST_F(SamplingCheck, MismatchesAndMissingOnSqlite) {
  auto c = sqlite_connection("Lite", "mismatch.db");
  sql(*c, {"CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT, city TEXT)"});
  auto s = step(*c, "people");
  const auto table = fetched(*c, "people");
  const auto targets = write(*c, table, kThree);
  // Tests that merely read back do without a commit. Here the upserted rows are made permanent
  // before separate statements change them.
  c->commit();
  // One sample covers all three outcomes: row 1 differs in two fields, row 2 is gone and row 3 is
  // untouched.
  sql(*c, {"UPDATE people SET name = 'Anna', city = 'Bergen' WHERE id = 1", "DELETE FROM people WHERE id = 2"});
  check(*s, targets);
  expect_mismatch_and_missing(sources, results(*s),
                              logged("Sampling validation completed with 2 failure(s) out of 3 sampled record(s).",
                                     LogLevel::WARNING));
  EXPECT_TRUE(logged("Sampling validation failed: Record with ID '2' not found in target after migration",
                     LogLevel::ERROR));
  EXPECT_TRUE(logged("Sampling validation mismatch for field 'city': sent 'Oslo' but retrieved 'Bergen'",
                     LogLevel::WARNING));
}

TEST_F(SamplingCheck, MismatchesAndMissingOnPostgres) {
  // The macro introduces `address`, which the next line hands to the connection.
  VX_REQUIRE_SERVICE("VX_TEST_PG", address);
  auto c = postgres(address);
  // A server keeps its tables between runs, so what an earlier run left under this name is dropped
  // before the table is created again.
  sql(*c, {"DROP TABLE IF EXISTS vx_sampling_people",
           "CREATE TABLE vx_sampling_people (id INTEGER PRIMARY KEY, name TEXT, city TEXT)"});
  auto s = step(*c, "vx_sampling_people");
  const auto table = fetched(*c, "vx_sampling_people");
  const auto targets = write(*c, table, kThree);
  c->commit();
  sql(*c, {"UPDATE vx_sampling_people SET name = 'Anna', city = 'Bergen' WHERE id = 1",
           "DELETE FROM vx_sampling_people WHERE id = 2"});
  check(*s, targets);
  expect_mismatch_and_missing(sources, results(*s),
                              logged("Sampling validation completed with 2 failure(s) out of 3 sampled record(s).",
                                     LogLevel::WARNING));
}

TEST_F(SamplingCheck, MismatchesAndMissingInCsvFolder) {
  auto c = csv_connection("Files", "csv");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // connection reads it. The header alone gives the table its three fields and no rows.
  std::ofstream(dir.path() / "csv" / "people.csv") << "id,name,city\n";
  auto s = step(*c, "people");
  const auto table = fetched(*c, "people");
  // A CSV header does not say which column is the key, so it is set by hand. Without it the check
  // ends with the "no primary key field" error tested further down.
  table->primary_key_field_name = "id";
  const auto targets = write(*c, table, kThreeTexts);
  // Replaces the whole file behind the connection's back: row 1 changed, row 2 left out, row 3 as
  // it was sent.
  std::ofstream(dir.path() / "csv" / "people.csv", std::ios::trunc) << "id,name,city\n1,Anna,Bergen\n3,Cy,Lima\n";
  // Drops what the connection remembers of the file, so that the read-back sees the rewritten rows
  // and not the ones it wrote itself.
  c->clear_record_caches();
  check(*s, targets);
  expect_mismatch_and_missing(sources, results(*s),
                              logged("Sampling validation completed with 2 failure(s) out of 3 sampled record(s).",
                                     LogLevel::WARNING));
}

// The key the write reported is the one looked up, whatever the record's
// data holds under the key field afterwards (a post-insert script may have
// changed it).
TEST_F(SamplingCheck, TheKeyTheWriteReportedIsLookedUp) {
  auto c = sqlite_connection("Lite", "reported.db");
  sql(*c, {"CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT, city TEXT)"});
  auto s = step(*c, "people");
  const auto table = fetched(*c, "people");
  const auto targets = write(*c, table, kThree);
  // After the write the data of record 1 claims key 99 and that of record 2 holds no key, while
  // the reported keys are still 1 and 2. A lookup through the data would miss both records and
  // leave errors on their sources.
  targets[0]->data().set("id", Value(std::int64_t{99}));
  targets[1]->data().set("id", Value());
  check(*s, targets);
  for (const auto& src : sources) EXPECT_TRUE(src->record_report().errors.empty());
  const auto r = results(*s);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].type, ValidationResultType::Success) << r[0].message;
}

// Ten written records at 5 %: one is sampled. With every row gone from the
// target, exactly one source record is failed.
TEST_F(SamplingCheck, SampleSizeFollowsThePercentage) {
  struct Case {
    std::size_t written;
    std::int64_t percentage;
    std::size_t sampled;
  };
  // The share is rounded down, but at least one record is taken: 10 at 5 % is 0.5 and gives 1, 39
  // at 5 % is 1.95 and gives 1, 40 at 5 % is exactly 2. At 100 % all 7 are taken, and 50 % of 4
  // gives 2.
  for (const auto& k : std::vector<Case>{{10, 5, 1}, {39, 5, 1}, {40, 5, 2}, {7, 100, 7}, {4, 50, 2}}) {
    SCOPED_TRACE(std::to_string(k.written) + " at " + std::to_string(k.percentage));
    // The fixture lives through all rounds of this loop. Records left from the previous round
    // would otherwise be counted as failures of this one.
    sources.clear();
    // The file name carries both numbers of the case, so each round works on a database of its
    // own.
    const std::string file = "size_" + std::to_string(k.written) + "_" + std::to_string(k.percentage) + ".db";
    auto c = sqlite_connection("Lite", file);
    sql(*c, {"CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT, city TEXT)"});
    auto s = step(*c, "people", k.percentage);
    const auto table = fetched(*c, "people");
    std::vector<Row> rows;
    for (std::size_t i = 1; i <= k.written; ++i) rows.push_back({Value(static_cast<std::int64_t>(i)), Value("n"), Value("c")});
    const auto targets = write(*c, table, rows);
    c->commit();
    // With the target empty, every sampled record fails. The number of failed sources then equals
    // the sample size, whichever records the check happened to pick.
    sql(*c, {"DELETE FROM people"});
    check(*s, targets);
    EXPECT_TRUE(logged("Validating " + std::to_string(k.sampled) + " of " + std::to_string(k.written) + " records (" +
                       std::to_string(k.percentage) + "% sample)..."));
    std::size_t failed = 0;
    for (const auto& src : sources) failed += src->record_report().status == RecordStatus::ERROR ? 1 : 0;
    EXPECT_EQ(failed, k.sampled);
    const auto r = results(*s);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].message, "Completed with " + std::to_string(k.sampled) + " failure(s) out of " +
                                std::to_string(k.sampled) + " sampled records");
  }
}

TEST_F(SamplingCheck, OnlyWrittenRecordsAreSampled) {
  auto c = sqlite_connection("Lite", "written.db");
  sql(*c, {"CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT, city TEXT)"});
  auto s = step(*c, "people");
  const auto table = fetched(*c, "people");
  auto targets = write(*c, table, kThree);
  // Records 1 and 2 were written but are now reported as skipped and failed, and their rows are
  // deleted below. If either were still sampled, the check would report it missing and the result
  // would not be a success.
  targets[0]->record_report().skipped(std::nullopt, true);
  targets[1]->record_report().error("write failed");
  c->commit();
  sql(*c, {"DELETE FROM people WHERE id IN (1, 2)"});
  check(*s, targets);
  // The total counts the records that qualify, so the line says "1 of 1" and not "1 of 3".
  EXPECT_TRUE(logged("Validating 1 of 1 records (100% sample)..."));
  EXPECT_EQ(results(*s).at(0).type, ValidationResultType::Success);

  // Nothing written: the opening lines, then the debug line, no result.
  for (auto& t : targets) t->record_report().skipped(std::nullopt, true);
  check(*s, targets);
  EXPECT_TRUE(logged("No successful records to validate via sampling.", LogLevel::DEBUG));
  // The one result is that of the first check. The second call, with nothing to sample, added
  // none.
  EXPECT_EQ(results(*s).size(), 1u);
}

// Settings that switch the check off, and a target that cannot be queried:
// no line, no activity message, no result.
class NoQueryTable final : public InMemoryTable {
 public:
  using InMemoryTable::InMemoryTable;
  // Withdraws the query action, which is how the step learns that this table cannot be read back.
  [[nodiscard]] SupportedTableActions supported_actions() const override {
    SupportedTableActions a;
    a.query = false;
    return a;
  }
};

TEST_F(SamplingCheck, SwitchedOffWritesNothing) {
  auto warehouse = memory_connection("Warehouse");
  auto people = warehouse->add_table("people", {"id", "name", "city"}, "id");
  auto unqueryable = std::make_shared<NoQueryTable>("closed");
  // Assigns just the Table part, giving the closed table the fields and key of "people". The
  // object remains a NoQueryTable, so its override still applies.
  static_cast<Table&>(*unqueryable) = static_cast<const Table&>(*people);
  // The assignment above also copied the name "people", so the table's own name has to be set
  // again.
  unqueryable->name = "closed";
  // The table list is taken as a local value, so adding to it changes nothing in the connection
  // until set_tables hands it back.
  auto tables = warehouse->tables().value();
  tables.emplace_back("closed", unqueryable);
  warehouse->set_tables(tables);

  struct Case {
    const char* what;
    std::string table;
    std::function<void(projects::MigrateRecordsOptions&)> change;
  };
  // Each step starts with the check on at 100 %, and each row takes away one condition. A check
  // that still writes something therefore points at that single condition.
  const std::vector<Case> cases = {
      {"no settings", "people", [](auto& o) { o.validation_settings.reset(); }},
      {"check off", "people", [](auto& o) { o.validation_settings->enable_sampling_check = false; }},
      {"zero percent", "people", [](auto& o) { o.validation_settings->sampling_percentage = 0; }},
      {"table cannot be queried", "closed", [](auto&) {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto s = step(*warehouse, k.table);
    k.change(s->options);
    auto tgt = warehouse->put(people, {{"id", Value(std::int64_t{1})}, {"name", Value("Ann")}});
    // Marks the record as written, so it would qualify for the sample. An empty result then cannot
    // be put down to there being nothing to check.
    tgt->record_report().created();
    check(*s, {tgt});
    EXPECT_TRUE(log_messages(LogLevel::DEBUG).empty());
    // An active check sets its message at the start, so an empty one shows that the check returned
    // before doing anything.
    EXPECT_EQ(record_of(*s)->activity_message(), "");
    EXPECT_TRUE(results(*s).empty());
  }
}

// Records without the key the write reports: none at all gives the warning
// and no read-back; one among others is not found under None.
TEST_F(SamplingCheck, RecordsWithoutKeys) {
  auto c = sqlite_connection("Lite", "nokeys.db");
  sql(*c, {"CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT, city TEXT)"});
  auto s = step(*c, "people");
  const auto table = fetched(*c, "people");
  // Builds a record that claims to be created but reports no key, as from a target that does not
  // return one. It is not written anywhere, and its source is added to the list so that errors on
  // it can be read.
  const auto keyless = [&](const std::string& name) {
    RecordInit init;
    init.table = table;
    init.data.set("name", Value(name));
    auto t = Record::make(std::move(init));
    auto src = shop->put(contacts, {{"Name", Value(name)}});
    src->set_target_record(t);
    sources.push_back(src);
    t->record_report().created();
    return t;
  };
  check(*s, {keyless("Ann"), keyless("Bo")});
  EXPECT_TRUE(logged("No target record IDs available for sampling validation. This may be due to the target adaptor "
                     "not returning IDs after insert/update.",
                     LogLevel::WARNING));
  EXPECT_TRUE(results(*s).empty());
  EXPECT_FALSE(logged_containing("Sampling validation", LogLevel::INFO));

  // Cleared so that write() fills position 0 and the keyless record takes position 1, which the
  // assertions below rely on.
  sources.clear();
  auto written = write(*c, table, {kThree[0]});
  // With one key available the check no longer gives up early. The keyless record stays in the
  // sample and is reported missing under the text 'None'.
  written.push_back(keyless("Cy"));
  check(*s, written);
  EXPECT_EQ(sources[1]->record_report().status, RecordStatus::ERROR);
  EXPECT_EQ(sources[1]->record_report().errors,
            (std::vector<std::string>{"Sampling validation failed: Record with ID 'None' not found in target after migration"}));
  // Position 0 is right although this is the second check: the first one ended with the warning
  // and added no result.
  EXPECT_EQ(results(*s).at(0).message, "Completed with 1 failure(s) out of 2 sampled records");
}

// A key written as the number 5 that the target hands back as the text "5"
// is not the same key.
TEST_F(SamplingCheck, NumberKeyReadBackAsTextIsNotFound) {
  auto c = sqlite_connection("Lite", "textkey.db");
  sql(*c, {"CREATE TABLE people (id TEXT PRIMARY KEY, name TEXT, city TEXT)",
           "INSERT INTO people VALUES ('5', 'Ann', 'Oslo')"});
  auto s = step(*c, "people");
  const auto table = fetched(*c, "people");
  RecordInit init;
  init.table = table;
  init.data.set("name", Value("Ann"));
  init.data.set("city", Value("Oslo"));
  auto tgt = Record::make(std::move(init));
  auto src = shop->put(contacts, {{"Id", Value(std::int64_t{5})}});
  src->set_target_record(tgt);
  // The reported key is set by hand as an integer, while the TEXT column returns '5'. The row's
  // name and city equal what was sent, so the differing key type alone causes the failure. Field
  // values are compared more loosely, where 1 matches '1'.
  tgt->set_primary_key_value(Value(std::int64_t{5}));
  tgt->record_report().created();
  check(*s, {tgt});
  EXPECT_EQ(src->record_report().errors,
            (std::vector<std::string>{"Sampling validation failed: Record with ID '5' not found in target after migration"}));
}

// Mappings excluded from sampling and fields the target table lacks never
// warn; null and empty text meet only with the equivalence on.
TEST_F(SamplingCheck, ExclusionsAndNullAsEmptyInCsvFolder) {
  auto c = csv_connection("Files", "csv");
  std::ofstream(dir.path() / "csv" / "people.csv") << "id,name,city\n";
  // The extra mapping begins with the comma that step() needs. Its target field "ghost" is not in
  // the CSV header, so the table has no such field.
  auto s = step(*c, "people", 100,
                R"(, "ghost": {"type_name": "Formula", "target_field": "ghost", "expression": "'x'"})");
  // Mappings keep the order of the JSON, so index 1 is "city", after "name" and before "ghost".
  s->field_mappings[1].second->exclude_from_sampling = true;  // city
  const auto table = fetched(*c, "people");
  table->primary_key_field_name = "id";
  const auto targets = write(*c, table, {{Value("1"), Value(), Value("Oslo")}});
  targets[0]->data().set("ghost", Value("sent only"));
  // The empty name comes back as empty text where null was sent, and the city differs from the one
  // sent. With city excluded, name is the one field left that could warn.
  std::ofstream(dir.path() / "csv" / "people.csv", std::ios::trunc) << "id,name,city\n1,,Bergen\n";
  c->clear_record_caches();

  check(*s, targets);
  EXPECT_TRUE(sources[0]->record_report().warnings.empty());
  EXPECT_EQ(results(*s).at(0).type, ValidationResultType::Success);
  EXPECT_TRUE(logged("Sampling: field 'name' \xE2\x80\x94 null/empty equivalence matched (sent=None, retrieved='')",
                     LogLevel::DEBUG));

  // The setting is read at each check, so the same step and the same file now give a mismatch:
  // null and empty text no longer count as equal. City and ghost still raise no warning.
  s->options.validation_settings->treat_null_as_empty = false;
  check(*s, targets);
  EXPECT_EQ(sources[0]->record_report().warnings,
            (std::vector<std::string>{"Sampling validation mismatch for field 'name': sent 'None' but retrieved ''"}));
  EXPECT_EQ(results(*s).at(1).type, ValidationResultType::Warning);
}

// A key read back twice: the later record is the one compared.
TEST_F(SamplingCheck, LaterOfTwoRecordsWithOneKeyIsCompared) {
  auto c = csv_connection("Files", "csv");
  std::ofstream(dir.path() / "csv" / "people.csv") << "id,name,city\n";
  auto s = step(*c, "people");
  const auto table = fetched(*c, "people");
  table->primary_key_field_name = "id";
  const auto targets = write(*c, table, {{Value("1"), Value("Bo"), Value("Rome")}});
  // Both rows carry key 1. The first differs from the sent record in both fields and the second
  // equals it, so comparing the first would leave two warnings.
  std::ofstream(dir.path() / "csv" / "people.csv", std::ios::trunc) << "id,name,city\n1,Ann,Oslo\n1,Bo,Rome\n";
  c->clear_record_caches();
  check(*s, targets);
  EXPECT_TRUE(sources[0]->record_report().warnings.empty());
  EXPECT_EQ(results(*s).at(0).type, ValidationResultType::Success);
}

// A failing read-back, or a stop noticed by it, ends only the check: the
// error line, no result, and the caller carries on.
TEST_F(SamplingCheck, FailingReadBackEndsOnlyTheCheck) {
  auto c = sqlite_connection("Lite", "failing.db");
  sql(*c, {"CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT, city TEXT)"});
  auto s = step(*c, "people");
  const auto table = fetched(*c, "people");
  const auto targets = write(*c, table, kThree);
  c->commit();
  // The written rows were committed and then their table removed, which makes the read-back query
  // itself fail.
  sql(*c, {"DROP TABLE people"});
  ASSERT_NO_THROW(check(*s, targets));
  EXPECT_TRUE(logged_containing("Error during sampling validation: ", LogLevel::ERROR));
  EXPECT_TRUE(results(*s).empty());
  // A failed query says nothing about individual records, so none of the sources is blamed for it.
  for (const auto& src : sources) EXPECT_TRUE(src->record_report().errors.empty());
}

// A target table without a key field cannot name the records in a query:
// the check reports it as its own failure and the chunk goes on.
TEST_F(SamplingCheck, ATargetWithoutAKeyFieldEndsOnlyTheCheck) {
  auto c = csv_connection("Files", "csv");
  std::ofstream(dir.path() / "csv" / "people.csv") << "id,name,city\n1,Ann,Oslo\n";
  auto s = step(*c, "people");
  const auto table = fetched(*c, "people");
  // States what the test depends on: fetching a CSV table leaves its key field unset. Were one
  // set, the refusal below would not be reached.
  ASSERT_FALSE(table->primary_key_field_name.has_value());
  RecordInit init;
  init.table = table;
  init.data.set("name", Value("Ann"));
  auto tgt = Record::make(std::move(init));
  auto src = shop->put(contacts, {{"Name", Value("Ann")}});
  src->set_target_record(tgt);
  // As a connection that reports the key of what it wrote.
  tgt->set_primary_key_value(Value("1"));
  tgt->record_report().created();
  ASSERT_NO_THROW(check(*s, {tgt}));
  EXPECT_TRUE(logged("Error during sampling validation: Target table 'people' has no primary key field.",
                     LogLevel::ERROR));
  EXPECT_TRUE(results(*s).empty());
  EXPECT_TRUE(src->record_report().errors.empty());
}

TEST_F(SamplingCheck, StopDuringReadBackEndsOnlyTheCheck) {
  auto c = sqlite_connection("Lite", "stopped.db");
  sql(*c, {"CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT, city TEXT)"});
  auto s = step(*c, "people");
  const auto table = fetched(*c, "people");
  const auto targets = write(*c, table, kThree);
  // Raised after the write, so the stop is first noticed during the read-back. The check logs it
  // like any other error and does not let the cancellation out.
  run->set_stop_flag();
  ASSERT_NO_THROW(check(*s, targets));
  EXPECT_TRUE(logged("Error during sampling validation: Execution stopped by user.", LogLevel::ERROR));
  EXPECT_TRUE(results(*s).empty());
  // The stop still stands for the run's next check.
  EXPECT_THROW(run->stop_check(), ExecutionCancelled);
}

// The check in a whole run, CSV into SQLite in three chunks: a trigger in
// the target changes every name after the insert, so each chunk's sample
// finds its records differing; the warnings reach the report rows and each
// chunk appends its own result.
TEST_F(SamplingCheck, EachChunkOfARunIsCheckedAndWarningsReachTheReport) {
  auto files = csv_connection("Files", "csv");
  std::ofstream(dir.path() / "csv" / "people.csv") << "id,name\n1,Ann\n2,Bo\n3,Cy\n4,Di\n5,Ed\n6,Flo\n";
  auto c = sqlite_connection("Lite", "run.db");
  // The trigger appends '!' to each inserted name, so the stored 'Ann!' differs from the sent
  // 'Ann' without any step between write and check.
  sql(*c, {"CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT)",
           "CREATE TRIGGER shout AFTER INSERT ON people BEGIN UPDATE people SET name = name || '!' WHERE id = NEW.id; END"});
  // The step is written out here because step() reads from the in-memory shop. Six rows read two
  // at a time make three chunks, and at 100 % each chunk checks both of its records.
  auto s = add_step<MigrateRecords>(
      R"({"type_name": "Migrate Records", "identifier": "Copy", "source_connection_id": ")" + files->id +
      R"(", "source_table_name": "people", "target_connection_id": ")" + c->id +
      R"(", "target_table_name": "people", "field_mappings": {
          "id": {"type_name": "Simple", "target_field": "id", "simple_mapping_type": "Source Field", "source_field": "id"},
          "name": {"type_name": "Simple", "target_field": "name", "simple_mapping_type": "Source Field", "source_field": "name"}},
          "options": {"key_mapping": ["id"], "override_retrieve_size": true, "retrieve_size": 2,
                      "validation_settings": {"enable_sampling_check": true, "sampling_percentage": 100}}})");
  // The step is validated before it is run, and the test stops here if it is not valid, so a
  // set-up mistake does not pass for a sampling failure.
  s->validate();
  ASSERT_TRUE(s->valid);
  (void)s->execute(*run, nullptr);
  const auto step_record = record_of(*s);
  ASSERT_EQ(step_record->error_message(), std::nullopt);

  const auto r = results(*s);
  ASSERT_EQ(r.size(), 3u);
  for (const auto& each : r) {
    EXPECT_EQ(each.title, std::optional<std::string>("Sampling Validation"));
    EXPECT_EQ(each.type, ValidationResultType::Warning);
    EXPECT_EQ(each.message, "Completed with 2 failure(s) out of 2 sampled records");
  }
  const auto report = step_record->report();
  // Differing names only warn, so all six records still count as created.
  EXPECT_EQ(report->created, 6);
  // The single rows are loaded back from the report's CSV before they are looked at, so the
  // warning is shown to have reached the stored report and not just the record in memory.
  report->load_report_from_csv();
  ASSERT_EQ(report->record_reports->size(), 6u);
  const auto& first = report->record_reports->at(0);
  EXPECT_EQ(first.status, RecordStatus::CREATED);
  EXPECT_EQ(first.warning_message,
            std::optional<std::string>("Sampling validation mismatch for field 'name': sent 'Ann' but retrieved 'Ann!'"));
}

}  // namespace
}  // namespace vx::test
