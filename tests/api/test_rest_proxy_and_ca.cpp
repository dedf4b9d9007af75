// Every request of a REST connection goes the way its settings say, over
// the HTTP API of a running program:
// - a CA certificate uploaded through the certificates routes is trusted by
//   the very next request, in the explorer and in a run's worker alike, and
//   a deleted one is no longer trusted by the next request, also by the
//   next request of a run that is under way;
// - a connection that names a proxy (tinyproxy from the test services, with
//   its user name and password) sends through it from the first request
//   after a start, and one whose proxy cannot be found fails naming it
//   rather than going out directly;
// - the proxy settings of the program's environment (NO_PROXY / no_proxy,
//   http_proxy, all_proxy) leave a connection's own proxy in force, and
//   apply to a connection without one.
// The service is the test's own: plain HTTP, where the proxy's Via header
// shows which requests came through it, and HTTPS from an authority of its
// own.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "api/executions_http.hpp"
#include "api/rest_adaptor_files.hpp"
#include "support/fixture_service.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

const std::string kSuffix = std::to_string(::getpid());
const std::string kAdaptorName = "Routed " + kSuffix;
const std::string kAdaptorId = "routed-" + kSuffix;
const std::string kToken = "TOKEN-" + kSuffix + "-d41";

// The table "items", one page at "$[*]", and a Test endpoint; each request
// tried once, so a refused one fails at once.
OJson routed_adaptor() {
  OJson ping = endpoint("Test", "ping", "GET", "ping");
  ping["retry_strategy_id"] = "once";
  OJson list = endpoint("Extract", "list", "GET", "items");
  list["record_list_path"] = constant("$[*]");
  list["retry_strategy_id"] = "once";
  OJson slow = endpoint("Extract", "slow", "GET", "slow");
  slow["record_list_path"] = constant("$[*]");
  slow["retry_strategy_id"] = "once";
  return api_adaptor(kAdaptorName, kAdaptorId,
                     {{"retry_strategies", OJson::array({{{"id", "once"},
                                                          {"name", "Once"},
                                                          {"total", 1},
                                                          {"status_forcelist", OJson::array()},
                                                          {"backoff_max", 0},
                                                          {"backoff_factor", 0},
                                                          {"timeout", 20}}})},
                      {"auth_schemes", OJson::array({{{"type_name", "Bearer Token"}, {"id", "bearer"}}})},
                      {"endpoints", OJson::array({ping, list, slow})},
                      {"tables", {{"items", api_table(kAdaptorId, "items", {{"id", field("id", "Integer")}},
                                                      {{"extract", endpoint_action("list")}})},
                                  {"slow", api_table(kAdaptorId, "slow", {{"id", field("id", "Integer")}},
                                                     {{"extract", endpoint_action("slow")}})}}}});
}

// The test services' tinyproxy: "http://USER:PASSWORD@127.0.0.1:PORT".
struct TestProxy {
  std::string user;
  std::string password;
  long port = 0;
};

TestProxy test_proxy() {
  const char* url = std::getenv("VX_TEST_PROXY");
  if (url == nullptr || *url == '\0') return {};
  const std::string text = url;
  const std::string credentials = text.substr(7, text.find('@') - 7);
  return {credentials.substr(0, credentials.find(':')), credentials.substr(credentials.find(':') + 1),
          std::stol(text.substr(text.rfind(':') + 1))};
}

class RestRouting : public RestExplorerServer {
 protected:
  void SetUp() override {
    service.route("GET", "/ping", {FixtureAnswer::json("{}")});
    service.route("GET", "/items", {FixtureAnswer::json(R"([{"id": 1}, {"id": 2}, {"id": 3}])")});
    FixtureAnswer slow = FixtureAnswer::json(R"([{"id": 7}])");
    slow.header_delay = std::chrono::milliseconds(3000);
    service.route("GET", "/slow", {slow});
    write_adaptor_file(server.data_root(), routed_adaptor());
  }

  // A proxy saved through the routes: its id.
  std::string save_proxy(const TestProxy& proxy) const {
    const HttpAnswer saved = post_json("/api/proxies", {{"name", "Gate " + kSuffix},
                                                        {"type", "http"},
                                                        {"host", "127.0.0.1"},
                                                        {"port", proxy.port},
                                                        {"username", proxy.user},
                                                        {"password", proxy.password}});
    EXPECT_EQ(saved.status, 200) << saved.text;
    return saved.status == 200 ? saved.json().at("id").get<std::string>() : "";
  }

