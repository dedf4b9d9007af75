// What input sizes alone may cost the server. A script body is held to
// 200,000 characters (code points) on every route that takes one, and one
// that reaches the server as a file (an archive, an edit by hand) is not
// parsed beyond that length either; a formula that nests long text deep is
// refused before its analysis outgrows some tens of megabytes; and what a
// request freed goes back to the system instead of staying with the pool
// thread that served it. Memory is read from /proc of the server's own
// process: peaks from its high-water mark, what is kept from its resident
// set once the answers are in.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/rest_adaptor_files.hpp"
#include "support/process_state.hpp"
#include "support/zip_builder.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLimit = 200000;
constexpr std::size_t kMiB = 1024 * 1024;

// A valid script of exactly `characters` code points, most of them two
// bytes long, so that a limit counted in bytes would refuse it early.
std::string script_of(std::size_t characters) {
  std::string text = "def execute(context):\n    return None\n#";
  std::size_t count = text.size();
  while (count < characters) {
    text += "\xC3\xA9";  // é
    ++count;
  }
  return text;
}

std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

class ScriptLimits : public JsonApiServer {
 protected:
  void SetUp() override { start(); }

  std::size_t resident() const { return process_memory(server.pid(), "VmRSS"); }
  std::size_t peak() const { return process_memory(server.pid(), "VmHWM"); }

  // Whether the server's resident set comes down to `bound` bytes: the
  // heap is trimmed once an answer has been written, so just after it.
  bool resident_comes_down_to(std::size_t bound) const {
    return eventually([&] { return resident() <= bound; }, std::chrono::seconds(20), std::chrono::milliseconds(100));
  }

  // A REST adaptor `name` with the script limit.py in its scripts folder:
  // its id and its folder.
  std::pair<std::string, fs::path> adaptor_with_script(const std::string& name) const {
    const HttpAnswer made = post("/api/adaptors/new?name=" + name);
    EXPECT_EQ(made.status, 200) << made.text;
    const std::string id = made.json()["id"].get<std::string>();
    EXPECT_EQ(post("/api/adaptors/" + id + "/scripts?name=limit.py&action_name=extract").status, 200);
    return {id, server.data_root() / "config" / "Adaptors" / name / "scripts"};
  }
};

// The model's refusal of a text over the limit, as every body route answers it.
void expect_refused_as_too_long(const HttpAnswer& a, const OJson& loc) {
  ASSERT_EQ(a.status, 422) << a.text.substr(0, 400);
  const OJson detail = a.json()["detail"];
  ASSERT_EQ(detail.size(), 1u) << a.text.substr(0, 400);
  EXPECT_EQ(detail[0]["loc"], loc);
  EXPECT_EQ(detail[0]["type"], "string_too_long");
  EXPECT_EQ(detail[0]["msg"], "String should have at most 200000 characters");
}

// The finding a script file over the limit gets, wherever it is checked.
const OJson kTooLongFinding = OJson::array({"Script should have at most 200000 characters"});

