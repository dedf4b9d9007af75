// Migrate Records runs against real systems: a CSV folder into SQLite and
// into PostgreSQL, PostgreSQL into MariaDB. Totals, summaries, the count
// check and output variables; one bad record among a thousand isolated
// while the others are copied in bulk; stops between chunks and inside one;
// a commit that fails at the end of a chunk; and the same table, report and
// log whether the next chunk is built ahead or not.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../data_step_support.hpp"
#include "backend/core/pytext.hpp"
#include "backend/filter/query.hpp"
#include "backend/projects/steps/migrate_records/look_ahead.hpp"
#include "backend/projects/steps/migrate_records/migrate_records.hpp"
#include "backend/projects/table_correlation/table_correlation.hpp"
#include "settings/settings.hpp"
#include "support/process_state.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

using adaptors::database::DatabaseConnection;
using projects::MigrateRecords;

// A database connection that lets a test act after each of its inserts.
class HookedDatabase final : public DatabaseConnection {
 public:
  std::function<void(int)> after_insert;  // the call's number, from 1
  int inserts = 0;
  void insert(const std::shared_ptr<Table>& table, const adaptors::RecordList& records,
              std::optional<std::int64_t> batch_size = std::nullopt,
              const adaptors::OperationOptions& options = {}) override {
    DatabaseConnection::insert(table, records, batch_size, options);
    if (after_insert) after_insert(++inserts);
  }
  int inserts_prepared_beside = 0;
  void prepare_insert_beside(const std::shared_ptr<Table>& table, const adaptors::RecordList& records) override {
    ++inserts_prepared_beside;
    DatabaseConnection::prepare_insert_beside(table, records);
  }
  // New keys written without a read first are an insert too.
  bool insert_new_keys(const std::shared_ptr<Table>& table, const adaptors::RecordList& records,
                       const adaptors::OperationOptions& options) override {
    const bool written = DatabaseConnection::insert_new_keys(table, records, options);
    if (written && after_insert) after_insert(++inserts);
    return written;
  }
};

// Sets the run's stop flag while it builds the record with id `at`.
class StoppingMapping final : public projects::FieldMapping {
 public:
  StoppingMapping(projects::Execution* run, std::int64_t at) : run_(run), at_(at) { target_field = "name"; }
  std::string_view type_name() const override { return "Simple"; }
  projects::FieldMappingResponses apply(const std::vector<RecordPtr>& records,
                                        const projects::ApplyContext&) const override {
    projects::FieldMappingResponses out;
    for (const auto& r : records) {
      if (py_str(r->data().at("id")) == std::to_string(at_)) run_->set_stop_flag();
      auto response = std::make_shared<projects::FieldMappingResponse>();
      response->value = r->data().at("name");
      out.push_back(response);
    }
    return out;
  }
  bool mapping_variable_is_used(std::string_view) const override { return false; }
  projects::VariableSet uses_variables(const projects::MappingOwner&) const override { return {}; }
  projects::SourceFieldSet uses_source_fields(const projects::MappingOwner&) const override { return {"name"}; }
  std::string to_string() const override { return "Stopping"; }

 private:
  projects::Execution* run_;
  std::int64_t at_;
};

struct LookAhead {
  explicit LookAhead(bool on) { projects::set_look_ahead_enabled(on); }
  ~LookAhead() { projects::set_look_ahead_enabled(true); }
};

