// What names and ids an adaptor may have: a name becomes its folder and
// file, an id what its connections find it by, and its endpoints, schemes
// and strategies are found by their ids. A name or id that cannot serve so,
// and a list holding one id twice, are refused naming the member, before
// anything is written.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "adaptors_fixture.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

class AdaptorIdentity : public AdaptorsApi {
 protected:
  void SetUp() override {
    AdaptorsApi::SetUp();
    put_adaptor(adaptors(), definition("Sales", "sales-1"));
    ASSERT_EQ(get("/api/adaptors/").status, 200);
  }
  // The ids of the adaptors the listing shows after a fresh read.
  static std::vector<std::string> listed_ids() {
    std::vector<std::string> ids;
    for (const auto& e : get("/api/adaptors/?force_fetch=true").json()) ids.push_back(e["id"].get<std::string>());
    return ids;
  }
};

Json endpoint(const std::string& id) {
  return {{"name", "Basic"},
          {"id", id},
          {"identifier", id},
          {"method", "GET"},
          {"url", {{"value", "x"}, {"assignment", nullptr}}},
          {"endpoint_info", {{"params", Json::array()}, {"data", Json::array()}, {"headers", Json::array()},
                             {"custom_data", nullptr}}},
          {"inherit_headers", true}};
}

TEST_F(AdaptorIdentity, NamesAndIdsThatCannotBeStoredAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* what;
    std::string method;  // "NEW", "SCRIPT" (`sent` the name as a query value), "SAVE" (the body as sent)
    std::string sent;
    Json loc;
    std::string type;
  };
  const std::string rest = R"(, "type_name": "API Adaptor"})";
  const std::vector<Case> cases = {
      {"a new name of bytes that are not UTF-8", "NEW", "h5%FF%FE", Json::parse(R"(["query", "name"])"),
       "value_error"},
      {"a new name with an encoded surrogate", "NEW", "b3%20%ED%B3%BF", Json::parse(R"(["query", "name"])"),
       "value_error"},
      {"a new name with a NUL", "NEW", "a%00b", Json::parse(R"(["query", "name"])"), "value_error"},
      {"a saved name with a lone surrogate", "SAVE", R"({"name": "b3 \udcff", "id": "b3")" + rest,
       Json::parse(R"(["body", "name"])"), "value_error"},
      {"a saved name with a NUL", "SAVE", R"({"name": "a\u0000b", "id": "ab")" + rest,
       Json::parse(R"(["body", "name"])"), "value_error"},
      {"a saved id with a NUL", "SAVE", R"({"name": "Nul id", "id": "a\u0000b")" + rest,
       Json::parse(R"(["body", "id"])"), "value_error"},
      {"a saved id with a lone surrogate", "SAVE", R"({"name": "Odd id", "id": "\ud800")" + rest,
       Json::parse(R"(["body", "id"])"), "value_error"},
      {"a saved empty id", "SAVE", R"({"name": "Empty id", "id": "")" + rest, Json::parse(R"(["body", "id"])"),
       "string_too_short"},
      // An id is one segment of the adaptor's paths: a separator would
      // split it, and URL clients drop "." and ".." segments.
      {"a saved id that climbs up", "SAVE", R"({"name": "Evil", "id": "../../../../evil-adaptor-id")" + rest,
       Json::parse(R"(["body", "id"])"), "value_error"},
      {"a saved id with a slash", "SAVE", R"({"name": "Evil", "id": "a/b")" + rest, Json::parse(R"(["body", "id"])"),
       "value_error"},
      {"a saved id with a backslash", "SAVE", R"({"name": "Evil", "id": "a\\b")" + rest,
       Json::parse(R"(["body", "id"])"), "value_error"},
      {"a saved id of two dots", "SAVE", R"({"name": "Evil", "id": "..")" + rest, Json::parse(R"(["body", "id"])"),
       "value_error"},
      {"a saved id of one dot", "SAVE", R"({"name": "Evil", "id": ".")" + rest, Json::parse(R"(["body", "id"])"),
       "value_error"},
      {"a script name of bytes that are not UTF-8", "SCRIPT", "h5%FF%FE", Json::parse(R"(["query", "name"])"),
       "value_error"},
      {"a script name with a NUL", "SCRIPT", "a%00b", Json::parse(R"(["query", "name"])"), "value_error"},
  };
  const auto before = tree(adaptors());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer a = c.method == "NEW"      ? post("/api/adaptors/new?name=" + c.sent)
                     : c.method == "SCRIPT" ? post("/api/adaptors/sales-1/scripts?action_name=extract&name=" + c.sent)
                                            : from(client().Post("/api/adaptors/save", c.sent, "application/json"));
    ASSERT_EQ(a.status, 422) << a.body;
    EXPECT_EQ(a.json()["detail"][0]["loc"], c.loc) << a.body;
    EXPECT_EQ(a.json()["detail"][0]["type"], c.type) << a.body;
  }
  EXPECT_EQ(tree(adaptors()), before);
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"csv", "database", "sales-1"}));

  // Any other text, beyond ASCII included, names an adaptor.
  const std::string fine = "Kunden \xC3\xAB \xF0\x9F\x98\x80";
  const Answer made = post("/api/adaptors/new?name=Kunden%20%C3%AB%20%F0%9F%98%80");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_TRUE(fs::is_regular_file(adaptors() / fine / (fine + ".json")));
}

