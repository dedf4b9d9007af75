// The page an Extract test asks for, over HTTP against the fixture service:
// a page number or page size whose record offset cannot be computed in 64
// bits, and a negative page size, are refused as bad body fields before
// anything is sent; the largest pages that can be computed still go out
// with exactly their offset. Expected offsets are Python's exact integer
// arithmetic, (page_number - 1) * page_size, worked out beforehand.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/registries.hpp"
#include "endpoint_trial_fixture.hpp"
#include "support/fixture_service.hpp"

namespace vx::test {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

Json scheme(const std::string& id, std::int64_t per_page, const Json& position) {
  Json s = {{"id", id}, {"name", id}, {"type", "Query parameters"}, {"per_page_value", per_page},
            {"per_page_parameter", "_limit"}};
  for (const auto& [k, v] : position.items()) s[k] = v;
  return s;
}

class EndpointTrialPaging : public EndpointTrialApi {
 protected:
  void SetUp() override {
    EndpointTrialApi::SetUp();
    service.route(FixtureHost::primary, "GET", "/api/ping", [](const FixtureRequest&) { return FixtureAnswer::json("{}"); });
    // Two rows and no totals, so no page is ever taken for the last.
    service.route(FixtureHost::primary, "GET", "/api/list",
                  [](const FixtureRequest&) { return FixtureAnswer::json(R"([{"id": 1}, {"id": 2}])"); });
    connection_id = save_connection(service.url(FixtureHost::primary, "/api/"));
    registered = std::dynamic_pointer_cast<adaptors::api::APIConnection>(adaptors::find_loaded_connection(connection_id));
    ASSERT_TRUE(registered);
    registered_adaptor = registered->adaptor;
  }
  void TearDown() override {
    if (registered) {
      EXPECT_EQ(registered->adaptor, registered_adaptor);
    }
    EndpointTrialApi::TearDown();
  }

  // The test of an Extract endpoint paged by `pagination_id`, one of the
  // schemes below.
  Answer page_trial(const std::string& pagination_id, const Json& page) {
    const Json schemes = Json::array({scheme("offsets", 10, {{"offset_parameter", "_start"}}),
                                      scheme("thousands", 1000, {{"offset_parameter", "_start"}}),
                                      scheme("pages", 10, {{"page_number_parameter", "_page"},
                                                           {"page_number_start_index", 1}})});
    const Json list = endpoint_json("Extract", "list", "list", "GET",
                                    {{"pagination_id", pagination_id}, {"record_list_path", {{"value", "$[*]"}}}});
    return trial(connection_id, adaptor(Json::array({list}), {{"pagination_schemes", schemes}}), "list", page);
  }

