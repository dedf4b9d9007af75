// Two reads of one REST connection at once, through the explorer of a
// running program: a page whose service never answers holds only its own
// read. Another table of the same connection is read meanwhile on a
// connection of its own, over plain HTTP and over HTTPS alike.
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "api/executions_http.hpp"
#include "api/rest_adaptor_files.hpp"
#include "support/fixture_service.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

const std::string kSuffix = std::to_string(::getpid());
const std::string kAdaptorName = "Parallel reads " + kSuffix;
const std::string kAdaptorId = "parallel-reads-" + kSuffix;

// How long the service keeps the page of "silent" unanswered, and how long
// a request waits for a byte before it gives up.
constexpr auto kSilence = std::chrono::seconds(40);
constexpr int kTimeoutSeconds = 20;

// The tables "silent" and "quick", each one page of records at "$[*]".
OJson two_table_adaptor() {
  const OJson fields = {{"id", field("id", "Integer")}};
  OJson tables = OJson::object();
  OJson endpoints = OJson::array();
  for (const std::string name : {"silent", "quick"}) {
    OJson extract = endpoint("Extract", name, "GET", name);
    extract["record_list_path"] = constant("$[*]");
    extract["retry_strategy_id"] = "once";
    endpoints.push_back(extract);
    tables[name] = api_table(kAdaptorId, name, fields, {{"extract", endpoint_action(name)}});
  }
  return api_adaptor(kAdaptorName, kAdaptorId,
                     {{"retry_strategies", OJson::array({{{"id", "once"},
                                                          {"name", "Once"},
                                                          {"total", 1},
                                                          {"status_forcelist", OJson::array()},
                                                          {"backoff_max", 0},
                                                          {"backoff_factor", 0},
                                                          {"timeout", kTimeoutSeconds}}})},
                      {"endpoints", endpoints},
                      {"tables", tables}});
}

class RestParallelReads : public RestExplorerServer {
 protected:
  // A connection `name` to `root` that takes the service's certificate
  // without checking it (an update sets that).
  std::string save_connection(const std::string& name, const std::string& root) const {
    OJson body = rest_connection_body(kAdaptorId, name, {{"api_root", root}});
    const HttpAnswer saved = post_json("/api/connections/save", body);
    EXPECT_EQ(saved.status, 200) << saved.text;
    if (saved.status != 200) return "";
    const std::string id = saved.json().at("id").get<std::string>();
    body["id"] = id;
    body["verify_ssl"] = false;
    body["max_threads"] = 4;
    body["metadata_cache_enabled"] = true;
    const HttpAnswer updated = send_json("PUT", "/api/connections/" + id + "/update", body);
    EXPECT_EQ(updated.status, 200) << updated.text;
    EXPECT_EQ(updated.status == 200 ? updated.json().value("verify_ssl", true) : true, false) << updated.text;
    return id;
  }
};

TEST_F(RestParallelReads, ASilentPageHoldsNoOtherReadOfItsConnection) {
  FixtureService service(FixtureService::Options{.https = true});
  FixtureAnswer silent = FixtureAnswer::json("[]");
  silent.header_delay = kSilence;
  service.route("GET", "/silent", {silent});
  service.route("GET", "/quick", {FixtureAnswer::json(R"([{"id": 1}, {"id": 2}])")});
  write_adaptor_file(server.data_root(), two_table_adaptor());
  start();
  if (HasFatalFailure()) return;

  struct Case {
    std::string scheme;
    std::string root;
  };
  const std::vector<Case> cases = {{"http", service.url(FixtureHost::primary, "/")}, {"https", service.https_url("/")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme);
    const std::string connection = save_connection("parallel " + c.scheme, c.root);
    ASSERT_FALSE(connection.empty());
    auto held = std::async(std::launch::async, [&] { return query(connection, "silent", 0, 10); });
    std::this_thread::sleep_for(std::chrono::seconds(1));

    const auto start_time = std::chrono::steady_clock::now();
    EXPECT_EQ(explored(connection, "quick", 0, 10), (std::vector<long>{1, 2}));
    const auto waited = std::chrono::steady_clock::now() - start_time;
    // Far below the silent page's time-out: the read did not wait for it.
    EXPECT_LT(waited, std::chrono::seconds(kTimeoutSeconds / 4));
    EXPECT_EQ(held.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the silent page was answered before the quick read ended";

    const HttpAnswer ended = held.get();
    EXPECT_EQ(ended.status, 400) << ended.text;
    EXPECT_NE(ended.text.find("No data from"), std::string::npos) << ended.text;
  }
}

}  // namespace
}  // namespace vx::test
