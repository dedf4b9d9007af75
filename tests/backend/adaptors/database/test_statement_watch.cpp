// A statement the server would work on for minutes, stopped by its stop
// check while it runs: each kind, native or through its ODBC driver,
// cancels it on the server, and the caller gets the stop check's error,
// soon after the check first threw.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

#include "backend/adaptors/database/driver/statement_watch.hpp"
#include "session_targets.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

namespace vx::adaptors::database::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Stopped : std::runtime_error {
  Stopped() : std::runtime_error("stopped") {}
};

const char* long_statement(Server server) {
  switch (server) {
    case Server::Postgres: return "SELECT pg_sleep(60)";
    case Server::MariaDB: return "SELECT SLEEP(60)";
    case Server::SQLite:
      return "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 100000000000) "
             "SELECT count(*) FROM n";
  }
  return "";
}

TEST(StatementWatch, AStopCancelsTheStatementOnTheServer) {
  ::vx::test::TempDir dir;
  for (const Target& t : kTargets) {
    SCOPED_TRACE(t.name);
    std::string address;
    if (t.server == Server::SQLite) {
      address = (dir.path() / "watch.db").string();
    } else {
      address = ::vx::test::service_address(service_env(t.server));
      if (address.empty()) {
        if (::vx::test::running_in_ci()) ADD_FAILURE() << service_env(t.server) << " is not set";
        continue;
      }
    }
    auto session = open_target(t, address);
    const auto began = Clock::now();
    const auto stop_at = began + 500ms;
    const std::function<void()> stop_check = [&] {
      if (Clock::now() >= stop_at) throw Stopped();
    };
    EXPECT_THROW((void)watched_statement(*session, stop_check, [&] { return session->query(long_statement(t.server)); }),
                 Stopped);
    EXPECT_LT(Clock::now() - began, 10s);
    // The session serves the next statement, and no stop reaches it.
    if (session->in_transaction()) session->rollback();
    const ResultSet after = watched_statement(*session, [] {}, [&] { return session->query("SELECT 1"); });
    ASSERT_EQ(after.rows.size(), 1u);
  }
}

}  // namespace
}  // namespace vx::adaptors::database::test
