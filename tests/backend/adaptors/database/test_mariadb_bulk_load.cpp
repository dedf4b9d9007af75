// Many records inserted into MariaDB go by LOAD DATA LOCAL. With LOCAL the
// server cannot stop the rows coming, so it takes them as with IGNORE: a row
// it refuses is passed over, and a value a column cannot hold is cut,
// clipped or replaced, each with no more than a warning. None of that may
// pass as a success: every record the table cannot hold as given fails on
// its own, with the server's own message naming its column, and every other
// record is written exactly as given, whichever way the insert goes (one
// load of all the chunks, chunk by chunk, or as the plain insert of a
// migration that checks its keys first).
#include <unistd.h>

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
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

// Every column of the table, and a row each record starts from: values the
// columns hold exactly, texts with every byte the load's text escapes.
const char* const kColumns[] = {"k", "t", "tiny", "u", "d", "nn", "l", "ts", "txt", "f", "dt", "tm", "dd"};

ValueMap good_row(int k) {
  ValueMap m;
  m.set(Value("k"), Value(std::int64_t{k}));
  m.set(Value("t"), Value(k % 2 ? std::string("a\tb") : std::string("\\N")));
  m.set(Value("tiny"), Value(std::int64_t{-128 + k}));
  m.set(Value("u"), Value(std::int64_t{4294967295LL - k}));
  m.set(Value("d"), Value(Decimal::parse("-999.9" + std::to_string(k % 10))));
  m.set(Value("nn"), Value(std::int64_t{k * 7}));
  m.set(Value("l"), Value(std::string("caf\xc3\xa9 ") + std::to_string(k)));
  m.set(Value("ts"), Value(DateTime{Date{2030, 1, 2}, 3, 4, 5, 0, {}}));
  m.set(Value("txt"), Value(std::string("line\nnext\r\\ \xf0\x9f\x98\x80 end ") + std::to_string(k)));
  const double floats[] = {0.1, 1e308, 5e-324, -2.5e-7, 123456789.12345679};
  m.set(Value("f"), Value(floats[k % 5]));
  m.set(Value("dt"), Value(DateTime{Date{1, 1, 1}, 0, 0, 0, static_cast<std::uint32_t>(999990 + k % 10), {}}));
  m.set(Value("tm"), Value(Duration::from_microseconds(-(838LL * 3600 + 59 * 60 + 58) * 1000000 - k)));
  m.set(Value("dd"), Value(Date{9999, 12, 31}));
  return m;
}

// A value the table cannot hold as given, in one column (none: every
// record is held).
struct Refused {
  const char* name;
  const char* column;
  Value value;
};

const Refused kRefused[] = {
    {"none", nullptr, Value()},
    {"text_too_long", "t", Value("abcdef")},
    {"tinyint_out_of_range", "tiny", Value(std::int64_t{300})},
    {"unsigned_negative", "u", Value(std::int64_t{-1})},
    {"decimal_out_of_range", "d", Value(Decimal::parse("123456.7"))},
    {"null_in_not_null", "nn", Value()},
    {"not_in_latin1", "l", Value("\xe6\x97\xa5\xe6\x9c\xac")},
    {"timestamp_out_of_range", "ts", Value(DateTime{Date{1900, 1, 1}, 0, 0, 0, 0, {}})},
    {"duplicate_key", "k", Value(std::int64_t{1})},
    {"check_refused", "nn", Value(std::int64_t{-5})},
};

// How the records go in.
enum class Way { AtOnce, InChunks, CheckedKeys };
struct WayCase {
  const char* name;
  Way way;
};
const WayCase kWays[] = {{"at_once", Way::AtOnce}, {"in_chunks", Way::InChunks}, {"checked_keys", Way::CheckedKeys}};

struct Case {
  Refused refused;
  WayCase way;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.refused.name << "_" << c.way.name; }

std::vector<Case> all_cases() {
  std::vector<Case> out;
  for (const auto& r : kRefused) {
    for (const auto& w : kWays) out.push_back({r, w});
  }
  return out;
}

class MariaDbBulkLoad : public MariaDbTableTest<::testing::TestWithParam<Case>> {};

