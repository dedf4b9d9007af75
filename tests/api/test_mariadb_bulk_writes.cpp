// Records migrated from a CSV folder into MariaDB tables of several kinds
// (InnoDB and MyISAM, with a trigger, a check, a foreign key, a generated
// column, an AUTO_INCREMENT key left empty), two records a chunk so that
// rows go in bulk, and once more keyed so that half update and half
// create. Some records the table refuses: those fail, every other arrives
// once and as written, and the run's summary counts what the table holds.
// The tables are made and read back by the mariadb client.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <utility>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/executions_http.hpp"
#include "api/instant_targets.hpp"
#include "api/mariadb_client.hpp"
#include "api/rest_adaptor_files.hpp"
#include "backend/adaptors/database/url.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

struct Case {
  std::string name;
  // Statements that make the table `T` (and what it needs), `T` replaced
  // by the table's name.
  std::string ddl;
  // The CSV rows under the header "id,v".
  std::string rows;
  bool keyed = false;
  // Rows written into `T` before the run (keyed cases).
  std::string seed;
  // SELECT id, v FROM T ORDER BY id, as the mariadb client prints it.
  std::string held;
  int created = 0, updated = 0, errors = 0;
  // What `held` is read by, when not by id.
  std::string query = "select id, v from T order by id;";
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string replaced(std::string text, const std::string& table) {
  for (std::size_t at = text.find('T'); at != std::string::npos; at = text.find('T', at)) {
    // Only the name T standing alone (the SQL is written in lower case).
    const bool alone = (at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1]))) &&
                       (at + 1 == text.size() || !std::isalnum(static_cast<unsigned char>(text[at + 1])));
    if (!alone) {
      ++at;
      continue;
    }
    text.replace(at, 1, table);
    at += table.size();
  }
  return text;
}

class MariaDbBulkWrites : public MariaDbClient, public ::testing::WithParamInterface<Case> {};

TEST_P(MariaDbBulkWrites, KeepEveryRecordItReportsAndNoOther) {
  const Case c = GetParam();
  VX_REQUIRE_SERVICE("VX_TEST_MARIADB", address);
  write_options(address);
  const std::string table = "bw" + std::to_string(::getpid()) + "_" + c.name;
  const std::string cleanup = replaced("drop table if exists T_log; drop table if exists T; drop table if exists T_parent;", table);
  struct Dropped {
    const MariaDbClient* self;
    std::string sql;
    ~Dropped() { (void)self->mariadb(sql); }
  } dropped{this, cleanup};
  ASSERT_TRUE(mariadb(cleanup + replaced(c.ddl, table) + replaced(c.seed, table)));

  const fs::path csv = server.home() / "csv_s";
  spit(csv / "rows.csv", "id,v\n" + c.rows);
  start();
  const auto [source_id, source_table] = save(csv_connection_body(csv, "Source"), "rows");
  const auto [target_id, target_table] = save(target_body("mariadb", address), table);
  ASSERT_FALSE(source_table.empty() || target_table.empty());

  OJson step = migrate_records(source_table, target_table, {{"id", simple_mapping("id")}, {"v", simple_mapping("v")}});
  step["options"] = {{"override_retrieve_size", true}, {"retrieve_size", 2}};
  if (c.keyed) {
    step["options"]["key_mapping"] = {"id"};
    step["options"]["record_exists_action"] = "Update";
    step["options"]["record_does_not_exist_action"] = "Create";
  }
  OJson project = new_project("Bulk writes");
  project["connection_dict"] = {{"Source", {{"id", "src"}, {"connection_id", source_id}}},
                                {"Target", {{"id", "dst"}, {"connection_id", target_id}}}};
  project["procedures"] = main_procedure(OJson::array({step}));
  const fs::path run = save_and_start(project);
  ASSERT_FALSE(run.empty());
  (void)final_status(run);
  const std::string log = slurp(run / "execution.log");
  const std::string counts = "Created: " + std::to_string(c.created) + ",\\n    Updated: " +
                             std::to_string(c.updated) + ",\\n    Skipped: 0,\\n    Errors: " +
                             std::to_string(c.errors);
  EXPECT_NE(log.find(counts), std::string::npos) << counts << "\n" << log.substr(0, 6000);
  EXPECT_EQ(mariadb(replaced(c.query, table)), c.held) << log.substr(0, 6000);
}