std::string simple(const std::string& field) {
  return "\"" + field + R"(": {"type_name": "Simple", "target_field": ")" + field + R"(", "simple_mapping_type": "Source Field", "source_field": ")" +
         field + "\"}";
}

const char* kChunks = R"({"override_retrieve_size": true, "retrieve_size": 300, "validation_settings": {"enable_count_check": true}})";

class MigrateDatabases : public DataStepTest {
 protected:
  // contacts.csv: id, name (quotes, commas, non-ASCII), email, amount. The
  // record with id `long_email` gets an e-mail of 30 characters.
  std::shared_ptr<adaptors::csv::CSVConnection> csv_contacts(int n, int long_email = 0,
                                                             const std::string& file = "contacts") {
    auto c = files ? files : (files = csv_connection("Files", "csv"));
    std::ofstream out(dir.path() / "csv" / (file + ".csv"));
    out << "id,name,email,amount\n";
    for (int i = 1; i <= n; ++i) {
      const std::string email = i == long_email ? std::string(24, 'x') + "@x.org" : "p" + std::to_string(i) + "@x.org";
      out << i << ",\"Zoë \"\"" << i << "\"\", Jr\"," << email << "," << i << ".25\n";
    }
    return c;
  }

  std::shared_ptr<MigrateRecords> step(const adaptors::Connection& from, const std::string& from_table,
                                       const adaptors::Connection& to, const std::string& to_table,
                                       const std::string& options = kChunks) {
    auto s = add_step<MigrateRecords>(
        R"({"type_name": "Migrate Records", "identifier": "Copy", "source_connection_id": ")" + from.id +
        R"(", "source_table_name": ")" + from_table + R"(", "target_connection_id": ")" + to.id +
        R"(", "target_table_name": ")" + to_table + R"(", "field_mappings": {)" + simple("id") + ", " +
        simple("name") + ", " + simple("email") + ", " + simple("amount") + R"(}, "options": )" + options + "}");
    s->validate();
    EXPECT_TRUE(s->valid);
    s->output_variables = {typed_variable("ids", "list", Value(), "__target_ids__")};
    return s;
  }

  std::shared_ptr<HookedDatabase> hooked_database(const std::string& name, const std::string& db_type,
                                                  const std::string& address) {
    ValueMap details;
    details.set(Value("connection_string"), Value(address));
    return hooked_database(name, db_type, details);
  }
  std::shared_ptr<HookedDatabase> hooked_database(const std::string& name, const std::string& db_type,
                                                  const ValueMap& connection_details) {
    auto c = std::make_shared<HookedDatabase>();
    ValueMap fields;
    fields.set(Value("name"), Value(name));
    fields.set(Value("adaptor_id"), Value(db_adaptor->id));
    fields.set(Value("max_threads"), Value(std::int64_t{2}));
    fields.set(Value("metadata_cache_enabled"), Value(false));
    Value details = Value::map();
    details.as_map() = connection_details;
    fields.set(Value("connection_details"), details);
    fields.set(Value("db_type"), Value(db_type));
    c->init(fields);
    adaptors::CONNECTIONS.append(c);
    database_connections.push_back(c);
    c->enter();
    return c;
  }

  static std::vector<std::string> rows_of(DatabaseConnection& c, const std::string& select) {
    auto lease = c.engine()->connect();
    std::vector<std::string> out;
    for (const auto& row : lease->query(select).rows) {
      std::string line;
      for (const auto& v : row) line += py_str(v) + "|";
      out.push_back(line);
    }
    if (lease->in_transaction()) lease->commit();
    return out;
  }
  static std::int64_t count_of(DatabaseConnection& c, const std::string& table) {
    return std::stoll(rows_of(c, "SELECT count(*) FROM " + table).at(0).substr(0, std::string::npos));
  }

  // What a finished run leaves: its report rows and its log (the target
  // table's name replaced), with the step's checks.
  struct Outcome {
    std::vector<std::string> rows, log;
  };
  Outcome outcome(const MigrateRecords& s, const std::string& table) {
    Outcome out;
    const auto r = record_of(s)->report();
    r->load_report_from_csv();
    for (const auto& row : *r->record_reports) {
      out.rows.push_back(row.source_id.value_or("") + "|" + row.target_id.value_or("") + "|" +
                         std::string(to_string(*row.status)) + "|" + row.error_message.value_or(""));
    }
    for (auto m : log_messages(LogLevel::DEBUG)) {
      // A later step also sees an earlier one's output variables.
      if (m.starts_with("Variables: ")) continue;
      for (std::size_t at = m.find(table); at != std::string::npos; at = m.find(table, at + 1)) {
        m.replace(at, table.size(), "<table>");
      }
      out.log.push_back(m);
    }
    return out;
  }

  // Runs `make`'s step into "<base>_one" without and into "<base>_ahead"
  // with the look-ahead, checks both against `expect` and each other.
  // `set_to_none`: the records created with a value written as null.
  void both_ways(const std::function<std::shared_ptr<MigrateRecords>(const std::string&)>& make,
                 DatabaseConnection& target, const std::string& base, std::int64_t created, std::int64_t errors,
                 std::int64_t set_to_none = 0) {
    std::vector<Outcome> outcomes;
    std::vector<std::vector<std::string>> tables;
    for (const bool ahead : {false, true}) {
      SCOPED_TRACE(ahead ? "look-ahead" : "one at a time");
      const LookAhead switch_(ahead);
      const std::string table = base + (ahead ? "_ahead" : "_one");
      const auto s = make(table);
      EXPECT_EQ(projects::look_ahead_allowed(*s), ahead);
      run->settings()->log_level = LogLevel::DEBUG;
      const ValueMap result = s->execute(*run, nullptr);
      const auto rec = record_of(*s);
      ASSERT_EQ(rec->error_message(), std::nullopt);
      const auto r = rec->report();
      EXPECT_EQ(r->created, created);
      EXPECT_EQ(r->errors, errors);
      EXPECT_EQ(r->warnings, set_to_none);
      EXPECT_EQ(count_of(target, table), created);
      EXPECT_EQ(result.find("ids")->as_list().items.size(), static_cast<std::size_t>(created));
      const auto results = rec->validation_results();
      ASSERT_EQ(results.size(), 1U);
      EXPECT_EQ(results[0].title, "Record Count Validation");
      EXPECT_EQ(results[0].message, "Passed: " + std::to_string(created) + " records created as expected");
      // The log file writes a line break as "\n".
      EXPECT_TRUE(logged("Migrated records from " + s->source_connection()->name + " - " + s->source_table()->name +
                         " to " + target.name + " - " + table + ":\\n    Created: " + std::to_string(created) +
                         ",\\n    Updated: 0,\\n    Skipped: 0,\\n    Errors: " + std::to_string(errors) +
                         (set_to_none > 0
                              ? "\\n    Records with values set to None: " + std::to_string(set_to_none)
                              : std::string())));
      outcomes.push_back(outcome(*s, table));
      tables.push_back(rows_of(target, "SELECT id, name, email, amount FROM " + table + " ORDER BY id"));
    }
    ASSERT_EQ(outcomes.size(), 2U);
    EXPECT_EQ(tables[0], tables[1]);
    EXPECT_EQ(outcomes[0].rows, outcomes[1].rows);
    EXPECT_EQ(outcomes[0].log, outcomes[1].log);
  }
  // A stop after the second chunk ends the run normally with two chunks;
  // a stop while the third chunk is built marks its records and fails the
  // step, the two chunks before staying written. Into "<base>_between" and
  // "<base>_inside".
  void stops(const adaptors::Connection& from, const std::string& from_table, HookedDatabase& to,
             const std::string& base) {
    {
      const std::string table = base + "_between";
      const auto s = step(from, from_table, to, table);
      to.inserts = 0;
      to.after_insert = [this](int call) {
        if (call == 2) run->set_stop_flag();
      };
      const ValueMap result = s->execute(*run, nullptr);
      to.after_insert = nullptr;
      EXPECT_EQ(record_of(*s)->error_message(), std::nullopt);
      EXPECT_TRUE(logged("Execution stopped by user after chunk completed."));
      EXPECT_EQ(record_of(*s)->report()->created, 600);
      EXPECT_EQ(count_of(to, table), 600);
      EXPECT_EQ(result.find("ids")->as_list().items.size(), 600U);
    }
    {
      const LookAhead off(false);
      const std::string table = base + "_inside";
      const auto s = step(from, from_table, to, table);
      s->field_mappings[1].second = std::make_shared<StoppingMapping>(run.get(), 700);
      s->model_post_init();
      EXPECT_TRUE(s->execute(*run, nullptr).empty());
      EXPECT_EQ(record_of(*s)->error_message(), "Error migrating records: Execution stopped by user.");
      EXPECT_TRUE(logged("Execution cancelled - stopping migrate records step."));
      const auto r = record_of(*s)->report();
      EXPECT_EQ(r->created, 600);
      EXPECT_EQ(r->errors, 300);
      EXPECT_EQ(count_of(to, table), 600);
      r->load_report_from_csv();
      ASSERT_EQ(r->record_reports->size(), 900U);
      EXPECT_EQ(r->record_reports->back().error_message, "Execution cancelled and record not processed.");
    }
  }

  std::shared_ptr<adaptors::csv::CSVConnection> files;
};