TEST_P(MariaDbBulkLoad, ARecordTheTableCannotHoldFailsAloneAndTheRestAreWrittenExactly) {
  VX_REQUIRE_SERVICE("VX_TEST_MARIADB", address);
  connect(address, "mbl", "Bulk load");
  const Case& c = GetParam();
  raw("DROP TABLE IF EXISTS " + name);
  raw("CREATE TABLE " + name +
      " (k BIGINT PRIMARY KEY, t VARCHAR(5), tiny TINYINT, u INT UNSIGNED, d DECIMAL(5,2), "
      "nn INT NOT NULL CHECK (nn >= 0), l VARCHAR(10) CHARACTER SET latin1, ts TIMESTAMP(0) NULL, txt TEXT, "
      "f DOUBLE, dt DATETIME(6), tm TIME(6), dd DATE) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4");
  const auto t = reflected();
  ASSERT_TRUE(t);

  // Twelve records; the seventh holds the refused value.
  constexpr int kCount = 12;
  const bool refusing = c.refused.column != nullptr;
  const int refused_at = refusing ? 7 : 0;
  const auto loads = [&] { return raw("SHOW GLOBAL STATUS LIKE 'Com_load'").rows.at(0).at(1); };
  const std::int64_t loads_before = std::stoll(py_str(loads()));
  RecordList records;
  for (int k = 1; k <= kCount; ++k) {
    ValueMap data = good_row(k);
    if (k == refused_at) data.set(Value(c.refused.column), c.refused.value);
    RecordInit init;
    init.table = t;
    init.data = RecordData::from_map(data, t->record_layout());
    records.push_back(Record::make(std::move(init)));
  }
  Logging log((dir.path() / "run.log").string(), LogLevel::DEBUG);
  OperationOptions options;
  options.logger = &log;
  conn->scoped([&] {
    switch (c.way.way) {
      case Way::AtOnce: conn->insert(t, records, std::nullopt, options); break;
      case Way::InChunks: conn->insert(t, records, 4, options); break;
      case Way::CheckedKeys:
        conn->upsert_with_key_mapping_actions(t, records, {}, RecordExistsAction::Update,
                                              RecordDoesNotExistAction::Create, options, true);
        break;
    }
  });

  for (int k = 1; k <= kCount; ++k) {
    const auto& report = records[static_cast<std::size_t>(k - 1)]->record_report();
    if (k != refused_at) {
      EXPECT_EQ(report.status, RecordStatus::CREATED) << k;
      continue;
    }
    EXPECT_EQ(report.status, RecordStatus::ERROR);
    ASSERT_FALSE(report.errors.empty());
    // The server's own message for the one statement names the column or
    // the key it refused.
    const std::string& message = report.errors.front();
    const std::string column = c.refused.column;
    const bool named = message.find("'" + column + "'") != std::string::npos ||
                       message.find("`" + column + "`") != std::string::npos ||
                       message.find("." + column + "'") != std::string::npos ||
                       message.find("PRIMARY") != std::string::npos || message.find("CONSTRAINT") != std::string::npos;
    EXPECT_TRUE(named) << message;
  }

  // The table holds the other eleven rows as given, read back by the
  // server's own text of each value.
  const ResultSet r = raw(
      "SELECT k, t, tiny, u, CAST(d AS CHAR), nn, l, CAST(ts AS CHAR), txt, f, CAST(dt AS CHAR), CAST(tm AS CHAR), "
      "CAST(dd AS CHAR) FROM " + name + " ORDER BY k");
  std::vector<int> keys;
  for (const auto& row : r.rows) {
    const int k = static_cast<int>(row.at(0).as_int());
    keys.push_back(k);
    const ValueMap want = good_row(k);
    EXPECT_EQ(row.at(1), *want.find(Value("t"))) << k;
    EXPECT_EQ(row.at(2), *want.find(Value("tiny"))) << k;
    EXPECT_EQ(py_str(row.at(3)), std::to_string(4294967295LL - k)) << k;
    EXPECT_EQ(py_str(row.at(4)), "-999.9" + std::to_string(k % 10)) << k;
    EXPECT_EQ(row.at(5), *want.find(Value("nn"))) << k;
    EXPECT_EQ(row.at(6), *want.find(Value("l"))) << k;
    EXPECT_EQ(py_str(row.at(7)), "2030-01-02 03:04:05") << k;
    EXPECT_EQ(row.at(8), *want.find(Value("txt"))) << k;
    ASSERT_TRUE(row.at(9).is_float()) << k;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(row.at(9).as_float()),
              std::bit_cast<std::uint64_t>(want.find(Value("f"))->as_float()))
        << k;
    EXPECT_EQ(py_str(row.at(10)), "0001-01-01 00:00:00.99999" + std::to_string(k % 10)) << k;
    EXPECT_EQ(py_str(row.at(11)), "-838:59:58.0000" + std::string(k < 10 ? "0" : "") + std::to_string(k)) << k;
    EXPECT_EQ(py_str(row.at(12)), "9999-12-31") << k;
  }
  std::vector<int> want_keys;
  for (int k = 1; k <= kCount; ++k) {
    if (k != refused_at) want_keys.push_back(k);
  }
  EXPECT_EQ(keys, want_keys);
  // The rows went to the server's bulk path first, which did not take them
  // as given, and then as statements.
  bool sent_again = false;
  for (const auto& row : log.rows(LogLevel::DEBUG, std::nullopt, std::nullopt)) {
    sent_again = sent_again || row.message->find("sent again as statements: LOAD DATA took") != std::string::npos;
  }
  EXPECT_EQ(sent_again, refusing);
  // Held rows went by it: the server counted a load.
  if (!refusing) {
    EXPECT_GT(std::stoll(py_str(loads())), loads_before);
  }
}

