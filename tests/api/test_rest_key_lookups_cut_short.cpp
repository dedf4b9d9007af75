// A keyed Migrate Records run into a REST table whose service answers a
// filtered search from its first match whatever position it is asked for,
// so the run's merged key lookup meets a page that repeats the one before
// and ends there, over the HTTP API of a running program. A key the cut
// read did not reach is not taken for a key the table lacks: each record
// is looked up again by its own key, and the run updates every record the
// service holds and creates none. With the service's total and without.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "api/executions_http.hpp"
#include "api/rest_adaptor_files.hpp"
#include "support/fixture_service.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

const std::string kSuffix = std::to_string(::getpid());
const std::string kAdaptorName = "Cut lookups " + kSuffix;
const std::string kAdaptorId = "cut-lookups-" + kSuffix;

constexpr int kPeople = 12;
constexpr int kPerPage = 5;

std::string email_of(int i) { return "person" + std::to_string(i) + "-example.test"; }

// Offsets of 5 records a page ("_start", "_limit"), the total in the
// X-Total-Count header or none; keys looked up through json-server's
// "field=value" parameters.
OJson people_adaptor(bool total) {
  OJson offsets = {{"id", "offsets"},      {"name", "Offsets"},          {"per_page_value", kPerPage},
                   {"per_page_parameter", "_limit"}, {"offset_parameter", "_start"}};
  if (total) offsets["total_entries_header"] = "X-Total-Count";
  OJson list = endpoint("Extract", "list", "GET", "people?<extract_query>");
  list["pagination_id"] = "offsets";
  list["query_language_id"] = "params";
  list["record_list_path"] = constant("$[*]");
  OJson create = write_endpoint("Insert", "create", "POST", "people");
  create["id_path"] = constant("id");
  const OJson update = write_endpoint("Update", "update", "PUT", "people/<id>");
  const OJson fields = {{"id", field("id", "Integer")}, {"name", field("name", "String")},
                        {"email", field("email", "String")}};
  return api_adaptor(kAdaptorName, kAdaptorId,
                     {{"data_schemes", OJson::array({plain_format()})},
                      {"pagination_schemes", OJson::array({offsets})},
                      {"query_languages", OJson::array({params_language()})},
                      {"endpoints", OJson::array({endpoint("Test", "ping", "GET", "ping"), list, create, update})},
                      {"tables", {{"people", api_table(kAdaptorId, "people", fields,
                                                       {{"extract", endpoint_action("list")},
                                                        {"insert", endpoint_action("create")},
                                                        {"update", endpoint_action("update")}})}}}});
}

std::string decoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

// The people the service holds, twelve at first. A search by email answers
// its matches from the first, whatever `_start` says; the whole list pages
// by `_start`.
class PeopleService {
 public:
  explicit PeopleService(bool total) : total_(total) {
    for (int i = 1; i <= kPeople; ++i) people_.push_back({{"id", i}, {"name", "Person " + std::to_string(i)}, {"email", email_of(i)}});
    service_.route(FixtureHost::primary, "GET", "/api/ping", [](const FixtureRequest&) { return FixtureAnswer::json("{}"); });
    service_.route(FixtureHost::primary, "GET", "/api/people", [this](const FixtureRequest& r) { return search(r); });
    service_.route(FixtureHost::primary, "POST", "/api/people", [this](const FixtureRequest& r) {
      std::lock_guard lock(mu_);
      OJson person = OJson::parse(r.body);
      person["id"] = static_cast<int>(people_.size()) + 1;
      people_.push_back(person);
      return FixtureAnswer::json(person.dump(), 201);
    });
    service_.fallback(FixtureHost::primary, [this](const FixtureRequest& r) {
      if (r.method != "PUT" || !r.target.starts_with("/api/people/")) return FixtureAnswer::json("{}", 404);
      const int id = std::stoi(r.target.substr(std::string("/api/people/").size()));
      const OJson change = OJson::parse(r.body);
      std::lock_guard lock(mu_);
      for (auto& person : people_) {
        if (person["id"] != id) continue;
        for (const auto& [key, value] : change.items()) person[key] = value;
        return FixtureAnswer::json(person.dump());
      }
      return FixtureAnswer::json(R"({"error": "no such person"})", 404);
    });
  }

  [[nodiscard]] std::string root() const { return service_.url(FixtureHost::primary, "/api/"); }
  [[nodiscard]] std::vector<OJson> people() const {
    std::lock_guard lock(mu_);
    return people_;
  }

