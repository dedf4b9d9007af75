// A keyed write into MariaDB updates the records it found in batches: the
// batch goes into a staging table and one statement applies it. Whatever
// the key's type, every record must end as it would record by record: the
// rows found updated with the record's values, the rest created, and a
// record the table refuses failing alone, named, once its batch has halved
// down to it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "backend/adaptors/connection.hpp"
#include "backend/adaptors/database/adaptor.hpp"
#include "backend/adaptors/database/connection.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/temporal.hpp"
#include "backend/data_model/record.hpp"
#include "backend/data_model/table.hpp"
#include "backend/logging/csv_logging.hpp"
#include "support/database_params.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"
#include "backend/adaptors/database/mariadb_table_test.hpp"

namespace vx::adaptors::database {
namespace {

// A key column's type, and the key of row `i` as the client writes it in
// SQL and as a record holds it.
struct KeyCase {
  const char* name;
  const char* type;
  std::string (*sql)(int i);
  Value (*value)(int i);
};

// Row i's instant: 2024-03-0<i % 9 + 1> 10:00:0<i % 10>.25000<i % 10>.
DateTime stamp(int i) {
  return DateTime{Date{2024, 3, static_cast<std::uint8_t>(i % 9 + 1)}, 10, 0, static_cast<std::uint8_t>(i % 10),
                  static_cast<std::uint32_t>(250000 + i % 10), {}};
}
std::string stamp_text(int i) {
  return "2024-03-0" + std::to_string(i % 9 + 1) + " 10:00:0" + std::to_string(i % 10) + ".25000" +
         std::to_string(i % 10);
}

const KeyCase kKeys[] = {
    {"bigint", "BIGINT", [](int i) { return std::to_string(i); }, [](int i) { return Value(std::int64_t{i}); }},
    {"varchar", "VARCHAR(20)", [](int i) { return "'key " + std::to_string(i) + "'"; },
     [](int i) { return Value("key " + std::to_string(i)); }},
    {"datetime6", "DATETIME(6)", [](int i) { return "'" + stamp_text(i) + "'"; },
     [](int i) { return Value(stamp(i)); }},
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class MariaDbKeyedUpdates : public MariaDbTableTest<::testing::TestWithParam<KeyCase>> {
 protected:
  void connect(const std::string& address) {
    MariaDbTableTest::connect(address, std::string("mku_") + GetParam().name, "Keyed updates");
  }
  std::vector<std::string> rows() {
    const auto r = raw("SELECT CAST(k AS CHAR), amount FROM " + name + " ORDER BY n");
    std::vector<std::string> out;
    for (const auto& row : r.rows) out.push_back(py_str(row.at(0)) + " " + py_str(row.at(1)));
    return out;
  }
  // Records of keys 1 … count: n = i, amount as given.
  RecordList keyed_records(const std::shared_ptr<Table>& t, int count, std::int64_t (*amount)(int)) {
    const KeyCase& key = GetParam();
    RecordList records;
    for (int i = 1; i <= count; ++i) {
      ValueMap data;
      data.set(Value("k"), key.value(i));
      data.set(Value("n"), Value(std::int64_t{i}));
      data.set(Value("amount"), Value(amount(i)));
      RecordInit init;
      init.table = t;
      init.data = RecordData::from_map(data, t->record_layout());
      records.push_back(Record::make(std::move(init)));
    }
    return records;
  }
};

TEST_P(MariaDbKeyedUpdates, ABatchHalvesDownToTheRecordTheTableRefuses) {
  VX_REQUIRE_SERVICE("VX_TEST_MARIADB", address);
  connect(address);
  const KeyCase& key = GetParam();
  raw("DROP TABLE IF EXISTS " + name);
  raw("CREATE TABLE " + name + " (k " + key.type + " PRIMARY KEY, n INT NOT NULL, amount BIGINT, " +
      "CONSTRAINT not_200 CHECK (amount <> 200))");
  for (int i = 1; i <= 8; ++i) {
    raw("INSERT INTO " + name + " VALUES (" + key.sql(i) + ", " + std::to_string(i) + ", " + std::to_string(i) + ")");
  }
  const auto t = reflected();
  ASSERT_TRUE(t);
  RecordList records = keyed_records(t, 10, [](int i) { return std::int64_t{i == 2 ? 200 : i * 10}; });
  Logging log((dir.path() / "run.log").string(), LogLevel::DEBUG);
  OperationOptions options;
  options.logger = &log;
  conn->scoped([&] {
    conn->upsert_with_key_mapping_actions(t, records, {"k"}, RecordExistsAction::Update,
                                          RecordDoesNotExistAction::Create, options, true);
  });
  for (int i = 1; i <= 10; ++i) {
    const RecordStatus expected = i == 2 ? RecordStatus::ERROR : i <= 8 ? RecordStatus::UPDATED : RecordStatus::CREATED;
    EXPECT_EQ(records[static_cast<std::size_t>(i - 1)]->record_report().status, expected) << i;
  }
  std::vector<std::string> expected;
  for (int i = 1; i <= 10; ++i) {
    std::string k = key.sql(i);
    if (k.front() == '\'') k = k.substr(1, k.size() - 2);
    expected.push_back(k + " " + std::to_string(i == 2 ? 2 : i * 10));
  }
  EXPECT_EQ(rows(), expected);
  // The eight updates went as one batch, which halved down to the refused
  // record; that record's own message names it.
  std::vector<std::string> lines;
  for (const auto& row : log.rows(LogLevel::DEBUG, std::nullopt, std::nullopt)) {
    const std::string& m = *row.message;
    if (m.starts_with("Update of ") || m.starts_with("Error updating record")) lines.push_back(m.substr(0, m.find(':')));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"Update of 8 records failed, splitting in half to isolate errors",
                                             "Update of 4 records failed, splitting in half to isolate errors",
                                             "Update of 2 records failed, splitting in half to isolate errors",
                                             "Error updating record"}));
  EXPECT_NE(records[1]->record_report().errors.front().find("not_200"), std::string::npos)
      << records[1]->record_report().errors.front();
}

// Records whose row is not there (gone since they were matched) fail on
// their own, named by their key; the batch's other records are updated,
// and no row is made for the missing keys. The update counts the rows it
// found: one row short of the batch must be told as surely as two.
TEST_P(MariaDbKeyedUpdates, RecordsWhoseRowIsGoneFailAloneAndTheRestAreUpdated) {
  VX_REQUIRE_SERVICE("VX_TEST_MARIADB", address);
  connect(address);
  const KeyCase& key = GetParam();
  const std::vector<std::vector<int>> gone_cases = {{3, 7}, {5}};
  for (const std::vector<int>& gone : gone_cases) {
    const auto is_gone = [&](int i) { return std::find(gone.begin(), gone.end(), i) != gone.end(); };
    SCOPED_TRACE(::testing::PrintToString(gone) + " gone");
    raw("DROP TABLE IF EXISTS " + name);
    raw("CREATE TABLE " + name + " (k " + key.type + " PRIMARY KEY, n INT NOT NULL, amount BIGINT)");
    for (int i = 1; i <= 8; ++i) {
      if (is_gone(i)) continue;
      raw("INSERT INTO " + name + " VALUES (" + key.sql(i) + ", " + std::to_string(i) + ", " + std::to_string(i) +
          ")");
    }
    const auto t = reflected();
    ASSERT_TRUE(t);
    RecordList records = keyed_records(t, 8, [](int i) { return std::int64_t{i * 10}; });
    OperationOptions options;
    conn->scoped([&] { conn->update(t, records, {}, std::nullopt, options); });
    std::vector<std::string> expected;
    for (int i = 1; i <= 8; ++i) {
      const auto& report = records[static_cast<std::size_t>(i - 1)]->record_report();
      if (is_gone(i)) {
        EXPECT_EQ(report.status, RecordStatus::ERROR) << i;
        ASSERT_FALSE(report.errors.empty()) << i;
        EXPECT_NE(report.errors.front().find("Could not find record with primary key"), std::string::npos)
            << report.errors.front();
        continue;
      }
      EXPECT_EQ(report.status, RecordStatus::UPDATED) << i;
      std::string k = key.sql(i);
      if (k.front() == '\'') k = k.substr(1, k.size() - 2);
      expected.push_back(k + " " + std::to_string(i * 10));
    }
    EXPECT_EQ(rows(), expected);
  }
}

// Two records whose keys the column holds as one find the same row: two
// instants of one second in a DATETIME column (whole seconds), two texts
// in another case in a column that compares without case. A batch holding
// both must not write one and report both: each record ends as the
// client's own updates in their order leave it. By the table's key the
// texts find their row each and the later one's values stay; the instants,
// compared with their fractions, find none and fail. A key mapping first
// holds the instants as the column does, so both find the row and the later
// one's values stay (it matches texts as they are written, and would find
// one of a pair and create the other, which the table refuses aloud). Which
// staged row a joined update applies is the server's choice, so each pair
// comes in both orders.
TEST(MariaDbKeyedUpdatesOfOneRow, KeysTheColumnHoldsAsOneAreWrittenInTheirOrder) {
  VX_REQUIRE_SERVICE("VX_TEST_MARIADB", address);
  ::vx::test::TempDir dir;
  ConnectionsRootOverride root_override{dir.path() / "Connections"};
  ADAPTORS.clear();
  auto adaptor = std::make_shared<DatabaseAdaptor>();
  ADAPTORS.append(adaptor);
  std::string url = address;
  url.replace(0, url.find("://"), "mariadb+asyncmy");
  auto conn = std::static_pointer_cast<DatabaseConnection>(
      adaptor->make_connection(::vx::test::database_params("mku1", "Keyed updates", "MARIADB", url, 2)));
  CONNECTIONS.append(conn);
  const std::string name = "vx_mku_one_" + std::to_string(::getpid());
  auto sql = [&](const std::string& statement) {
    auto lease = conn->engine()->connect();
    auto r = lease->query(statement);
    if (lease->in_transaction()) lease->commit();
    return r;
  };
  const auto instant = [](std::uint8_t second, std::uint32_t micro) {
    return Value(DateTime{Date{2024, 3, 1}, 10, 0, second, micro, {}});
  };
  using Records = std::vector<std::pair<Value, std::int64_t>>;  // key and amount, in their order
  const Records instants_earlier_first = {
      {instant(1, 400000), 10}, {instant(1, 600000), 11}, {instant(2, 400000), 20}, {instant(2, 600000), 22}};
  const Records instants_later_first = {
      {instant(1, 600000), 11}, {instant(1, 400000), 10}, {instant(2, 600000), 22}, {instant(2, 400000), 20}};
  const char* const instant_rows = "('2024-03-01 10:00:01', 1), ('2024-03-01 10:00:02', 2)";
  const char* const text_rows = "('key 1', 1), ('key 2', 2)";
  const char* const text_type = "VARCHAR(20) COLLATE utf8mb4_general_ci";
  const std::vector<std::string> all_updated(4, "UPDATED");
  const std::vector<std::string> none_found(4, "ERROR: Could not find record with primary key");
  struct Case {
    const char* name;
    const char* type;  // the key column's
    const char* rows;  // the table's rows before
    Records records;
    bool by_key_mapping;  // else by the table's key
    std::vector<std::string> statuses;  // each record's, with its error's words before the key
    std::vector<std::string> after;     // the table's rows after
  };
  const std::vector<Case> cases = {
      {"instants, the earlier first, by the table's key", "DATETIME", instant_rows, instants_earlier_first, false,
       none_found, {"2024-03-01 10:00:01 1", "2024-03-01 10:00:02 2"}},
      {"instants, the later first, by the table's key", "DATETIME", instant_rows, instants_later_first, false,
       none_found, {"2024-03-01 10:00:01 1", "2024-03-01 10:00:02 2"}},
      {"instants, the earlier first, by a key mapping", "DATETIME", instant_rows, instants_earlier_first, true,
       all_updated, {"2024-03-01 10:00:01 11", "2024-03-01 10:00:02 22"}},
      {"instants, the later first, by a key mapping", "DATETIME", instant_rows, instants_later_first, true,
       all_updated, {"2024-03-01 10:00:01 10", "2024-03-01 10:00:02 20"}},
      {"texts, the lower case first, by the table's key", text_type, text_rows,
       {{Value("key 1"), 10}, {Value("KEY 1"), 11}, {Value("key 2"), 20}, {Value("KEY 2"), 22}}, false, all_updated,
       {"KEY 1 11", "KEY 2 22"}},
      {"texts, the upper case first, by the table's key", text_type, text_rows,
       {{Value("KEY 1"), 11}, {Value("key 1"), 10}, {Value("KEY 2"), 22}, {Value("key 2"), 20}}, false, all_updated,
       {"key 1 10", "key 2 20"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)sql("DROP TABLE IF EXISTS " + name);
    (void)sql("CREATE TABLE " + name + " (k " + c.type + " PRIMARY KEY, amount BIGINT)");
    (void)sql("INSERT INTO " + name + " VALUES " + c.rows);
    const auto t = conn->scoped([&] {
      conn->fetch_tables(true);
      return conn->get_table_by_name(name);
    });
    ASSERT_TRUE(t);
    RecordList records;
    for (const auto& [key, amount] : c.records) {
      ValueMap data;
      data.set(Value("k"), key);
      data.set(Value("amount"), Value(amount));
      RecordInit init;
      init.table = t;
      init.data = RecordData::from_map(data, t->record_layout());
      records.push_back(Record::make(std::move(init)));
    }
    OperationOptions options;
    conn->scoped([&] {
      if (c.by_key_mapping) {
        conn->upsert_with_key_mapping_actions(t, records, {"k"}, RecordExistsAction::Update,
                                              RecordDoesNotExistAction::Create, options, true);
      } else {
        conn->update(t, records, {}, std::nullopt, options);
      }
    });
    std::vector<std::string> statuses;
    for (const auto& r : records) {
      statuses.emplace_back(to_string(*r->record_report().status));
      if (r->record_report().errors.empty()) continue;
      const std::string& error = r->record_report().errors.front();
      statuses.back() += ": " + error.substr(0, error.find(" '"));
    }
    const auto r = sql("SELECT CAST(k AS CHAR), amount FROM " + name + " ORDER BY k");
    std::vector<std::string> rows;
    for (const auto& row : r.rows) rows.push_back(py_str(row.at(0)) + " " + py_str(row.at(1)));
    EXPECT_EQ(statuses, c.statuses);
    EXPECT_EQ(rows, c.after);
  }
  (void)sql("DROP TABLE IF EXISTS " + name);
  conn.reset();
  CONNECTIONS.clear();
  ADAPTORS.clear();
}

INSTANTIATE_TEST_SUITE_P(Keys, MariaDbKeyedUpdates, ::testing::ValuesIn(kKeys),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vx::adaptors::database
