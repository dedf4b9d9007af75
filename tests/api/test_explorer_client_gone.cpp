// Explorer requests whose client leaves before the answer is ready: the
// server stops their work within a few seconds instead of running it to its
// end. A REST read drops its request to the service, and a PostgreSQL
// statement is cancelled on the server.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/services/adaptors.hpp"
#include "backend/adaptors/database/driver/connect.hpp"
#include "backend/adaptors/database/url.hpp"
#include "connections_fixture.hpp"
#include "raw_client.hpp"
#include "settings/settings.hpp"
#include "support/eventually.hpp"
#include "support/fixture_service.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kSuffix = std::to_string(::getpid());

class ExplorerClientGone : public ConnectionsApi {
 protected:
  // A client that has sent `body` to `path` as a POST and waits for the
  // answer; destroying it closes the connection.
  static std::unique_ptr<vx::testing::RawClient> start_post(const std::string& path, const Json& body) {
    auto client = std::make_unique<vx::testing::RawClient>(server_->port());
    EXPECT_TRUE(client->connected());
    const std::string text = body.dump();
    EXPECT_TRUE(client->send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) +
                             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
                             "\r\n\r\n" + text));
    return client;
  }

  // Starts the request, waits until `working()` says its work runs, leaves
  // a second later, and expects the work to have stopped (`working()`
  // false) within five seconds, where it would have gone on for half a
  // minute or more.
  static void leave_while_working(const std::string& path, const Json& body, const std::function<bool()>& working) {
    auto client = start_post(path, body);
    ASSERT_TRUE(eventually(working, 20s)) << "the work never started";
    std::this_thread::sleep_for(1s);
    client.reset();
    const auto left = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] { return !working(); }, 5s)) << "the work ran on after the client left";
    EXPECT_LT(std::chrono::steady_clock::now() - left, 6s);
  }
};