const std::vector<Case> kCases = {
    // A table whose writes no rollback takes back: a chunk refused after
    // others were written must not write those again.
    {"myisam_key", "create table T (id int primary key, v varchar(3)) engine=MyISAM;",
     "1,a\n2,b\n3,toolong\n4,d\n", false, "", "1\ta\n2\tb\n4\td\n", 3, 0, 1},
    // The refused value second in its chunk: the table must not hold it cut.
    {"myisam_second_row", "create table T (id int primary key, v varchar(3)) engine=MyISAM;",
     "1,a\n2,toolong\n3,c\n4,d\n", false, "", "1\ta\n3\tc\n4\td\n", 3, 0, 1},
    // A column whose rows go by statements only: an insert of all chunks at
    // once that fails must not leave the chunks before the failure behind.
    {"myisam_enum", "create table T (id int primary key, v enum('a', 'b', 'c', 'd')) engine=MyISAM;",
     "1,a\n2,b\n3,x\n4,d\n", false, "", "1\ta\n2\tb\n4\td\n", 3, 0, 1},
    {"myisam_enum_second_row", "create table T (id int primary key, v enum('a', 'b', 'c', 'd')) engine=MyISAM;",
     "1,a\n2,x\n3,c\n4,d\n", false, "", "1\ta\n3\tc\n4\td\n", 3, 0, 1},
    {"myisam_keyed", "create table T (id int primary key, v varchar(3)) engine=MyISAM;",
     "1,a\n2,b\n3,toolong\n4,d\n5,e\n6,f\n", true, "insert into T values (1, 'x'), (5, 'y');",
     "1\ta\n2\tb\n4\td\n5\te\n6\tf\n", 3, 2, 1},
    {"innodb_check",
     "create table T (id int primary key, v varchar(10), check (v <> 'bad')) engine=InnoDB;",
     "1,a\n2,b\n3,bad\n4,d\n", false, "", "1\ta\n2\tb\n4\td\n", 3, 0, 1},
    {"innodb_trigger",
     "create table T (id int primary key, v varchar(10)) engine=InnoDB;\n"
     "delimiter //\ncreate trigger T_bi before insert on T for each row begin if new.v = 'bad' then "
     "signal sqlstate '45000' set message_text = 'refused'; end if; end//\ndelimiter ;\n",
     "1,a\n2,b\n3,bad\n4,d\n", false, "", "1\ta\n2\tb\n4\td\n", 3, 0, 1},
    {"innodb_foreign_key",
     "create table T_parent (v varchar(10) primary key) engine=InnoDB;\n"
     "insert into T_parent values ('a'), ('b'), ('d');\n"
     "create table T (id int primary key, v varchar(10), foreign key (v) references T_parent (v)) engine=InnoDB;",
     "1,a\n2,b\n3,c\n4,d\n", false, "", "1\ta\n2\tb\n4\td\n", 3, 0, 1},
    {"innodb_generated",
     "create table T (id int primary key, v varchar(10), w varchar(20) as (concat(v, '!')) stored) engine=InnoDB;",
     "1,a\n2,b\n3,c\n4,d\n", false, "", "1\ta\n2\tb\n3\tc\n4\td\n", 4, 0, 0},
    {"innodb_auto_increment", "create table T (id int auto_increment primary key, v varchar(3)) engine=InnoDB;",
     ",a\n,b\n,toolong\n,d\n", false, "", "3\ta,b,d\n", 3, 0, 1,
     "select count(*), group_concat(v order by v) from T;"},
    // Whole-number keys matched in one read, to the ends of their columns.
    {"keyed_unsigned", "create table T (id bigint unsigned primary key, v varchar(3)) engine=InnoDB;",
     "18446744073709551615,a\n9223372036854775808,b\n9223372036854775807,c\n0,d\n", true,
     "insert into T values (18446744073709551615, 'x'), (9223372036854775808, 'y');",
     "0\td\n9223372036854775807\tc\n9223372036854775808\tb\n18446744073709551615\ta\n", 2, 2, 0},
    {"keyed_tinyint", "create table T (id tinyint primary key, v varchar(3)) engine=InnoDB;",
     "127,a\n-128,b\n5,c\n128,d\n", true, "insert into T values (127, 'x'), (-128, 'y');",
     "-128\tb\n5\tc\n127\ta\n", 1, 2, 1},
    {"innodb_keyed", "create table T (id int primary key, v varchar(3)) engine=InnoDB;",
     "1,a\n2,b\n3,toolong\n4,d\n5,e\n6,f\n", true, "insert into T values (1, 'x'), (5, 'y');",
     "1\ta\n2\tb\n4\td\n5\te\n6\tf\n", 3, 2, 1},
};