TEST_F(MigrateDatabases, CsvIntoSqlite) {
  csv_contacts(1000);
  ValueMap details;
  details.set(Value("file_path"), Value((dir.path() / "lite.db").string()));
  auto lite = hooked_database("Lite", "SQLITE", details);
  for (const char* t : {"people_one", "people_ahead", "people_between", "people_inside"}) {
    sql(*lite, {std::string("CREATE TABLE ") + t + " (id INTEGER PRIMARY KEY, name TEXT, email TEXT, amount REAL)"});
  }
  both_ways([&](const std::string& table) { return step(*files, "contacts", *lite, table); }, *lite, "people", 1000,
            0);
  EXPECT_EQ(rows_of(*lite, "SELECT id, name, email, amount FROM people_one WHERE id = 7").at(0),
            "7|Zoë \"7\", Jr|p7@x.org|7.25|");
  stops(*files, "contacts", *lite, "people");
}

// A file larger than the row cache is parsed ahead on a thread of its own:
// runs stopped between chunks and inside one (the file then read only in
// part) leave neither that thread nor the file open behind them.
TEST_F(MigrateDatabases, StoppedRunsFromALargeCsvLeaveNoThreadBehind) {
  struct RowLimit {
    const Preferences saved = settings().preferences();
    RowLimit() {
      Preferences small = saved;
      small.CSV_ROW_LOAD_LIMIT = 100;
      settings().set_preferences(small);
    }
    ~RowLimit() { settings().set_preferences(saved); }
  } const row_limit;
  csv_contacts(20000);
  ValueMap details;
  details.set(Value("file_path"), Value((dir.path() / "lite.db").string()));
  auto lite = hooked_database("Lite", "SQLITE", details);
  for (const char* t : {"warm_between", "warm_inside", "people_between", "people_inside"}) {
    sql(*lite, {std::string("CREATE TABLE ") + t + " (id INTEGER PRIMARY KEY, name TEXT, email TEXT, amount REAL)"});
  }
  stops(*files, "contacts", *lite, "warm");  // whatever the runs keep for later is made here
  const auto threads = thread_ids();
  stops(*files, "contacts", *lite, "people");
  EXPECT_EQ(threads_left_since(threads), std::set<std::string>{});
  EXPECT_FALSE(holds_open(std::filesystem::canonical(dir.path() / "csv" / "contacts.csv")));
}

TEST_F(MigrateDatabases, CsvIntoPostgresIsolatesOneBadRecord) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", address);
  csv_contacts(1000, 500);
  csv_contacts(1000, 0, "clean");
  auto pg = hooked_database("PG", "POSTGRESQL", address);
  // Names of this test's own, so parallel tests on the server do not meet.
  for (const char* t : {"mr_csv_people_one", "mr_csv_people_ahead", "mr_csv_people_between", "mr_csv_people_inside"}) {
    sql(*pg, {std::string("DROP TABLE IF EXISTS ") + t,
              std::string("CREATE TABLE ") + t + " (id BIGINT PRIMARY KEY, name TEXT, email VARCHAR(20), amount NUMERIC(12,2))"});
  }
  both_ways([&](const std::string& table) { return step(*files, "contacts", *pg, table); }, *pg, "mr_csv_people", 999,
            1);
  const auto r = record_of(*project->procedures[0]->steps.back())->report();
  r->load_report_from_csv();
  int bad = 0;
  for (const auto& row : *r->record_reports) {
    if (row.status != RecordStatus::ERROR) continue;
    ++bad;
    // A CSV file has no key: the row names the target's.
    EXPECT_EQ(row.target_id, "500");
    EXPECT_NE(row.error_message.value_or("").find("value too long"), std::string::npos) << row.error_message.value_or("");
  }
  EXPECT_EQ(bad, 1);
  EXPECT_TRUE(rows_of(*pg, "SELECT id FROM mr_csv_people_one WHERE id = 500").empty());
  stops(*files, "clean", *pg, "mr_csv_people");
}

// A record the database refuses is reported in the words every kind uses
// for that kind of error, naming the column or the constraint, with the
// server's code where it gives one. The third record of contacts.csv
// breaks the target's `amount` column: a named or unnamed CHECK, a NOT
// NULL, a date-time out of the column's range.
struct RefusalCase {
  const char* name;
  const char* db_type;
  const char* env;  // the server's address; none for a SQLite file
  const char* amount;  // the target's amount column
  std::array<const char*, 3> values;  // the amount of each record; empty for none
  const char* expected;  // <table> is the target table's name
};

constexpr std::array<const char*, 3> kAmounts = {"1.25", "2.25", "3.25"};
constexpr std::array<const char*, 3> kNoThird = {"1.25", "2.25", ""};
constexpr std::array<const char*, 3> kStamps = {"2020-01-01 10:00:00", "2021-06-30 23:59:59", "2050-01-01 00:00:00"};

