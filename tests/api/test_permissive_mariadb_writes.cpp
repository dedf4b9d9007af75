// A MariaDB server with an empty sql_mode (as many installed servers run)
// takes a value its column cannot hold cut, clipped or replaced, saying so
// only with a warning: text too long for a VARCHAR, numbers beyond a
// TINYINT, an INT UNSIGNED or a DECIMAL(5,2), an emoji in a utf8mb3 column,
// CJK in a latin1 one, a day's text in a TIME; and rounds a number of more
// digits after the point than a DECIMAL(5,2) holds, strict or not. Records migrated from a CSV
// folder into such a server's InnoDB and MyISAM tables, every way a
// Migrate Records step writes them (all in one chunk, two records a chunk,
// and keyed so that some update and some create): each record holding such
// a value fails, its report row carrying the server's text naming the
// column and nothing of it left in the table (the session is strict, so
// the server refuses such a row before writing it), no record is written
// twice, and every other arrives as given.
// The tables are made and read back by the mariadb client.
#include <unistd.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/executions_http.hpp"
#include "api/instant_targets.hpp"
#include "api/mariadb_client.hpp"
#include "api/rest_adaptor_files.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

// The columns of the table, and the value each holds in a record that
// fits: a CSV cell, as the mariadb client prints it back.
struct Column {
  const char* name;
  const char* type;
  const char* fits;
  const char* shown;  // the client's text of `fits`
  // The value the column cannot hold, and what the record's message says.
  const char* refused;
  const char* told;
};
const Column kColumns[] = {
    {"a", "varchar(5)", "abcde", "abcde", "abcdefghij", "Data too long for column 'a'"},
    {"b", "tinyint", "100", "100", "300", "Numeric value out of range for column 'b'"},
    {"c", "int unsigned", "4294967295", "4294967295", "99999999999", "Numeric value out of range for column 'c'"},
    {"d", "decimal(5,2)", "123.45", "123.45", "123456.789", "Numeric value out of range for column 'd'"},
    {"e", "varchar(20) character set utf8mb3", "Zoë", "Zoë", "a😀", "Incorrect string value"},
    {"f", "varchar(20) character set latin1", "café", "café", "東京", "Incorrect string value"},
    {"g", "time(6)", "02:00:00", "02:00:00.000000", "1 day 02:00:00", "Incorrect time value: '1 day 02:00:00'"},
    // Rounded to 1.26 by strict and permissive servers alike, with a note.
    {"h", "decimal(5,2)", "1.25", "1.25", "1.255", "would round the value '1.255'"},
    // Named as the file writes it, not as the decimal's shortest text (-4E-11).
    {"i", "decimal(5,2)", "1.25", "1.25", "-0.00000000004", "would round the value '-0.00000000004'"},
};
constexpr int kColumnCount = static_cast<int>(std::size(kColumns));
// Record 1 and the last fit; record 2 + i holds the refused value of column i.
constexpr int kLast = kColumnCount + 2;

struct Case {
  std::string engine;
  std::string way;
  int chunk = 0;  // records a chunk, 0 for the step's own
  bool keyed = false;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.engine << "_" << c.way; }

class PermissiveMariaDbWrites : public MariaDbClient, public ::testing::WithParamInterface<Case> {};

