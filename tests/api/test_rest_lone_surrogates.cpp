// A REST reply whose text holds a lone surrogate escape ("a\ud800b", a
// lone "\udc00"): python3's json.loads reads each as a str holding that
// code point. Where the rows are read (the explorer's query-data, a
// Migrate Records run into SQLite) the value arrives as the source holds
// it, or its record fails naming it: never as the six characters of its
// escape, nor with the surrogate dropped or replaced. SQLite's text holds
// no lone surrogate (python3's sqlite3 refuses to bind one), so that run
// fails the record and writes the other. The endpoint test of the same
// endpoint says which value is no text.
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "api/instant_targets.hpp"
#include "api/rest_adaptor_files.hpp"
#include "support/fixture_service.hpp"
#include "support/python_prints.hpp"
#include "support/temp_dir.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

const std::string kSuffix = std::to_string(::getpid());
const std::string kAdaptorName = "Lone surrogates " + kSuffix;
const std::string kAdaptorId = "lone-surrogates-" + kSuffix;

const std::string kReply = R"([{"id": 1, "s": "a\ud800b", "t": "\udc00"}, {"id": 2, "s": "plain", "t": "x"}])";

class RestLoneSurrogates : public InstantTargets {
 protected:
  void SetUp() override {
    InstantTargets::SetUp();
    service.route(FixtureHost::primary, "GET", "/lone", [this](const FixtureRequest&) {
      std::lock_guard lock(reply_mutex);
      return FixtureAnswer::json(reply);
    });
    OJson lone = endpoint("Extract", "lone", "GET", "lone");
    lone["record_list_path"] = constant("$");
    OJson fields = {{"id", field("id", "Integer")},
                    {"s", field("s", "String")},
                    {"t", field("t", "String")},
                    {"o", field("o", "Other")}};
    adaptor = api_adaptor(kAdaptorName, kAdaptorId,
                          {{"auth_schemes", OJson::array({{{"type_name", "None"}, {"id", "none"}}})},
                           {"endpoints", OJson::array({endpoint("Test", "ping", "GET", "lone"), lone})},
                           {"tables", {{"lone", api_table(kAdaptorId, "lone", fields,
                                                          {{"extract", endpoint_action("lone")}})}}}});
    write_adaptor_file(server.data_root(), adaptor);
    start();
    OJson rest = rest_connection_body(kAdaptorId, "Lone", {{"api_root", service.url(FixtureHost::primary, "/")}});
    rest["auth_scheme_id"] = "none";
    const HttpAnswer saved = post_json("/api/connections/save", rest);
    ASSERT_EQ(saved.status, 200) << saved.text;
    rest_id = saved.json()["id"].get<std::string>();
  }

  FixtureService service;
  std::mutex reply_mutex;
  std::string reply = kReply;
  OJson adaptor;
  std::string rest_id;
};

// python3 judges the explorer's answer (given on its standard input):
// "kept" when its records are the reply's records as json.loads reads
// them, "named" when it is a failure whose text names the value as the
// source holds it (its JSON escape in the answer's text) or as the text of
// that escape (whose backslash the answer escapes in turn), else what it
// holds instead.
const std::string kJudge =
    "import json, sys\n"
    "status, text = sys.argv[1], sys.stdin.read()\n"
    "source = json.loads(sys.argv[2])\n"
    "try:\n"
    "    answer = json.loads(text)\n"
    "except ValueError as e:\n"
    "    print('unreadable:', e, ascii(text[:500])); sys.exit()\n"
    "records = answer.get('records') if isinstance(answer, dict) else None\n"
    "if status == '200' and records is not None:\n"
    "    kept = [{k: r.get(k) for k in ('id', 's', 't')} for r in records]\n"
    "    print('kept' if kept == source else 'changed: ' + ascii(kept))\n"
    "elif 'a\\\\ud800b' in text or 'a\\\\\\\\ud800b' in text:\n"
    "    print('named')\n"
    "else:\n"
    "    print('unnamed: ' + ascii(text[:500]))\n";

TEST_F(RestLoneSurrogates, QueryDataKeepsTheValueOrFailsNamingIt) {
  if (HasFatalFailure()) return;
  const HttpAnswer page =
      post_json("/api/connections/" + rest_id + "/query-data", {{"table_name", "lone"}, {"limit", 50}});
  const std::string judged = python3_prints(kJudge, {std::to_string(page.status), kReply}, page.text);
  EXPECT_TRUE(judged == "kept\n" || judged == "named\n") << judged << page.status << " " << page.text.substr(0, 2000);
}