  FixtureService service;
  std::string connection_id;
  std::shared_ptr<adaptors::api::APIConnection> registered;
  std::shared_ptr<adaptors::Adaptor> registered_adaptor;
};

TEST_F(EndpointTrialPaging, APageWhoseOffsetCannotBeComputedIsRefusedBeforeItIsSent) {
  struct Case {
    const char* what;
    const char* scheme;
    Json page;
    const char* field;
    const char* says;  // a part of the message; the field's name where it is ours
  };
  const std::vector<Case> cases = {
      {"the largest page number at 100 per page", "offsets", {{"page_number", kMax}, {"page_size", 100}},
       "page_number", "page_number 9223372036854775807 at page_size 100"},
      // 92233720368547759 * 100 = 9223372036854775900: only the product
      // leaves the range.
      {"one page past the last one at 100 per page", "offsets",
       {{"page_number", 92233720368547760}, {"page_size", 100}}, "page_number", "page_number 92233720368547760"},
      {"page 3 at the largest page size", "offsets", {{"page_number", 3}, {"page_size", kMax}}, "page_number",
       "page_size 9223372036854775807"},
      // 9223372036854776 * 1000 = 9223372036854776000: the page size is
      // the scheme's, and so is the limit.
      {"a page past the last one at the scheme's page size", "thousands", {{"page_number", 9223372036854777}},
       "page_number", "default page size 1000"},
      {"page 0", "offsets", {{"page_number", 0}}, "page_number", "page_number must be 1 or more"},
      {"page -1", "offsets", {{"page_number", -1}, {"page_size", 5}}, "page_number", "page_number must be 1 or more"},
      {"the smallest page number", "offsets", {{"page_number", kMin}}, "page_number", "page_number must be 1 or more"},
      {"a page number past 64 bits", "offsets",
       {{"page_number", std::uint64_t{9223372036854775808ULL}}}, "page_number", ""},
      {"page size -3", "offsets", {{"page_size", -3}}, "page_size", "page_size must be 1 or more"},
      {"page size -1 on a later page", "pages", {{"page_size", -1}, {"page_number", 4}}, "page_size",
       "page_size must be 1 or more"},
      {"the smallest page size", "offsets", {{"page_size", kMin}}, "page_size", "page_size must be 1 or more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t sent_before = service.journal().size();
    const Answer answer = page_trial(c.scheme, c.page);
    ASSERT_EQ(answer.status, 422) << answer.body;
    const Json detail = answer.json()["detail"];
    ASSERT_EQ(detail.size(), 1U) << answer.body;
    EXPECT_EQ(detail[0]["loc"], Json::array({"body", c.field})) << answer.body;
    EXPECT_NE(detail[0]["msg"].get<std::string>().find(c.says), std::string::npos) << answer.body;
    EXPECT_EQ(service.journal().size(), sent_before) << "a refused page was sent";
  }
}

TEST_F(EndpointTrialPaging, TheLargestPagesThatCanBeComputedStillGoOut) {
  struct Case {
    const char* what;
    const char* scheme;
    Json page;
    Json params;  // what the service got
    std::int64_t page_size;
  };
  const std::vector<Case> cases = {
      // 92233720368547758 * 100 = 9223372036854775800
      {"the last page at 100 per page", "offsets", {{"page_number", 92233720368547759}, {"page_size", 100}},
       {{"_limit", "100"}, {"_start", "9223372036854775800"}}, 100},
      {"the largest page number at 1 per page", "offsets", {{"page_number", kMax}, {"page_size", 1}},
       {{"_limit", "1"}, {"_start", "9223372036854775806"}}, 1},
      {"page 2 at the largest page size", "offsets", {{"page_number", 2}, {"page_size", kMax}},
       {{"_limit", "9223372036854775807"}, {"_start", "9223372036854775807"}}, kMax},
      {"page 1 at the largest page size", "offsets", {{"page_size", kMax}},
       {{"_limit", "9223372036854775807"}, {"_start", "0"}}, kMax},
      // 9223372036854775 * 1000 = 9223372036854775000
      {"the last page at the scheme's page size", "thousands", {{"page_number", 9223372036854776}},
       {{"_limit", "1000"}, {"_start", "9223372036854775000"}}, 1000},
      {"page size 0 takes the scheme's", "offsets", {{"page_number", 2}, {"page_size", 0}},
       {{"_limit", "10"}, {"_start", "10"}}, 10},
      {"page size 1", "offsets", {{"page_number", 3}, {"page_size", 1}}, {{"_limit", "1"}, {"_start", "2"}}, 1},
      {"an explicit offset wins over the page", "offsets", {{"page_number", kMax}, {"page_size", kMax}, {"offset", 7}},
       {{"_limit", "9223372036854775807"}, {"_start", "7"}}, kMax},
      // The page index of a page-number scheme, counted from 1.
      {"the largest page number of a page-number scheme", "pages", {{"page_number", kMax}, {"page_size", 1}},
       {{"_limit", "1"}, {"_page", "9223372036854775807"}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer answer = page_trial(c.scheme, c.page);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const Json j = answer.json();
    ASSERT_EQ(j["success"], true) << answer.body;
    EXPECT_EQ(j["request_params"], c.params);
    EXPECT_EQ(j["pagination"]["page_size"], c.page_size);
    EXPECT_EQ(j["pagination"]["current_page"], c.page.value("page_number", std::int64_t{1}));
    EXPECT_FALSE(j["interpreted"].contains("error")) << j["interpreted"].dump();
    EXPECT_EQ(j["interpreted"]["record_count"], 2);
  }
}

// The reading of an Extract reply pages at 100 records when the request
// gives no page size, whatever the scheme's size: a page the request can
// reach at 10 per page may lie past the range at 100. The request goes out;
// the reading reports why it cannot be built.
TEST_F(EndpointTrialPaging, AReadingWhoseOffsetCannotBeComputedSaysSo) {
  // 922337203685477580 * 10 = 9223372036854775800, * 100 is past the range.
  const Answer answer = page_trial("offsets", {{"page_number", 922337203685477581}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json j = answer.json();
  ASSERT_EQ(j["success"], true) << answer.body;
  EXPECT_EQ(j["request_params"], (Json{{"_limit", "10"}, {"_start", "9223372036854775800"}}));
  EXPECT_EQ(j["interpreted"]["type"], "Extract");
  EXPECT_NE(j["interpreted"].value("error", "").find("page_number 922337203685477581 at the default page size 100"),
            std::string::npos)
      << j["interpreted"].dump();
  EXPECT_EQ(j["pagination"]["page_size"], 10);
}

}  // namespace
}  // namespace vx::test