// A saved adaptor's id follows the rule of the names we give files and
// folders, and is never a built-in adaptor's: the listing would show two
// adaptors of one id, and opening it would find the built-in one.
TEST_F(AdaptorIdentity, SavedIdsFollowTheNameRuleAndNeverTakeABuiltInId) {
  struct Case {
    const char* what;
    std::string id;    // as JSON text
    std::string path;  // the id as a path segment, when it is kept
    int status;
    std::string refusal = "";
  };
  const std::vector<Case> cases = {
      {"the CSV adaptor's id", R"("csv")", "", 400, "The adaptor id 'csv' belongs to the built-in adaptor 'CSV'."},
      {"the database adaptor's id", R"("database")", "", 400,
       "The adaptor id 'database' belongs to the built-in adaptor 'Database'."},
      {"a control character", R"("a\u0001b")", "", 422},
      {"a line break", R"("a\nb")", "", 422},
      {"only dots", R"("...")", "", 422},
      {"300 characters", "\"" + std::string(300, 'i') + "\"", "", 422},
      // White space around an id cannot be seen in a listing.
      {"a trailing space", R"("trail ")", "", 422},
      {"a leading space", R"(" lead")", "", 422},
      {"a built-in id and a space", R"("csv ")", "", 422},
      // A file name may begin with a dot: such an id is kept, listed once
      // and opened.
      {"a leading dot", R"(".hidden")", ".hidden", 200},
  };
  std::vector<std::string> expected = {"csv", "database", "sales-1"};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string body = R"({"name": "Id case )" + std::to_string(++n) + R"(", "id": )" + c.id +
                             R"(, "type_name": "API Adaptor"})";
    const Answer a = from(client().Post("/api/adaptors/save", body, "application/json"));
    ASSERT_EQ(a.status, c.status) << a.body;
    if (c.status == 422) {
      EXPECT_EQ(a.json()["detail"][0]["loc"], Json::parse(R"(["body", "id"])")) << a.body;
    }
    if (c.status == 400) {
      EXPECT_NE(a.detail().find(c.refusal), std::string::npos) << a.body;
    }
    if (c.status == 200) expected.push_back(Json::parse(c.id).get<std::string>());
    std::vector<std::string> listed = listed_ids();
    std::sort(listed.begin(), listed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
    if (c.status == 200) {
      const Answer opened = get("/api/adaptors/" + c.path);
      ASSERT_EQ(opened.status, 200) << opened.body;
      EXPECT_EQ(opened.json()["name"], "Id case " + std::to_string(n));
    }
  }
}