const RefusalCase kRefusalCases[] = {
    {"NamedCheckPostgres", "POSTGRESQL", "VX_TEST_PG", "NUMERIC(12,2), CONSTRAINT amount_ok CHECK (amount < 3)",
     kAmounts, "Check constraint 'amount_ok' violated"},
    {"NamedCheckMariaDb", "MARIADB", "VX_TEST_MARIADB", "NUMERIC(12,2), CONSTRAINT amount_ok CHECK (amount < 3)",
     kAmounts, "Check constraint 'amount_ok' violated (MariaDB 4025)"},
    {"NamedCheckSqlite", "SQLITE", nullptr, "NUMERIC(12,2), CONSTRAINT amount_ok CHECK (amount < 3)", kAmounts,
     "Check constraint 'amount_ok' violated"},
    // Unnamed: PostgreSQL names it for the table and column, MariaDB for
    // the column, SQLite gives its expression as written.
    {"UnnamedCheckPostgres", "POSTGRESQL", "VX_TEST_PG", "NUMERIC(12,2) CHECK (amount<3)", kAmounts,
     "Check constraint '<table>_amount_check' violated"},
    {"UnnamedCheckMariaDb", "MARIADB", "VX_TEST_MARIADB", "NUMERIC(12,2) CHECK (amount<3)", kAmounts,
     "Check constraint '<table>.amount' violated (MariaDB 4025)"},
    {"UnnamedCheckSqlite", "SQLITE", nullptr, "NUMERIC(12,2) CHECK (amount<3)", kAmounts,
     "Check constraint 'amount<3' violated"},
    {"UnnamedCheckSqliteSpaced", "SQLITE", nullptr, "NUMERIC(12,2) CHECK (amount < 3 AND amount > -1)", kAmounts,
     "Check constraint 'amount < 3 AND amount > -1' violated"},
    {"NotNullPostgres", "POSTGRESQL", "VX_TEST_PG", "NUMERIC(12,2) NOT NULL", kNoThird,
     "Column 'amount' cannot be NULL"},
    {"NotNullMariaDb", "MARIADB", "VX_TEST_MARIADB", "NUMERIC(12,2) NOT NULL", kNoThird,
     "Column 'amount' cannot be NULL (MariaDB 1048)"},
    {"NotNullSqlite", "SQLITE", nullptr, "NUMERIC(12,2) NOT NULL", kNoThird, "Column 'amount' cannot be NULL"},
    // A TIMESTAMP holds the years 1970 to 2038.
    {"DateTimeMariaDb", "MARIADB", "VX_TEST_MARIADB", "TIMESTAMP NULL", kStamps,
     "Invalid datetime value for column 'amount' (type: TIMESTAMP). Attempted to insert value '2050-01-01 00:00:00'. "
     "(MariaDB 1292)"},
};

class Refusals : public MigrateDatabases, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, AreWordedInTheRecordReport) {
  const RefusalCase& c = GetParam();
  csv_contacts(3);
  {
    std::ofstream out(dir.path() / "csv" / "contacts.csv");
    out << "id,name,email,amount\n";
    for (int i = 0; i < 3; ++i) out << i + 1 << ",n" << i + 1 << ",p" << i + 1 << "@x.org," << c.values[i] << "\n";
  }
  ValueMap details;
  if (c.env == nullptr) {
    details.set(Value("file_path"), Value((dir.path() / "checks.db").string()));
  } else {
    const char* address = std::getenv(c.env);
    ASSERT_NE(address, nullptr) << c.env << " is not set: start the test services";
    std::string url = address;
    if (std::string(c.db_type) == "MARIADB") url.replace(0, url.find("://"), "mariadb+asyncmy");
    details.set(Value("connection_string"), Value(url));
  }
  auto target = hooked_database("Target", c.db_type, details);
  const std::string table = "mr_refusals_" + std::to_string(::getpid());
  sql(*target, {"DROP TABLE IF EXISTS " + table,
                "CREATE TABLE " + table + " (id BIGINT PRIMARY KEY, name TEXT, email TEXT, amount " + c.amount + ")"});
  const auto s = step(*files, "contacts", *target, table);
  (void)s->execute(*run, nullptr);
  const auto r = record_of(*s)->report();
  EXPECT_EQ(r->created, 2);
  EXPECT_EQ(r->errors, 1);
  r->load_report_from_csv();
  std::vector<std::string> failed;
  for (const auto& row : *r->record_reports) {
    if (row.status == RecordStatus::ERROR) failed.push_back(row.target_id.value_or("") + ": " + row.error_message.value_or(""));
  }
  std::string expected = c.expected;
  if (const auto at = expected.find("<table>"); at != std::string::npos) expected.replace(at, 7, table);
  EXPECT_EQ(failed, std::vector<std::string>{"3: " + expected});
}

INSTANTIATE_TEST_SUITE_P(Kinds, Refusals, ::testing::ValuesIn(kRefusalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The rows of a chunk built ahead are prepared for the target while the
// chunk before is written: a value that does not cast, in a chunk prepared
// so, is warned about at its turn and written as null, as without it.
TEST_F(MigrateDatabases, CsvIntoPostgresWarnsOfAnUncastValuePreparedAhead) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", address);
  auto c = files = csv_connection("Files", "csv");
  {
    std::ofstream out(dir.path() / "csv" / "amounts.csv");
    out << "id,name,email,amount\n";
    for (int i = 1; i <= 1000; ++i) out << i << ",N" << i << ",p" << i << "@x.org," << (i == 700 ? "n/a" : std::to_string(i) + ".5") << "\n";
  }
  auto pg = hooked_database("PG", "POSTGRESQL", address);
  for (const char* t : {"mr_cast_people_one", "mr_cast_people_ahead"}) {
    sql(*pg, {std::string("DROP TABLE IF EXISTS ") + t,
              std::string("CREATE TABLE ") + t + " (id BIGINT PRIMARY KEY, name TEXT, email TEXT, amount NUMERIC(12,2))"});
  }
  both_ways([&](const std::string& table) { return step(*files, "amounts", *pg, table); }, *pg, "mr_cast_people", 1000,
            0, 1);
  EXPECT_GT(pg->inserts_prepared_beside, 0);
  EXPECT_EQ(rows_of(*pg, "SELECT id, amount FROM mr_cast_people_ahead WHERE id IN (699, 700) ORDER BY id"),
            (std::vector<std::string>{"699|699.50|", "700|None|"}));
  const auto log = log_messages(LogLevel::DEBUG);
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& m) { return m.starts_with("Could not cast value 'n/a' to type"); }),
            1);  // the log holds the last run's lines
}

