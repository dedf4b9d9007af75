// A lookup's merged read over the database connection's read sessions, on
// PostgreSQL and MariaDB: a table the run has not written is read over
// several sessions beside the data session and gives the per-record
// reads' records; an uncommitted write keeps the read on the data session,
// which sees it; a read session the server kills fails the lookup and
// leaves the data session as it was; a stop seen by the parts' reads ends
// the lookup, and the next one reads over the sessions again; lookups at
// once that want more parts than there are sessions all get their records.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/database/adaptor.hpp"
#include "backend/adaptors/database/connection.hpp"
#include "lookup_fixture.hpp"
#include "support/database_params.hpp"
#include "support/services.hpp"

using vx::Value;
using vx::adaptors::database::DatabaseConnection;
using vx::lookup::LookupResultType;
using vx::lookup::VariableLists;

namespace {

// Related rows 0..1999 with code "c<i>".
constexpr int kRelated = 2000;

vx::RecordPtr row(const std::shared_ptr<vx::Table>& table, int id, const std::string& code) {
  vx::ValueMap data;
  data.set(Value("id"), Value(id));
  data.set(Value("code"), Value(code));
  vx::RecordInit init;
  init.table = table;
  init.data = vx::RecordData::from_map(data);
  return vx::Record::make(std::move(init));
}

struct Server {
  const char* env;
  const char* db_type;
  const char* scheme;  // the connection string's scheme, "" to keep the service's
  const char* stem;
};
void PrintTo(const Server& s, std::ostream* os) { *os << s.stem; }

class LookupReadSessions : public vx::test::LookupTest, public testing::WithParamInterface<Server> {
 protected:
  void TearDown() override {
    if (db) {
      for (const auto& t : {table, other}) run("DROP TABLE IF EXISTS " + t);
    }
    db.reset();
    vx::test::LookupTest::TearDown();
  }

  // Connects with four threads and makes the related table and one more,
  // named for `test` (tests run in parallel, each process its own).
  bool open(const std::string& address, const std::string& test) {
    using namespace vx::adaptors;
    std::string url = address;
    if (*GetParam().scheme) url.replace(0, url.find("://"), GetParam().scheme);
    auto kind = std::make_shared<database::DatabaseAdaptor>();
    ADAPTORS.append(kind);
    const ConnectionParams p =
        ::vx::test::database_params("read-sessions", "Related DB", GetParam().db_type, url, 4);
    db = std::static_pointer_cast<DatabaseConnection>(kind->make_connection(p));
    CONNECTIONS.append(db);
    table = "vx_rs_" + test + "_" + GetParam().stem;
    other = "vx_rs_" + test + "_other_" + GetParam().stem;
    for (const auto& t : {table, other}) {
      run("DROP TABLE IF EXISTS " + t);
      run("CREATE TABLE " + t + " (id INTEGER PRIMARY KEY, code VARCHAR(20) NOT NULL)");
    }
    std::string values;
    for (int i = 0; i < kRelated; ++i) {
      values += (i ? ",(" : "(") + std::to_string(i) + ",'c" + std::to_string(i) + "')";
    }
    run("INSERT INTO " + table + " VALUES " + values);
    return true;
  }

  // A statement on a session of its own, committed at once.
  vx::adaptors::database::ResultSet run(const std::string& sql) {
    auto session = db->engine()->connect();
    auto result = session->query(sql);
    if (session->in_transaction()) session->commit();
    return result;
  }

  std::unique_ptr<vx::lookup::Lookup> lookup() const {
    auto l = std::make_unique<vx::lookup::Lookup>();
    l->name = "Related";
    l->connection_id = db->id;
    l->table_name = table;
    l->query = vx::filter::AtomicStandardQuery::create(db->id, table, "code", vx::filter::Connective::IsEqualTo,
                                                       vx::filter::QueryExpression("code"));
    l->limit = 5;
    l->cache_enabled = false;
    l->post_init();
    return l;
  }

