// A REST service that sends the instants of a date-time field as JSON
// numbers: each number is read as seconds since 1970 UTC, the same instant
// a number written into a date-time column names, wherever the rows are
// read (the explorer's query-data, a Migrate Records run into SQLite and
// into PostgreSQL, each read back by its own client) and whether they are
// the reply itself or lie under "data". A text of ten digits keeps the
// date-time type's epoch rule. A value no rule reads (a number beyond the
// year 9999, a boolean, an object) fails with the date-time message naming
// the field and the value. Expected instants from python3's
// datetime.fromtimestamp(n, timezone.utc) (tests/fixtures/instants/epoch_reads.py).
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/instant_targets.hpp"
#include "api/rest_adaptor_files.hpp"
#include "support/fixture_service.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

const fs::path kScript = fs::path(VX_FIXTURES_DIR) / "instants" / "epoch_reads.py";
const std::string kSuffix = std::to_string(::getpid());
const std::string kAdaptorName = "Epoch reads " + kSuffix;
const std::string kAdaptorId = "epoch-reads-" + kSuffix;

std::optional<std::string> script(const std::vector<std::string>& args) { return python_output(kScript, args); }

// Two tables of the same rows: "issues" whose reply is the rows, "nested"
// whose rows lie under "data".
OJson issues_adaptor() {
  OJson flat = endpoint("Extract", "flat", "GET", "issues");
  flat["record_list_path"] = constant("$");
  OJson nested = endpoint("Extract", "nested", "GET", "nested");
  nested["record_list_path"] = constant("data");
  OJson fields = {{"id", field("id", "Integer")}, {"issued_at", field("issued_at", "DateTime")}};
  return api_adaptor(
      kAdaptorName, kAdaptorId,
      {{"auth_schemes", OJson::array({{{"type_name", "None"}, {"id", "none"}}})},
       {"endpoints", OJson::array({endpoint("Test", "ping", "GET", "issues"), flat, nested})},
       {"tables", {{"issues", api_table(kAdaptorId, "issues", fields, {{"extract", endpoint_action("flat")}})},
                   {"nested", api_table(kAdaptorId, "nested", fields, {{"extract", endpoint_action("nested")}})}}}});
}

// The table whose reply holds the rows in `shape` ("list" or "data").
std::string table_of(const std::string& shape) { return shape == "list" ? "issues" : "nested"; }

class RestEpochReads : public InstantTargets {
 protected:
  // The program started with the issues adaptor and a saved connection to
  // the in-process service, which answers with the rows `rows` holds then
  // (a JSON array), as they are or under "data".
  void start_serving() {
    service.route(FixtureHost::primary, "GET", "/api/issues", [this](const FixtureRequest&) {
      std::lock_guard lock(rows_mutex);
      return FixtureAnswer::json(rows);
    });
    service.route(FixtureHost::primary, "GET", "/api/nested", [this](const FixtureRequest&) {
      std::lock_guard lock(rows_mutex);
      return FixtureAnswer::json(R"({"data": )" + rows + R"(, "meta": {"next": null}})");
    });
    write_adaptor_file(server.data_root(), issues_adaptor());
    server.set_env("TZ", "Europe/Berlin");
    start();
    const HttpAnswer adaptors = get("/api/adaptors/");
    ASSERT_NE(adaptors.text.find(kAdaptorId), std::string::npos) << adaptors.text;
    OJson rest =
        rest_connection_body(kAdaptorId, "Issues", {{"api_root", service.url(FixtureHost::primary, "/api/")}});
    rest["auth_scheme_id"] = "none";
    const HttpAnswer saved = post_json("/api/connections/save", rest);
    ASSERT_EQ(saved.status, 200) << saved.text;
    rest_id = saved.json()["id"].get<std::string>();
  }

  void serve(std::string given) {
    std::lock_guard lock(rows_mutex);
    rows = std::move(given);
  }

  HttpAnswer query_data(const std::string& table) const {
    return post_json("/api/connections/" + rest_id + "/query-data", {{"table_name", table}, {"limit", 50}});
  }

  // The rows of `source` migrated into `table` of the saved connection
  // `target_id`: the run's folder.
  fs::path migrate(const std::string& source, const std::string& target_id, const std::string& table) const {
    OJson mappings = {{"n", simple_mapping("id")}, {"issued_at", simple_mapping("issued_at")}};
    mappings["n"]["target_field"] = "n";
    OJson project = new_project("Epoch reads " + source);
    project["connection_dict"] = {{"Issues", {{"id", "src"}, {"connection_id", rest_id}}},
                                  {"Target", {{"id", "dst"}, {"connection_id", target_id}}}};
    project["procedures"] = main_procedure(OJson::array({migrate_records(source, table, mappings)}));
    return save_and_start(project);
  }

