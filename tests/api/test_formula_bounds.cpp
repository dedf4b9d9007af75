// Formulas that the server evaluates in its own process (a filter value in
// the explorer, a Run Script test's inputs) making values far past what one
// request may: each ends with a finding that names the bound it reached,
// the server's memory stays small, and the routes that need the interpreter
// (formula validation, script syntax checks, the function documentation,
// saving an adaptor script) answer at once afterwards. Against the program
// in a child process, whose memory is read from /proc.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/rest_adaptor_files.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

class ServerFormulaBounds : public JsonApiServer {
 protected:
  void SetUp() override {
    start();
    spit(server.home() / "people" / "people.csv", "id,name\n1,Ada\n");
    const HttpAnswer saved =
        post_json("/api/connections/save", csv_connection_body(server.home() / "people", "People"));
    ASSERT_EQ(saved.status, 200) << saved.text;
    connection = "/api/connections/" + saved.json()["id"].get<std::string>();
    const HttpAnswer made = post("/api/adaptors/new?name=Bounds");
    ASSERT_EQ(made.status, 200) << made.text;
    adaptor = "/api/adaptors/" + made.json()["id"].get<std::string>();
    ASSERT_EQ(post(adaptor + "/scripts?name=extract.py&action_name=extract").status, 200);
  }

  // A field of /proc/<server>/status in bytes ("VmHWM": the most memory the
  // server has held at once).
  std::size_t server_memory(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(server.pid()) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with(field + ":")) continue;
      std::istringstream fields(line.substr(field.size() + 1));
      std::size_t kib = 0;
      fields >> kib;
      return kib * 1024;
    }
    ADD_FAILURE() << "no " << field << " for the server";
    return 0;
  }

  // The routes that need the interpreter, each answering as it should.
  void interpreter_routes_answer() const {
    const HttpAnswer validated = post_json("/api/formula/validate", {{"formula", {{"expression_string", "pow(2, 3)"}}}});
    EXPECT_EQ(validated.status, 200) << validated.text;
    const HttpAnswer checked = post_json("/api/run-script/validate", {{"script", "x = 1\n"}});
    EXPECT_EQ(checked.status, 200) << checked.text;
    EXPECT_EQ(checked.json()["errors"], OJson::array()) << checked.text;
    const HttpAnswer functions = get("/api/formula-functions");
    EXPECT_EQ(functions.status, 200) << functions.text.substr(0, 300);
    const HttpAnswer saved = send_json("PUT", adaptor + "/scripts/extract.py", {{"code", "x = 1\n"}});
    EXPECT_EQ(saved.status, 200) << saved.text;
  }

  // The finding of `formula` given as a Run Script test's input, and as a
  // filter value on the explorer's record and count routes.
  struct Findings {
    std::string input;
    std::string page;
    std::string count;
  };
  Findings findings_of(const std::string& formula) const {
    Findings out;
    const HttpAnswer tested =
        post_json("/api/run-script/test", {{"script", "pass"}, {"inputs", {{"x", {{"assignment", formula}}}}}});
    EXPECT_EQ(tested.status, 200) << tested.text;
    if (tested.status != 200) return out;
    EXPECT_EQ(tested.json()["error_type"], "InputResolutionError") << tested.text;
    out.input = tested.json()["error_message"].get<std::string>();
    const OJson query = {{"type_name", "standard"}, {"query_string", "[name] = " + formula}};
    const HttpAnswer page =
        post_json(connection + "/query-data", {{"table_name", "people"}, {"query", query}, {"limit", 5}});
    EXPECT_EQ(page.status, 400) << page.text;
    if (page.status == 400) out.page = page.detail();
    // The count answers its failure as a finding of its own.
    const HttpAnswer counted = post_json(connection + "/source-count", {{"table_name", "people"}, {"query", query}});
    EXPECT_EQ(counted.status, 200) << counted.text;
    if (counted.status != 200) return out;
    const OJson issues = counted.json()["validation_issues"];
    EXPECT_EQ(issues.size(), 1u) << counted.text;
    if (issues.size() == 1) out.count = issues[0]["message"].get<std::string>();
    return out;
  }

  std::string connection;
  std::string adaptor;
};

// What the finding says after the routes' own words.
std::string expected_input(const std::string& formula, const std::string& finding) {
  return "Could not resolve test inputs:\nInput 'x': Error evaluating expression '" + formula + "' - " + finding;
}

TEST_F(ServerFormulaBounds, AHugePowerEndsAtTheIntegerBound) {
  const std::string formula = "pow(10, pow(10, 9))";
  // 10 ** (10 ** 9) is a one followed by a thousand million zeros.
  const std::string finding =
      "pow(10, 1000000000) would make an integer of about 1000000001 digits, more than the 1000000 digits a "
      "formula evaluated by the server may make.";
  const Findings found = findings_of(formula);
  ASSERT_EQ(found.input, expected_input(formula, finding));
  EXPECT_NE(found.page.find(finding), std::string::npos) << found.page;
  EXPECT_NE(found.count.find(finding), std::string::npos) << found.count;
  interpreter_routes_answer();
}

TEST_F(ServerFormulaBounds, HugeTextsEndAtTheValueBoundInSmallMemory) {
  struct Case {
    std::string formula;
    std::string finding;
  };
  const std::vector<Case> cases = {
      {"'a' * 4000000000",
       "repeating a text of 1 characters 4000000000 times would make 4000000000 bytes, more than the 100000000 "
       "bytes one value of a formula evaluated by the server may hold."},
      {"'a' * 20000000000",
       "repeating a text of 1 characters 20000000000 times would make 20000000000 bytes, more than the 100000000 "
       "bytes one value of a formula evaluated by the server may hold."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.formula);
    const Findings found = findings_of(c.formula);
    ASSERT_EQ(found.input, expected_input(c.formula, c.finding));
    EXPECT_NE(found.page.find(c.finding), std::string::npos) << found.page;
    EXPECT_NE(found.count.find(c.finding), std::string::npos) << found.count;
    // Far below the gigabytes the text would take: the server never made it.
    EXPECT_LT(server_memory("VmHWM"), std::size_t{1} << 30);
    interpreter_routes_answer();
  }
}

}  // namespace
}  // namespace vx::test