  // A connection to `root` with a bearer token, through the proxy
  // `proxy_id` when one is given: its id.
  std::string save_rest_connection(const std::string& name, const std::string& root,
                                   const std::string& proxy_id = "") const {
    OJson body = rest_connection_body(kAdaptorId, name, {{"api_root", root}, {"bearer_token", kToken}});
    body["auth_scheme_id"] = "bearer";
    if (!proxy_id.empty()) body["proxy_id"] = proxy_id;
    const HttpAnswer saved = post_json("/api/connections/save", body);
    EXPECT_EQ(saved.status, 200) << saved.text;
    return saved.status == 200 ? saved.json().at("id").get<std::string>() : "";
  }

  // The program stopped and started again over the same data.
  void restart() {
    server.signal(SIGINT);
    ASSERT_TRUE(server.wait_exit(std::chrono::seconds(30))) << server.console();
    server.start();
    ASSERT_TRUE(server.wait_ready()) << server.console();
  }

  // One Extract Records run over each of `tables` ("items" when none is
  // given), in turn, of the connection `id`: its folder.
  fs::path read_items(const std::string& id, const std::vector<std::string>& tables = {"items"}) const {
    static int runs = 0;
    OJson project = new_project("Read routed " + std::to_string(++runs));
    project["connection_dict"] = {{"Routed", {{"id", "src"}, {"connection_id", id}}}};
    OJson steps = OJson::array();
    for (const std::string& table : tables) {
      const std::string n = std::to_string(steps.size() + 1);
      steps.push_back({{"type_name", "Extract Records"}, {"id", "er" + n},     {"identifier", "Read " + n},
                       {"connection_id", "src"},         {"table_name", table}});
    }
    project["procedures"] = main_procedure(steps);
    return save_and_start(project);
  }

  HttpAnswer upload_certificate(const std::string& name, const std::string& pem) const {
    auto cli = server.client();
    httplib::MultipartFormDataItems items = {{"file", pem, name, "application/x-pem-file"}};
    auto res = cli.Post("/api/certificates", server.own_host(), items);
    if (!res) return {};
    return {res->status, res->body};
  }
  int delete_certificate(const std::string& name) const {
    auto cli = server.client();
    auto res = cli.Delete("/api/certificates/" + name, server.own_host());
    return res ? res->status : 0;
  }

  // The requests of the service from the `from`th on that came without
  // the proxy's Via header: those that reached it directly.
  std::vector<std::string> direct_requests(std::size_t from = 0) const {
    std::vector<std::string> out;
    const auto journal = service.journal();
    for (std::size_t i = from; i < journal.size(); ++i) {
      if (journal[i].header("Via").find("tinyproxy") == std::string::npos) out.push_back(journal[i].request_line);
    }
    return out;
  }

  FixtureService service{FixtureService::Options{.https = true}};
};

// --- custom CA certificates -----------------------------------------------------------

TEST_F(RestRouting, AnUploadedAuthorityIsTrustedAtOnceByTheExplorerAndByRuns) {
  start();
  if (HasFatalFailure()) return;
  const std::string id = save_rest_connection("Private CA", service.https_url("/"));
  ASSERT_FALSE(id.empty());

  // Not trusted yet.
  const HttpAnswer before = query(id, "items", 0, 10);
  EXPECT_NE(before.status, 200) << before.text;

  // The request right after the upload trusts it.
  const HttpAnswer uploaded = upload_certificate("private.pem", service.ca_pem());
  ASSERT_EQ(uploaded.status, 200) << uploaded.text;
  EXPECT_EQ(explored(id, "items", 0, 10), (std::vector<long>{1, 2, 3}));

  // So does a run's worker.
  const fs::path run = read_items(id);
  ASSERT_FALSE(run.empty());
  EXPECT_EQ(final_status(run), "COMPLETED") << load(run).text;

  // Deleted: the next request no longer trusts it.
  ASSERT_EQ(delete_certificate("private.pem"), 200);
  const HttpAnswer after = query(id, "items", 0, 10);
  EXPECT_NE(after.status, 200) << after.text;
  EXPECT_NE(after.text.find("certificate"), std::string::npos) << after.text;

  // And neither does the next run.
  const fs::path refused = read_items(id);
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(final_status(refused), "FAILED") << load(refused).text;
}

