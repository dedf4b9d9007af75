// A key-mapped Migrate Records run into a REST table whose service sends
// whole pages of its own size, whatever page size it is asked for, and
// names the next page in a Link header only: the run looks its keys up
// through those pages, and every key the service holds is found on them.
// A rerun of rows that all exist updates each and creates none.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/executions_http.hpp"
#include "api/rest_adaptor_files.hpp"
#include "support/fixture_service.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

// The process id keeps the adaptor's name and id distinct from those of other test processes
// running at the same time.
const std::string kSuffix = std::to_string(::getpid());
const std::string kAdaptorName = "Whole page keys " + kSuffix;
const std::string kAdaptorId = "whole-page-keys-" + kSuffix;

// Two full service pages: rows 0 to 149, then 150 to 299. A lookup that stops after one page finds
// only half the keys.
constexpr int kRows = 300;      // the service holds them all before the run
// Larger than the adaptor's per_page_value, so a reader that cuts a page at 100 rows, or takes the
// next page to start at row 100, gets the wrong rows.
constexpr int kServicePage = 150;  // rows a page, asked for 100

// "code=<value>" parameters, one per value, side by side: every key of a
// lookup in one request.
OJson codes_language() {
  // Both joins use "&", so an Or over the keys c0 and c1 becomes "code=c0&code=c1", and the
  // service reads the repeated parameter as a set of wanted codes.
  filter::QueryLanguage language;
  language.id = "codes";
  language.name = "Codes";
  language.data_format_set_id = "plain";
  language.connectives_map = {{"Is Equal To", "="}};
  language.atomic_query_format = projects::ValueOrFormula::constant(Value("<field><connective><value>"));
  language.and_format = projects::ValueOrFormula::constant(Value("<A>&<B>"));
  language.or_format = projects::ValueOrFormula::constant(Value("<A>&<B>"));
  filter::ListQueryFormat lists;
  lists.format_type = filter::FormatType::GroupedOrs;
  // Above kRows, so the limit on a group does not itself split the 300 keys over several requests.
  lists.grouped_or_max = 1000;
  language.list_query_format = lists;
  language.final_format = projects::ValueOrFormula::constant(Value("<query>"));
  // The typed model goes through JSON text because the rest of the adaptor is put together as
  // OJson.
  return OJson::parse(json::dump(model::to_value(language)));
}

OJson items_adaptor() {
  OJson list = endpoint("Extract", "list", "GET", "items?<extract_query>");
  // This id and the query language's must match the "id" of the schemes declared in the adaptor
  // below.
  list["pagination_id"] = "links";
  list["query_language_id"] = "codes";
  list["record_list_path"] = constant("$[*]");
  OJson create = write_endpoint("Insert", "create", "POST", "items");
  // Matches the {"id": ...} body with which the service's POST route answers.
  create["id_path"] = constant("id");
  const OJson update = write_endpoint("Update", "update", "PUT", "items/<id>");
  const OJson fields = {{"id", field("id", "Integer")}, {"code", field("code", "String")},
                        {"name", field("name", "String")}};
  return api_adaptor(
      kAdaptorName, kAdaptorId,
      {{"auth_schemes", OJson::array()},
       {"data_schemes", OJson::array({plain_format()})},
       {"query_languages", OJson::array({codes_language()})},
       {"pagination_schemes", OJson::array({{{"id", "links"},
                                             {"name", "Links"},
                                             {"per_page_value", 100},
                                             {"per_page_parameter", "per_page"},
                                             {"next_url_link_header", "next"}}})},
       {"endpoints", OJson::array({endpoint("Test", "ping", "GET", "items"), list, create, update})},
       {"tables", {{"items", api_table(kAdaptorId, "items", fields,
                                       {{"extract", endpoint_action("list")},
                                        {"insert", endpoint_action("create")},
                                        {"update", endpoint_action("update")}})}}}});
}

// The values of every query parameter `name` of a request target.
std::vector<std::string> parameters(const std::string& target, const std::string& name) {
  std::vector<std::string> out;
  const auto q = target.find('?');
  if (q == std::string::npos) return out;
  // The leading "&" lets the first parameter match the same "&name=" pattern as the later ones,
  // and keeps a longer name that merely ends in `name` from matching.
  const std::string query = "&" + target.substr(q + 1);
  for (auto at = query.find("&" + name + "="); at != std::string::npos; at = query.find("&" + name + "=", at + 1)) {
    // The 2 covers "&" and "=". In "&code=c0&code=c1" the first match is at 0, its value begins at
    // 6 and ends before the "&" at 8. For the last value find gives npos, and substr stops at the
    // end of the text. Values are not percent-decoded, which the plain codes used here do not
    // need.
    const auto begin = at + name.size() + 2;
    out.push_back(query.substr(begin, query.find('&', begin) - begin));
  }
  return out;
}

class RestWholePageKeys : public JsonApiServer {};