INSTANTIATE_TEST_SUITE_P(Tables, MariaDbBulkWrites, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// A column of each kind MariaDB has, and values of the source it holds,
// cuts or refuses: migrated four records a chunk, whose rows go in bulk,
// and a record a chunk, each its own statement. Both tables hold the same,
// and the runs fail the same records.
struct Typed {
  std::string name, type;
  std::vector<std::string> values;  // CSV cells, quoted where they must be
  std::string shown = "v";          // how the mariadb client shows a value
};
void PrintTo(const Typed& t, std::ostream* os) { *os << t.name; }

class TypedColumns : public MariaDbClient, public ::testing::WithParamInterface<Typed> {};

TEST_P(TypedColumns, HoldTheSameInBulkAsByStatements) {
  const Typed c = GetParam();
  VX_REQUIRE_SERVICE("VX_TEST_MARIADB", address);
  write_options(address);
  const std::string bulk = "bt" + std::to_string(::getpid()) + "_" + c.name + "_b";
  const std::string single = "bt" + std::to_string(::getpid()) + "_" + c.name + "_s";
  // Keyed by id, its ids 1 and 3 there before: half update, half create.
  const std::string keyed = "bt" + std::to_string(::getpid()) + "_" + c.name + "_k";
  const std::string cleanup = "drop table if exists " + bulk + "; drop table if exists " + single +
                              "; drop table if exists " + keyed + ";";
  struct Dropped {
    const MariaDbClient* self;
    std::string sql;
    ~Dropped() { (void)self->mariadb(sql); }
  } dropped{this, cleanup};
  std::string ddl = cleanup;
  for (const std::string& t : {bulk, single, keyed}) {
    ddl += "create table " + t + " (id int primary key, v " + c.type + ") engine=InnoDB;";
  }
  ddl += "insert into " + keyed + " (id) values (1), (3);";
  ASSERT_TRUE(mariadb(ddl));
  std::string rows;
  for (std::size_t i = 0; i < c.values.size(); ++i) rows += std::to_string(i + 1) + "," + c.values[i] + "\n";
  const fs::path csv = server.home() / "csv_s";
  spit(csv / "rows.csv", "id,v\n" + rows);
  start();
  const auto [source_id, source_table] = save(csv_connection_body(csv, "Source"), "rows");
  const auto [target_id, bulk_table] = save(target_body("mariadb", address), bulk);
  const auto [single_id, single_table] = save(target_body("mariadb", address, "Single"), single);
  const std::string keyed_table = save(target_body("mariadb", address, "Keyed"), keyed).second;  // as "dst" lists it
  ASSERT_FALSE(source_table.empty() || bulk_table.empty() || single_table.empty() || keyed_table.empty());

  OJson steps = OJson::array();
  for (const auto& [target, chunk] : {std::pair{bulk_table, 4}, std::pair{single_table, 1}}) {
    OJson step =
        migrate_records(source_table, target, {{"id", simple_mapping("id")}, {"v", simple_mapping("v")}}, target);
    step["id"] = "mr_" + std::to_string(chunk);
    step["target_connection_id"] = chunk == 1 ? "one" : "dst";
    step["options"] = {{"override_retrieve_size", true}, {"retrieve_size", chunk}};
    steps.push_back(step);
  }
  OJson keyed_step =
      migrate_records(source_table, keyed_table, {{"id", simple_mapping("id")}, {"v", simple_mapping("v")}}, keyed);
  keyed_step["id"] = "mr_keyed";
  keyed_step["options"] = {{"override_retrieve_size", true}, {"retrieve_size", 4}, {"key_mapping", {"id"}},
                           {"record_exists_action", "Update"}, {"record_does_not_exist_action", "Create"}};
  steps.push_back(keyed_step);
  OJson project = new_project("Bulk types");
  project["connection_dict"] = {{"Source", {{"id", "src"}, {"connection_id", source_id}}},
                                {"Target", {{"id", "dst"}, {"connection_id", target_id}}},
                                {"Single", {{"id", "one"}, {"connection_id", single_id}}},};
  project["procedures"] = main_procedure(steps);
  const fs::path run = save_and_start(project);
  ASSERT_FALSE(run.empty());
  (void)final_status(run);
  const std::string log = slurp(run / "execution.log");
  const auto summary = [&](const std::string& table) {
    const std::string head = "to Target - " + table + ":";
    const std::string single_head = "to Single - " + table + ":";
    std::size_t at = log.rfind(head);
    if (at == std::string::npos) at = log.rfind(single_head);
    // The counts after the table's name, or "none" when the run said none.
    if (at == std::string::npos) return std::string("none");
    const std::size_t from = log.find(':', at) + 1;
    return log.substr(from, log.find('"', from) - from);
  };
  ASSERT_NE(summary(bulk), "none") << log.substr(0, 8000);
  EXPECT_EQ(summary(bulk), summary(single)) << log.substr(0, 8000);
  const auto held = [&](const std::string& t) { return mariadb("select id, " + c.shown + " from " + t + " order by id;"); };
  EXPECT_EQ(held(bulk), held(single)) << log.substr(0, 8000);
  // A record the keyed run fails keeps its row of before (only 1 and 3 had one).
  const std::string single_counts = summary(single);
  const std::string errors = single_counts.substr(std::min(single_counts.find("Errors:"), single_counts.size()), 10);
  EXPECT_NE(summary(keyed).find(errors), std::string::npos) << summary(keyed) << "\n" << log.substr(0, 8000);
  std::string expected_keyed;
  const std::string singles = held(single).value_or("");
  for (int id = 1; id <= static_cast<int>(c.values.size()); ++id) {
    const std::string lead = std::to_string(id) + "\t";
    const auto at = singles.find(lead) == 0 ? 0 : singles.find("\n" + lead);
    if (at != std::string::npos) {
      const std::size_t from = at == 0 ? 0 : at + 1;
      expected_keyed += singles.substr(from, singles.find('\n', from) + 1 - from);
    } else if (id == 1 || id == 3) {
      expected_keyed +=
          mariadb("select id, " + c.shown + " from (select " + std::to_string(id) + " as id, null as v) seeded;")
              .value_or("?");
    }
  }
  EXPECT_EQ(held(keyed), expected_keyed) << log.substr(0, 8000);
  std::cout << "[ held ] " << c.name << ":\n" << held(bulk).value_or("?") << "[ summary ] " << summary(bulk) << "\n";
}

const std::vector<Typed> kTyped = {
    {"datetime3", "datetime(3)", {"2024-01-02 03:04:05.123", "2024-01-02 03:04:05.1234", "2024-01-02 03:04:05+02:00", "2024-01-02 03:04:05.5Z"}},
    {"timestamp0", "timestamp(0) null", {"2024-01-02 03:04:05", "1969-12-31 23:59:59", "2024-01-02 03:04:05.5", "2038-01-19 03:14:08"}},
    {"time2", "time(2)", {"838:59:59", "-01:02:03.45", "12:00:00.125", "839:00:00"}},
    {"decimal65", "decimal(65,30)", {"12345678901234567890123456789012345.123456789012345678901234567890", "1.0000000000000000000000000000001", "-0.5", "1e3"}},
    {"bigint_unsigned", "bigint unsigned", {"18446744073709551615", "0", "-1", "18446744073709551616"}},
    {"float", "float", {"0.1", "3.4028235e38", "1e39", "16777217"}, "v, hex(cast(v as double))"},
    {"double", "double", {"0.1", "1e308", "-0.0", "123456789012345678"}},
    {"char5", "char(5)", {"ab  ", "  x", "abcdef", "\"a\tb\""}, "concat('[', v, ']')"},
    {"latin1", "varchar(10) character set latin1", {"é", "😀", "€", "ÿ"}, "hex(v)"},
    {"text", "text character set utf8mb4", {"\\N", "a\\b", "\"x\r\ny\"", "😀"}, "hex(v)"},
    {"year", "year", {"2024", "0", "69", "1900"}},
    {"bit8", "bit(8)", {"5", "255", "256", "0"}, "bin(v)"},
    {"set", "set('a','b')", {"\"a,b\"", "b", "c", "\"\""}},
    {"json", "json", {"\"{\"\"a\"\": 1}\"", "\"[1,2]\"", "not json", "1"}},
    {"date", "date", {"2024-02-29", "2023-02-29", "0001-01-01", "9999-12-31"}},
    {"int", "int", {"1.5", "2", "-2147483649", "1e3"}},
    {"timestamp6", "timestamp(6) null", {"2024-01-02 03:04:05.123456+05:30", "2024-01-02 03:04:05.1234567", "1970-01-01 00:00:01Z", "2024-03-31 02:30:00"}},
    {"datetime6", "datetime(6)", {"0999-12-31 23:59:59.999999", "2024-01-02 03:04:05.000001-08:00", "9999-12-31 23:59:59.999999", "2024-01-02T03:04:05"}},
    {"time0", "time", {"-838:59:59", "100:00:00", "00:00:00.5", "\"1 day, 2:03:04\""}},
    {"decimal5_2", "decimal(5,2)", {"1.235", "999.995", "-999.99", "0.001"}},
    {"varchar_ci", "varchar(10) character set utf8mb4 collate utf8mb4_general_ci", {"Straße", "\"a\tb\\\"", "tail\\", "\"\""}, "hex(v)"},
    {"blob", "blob", {"abc", "\\x00", "\"\"", "é"}, "hex(v)"},
    {"boolean", "tinyint(1)", {"1", "0", "2", "-1"}},
    {"mediumint_unsigned", "mediumint unsigned", {"16777215", "16777216", "0", "-0"}},
};

INSTANTIATE_TEST_SUITE_P(Kinds, TypedColumns, ::testing::ValuesIn(kTyped),
                         [](const ::testing::TestParamInfo<Typed>& info) { return info.param.name; });

}  // namespace
}  // namespace vx::test