TEST_F(ExplorerClientGone, ARestReadDropsItsRequestOnceTheClientLeaves) {
  const std::string adaptor_id = "gone-" + kSuffix;
  const fs::path adaptor_dir = settings().ADAPTORS / ("Gone " + kSuffix);
  fs::create_directories(adaptor_dir);
  write_file(adaptor_dir / ("Gone " + kSuffix + ".json"),
             R"({"type_name": "API Adaptor", "name": "Gone )" + kSuffix + R"(", "id": ")" + adaptor_id +
                 R"(", "auth_schemes": [{"type_name": "None", "id": "none"}], "endpoints": [)"
                 R"({"name": "Test", "id": "check", "identifier": "check", "method": "GET", "url": "ping", )"
                 R"("endpoint_info": {"params": [], "data": [], "headers": [], "custom_data": null}, )"
                 R"("inherit_headers": true}, )"
                 R"({"name": "Extract", "id": "list", "identifier": "list", "method": "GET", "url": "items", )"
                 R"("endpoint_info": {"params": [], "data": [], "headers": [], "custom_data": null}, )"
                 R"("inherit_headers": true, "record_list_path": {"value": "$", "assignment": null}}], )"
                 R"("tables": {"slow": {"type": "APITable", "name": "slow", "primary_key_field_name": "id", )"
                 R"("fields": {"id": {"name": "id", "type_name": "Integer"}}, )"
                 R"("specific_action_set": {"adaptor_id": ")" + adaptor_id + R"(", )"
                 R"("extract": {"action_type": "endpoint", "endpoint_id": "list"}}}}})");
  (void)api::AdaptorService::all(true);
  FixtureService service;
  // Sixty bytes, one a second: never quiet long enough to time out.
  FixtureAnswer slow = FixtureAnswer::json("[" + std::string(58, ' ') + "]");
  slow.chunk_size = 1;
  slow.chunk_delay = 1000ms;
  service.route(FixtureHost::primary, "GET", "/api/items", {slow});
  service.route(FixtureHost::primary, "GET", "/api/ping", {FixtureAnswer::json("{}")});
  Answer saved = post("/api/connections/save",
                      Json{{"type", "APIConnection"},
                           {"adaptor_id", adaptor_id},
                           {"name", "Gone API " + kSuffix},
                           {"auth_scheme_id", "none"},
                           {"connection_details", {{"api_root", service.url(FixtureHost::primary, "/api/")}}}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string id = saved.json()["id"].get<std::string>();

  leave_while_working("/api/connections/" + id + "/query-data", {{"table_name", "slow"}, {"limit", 10}},
                      [&] { return service.in_flight() > 0; });
  // Nothing asked again after the client left.
  std::size_t reads = 0;
  for (const auto& r : service.journal()) reads += r.target.starts_with("/api/items") ? 1 : 0;
  EXPECT_EQ(reads, 1u);
  fs::remove_all(adaptor_dir);
}

TEST_F(ExplorerClientGone, APostgresStatementIsCancelledOnceTheClientLeaves) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", address);
  namespace db = adaptors::database;
  const db::DbUrl url = db::DbUrl::parse(address);
  const std::string table = "vx_gone_" + kSuffix;
  auto session = db::open_session(url);
  session->exec("DROP TABLE IF EXISTS " + table);
  session->exec("CREATE TABLE " + table + " (id INTEGER PRIMARY KEY)");
  session->exec("INSERT INTO " + table + " VALUES (1)");
  if (session->in_transaction()) session->commit();
  Answer saved = post("/api/connections/save",
                      Json{{"type", "DatabaseConnection"},
                           {"adaptor_id", "database"},
                           {"name", "Gone " + kSuffix},
                           {"db_type", "POSTGRESQL"},
                           {"connection_details",
                            {{"host", url.host.value_or("")},
                             {"port", url.port.value_or(0)},
                             {"username", url.username.value_or("")},
                             {"password", url.password.value_or("")},
                             {"database", url.database.value_or("")}}}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string base = "/api/connections/" + saved.json()["id"].get<std::string>();
  Answer listed = get(base + "/tables");
  ASSERT_EQ(listed.status, 200) << listed.body;
  std::string listed_name;
  for (const auto& t : listed.json()) {
    const std::string n = t["name"];
    if (n == table || n.ends_with("." + table)) listed_name = n;
  }
  ASSERT_FALSE(listed_name.empty()) << listed.body.substr(0, 500);

  struct Route {
    const char* path;
    const char* marker;  // in the statement's text, to find it on the server
  };
  for (const Route& route : {Route{"/source-count", "count"}, Route{"/query-data", "page"}}) {
    SCOPED_TRACE(route.path);
    // A filter the user writes in the server's own language, which keeps
    // the server busy for half a minute.
    const std::string mark = "vx-gone-" + kSuffix + "-" + route.marker;
    const Json filter = {{"type_name", "native"},
                         {"query_string", "pg_sleep(30) IS NOT NULL /* " + mark + " */"},
                         {"table_name", listed_name},
                         {"connection_id", ""}};
    auto running = [&] {
      const auto rows = session->query_alone(
          "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND pid <> pg_backend_pid() AND "
          "strpos(query, $1) > 0",
          {Value(mark)});
      return rows.rows.at(0).at(0) != Value(std::int64_t{0});
    };
    leave_while_working(base + route.path, {{"table_name", listed_name}, {"query", filter}, {"limit", 10}}, running);
    // The connection answers again once the request that left has ended
    // on the server: its cancelled statement left the transaction of the
    // connection's session refusing every statement until that request's
    // end rolled it back, and a request let in before then shares it.
    Answer again;
    EXPECT_TRUE(eventually([&] {
      again = post(base + "/source-count", Json{{"table_name", listed_name}});
      return again.status == 200;
    }, 20s)) << again.body;
    EXPECT_NE(again.body.find('1'), std::string::npos) << again.body;
  }
  session->exec("DROP TABLE " + table);
  if (session->in_transaction()) session->commit();
}

}  // namespace
}  // namespace vx::test
