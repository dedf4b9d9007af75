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
//   apply to a connection without one;
// - a connection never stores a proxy id that names no proxy here (save,
//   update, import), and a connection moved with its proxy to another place
//   finds the proxy again under its new id;
// - an https proxy (TLS to the proxy, from an authority of its own) is
//   trusted as the service is, and a socks5 proxy is given host names, each
//   a proxy of the test's own that logs what it was asked;
// - a stored proxy file that cannot be read (another installation's key,
//   broken JSON, a value out of range) is listed as invalid with its reason,
//   and the connection that names it sends nothing.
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
#include <sstream>
#include <string>
#include <vector>

#include <functional>

#include "api/executions_http.hpp"
#include "api/rest_adaptor_files.hpp"
#include "support/fixture_service.hpp"
#include "support/python_service.hpp"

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

  HttpAnswer send_delete(const std::string& target) const {
    auto cli = server.client();
    auto res = cli.Delete(target, server.own_host());
    if (!res) return {};
    return {res->status, res->body};
  }

  // The stored connection.json of the connection `name`.
  OJson stored_connection(const std::string& name) const {
    return OJson::parse(slurp(server.data_root() / "Connections" / name / "connection.json"));
  }

  // Names of the connections the listing shows as loaded.
  std::vector<std::string> listed_connections() const {
    const HttpAnswer listed = get("/api/connections?force_fetch=true");
    EXPECT_EQ(listed.status, 200) << listed.text;
    std::vector<std::string> names;
    if (listed.status != 200) return names;
    const OJson answer = listed.json();
    for (const auto& c : answer.at("connections")) names.push_back(c.at("name").get<std::string>());
    return names;
  }

  FixtureService service{FixtureService::Options{.https = true}};
};

// The one 422 entry of `answer` that refuses a proxy id: its location and
// its message.
void expect_proxy_refusal(const HttpAnswer& answer, const std::vector<std::string>& loc, const std::string& message) {
  ASSERT_EQ(answer.status, 422) << answer.text;
  const OJson detail = answer.json().at("detail");
  ASSERT_EQ(detail.size(), 1u) << answer.text;
  EXPECT_EQ(detail[0].at("loc").get<std::vector<std::string>>(), loc) << answer.text;
  EXPECT_NE(detail[0].at("msg").get<std::string>().find(message), std::string::npos) << answer.text;
}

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

// A connection that has already sent through its proxy, whose proxy then
// goes away while the program runs: its next request fails naming the
// proxy, also when it has a session open, rather than going out another
// way. Clearing the connection's proxy sends its requests directly.
struct ProxyGoneCase {
  const char* what;
  bool delete_proxy;  // else the connection's proxy_id is cleared by an update
};

void PrintTo(const ProxyGoneCase& c, std::ostream* os) { *os << c.what; }

class RestRoutingProxyGone : public RestRouting, public ::testing::WithParamInterface<ProxyGoneCase> {};