  // Source j asks for code "c<j * 3 % 2300>": every third row, and codes
  // past the table that find nothing, then the extra codes given.
  static VariableLists sources(const std::vector<std::string>& extra = {}) {
    VariableLists out;
    for (int j = 0; j < 1200; ++j) {
      out.emplace_back("s" + std::to_string(j), vx::lookup::Variables{var("code", Value("c" + std::to_string(j * 3 % 2300)))});
    }
    for (const auto& code : extra) out.emplace_back(code, vx::lookup::Variables{var("code", Value(code))});
    return out;
  }

  // The batched fetch agrees with the per-record reads and with the data
  // (plus `extra_ids` for the extra codes); the record count found.
  std::size_t expect_found(const VariableLists& lists, const std::map<std::string, std::vector<Value>>& extra_ids = {}) {
    auto l = lookup();
    const auto batched = l->fetch(log.get(), lists);
    const auto individual = l->fetch_individually(log.get(), lists);
    std::size_t found = 0;
    int wrong = 0;
    for (std::size_t j = 0; j < lists.size(); ++j) {
      const auto& [key, result] = batched.entries()[j];
      EXPECT_EQ(key, lists[j].first);
      EXPECT_EQ(result.result_type, LookupResultType::records) << key << ": " << result.message.value_or("");
      std::vector<Value> expected;
      if (auto it = extra_ids.find(key); it != extra_ids.end()) {
        expected = it->second;
      } else {
        const int code = static_cast<int>(j) * 3 % 2300;
        if (code < kRelated) expected.emplace_back(code);
      }
      const auto ids = ids_of(result);
      found += ids.size();
      if ((ids != expected || ids != ids_of(individual.at(key))) && ++wrong <= 5) {
        ADD_FAILURE() << key << ": batched " << ids.size() << " records, per record "
                      << ids_of(individual.at(key)).size() << ", expected " << expected.size();
      }
    }
    EXPECT_EQ(wrong, 0);
    return found;
  }

  // Sessions out of the pool beyond the data and schema sessions.
  std::size_t read_sessions() const { return db->engine()->checked_out() - 2; }

  // A lookup's parts take sessions of their own only while their readers
  // run side by side: on a busy machine one part may end before the next
  // starts and hand it its session. Reads again, each time with the right
  // records, until more than one session has served, at most 20 times.
  void read_until_several_sessions() {
    for (int i = 0; i < 20 && read_sessions() < 2; ++i) EXPECT_EQ(expect_found(sources()), 1100u);
  }

