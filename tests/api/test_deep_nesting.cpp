// Text nested deeper than a parser goes, sent to every route that builds a
// tree from a user's text (script syntax checks, script files, formulas,
// filter queries), against the program in a child process: each answers a
// finding about the text in its declared answer, never 500, and the
// program goes on answering. What Python's parser says of each script is
// asked of python3 itself.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/rest_adaptor_files.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// "1+1+...+1" of `terms` ones.
std::string sum_of_ones(std::size_t terms) { return "1" + repeated("+1", terms - 1); }

// One text of the family, and what python3 makes of it.
struct Deep {
  const char* what;
  std::string text;
};

// What python3's ast.parse raises for `text` parsed under `filename`: the
// exception's kind, its str(), and for a syntax error its short message,
// line and column (null otherwise).
OJson python_verdict(const fs::path& folder, const std::string& text, const std::string& filename) {
  const fs::path source = folder / "source.txt";
  spit(source, text);
  const std::string program =
      "import ast, json, sys\n"
      "text = open(sys.argv[1], encoding='utf-8').read()\n"
      "try:\n"
      "    ast.parse(text, filename=sys.argv[2])\n"
      "    out = {'kind': None}\n"
      "except BaseException as e:\n"
      "    syntax = isinstance(e, SyntaxError)\n"
      "    out = {'kind': type(e).__name__, 'str': str(e), 'msg': e.msg if syntax else None,\n"
      "           'line': e.lineno if syntax else None, 'col': e.offset if syntax else None}\n"
      "print(json.dumps(out))\n";
  const fs::path script = folder / "verdict.py";
  spit(script, program);
  const std::string command = "python3 '" + script.string() + "' '" + source.string() + "' '" + filename + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "could not run python3";
    return nullptr;
  }
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << output;
  return OJson::parse(output, nullptr, false);
}

class DeepNesting : public JsonApiServer {
 protected:
  void SetUp() override { start(); }
  bool still_answers() const { return get("/check-loop").status == 200; }
};

// The parser refuses these without a position where the text nests past
// its recursion limit or its own stack; bracket depth is its syntax error.
const std::vector<Deep>& scripts() {
  static const std::vector<Deep> all = {
      {"10,000 signs before a number", repeated("-", 10000) + "1"},
      {"100,000 ones added", sum_of_ones(100000)},
      {"50,000 attribute reads", "a" + repeated(".b", 50000)},
      {"5,000 negations", repeated("not ", 5000) + "True"},
      {"100,000 open brackets", repeated("(", 100000)},
  };
  return all;
}

// The message the server gives where the parser's MemoryError says nothing.
const char* const kTooDeep = "source nested too deeply to parse";

TEST_F(DeepNesting, ScriptsAnswerTheParsersFindingOnEveryRoute) {
  const HttpAnswer made = post("/api/adaptors/new?name=Deep");
  ASSERT_EQ(made.status, 200) << made.text;
  const std::string base = "/api/adaptors/" + made.json()["id"].get<std::string>();
  ASSERT_EQ(post(base + "/scripts?name=deep.py&action_name=extract").status, 200);
  const fs::path stored = server.data_root() / "config" / "Adaptors" / "Deep" / "scripts" / "deep.py";
  ASSERT_TRUE(fs::is_regular_file(stored));

  for (const auto& c : scripts()) {
    SCOPED_TRACE(c.what);
    const OJson bare = python_verdict(server.home(), c.text, "<unknown>");
    const OJson named = python_verdict(server.home(), c.text, "deep.py");
    ASSERT_TRUE(bare.is_object() && named.is_object());
    ASSERT_FALSE(bare["kind"].is_null()) << "python3 parses it";
    const bool syntax = bare["kind"] == "SyntaxError";
    OJson issue = {{"line", bare["line"]}, {"col", bare["col"]}, {"message", syntax ? bare["msg"] : bare["str"]}};
    if (issue["message"] == "") issue["message"] = kTooDeep;
    const std::string finding = "Syntax error: " + (named["str"] == "" ? std::string(kTooDeep)
                                                                        : named["str"].get<std::string>());

    const HttpAnswer checked = post_json("/api/run-script/validate", {{"script", c.text}});
    ASSERT_EQ(checked.status, 200) << checked.text.substr(0, 600);
    EXPECT_EQ(checked.json()["errors"], OJson::array({issue})) << checked.text.substr(0, 600);

    // The update saves the text whatever it finds, and says what it found.
    const HttpAnswer updated = send_json("PUT", base + "/scripts/deep.py", {{"code", c.text}});
    ASSERT_EQ(updated.status, 200) << updated.text.substr(0, 600);
    EXPECT_EQ(updated.json()["errors"], OJson::array({finding})) << updated.text.substr(0, 600);
    EXPECT_EQ(slurp(stored), c.text);
    const HttpAnswer validated = post(base + "/scripts/deep.py/validate");
    ASSERT_EQ(validated.status, 200) << validated.text.substr(0, 600);
    EXPECT_EQ(validated.json()["valid"], false);
    EXPECT_EQ(validated.json()["errors"], OJson::array({finding}));
    const HttpAnswer listed = get(base + "/scripts-info");
    ASSERT_EQ(listed.status, 200) << listed.text.substr(0, 600);
    ASSERT_EQ(listed.json().size(), 1u) << listed.text.substr(0, 600);
    EXPECT_EQ(listed.json()[0]["valid"], false);
    ASSERT_TRUE(still_answers()) << server.console().substr(0, 4000);
  }
}