TEST_F(ScriptLimits, EveryRouteTakesAScriptOfTheLimitAndNoLonger) {
  struct Route {
    const char* what;
    // Sends `script`; checks the answer, `over` telling which was sent.
    std::function<void(const std::string& script, bool over)> send_and_check;
  };
  int made = 0;
  const std::vector<Route> routes = {
      {"adaptor script update", [&](const std::string& script, bool over) {
         const auto [id, scripts] = adaptor_with_script("Update" + std::to_string(++made));
         const std::string before = slurp(scripts / "limit.py");
         const HttpAnswer a = send_json("PUT", "/api/adaptors/" + id + "/scripts/limit.py", {{"code", script}});
         if (over) {
           expect_refused_as_too_long(a, {"body", "code"});
           EXPECT_EQ(slurp(scripts / "limit.py"), before) << "a refused update writes nothing";
         } else {
           ASSERT_EQ(a.status, 200) << a.text.substr(0, 400);
           EXPECT_EQ(a.json()["errors"], OJson::array());
           EXPECT_EQ(slurp(scripts / "limit.py"), script);
         }
       }},
      {"script editor syntax check", [&](const std::string& script, bool over) {
         const HttpAnswer a = post_json("/api/run-script/validate", {{"script", script}});
         if (over) return expect_refused_as_too_long(a, {"body", "script"});
         ASSERT_EQ(a.status, 200) << a.text.substr(0, 400);
         EXPECT_EQ(a.json()["errors"], OJson::array());
       }},
      {"script editor test run", [&](const std::string& script, bool over) {
         const HttpAnswer a = post_json("/api/run-script/test", {{"script", script}});
         if (over) return expect_refused_as_too_long(a, {"body", "script"});
         ASSERT_EQ(a.status, 200) << a.text.substr(0, 400);
         EXPECT_EQ(a.json()["ok"], true) << a.text.substr(0, 400);
       }},
      {"project save with a Run Script step", [&](const std::string& script, bool over) {
         OJson project = new_project("Saved" + std::to_string(++made));
         project["procedures"] = OJson::array({{{"id", "main"}, {"name", "Main"},
                                                {"steps", OJson::array({script_step("s1", script)})}}});
         const HttpAnswer a = post_json("/api/projects/save", project);
         if (over) {
           EXPECT_EQ(a.status, 422) << a.text.substr(0, 400);
           EXPECT_NE(a.text.find("String should have at most 200000 characters"), std::string::npos)
               << a.text.substr(0, 400);
         } else {
           EXPECT_EQ(a.status, 200) << a.text.substr(0, 400);
         }
       }},
      {"project import with a Run Script step", [&](const std::string& script, bool over) {
         const std::string name = "Imported" + std::to_string(++made);
         const OJson project = {{"id", "imported-" + std::to_string(made)}, {"name", name},
                                {"procedures", OJson::array({{{"id", "main"}, {"name", "Main"},
                                                              {"steps", OJson::array({script_step("s1", script)})}}})}};
         const HttpAnswer a = upload("/api/projects/import", name + ".json", project.dump());
         EXPECT_EQ(a.status, over ? 400 : 200) << a.text.substr(0, 400);
         EXPECT_EQ(a.text.find("String should have at most 200000 characters") != std::string::npos, over)
             << a.text.substr(0, 400);
         EXPECT_EQ(fs::exists(projects() / name), !over);
       }},
      // A file that arrived other than through the update route: its check
      // and the listing say it is too long rather than parse it.
      {"adaptor script file check and listing", [&](const std::string& script, bool over) {
         const auto [id, scripts] = adaptor_with_script("File" + std::to_string(++made));
         spit(scripts / "limit.py", script);
         const HttpAnswer checked = post("/api/adaptors/" + id + "/scripts/limit.py/validate");
         ASSERT_EQ(checked.status, 200) << checked.text.substr(0, 400);
         EXPECT_EQ(checked.json()["errors"], over ? kTooLongFinding : OJson::array());
         EXPECT_EQ(checked.json()["valid"], !over);
         const HttpAnswer listed = get("/api/adaptors/" + id + "/scripts-info");
         ASSERT_EQ(listed.status, 200) << listed.text.substr(0, 400);
         ASSERT_EQ(listed.json().size(), 1u) << listed.text.substr(0, 400);
         EXPECT_EQ(listed.json()[0]["errors"], over ? kTooLongFinding : OJson::array());
       }},
      // An imported archive keeps its script (nothing of an import is
      // dropped), which is then found too long like any such file.
      {"adaptor archive upload", [&](const std::string& script, bool over) {
         const std::string name = "Upload" + std::to_string(++made);
         const OJson definition = {{"name", name}, {"id", "upload-" + std::to_string(made)}, {"version", 1}};
         const std::string archive =
             make_zip({{name + "/" + name + ".json", definition.dump()}, {name + "/scripts/limit.py", script}}, true);
         const HttpAnswer up = upload("/api/adaptors/upload", name + ".zip", archive);
         ASSERT_EQ(up.status, 200) << up.text.substr(0, 400);
         const HttpAnswer listed = get("/api/adaptors/" + definition["id"].get<std::string>() + "/scripts-info");
         ASSERT_EQ(listed.status, 200) << listed.text.substr(0, 400);
         ASSERT_EQ(listed.json().size(), 1u) << listed.text.substr(0, 400);
         EXPECT_EQ(listed.json()[0]["errors"], over ? kTooLongFinding : OJson::array());
       }},
  };
  for (const auto& route : routes) {
    for (const bool over : {false, true}) {
      SCOPED_TRACE(std::string(route.what) + (over ? ": 200,001 characters" : ": 200,000 characters"));
      route.send_and_check(script_of(over ? kLimit + 1 : kLimit), over);
    }
  }
}

// Eight megabytes of statements, which would parse into a tree of some
// gigabytes: refused before it is parsed, and what reading the body cost
// is given back.
TEST_F(ScriptLimits, AScriptFarOverTheLimitCostsNoParse) {
  const HttpAnswer made = post("/api/adaptors/new?name=Huge");
  ASSERT_EQ(made.status, 200) << made.text;
  const std::string id = made.json()["id"].get<std::string>();
  ASSERT_EQ(post("/api/adaptors/" + id + "/scripts?name=huge.py&action_name=extract").status, 200);
  const std::size_t before = resident();
  const std::size_t peak_before = peak();
  const HttpAnswer a = send_json("PUT", "/api/adaptors/" + id + "/scripts/huge.py",
                                 {{"code", "def execute(context):\n" + repeated("    x = 1\n", 800000)}});
  expect_refused_as_too_long(a, {"body", "code"});
  // The body is 8 MB of text, held a few times while it is read.
  EXPECT_LT(peak() - peak_before, 400 * kMiB);
  EXPECT_TRUE(resident_comes_down_to(before + 100 * kMiB)) << resident() / kMiB << " MB, was " << before / kMiB;
}