TEST_F(RestRouting, AnAuthorityStoredBeforeAStartIsTrustedByRuns) {
  start();
  if (HasFatalFailure()) return;
  const std::string id = save_rest_connection("Private CA", service.https_url("/"));
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(upload_certificate("private.pem", service.ca_pem()).status, 200);
  restart();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(app_log_has("Loaded 1 custom CA certificate(s): private.pem"));

  const fs::path run = read_items(id);
  ASSERT_FALSE(run.empty());
  EXPECT_EQ(final_status(run), "COMPLETED") << load(run).text;
}

// A self-signed authority of no service here, as PEM text.
std::string unrelated_authority() {
  const fs::path dir = fs::temp_directory_path() / ("vx-unrelated-ca-" + kSuffix);
  fs::create_directories(dir);
  const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                          " -subj '/CN=Unrelated' -keyout " + (dir / "key.pem").string() + " -out " +
                          (dir / "cert.pem").string() + " 2>/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  const std::string pem = slurp(dir / "cert.pem");
  fs::remove_all(dir);
  return pem;
}

struct DeletedMidRun {
  const char* deleted;  // the certificate deleted while the run waits for its first answer
  const char* status;   // the run's final status
};

void PrintTo(const DeletedMidRun& c, std::ostream* os) { *os << c.deleted; }

class RestRoutingMidRun : public RestRouting, public ::testing::WithParamInterface<DeletedMidRun> {};

