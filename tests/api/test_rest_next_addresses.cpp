// Next-page addresses as services write them, followed through the
// explorer of a running program: relative to the page that gave them,
// resolved as a browser resolves a link on that page (the expected address
// of each form comes from python3's urllib.parse.urljoin), and an empty or
// blank address, which names no page and ends the read.
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "api/executions_http.hpp"
#include "api/rest_adaptor_files.hpp"
#include "support/fixture_service.hpp"
#include "support/python_urljoin.hpp"

namespace vx::test {
namespace {

const std::string kSuffix = std::to_string(::getpid());
const std::string kAdaptorName = "Next addresses " + kSuffix;
const std::string kAdaptorId = "next-addresses-" + kSuffix;

// The Extract endpoint "items/list" under the API root, two records a page,
// following the address at "next" of each answer; every request carries the
// connection's API key in a header, on the connection's own hosts.
OJson next_adaptor() {
  OJson list = endpoint("Extract", "list", "GET", "items/list");
  list["pagination_id"] = "next";
  list["record_list_path"] = constant("data");
  return api_adaptor(kAdaptorName, kAdaptorId,
                     {{"auth_schemes", OJson::array()},
                      {"variables", OJson::array({{{"id", "api_key"}, {"name", "api_key"},
                                                   {"data_type", {{"name", "string"}}}}})},
                      {"default_headers", OJson::array({OJson::array({{{"value", "X-Api-Key"}},
                                                                      {{"value", "<api_key>"}}})})},
                      {"pagination_schemes", OJson::array({{{"id", "next"},
                                                            {"name", "Next"},
                                                            {"per_page_value", 2},
                                                            {"per_page_parameter", "size"},
                                                            {"next_url_path", "next"}}})},
                      {"endpoints", OJson::array({endpoint("Test", "ping", "GET", "items/list"), list})},
                      {"tables", {{"items", api_table(kAdaptorId, "items",
                                                      {{"id", field("id", "Integer")}},
                                                      {{"extract", endpoint_action("list")}})}}}});
}

// The value of query parameter `name` of a request target, "" when absent.
std::string parameter(const std::string& target, const std::string& name) {
  const auto q = target.find('?');
  if (q == std::string::npos) return "";
  const std::string query = "&" + target.substr(q + 1);
  const auto at = query.find("&" + name + "=");
  if (at == std::string::npos) return "";
  const auto begin = at + name.size() + 2;
  return query.substr(begin, query.find('&', begin) - begin);
}

class RestNextAddresses : public RestExplorerServer {};

TEST_F(RestNextAddresses, ARelativeNextAddressIsReadOnThePageThatGaveItAndABlankOneEndsTheRead) {
  // Page 1 (no "page" parameter) holds records 1 and 2 and names page 2 in
  // the form under test; page 2, wherever it is asked for, holds 3 and 4
  // and names none. Both hosts answer alike.
  FixtureService service;
  std::string written;
  const auto answer = [&written](const FixtureRequest& r) {
    if (r.target.rfind("/api/v1/?", 0) == 0 || r.target == "/api/v1/") {
      return FixtureAnswer::json(R"({"error": "not found"})", 404);
    }
    const bool second = parameter(r.target, "page") == "2";
    const OJson body = {{"data", second ? OJson::array({{{"id", 3}}, {{"id", 4}}})
                                        : OJson::array({{{"id", 1}}, {{"id", 2}}})},
                        {"next", second ? OJson() : OJson(written)}};
    return FixtureAnswer::json(body.dump());
  };
  service.fallback(FixtureHost::primary, answer);
  service.fallback(FixtureHost::other, answer);
  write_adaptor_file(server.data_root(), next_adaptor());
  start();
  if (HasFatalFailure()) return;
  const std::string root = service.url(FixtureHost::primary, "/api/v1/");
  const std::string key = "next-key-" + kSuffix;
  OJson body = rest_connection_body(kAdaptorId, "Items", {{"api_root", root}, {"api_key", key}});
  body["max_threads"] = 1;
  const HttpAnswer saved = post_json("/api/connections/save", body);
  ASSERT_EQ(saved.status, 200) << saved.text;
  const std::string connection = saved.json().at("id").get<std::string>();
  const std::string first_page = root + "items/list?size=2";
  const std::string other = service.url(FixtureHost::other);

  const std::vector<std::string> forms = {
      // a query of its own on the same path
      "?page=2",
      // a path from the root of the host
      "/api/v1/items/list?page=2", "/elsewhere/list?page=2",
      // a path relative to the page's folder, with and without dot segments
      "list?page=2", "./list?page=2", "../items/list?page=2", "../../v1/items/list?page=2",
      "items/../list?page=2", "../../../../list?page=2", "more/list?page=2",
      // another host, without and with a scheme
      "//" + other.substr(other.find("//") + 2) + "/api/v1/items/list?page=2",
      other + "/somewhere/list?page=2",
      // an absolute address on the page's own host, and one written with blanks around it
      service.url(FixtureHost::primary, "/api/v2/list?page=2"), "  list?page=2 ",
  };
  for (const std::string& form : forms) {
    SCOPED_TRACE("next: \"" + form + "\"");
    written = form;
    std::string expected = python_urljoin(first_page, form.substr(form.find_first_not_of(' '),
                                                           form.find_last_not_of(' ') - form.find_first_not_of(' ') + 1));
    ASSERT_FALSE(expected.empty()) << "python3 did not answer";
    const bool elsewhere = expected.starts_with(other);
    const auto host = elsewhere ? FixtureHost::other : FixtureHost::primary;
    const std::size_t before = service.journal(host).size();
    EXPECT_EQ(explored(connection, "items", 0, 100), (std::vector<long>{1, 2, 3, 4}));
    const auto journal = service.journal(host);
    if (journal.size() <= before) {
      ADD_FAILURE() << "page 2 was never asked for";
      continue;
    }
    const std::string target = journal.back().target;
    const std::string origin = elsewhere ? other : service.url(FixtureHost::primary);
    const std::string wanted = expected.substr(origin.size());
    EXPECT_EQ(target.substr(0, target.find('?')), wanted.substr(0, wanted.find('?'))) << "asked for " << target;
    EXPECT_EQ(parameter(target, "page"), "2") << "asked for " << target;
    // The key goes where the connection's hosts are, and nowhere else.
    EXPECT_EQ(journal.back().header("X-Api-Key"), elsewhere ? "" : key) << "asked for " << target;
  }

  // An empty or blank address names no page: the read ends with the first.
  for (const std::string form : {"", " ", "\t \n"}) {
    SCOPED_TRACE("next: \"" + form + "\"");
    written = form;
    const std::size_t before = service.journal().size();
    EXPECT_EQ(explored(connection, "items", 0, 100), (std::vector<long>{1, 2}));
    EXPECT_EQ(service.journal().size(), before + 1);
  }
}

}  // namespace
}  // namespace vx::test
