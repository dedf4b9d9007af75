// Keyed writes whose key holds NULL, on PostgreSQL, MariaDB and SQLite: a
// rerun of the same records must find the rows the first run made (a NULL
// key equals a NULL key, as a lookup of one record finds it with IS NULL)
// and update them, whether each record is matched on its own, a chunk's
// records are matched by one merged read, a key of two fields has one NULL
// half, or the key is an empty text, which an integer column holds as NULL.
// Two records of one chunk with the same NULL key (of one field, or of two
// with a NULL half) make one row, as a repeated key with a value does: the
// repeat waits for the row the first one made and updates it.
// Each table is read back by the database's own client.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backend/adaptors/connection.hpp"
#include "backend/adaptors/database/adaptor.hpp"
#include "backend/adaptors/database/connection.hpp"
#include "backend/adaptors/database/url.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/data_model/record.hpp"
#include "backend/formula/formula_expressions.hpp"
#include "support/child_process.hpp"
#include "support/database_params.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

namespace vx::adaptors::database {
namespace {

enum class Kind { Postgres, MariaDB, SQLite };
// Lone: every record in a chunk of its own (one read each). Pair: the two
// records in one chunk (one merged read, one key beside the NULL). Several:
// three records in one chunk (a merged list of keys beside the NULL).
// Composite: a key of two fields, one chunk. EmptyText: the NULL key given
// as the empty text, beside two keys, in one chunk. Repeat: the NULL key
// twice beside a key, in one chunk. CompositeRepeat: keys of two fields,
// (NULL, x) and (NULL, NULL) each twice, in one chunk.
enum class Shape { Lone, Pair, Several, Composite, EmptyText, Repeat, CompositeRepeat };

const char* kind_name(Kind k) { return k == Kind::Postgres ? "pg" : k == Kind::MariaDB ? "mariadb" : "sqlite"; }
const char* shape_name(Shape s) {
  return s == Shape::Lone      ? "lone"
         : s == Shape::Pair    ? "pair"
         : s == Shape::Several ? "several"
         : s == Shape::Composite ? "composite"
         : s == Shape::EmptyText ? "empty_text"
         : s == Shape::Repeat    ? "repeat"
                                 : "composite_repeat";
}

struct Case {
  Kind kind;
  Shape shape;
};

// A source row: the key's values (NULL where absent; `code_text` gives the
// code as text instead) and v. `repeat`: an earlier row of the chunk has
// the same key, so the first run updates the row that one made.
struct Row {
  std::optional<std::int64_t> code;
  std::optional<std::string> grp;
  std::string v;
  std::optional<std::string> code_text = std::nullopt;
  bool repeat = false;
};

bool composite_shape(Shape s) { return s == Shape::Composite || s == Shape::CompositeRepeat; }

// The rows of each shape, as a CSV source gives them: `,a` and `5,c` (and,
// for the two-field key, each half NULL once beside a full key).
std::vector<Row> rows_of(Shape s) {
  if (s == Shape::Composite) {
    return {{std::nullopt, "x", "a"}, {5, "x", "c"}, {5, std::nullopt, "d"}, {std::nullopt, std::nullopt, "e"}};
  }
  if (s == Shape::Repeat) return {{std::nullopt, {}, "a"}, {5, {}, "c"}, {std::nullopt, {}, "e", std::nullopt, true}};
  if (s == Shape::CompositeRepeat) {
    return {{std::nullopt, "x", "a"},
            {5, "x", "c"},
            {std::nullopt, "x", "e", std::nullopt, true},
            {std::nullopt, std::nullopt, "g"},
            {std::nullopt, std::nullopt, "h", std::nullopt, true}};
  }
  if (s == Shape::Several) return {{std::nullopt, {}, "a"}, {5, {}, "c"}, {6, {}, "f"}};
  if (s == Shape::EmptyText) return {{std::nullopt, {}, "a", ""}, {5, {}, "c", "5"}, {6, {}, "f", "6"}};
  return {{std::nullopt, {}, "a"}, {5, {}, "c"}};
}

// What the client prints for the rows, NULL as NULL, fields split by tabs,
// ordered by v; a row a later repeat of its key updated holds that one's v.
std::vector<std::string> expected_lines(Shape s) {
  std::vector<std::string> out;
  const std::vector<Row> rows = rows_of(s);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    if (std::any_of(rows.begin() + static_cast<std::ptrdiff_t>(i) + 1, rows.end(),
                    [&](const Row& later) { return later.repeat && later.code == r.code && later.grp == r.grp; })) {
      continue;
    }
    std::string line = r.code ? std::to_string(*r.code) : "NULL";
    if (composite_shape(s)) line += "\t" + r.grp.value_or("NULL");
    out.push_back(line + "\t" + r.v);
  }
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

class NullKeys : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() { formula::install_formula_expressions(); }
  void SetUp() override {
    ADAPTORS.clear();
    adaptor = std::make_shared<DatabaseAdaptor>();
    ADAPTORS.append(adaptor);
  }
  void TearDown() override {
    if (conn) {
      while (conn->depth() > 0) conn->exit(nullptr);
      if (!name.empty()) raw("DROP TABLE IF EXISTS " + name);
    }
    conn.reset();
    CONNECTIONS.clear();
    ADAPTORS.clear();
  }

