// The batched fetch against real connection kinds: a PostgreSQL server of
// scripts/test-services.sh and a folder of CSV files. For 2,500 source
// records the merged reads and the per-record reads find the same related
// records, in the same order, and both the records the data says they
// should: a merged IN list (one equality), and OR groups of ANDs read in
// parallel within the connection's threads (two equalities).
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/csv/adaptor.hpp"
#include "backend/adaptors/csv/connection.hpp"
#include "backend/adaptors/database/adaptor.hpp"
#include "backend/adaptors/database/connection.hpp"
#include "lookup_fixture.hpp"
#include "support/database_params.hpp"
#include "support/services.hpp"

using vx::Value;
using vx::lookup::LookupResultType;
using vx::lookup::VariableLists;

namespace {

// Related rows 0..2999: "code" is "c<i % 2000>" and "grp" is i % 2, so codes
// c0..c999 sit on two rows, c1000..c1999 on one. Source record j asks for
// code "c<j % 2400>" (c2000..c2399 find nothing; the last hundred repeat
// earlier codes) and grp (j / 3) % 2.
constexpr int kRelated = 3000;
constexpr int kSources = 2500;

std::string code_of_row(int i) { return "c" + std::to_string(i % 2000); }
int grp_of_row(int i) { return i % 2; }
int code_of_source(int j) { return j % 2400; }
int grp_of_source(int j) { return (j / 3) % 2; }

class LookupOnConnections : public vx::test::LookupTest {
 protected:
  // One variable "code" per source record, and "grp" when asked.
  static VariableLists sources(bool with_grp) {
    VariableLists out;
    for (int j = 0; j < kSources; ++j) {
      vx::lookup::Variables vars{var("code", Value("c" + std::to_string(code_of_source(j))))};
      if (with_grp) vars.push_back(var("grp", Value(grp_of_source(j))));
      out.emplace_back("s" + std::to_string(j), std::move(vars));
    }
    return out;
  }

  // The ids the data says source j should find, in key order.
  static std::vector<Value> expected_ids(int j, bool with_grp) {
    std::vector<Value> out;
    for (int i = code_of_source(j); i < kRelated; i += 2000) {
      if (i % 2000 != code_of_source(j)) continue;
      if (with_grp && grp_of_row(i) != grp_of_source(j)) continue;
      out.emplace_back(i);
    }
    return out;
  }

  std::unique_ptr<vx::lookup::Lookup> lookup_on(const std::shared_ptr<vx::adaptors::Connection>& c,
                                                const std::string& table, bool with_grp) const {
    auto on = [&](const std::string& field) {
      return std::static_pointer_cast<vx::filter::StandardQuery>(vx::filter::AtomicStandardQuery::create(
          c->id, table, field, vx::filter::Connective::IsEqualTo, vx::filter::QueryExpression(field)));
    };
    auto l = std::make_unique<vx::lookup::Lookup>();
    l->name = "Related";
    l->connection_id = c->id;
    l->table_name = table;
    l->query = with_grp ? vx::filter::CombinedStandardQuery::create(c->id, table, vx::filter::LogicalConnective::AND,
                                                                    {on("code"), on("grp")})
                        : vx::filter::QueryPtr(on("code"));
    l->limit = 5;  // above the most any source record finds
    l->cache_enabled = false;
    l->post_init();
    return l;
  }

