// The JSON REST server and the OAuth2 token issuer that the test-services
// script starts answer as the REST tests rely on: records written and read
// back, filters, pages with their Link and X-Total-Count headers, and
// client-credentials tokens whose signing key the JWKS lists.
//
// The seeded collections are read-only here; what a test writes carries a
// tag of its own, since tests share the server and run in parallel.
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/core/base64.hpp"
#include "support/curl_request.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

using nlohmann::json;

// The generator is static, so it is seeded once per process and successive calls draw different
// numbers. The test name and process id keep tags apart between tests and between test processes
// that share the server.
std::string unique_tag() {
  static std::mt19937_64 random{std::random_device{}()};
  return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
         std::to_string(::getpid()) + "-" + std::to_string(random() % 1000000000);
}

// A JSON null body means no body at all: the DELETE call passes none and so sends neither a
// Content-Type header nor content. A literal JSON null therefore cannot be sent through this
// helper.
CurlRequest json_request(std::string method, std::string url, const json& body = nullptr) {
  CurlRequest r{.method = std::move(method), .url = std::move(url)};
  if (!body.is_null()) {
    r.headers.push_back("Content-Type: application/json");
    r.body = body.dump();
  }
  return r;
}

// Ids keep the order of the response, so callers can check sorting as well as membership. A body
// that is not JSON, or a record without an id, throws and fails the test.
std::vector<int> ids_of(const std::string& body) {
  std::vector<int> ids;
  for (const auto& record : json::parse(body)) ids.push_back(record.at("id").get<int>());
  return ids;
}

// rel -> URL, from a Link header: <url>; rel="next", <url>; rel="last"
std::map<std::string, std::string> links_of(const std::string& header) {
  std::map<std::string, std::string> links;
  std::size_t at = 0;
  while ((at = header.find('<', at)) != std::string::npos) {
    const auto close = header.find('>', at);
    const auto rel = header.find("rel=\"", close);
    // An entry without a closing bracket or a rel ends the scan, and the links found so far are
    // returned. The 5 added to rel below is the length of rel=" up to and including its quote.
    if (close == std::string::npos || rel == std::string::npos) break;
    const auto rel_end = header.find('"', rel + 5);
    links[header.substr(rel + 5, rel_end - rel - 5)] = header.substr(at + 1, close - at - 1);
    at = rel_end;
  }
  return links;
}

// JWT parts are base64url without padding, so the two differing characters are mapped back and '='
// is added up to a multiple of four: a part of 38 characters gets two. The part is taken by value
// because it is edited in place.
json decode_jwt_part(std::string part) {
  for (char& c : part) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (part.size() % 4 != 0) part += '=';
  return json::parse(base64_decode(part));
}

TEST(RestTestServices, JsonServerCreatesReadsUpdatesAndDeletesATaggedRecord) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", base);
  const std::string tag = unique_tag();

  auto created = curl_request(json_request("POST", base + "/notes", {{"tag", tag}, {"title", "first"}}));
  ASSERT_EQ(created.code, CURLE_OK) << created.error;
  ASSERT_EQ(created.status, 201) << created.body;
  const json record = json::parse(created.body);
  ASSERT_TRUE(record.contains("id"));
  // dump() writes a numeric id as bare digits, so id 13 gives /notes/13, which the Location header
  // has to match in full.
  const std::string url = base + "/notes/" + record.at("id").dump();
  EXPECT_EQ(created.header("Location"), url);

  auto found = curl_request({.url = base + "/notes?tag=" + tag});
  ASSERT_EQ(found.status, 200);
  // The tag filter has to return exactly this one record, even while other tests add notes to the
  // same collection.
  EXPECT_EQ(json::parse(found.body), json::array({record}));

  auto patched = curl_request(json_request("PATCH", url, {{"title", "second"}}));
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(json::parse(patched.body).at("title"), "second");
  // PATCH merges: the tag was not sent, yet it must survive. The PUT below replaces the record
  // instead, so title has to be gone afterwards while the id stays.
  EXPECT_EQ(json::parse(patched.body).at("tag"), tag);

  auto replaced = curl_request(json_request("PUT", url, {{"tag", tag}, {"body", "third"}}));
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  auto read = curl_request({.url = url});
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(json::parse(read.body), (json{{"id", record.at("id")}, {"tag", tag}, {"body", "third"}}));

  EXPECT_EQ(curl_request(json_request("DELETE", url)).status, 200);
  // json-server hands out the highest id plus one, so a test running beside
  // this one may already have been given the deleted id again.
  auto gone = curl_request({.url = url});
  if (gone.status != 404) {
    ASSERT_EQ(gone.status, 200) << gone.body;
    EXPECT_NE(json::parse(gone.body).value("tag", ""), tag) << gone.body;
  }
  // Searching by tag gives the same answer whether or not the deleted id has been handed out
  // again.
  EXPECT_EQ(json::parse(curl_request({.url = base + "/notes?tag=" + tag}).body), json::array());
}