  // The connection, or empty after a skip (a failure under CI).
  bool connect(Kind k) {
    ValueMap details;
    std::string db_type = "SQLITE";
    if (k == Kind::SQLite) {
      details.set(Value("file_path"), Value(sqlite_file().string()));
    } else {
      address = ::vx::test::service_address(k == Kind::Postgres ? "VX_TEST_PG" : "VX_TEST_MARIADB");
      if (address.empty()) return false;
      std::string given = address;
      if (k == Kind::MariaDB) given.replace(0, given.find("://"), "mariadb+asyncmy");
      details.set(Value("connection_string"), Value(given));
      db_type = k == Kind::Postgres ? "POSTGRESQL" : "MARIADB";
    }
    conn = std::static_pointer_cast<DatabaseConnection>(
        adaptor->make_connection(::vx::test::database_params("nk", "Null keys", db_type, details, 2)));
    // The key matching finds the connection through the registry.
    CONNECTIONS.append(conn);
    return true;
  }
  std::filesystem::path sqlite_file() const { return dir.path() / "nk.db"; }
  void raw(const std::string& sql) {
    auto lease = conn->engine()->connect();
    lease->exec(sql);
    if (lease->in_transaction()) lease->commit();
  }

  // The table's rows as the database's own client prints them.
  std::vector<std::string> client_rows(Kind k, bool composite) {
    const std::string sql =
        std::string("SELECT code, ") + (composite ? "grp, " : "") + "v FROM " + name + " ORDER BY v";
    std::vector<std::string> args;
    std::filesystem::path program;
    std::vector<std::pair<std::string, std::string>> env;
    if (k == Kind::Postgres) {
      program = "/usr/bin/psql";
      args = {"-At", "-F", "\t", "-P", "null=NULL", "-d", address, "-c", sql};
    } else if (k == Kind::MariaDB) {
      const DbUrl url = DbUrl::parse(address);
      program = "/usr/bin/mariadb";
      args = {"-N", "-B", "-h", *url.host, "-P", std::to_string(*url.port), "-u", *url.username, *url.database,
              "-e", sql};
      env = {{"MYSQL_PWD", *url.password}};
    } else {
      program = "/usr/bin/python3";
      args = {"-c",
              "import sqlite3, sys\n"
              "for row in sqlite3.connect(sys.argv[1]).execute(sys.argv[2]):\n"
              "    print('\\t'.join('NULL' if c is None else str(c) for c in row))\n",
              sqlite_file().string(), sql};
    }
    ::vx::test::ChildProcess client(program, args, env);
    const ::vx::test::ChildResult r = client.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    return lines_of(r.out);
  }

