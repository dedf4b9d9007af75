// Field-name proposals for a step over HTTP, on real SQLite and MariaDB
// connections, with scores worked out by hand: for one-word names the
// token-sort ratio is 200 * LCS / (|a| + |b|) of the lower-cased names.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "backend/adaptors/database/driver/connect.hpp"
#include "backend/adaptors/database/url.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/core/json.hpp"
#include "backend/projects/steps/field_matching.hpp"
#include "backend/projects/steps/list.hpp"
#include "backend/projects/steps/step.hpp"
#include "projects_fixture.hpp"
#include "support/in_memory_connection.hpp"
#include "support/services.hpp"
#include "support/sqlite_file.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

// The two tables differ in names and in the type of code, an integer here and text in the target.
// That difference is what makes "exact", "compatible" and "any" give different proposals for the
// same name.
constexpr const char* kSourceColumns = "(id INTEGER PRIMARY KEY, full_name VARCHAR(50), email VARCHAR(50), code INTEGER)";
constexpr const char* kTargetColumns = "(id INTEGER PRIMARY KEY, name VARCHAR(50), e_mail VARCHAR(50), code VARCHAR(20))";

// One proposal: source field, its type and score; an empty source means
// "no proposal".
struct Proposal {
  // A target takes one entry per candidate, so it can repeat in a list. With an empty source, type
  // and score are not compared.
  std::string target, source, type;
  double score;
};

// The request builder and the answer check are static, so the free function below can run the same
// expectations against SQLite and MariaDB.
class FieldMatching : public ProjectsApi {
 public:
  // Returns the new connection's id, or "" when the answer has none. The status check is an EXPECT
  // because gtest's ASSERT macros need a function returning void.
  std::string save(const Json& body) {
    const Answer saved = post("/api/connections/save", body);
    EXPECT_EQ(saved.status, 200) << saved.body;
    return saved.json().value("id", "");
  }
  // The step names slots, not connections: the server looks a slot's "id" up in connection_dict
  // and takes the connection_id from there. Threshold and type_conversion are left out, so a
  // request sent as built runs on the server's defaults.
  static Json request(const std::string& source_slot, const std::string& target_slot, const std::string& source_table,
                      const std::string& target_table, const Json& slots, const std::vector<std::string>& names) {
    return {{"step_data",
             {{"source_connection_id", source_slot},
              {"target_connection_id", target_slot},
              {"source_table_name", source_table},
              {"target_table_name", target_table},
              {"field_mappings", Json::array()}}},
            {"connection_dict", slots},
            {"target_field_names", names}};
  }
  // Order counts: entries are compared position by position, following the requested names and,
  // within a name, falling scores. A failed ASSERT leaves only this helper; the calling test goes
  // on.
  static void expect_matches(const Answer& a, const std::vector<Proposal>& expected) {
    ASSERT_EQ(a.status, 200) << a.body;
    const Json matches = a.json()["matches"];
    // Checked before the loop, which indexes matches by the expected count.
    ASSERT_EQ(matches.size(), expected.size()) << a.body;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const Json& m = matches[i];
      const Proposal& e = expected[i];
      // An entry has the same four keys with or without a proposal; without one, the three
      // source-side values are null rather than absent.
      EXPECT_EQ(m.size(), 4u);
      EXPECT_EQ(m["target_field"], e.target) << i;
      if (e.source.empty()) {
        EXPECT_TRUE(m["source_field"].is_null() && m["source_data_type"].is_null() && m["score"].is_null()) << m;
        continue;
      }
      EXPECT_EQ(m["source_field"], e.source) << i;
      EXPECT_EQ(m["source_data_type"], e.type) << i;
      // Scores are fractions such as 1000/11, so they are compared within a tolerance instead of
      // exactly.
      EXPECT_NEAR(m["score"].get<double>(), e.score, 1e-9) << i << " " << m;
    }
  }
};