TEST_F(RestWholePageKeys, AKeyedRerunOfRowsThatAllExistUpdatesEachAndCreatesNone) {
  // The items 1..300, coded "c0".."c299"; a request's "code" parameters
  // select among them, "cursor" says where its page starts.
  FixtureService service;
  // Atomic because the handlers that count may run on another thread than the test body.
  std::atomic<int> puts{0};
  std::atomic<int> posts{0};
  service.route(FixtureHost::primary, "GET", "/api/items", [&service](const FixtureRequest& r) {
    const auto codes = parameters(r.target, "code");
    const std::set<std::string> wanted(codes.begin(), codes.end());
    std::vector<int> selected;
    for (int id = 1; id <= kRows; ++id) {
      // Ids start at 1 and codes at 0, so id 1 is "c0" and id 300 is "c299". A request without
      // codes selects every item.
      if (wanted.empty() || wanted.contains("c" + std::to_string(id - 1))) selected.push_back(id);
    }
    const auto cursor = parameters(r.target, "cursor");
    // The cursor is a position in the filtered list, not an id, so it means the same row only
    // while the codes stay the same.
    const std::size_t start = cursor.empty() ? 0 : std::stoul(cursor.front());
    OJson rows = OJson::array();
    for (std::size_t i = start; i < std::min(selected.size(), start + kServicePage); ++i) {
      const int id = selected[i];
      rows.push_back({{"id", id}, {"code", "c" + std::to_string(id - 1)}, {"name", "Item " + std::to_string(id)}});
    }
    FixtureAnswer answer = FixtureAnswer::json(rows.dump());
    // With all 300 selected, start 0 gives 150 < 300 and a link; start 150 gives 300 < 300, which
    // is false, so the second page ends the chain.
    if (start + kServicePage < selected.size()) {
      // The link repeats the request's codes, since without them the next page would be cut from
      // the unfiltered list.
      std::string next = r.target.substr(0, r.target.find('?')) + "?";
      for (const auto& c : codes) next += "code=" + c + "&";
      next += "cursor=" + std::to_string(start + kServicePage);
      answer.headers.emplace_back("Link", "<" + service.url(FixtureHost::primary, next) + ">; rel=\"next\"");
    }
    return answer;
  });
  service.route(FixtureHost::primary, "POST", "/api/items", [&posts](const FixtureRequest&) {
    // New ids would run from 301 on, clear of the held ones, and the same increment counts the
    // creates.
    const int id = kRows + 1 + posts++;
    return FixtureAnswer::json(OJson{{"id", id}}.dump(), 201);
  });
  service.fallback(FixtureHost::primary, [&puts](const FixtureRequest& r) {
    // Each update has its own path, so the fallback takes them all; rfind from position 0 tests
    // for the prefix.
    if (r.method != "PUT" || r.target.rfind("/api/items/", 0) != 0) return FixtureAnswer::json("{}", 404);
    ++puts;
    return FixtureAnswer::json(r.body);
  });

  write_adaptor_file(server.data_root(), items_adaptor());
  start();
  // A fatal assertion inside start() leaves only that function, so the test has to stop here
  // itself.
  if (HasFatalFailure()) return;
  const HttpAnswer rest = post_json(
      "/api/connections/save",
      rest_connection_body(kAdaptorId, "Items", {{"api_root", service.url(FixtureHost::primary, "/api/")}}));
  ASSERT_EQ(rest.status, 200) << rest.text;
  const std::string rest_id = rest.json()["id"];
  const fs::path folder = server.home() / "csv";
  fs::create_directories(folder);
  const HttpAnswer csv = post_json("/api/connections/save", csv_connection_body(folder));
  ASSERT_EQ(csv.status, 200) << csv.text;
  const std::string csv_id = csv.json()["id"];
  // The file has no id column: the id an update needs in its URL can come only from the lookup by
  // code.
  std::string rows = "code,name\n";
  for (int i = 0; i < kRows; ++i) rows += "c" + std::to_string(i) + ",Renamed " + std::to_string(i) + "\n";
  ASSERT_EQ(upload_csv(csv_id, "items.csv", rows).status, 200);

  OJson mappings = OJson::object();
  for (const char* name : {"code", "name"}) mappings[name] = simple_mapping(name);
  OJson step = migrate_records("items", "items", mappings);
  // Create is allowed so that a missed key shows up as a POST. Were only the first page read, c150
  // to c299 would count as 150 created and 150 updated.
  step["options"] = {{"key_mapping", OJson::array({"code"})},
                     {"record_exists_action", "Update"},
                     {"record_does_not_exist_action", "Create"}};
  OJson project = new_project("Items again");
  project["connection_dict"] = {{"Files", {{"id", "src"}, {"connection_id", csv_id}}},
                                {"Items", {{"id", "dst"}, {"connection_id", rest_id}}}};
  project["procedures"] = main_procedure(OJson::array({step}));
  const fs::path run = save_and_start(project);
  ASSERT_FALSE(run.empty());
  ASSERT_EQ(final_status(run), "COMPLETED") << load(run).text << "\n" << slurp(run / "execution.log");
  const HttpAnswer report = record_report(run);
  ASSERT_EQ(report.status, 200) << report.text;
  const OJson counts = report.json();
  EXPECT_EQ(counts["updated"], kRows) << counts.dump().substr(0, 2000);
  EXPECT_EQ(counts["created"], 0);
  EXPECT_EQ(counts["errors"], 0);
  // The service's own counters check the report against the requests that really arrived.
  EXPECT_EQ(puts.load(), kRows);
  EXPECT_EQ(posts.load(), 0);
}

}  // namespace
}  // namespace vx::test