  // Batched and per-record reads of both queries agree with each other and
  // with the data; the two-equality one reads in parallel.
  void expect_same_records(const std::shared_ptr<vx::adaptors::Connection>& c, const std::string& table) {
    for (const bool with_grp : {false, true}) {
      SCOPED_TRACE(with_grp ? "code and grp" : "code");
      auto l = lookup_on(c, table, with_grp);
      const VariableLists lists = sources(with_grp);
      const auto batched = l->fetch(log.get(), lists);
      const auto individual = l->fetch_individually(log.get(), lists);
      ASSERT_EQ(batched.size(), static_cast<std::size_t>(kSources));
      ASSERT_EQ(individual.size(), static_cast<std::size_t>(kSources));
      std::size_t found = 0;
      int wrong = 0;
      for (int j = 0; j < kSources; ++j) {
        const auto& [key, result] = batched.entries()[static_cast<std::size_t>(j)];
        EXPECT_EQ(key, "s" + std::to_string(j));
        EXPECT_EQ(result.result_type, LookupResultType::records) << key << ": " << result.message.value_or("");
        const auto ids = ids_of(result);
        found += ids.size();
        // Report the first few differences, not thousands.
        if ((ids != ids_of(individual.at(key)) || ids != expected_ids(j, with_grp)) && ++wrong <= 5) {
          ADD_FAILURE() << key << ": batched " << ids.size() << " records, per record "
                        << ids_of(individual.at(key)).size() << ", expected " << expected_ids(j, with_grp).size();
        }
      }
      EXPECT_EQ(wrong, 0);
      EXPECT_GT(found, 1000u);
      // The batched path read merged queries and never fell back.
      for (const auto& line : lines("WARNING")) ADD_FAILURE() << line;
    }
  }
};

TEST_F(LookupOnConnections, PostgresBatchedAndPerRecordReadsFindTheSameRecords) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", address);
  using namespace vx::adaptors;
  auto db = std::make_shared<database::DatabaseAdaptor>();
  ADAPTORS.append(db);
  const ConnectionParams p = ::vx::test::database_params("lookup-pg", "Related DB", "POSTGRESQL", address, 4);
  auto pg = std::static_pointer_cast<database::DatabaseConnection>(db->make_connection(p));
  CONNECTIONS.append(pg);

  const std::string table = "vx_lookup_related";
  auto run = [&](const std::string& sql) {
    auto session = pg->engine()->connect();
    session->exec(sql);
    if (session->in_transaction()) session->commit();
  };
  run("DROP TABLE IF EXISTS " + table);
  run("CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, code TEXT NOT NULL, grp INTEGER NOT NULL)");
  run("CREATE INDEX ON " + table + " (code)");
  run("INSERT INTO " + table + " SELECT i, 'c' || (i % 2000), i % 2 FROM generate_series(0, " +
      std::to_string(kRelated - 1) + ") AS i");
  struct Drop {
    std::function<void()> f;
    ~Drop() { f(); }
  } drop{[&] { run("DROP TABLE IF EXISTS " + table); }};

  pg->scoped([&] {
    pg->fetch_tables(true);
    ASSERT_TRUE(pg->get_table_by_name(table));
    expect_same_records(pg, table);
  });
}

TEST_F(LookupOnConnections, CsvFolderBatchedAndPerRecordReadsFindTheSameRecords) {
  using namespace vx::adaptors;
  const auto folder = dir.path() / "files";
  std::filesystem::create_directories(folder);
  {
    std::ofstream out(folder / "related.csv", std::ios::binary);
    out << "id,code,grp\r\n";
    for (int i = 0; i < kRelated; ++i) out << i << "," << code_of_row(i) << "," << grp_of_row(i) << "\r\n";
  }
  auto files = std::make_shared<csv::CSVAdaptor>();
  ADAPTORS.append(files);
  vx::ValueMap params;
  params.set(Value("id"), Value("lookup-csv"));
  params.set(Value("name"), Value("Related files"));
  params.set(Value("max_threads"), Value(std::int64_t{4}));
  params.set(Value("metadata_cache_enabled"), Value(false));
  params.set(Value("path"), Value(folder.string()));
  auto c = files->make_connection(params);
  CONNECTIONS.append(c);
  c->fetch_tables(true);
  auto related = c->get_table_by_name("related");
  ASSERT_TRUE(related);
  related->primary_key_field_name = "id";
  expect_same_records(c, "related");
}

}  // namespace
