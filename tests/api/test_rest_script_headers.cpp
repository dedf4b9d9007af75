// The headers of an answer that an adaptor script's request gets
// (`response.headers`) are looked up by name in any letter case, with
// `[]`, `get` and `in`, and a header the service sends more than once
// reads as all its values joined by ", ", as the formulas' `headers` give
// them. What a script does with a plain dict of them still works: `dict()`
// of them, their keys and items, json.dumps. Each lookup runs in an extract
// script that the explorer reads, against the fixture service.
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "api/rest_adaptor_files.hpp"
#include "support/fixture_service.hpp"

namespace vx::test {
namespace {

const std::string kSuffix = std::to_string(::getpid());
const std::string kAdaptorName = "Headers " + kSuffix;
const std::string kAdaptorId = "headers-" + kSuffix;

// What the service sends, beside its own Content-Type and Content-Length.
const FixtureHeaders kSent = {
    {"Retry-After", "1"},     {"Set-Cookie", "a=1; Path=/"}, {"X-Dup", "one"},
    {"Set-Cookie", "b=2"},    {"x-MiXeD-Name", "m"},         {"X-Dup", "two"},
    {"X-Dup", "three"},
};

// A Python expression over the headers `h` and its value as str() writes
// it; a lookup that raises KeyError gives "KeyError".
struct Lookup {
  const char* name;
  std::string expression;
  std::string expected;
};
void PrintTo(const Lookup& lookup, std::ostream* out) { *out << lookup.expression; }
const std::vector<Lookup> kLookups = {
    {"IndexLower", R"(h["retry-after"])", "1"},
    {"IndexUpper", R"(h["RETRY-AFTER"])", "1"},
    {"IndexAsSent", R"(h["Retry-After"])", "1"},
    {"IndexMixed", R"(h["rEtRy-aFtEr"])", "1"},
    {"GetLower", R"(h.get("retry-after"))", "1"},
    {"GetUpper", R"(h.get("RETRY-AFTER"))", "1"},
    {"GetAsSent", R"(h.get("Retry-After"))", "1"},
    {"GetMixed", R"(h.get("rEtRy-aFtEr"))", "1"},
    {"InLower", R"("retry-after" in h)", "True"},
    {"InUpper", R"("RETRY-AFTER" in h)", "True"},
    {"InMixed", R"("rEtRy-aFtEr" in h)", "True"},
    {"SentMixedIndexLower", R"(h["x-mixed-name"])", "m"},
    {"SentMixedGetUpper", R"(h.get("X-MIXED-NAME"))", "m"},
    {"SentMixedInTitle", R"("X-Mixed-Name" in h)", "True"},
    {"RepeatedIndexLower", R"(h["x-dup"])", "one, two, three"},
    {"RepeatedIndexUpper", R"(h["X-DUP"])", "one, two, three"},
    {"RepeatedGetAsSent", R"(h.get("X-Dup"))", "one, two, three"},
    {"RepeatedGetMixed", R"(h.get("x-DuP"))", "one, two, three"},
    {"RepeatedIn", R"("x-dup" in h)", "True"},
    {"CookiesIndexLower", R"(h["set-cookie"])", "a=1; Path=/, b=2"},
    {"CookiesGetUpper", R"(h.get("SET-COOKIE"))", "a=1; Path=/, b=2"},
    {"MissingGet", R"(h.get("x-missing"))", "None"},
    {"MissingGetDefault", R"(h.get("X-Missing", "none sent"))", "none sent"},
    {"MissingIndex", R"(h["X-Missing"])", "KeyError"},
    {"MissingIn", R"("x-missing" in h)", "False"},
    // As a dict of them: each name once, as the service first wrote it.
    {"DictOfThem", R"(dict(h)["X-Dup"])", "one, two, three"},
    {"Keys", R"([k for k in h.keys() if k.lower() in ("x-dup", "set-cookie", "x-mixed-name")])",
     "['Set-Cookie', 'X-Dup', 'x-MiXeD-Name']"},
    {"Iterated", R"([k for k in h if k.lower() == "x-dup"])", "['X-Dup']"},
    {"Items", R"([v for k, v in h.items() if k.lower() == "set-cookie"])", "['a=1; Path=/, b=2']"},
    {"JsonDumps", R"(json.loads(json.dumps(h))["Set-Cookie"])", "a=1; Path=/, b=2"},
};

class RestScriptHeaders : public JsonApiServer, public ::testing::WithParamInterface<Lookup> {
 protected:
  void SetUp() override {
    const Lookup& lookup = GetParam();
    OJson adaptor = api_adaptor(
        kAdaptorName, kAdaptorId,
        {{"auth_schemes", OJson::array({{{"type_name", "None"}, {"id", "none"}}})},
         {"endpoints", OJson::array({endpoint("Test", "ping", "GET", "headers")})},
         {"tables",
          {{"probe", api_table(kAdaptorId, "probe", {{"id", field("id", "Integer")}, {"value", field("value", "String")}},
                               {{"extract", {{"action_type", "script"}, {"script_file", "probe.py"}}}})}}}});
    write_adaptor_file(server.data_root(), adaptor);
    spit(adaptor_folder(server.data_root(), kAdaptorName) / "probe.py", R"PY(
import json

async def execute(context):
    response = await context.connection.request("GET", "headers")
    h = response.headers
    try:
        value = str()PY" + lookup.expression + R"PY()
    except KeyError:
        value = "KeyError"
    return [Record(table=context.table, data={"id": 1, "value": value})]
)PY");
    FixtureAnswer answer = FixtureAnswer::json(R"({"ok": true})");
    answer.headers = kSent;
    service.route(FixtureHost::primary, "GET", "/api/headers", {answer});
    start();
    OJson connection =
        rest_connection_body(kAdaptorId, "Headers API", {{"api_root", service.url(FixtureHost::primary, "/api/")}});
    connection["auth_scheme_id"] = "none";
    const HttpAnswer saved = post_json("/api/connections/save", connection);
    ASSERT_EQ(saved.status, 200) << saved.text;
    rest_id = saved.json()["id"].get<std::string>();
  }

  FixtureService service;
  std::string rest_id;
};

TEST_P(RestScriptHeaders, AScriptFindsEveryHeaderByNameInAnyCase) {
  const Lookup& lookup = GetParam();
  const HttpAnswer page =
      post_json("/api/connections/" + rest_id + "/query-data", {{"table_name", "probe"}, {"limit", 10}});
  ASSERT_EQ(page.status, 200) << page.text;
  const OJson answer = page.json();
  ASSERT_TRUE(answer.contains("records")) << page.text;
  ASSERT_EQ(answer["records"].size(), 1U) << page.text;
  EXPECT_EQ(answer["records"][0]["value"], lookup.expected) << lookup.expression << "\n" << page.text;
}

INSTANTIATE_TEST_SUITE_P(Lookups, RestScriptHeaders, ::testing::ValuesIn(kLookups),
                         [](const ::testing::TestParamInfo<Lookup>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vx::test