// The expected proposals of the two tables, for every strictness.
void check_proposals(const Json& base) {
  // Each call works on its own copy of base and overrides conversion, threshold and names, so base
  // may arrive with an empty name list.
  auto ask = [&](const std::string& conversion, double threshold, const std::vector<std::string>& names) {
    Json body = base;
    body["type_conversion"] = conversion;
    body["threshold"] = threshold;
    body["target_field_names"] = names;
    return ProjectsApi::post("/api/projects/match-fields", body);
  };
  // "name" (string): every source converts to text. full_name 200*4/13,
  // code 200*1/8, email 200*1/9, id 0.
  FieldMatching::expect_matches(ask("compatible", 0, {"name"}), {{"name", "full_name", "string", 800.0 / 13},
                                                                 {"name", "code", "integer", 25.0},
                                                                 {"name", "email", "string", 200.0 / 9},
                                                                 {"name", "id", "integer", 0.0}});
  // Default threshold 80: e_mail~email 200*5/11; id~id 100 (only integers
  // convert to an integer); a name the table lacks is "other", which only
  // "other" converts to.
  FieldMatching::expect_matches(ask("compatible", 80, {"e_mail", "id", "missing", "e_mail"}),
                                {{"e_mail", "email", "string", 1000.0 / 11},
                                 {"id", "id", "integer", 100.0},
                                 {"missing", "", "", 0},
                                 {"e_mail", "email", "string", 1000.0 / 11}});
  // "code" is text in the target: exactly typed candidates are the two texts.
  FieldMatching::expect_matches(ask("exact", 0, {"code"}), {{"code", "email", "string", 200.0 / 9},
                                                            {"code", "full_name", "string", 200.0 / 13}});
  // Any type: code~id shares "d" (200/6); missing~email shares "mi" (400/12).
  FieldMatching::expect_matches(ask("any", 30, {"code", "missing"}), {{"code", "code", "integer", 100.0},
                                                                      {"code", "id", "integer", 200.0 / 6},
                                                                      {"missing", "email", "string", 400.0 / 12}});
  // No names asked for gives an empty list, not proposals for the whole table.
  FieldMatching::expect_matches(ask("compatible", 80, {}), {});
}