 private:
  FixtureAnswer search(const FixtureRequest& r) {
    std::vector<std::string> emails;
    int start = 0;
    int limit = 10;
    const auto q = r.target.find('?');
    std::stringstream in(q == std::string::npos ? "" : r.target.substr(q + 1));
    for (std::string pair; std::getline(in, pair, '&');) {
      const auto eq = pair.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = pair.substr(0, eq);
      const std::string value = decoded(pair.substr(eq + 1));
      if (key == "email") emails.push_back(value);
      if (key == "_start") start = std::stoi(value);
      if (key == "_limit") limit = std::stoi(value);
    }
    std::vector<OJson> matches;
    {
      std::lock_guard lock(mu_);
      for (const auto& person : people_) {
        if (emails.empty() || std::find(emails.begin(), emails.end(), person["email"].get<std::string>()) != emails.end()) {
          matches.push_back(person);
        }
      }
    }
    // The search's own paging forgets the position.
    if (!emails.empty()) start = 0;
    OJson page = OJson::array();
    for (int i = start; i < std::min<int>(start + limit, static_cast<int>(matches.size())); ++i) page.push_back(matches[i]);
    FixtureAnswer a = FixtureAnswer::json(page.dump());
    if (total_) a.headers.emplace_back("X-Total-Count", std::to_string(matches.size()));
    return a;
  }

  const bool total_;
  FixtureService service_;
  mutable std::mutex mu_;
  std::vector<OJson> people_;
};

class RestKeyLookupsCutShort : public RestExplorerServer, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    write_adaptor_file(server.data_root(), people_adaptor(GetParam()));
    start();
    if (HasFatalFailure()) return;
    csv_id = save_csv_connection(folder);
    ASSERT_FALSE(csv_id.empty());
    rest_id = save_connection(kAdaptorId, "People", service.root(), 1);
    ASSERT_FALSE(rest_id.empty());
  }

  PeopleService service{GetParam()};
  const fs::path folder = server.home() / "csv";
  std::string csv_id;
  std::string rest_id;
};

TEST_P(RestKeyLookupsCutShort, AKeyTheCutLookupDidNotReachIsLookedUpAgainAndNeverCreated) {
  std::string csv = "name,email\n";
  for (int i = 1; i <= kPeople; ++i) csv += "Renamed " + std::to_string(i) + "," + email_of(i) + "\n";
  ASSERT_EQ(upload_csv(csv_id, "people.csv", csv).status, 200);
  OJson mappings = {{"name", simple_mapping("name")}, {"email", simple_mapping("email")}};
  OJson step = migrate_records("people", "people", mappings);
  step["options"] = {{"key_mapping", {"email"}},
                     {"record_exists_action", "Update"},
                     {"record_does_not_exist_action", "Create"}};
  OJson project = new_project("People again");
  project["connection_dict"] = {{"Files", {{"id", "src"}, {"connection_id", csv_id}}},
                                {"People", {{"id", "dst"}, {"connection_id", rest_id}}}};
  project["procedures"] = main_procedure(OJson::array({step}));
  const fs::path run = save_and_start(project);
  ASSERT_FALSE(run.empty());
  ASSERT_EQ(final_status(run), "COMPLETED") << slurp(run / "execution.log").substr(0, 6000);
  const std::string log = slurp(run / "execution.log");

  // The merged lookup said where it ended, and that it read again.
  EXPECT_NE(log.find("The page at offset 5 repeats the previous page"), std::string::npos) << log.substr(0, 6000);
  EXPECT_NE(log.find("Reverting to fetch related records individually"), std::string::npos) << log.substr(0, 6000);

  const HttpAnswer report = record_report(run);
  ASSERT_EQ(report.status, 200) << report.text;
  const OJson counts = report.json();
  EXPECT_EQ(counts["created"], 0) << counts.dump().substr(0, 2000);
  EXPECT_EQ(counts["updated"], kPeople) << counts.dump().substr(0, 2000);
  EXPECT_EQ(counts["errors"], 0) << counts.dump().substr(0, 2000);

  // Each person once, under the id it had, renamed.
  const std::vector<OJson> held = service.people();
  ASSERT_EQ(held.size(), static_cast<std::size_t>(kPeople));
  for (int i = 1; i <= kPeople; ++i) {
    EXPECT_EQ(held[static_cast<std::size_t>(i - 1)]["email"], email_of(i));
    EXPECT_EQ(held[static_cast<std::size_t>(i - 1)]["id"], i);
    EXPECT_EQ(held[static_cast<std::size_t>(i - 1)]["name"], "Renamed " + std::to_string(i));
  }
}

INSTANTIATE_TEST_SUITE_P(TotalOrNone, RestKeyLookupsCutShort, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "WithTheServicesTotal" : "WithoutATotal");
                         });

}  // namespace
}  // namespace vx::test
