// Records migrated from a CSV folder into MariaDB tables of several kinds
// (InnoDB and MyISAM, with a trigger, a check, a foreign key, a generated
// column, an AUTO_INCREMENT key left empty), two records a chunk so that
// rows go in bulk, and once more keyed so that half update and half
// create. Some records the table refuses: those fail, every other arrives
// once and as written, and the run's summary counts what the table holds.
// The tables are made and read back by the mariadb client.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/executions_http.hpp"
#include "api/instant_targets.hpp"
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

class MariaDbBulkWrites : public InstantTargets, public ::testing::WithParamInterface<Case> {
 public:
  fs::path options_file;

  // The mariadb client's output for `sql` (tab-separated, no header), or
  // nullopt when it failed.
  std::optional<std::string> mariadb(const std::string& sql) const {
    const fs::path script = server.home() / "statements.sql";
    spit(script, sql);
    FILE* pipe = ::popen(("mariadb --defaults-file=" + shell_quoted(options_file.string()) + " -N -B < " +
                          shell_quoted(script.string()) + " 2>&1")
                             .c_str(),
                         "r");
    if (pipe == nullptr) return std::nullopt;
    std::string out;
    char buffer[4096];
    for (std::size_t n = 0; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    if (::pclose(pipe) != 0) {
      ADD_FAILURE() << "mariadb: " << out;
      return std::nullopt;
    }
    return out;
  }
};

TEST_P(MariaDbBulkWrites, KeepEveryRecordItReportsAndNoOther) {
  const Case c = GetParam();
  VX_REQUIRE_SERVICE("VX_TEST_MARIADB", address);
  const auto url = adaptors::database::DbUrl::parse(address);
  options_file = server.home() / "client.cnf";
  spit(options_file, "[client]\nhost=" + url.host.value_or("") + "\nport=" + std::to_string(url.port.value_or(0)) +
                         "\nuser=" + url.username.value_or("") + "\npassword=" + url.password.value_or("") +
                         "\ndatabase=" + url.database.value_or("") + "\n");
  const std::string table = "bw" + std::to_string(::getpid()) + "_" + c.name;
  const std::string cleanup = replaced("drop table if exists T_log; drop table if exists T; drop table if exists T_parent;", table);
  struct Dropped {
    const MariaDbBulkWrites* self;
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
    {"innodb_keyed", "create table T (id int primary key, v varchar(3)) engine=InnoDB;",
     "1,a\n2,b\n3,toolong\n4,d\n5,e\n6,f\n", true, "insert into T values (1, 'x'), (5, 'y');",
     "1\ta\n2\tb\n4\td\n5\te\n6\tf\n", 3, 2, 1},
};

INSTANTIATE_TEST_SUITE_P(Tables, MariaDbBulkWrites, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace vx::test