TEST_F(FieldMatching, SqliteProposalsAndRefusals) {
  // Both tables live in one file, so a single connection and a single slot serve as source and
  // target.
  const fs::path db = dir.path() / "shop.sqlite";
  sqlite_exec(db, std::string("CREATE TABLE people ") + kSourceColumns + "; CREATE TABLE contacts " + kTargetColumns + ";");
  const std::string id = save({{"type", "DatabaseConnection"},
                               {"adaptor_id", "database"},
                               {"name", "Shop"},
                               {"db_type", "SQLITE"},
                               {"connection_details", {{"file_path", db.string()}}}});
  // Three slots for the three stages of the lookup: one that resolves, one without a
  // connection_id, and one whose connection_id matches no loaded connection. Slots are found by
  // their inner "id", not by the key, as the refusals below quote 'slot-2' and not 'Broken'.
  const Json slots = {{"Shop", {{"id", "slot-1"}, {"connection_id", id}}},
                      {"Broken", {{"id", "slot-2"}, {"connection_id", nullptr}}},
                      {"Lost", {{"id", "slot-3"}, {"connection_id", "not-loaded"}}}};
  const Json base = request("slot-1", "slot-1", "people", "contacts", slots, {});
  check_proposals(base);

  // The step as the frontend holds it: a whole Migrate Records step.
  const Value step = projects::read_step(json::parse(
                                              R"({"type_name": "Migrate Records", "identifier": "Copy",
          "source_connection_id": "slot-1", "target_connection_id": "slot-1",
          "source_table_name": "people", "target_table_name": "contacts"})"))
                         ->to_value();
  Json whole = base;
  // The step is a backend Value and the request a test Json, so it crosses over as text.
  whole["step_data"] = Json::parse(json::dump(step));
  whole["target_field_names"] = {"e_mail"};
  // Only email passes the default threshold: it scores 200*5/11 = 90.9, while full_name reaches
  // 400/15 = 26.7, id 25 and code 20.
  expect_matches(post("/api/projects/match-fields", whole), {{"e_mail", "email", "string", 1000.0 / 11}});

  // step_changes overwrite keys inside step_data, and detail is the full text expected back.
  struct Case {
    std::vector<std::pair<std::string, Json>> step_changes;
    std::string detail;
  };
  // With both connections null the source is the one reported, so it is checked first. "People" is
  // refused although people exists: table names match by case. A null table name is told as
  // 'None', an empty one as ''.
  for (const Case& c : std::vector<Case>{
           {{{"source_connection_id", nullptr}, {"target_connection_id", nullptr}}, "Source connection not set"},
           {{{"source_connection_id", ""}}, "Source connection not set"},
           {{{"target_connection_id", ""}}, "Target connection not set"},
           {{{"source_connection_id", "slot-9"}}, "Project connection 'slot-9' not found in connection_dict"},
           {{{"target_connection_id", "slot-2"}}, "No connection_id found for project connection 'slot-2'"},
           {{{"source_connection_id", "slot-3"}}, "Connection 'not-loaded' not found in global connections"},
           {{{"source_table_name", "People"}}, "Source table 'People' not found"},
           {{{"target_table_name", nullptr}}, "Target table 'None' not found"},
           {{{"target_table_name", ""}}, "Target table '' not found"},
       }) {
    Json body = base;
    for (const auto& [key, value] : c.step_changes) body["step_data"][key] = value;
    const Answer a = post("/api/projects/match-fields", body);
    EXPECT_EQ(a.status, 400) << c.detail << ": " << a.body;
    EXPECT_EQ(a.detail(), c.detail);
  }
  // Refusals for bad input must not reach the log as errors; that line is kept for real failures,
  // as the failing fetch below checks.
  EXPECT_EQ(log_text().find("Error performing field matching"), std::string::npos);

  // These keys sit at the top of the body, not in step_data, and are refused with 422 when the
  // request is read, before a slot is looked up. A threshold must lie within 0 to 100.
  for (const auto& [key, value] : std::vector<std::pair<std::string, Json>>{
           {"type_conversion", "loose"}, {"threshold", 101}, {"threshold", -1}, {"target_field_names", "x"}}) {
    Json body = base;
    body[key] = value;
    EXPECT_EQ(post("/api/projects/match-fields", body).status, 422) << key;
  }
  Json body = base;
  body.erase("connection_dict");
  EXPECT_EQ(post("/api/projects/match-fields", body).status, 422);
}

// A connection whose table list cannot be read, and not for a bad value.
class UnreachableConnection : public InMemoryConnection {
 public:
  // A RuntimeError stands for a failure of the server rather than of the request, which is what
  // separates the 500 below from the 400s above.
  void fetch_tables(bool /*force_refresh*/) override { throw RuntimeError("the server went away"); }
};

TEST_F(FieldMatching, AFailingFetchAnswers500) {
  auto c = std::make_shared<UnreachableConnection>();
  c->id = "far";
  c->name = "Far";
  // Registered directly instead of through the save route, because this connection type exists
  // only in this test.
  api::CONNECTIONS.append(c);
  const Json slots = {{"Far", {{"id", "s"}, {"connection_id", "far"}}}};
  const Answer a = post("/api/projects/match-fields", request("s", "s", "people", "people", slots, {"id"}));
  EXPECT_EQ(a.status, 500) << a.body;
  EXPECT_EQ(a.detail(), "Error performing field matching: the server went away");
  // The log must carry the same text the client was given, prefix and cause together.
  EXPECT_NE(log_text().find(a.detail()), std::string::npos);
}