  std::shared_ptr<DatabaseConnection> db;
  std::string table;
  std::string other;
};

TEST_P(LookupReadSessions, AnUnwrittenTableIsReadOverSeveralSessions) {
  VX_REQUIRE_SERVICE(GetParam().env, address);
  ASSERT_TRUE(open(address, "unwritten"));
  db->scoped([&] {
    db->fetch_tables(true);
    // A write elsewhere does not keep this table's reads on the data session.
    db->insert(db->get_table_by_name(other), {row(db->get_table_by_name(other), 1, "x")});
    EXPECT_EQ(expect_found(sources()), 1100u);
    read_until_several_sessions();
    EXPECT_GT(read_sessions(), 1u);
    EXPECT_LE(read_sessions(), 4u);
  });
  // Closed with the connection's other sessions.
  EXPECT_EQ(db->engine()->checked_out(), 0u);
}

TEST_P(LookupReadSessions, LookupsAtOnceWantingMorePartsThanSessionsAllGetTheirRecords) {
  VX_REQUIRE_SERVICE(GetParam().env, address);
  ASSERT_TRUE(open(address, "at_once"));
  db->scoped([&] {
    db->fetch_tables(true);
    // Three lookups of four parts each over four read sessions: the parts
    // that find every session reading wait for one.
    std::vector<std::size_t> found(3);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < found.size(); ++i) {
      threads.emplace_back([&, i] { found[i] = expect_found(sources()); });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(found, std::vector<std::size_t>(3, 1100u));
    read_until_several_sessions();
    EXPECT_GT(read_sessions(), 1u);
    EXPECT_LE(read_sessions(), 4u);
  });
}

TEST_P(LookupReadSessions, AnUncommittedWriteKeepsTheReadOnTheDataSession) {
  VX_REQUIRE_SERVICE(GetParam().env, address);
  ASSERT_TRUE(open(address, "uncommitted"));
  db->scoped([&] {
    db->fetch_tables(true);
    auto related = db->get_table_by_name(table);
    db->insert(related, {row(related, 5000, "new")});
    // Not committed: no other session sees the row.
    EXPECT_TRUE(run("SELECT id FROM " + table + " WHERE id = 5000").rows.empty());
    const std::map<std::string, std::vector<Value>> extra{{"new", {Value(5000)}}};
    EXPECT_EQ(expect_found(sources({"new"}), extra), 1101u);
    EXPECT_EQ(read_sessions(), 0u);
    // Once committed, every session sees the row: the reads leave again.
    db->commit();
    EXPECT_EQ(expect_found(sources({"new"}), extra), 1101u);
    EXPECT_GT(read_sessions(), 0u);
  });
}

TEST_P(LookupReadSessions, AStopDuringThePartsEndsTheLookupAndTheNextOneReadsAgain) {
  VX_REQUIRE_SERVICE(GetParam().env, address);
  ASSERT_TRUE(open(address, "stopped"));
  db->scoped([&] {
    db->fetch_tables(true);
    // The stop is seen by the parts' reads, off the caller's thread.
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> seen_beside{false};
    const vx::StopCheck stop = [&] {
      if (std::this_thread::get_id() == caller) return;
      seen_beside = true;
      throw vx::ExecutionCancelled();
    };
    auto l = lookup();
    for (int round = 0; round < 2; ++round) {
      EXPECT_THROW((void)l->fetch(log.get(), sources(), stop), vx::ExecutionCancelled);
      EXPECT_TRUE(seen_beside);
      EXPECT_EQ(expect_found(sources()), 1100u);
      read_until_several_sessions();
      EXPECT_GT(read_sessions(), 1u);
    }
  });
  EXPECT_EQ(db->engine()->checked_out(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Servers, LookupReadSessions,
                         testing::Values(Server{"VX_TEST_PG", "POSTGRESQL", "", "pg"},
                                         Server{"VX_TEST_MARIADB", "MARIADB", "mariadb+asyncmy", "mariadb"}),
                         [](const auto& info) { return std::string(info.param.stem); });

class LookupReadSessionsPostgres : public LookupReadSessions {};

TEST_P(LookupReadSessionsPostgres, AKilledReadSessionFailsTheLookupAndSparesTheDataSession) {
  VX_REQUIRE_SERVICE(GetParam().env, address);
  ASSERT_TRUE(open(address, "killed"));
  db->scoped([&] {
    db->fetch_tables(true);
    auto written = db->get_table_by_name(other);
    EXPECT_EQ(expect_found(sources()), 1100u);
    read_until_several_sessions();
    ASSERT_GT(read_sessions(), 1u);
    // The data session's last statement writes the other table; the read
    // sessions' last ones read the related table.
    db->insert(written, {row(written, 1, "a")});
    const std::string mine =
        "FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid() AND query LIKE '%FROM \"public\".\"" +
        table + "\"%'";
    EXPECT_FALSE(run("SELECT pg_terminate_backend(pid) " + mine).rows.empty());
    for (int i = 0; i < 100 && !run("SELECT pid " + mine).rows.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    auto l = lookup();
    try {
      (void)l->fetch(log.get(), sources());
      ADD_FAILURE() << "the lookup ended without the read sessions' failure";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("server closed the connection unexpectedly"), std::string::npos)
          << e.what();
    }

    // The data session holds its write and takes another.
    db->insert(written, {row(written, 2, "b")});
    std::vector<Value> ids;
    auto chunks = db->extract(written);
    while (auto chunk = chunks->next()) {
      for (const auto& r : *chunk) ids.push_back(r->primary_key_value());
    }
    EXPECT_EQ(ids, (std::vector<Value>{Value(1), Value(2)}));
    // The failed read sessions were closed; new ones serve the next lookup.
    EXPECT_EQ(expect_found(sources()), 1100u);
  });
  EXPECT_EQ(run("SELECT count(*) FROM " + other).rows.at(0).at(0), Value(2));
}

INSTANTIATE_TEST_SUITE_P(Servers, LookupReadSessionsPostgres,
                         testing::Values(Server{"VX_TEST_PG", "POSTGRESQL", "", "pg"}),
                         [](const auto& info) { return std::string(info.param.stem); });

}  // namespace
