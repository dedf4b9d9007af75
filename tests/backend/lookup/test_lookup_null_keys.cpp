// Lookups that run their query for records whose key holds no value (NULL)
// beside records whose key holds one, on PostgreSQL, MariaDB, SQLite and a
// folder of CSV files: the chunk's merged read must give every record the
// rows whose key is NULL, exactly as a read for that record alone does, for
// a basic query of one pair, an equality condition and a basic query of two
// pairs. A CSV file holds no NULL: there the key without value is the
// empty cell. The rows each record should find are asked of the target's
// own client (IS NULL in SQL; the empty text to python3's csv).
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/csv/adaptor.hpp"
#include "backend/adaptors/database/adaptor.hpp"
#include "backend/adaptors/database/connection.hpp"
#include "backend/adaptors/database/url.hpp"
#include "backend/core/pytext.hpp"
#include "lookup_fixture.hpp"
#include "support/child_process.hpp"
#include "support/database_params.hpp"
#include "support/services.hpp"

using vx::Value;
using vx::lookup::LookupResultType;
using vx::lookup::NullParameterAction;
using vx::lookup::VariableLists;

namespace {

enum class Kind { Postgres, MariaDB, SQLite, Csv };
// BasicOne: code = the formula `code`. Atomic: code Is Equal To `code`.
// BasicTwo: code = `code` and grp = `grp`.
enum class Shape { BasicOne, Atomic, BasicTwo };

const char* kind_name(Kind k) {
  return k == Kind::Postgres ? "pg" : k == Kind::MariaDB ? "mariadb" : k == Kind::SQLite ? "sqlite" : "csv";
}
const char* shape_name(Shape s) { return s == Shape::BasicOne ? "basic" : s == Shape::Atomic ? "atomic" : "basic_two"; }

struct Case {
  Kind kind;
  Shape shape;
};

// The related rows: id, code, grp (nullopt: NULL, an empty cell in CSV).
struct Related {
  int id;
  std::optional<int> code;
  int grp;
};
const std::vector<Related> kRelated = {{1, std::nullopt, 1}, {2, 5, 1}, {3, std::nullopt, 2}, {4, 6, 1}, {5, 7, 1}};

// The source records' code and grp: three ask for no code, two for one.
struct Source {
  std::optional<int> code;
  int grp;
};
const std::vector<Source> kSources = {{std::nullopt, 1}, {5, 1}, {std::nullopt, 2}, {6, 1}, {std::nullopt, 1}};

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

class NullKeyLookups : public vx::test::LookupTest, public ::testing::WithParamInterface<Case> {
 protected:
  void TearDown() override {
    if (db && !table.empty()) raw("DROP TABLE IF EXISTS " + table);
    db.reset();
    LookupTest::TearDown();
  }

  void raw(const std::string& sql) {
    auto session = db->engine()->connect();
    session->exec(sql);
    if (session->in_transaction()) session->commit();
  }