// A value its column would store as another (a number of more digits
// after the point than the column keeps) fails its record before the
// write. For a chunk built ahead that check is made beside the chunk's
// preparation: the records failing it there fail at their turn, in their
// order, as without it; the others are written.
TEST_F(MigrateDatabases, CsvIntoPostgresFailsValuesItsColumnWouldRoundInChunksPreparedAhead) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", address);
  files = csv_connection("Files", "csv");
  // Chunks of 300: the first chunk, the third (two in one chunk) and the last.
  const std::map<int, std::string> rounded = {{10, "10.125"}, {700, "700.125"}, {702, "702.375"}, {950, "950.005"}};
  {
    std::ofstream out(dir.path() / "csv" / "amounts.csv");
    out << "id,name,email,amount\n";
    for (int i = 1; i <= 1000; ++i) {
      const auto it = rounded.find(i);
      out << i << ",N" << i << ",p" << i << "@x.org," << (it != rounded.end() ? it->second : std::to_string(i) + ".5")
          << "\n";
    }
  }
  auto pg = hooked_database("PG", "POSTGRESQL", address);
  for (const char* t : {"mr_round_people_one", "mr_round_people_ahead"}) {
    sql(*pg, {std::string("DROP TABLE IF EXISTS ") + t,
              std::string("CREATE TABLE ") + t + " (id BIGINT PRIMARY KEY, name TEXT, email TEXT, amount NUMERIC(12,2))"});
  }
  both_ways([&](const std::string& table) { return step(*files, "amounts", *pg, table); }, *pg, "mr_round_people", 996,
            4);
  EXPECT_GT(pg->inserts_prepared_beside, 0);
  const auto r = record_of(*project->procedures[0]->steps.back())->report();
  r->load_report_from_csv();
  std::vector<std::string> failed;
  for (const auto& row : *r->record_reports) {
    if (row.status != RecordStatus::ERROR) continue;
    const std::string message = row.error_message.value_or("");
    const std::string& id = row.target_id.value_or("");
    const auto it = rounded.find(std::stoi(id));
    ASSERT_NE(it, rounded.end()) << id << ": " << message;
    EXPECT_NE(message.find("would round the value '" + it->second + "' for column 'amount'"), std::string::npos)
        << message;
    failed.push_back(id);
  }
  EXPECT_EQ(failed, (std::vector<std::string>{"10", "700", "702", "950"}));
  EXPECT_EQ(rows_of(*pg, "SELECT id FROM mr_round_people_ahead WHERE id IN (10, 699, 700, 701, 702, 950) ORDER BY id"),
            (std::vector<std::string>{"699|", "701|"}));
}

TEST_F(MigrateDatabases, PostgresIntoMariaDB) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", pg_address);
  VX_REQUIRE_SERVICE("VX_TEST_MARIADB", maria_address);
  maria_address.replace(0, maria_address.find("://"), "mariadb+asyncmy");
  ValueMap pg_details;
  pg_details.set(Value("connection_string"), Value(pg_address));
  auto pg = database_connection("PG", "POSTGRESQL", pg_details);
  sql(*pg, {"DROP TABLE IF EXISTS mr_maria_source",
            "CREATE TABLE mr_maria_source (id BIGINT PRIMARY KEY, name TEXT, email TEXT, amount NUMERIC(12,2))",
            "INSERT INTO mr_maria_source SELECT g, 'Zoë ' || g, 'p' || g || '@x.org', g + 0.25 FROM generate_series(1, 1000) g"});
  auto maria = hooked_database("Maria", "MARIADB", maria_address);
  const auto table_sql = [](const std::string& t) {
    return std::vector<std::string>{"DROP TABLE IF EXISTS " + t,
                                    "CREATE TABLE " + t +
                                        " (id BIGINT PRIMARY KEY, name VARCHAR(100) CHARACTER SET utf8mb4, email "
                                        "VARCHAR(100), amount DECIMAL(12,2))"};
  };
  for (const char* t : {"mr_pg_people_one", "mr_pg_people_ahead", "mr_pg_between", "mr_pg_inside"}) {
    sql(*maria, table_sql(t));
  }
  both_ways([&](const std::string& table) { return step(*pg, "mr_maria_source", *maria, table); }, *maria,
            "mr_pg_people", 1000, 0);

  stops(*pg, "mr_maria_source", *maria, "mr_pg");
}