TEST_P(PermissiveMariaDbWrites, FailEveryRecordWhoseValueTheServerChangedAndWriteNoneTwice) {
  const Case c = GetParam();
  VX_REQUIRE_SERVICE("VX_TEST_MARIADB_PERMISSIVE", address);
  write_options(address);
  const std::string table = "pw" + std::to_string(::getpid()) + "_" + c.engine + "_" + c.way;
  struct Dropped {
    const MariaDbClient* self;
    std::string sql;
    ~Dropped() { (void)self->mariadb(sql); }
  } dropped{this, "drop table if exists " + table + ";"};
  std::string ddl = "drop table if exists " + table + "; create table " + table + " (id int primary key";
  for (const Column& col : kColumns) ddl += std::string(", ") + col.name + " " + col.type;
  ddl += ") engine=" + c.engine + " default charset=utf8mb4;";
  // Keyed, records 1 to 4 have a row already: they update, the rest create.
  if (c.keyed) ddl += "insert into " + table + " (id) values (1), (2), (3), (4);";
  ASSERT_EQ(mariadb("select @@sql_mode = '';"), "1\n") << "the server is not permissive";
  ASSERT_TRUE(mariadb(ddl));

  std::string csv = "id";
  for (const Column& col : kColumns) csv += std::string(",") + col.name;
  csv += "\n";
  for (int id = 1; id <= kLast; ++id) {
    csv += std::to_string(id);
    for (int i = 0; i < kColumnCount; ++i) csv += std::string(",") + (id == i + 2 ? kColumns[i].refused : kColumns[i].fits);
    csv += "\n";
  }
  const fs::path folder = server.home() / "csv_s";
  spit(folder / "rows.csv", csv);
  start();
  const auto [source_id, source_table] = save(csv_connection_body(folder, "Source"), "rows");
  const auto [target_id, target_table] = save(target_body("mariadb", address), table);
  ASSERT_FALSE(source_table.empty() || target_table.empty());

  OJson mappings = {{"id", simple_mapping("id")}};
  for (const Column& col : kColumns) mappings[col.name] = simple_mapping(col.name);
  OJson step = migrate_records(source_table, target_table, mappings);
  step["options"] = OJson::object();
  if (c.chunk > 0) step["options"] = {{"override_retrieve_size", true}, {"retrieve_size", c.chunk}};
  if (c.keyed) {
    step["options"]["key_mapping"] = {"id"};
    step["options"]["record_exists_action"] = "Update";
    step["options"]["record_does_not_exist_action"] = "Create";
  }
  OJson project = new_project("Permissive writes");
  project["connection_dict"] = {{"Source", {{"id", "src"}, {"connection_id", source_id}}},
                                {"Target", {{"id", "dst"}, {"connection_id", target_id}}}};
  project["procedures"] = main_procedure(OJson::array({step}));
  const fs::path run = save_and_start(project);
  ASSERT_FALSE(run.empty());
  const std::string log_start = slurp(run / "execution.log").substr(0, 6000);
  EXPECT_EQ(final_status(run), "COMPLETED") << log_start;
  const std::string log = slurp(run / "execution.log");
  const std::string counts = "Created: " + std::to_string(c.keyed ? 1 : 2) + ",\\n    Updated: " +
                             std::to_string(c.keyed ? 1 : 0) + ",\\n    Skipped: 0,\\n    Errors: " +
                             std::to_string(kColumnCount);
  EXPECT_NE(log.find(counts), std::string::npos) << counts << "\n" << log.substr(0, 6000);
  // A row the table took is never sent again: a MyISAM table keeps what it
  // took whatever the transaction does, and a second INSERT of it would
  // meet its own key.
  EXPECT_EQ(log.find("Duplicate entry"), std::string::npos) << log.substr(0, 6000);

  // One report row a record, each once; a refused one names its column.
  const HttpAnswer report = record_report(run);
  ASSERT_EQ(report.status, 200) << report.text;
  std::map<std::string, OJson> by_id;
  const OJson reported = report.json();
  for (const auto& row : reported["record_reports"]) {
    // The CSV file has no key: a row is known by the target's key.
    const std::string id = row["target_id"].is_string() ? row["target_id"].get<std::string>() : row["target_id"].dump();
    EXPECT_FALSE(by_id.contains(id)) << "record " << id << " reported twice";
    by_id[id] = row;
  }
  EXPECT_EQ(by_id.size(), static_cast<std::size_t>(kLast)) << report.text.substr(0, 4000);
  for (int id = 1; id <= kLast; ++id) {
    const OJson row = by_id.contains(std::to_string(id)) ? by_id[std::to_string(id)] : OJson::object();
    if (id == 1 || id == kLast) {
      EXPECT_EQ(row.value("status", ""), id == 1 && c.keyed ? "UPDATED" : "CREATED") << row.dump();
      continue;
    }
    const Column& col = kColumns[id - 2];
    EXPECT_EQ(row.value("status", ""), "ERROR") << col.name << ": " << row.dump();
    const std::string message = row.contains("error_message") && row["error_message"].is_string()
                                    ? row["error_message"].get<std::string>()
                                    : "";
    EXPECT_NE(message.find(col.told), std::string::npos) << col.name << ": " << message;
    const std::string named = std::string("'") + col.name + "'";
    const std::string quoted = std::string("`") + col.name + "` at row";
    EXPECT_TRUE(message.find(named) != std::string::npos || message.find(quoted) != std::string::npos)
        << col.name << ": " << message;
  }

  // The records that fit hold exactly what was given.
  std::string select = "select id";
  for (const Column& col : kColumns) select += std::string(", ") + col.name;
  std::string fitting;
  for (const int id : {1, kLast}) {
    fitting += std::to_string(id);
    for (const Column& col : kColumns) fitting += std::string("\t") + col.shown;
    fitting += "\n";
  }
  EXPECT_EQ(mariadb(select + " from " + table + " where id in (1, " + std::to_string(kLast) + ") order by id;"),
            fitting)
      << log.substr(0, 6000);
  // The target keeps nothing of a refused record: no row where it would
  // have been created, its row of before where it would have been updated.
  // A MyISAM table cannot take a write back, so the row must be refused
  // before the server writes it, not failed after.
  EXPECT_EQ(mariadb("select group_concat(id order by id) from " + table + " where id not in (1, " +
                    std::to_string(kLast) + ");"),
            c.keyed ? "2,3,4\n" : "NULL\n");
  EXPECT_EQ(mariadb("select count(*) from " + table + " where id in (2, 3, 4) and concat_ws('', a, b, c, d, e, f, g, h) <> '';"),
            "0\n");
}

std::vector<Case> cases() {
  std::vector<Case> out;
  for (const char* engine : {"InnoDB", "MyISAM"}) {
    out.push_back({engine, "one_chunk", 0, false});
    out.push_back({engine, "chunks_of_two", 2, false});
    out.push_back({engine, "one_a_chunk", 1, false});
    out.push_back({engine, "keyed", 0, true});
    out.push_back({engine, "keyed_chunks_of_three", 3, true});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Ways, PermissiveMariaDbWrites, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return info.param.engine + "_" + info.param.way;
                         });

}  // namespace
}  // namespace vx::test