TEST(RestTestServices, JsonServerFiltersTheSeededCustomers) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", base);
  // The expected ids are compared in order, so the age case needs 5, 10, 2 exactly. Different keys
  // narrow the result (active=true drops 7 from the DE customers), while a repeated id key widens
  // it. A filter that matches nothing still answers 200 with an empty array.
  const std::vector<std::pair<std::string, std::vector<int>>> cases = {
      {"country=DE", {1, 4, 7, 10}},
      {"country=DE&active=true", {1, 4, 10}},
      {"age_gte=30&age_lte=40", {1, 6, 9}},
      {"country_ne=DE&_sort=id&_limit=2", {2, 3}},
      {"name_like=%5E%5BA-C%5D", {1, 2, 3}},
      {"q=J%C3%BCrgens", {7}},
      {"id=2&id=5", {2, 5}},
      {"_sort=age&_order=desc&_limit=3", {5, 10, 2}},
      {"country=XX", {}},
  };
  for (const auto& [query, ids] : cases) {
    SCOPED_TRACE(query);
    auto a = curl_request({.url = base + "/customers?" + query});
    ASSERT_EQ(a.code, CURLE_OK) << a.error;
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(ids_of(a.body), ids);
  }
}

TEST(RestTestServices, JsonServerPagesFollowLinkNextToTheLastPage) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", base);
  std::string url = base + "/customers?_page=1&_limit=5";
  std::vector<int> ids;
  std::vector<std::size_t> page_sizes;
  // The bound of ten pages ends the loop even if the server keeps sending a next link.
  for (int pages = 0; !url.empty() && pages < 10; ++pages) {
    auto a = curl_request({.url = url});
    ASSERT_EQ(a.code, CURLE_OK) << a.error;
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.header("X-Total-Count"), "12");
    const auto page = ids_of(a.body);
    page_sizes.push_back(page.size());
    ids.insert(ids.end(), page.begin(), page.end());
    const auto links = links_of(a.header("Link"));
    // Twelve records at five a page make three pages, so every response has to name page 3 as the
    // last one.
    EXPECT_EQ(links.at("last"), base + "/customers?_page=3&_limit=5");
    // The last page has no next link; the empty URL then ends the loop.
    url = links.count("next") ? links.at("next") : "";
  }
  EXPECT_EQ(page_sizes, (std::vector<std::size_t>{5, 5, 2}));
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

TEST(RestTestServices, OAuth2TokenForClientCredentialsIsSignedByAKeyTheJwksLists) {
  VX_REQUIRE_SERVICE("VX_TEST_OAUTH2", base);
  auto token = curl_request({.method = "POST",
                             .url = base + "/token",
                             .headers = {"Content-Type: application/x-www-form-urlencoded"},
                             .body = "grant_type=client_credentials&scope=read",
                             .user_password = "vx-client:vx-secret"});
  ASSERT_EQ(token.code, CURLE_OK) << token.error;
  ASSERT_EQ(token.status, 200) << token.body;
  const json answer = json::parse(token.body);
  EXPECT_EQ(answer.at("token_type"), "Bearer");
  EXPECT_GT(answer.at("expires_in").get<int>(), 0);

  const std::string jwt = answer.at("access_token");
  const auto dot = jwt.find('.');
  // If the token has no dot at all, dot is npos and dot + 1 wraps to 0, so this search fails too
  // and the assertion below stops the test before anything is decoded.
  const auto second_dot = jwt.find('.', dot + 1);
  ASSERT_NE(second_dot, std::string::npos) << jwt;
  const json header = decode_jwt_part(jwt.substr(0, dot));
  const json claims = decode_jwt_part(jwt.substr(dot + 1, second_dot - dot - 1));
  EXPECT_EQ(header.at("alg"), "RS256");
  EXPECT_EQ(claims.at("iss"), base);
  EXPECT_EQ(claims.at("scope"), "read");

  auto jwks = curl_request({.url = base + "/jwks"});
  ASSERT_EQ(jwks.status, 200) << jwks.body;
  const json keys = json::parse(jwks.body).at("keys");
  std::vector<std::string> kids;
  for (const auto& key : keys) kids.push_back(key.at("kid"));
  // The token header's kid ties the token to a published key. Comparing whole vectors also
  // requires that the JWKS lists exactly one key.
  EXPECT_EQ(kids, std::vector<std::string>{header.at("kid").get<std::string>()});
}

}  // namespace
}  // namespace vx::test