  // The connection holding the related rows as table `table`.
  // Each case has a table of its own: the cases run side by side.
  std::shared_ptr<vx::adaptors::Connection> connect(Kind k, Shape shape) {
    using namespace vx::adaptors;
    if (k == Kind::Csv) {
      const auto folder = dir.path() / "files";
      std::filesystem::create_directories(folder);
      table = "related";
      {
        std::ofstream out(folder / "related.csv", std::ios::binary);
        out << "id,code,grp,v\r\n";
        for (const Related& r : kRelated) {
          out << r.id << "," << (r.code ? std::to_string(*r.code) : "") << "," << r.grp << ",r" << r.id << "\r\n";
        }
      }
      csv_file = folder / "related.csv";
      auto files = std::make_shared<csv::CSVAdaptor>();
      ADAPTORS.append(files);
      vx::ValueMap params;
      params.set(Value("id"), Value("nk-csv"));
      params.set(Value("name"), Value("Related files"));
      params.set(Value("metadata_cache_enabled"), Value(false));
      params.set(Value("path"), Value(folder.string()));
      auto c = files->make_connection(params);
      CONNECTIONS.append(c);
      c->fetch_tables(true);
      auto t = c->get_table_by_name(table);
      if (!t) return nullptr;
      t->primary_key_field_name = "id";
      return c;
    }
    vx::ValueMap details;
    std::string db_type = "SQLITE";
    if (k == Kind::SQLite) {
      details.set(Value("file_path"), Value((dir.path() / "nk.db").string()));
    } else {
      address = ::vx::test::service_address(k == Kind::Postgres ? "VX_TEST_PG" : "VX_TEST_MARIADB");
      if (address.empty()) return nullptr;
      std::string given = address;
      if (k == Kind::MariaDB) given.replace(0, given.find("://"), "mariadb+asyncmy");
      details.set(Value("connection_string"), Value(given));
      db_type = k == Kind::Postgres ? "POSTGRESQL" : "MARIADB";
    }
    auto adaptor = std::make_shared<database::DatabaseAdaptor>();
    ADAPTORS.append(adaptor);
    db = std::static_pointer_cast<database::DatabaseConnection>(
        adaptor->make_connection(::vx::test::database_params("nk-db", "Related DB", db_type, details, 2)));
    CONNECTIONS.append(db);
    table = std::string("vx_nk_lookup_") + kind_name(k) + "_" + shape_name(shape);
    raw("DROP TABLE IF EXISTS " + table);
    raw("CREATE TABLE " + table + " (id integer PRIMARY KEY, code integer, grp integer, v varchar(10))");
    for (const Related& r : kRelated) {
      raw("INSERT INTO " + table + " VALUES (" + std::to_string(r.id) + ", " +
          (r.code ? std::to_string(*r.code) : "NULL") + ", " + std::to_string(r.grp) + ", 'r" +
          std::to_string(r.id) + "')");
    }
    return db->scoped([&]() -> std::shared_ptr<Connection> {
      db->fetch_tables(true);
      return db->get_table_by_name(table) ? db : nullptr;
    });
  }

  // The ids of the rows the source should find, as the target's own client
  // gives them.
  std::vector<std::string> client_ids(Kind k, const Source& s, bool with_grp) {
    std::vector<std::string> args;
    std::filesystem::path program = "/usr/bin/python3";
    std::vector<std::pair<std::string, std::string>> env;
    if (k == Kind::Csv) {
      args = {"-c",
              "import csv, sys\n"
              "code, grp = sys.argv[2], sys.argv[3]\n"
              "for row in csv.DictReader(open(sys.argv[1], newline='')):\n"
              "    if row['code'] == code and (grp == '' or row['grp'] == grp):\n"
              "        print(row['id'])\n",
              csv_file.string(), s.code ? std::to_string(*s.code) : "", with_grp ? std::to_string(s.grp) : ""};
    } else {
      const std::string sql = "SELECT id FROM " + table + " WHERE code " +
                              (s.code ? "= " + std::to_string(*s.code) : std::string("IS NULL")) +
                              (with_grp ? " AND grp = " + std::to_string(s.grp) : "") + " ORDER BY id";
      if (k == Kind::Postgres) {
        program = "/usr/bin/psql";
        args = {"-At", "-d", address, "-c", sql};
      } else if (k == Kind::MariaDB) {
        const vx::adaptors::database::DbUrl url = vx::adaptors::database::DbUrl::parse(address);
        program = "/usr/bin/mariadb";
        args = {"-N", "-B", "-h", *url.host, "-P", std::to_string(*url.port), "-u", *url.username, *url.database,
                "-e", sql};
        env = {{"MYSQL_PWD", *url.password}};
      } else {
        args = {"-c",
                "import sqlite3, sys\n"
                "for row in sqlite3.connect(sys.argv[1]).execute(sys.argv[2]):\n"
                "    print(row[0])\n",
                (dir.path() / "nk.db").string(), sql};
      }
    }
    ::vx::test::ChildProcess client(program, args, env);
    const ::vx::test::ChildResult r = client.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    return lines_of(r.out);
  }

  static std::vector<std::string> found_ids(const vx::lookup::LookupResult& result) {
    std::vector<std::string> out;
    for (const Value& id : ids_of(result)) out.push_back(vx::py_str(id));
    return out;
  }