// Formulas of 100,000 characters that nest as deep as they can, each form
// eight times at once: every request answers the nesting finding, the peak
// stays bounded, and nothing of them is kept.
TEST_F(ScriptLimits, DeeplyNestedFormulasAreBoundedAndGivenBack) {
  struct Form {
    const char* what;
    std::string formula;
  };
  const std::vector<Form> forms = {
      {"brackets", std::string(49999, '(') + "1" + std::string(49999, ')')},
      {"calls", repeated("len(", 19999) + "'a'" + std::string(19999, ')')},
      {"lists", std::string(50000, '[') + std::string(50000, ']')},
  };
  const HttpAnswer warm = post_json("/api/formula/validate", {{"formula", {{"expression_string", "1"}}}});
  ASSERT_EQ(warm.status, 200) << warm.text;
  const std::size_t before = resident();
  const std::size_t peak_before = peak();
  for (const auto& form : forms) {
    SCOPED_TRACE(form.what);
    ASSERT_LE(form.formula.size(), 100000u);
    std::vector<HttpAnswer> answers(8);
    std::vector<std::thread> clients;
    for (auto& answer : answers) {
      clients.emplace_back([&] {
        answer = post_json("/api/formula/validate", {{"formula", {{"expression_string", form.formula}}}});
      });
    }
    for (auto& c : clients) c.join();
    for (const auto& a : answers) {
      ASSERT_EQ(a.status, 200) << a.text.substr(0, 400);
      const OJson issues = a.json()["validation_issues"];
      ASSERT_EQ(issues.size(), 1u) << a.text.substr(0, 400);
      EXPECT_EQ(issues[0]["key"], "formula-exception");
      const std::string message = issues[0]["message"].get<std::string>();
      const std::string said = message.substr(0, 60) + " ... " + message.substr(message.size() - 160);
      EXPECT_EQ(message, "Error evaluating expression '" + form.formula +
                             "' - nested too deeply: the parts open around the part beginning '" +
                             form.formula.substr(0, 40) + "...' hold more than 8000000 bytes of text between them.")
          << said;
    }
    EXPECT_LT(peak() - peak_before, 1024 * kMiB) << "peak " << peak() / kMiB << " MB, was " << peak_before / kMiB;
    EXPECT_TRUE(resident_comes_down_to(before + 64 * kMiB)) << resident() / kMiB << " MB, was " << before / kMiB;
  }
}

// Short formulas nested deep, each one new: what the server keeps of their
// analyses for later evaluations is held to the analyses' own budget of
// 64 MB, however many arrive. A nested part's analysis holds its inner
// text several times over, so a budget spent by the length of the key
// alone kept hundreds of megabytes for good after a few dozen requests of
// 10,000 characters.
TEST_F(ScriptLimits, TheAnalysesKeptOfManyNewNestedFormulasStayWithinTheirBudget) {
  struct Form {
    const char* what;
    // Six siblings nested 870 deep around a text that makes the formula new.
    std::function<std::string(const std::string& unique)> sibling;
  };
  const std::vector<Form> forms = {
      {"lists", [](const std::string& u) { return std::string(870, '[') + "'" + u + "'" + std::string(870, ']'); }},
      {"brackets", [](const std::string& u) { return std::string(870, '(') + "'" + u + "'" + std::string(870, ')'); }},
      {"calls", [](const std::string& u) { return repeated("str(", 870) + "'" + u + "'" + std::string(870, ')'); }},
      {"sets", [](const std::string& u) { return std::string(870, '{') + "'" + u + "'" + std::string(870, '}'); }},
  };
  const HttpAnswer warm = post_json("/api/formula/validate", {{"formula", {{"expression_string", "1"}}}});
  ASSERT_EQ(warm.status, 200) << warm.text;
  const std::size_t before = resident();
  int sent = 0;
  for (const auto& form : forms) {
    SCOPED_TRACE(form.what);
    for (int i = 0; i < 8; ++i) {
      std::string formula = "[";
      for (int j = 0; j < 6; ++j) formula += (j ? "," : "") + form.sibling(std::to_string(++sent));
      formula += "]";
      const HttpAnswer a = post_json("/api/formula/validate", {{"formula", {{"expression_string", formula}}}});
      ASSERT_EQ(a.status, 200) << a.text.substr(0, 400);
    }
  }
  // The budget, the slack the heap keeps before it is trimmed, and what the
  // allocator spends beyond the bytes it hands out.
  EXPECT_TRUE(resident_comes_down_to(before + 192 * kMiB)) << resident() / kMiB << " MB, was " << before / kMiB;
}

}  // namespace
}  // namespace vx::test