// A duration of a TIME column goes to the server as days and hours: one of
// 256 hours or more is held as given by each way a value is written, one
// record's statement, an update of a found row, and a load of many.
class MariaDbDurations : public MariaDbTableTest<> {};

TEST_F(MariaDbDurations, ADurationOfManyHoursIsStoredAsGivenByEveryWayOfWriting) {
  VX_REQUIRE_SERVICE("VX_TEST_MARIADB", address);
  connect(address, "mbd", "Durations");
  // Microseconds and the server's text of each (the mariadb client's).
  const std::vector<std::pair<std::int64_t, std::string>> durations = {
      {24LL * 3600 * 1000000, "24:00:00.000000"},
      {(255LL * 3600 + 59 * 60 + 59) * 1000000 + 999999, "255:59:59.999999"},
      {256LL * 3600 * 1000000, "256:00:00.000000"},
      {(838LL * 3600 + 59 * 60 + 59) * 1000000, "838:59:59.000000"},
      {-((838LL * 3600 + 59 * 60 + 58) * 1000000 + 1), "-838:59:58.000001"},
      {-(300LL * 3600 * 1000000), "-300:00:00.000000"},
  };
  for (const char* way : {"one", "update", "many"}) {
    SCOPED_TRACE(way);
    (void)raw("DROP TABLE IF EXISTS " + name);
    (void)raw("CREATE TABLE " + name + " (k BIGINT PRIMARY KEY, tm TIME(6))");
    if (std::string(way) == "update") {
      for (std::size_t i = 0; i < durations.size(); ++i) {
        (void)raw("INSERT INTO " + name + " VALUES (" + std::to_string(i) + ", '00:00:01')");
      }
    }
    const auto t = reflected();
    ASSERT_TRUE(t);
    RecordList records;
    for (std::size_t i = 0; i < durations.size(); ++i) {
      ValueMap data;
      data.set(Value("k"), Value(static_cast<std::int64_t>(i)));
      data.set(Value("tm"), Value(Duration::from_microseconds(durations[i].first)));
      RecordInit init;
      init.table = t;
      init.data = RecordData::from_map(data, t->record_layout());
      records.push_back(Record::make(std::move(init)));
    }
    OperationOptions options;
    conn->scoped([&] {
      if (std::string(way) == "one") {
        for (const auto& r : records) conn->insert(t, RecordList{r}, std::nullopt, options);
      } else if (std::string(way) == "update") {
        conn->upsert_with_key_mapping_actions(t, records, {"k"}, RecordExistsAction::Update,
                                              RecordDoesNotExistAction::Create, options, true);
      } else {
        conn->insert(t, records, std::nullopt, options);
      }
    });
    const auto r = raw("SELECT CAST(tm AS CHAR) FROM " + name + " ORDER BY k");
    ASSERT_EQ(r.rows.size(), durations.size());
    for (std::size_t i = 0; i < durations.size(); ++i) EXPECT_EQ(py_str(r.rows[i].at(0)), durations[i].second) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Values, MariaDbBulkLoad, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.refused.name) + "_" + info.param.way.name;
                         });

}  // namespace
}  // namespace vx::adaptors::database