// Formula text: held to the formula length (100,000 characters) by the
// bodies, and to what fits in a request target by the query route.
TEST_F(DeepNesting, FormulasAndFilterValuesAnswerAFinding) {
  spit(server.home() / "people" / "people.csv", "id,name\n1,Ada\n");
  const HttpAnswer saved = post_json("/api/connections/save", csv_connection_body(server.home() / "people", "People"));
  ASSERT_EQ(saved.status, 200) << saved.text;
  const std::string connection = "/api/connections/" + saved.json()["id"].get<std::string>();

  const std::vector<Deep> long_formulas = {
      {"10,000 signs before a number", repeated("-", 10000) + "1"},
      {"50,000 ones added", sum_of_ones(50000)},
      {"50,000 attribute reads", "[name]" + repeated(".b", 40000)},
      {"5,000 negations", repeated("not ", 5000) + "True"},
      {"50,000 open brackets", repeated("(", 50000) + "1"},
      {"19,000 nested calls", repeated("len(", 19000) + "1" + repeated(")", 19000)},
      {"20,000 nested lists", repeated("[", 20000) + repeated("]", 20000)},
  };
  for (const auto& c : long_formulas) {
    SCOPED_TRACE(c.what);
    const HttpAnswer validated = post_json("/api/formula/validate", {{"formula", {{"expression_string", c.text}}}});
    EXPECT_EQ(validated.status, 200) << validated.text.substr(0, 600);
    const HttpAnswer on_table =
        post_json("/api/formula/validate", {{"formula", {{"expression_string", c.text}}},
                                            {"connection_id", saved.json()["id"]}, {"table_name", "people"}});
    EXPECT_EQ(on_table.status, 200) << on_table.text.substr(0, 600);
    const HttpAnswer input =
        post_json("/api/run-script/test", {{"script", "pass"}, {"inputs", {{"x", {{"assignment", c.text}}}}}});
    EXPECT_EQ(input.status, 200) << input.text.substr(0, 600);
    const OJson query = {{"type_name", "standard"}, {"query_string", "[name] = " + c.text}};
    const HttpAnswer parsed = post_json(connection + "/parse-query", {{"table_name", "people"}, {"query", query}});
    EXPECT_EQ(parsed.status, 200) << parsed.text.substr(0, 600);
    const HttpAnswer page =
        post_json(connection + "/query-data", {{"table_name", "people"}, {"query", query}, {"limit", 5}});
    EXPECT_TRUE(page.status == 200 || page.status == 400) << page.status << " " << page.text.substr(0, 600);
    const HttpAnswer counted = post_json(connection + "/source-count", {{"table_name", "people"}, {"query", query}});
    EXPECT_TRUE(counted.status == 200 || counted.status == 400) << counted.status << " " << counted.text.substr(0, 600);
    ASSERT_TRUE(still_answers()) << server.console().substr(0, 4000);
  }

  // Each under 8,000 bytes once encoded, so that the target is read.
  const std::vector<Deep> short_formulas = {
      {"7,000 signs before a number", repeated("-", 7000) + "1"},
      {"1,500 ones added", sum_of_ones(1500)},
      {"3,500 attribute reads", "[name]" + repeated(".b", 3500)},
      {"1,100 negations", repeated("not ", 1100) + "True"},
      {"2,500 open brackets", repeated("(", 2500) + "1"},
  };
  for (const auto& c : short_formulas) {
    SCOPED_TRACE(c.what);
    const std::string target = connection + "/validate-formula?table_name=people&formula=" + url_encode(c.text);
    ASSERT_LT(target.size(), 8000u);
    const HttpAnswer validated = get(target);
    EXPECT_EQ(validated.status, 200) << validated.text.substr(0, 600);
    ASSERT_TRUE(still_answers()) << server.console().substr(0, 4000);
  }
}

}  // namespace
}  // namespace vx::test