TEST_P(RestRoutingProxyGone, TheNextRequestGoesTheWayTheSettingsNowSay) {
  const ProxyGoneCase& c = GetParam();
  const TestProxy proxy = test_proxy();
  if (proxy.port == 0) FAIL() << "VX_TEST_PROXY is not set: start the servers with scripts/test-services.sh";
  start();
  if (HasFatalFailure()) return;
  const std::string proxy_id = save_proxy(proxy);
  ASSERT_FALSE(proxy_id.empty());
  const std::string root = service.url(FixtureHost::primary, "/");
  const std::string id = save_rest_connection("Proxied", root, proxy_id);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(explored(id, "items", 0, 10), (std::vector<long>{1, 2, 3}));
  EXPECT_EQ(direct_requests(), std::vector<std::string>{});

  if (c.delete_proxy) {
    ASSERT_EQ(send_delete("/api/proxies/" + proxy_id).status, 200);
  } else {
    const OJson body = {{"id", id},
                        {"name", "Proxied"},
                        {"connection_details", {{"api_root", root}, {"bearer_token", kToken}}},
                        {"max_threads", 1},
                        {"metadata_cache_enabled", true},
                        {"proxy_id", ""}};
    const HttpAnswer updated = send_json("PUT", "/api/connections/" + id + "/update", body);
    ASSERT_EQ(updated.status, 200) << updated.text;
  }
  const std::size_t seen = service.journal().size();
  const HttpAnswer read = query(id, "items", 0, 10);
  if (c.delete_proxy) {
    EXPECT_NE(read.status, 200) << read.text;
    EXPECT_NE(read.text.find("Proxy with ID '" + proxy_id + "' of connection 'Proxied' not found"), std::string::npos)
        << read.text;
    EXPECT_EQ(service.journal().size(), seen) << "a request went out without its proxy";
  } else {
    EXPECT_EQ(read.status, 200) << read.text;
    EXPECT_GT(service.journal().size(), seen);
    EXPECT_EQ(direct_requests(seen).size(), service.journal().size() - seen);
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, RestRoutingProxyGone,
                         ::testing::Values(ProxyGoneCase{"proxy_deleted", true},
                                           ProxyGoneCase{"proxy_cleared_by_update", false}),
                         [](const ::testing::TestParamInfo<ProxyGoneCase>& info) {
                           return std::string(info.param.what);
                         });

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

// --- a connection's proxy id names a proxy here -------------------------------------

enum class ProxyIdPlace { save, update, import_json };

void PrintTo(ProxyIdPlace place, std::ostream* os) {
  *os << (place == ProxyIdPlace::save ? "save" : place == ProxyIdPlace::update ? "update" : "import");
}

class RestRoutingUnknownProxy : public RestRouting, public ::testing::WithParamInterface<ProxyIdPlace> {};

TEST_P(RestRoutingUnknownProxy, AProxyIdThatNamesNoProxyIsRefusedNamingIt) {
  start();
  if (HasFatalFailure()) return;
  const std::string unknown = "0123456789ab";
  const std::string root = service.url(FixtureHost::primary, "/");
  const std::string id = save_rest_connection("Plain", root);
  ASSERT_FALSE(id.empty());
  const std::string message = "Proxy with ID '" + unknown + "' not found";
  const std::size_t seen = service.journal().size();

  switch (GetParam()) {
    case ProxyIdPlace::save: {
      OJson body = rest_connection_body(kAdaptorId, "Named", {{"api_root", root}, {"bearer_token", kToken}});
      body["proxy_id"] = unknown;
      expect_proxy_refusal(post_json("/api/connections/save", body), {"body", "proxy_id"}, message);
      EXPECT_EQ(listed_connections(), std::vector<std::string>{"Plain"});
      EXPECT_FALSE(fs::exists(server.data_root() / "Connections" / "Named"));
      break;
    }
    case ProxyIdPlace::update: {
      const OJson body = {{"id", id},
                          {"name", "Plain"},
                          {"connection_details", {{"api_root", root}, {"bearer_token", kToken}}},
                          {"max_threads", 1},
                          {"metadata_cache_enabled", true},
                          {"proxy_id", unknown}};
      expect_proxy_refusal(send_json("PUT", "/api/connections/" + id + "/update", body), {"body", "proxy_id"},
                           message);
      EXPECT_TRUE(stored_connection("Plain").value("proxy_id", OJson()).is_null());
      break;
    }
    case ProxyIdPlace::import_json: {
      OJson document = stored_connection("Plain");
      document["name"] = "Named";
      document["proxy_id"] = unknown;
      expect_proxy_refusal(upload("/api/connections/import", "named.json", document.dump()),
                           {"body", "file", "proxy_id"}, message);
      EXPECT_EQ(listed_connections(), std::vector<std::string>{"Plain"});
      EXPECT_FALSE(fs::exists(server.data_root() / "Connections" / "Named"));
      break;
    }
  }
  // Nothing went out.
  EXPECT_EQ(service.journal().size(), seen);
}

INSTANTIATE_TEST_SUITE_P(Places, RestRoutingUnknownProxy,
                         ::testing::Values(ProxyIdPlace::save, ProxyIdPlace::update, ProxyIdPlace::import_json),
                         [](const ::testing::TestParamInfo<ProxyIdPlace>& info) {
                           std::ostringstream name;
                           PrintTo(info.param, &name);
                           return name.str();
                         });

// A connection and its proxy exported together and imported where the
// proxy's id is not known (the originals deleted, as on another
// installation): the proxy gets a new id and the connection finds it there.
TEST_F(RestRouting, AConnectionMovedWithItsProxyKeepsItsLink) {
  const TestProxy proxy = test_proxy();
  if (proxy.port == 0) FAIL() << "VX_TEST_PROXY is not set: start the servers with scripts/test-services.sh";
  start();
  if (HasFatalFailure()) return;
  const std::string old_proxy = save_proxy(proxy);
  ASSERT_FALSE(old_proxy.empty());
  const std::string old_id = save_rest_connection("Proxied", service.url(FixtureHost::primary, "/"), old_proxy);
  ASSERT_FALSE(old_id.empty());
  const HttpAnswer proxy_zip = get("/api/proxies/" + old_proxy + "/export?include_credentials=true");
  ASSERT_EQ(proxy_zip.status, 200) << proxy_zip.text;
  const HttpAnswer connection_zip = get("/api/connections/" + old_id + "/export?include_credentials=true");
  ASSERT_EQ(connection_zip.status, 200) << connection_zip.text;
  ASSERT_EQ(send_delete("/api/connections/" + old_id + "/delete").status, 200);
  ASSERT_EQ(send_delete("/api/proxies/" + old_proxy).status, 200);

  // The connection before its proxy: refused, nothing stored.
  expect_proxy_refusal(upload("/api/connections/import", "Proxied.zip", connection_zip.text),
                       {"body", "file", "proxy_id"}, "Proxy with ID '" + old_proxy + "' not found");
  EXPECT_EQ(listed_connections(), std::vector<std::string>{});

  const HttpAnswer proxy_imported = upload("/api/proxies/import", "Gate.zip", proxy_zip.text);
  ASSERT_EQ(proxy_imported.status, 200) << proxy_imported.text;
  const std::string new_proxy = proxy_imported.json().at("entity_id").get<std::string>();
  ASSERT_NE(new_proxy, old_proxy);

  const HttpAnswer imported = upload("/api/connections/import", "Proxied.zip", connection_zip.text);
  ASSERT_EQ(imported.status, 200) << imported.text;
  const std::string id = imported.json().at("entity_id").get<std::string>();
  EXPECT_EQ(imported.json().at("warnings"),
            OJson::array({"Proxy 'Gate " + kSuffix + "' linked in place of the exported proxy ID '" + old_proxy + "'"}));
  EXPECT_EQ(stored_connection("Proxied").at("proxy_id"), new_proxy);

  // Its requests go through the proxy, after a start too.
  for (int pass = 0; pass < 2; ++pass) {
    const std::size_t seen = service.journal().size();
    EXPECT_EQ(explored(id, "items", 0, 10), (std::vector<long>{1, 2, 3}));
    EXPECT_GT(service.journal().size(), seen);
    EXPECT_EQ(direct_requests(seen), std::vector<std::string>{});
    if (pass == 0) {
      restart();
      if (HasFatalFailure()) return;
    }
  }
}

// The same move with the proxy changed or copied here before the
// connection comes: the connection links the proxy its export describes,
// or is refused when that cannot be told.
struct MovedProxyCase {
  const char* what;
  bool credentials;                  // both exported with their credentials
  std::vector<std::string> renames;  // names given to the imported copies, in turn ("" keeps one)
  bool linked;                       // whether the connection is imported
};

void PrintTo(const MovedProxyCase& c, std::ostream* os) { *os << c.what; }

class RestRoutingMovedProxy : public RestRouting, public ::testing::WithParamInterface<MovedProxyCase> {};

TEST_P(RestRoutingMovedProxy, TheConnectionLinksTheProxyItsExportDescribes) {
  const MovedProxyCase& c = GetParam();
  const TestProxy proxy = test_proxy();
  if (proxy.port == 0) FAIL() << "VX_TEST_PROXY is not set: start the servers with scripts/test-services.sh";
  start();
  if (HasFatalFailure()) return;
  const std::string old_proxy = save_proxy(proxy);
  ASSERT_FALSE(old_proxy.empty());
  const std::string old_id = save_rest_connection("Proxied", service.url(FixtureHost::primary, "/"), old_proxy);
  ASSERT_FALSE(old_id.empty());
  const std::string flag = c.credentials ? "?include_credentials=true" : "";
  const HttpAnswer proxy_zip = get("/api/proxies/" + old_proxy + "/export" + flag);
  ASSERT_EQ(proxy_zip.status, 200) << proxy_zip.text;
  const HttpAnswer connection_zip = get("/api/connections/" + old_id + "/export" + flag);
  ASSERT_EQ(connection_zip.status, 200) << connection_zip.text;
  ASSERT_EQ(send_delete("/api/connections/" + old_id + "/delete").status, 200);
  ASSERT_EQ(send_delete("/api/proxies/" + old_proxy).status, 200);

  std::vector<std::string> copies;
  for (const std::string& rename : c.renames) {
    const HttpAnswer imported = upload("/api/proxies/import", "Gate.zip", proxy_zip.text);
    ASSERT_EQ(imported.status, 200) << imported.text;
    copies.push_back(imported.json().at("entity_id").get<std::string>());
    if (rename.empty()) continue;
    const HttpAnswer renamed = send_json("PUT", "/api/proxies/" + copies.back(), {{"id", copies.back()}, {"name", rename}});
    ASSERT_EQ(renamed.status, 200) << renamed.text;
  }

  const HttpAnswer imported = upload("/api/connections/import", "Proxied.zip", connection_zip.text);
  if (!c.linked) {
    expect_proxy_refusal(imported, {"body", "file", "proxy_id"},
                         "Proxy with ID '" + old_proxy + "' not found, and the proxies 'First', 'Second' all match");
    EXPECT_EQ(listed_connections(), std::vector<std::string>{});
    return;
  }
  ASSERT_EQ(imported.status, 200) << imported.text;
  EXPECT_EQ(stored_connection("Proxied").at("proxy_id"), copies.front());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RestRoutingMovedProxy,
    ::testing::Values(MovedProxyCase{"without_credentials", false, {""}, true},
                      MovedProxyCase{"renamed_before", true, {"Renamed"}, true},
                      MovedProxyCase{"two_copies_one_keeps_the_name", true, {"", ""}, true},
                      MovedProxyCase{"two_copies_both_renamed", true, {"First", "Second"}, false}),
    [](const ::testing::TestParamInfo<MovedProxyCase>& info) { return std::string(info.param.what); });

// --- proxies of the test's own: TLS to the proxy, and SOCKS5 ------------------------

// An authority of the proxy's own and a certificate from it for 127.0.0.1,
// as files.
struct ProxyCertificates {
  fs::path dir = fs::temp_directory_path() / ("vx-proxy-ca-" + kSuffix);
  ProxyCertificates() {
    fs::create_directories(dir);
    const std::string cmd =
        "cd '" + dir.string() +
        "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj '/CN=Proxy authority' -keyout ca.key -out ca.pem 2>/dev/null"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=127.0.0.1'"
        " -keyout leaf.key -out leaf.csr 2>/dev/null && printf 'subjectAltName=IP:127.0.0.1\\n' > ext"
        " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext"
        " -out leaf.pem 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  ~ProxyCertificates() { fs::remove_all(dir); }
  ProxyCertificates(const ProxyCertificates&) = delete;
  ProxyCertificates& operator=(const ProxyCertificates&) = delete;
};

class RestOwnProxy : public RestRouting {
 protected:
  // A proxy of `type` on 127.0.0.1:`port` without credentials, saved
  // through the routes: its id.
  std::string save_own_proxy(const std::string& type, long port) const {
    const HttpAnswer saved = post_json(
        "/api/proxies", {{"name", type + " " + kSuffix}, {"type", type}, {"host", "127.0.0.1"}, {"port", port}});
    EXPECT_EQ(saved.status, 200) << saved.text;
    return saved.status == 200 ? saved.json().at("id").get<std::string>() : "";
  }

  // The connection `id` (named `name`, to `root`) told not to check
  // certificates.
  void stop_verifying(const std::string& id, const std::string& name, const std::string& root,
                      const std::string& proxy_id) const {
    const OJson body = {{"id", id},
                        {"name", name},
                        {"auth_scheme_id", "bearer"},
                        {"connection_details", {{"api_root", root}, {"bearer_token", kToken}}},
                        {"max_threads", 1},
                        {"metadata_cache_enabled", true},
                        {"proxy_id", proxy_id},
                        {"verify_ssl", false}};
    const HttpAnswer updated = send_json("PUT", "/api/connections/" + id + "/update", body);
    ASSERT_EQ(updated.status, 200) << updated.text;
    EXPECT_EQ(stored_connection(name).value("verify_ssl", true), false) << updated.text;
  }
};

// An https proxy is trusted as the service is: by the uploaded authorities
// beside the system's, and not at all when the connection checks no
// certificates.
struct TlsProxyCase {
  const char* what;
  bool upload_authorities;  // the service's and the proxy's authorities uploaded
  bool verify_ssl;
  bool reached;
};

void PrintTo(const TlsProxyCase& c, std::ostream* os) { *os << c.what; }

class RestTlsProxy : public RestOwnProxy, public ::testing::WithParamInterface<TlsProxyCase> {};

TEST_P(RestTlsProxy, IsTrustedAsTheServiceIs) {
  const TlsProxyCase& c = GetParam();
  const ProxyCertificates certificates;
  const PythonService proxy("proxies.py",
                            {"https", (certificates.dir / "leaf.pem").string(), (certificates.dir / "leaf.key").string()});
  ASSERT_NE(proxy.port(), 0) << proxy.log();
  start();
  if (HasFatalFailure()) return;
  if (c.upload_authorities) {
    ASSERT_EQ(upload_certificate("service.pem", service.ca_pem()).status, 200);
    ASSERT_EQ(upload_certificate("proxy.pem", slurp(certificates.dir / "ca.pem")).status, 200);
  }
  const std::string proxy_id = save_own_proxy("https", proxy.port());
  ASSERT_FALSE(proxy_id.empty());
  const std::string root = service.https_url("/");
  const std::string id = save_rest_connection("Over TLS", root, proxy_id);
  ASSERT_FALSE(id.empty());
  if (!c.verify_ssl) stop_verifying(id, "Over TLS", root, proxy_id);
  if (HasFatalFailure()) return;

  const std::string tunnel = "connect 127.0.0.1:" + std::to_string(service.https_port());
  if (!c.reached) {
    const HttpAnswer read = query(id, "items", 0, 10);
    EXPECT_NE(read.status, 200) << read.text;
    EXPECT_NE(read.text.find("certificate"), std::string::npos) << read.text;
    EXPECT_EQ(proxy.log().find(tunnel), std::string::npos) << proxy.log();
    EXPECT_TRUE(service.journal().empty());
    return;
  }
  EXPECT_EQ(explored(id, "items", 0, 10), (std::vector<long>{1, 2, 3}));
  const fs::path run = read_items(id);
  ASSERT_FALSE(run.empty());
  EXPECT_EQ(final_status(run), "COMPLETED") << load(run).text;
  EXPECT_NE(proxy.log().find(tunnel), std::string::npos) << proxy.log();
}

INSTANTIATE_TEST_SUITE_P(Trust, RestTlsProxy,
                         ::testing::Values(TlsProxyCase{"authorities_uploaded", true, true, true},
                                           TlsProxyCase{"no_authority_for_it", false, true, false},
                                           TlsProxyCase{"verification_off", false, false, true}),
                         [](const ::testing::TestParamInfo<TlsProxyCase>& info) {
                           return std::string(info.param.what);
                         });

// A SOCKS5 proxy is given the service's host name, never an address this
// machine looked up: also a name only the proxy's network knows.
struct SocksNameCase {
  const char* what;
  const char* host;  // the host of the connection's address
};

void PrintTo(const SocksNameCase& c, std::ostream* os) { *os << c.what; }

class RestSocksProxy : public RestOwnProxy, public ::testing::WithParamInterface<SocksNameCase> {};

TEST_P(RestSocksProxy, ReceivesTheHostName) {
  const SocksNameCase& c = GetParam();
  const PythonService proxy("proxies.py", {"socks5", "behind-the-proxy.invalid=127.0.0.1"});
  ASSERT_NE(proxy.port(), 0) << proxy.log();
  start();
  if (HasFatalFailure()) return;
  const std::string plain = service.url(FixtureHost::primary, "/");
  const std::string port = plain.substr(plain.rfind(':') + 1, plain.size() - plain.rfind(':') - 2);
  const std::string proxy_id = save_own_proxy("socks5", proxy.port());
  ASSERT_FALSE(proxy_id.empty());
  const std::string root = "http://" + std::string(c.host) + ":" + port + "/";
  const std::string id = save_rest_connection("Over SOCKS", root, proxy_id);
  ASSERT_FALSE(id.empty());

  EXPECT_EQ(explored(id, "items", 0, 10), (std::vector<long>{1, 2, 3}));
  const fs::path run = read_items(id);
  ASSERT_FALSE(run.empty());
  EXPECT_EQ(final_status(run), "COMPLETED") << load(run).text;
  EXPECT_NE(proxy.log().find("socks5 atyp=3 host=" + std::string(c.host) + " port=" + port), std::string::npos)
      << proxy.log();
  EXPECT_EQ(proxy.log().find("atyp=1"), std::string::npos) << proxy.log();
  EXPECT_EQ(proxy.log().find("atyp=4"), std::string::npos) << proxy.log();
}

INSTANTIATE_TEST_SUITE_P(Names, RestSocksProxy,
                         ::testing::Values(SocksNameCase{"localhost", "localhost"},
                                           SocksNameCase{"known_only_behind_it", "behind-the-proxy.invalid"}),
                         [](const ::testing::TestParamInfo<SocksNameCase>& info) {
                           return std::string(info.param.what);
                         });

// --- a stored proxy that cannot be read ---------------------------------------------

struct UnreadableCase {
  const char* what;
  bool another_key;  // the file written under the key of another installation
  std::function<std::string(const std::string&)> spoil;
  bool id_known;  // whether the file still tells the proxy's id
  const char* error;  // a part of the reason shown
};

void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.what; }

class RestRoutingUnreadableProxy : public RestRouting, public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(RestRoutingUnreadableProxy, IsListedAsInvalidAndItsConnectionSendsNothing) {
  const UnreadableCase& c = GetParam();
  const TestProxy proxy = test_proxy();
  if (proxy.port == 0) FAIL() << "VX_TEST_PROXY is not set: start the servers with scripts/test-services.sh";
  start();
  if (HasFatalFailure()) return;
  const std::string proxy_id = save_proxy(proxy);
  ASSERT_FALSE(proxy_id.empty());
  const fs::path folder = server.data_root() / "config" / "Proxies" / ("Gate " + kSuffix);
  const std::string file = slurp(folder / "proxy.json");
  ASSERT_NE(file.find("\"encrypted_credentials\": \""), std::string::npos) << file;

  // The data restored elsewhere: the proxy's file comes back as it was,
  // the rest made there.
  server.signal(SIGINT);
  ASSERT_TRUE(server.wait_exit(std::chrono::seconds(30))) << server.console();
  fs::remove_all(folder);
  if (c.another_key) {
    ASSERT_TRUE(fs::remove(server.home() / ".config" / "Vexilon" / "secret.key"));
  }
  server.start();
  ASSERT_TRUE(server.wait_ready()) << server.console();
  const std::string id = save_rest_connection("Proxied", service.url(FixtureHost::primary, "/"));
  ASSERT_FALSE(id.empty());
  server.signal(SIGINT);
  ASSERT_TRUE(server.wait_exit(std::chrono::seconds(30))) << server.console();
  spit(folder / "proxy.json", c.spoil(file));
  OJson connection = stored_connection("Proxied");
  connection["proxy_id"] = proxy_id;
  spit(server.data_root() / "Connections" / "Proxied" / "connection.json", connection.dump(4));
  server.start();
  ASSERT_TRUE(server.wait_ready()) << server.console();
  const std::size_t seen = service.journal().size();

  const HttpAnswer listed = get("/api/proxies?active_only=false");
  ASSERT_EQ(listed.status, 200) << listed.text;
  ASSERT_EQ(listed.json().size(), 1u) << listed.text;
  const OJson entry = listed.json()[0];
  EXPECT_EQ(entry.value("is_invalid", false), true) << listed.text;
  EXPECT_EQ(entry.value("name", ""), "Gate " + kSuffix) << listed.text;
  // A file that tells no id goes by its folder's name.
  EXPECT_EQ(entry.value("id", OJson()), OJson(c.id_known ? proxy_id : "Gate " + kSuffix)) << listed.text;
  EXPECT_EQ(entry.value("source_file", ""), (folder / "proxy.json").string()) << listed.text;
  ASSERT_EQ(entry.value("errors", OJson::array()).size(), 1u) << listed.text;
  EXPECT_NE(entry["errors"][0].get<std::string>().find(c.error), std::string::npos) << listed.text;

  const std::string reason = c.id_known ? "cannot be read (" : "not found";
  const HttpAnswer read = query(id, "items", 0, 10);
  EXPECT_NE(read.status, 200) << read.text;
  EXPECT_NE(read.text.find("Proxy with ID '" + proxy_id + "' of connection 'Proxied' " + reason), std::string::npos)
      << read.text;
  if (c.id_known) {
    EXPECT_NE(read.text.find(c.error), std::string::npos) << read.text;
  }
  const HttpAnswer tested = post("/api/connections/" + id + "/test");
  EXPECT_NE(tested.text.find(proxy_id), std::string::npos) << tested.text;
  EXPECT_EQ(service.journal().size(), seen) << "a request went out without its proxy";

  // Listed with its id, it is deleted by that id as a readable proxy is;
  // its connection then fails naming the proxy as gone.
  const std::string listed_id = c.id_known ? proxy_id : "Gate%20" + kSuffix;
  EXPECT_EQ(send_delete("/api/proxies/" + listed_id).status, 200);
  EXPECT_FALSE(fs::exists(folder));
  const HttpAnswer after = get("/api/proxies?active_only=false&force_fetch=true");
  ASSERT_EQ(after.status, 200) << after.text;
  EXPECT_EQ(after.json(), OJson::array()) << after.text;
  EXPECT_EQ(send_delete("/api/proxies/" + listed_id).status, 404);
  const HttpAnswer again = query(id, "items", 0, 10);
  EXPECT_NE(again.text.find("Proxy with ID '" + proxy_id + "' of connection 'Proxied' not found"), std::string::npos)
      << again.text;
  EXPECT_EQ(service.journal().size(), seen) << "a request went out without its proxy";
}

// A connection whose file was written under another installation's key
// is listed as invalid saying so, in the words of the import that refuses
// such credentials, not in the cipher's.
TEST_F(RestRouting, AConnectionStoredUnderAnotherKeyIsListedSayingSo) {
  start();
  if (HasFatalFailure()) return;
  ASSERT_FALSE(save_rest_connection("Sealed", service.url(FixtureHost::primary, "/")).empty());
  server.signal(SIGINT);
  ASSERT_TRUE(server.wait_exit(std::chrono::seconds(30))) << server.console();
  ASSERT_TRUE(fs::remove(server.home() / ".config" / "Vexilon" / "secret.key"));
  server.start();
  ASSERT_TRUE(server.wait_ready()) << server.console();

  const HttpAnswer listed = get("/api/connections?force_fetch=true");
  ASSERT_EQ(listed.status, 200) << listed.text;
  const OJson invalid = listed.json().at("invalid_connections");
  ASSERT_EQ(invalid.size(), 1u) << listed.text;
  EXPECT_EQ(invalid[0].value("name", ""), "Sealed") << listed.text;
  EXPECT_EQ(invalid[0].value("errors", OJson::array()),
            OJson::array({"The credentials in this file cannot be decrypted here: they were written by another "
                          "installation."}))
      << listed.text;
}

// The first listing after a start shows a stored connection that cannot be
// read, though the start itself has read the connections already; a
// connection saved afterwards is listed too.
TEST_F(RestRouting, TheFirstListingAfterAStartShowsAConnectionThatCannotBeRead) {
  start();
  if (HasFatalFailure()) return;
  const std::string root = service.url(FixtureHost::primary, "/");
  ASSERT_FALSE(save_rest_connection("Broken", root).empty());
  server.signal(SIGINT);
  ASSERT_TRUE(server.wait_exit(std::chrono::seconds(30))) << server.console();
  const fs::path file = server.data_root() / "Connections" / "Broken" / "connection.json";
  const std::string text = slurp(file);
  spit(file, text.substr(0, text.size() / 2));
  server.start();
  ASSERT_TRUE(server.wait_ready()) << server.console();

  const HttpAnswer listed = get("/api/connections");
  ASSERT_EQ(listed.status, 200) << listed.text;
  EXPECT_EQ(listed.json().at("connections"), OJson::array()) << listed.text;
  const OJson invalid = listed.json().at("invalid_connections");
  ASSERT_EQ(invalid.size(), 1u) << listed.text;
  EXPECT_EQ(invalid[0].value("name", ""), "Broken") << listed.text;

  ASSERT_FALSE(save_rest_connection("Fresh", root).empty());
  const HttpAnswer again = get("/api/connections");
  ASSERT_EQ(again.status, 200) << again.text;
  const OJson answer = again.json();
  std::vector<std::string> names;
  for (const auto& c : answer.at("connections")) names.push_back(c.at("name").get<std::string>());
  EXPECT_EQ(names, std::vector<std::string>{"Fresh"}) << again.text;
}

// A proxy imported into a program that has not listed its proxies yet
// joins the proxies stored before: both are listed.
TEST_F(RestRouting, AProxyImportedAfterAStartLeavesTheStoredOnesListed) {
  const TestProxy proxy = test_proxy();
  if (proxy.port == 0) FAIL() << "VX_TEST_PROXY is not set: start the servers with scripts/test-services.sh";
  start();
  if (HasFatalFailure()) return;
  ASSERT_FALSE(save_proxy(proxy).empty());
  restart();
  if (HasFatalFailure()) return;
  const OJson document = {{"name", "Imported " + kSuffix}, {"host", "127.0.0.1"}, {"port", proxy.port}};
  const HttpAnswer imported = upload("/api/proxies/import", "other.json", document.dump());
  ASSERT_EQ(imported.status, 200) << imported.text;

  const HttpAnswer listed = get("/api/proxies?active_only=false");
  ASSERT_EQ(listed.status, 200) << listed.text;
  const OJson answer = listed.json();
  std::vector<std::string> names;
  for (const auto& p : answer) names.push_back(p.at("name").get<std::string>());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Gate " + kSuffix, "Imported " + kSuffix})) << listed.text;
}

// --- a stored connection that cannot be read --------------------------------------

struct UnreadableConnectionCase {
  const char* what;
  bool another_key;  // the file written under the key of another installation
  std::function<OJson(OJson)> spoil;
  const char* error;  // a part of the reason shown
  bool cut_off = false;  // the file ends half-way, so it tells no id: its folder's name stands for one
};

void PrintTo(const UnreadableConnectionCase& c, std::ostream* os) { *os << c.what; }

class RestRoutingUnreadableConnection : public RestRouting,
                                        public ::testing::WithParamInterface<UnreadableConnectionCase> {};

// Listed among the invalid connections with its id, by every listing, it
// is deleted by that id as a readable connection is, and answered the same
// way.
TEST_P(RestRoutingUnreadableConnection, IsDeletedByTheIdItIsListedWith) {
  const UnreadableConnectionCase& c = GetParam();
  start();
  if (HasFatalFailure()) return;
  const std::string saved_id = save_rest_connection("Spoilt one", service.url(FixtureHost::primary, "/"));
  ASSERT_FALSE(saved_id.empty());
  const std::string id = c.cut_off ? "Spoilt one" : saved_id;
  const std::string in_path = c.cut_off ? "Spoilt%20one" : saved_id;
  server.signal(SIGINT);
  ASSERT_TRUE(server.wait_exit(std::chrono::seconds(30))) << server.console();
  const fs::path folder = server.data_root() / "Connections" / "Spoilt one";
  const std::string spoilt = c.spoil(stored_connection("Spoilt one")).dump(4);
  spit(folder / "connection.json", c.cut_off ? spoilt.substr(0, spoilt.size() / 2) : spoilt);
  if (c.another_key) {
    ASSERT_TRUE(fs::remove(server.home() / ".config" / "Vexilon" / "secret.key"));
  }
  server.start();
  ASSERT_TRUE(server.wait_ready()) << server.console();

  const HttpAnswer listed = get("/api/connections?force_fetch=true");
  ASSERT_EQ(listed.status, 200) << listed.text;
  EXPECT_EQ(listed.json().at("connections"), OJson::array()) << listed.text;
  const OJson invalid = listed.json().at("invalid_connections");
  ASSERT_EQ(invalid.size(), 1u) << listed.text;
  EXPECT_EQ(invalid[0].value("id", OJson()), OJson(id)) << listed.text;
  ASSERT_EQ(invalid[0].value("errors", OJson::array()).size(), 1u) << listed.text;
  EXPECT_NE(invalid[0]["errors"][0].get<std::string>().find(c.error), std::string::npos) << listed.text;

  // Also a listing answered from the connections already loaded.
  ASSERT_FALSE(save_rest_connection("Fresh", service.url(FixtureHost::primary, "/")).empty());
  const HttpAnswer plain = get("/api/connections");
  ASSERT_EQ(plain.status, 200) << plain.text;
  ASSERT_EQ(plain.json().at("invalid_connections").size(), 1u) << plain.text;
  EXPECT_EQ(plain.json().at("invalid_connections")[0].value("id", OJson()), OJson(id)) << plain.text;

  const HttpAnswer deleted = send_delete("/api/connections/" + in_path + "/delete");
  EXPECT_EQ(deleted.status, 200) << deleted.text;
  EXPECT_EQ(deleted.text, "null");
  EXPECT_FALSE(fs::exists(folder));
  for (const char* listing : {"/api/connections?force_fetch=true", "/api/connections"}) {
    const HttpAnswer after = get(listing);
    ASSERT_EQ(after.status, 200) << after.text;
    EXPECT_EQ(after.json().at("connections").size(), 1u) << after.text;
    EXPECT_EQ(after.json().at("invalid_connections"), OJson::array()) << after.text;
  }
  const HttpAnswer twice = send_delete("/api/connections/" + in_path + "/delete");
  EXPECT_EQ(twice.status, 400) << twice.text;
  EXPECT_EQ(twice.json().value("detail", ""), "Error deleting connection " + id + ": Connection " + id + " not found.")
      << twice.text;
}

INSTANTIATE_TEST_SUITE_P(
    Files, RestRoutingUnreadableConnection,
    ::testing::Values(
        UnreadableConnectionCase{"another_installations_key", true, [](OJson f) { return f; },
                                 "written by another installation"},
        UnreadableConnectionCase{"broken_details", false,
                                 [](OJson f) {
                                   f["encrypted_connection_details"] = 5;
                                   return f;
                                 },
                                 "encrypted_connection_details must be a text"},
        UnreadableConnectionCase{"missing_adaptor", false,
                                 [](OJson f) {
                                   f["adaptor_id"] = "no-such-adaptor";
                                   f.erase("adaptor_name");
                                   return f;
                                 },
                                 "Adaptor 'no-such-adaptor' not found"},
        UnreadableConnectionCase{"cut_off_mid_object", false, [](OJson f) { return f; }, "line", true}),
    [](const ::testing::TestParamInfo<UnreadableConnectionCase>& info) { return std::string(info.param.what); });

std::string with_port(const std::string& file, long port) {
  OJson stored = OJson::parse(file);
  stored["port"] = port;
  return stored.dump(4);
}

INSTANTIATE_TEST_SUITE_P(
    Files, RestRoutingUnreadableProxy,
    ::testing::Values(
        UnreadableCase{"another_installations_key", true, [](const std::string& f) { return f; }, true,
                       "they were written by another installation"},
        UnreadableCase{"broken_json", false, [](const std::string& f) { return f.substr(0, f.size() / 2); }, false,
                       "line"},
        UnreadableCase{"port_out_of_range", false, [](const std::string& f) { return with_port(f, 70000); }, true,
                       "port"}),
    [](const ::testing::TestParamInfo<UnreadableCase>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace vx::test
