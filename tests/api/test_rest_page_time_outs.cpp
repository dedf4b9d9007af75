// A page of a read by page numbers whose answer does not come within the
// retry strategy's time-out, over the HTTP API of a running program. Pages
// of five records cannot be halved on page boundaries, so a strategy that
// retries time-outs is the read's only way on: the page is asked for again
// as the strategy says, and the read holds every record; a strategy that
// does not retry them ends the read with the time-out. Read by the
// explorer, one and four requests at a time.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "api/executions_http.hpp"
#include "api/rest_adaptor_files.hpp"
#include "support/fixture_service.hpp"

namespace vx::test {
namespace {

const std::string kSuffix = std::to_string(::getpid());
const std::string kAdaptorName = "Page time-outs " + kSuffix;
const std::string kAdaptorId = "page-time-outs-" + kSuffix;

constexpr int kRecords = 12;
constexpr int kPerPage = 5;

// The tables "patient" and "impatient", paged by "page" from 1 and "size",
// the total in X-Total-Count, each through a strategy of its name: three
// attempts of one second, time-outs retried or not.
OJson time_outs_adaptor() {
  const OJson pages = {{"id", "pages"},
                       {"name", "Pages"},
                       {"per_page_value", kPerPage},
                       {"per_page_parameter", "size"},
                       {"page_number_parameter", "page"},
                       {"page_number_start_index", 1},
                       {"total_entries_header", "X-Total-Count"}};
  const OJson fields = {{"id", field("id", "Integer")}, {"name", field("name", "String")}};
  OJson strategies = OJson::array();
  OJson endpoints = OJson::array({endpoint("Test", "ping", "GET", "ping")});
  OJson tables = OJson::object();
  for (const bool retried : {true, false}) {
    const std::string name = retried ? "patient" : "impatient";
    strategies.push_back({{"id", name},
                          {"name", name},
                          {"total", 3},
                          {"status_forcelist", OJson::array()},
                          {"backoff_factor", 0},
                          {"backoff_max", 0},
                          {"timeout", 1},
                          {"retry_timeouts", retried}});
    OJson list = endpoint("Extract", name, "GET", "records/" + name);
    list["pagination_id"] = "pages";
    list["record_list_path"] = constant("$[*]");
    list["retry_strategy_id"] = name;
    endpoints.push_back(list);
    tables[name] = api_table(kAdaptorId, name, fields, {{"extract", endpoint_action(name)}});
  }
  return api_adaptor(kAdaptorName, kAdaptorId,
                     {{"pagination_schemes", OJson::array({pages})},
                      {"retry_strategies", strategies},
                      {"endpoints", endpoints},
                      {"tables", tables}});
}

int parameter(const std::string& target, const std::string& name, int otherwise) {
  const auto value = query_parameter(target, name);
  return value ? std::stoi(*value) : otherwise;
}

// "/<reader>/records/<table>": twelve records in pages of the size asked;
// the first request for the second page of each read answers only after
// three seconds.
class SlowSecondPage {
 public:
  SlowSecondPage() {
    service_.fallback(FixtureHost::primary, [this](const FixtureRequest& r) { return answer(r); });
  }
  [[nodiscard]] std::string root(const std::string& reader) const {
    return service_.url(FixtureHost::primary, "/" + reader + "/");
  }
  // How many times the page `page` of `path` was asked for.
  [[nodiscard]] int asked(const std::string& path, int page) const {
    std::lock_guard lock(mu_);
    const auto found = asked_.find({path, page});
    return found == asked_.end() ? 0 : found->second;
  }

 private:
  FixtureAnswer answer(const FixtureRequest& r) {
    const std::string path = r.target.substr(0, r.target.find('?'));
    if (path.ends_with("/ping")) return FixtureAnswer::json("{}");
    const int page = parameter(r.target, "page", 1);
    const int size = parameter(r.target, "size", kPerPage);
    int times = 0;
    {
      std::lock_guard lock(mu_);
      times = ++asked_[{path, page}];
    }
    OJson rows = OJson::array();
    for (int id = (page - 1) * size + 1; id <= std::min(page * size, kRecords); ++id) {
      rows.push_back({{"id", id}, {"name", "Record " + std::to_string(id)}});
    }
    FixtureAnswer a = FixtureAnswer::json(rows.dump());
    a.headers.emplace_back("X-Total-Count", std::to_string(kRecords));
    if (page == 2 && times == 1) a.header_delay = std::chrono::seconds(3);
    return a;
  }

  FixtureService service_;
  mutable std::mutex mu_;
  std::map<std::pair<std::string, int>, int> asked_;
};

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class RestPageTimeOuts : public RestExplorerServer {
 protected:
  void SetUp() override {
    write_adaptor_file(server.data_root(), time_outs_adaptor());
    start();
  }
  SlowSecondPage service;
};

TEST_F(RestPageTimeOuts, ATimedOutPageIsAskedAgainAsTheStrategySaysBeforeTheReadEnds) {
  for (const int threads : {1, 4}) {
    const std::string reader = "x" + std::to_string(threads);
    const std::string connection = save_connection(kAdaptorId, "reader " + reader, service.root(reader), threads);
    ASSERT_FALSE(connection.empty());
    {
      SCOPED_TRACE(std::to_string(threads) + " at a time, time-outs retried");
      std::vector<long> all;
      for (long id = 1; id <= kRecords; ++id) all.push_back(id);
      EXPECT_EQ(explored(connection, "patient", 0, 100), all);
      EXPECT_EQ(service.asked("/" + reader + "/records/patient", 2), 2);
    }
    {
      SCOPED_TRACE(std::to_string(threads) + " at a time, time-outs not retried");
      const std::string warning = "the page of 5 records at offset 5 cannot be split into halves aligned on page "
                                  "boundaries";
      const std::size_t before = occurrences(slurp(server.log_file()), warning);
      const HttpAnswer answer = query(connection, "impatient", 0, 100);
      EXPECT_NE(answer.status, 200) << answer.text;
      EXPECT_EQ(occurrences(slurp(server.log_file()), warning), before + 1);
      EXPECT_EQ(service.asked("/" + reader + "/records/impatient", 2), 1);
    }
  }
}

}  // namespace
}  // namespace vx::test