// The worker's next request after a deletion trusts what is left, not what
// it found when it started.
TEST_P(RestRoutingMidRun, ACertificateDeletedDuringARunAppliesToItsNextRequest) {
  start();
  if (HasFatalFailure()) return;
  const std::string id = save_rest_connection("Private CA", service.https_url("/"));
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(upload_certificate("private.pem", service.ca_pem()).status, 200);
  ASSERT_EQ(upload_certificate("unrelated.pem", unrelated_authority()).status, 200);

  const fs::path run = read_items(id, {"slow", "items"});
  ASSERT_FALSE(run.empty());
  const auto asked_slow = [&] {
    for (const auto& request : service.journal()) {
      if (request.request_line.starts_with("GET /slow")) return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually(asked_slow, std::chrono::seconds(60), std::chrono::milliseconds(20)));
  ASSERT_EQ(delete_certificate(GetParam().deleted), 200);
  EXPECT_EQ(final_status(run), GetParam().status) << load(run).text;
  if (std::string(GetParam().status) == "FAILED") {
    EXPECT_NE(load(run).text.find("certificate"), std::string::npos) << load(run).text;
  }
}

INSTANTIATE_TEST_SUITE_P(Certificates, RestRoutingMidRun,
                         ::testing::Values(DeletedMidRun{"private.pem", "FAILED"},
                                           DeletedMidRun{"unrelated.pem", "COMPLETED"}),
                         [](const ::testing::TestParamInfo<DeletedMidRun>& info) {
                           return std::string(info.param.deleted) == "private.pem" ? std::string("its_authority")
                                                                                     : std::string("another");
                         });

// --- a connection's proxy after a start ---------------------------------------------

TEST_F(RestRouting, AProxiedConnectionUsesItsProxyFromTheFirstRequestAfterAStart) {
  const TestProxy proxy = test_proxy();
  if (proxy.port == 0) FAIL() << "VX_TEST_PROXY is not set: start the servers with scripts/test-services.sh";
  start();
  if (HasFatalFailure()) return;
  const std::string proxy_id = save_proxy(proxy);
  ASSERT_FALSE(proxy_id.empty());
  const std::string id = save_rest_connection("Proxied", service.url(FixtureHost::primary, "/"), proxy_id);
  ASSERT_FALSE(id.empty());
  restart();
  if (HasFatalFailure()) return;
  const std::size_t seen = service.journal().size();

  // Nothing has listed the proxies since the start.
  EXPECT_EQ(explored(id, "items", 0, 10), (std::vector<long>{1, 2, 3}));
  const HttpAnswer tested = post("/api/connections/" + id + "/test");
  EXPECT_EQ(tested.status, 200) << tested.text;
  EXPECT_GT(service.journal().size(), seen);
  EXPECT_EQ(direct_requests(seen), std::vector<std::string>{});
  EXPECT_TRUE(app_log_eventually_has_prefix("Using proxy Gate " + kSuffix + " (http://127.0.0.1:"));
  for (const auto& request : service.journal()) EXPECT_EQ(request.header("Proxy-Authorization"), "");
}

TEST_F(RestRouting, AConnectionWhoseProxyIsGoneFailsNamingIt) {
  const TestProxy proxy = test_proxy();
  if (proxy.port == 0) FAIL() << "VX_TEST_PROXY is not set: start the servers with scripts/test-services.sh";
  start();
  if (HasFatalFailure()) return;
  const std::string proxy_id = save_proxy(proxy);
  ASSERT_FALSE(proxy_id.empty());
  const std::string id = save_rest_connection("Proxied", service.url(FixtureHost::primary, "/"), proxy_id);
  ASSERT_FALSE(id.empty());
  server.signal(SIGINT);
  ASSERT_TRUE(server.wait_exit(std::chrono::seconds(30))) << server.console();
  fs::remove_all(server.data_root() / "config" / "Proxies");
  server.start();
  ASSERT_TRUE(server.wait_ready()) << server.console();
  const std::size_t seen = service.journal().size();

  const HttpAnswer read = query(id, "items", 0, 10);
  EXPECT_NE(read.status, 200) << read.text;
  EXPECT_NE(read.text.find(proxy_id), std::string::npos) << read.text;
  const HttpAnswer tested = post("/api/connections/" + id + "/test");
  EXPECT_NE(tested.text.find(proxy_id), std::string::npos) << tested.text;
  const fs::path run = read_items(id);
  ASSERT_FALSE(run.empty());
  EXPECT_EQ(final_status(run), "FAILED") << load(run).text;
  EXPECT_EQ(service.journal().size(), seen) << "a request went out without its proxy";
}

// --- the environment's proxy settings ----------------------------------------------

struct EnvironmentCase {
  const char* variable;
  const char* value;
};

void PrintTo(const EnvironmentCase& c, std::ostream* os) { *os << c.variable << "=" << c.value; }

class RestRoutingEnvironment : public RestRouting, public ::testing::WithParamInterface<EnvironmentCase> {};

TEST_P(RestRoutingEnvironment, TheEnvironmentsProxySettingsLeaveTheConnectionsProxyInForce) {
  const TestProxy proxy = test_proxy();
  if (proxy.port == 0) FAIL() << "VX_TEST_PROXY is not set: start the servers with scripts/test-services.sh";
  server.set_env(GetParam().variable, GetParam().value);
  start();
  if (HasFatalFailure()) return;
  const std::string proxy_id = save_proxy(proxy);
  ASSERT_FALSE(proxy_id.empty());
  const std::string id = save_rest_connection("Proxied", service.url(FixtureHost::primary, "/"), proxy_id);
  ASSERT_FALSE(id.empty());

  EXPECT_EQ(explored(id, "items", 0, 10), (std::vector<long>{1, 2, 3}));
  const fs::path run = read_items(id);
  ASSERT_FALSE(run.empty());
  EXPECT_EQ(final_status(run), "COMPLETED") << load(run).text;
  EXPECT_FALSE(service.journal().empty());
  EXPECT_EQ(direct_requests(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Variables, RestRoutingEnvironment,
                         ::testing::Values(EnvironmentCase{"NO_PROXY", "127.0.0.1"}, EnvironmentCase{"no_proxy", "*"},
                                           // A proxy of the environment that answers nothing.
                                           EnvironmentCase{"http_proxy", "http://127.0.0.1:9"},
                                           EnvironmentCase{"all_proxy", "http://127.0.0.1:9"}),
                         [](const ::testing::TestParamInfo<EnvironmentCase>& info) {
                           const std::string v = info.param.variable;
                           if (v == "NO_PROXY") return std::string("upper_case");
                           if (v == "no_proxy") return std::string("lower_case");
                           return v;
                         });

// A connection without a proxy of its own goes the way the environment
// says, in the explorer and in runs.
TEST_F(RestRouting, AConnectionWithoutAProxyFollowsTheEnvironmentsProxy) {
  const TestProxy proxy = test_proxy();
  if (proxy.port == 0) FAIL() << "VX_TEST_PROXY is not set: start the servers with scripts/test-services.sh";
  server.set_env("http_proxy", std::getenv("VX_TEST_PROXY"));
  start();
  if (HasFatalFailure()) return;
  const std::string id = save_rest_connection("Unproxied", service.url(FixtureHost::primary, "/"));
  ASSERT_FALSE(id.empty());

  EXPECT_EQ(explored(id, "items", 0, 10), (std::vector<long>{1, 2, 3}));
  const fs::path run = read_items(id);
  ASSERT_FALSE(run.empty());
  EXPECT_EQ(final_status(run), "COMPLETED") << load(run).text;
  EXPECT_FALSE(service.journal().empty());
  EXPECT_EQ(direct_requests(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vx::test