  std::unique_ptr<vx::lookup::Lookup> lookup_of(const std::shared_ptr<vx::adaptors::Connection>& c, Shape s) {
    namespace filter = vx::filter;
    filter::QueryPtr query;
    if (s == Shape::Atomic) {
      query = filter::AtomicStandardQuery::create(c->id, table, "code", filter::Connective::IsEqualTo,
                                                  filter::QueryExpression("code"));
    } else {
      filter::QueryDict pairs;
      pairs.emplace_back("code", vx::projects::ValueOrFormula::formula("code"));
      if (s == Shape::BasicTwo) pairs.emplace_back("grp", vx::projects::ValueOrFormula::formula("grp"));
      query = filter::BasicQuery::create(c->id, table, std::move(pairs));
    }
    auto l = std::make_unique<vx::lookup::Lookup>();
    l->name = "Related";
    l->connection_id = c->id;
    l->table_name = table;
    l->query = std::move(query);
    l->fields = std::vector<std::string>{"id", "code", "grp", "v"};
    l->limit = 5;  // above the most any source record finds
    l->null_parameter_action = NullParameterAction::RUN_QUERY;
    l->cache_enabled = false;
    l->post_init();
    return l;
  }

  std::shared_ptr<vx::adaptors::database::DatabaseConnection> db;
  std::string table;
  std::string address;
  std::filesystem::path csv_file;
};

TEST_P(NullKeyLookups, MergedReadsFindNullKeysAsLoneReadsDo) {
  const Case c = GetParam();
  auto target = connect(c.kind, c.shape);
  if (!target) FAIL() << "no target for " << kind_name(c.kind) << ": start the services with scripts/test-services.sh";
  const bool with_grp = c.shape == Shape::BasicTwo;
  VariableLists lists;
  for (std::size_t i = 0; i < kSources.size(); ++i) {
    const Source& s = kSources[i];
    vx::lookup::Variables vars;
    vars.reserve(2);
    // A CSV column with empty cells among its numbers holds text, and a
    // file has no NULL: its key without value is the empty cell's text.
    const Value code = c.kind == Kind::Csv ? Value(s.code ? std::to_string(*s.code) : std::string())
                       : s.code           ? Value(*s.code)
                                          : Value();
    vars.push_back(var("code", code));
    if (with_grp) vars.push_back(var("grp", Value(s.grp)));
    lists.emplace_back("s" + std::to_string(i), std::move(vars));
  }
  auto l = lookup_of(target, c.shape);
  const auto read = [&](bool merged) {
    return db ? db->scoped([&] { return merged ? l->fetch(log.get(), lists) : l->fetch_individually(log.get(), lists); })
              : (merged ? l->fetch(log.get(), lists) : l->fetch_individually(log.get(), lists));
  };
  const auto merged = read(true);
  const auto lone = read(false);
  ASSERT_EQ(merged.size(), kSources.size());
  ASSERT_EQ(lone.size(), kSources.size());
  for (std::size_t i = 0; i < kSources.size(); ++i) {
    const std::string key = "s" + std::to_string(i);
    const auto& result = merged.at(key);
    EXPECT_EQ(result.result_type, LookupResultType::records) << key << ": " << result.message.value_or("");
    const std::vector<std::string> expected = client_ids(c.kind, kSources[i], with_grp);
    EXPECT_FALSE(expected.empty()) << key;
    EXPECT_EQ(found_ids(result), expected) << key << " merged";
    EXPECT_EQ(found_ids(lone.at(key)), expected) << key << " alone";
  }
  // The chunk was read merged, not record by record.
  EXPECT_TRUE(lines("WARNING").empty()) << lines("WARNING").front();
}

std::vector<Case> all_cases() {
  std::vector<Case> out;
  for (const Kind k : {Kind::Postgres, Kind::MariaDB, Kind::SQLite, Kind::Csv}) {
    for (const Shape s : {Shape::BasicOne, Shape::Atomic, Shape::BasicTwo}) out.push_back({k, s});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Targets, NullKeyLookups, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(kind_name(info.param.kind)) + "_" + shape_name(info.param.shape);
                         });

}  // namespace