// A commit refused at the end of a chunk (a deferred unique check) leaves
// no record reported as written that the target lacks.
TEST_F(MigrateDatabases, AFailedCommitFailsTheChunksWrittenRecords) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", address);
  files = csv_connection("Files", "csv");
  {
    std::ofstream out(dir.path() / "csv" / "contacts.csv");
    out << "id,name,email,amount\n";
    for (int i = 1; i <= 10; ++i) out << i << ",N" << i << "," << (i == 7 ? "p4@x.org" : "p" + std::to_string(i) + "@x.org") << ",1\n";
  }
  ValueMap details;
  details.set(Value("connection_string"), Value(address));
  auto pg = database_connection("PG", "POSTGRESQL", details);
  sql(*pg, {"DROP TABLE IF EXISTS mr_deferred",
            "CREATE TABLE mr_deferred (id BIGINT PRIMARY KEY, name TEXT, email TEXT UNIQUE DEFERRABLE INITIALLY "
            "DEFERRED, amount NUMERIC(12,2))"});
  const auto s = step(*files, "contacts", *pg, "mr_deferred", "{}");
  EXPECT_TRUE(s->execute(*run, nullptr).empty());
  const auto rec = record_of(*s);
  ASSERT_TRUE(rec->error_message());
  EXPECT_TRUE(rec->error_message()->starts_with("Error migrating records: ")) << *rec->error_message();
  const auto r = rec->report();
  EXPECT_EQ(r->created, 0);
  EXPECT_EQ(r->errors, 10);
  EXPECT_EQ(count_of(*pg, "mr_deferred"), 0);
}

// An ID mapping's correlation on the same server as the source and the
// target: the run takes each chunk from the source one ahead, and the
// correlation reads for it while the chunk before is built and written.
// Every 10th order of the later chunks names a company of the chunk before
// (cached by then); 851..880 have no target, 881..900 no source record.
TEST_F(MigrateDatabases, AnIdMappingReadsTheNextChunkAsTheRunWithoutIt) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", address);
  ValueMap details;
  details.set(Value("connection_string"), Value(address));
  auto pg = database_connection("PG", "POSTGRESQL", details);
  sql(*pg, {"DROP TABLE IF EXISTS mr_corr_orders, mr_corr_companies, mr_corr_t_companies, mr_corr_out_one, "
            "mr_corr_out_ahead, mr_corr_out_stopped",
            "CREATE TABLE mr_corr_orders (id BIGINT PRIMARY KEY, company_id BIGINT)",
            "INSERT INTO mr_corr_orders SELECT g, CASE WHEN g > 300 AND g % 10 = 0 THEN g - 300 ELSE g END "
            "FROM generate_series(1, 900) g",
            "CREATE TABLE mr_corr_companies (id BIGINT PRIMARY KEY, name TEXT)",
            "INSERT INTO mr_corr_companies SELECT g, 'company ' || g FROM generate_series(1, 880) g",
            "CREATE TABLE mr_corr_t_companies (id BIGINT PRIMARY KEY, ext_id TEXT)",
            "INSERT INTO mr_corr_t_companies SELECT 5000 + g, g::text FROM generate_series(1, 850) g",
            "CREATE TABLE mr_corr_out_one (id BIGINT PRIMARY KEY, company_ref BIGINT)",
            "CREATE TABLE mr_corr_out_ahead (id BIGINT PRIMARY KEY, company_ref BIGINT)",
            "CREATE TABLE mr_corr_out_stopped (id BIGINT PRIMARY KEY, company_ref BIGINT)"});
  // The same server through a connection that stops the run after its
  // first write.
  auto stopping = hooked_database("PG stopping", "POSTGRESQL", address);
  std::vector<Outcome> outcomes;
  std::vector<std::vector<std::string>> tables;
  for (const std::string kind : {"one", "ahead", "stopped"}) {
    SCOPED_TRACE(kind);
    const bool ahead = kind != "one";
    const LookAhead switch_(ahead);
    const std::string table = "mr_corr_out_" + kind;
    const auto& into = kind == "stopped" ? *stopping : *pg;
    project->table_correlations.clear();
    auto correlation = std::make_shared<projects::TableCorrelation>();
    correlation->id = "company";
    correlation->name = "company";
    correlation->source_connection_id = pg->id;
    correlation->source_table_name = "mr_corr_companies";
    correlation->target_connection_id = pg->id;
    correlation->target_table_name = "mr_corr_t_companies";
    filter::QueryDict dict;
    dict.emplace_back("ext_id", projects::ValueOrFormula::formula("source_id"));
    correlation->query = filter::BasicQuery::create(pg->id, "mr_corr_t_companies", std::move(dict));
    correlation->project = project.get();
    correlation->model_post_init();
    project->table_correlations.push_back(correlation);
    auto s = add_step<MigrateRecords>(
        R"({"type_name": "Migrate Records", "identifier": "Orders", "source_connection_id": ")" + pg->id +
        R"(", "source_table_name": "mr_corr_orders", "target_connection_id": ")" + into.id +
        R"(", "target_table_name": ")" + table + R"(", "field_mappings": {)" + simple("id") +
        R"(, "company_ref": {"type_name": "ID", "target_field": "company_ref", "table_correlation_id": "company",
            "source_expression": {"expression_string": "[company_id]"}, "target_field_name": "id"}},
            "options": {"override_retrieve_size": true, "retrieve_size": 300}})");
    s->validate();
    ASSERT_TRUE(s->valid);
    EXPECT_FALSE(projects::look_ahead_allowed(*s));
    EXPECT_EQ(projects::next_chunk_known_allowed(*s), ahead);
    run->settings()->log_level = LogLevel::DEBUG;
    correlation->initialise_lookups(*run);
    // A stop after the first chunk is written leaves the second chunk's
    // reads begun; the step's end drops them.
    bool pending_at_stop = false;
    stopping->after_insert = [&](int) {
      pending_at_stop = correlation->reading_ahead();
      run->set_stop_flag();
    };
    (void)s->execute(*run, nullptr);
    stopping->after_insert = nullptr;
    ASSERT_EQ(record_of(*s)->error_message(), std::nullopt);
    EXPECT_FALSE(correlation->reading_ahead());
    if (kind == "stopped") {
      EXPECT_TRUE(pending_at_stop);
      EXPECT_TRUE(logged("Execution stopped by user after chunk completed."));
      EXPECT_EQ(count_of(*pg, table), 300);
      EXPECT_EQ(correlation->read_ahead_taken(), 0U);
      continue;
    }
    // The later chunks take what was read for them.
    EXPECT_EQ(correlation->read_ahead_taken(), ahead ? 2U : 0U);
    outcomes.push_back(outcome(*s, table));
    tables.push_back(rows_of(*pg, "SELECT id, company_ref FROM " + table + " ORDER BY id"));
  }
  ASSERT_EQ(tables[0].size(), 900U);
  EXPECT_EQ(tables[0][848], "849|5849|");
  EXPECT_EQ(tables[0][849], "850|5550|");
  EXPECT_EQ(tables[0][850], "851|None|");
  EXPECT_EQ(tables[0][890], "891|None|");
  EXPECT_EQ(tables[0], tables[1]);
  EXPECT_EQ(outcomes[0].rows, outcomes[1].rows);
  EXPECT_EQ(outcomes[0].log, outcomes[1].log);
  project->table_correlations.clear();
}