TEST_F(FieldMatching, MariaDbProposals) {
  VX_REQUIRE_SERVICE("VX_TEST_MARIADB", address);
  namespace db = adaptors::database;
  const db::DbUrl url = db::DbUrl::parse(address);
  db::DbUrl session_url = url;
  // Only the copy gets this driver name; the parts of url are still used for the saved connection
  // below.
  session_url.drivername = "mariadb+asyncmy";
  auto session = db::open_session(session_url);
  // The process id keeps runs that share one server from using each other's tables.
  const std::string suffix = std::to_string(::getpid());
  const std::string source = "vx_fm_people_" + suffix;
  const std::string target = "vx_fm_contacts_" + suffix;
  session->exec("DROP TABLE IF EXISTS " + source);
  session->exec("DROP TABLE IF EXISTS " + target);
  session->exec("CREATE TABLE " + source + " " + kSourceColumns);
  session->exec("CREATE TABLE " + target + " " + kTargetColumns);
  // Leaves no transaction open on this session while the API reads the tables through the saved
  // connection.
  if (session->in_transaction()) session->commit();
  // The address is taken apart into the fields the save route expects; a part it lacks becomes ""
  // or port 0.
  const std::string id = save({{"type", "DatabaseConnection"}, {"adaptor_id", "database"}, {"name", "Server"},
                               {"db_type", "MARIADB"},
                               {"connection_details", {{"host", url.host.value_or("")}, {"port", url.port.value_or(0)},
                                                       {"username", url.username.value_or("")},
                                                       {"password", url.password.value_or("")},
                                                       {"database", url.database.value_or("")}}}});
  // Server tables may be listed under their schema.
  const Answer listed = get("/api/connections/" + id + "/tables");
  ASSERT_EQ(listed.status, 200) << listed.body;
  std::string source_key, target_key;
  for (const auto& t : listed.json()) {
    const std::string n = t["name"];
    // The request must use the name as listed, for example "shop.vx_fm_people_4711". The dot in
    // the suffix test keeps out a longer table name that merely ends the same way.
    if (n == source || n.ends_with("." + source)) source_key = n;
    if (n == target || n.ends_with("." + target)) target_key = n;
  }
  // Stops here with the listing shown, since an empty table name would only turn every later check
  // into a 400.
  ASSERT_FALSE(source_key.empty() || target_key.empty()) << listed.body.substr(0, 500);
  // Source and target are two slots on the one connection.
  const Json slots = {{"A", {{"id", "a"}, {"connection_id", id}}}, {"B", {{"id", "b"}, {"connection_id", id}}}};
  // Unlike the SQLite run, source and target are different slots, so this also covers two slots
  // resolving to one connection.
  check_proposals(request("a", "b", source_key, target_key, slots, {}));
  session->exec("DROP TABLE " + source);
  session->exec("DROP TABLE " + target);
  if (session->in_transaction()) session->commit();
}

TEST(FieldMatchingTypes, FileSourcesOnlyMatchFileTargetsExactly) {
  const projects::FieldTypeList source = {{"photo", "file"}, {"name", "string"}};
  const projects::FieldTypeList target = {{"photo", "file"}, {"label", "string"}};
  // Threshold 0 rules the score out as a reason: photo and photo would score 100, yet "compatible"
  // gives an entry without a source, because a file converts to nothing there, not even to a file.
  EXPECT_FALSE(projects::match_fields(source, target, {"photo"}, "compatible", 0).matches[0].source_field);
  const auto exact = projects::match_fields(source, target, {"photo"}, "exact", 0).matches;
  ASSERT_EQ(exact.size(), 1u);
  EXPECT_EQ(exact[0].source_field, std::optional<std::string>("photo"));
  // Only name is proposed for the text target; the file photo is left out although threshold 0
  // would let any score through.
  EXPECT_EQ(projects::match_fields(source, target, {"label"}, "compatible", 0).matches.size(), 1u);
}

}  // namespace
}  // namespace vx::test