  std::shared_ptr<DatabaseAdaptor> adaptor;
  std::shared_ptr<DatabaseConnection> conn;
  std::string address;
  std::string name;
  ::vx::test::TempDir dir;
};

TEST_P(NullKeys, RerunsUpdateTheRowsTheFirstRunMade) {
  const Case c = GetParam();
  if (!connect(c.kind)) {
    FAIL() << "database service for " << kind_name(c.kind) << " is not set: start it with scripts/test-services.sh";
  }
  const bool composite = composite_shape(c.shape);
  name = std::string("vx_nk_") + shape_name(c.shape) + "_" + kind_name(c.kind);
  const std::string id = c.kind == Kind::Postgres  ? "id serial PRIMARY KEY"
                         : c.kind == Kind::MariaDB ? "id int AUTO_INCREMENT PRIMARY KEY"
                                                   : "id integer PRIMARY KEY";
  raw("DROP TABLE IF EXISTS " + name);
  raw("CREATE TABLE " + name + " (" + id + ", code integer, " + (composite ? "grp varchar(10), " : "") + "v text)");
  const std::shared_ptr<Table> t = conn->scoped([&] {
    conn->fetch_tables(true);
    return conn->get_table_by_name(name);
  });
  ASSERT_TRUE(t);
  const std::vector<std::string> key =
      composite ? std::vector<std::string>{"code", "grp"} : std::vector<std::string>{"code"};

  for (int run = 1; run <= 3; ++run) {
    const std::string label = std::string(kind_name(c.kind)) + " " + shape_name(c.shape) + " run " +
                              std::to_string(run);
    RecordList records;
    for (const Row& r : rows_of(c.shape)) {
      ValueMap data;
      data.set(Value("code"), r.code_text ? Value(*r.code_text) : r.code ? Value(*r.code) : Value());
      if (composite) data.set(Value("grp"), r.grp ? Value(*r.grp) : Value());
      data.set(Value("v"), Value(r.v));
      RecordInit init;
      init.table = t;
      init.data = RecordData::from_map(data, t->record_layout());
      records.push_back(Record::make(std::move(init)));
    }
    conn->scoped([&] {
      if (c.shape == Shape::Lone) {
        for (const auto& r : records) {
          conn->upsert_with_key_mapping_actions(t, {r}, key, RecordExistsAction::Update,
                                                RecordDoesNotExistAction::Create);
        }
      } else {
        conn->upsert_with_key_mapping_actions(t, records, key, RecordExistsAction::Update,
                                              RecordDoesNotExistAction::Create);
      }
    });
    const std::vector<Row> rows = rows_of(c.shape);
    for (std::size_t i = 0; i < records.size(); ++i) {
      const RecordStatus wanted = run == 1 && !rows[i].repeat ? RecordStatus::CREATED : RecordStatus::UPDATED;
      const auto& report = records[i]->record_report();
      ASSERT_TRUE(report.status) << label << " record " << i;
      EXPECT_EQ(to_string(*report.status), to_string(wanted))
          << label << " record " << i << (report.errors.empty() ? "" : ": " + report.errors.front());
    }
    EXPECT_EQ(client_rows(c.kind, composite), expected_lines(c.shape)) << label;
  }
}

std::vector<Case> all_cases() {
  std::vector<Case> out;
  for (const Kind k : {Kind::Postgres, Kind::MariaDB, Kind::SQLite}) {
    for (const Shape s : {Shape::Lone, Shape::Pair, Shape::Several, Shape::Composite, Shape::EmptyText, Shape::Repeat,
                          Shape::CompositeRepeat}) {
      out.push_back({k, s});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Targets, NullKeys, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(kind_name(info.param.kind)) + "_" + shape_name(info.param.shape);
                         });

// Keyed on the primary key that the database makes: records without it are
// no repeats of each other (no row holds a NULL key to find them by), so
// one pass creates each of them, and none is counted as a repeated key.
class KeysTheTableMakes : public NullKeys {};

TEST_P(KeysTheTableMakes, RecordsWithoutTheKeyAreEachCreatedInOnePass) {
  const Case c = GetParam();
  if (!connect(c.kind)) {
    FAIL() << "database service for " << kind_name(c.kind) << " is not set: start it with scripts/test-services.sh";
  }
  name = std::string("vx_nk_made_") + kind_name(c.kind);
  const std::string id = c.kind == Kind::Postgres  ? "id serial PRIMARY KEY"
                         : c.kind == Kind::MariaDB ? "id int AUTO_INCREMENT PRIMARY KEY"
                                                   : "id integer PRIMARY KEY";
  raw("DROP TABLE IF EXISTS " + name);
  raw("CREATE TABLE " + name + " (" + id + ", code integer, v text)");
  const std::shared_ptr<Table> t = conn->scoped([&] {
    conn->fetch_tables(true);
    return conn->get_table_by_name(name);
  });
  ASSERT_TRUE(t);
  RecordList records;
  for (const char* v : {"a", "c", "e"}) {
    ValueMap data;
    data.set(Value("code"), Value());
    data.set(Value("v"), Value(v));
    RecordInit init;
    init.table = t;
    init.data = RecordData::from_map(data, t->record_layout());
    records.push_back(Record::make(std::move(init)));
  }
  KeyRepeats repeats;
  OperationOptions options;
  options.key_repeats = &repeats;
  conn->scoped([&] {
    conn->upsert_with_key_mapping_actions(t, records, {"id"}, RecordExistsAction::Update,
                                          RecordDoesNotExistAction::Create, options);
  });
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& report = records[i]->record_report();
    ASSERT_TRUE(report.status) << "record " << i;
    EXPECT_EQ(to_string(*report.status), to_string(RecordStatus::CREATED))
        << "record " << i << (report.errors.empty() ? "" : ": " + report.errors.front());
  }
  EXPECT_EQ(repeats.records, 0);
  EXPECT_EQ(client_rows(c.kind, false), (std::vector<std::string>{"NULL\ta", "NULL\tc", "NULL\te"}));
}

INSTANTIATE_TEST_SUITE_P(Targets, KeysTheTableMakes,
                         ::testing::Values(Case{Kind::Postgres, Shape::Lone}, Case{Kind::MariaDB, Shape::Lone},
                                           Case{Kind::SQLite, Shape::Lone}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(kind_name(info.param.kind)); });

}  // namespace
}  // namespace vx::adaptors::database