// Keyed on the primary key, later chunks name keys that earlier ones
// created (the chunk just before among them) and rows the table already
// held: the matches of a chunk built ahead are read ahead beside the
// writes of the chunk before, and the run must leave the same table,
// report and log as one that reads each chunk's keys when it writes it. A
// run stopped between chunks leaves no thread behind.
TEST_F(MigrateDatabases, KeyMappedRunsReadTheNextChunksKeysAheadAsWhenWritten) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", address);
  files = csv_connection("Files", "csv");
  {
    std::ofstream out(dir.path() / "csv" / "keyed.csv");
    out << "id,name,email,amount\n";
    for (int i = 1; i <= 1200; ++i) {
      out << (i <= 600 ? i : i - 450) << ",N" << i << ",p" << i << "@x.org," << i << ".5\n";
    }
  }
  auto pg = hooked_database("PG", "POSTGRESQL", address);
  for (const char* t : {"mr_keys_one", "mr_keys_ahead", "mr_keys_stopped"}) {
    sql(*pg, {std::string("DROP TABLE IF EXISTS ") + t,
              std::string("CREATE TABLE ") + t + " (id BIGINT PRIMARY KEY, name TEXT, email TEXT, amount NUMERIC(12,2))",
              std::string("INSERT INTO ") + t + " SELECT g, 'old', 'old', 0 FROM generate_series(1, 50) g"});
  }
  const std::string keyed = R"({"override_retrieve_size": true, "retrieve_size": 300, "key_mapping": ["id"]})";
  std::vector<Outcome> outcomes;
  std::vector<std::vector<std::string>> tables;
  for (const bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "look-ahead" : "one at a time");
    const LookAhead switch_(ahead);
    const std::string table = ahead ? "mr_keys_ahead" : "mr_keys_one";
    const auto s = step(*files, "keyed", *pg, table, keyed);
    EXPECT_EQ(projects::look_ahead_allowed(*s), ahead);
    run->settings()->log_level = LogLevel::DEBUG;
    (void)s->execute(*run, nullptr);
    const auto rec = record_of(*s);
    ASSERT_EQ(rec->error_message(), std::nullopt);
    const auto r = rec->report();
    EXPECT_EQ(r->created, 700);
    EXPECT_EQ(r->updated, 500);
    EXPECT_EQ(r->errors, 0);
    outcomes.push_back(outcome(*s, table));
    tables.push_back(rows_of(*pg, "SELECT id, name, email, amount FROM " + table + " ORDER BY id"));
  }
  ASSERT_EQ(outcomes.size(), 2U);
  EXPECT_EQ(tables[0], tables[1]);
  EXPECT_EQ(tables[1].at(200), "201|N651|p651@x.org|651.50|");
  EXPECT_EQ(outcomes[0].rows, outcomes[1].rows);
  EXPECT_EQ(outcomes[0].log, outcomes[1].log);

  const auto threads = thread_ids();
  const auto s = step(*files, "keyed", *pg, "mr_keys_stopped", keyed);
  pg->inserts = 0;
  pg->after_insert = [this](int call) {
    if (call == 2) run->set_stop_flag();
  };
  (void)s->execute(*run, nullptr);
  pg->after_insert = nullptr;
  EXPECT_EQ(record_of(*s)->error_message(), std::nullopt);
  EXPECT_TRUE(logged("Execution stopped by user after chunk completed."));
  EXPECT_EQ(record_of(*s)->report()->created, 550);
  EXPECT_EQ(count_of(*pg, "mr_keys_stopped"), 600);
  EXPECT_EQ(threads_left_since(threads), std::set<std::string>{});
}

// Rows of one run that share a key no target record had make one record:
// the first creates it, the later ones update it and count as updated, and
// the run warns once of how many repeated a key and of the first such key.
// Keyed on a field beside the primary key and on the primary key itself
// (which a database target matches by a key read of its own, or at the
// DEBUG level through the general matching), the rows in one chunk or in
// chunks of one row (where the later chunk finds the record as any
// existing one, without a warning).
struct RepeatedKeyCase {
  const char* name;
  const char* ids[3];  // the source's ids: the first and the third row share the key
  const char* key;
  LogLevel level;
  int retrieve_size;
  const char* warning;  // nullptr: none
};

const RepeatedKeyCase kRepeatedKeyCases[] = {
    {"email", {"1", "2", "3"}, "email", LogLevel::INFO, 300,
     "Key mapping: 1 records repeated a key that an earlier record of the same chunk created; they were applied to "
     "that record instead of creating another. First repeated key: email = 'dupkey+1@example.test'."},
    {"id", {"1", "2", "1"}, "id", LogLevel::INFO, 300,
     "Key mapping: 1 records repeated a key that an earlier record of the same chunk created; they were applied to "
     "that record instead of creating another. First repeated key: id = '1'."},
    {"id_debug", {"1", "2", "1"}, "id", LogLevel::DEBUG, 300,
     "Key mapping: 1 records repeated a key that an earlier record of the same chunk created; they were applied to "
     "that record instead of creating another. First repeated key: id = '1'."},
    {"email_chunks", {"1", "2", "3"}, "email", LogLevel::INFO, 1, nullptr},
};