// The endpoint test of the same reply says which value is no text: its
// interpretation fails naming the field and the value as the text of its
// escape, and shows no record with that text in the value's place.
TEST_F(RestLoneSurrogates, TheEndpointTestNamesTheValue) {
  if (HasFatalFailure()) return;
  const HttpAnswer tried = post_json("/api/adaptors/test-endpoint",
                                     {{"adaptor", adaptor}, {"connection_id", rest_id}, {"endpoint_id", "lone"}});
  ASSERT_EQ(tried.status, 200) << tried.text.substr(0, 2000);
  const OJson interpreted = tried.json()["interpreted"];
  const std::string shown = interpreted.dump().substr(0, 2000);
  ASSERT_TRUE(interpreted.is_object()) << shown;
  EXPECT_FALSE(interpreted.contains("records")) << shown;
  const std::string error = interpreted.value("error", "");
  EXPECT_NE(error.find("'a\\ud800b'"), std::string::npos) << shown;
  EXPECT_NE(error.find("'s'"), std::string::npos) << shown;
}

// The reply's text field holds one as text: that record fails, its log line
// naming the text with the surrogate's escape, and the other is written.
// Inside a list or an object (a key too), which a text field would take as
// its text with the escape's characters and a field of no type would pass
// on to be written so, the page fails to decode as a value a field cannot
// read does: the step fails naming the text and the field, and nothing is
// written.
TEST_F(RestLoneSurrogates, AMigrationFailsTheRecordNamingTheValueAndWritesTheOther) {
  if (HasFatalFailure()) return;
  struct Case {
    const char* record;  // the reply's first record
    const char* named;   // what the log names
    bool alone;          // only this record fails
  };
  const Case cases[] = {
      {R"({"id": 1, "s": "a\ud800b", "t": "\udc00"})", R"(a\ud800b)", true},
      {R"({"id": 1, "s": {"\ud800": 1}, "t": "x"})", R"(The value '\ud800' of field 's' is not valid Unicode text)",
       false},
      {R"({"id": 1, "s": {"k": "v\udc00"}, "t": "x"})", R"(The value 'v\udc00' of field 's' is not valid Unicode text)",
       false},
      {R"({"id": 1, "s": "a", "t": ["b", {"c": ["\udbff"]}]})",
       R"(The value '\udbff' of field 't' is not valid Unicode text)", false},
      {R"({"id": 1, "s": "a", "t": "x", "o": {"\ud800": 1}})",
       R"(The value '\ud800' of field 'o' is not valid Unicode text)", false},
      {R"({"id": 1, "s": "a", "t": "x", "o": ["Zo\ud800"]})",
       R"(The value 'Zo\ud800' of field 'o' is not valid Unicode text)", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    {
      std::lock_guard lock(reply_mutex);
      reply = std::string("[") + c.record + R"(, {"id": 2, "s": "plain", "t": "x"}])";
    }
    const std::string place = (server.home() / ("lone" + std::to_string(++n) + ".sqlite")).string();
    ASSERT_EQ(python3_prints("import sqlite3, sys\n"
                             "c = sqlite3.connect(sys.argv[1])\n"
                             "c.execute('CREATE TABLE lone (id INTEGER PRIMARY KEY, s TEXT, t TEXT)')\n"
                             "c.commit()\n",
                             {place}),
              "");
    const auto [target_id, target_table] = save(target_body("sqlite", place, "Target " + std::to_string(n)), "lone");
    ASSERT_FALSE(target_table.empty());
    const OJson mappings = {{"id", simple_mapping("id")}, {"s", simple_mapping("s")}, {"t", simple_mapping("t")}};
    OJson project = new_project("Lone surrogates " + std::to_string(n));
    project["connection_dict"] = {{"Lone", {{"id", "src"}, {"connection_id", rest_id}}},
                                  {"Target", {{"id", "dst"}, {"connection_id", target_id}}}};
    project["procedures"] = main_procedure(OJson::array({migrate_records("lone", target_table, mappings)}));
    const fs::path run = save_and_start(project);
    ASSERT_FALSE(run.empty());
    const std::string status = final_status(run);
    const std::string log = slurp(run / "execution.log");
    // The rows as python3's sqlite3 reads them back, each as ascii() shows it.
    const std::string rows = python3_prints("import sqlite3, sys\n"
                                            "c = sqlite3.connect(sys.argv[1])\n"
                                            "c.text_factory = bytes\n"
                                            "for r in c.execute('SELECT id, s, t FROM lone ORDER BY id'): print(ascii(r))\n",
                                            {place});
    EXPECT_EQ(rows, c.alone ? "(2, b'plain', b'x')\n" : "") << status << "\n" << log.substr(0, 6000);
    EXPECT_EQ(status, c.alone ? "COMPLETED" : "FAILED") << log.substr(0, 6000);
    EXPECT_NE(log.find(c.named), std::string::npos) << status << "\n" << log.substr(0, 6000);
  }
}

}  // namespace
}  // namespace vx::test