TEST_F(AdaptorIdentity, ImportedNamesAndIdsFollowTheSameRule) {
  struct Case {
    const char* what;
    std::string file;  // the uploaded definition, as it is stored
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"a name with a lone surrogate", R"({"name": "b3 \udcff", "id": "b3"})",
       "Error uploading and loading adaptor: Invalid adaptor name: the value is not valid UTF-8 text"},
      {"a name with a NUL", R"({"name": "a\u0000b", "id": "ab"})",
       "Error uploading and loading adaptor: Invalid adaptor name: the value cannot contain a NUL character"},
      {"an id with a NUL", R"({"name": "Nul id", "id": "a\u0000b"})",
       "Error uploading and loading adaptor: Invalid adaptor id: the value cannot contain a NUL character"},
      {"an empty id", R"({"name": "Empty id", "id": ""})",
       "Error uploading and loading adaptor: Invalid adaptor id: the id is empty"},
      {"an id that climbs up", R"({"name": "Evil", "id": "../../../../evil-adaptor-id"})",
       "Error uploading and loading adaptor: Invalid adaptor id: the id cannot contain '/' or '\\'"},
      {"an id with a backslash", R"({"name": "Evil", "id": "a\\b"})",
       "Error uploading and loading adaptor: Invalid adaptor id: the id cannot contain '/' or '\\'"},
      {"an id of two dots", R"({"name": "Evil", "id": ".."})",
       "Error uploading and loading adaptor: Invalid adaptor id: the id cannot be '.' or '..'"},
  };
  const auto before = tree(adaptors());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer a = upload("/api/adaptors/upload", {{"file", c.file, "adaptor.json", "application/json"}});
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.detail(), c.detail);
  }
  EXPECT_EQ(tree(adaptors()), before);
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"csv", "database", "sales-1"}));
}

TEST_F(AdaptorIdentity, TwoItemsOfOneIdAreRefusedNamingTheId) {
  const Json auth = {{"type_name", "Bearer Token"}, {"id", "bearer"}, {"name", "Bearer"}};
  const Json retry = {{"id", "twice"},         {"name", "Twice"},      {"total", 2}, {"status_forcelist", {503}},
                      {"backoff_factor", 0}, {"backoff_max", 0}, {"timeout", 10}};
  const Json pages = {{"id", "offsets"},         {"name", "Offsets"},         {"type", "Query parameters"},
                      {"per_page_value", 10},    {"per_page_parameter", "_limit"}, {"offset_parameter", "_start"},
                      {"total_entries_header", "X-Total-Count"}};
  struct Case {
    const char* member;
    Json items;
    const char* id;
  };
  const std::vector<Case> cases = {
      {"endpoints", Json::array({endpoint("e1"), endpoint("e2"), endpoint("e1")}), "e1"},
      {"auth_schemes", Json::array({auth, auth}), "bearer"},
      {"retry_strategies", Json::array({retry, retry}), "twice"},
      {"pagination_schemes", Json::array({pages, pages}), "offsets"},
  };
  const auto before = tree(adaptors());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    Json body = definition("Twice", "twice-1");
    body["type_name"] = "API Adaptor";
    body[c.member] = c.items;
    const Answer a = post("/api/adaptors/save", body);
    ASSERT_EQ(a.status, 422) << a.body;
    const Json issue = a.json()["detail"][0];
    EXPECT_EQ(issue["loc"], (Json{"body", c.member, std::to_string(c.items.size() - 1), "id"})) << a.body;
    EXPECT_NE(issue["msg"].get<std::string>().find(std::string("'") + c.id + "'"), std::string::npos) << a.body;
  }
  EXPECT_EQ(tree(adaptors()), before);
  // One id each, the adaptor saves.
  Json body = definition("Twice", "twice-1");
  body["type_name"] = "API Adaptor";
  body["endpoints"] = Json::array({endpoint("e1"), endpoint("e2")});
  body["auth_schemes"] = Json::array({auth});
  EXPECT_EQ(post("/api/adaptors/save", body).status, 200);
  EXPECT_TRUE(fs::is_regular_file(adaptors() / "Twice" / "Twice.json"));
}

}  // namespace
}  // namespace vx::test