class RepeatedKeys : public MigrateDatabases {
 protected:
  // The source "dups_<case>": First and Second share an e-mail address,
  // Other has its own.
  void source_of(const RepeatedKeyCase& c) {
    if (!files) files = csv_connection("Files", "csv");
    const auto& ids = c.ids;
    std::ofstream out(dir.path() / "csv" / ("dups_" + std::string(c.name) + ".csv"));
    out << "id,name,email,amount\n"
        << ids[0] << ",First,dupkey+1@example.test,1.5\n"
        << ids[1] << ",Other,other@example.test,2\n"
        << ids[2] << ",Second,dupkey+1@example.test,3.25\n";
    out.close();
    files->fetch_tables(true);
  }

  // Runs each case into the table "<base>_<case>" that `make_table` made;
  // `rows` reads a table back as "id|name|email" lines in id order.
  void each_case(adaptors::Connection& target, const std::string& base,
                 const std::function<void(const std::string&)>& make_table,
                 const std::function<std::vector<std::string>(const std::string&)>& rows, bool email_keys_only = false) {
    for (const RepeatedKeyCase& c : kRepeatedKeyCases) {
      if (email_keys_only && std::string(c.key) != "email") continue;
      SCOPED_TRACE(c.name);
      source_of(c);
      const std::string table = base + "_" + c.name;
      make_table(table);
      target.fetch_tables(true);
      const std::string options = R"({"override_retrieve_size": true, "retrieve_size": )" +
                                  std::to_string(c.retrieve_size) + R"(, "key_mapping": [")" + c.key +
                                  R"("], "record_exists_action": "Update", "record_does_not_exist_action": "Create"})";
      const auto s = step(*files, "dups_" + std::string(c.name), target, table, options);
      // A CSV file names no key of its own; the run updates rows by this one.
      if (dynamic_cast<adaptors::csv::CSVConnection*>(&target) != nullptr) s->target_table()->primary_key_field_name = "id";
      run->settings()->log_level = c.level;
      (void)s->execute(*run, nullptr);
      const auto rec = record_of(*s);
      ASSERT_EQ(rec->error_message(), std::nullopt);
      const auto r = rec->report();
      EXPECT_EQ(r->created, 2);
      EXPECT_EQ(r->updated, 1);
      EXPECT_EQ(r->errors, 0);
      EXPECT_EQ(rows(table), (std::vector<std::string>{"1|Second|dupkey+1@example.test", "2|Other|other@example.test"}));
      const auto warnings = log_messages(LogLevel::WARNING);
      if (c.warning != nullptr) {
        EXPECT_EQ(std::count(warnings.begin(), warnings.end(), std::string(c.warning)), 1) << ::testing::PrintToString(warnings);
        EXPECT_NE(run->warning_message().value_or("").find(c.warning), std::string::npos) << run->warning_message().value_or("");
      } else {
        EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                                [](const std::string& m) { return m.starts_with("Key mapping: "); }),
                  0)
            << ::testing::PrintToString(warnings);
      }
    }
  }

  std::vector<std::string> database_rows(DatabaseConnection& c, const std::string& table) {
    return rows_of(c, "SELECT id, name, email FROM " + table + " ORDER BY id");
  }
};

// The rows a database gives end with a bar after each value.
std::vector<std::string> without_last_bar(std::vector<std::string> rows) {
  for (auto& r : rows) {
    if (!r.empty() && r.back() == '|') r.pop_back();
  }
  return rows;
}

TEST_F(RepeatedKeys, IntoSqlite) {
  ValueMap details;
  details.set(Value("file_path"), Value((dir.path() / "lite.db").string()));
  auto lite = hooked_database("Lite", "SQLITE", details);
  each_case(
      *lite, "dups",
      [&](const std::string& t) {
        sql(*lite, {"CREATE TABLE " + t + " (id INTEGER PRIMARY KEY, name TEXT, email TEXT, amount REAL)"});
      },
      [&](const std::string& t) { return without_last_bar(database_rows(*lite, t)); });
}

TEST_F(RepeatedKeys, IntoPostgres) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", address);
  auto pg = hooked_database("PG", "POSTGRESQL", address);
  each_case(
      *pg, "mr_dups",
      [&](const std::string& t) {
        sql(*pg, {"DROP TABLE IF EXISTS " + t,
                  "CREATE TABLE " + t + " (id BIGINT PRIMARY KEY, name TEXT, email TEXT, amount NUMERIC(12,2))"});
      },
      [&](const std::string& t) { return without_last_bar(database_rows(*pg, t)); });
}

// Keyed on e-mail addresses only: a CSV file of a header alone reads its
// columns as text, and its rows just appended keep the ids as the records
// held them (whole numbers), which a text key never matches.
TEST_F(RepeatedKeys, IntoACsvFile) {
  auto out = csv_connection("Out", "out");
  each_case(
      *out, "dups",
      [&](const std::string& t) {
        std::ofstream(dir.path() / "out" / (t + ".csv")) << "id,name,email,amount\r\n";
      },
      [&](const std::string& t) {
        std::ifstream in(dir.path() / "out" / (t + ".csv"));
        std::vector<std::string> lines;
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
          if (!line.empty() && line.back() == '\r') line.pop_back();
          // id,name,email,amount -> id|name|email
          std::string cells = line.substr(0, line.rfind(','));
          std::replace(cells.begin(), cells.end(), ',', '|');
          lines.push_back(cells);
        }
        std::sort(lines.begin(), lines.end());
        return lines;
      },
      true);
}

}  // namespace
}  // namespace vx::test