  FixtureService service;
  std::mutex rows_mutex;
  std::string rows = "[]";
  std::string rest_id;
};

// Where the rows are read, and how the reply holds them.
struct Place {
  std::string name, shape, target;  // target: "" (the explorer), sqlite or postgresql
};
void PrintTo(const Place& p, std::ostream* os) { *os << p.name; }

class RestEpochPlaces : public RestEpochReads, public ::testing::WithParamInterface<Place> {};

TEST_P(RestEpochPlaces, NumbersAreSecondsSince1970Utc) {
  const Place p = GetParam();
  std::string place;
  if (p.target == "sqlite") {
    place = (server.home() / "issues.sqlite").string();
  } else if (p.target == "postgresql") {
    VX_REQUIRE_SERVICE("VX_TEST_PG", address);
    place = address;
  }
  const std::string table = "er" + kSuffix + "_" + p.shape;
  struct Dropped {
    std::string kind, place, table;
    ~Dropped() {
      if (!kind.empty()) (void)script({"drop", kind, place, table});
    }
  } dropped{p.target, place, table};
  const std::optional<std::string> body = script({"rows"});
  ASSERT_TRUE(body);
  serve(*body);
  start_serving();
  if (HasFatalFailure()) return;

  if (p.target.empty()) {
    const std::optional<std::string> expected = script({"answer"});
    ASSERT_TRUE(expected);
    const HttpAnswer page = query_data(table_of(p.shape));
    ASSERT_EQ(page.status, 200) << page.text;
    const OJson answer = page.json();
    std::string answered;
    for (const auto& r : answer.at("records")) {
      answered += std::to_string(r.at("id").get<long>()) + "|" + r.at("issued_at").get<std::string>() + "\n";
    }
    EXPECT_EQ(answered, *expected) << page.text;
    return;
  }
  ASSERT_TRUE(script({"create", p.target, place, table}));
  const auto [target_id, target_table] = save(target_body(p.target, place), table);
  ASSERT_FALSE(target_table.empty());
  const fs::path run = migrate(table_of(p.shape), target_id, target_table);
  ASSERT_FALSE(run.empty());
  ASSERT_EQ(final_status(run), "COMPLETED") << load(run).text << "\n" << slurp(run / "execution.log");
  EXPECT_EQ(script({"read", p.target, place, table}), script({"expected"})) << slurp(run / "execution.log");
}

INSTANTIATE_TEST_SUITE_P(Places, RestEpochPlaces,
                         ::testing::Values(Place{"QueryDataList", "list", ""}, Place{"QueryDataNested", "data", ""},
                                           Place{"SqliteRunList", "list", "sqlite"},
                                           Place{"SqliteRunNested", "data", "sqlite"},
                                           Place{"PostgresRunList", "list", "postgresql"},
                                           Place{"PostgresRunNested", "data", "postgresql"}),
                         [](const ::testing::TestParamInfo<Place>& info) { return info.param.name; });

// A value no rule reads as a date-time, as the body writes it, and its text
// in the message (python3: str(json.loads(raw))).
struct Unread {
  std::string raw, text;
};
const std::vector<Unread> kUnread = {
    {"1e300", "1e+300"},
    {"1000000000000000", "1000000000000000"},
    {"-62135596801", "-62135596801"},
    {"true", "True"},
    {R"({"s": 1})", "{'s': 1}"},
};

TEST_F(RestEpochReads, AValueNoRuleReadsFailsNamingTheFieldAndTheValue) {
  start_serving();
  if (HasFatalFailure()) return;
  for (const Unread& u : kUnread) {
    serve(R"([{"id": 1, "issued_at": 1735693207}, {"id": 2, "issued_at": )" + u.raw + "}]");
    const std::string message =
        "Failed to decode value for field 'issued_at': Could not parse datetime from string '" + u.text + "'.";
    for (const char* shape : {"list", "data"}) {
      SCOPED_TRACE(std::string(shape) + " " + u.raw);
      const HttpAnswer page = query_data(table_of(shape));
      EXPECT_NE(page.text.find(message), std::string::npos) << page.status << " " << page.text;
      EXPECT_EQ(page.text.find("Parser must be"), std::string::npos) << page.text;
    }
  }
}

}  // namespace
}  // namespace vx::test
