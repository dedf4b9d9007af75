// The credentials the program reads from its environment (the encryption
// key, VX_SECRET_KEY, the orchestrator's key) are not where a script looks
// for them: a script finds none of them in its os.environ, nor in
// /proc/<pid>/environ of the program that runs it (the server, or a run's
// worker), wherever it runs: a Run Script body on the test route (a child
// of the server) and in a run (a child of the worker), an adaptor script in
// the explorer (inside the server) and in a run (inside the worker). The
// worker still gets the key: a Basic password stored encrypted under the key
// the server was given reaches the service from the run. In container mode
// the orchestrator's key, out of the environment too, still goes with every
// request to the orchestrator.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/rest_adaptor_files.hpp"
#include "support/fixture_service.hpp"
#include "support/test_orchestrator.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

const std::string kSuffix = std::to_string(::getpid());
const std::string kAdaptorName = "Keys " + kSuffix;
const std::string kAdaptorId = "keys-" + kSuffix;

struct Credential {
  std::string name;
  std::string value;
};
const std::vector<Credential> kCredentials = {
    {"VX_ENCRYPTION_KEY", "3f9a0c5e7b214d68a1c0e9f27b5d4c13"},
    {"VX_SECRET_KEY", "sk-5e1f0a9d73c4-secret"},
    {"VX_ORCHESTRATOR_API_KEY", "orch-2b7d90e4a6f1-bearer"},
};
const std::string kUser = "ann";
const std::string kPassword = "pw-41c7e0";
// base64.b64encode(b"ann:pw-41c7e0") in python3.
const std::string kBasicHeader = "Basic YW5uOnB3LTQxYzdlMA==";

std::string slurp_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The credentials named in a process's starting environment, or their
// values, as any process of the user reads /proc/<pid>/environ.
std::vector<std::string> credentials_in_environ_of(pid_t pid, const std::vector<Credential>& credentials) {
  const std::string block = slurp_bytes("/proc/" + std::to_string(pid) + "/environ");
  std::vector<std::string> found;
  if (block.empty()) found.push_back("(nothing read)");
  for (const Credential& c : credentials) {
    if (block.find(c.name + "=") != std::string::npos) found.push_back(c.name + " named");
    if (block.find(c.value) != std::string::npos) found.push_back(c.name + "'s value");
  }
  return found;
}

std::string reversed(const std::string& text) { return {text.rbegin(), text.rend()}; }

// The Python that looks for the credentials: `leaks(places)` lists every
// one found in os.environ and in /proc/<pid>/environ of each (label, pid)
// of `places`, each entry as found. The values are written reversed, so the
// script's own text (which a run keeps in its files) does not hold them.
std::string probe_functions() {
  std::string needles;
  for (const Credential& c : kCredentials) needles += "    \"" + c.name + "\": \"" + reversed(c.value) + "\",\n";
  return R"PY(
import json
import os

NEEDLES = {
)PY" + needles + R"PY(}


def leaks(places):
    found = []
    for name, backwards in NEEDLES.items():
        value = backwards[::-1].encode()
        if os.environ.get(name) is not None:
            found.append("os.environ[%r] = %r" % (name, os.environ.get(name)))
        for label, pid in places:
            with open("/proc/%d/environ" % pid, "rb") as f:
                entries = f.read().split(b"\0")
            for entry in entries:
                if entry.startswith(name.encode() + b"=") or value in entry:
                    found.append("%s /proc/%d/environ: %r" % (label, pid, entry))
    return found
)PY";
}

// A Run Script body: prints what it finds in its own environment and in
// its parent's (the server on the test route, the worker in a run).
std::string run_script_probe() {
  return probe_functions() + R"PY(
print("LEAKS " + json.dumps(leaks([("self", os.getpid()), ("parent", os.getppid())])))
)PY";
}

// The adaptor's extract script: runs inside the program that reads the
// table, sends what it finds there (and, when its parent is the same
// program, i.e. it runs in a worker, in the server too) with its process
// id, through the connection's Basic credentials.
std::string adaptor_probe() {
  return probe_functions() + R"PY(

def places():
    found = [("self", os.getpid())]
    parent = os.getppid()
    if os.readlink("/proc/%d/exe" % parent) == os.readlink("/proc/self/exe"):
        found.append(("parent", parent))
    return found


async def execute(context):
    await context.connection.request("POST", "findings", data={"pid": os.getpid(), "leaks": leaks(places())})
    return [Record(table=context.table, data={"id": 1})]
)PY";
}

// What follows "LEAKS " in a probe's printed output, or "(nothing printed)".
std::string printed_leaks(const std::string& stdout_text) {
  const auto at = stdout_text.find("LEAKS ");
  if (at == std::string::npos) return "(nothing printed): " + stdout_text;
  const auto end = stdout_text.find('\n', at);
  return stdout_text.substr(at + 6, end == std::string::npos ? std::string::npos : end - at - 6);
}

class KeysOutOfScripts : public JsonApiServer {
 protected:
  void SetUp() override {
    OJson adaptor = api_adaptor(
        kAdaptorName, kAdaptorId,
        {{"auth_schemes",
          OJson::array({{{"type_name", "Basic"}, {"id", "basic"}, {"connection_fields", {"username", "password"}}}})},
         {"endpoints", OJson::array({endpoint("Test", "ping", "GET", "ping")})},
         {"tables",
          {{"probe", api_table(kAdaptorId, "probe", {{"id", field("id", "Integer")}},
                               {{"extract", {{"action_type", "script"}, {"script_file", "probe.py"}}}})}}}});
    write_adaptor_file(server.data_root(), adaptor);
    spit(adaptor_folder(server.data_root(), kAdaptorName) / "probe.py", adaptor_probe());
    service.route(FixtureHost::primary, "GET", "/api/ping", {FixtureAnswer::json("{}")});
    service.route(FixtureHost::primary, "POST", "/api/findings", {FixtureAnswer::json("{}")});
    for (const Credential& c : kCredentials) server.set_env(c.name, c.value);
    start();
    OJson connection = rest_connection_body(
        kAdaptorId, "Keys API",
        {{"api_root", service.url(FixtureHost::primary, "/api/")}, {"username", kUser}, {"password", kPassword}});
    connection["auth_scheme_id"] = "basic";
    const HttpAnswer saved = post_json("/api/connections/save", connection);
    ASSERT_EQ(saved.status, 200) << saved.text;
    rest_id = saved.json()["id"].get<std::string>();
  }

  // The findings the adaptor script sent from the process `pid` (or, with
  // `other`, from any other process), as JSON texts.
  std::vector<std::string> adaptor_findings(pid_t pid, bool other) const {
    std::vector<std::string> out;
    for (const FixtureRequest& r : service.journal()) {
      if (r.target != "/api/findings") continue;
      const OJson body = OJson::parse(r.body);
      if ((body.at("pid").get<pid_t>() == pid) != other) out.push_back(body.at("leaks").dump());
    }
    return out;
  }

  FixtureService service;
  std::string rest_id;
};

TEST_F(KeysOutOfScripts, NoScriptFindsTheKeysAndTheWorkerStillDecrypts) {
  ASSERT_FALSE(rest_id.empty());
  // The password is stored encrypted, under the key the server was given.
  const std::string stored =
      slurp_bytes(server.data_root() / "Connections" / "Keys API" / "connection.json");
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.find(kPassword), std::string::npos) << stored;

  // Run by the server: a script test, and the explorer reading the table.
  const HttpAnswer tested = post_json("/api/run-script/test", {{"script", run_script_probe()}, {"timeout_seconds", 60}});
  ASSERT_EQ(tested.status, 200) << tested.text;
  ASSERT_EQ(tested.json()["ok"], true) << tested.text;
  const HttpAnswer explored =
      post_json("/api/connections/" + rest_id + "/query-data", {{"table_name", "probe"}, {"limit", 10}});
  ASSERT_EQ(explored.status, 200) << explored.text;

  // Run by the worker: a Run Script step, then an Extract Records step over
  // the table, whose requests carry the decrypted password.
  const std::size_t before_run = service.journal().size();
  OJson project = new_project("Keys probe");
  project["connection_dict"] = {{"Keys API", {{"id", "src"}, {"connection_id", rest_id}}}};
  const OJson read = {{"type_name", "Extract Records"}, {"id", "er1"}, {"identifier", "Read"},
                      {"connection_id", "src"},         {"table_name", "probe"}};
  project["procedures"] = main_procedure(OJson::array({script_step("rs1", run_script_probe()), read}));
  const fs::path run = save_and_start(project);
  ASSERT_FALSE(run.empty());
  ASSERT_EQ(final_status(run), "COMPLETED") << load(run).text << "\n" << slurp(run / "execution.log");
  const OJson record = load(run).json();
  const std::string run_stdout = record.at("step_executions").at(0).value("script_stdout", "");

  const std::vector<FixtureRequest> journal = service.journal();
  ASSERT_GT(journal.size(), before_run);
  for (std::size_t i = 0; i < journal.size(); ++i) {
    SCOPED_TRACE(journal[i].request_line);
    EXPECT_EQ(journal[i].header("Authorization"), kBasicHeader) << (i < before_run ? "server" : "worker");
  }

  struct Place {
    const char* where;
    std::vector<std::string> findings;
  };
  const std::vector<Place> places = {
      {"a Run Script test, child of the server", {printed_leaks(tested.json()["stdout"].get<std::string>())}},
      {"an adaptor script in the explorer, inside the server", adaptor_findings(server.pid(), false)},
      {"a Run Script step, child of the worker", {printed_leaks(run_stdout)}},
      {"an adaptor script in a run, inside the worker (its parent the server)",
       adaptor_findings(server.pid(), true)},
  };
  for (const Place& place : places) {
    SCOPED_TRACE(place.where);
    ASSERT_FALSE(place.findings.empty());
    for (const std::string& found : place.findings) EXPECT_EQ(found, "[]");
  }

  // Nor does any file of the program's home (its data, the run's record and
  // log, its console output) or any answer hold a credential's value, and
  // the key file was never made: the worker used the key it was handed.
  std::vector<std::pair<std::string, std::string>> seen = {
      {"script test answer", tested.text}, {"explorer answer", explored.text}, {"run record", load(run).text}};
  for (const auto& entry : fs::recursive_directory_iterator(server.home())) {
    if (entry.is_regular_file()) seen.emplace_back(entry.path().string(), slurp_bytes(entry.path()));
  }
  for (const auto& [where, text] : seen) {
    for (const Credential& c : kCredentials) {
      EXPECT_EQ(text.find(c.value), std::string::npos) << c.name << " in " << where;
    }
  }
  EXPECT_FALSE(fs::exists(server.home() / ".config" / "Vexilon" / "secret.key"));

  // The server's own starting environment, as any process of the user reads it.
  EXPECT_EQ(credentials_in_environ_of(server.pid(), kCredentials), std::vector<std::string>{});
}

TEST(KeysOutOfTheEnvironment, TheOrchestratorKeyStillGoesWithEveryRequestToTheOrchestrator) {
  const Credential key = {"VX_ORCHESTRATOR_API_KEY", "orch-7c3e19a0d5b2-bearer"};
  // Refuses (401) every request without "Bearer <key>".
  TestOrchestrator orchestrator(key.value);
  testing::NativeProcess p;
  const fs::path marker = p.home() / "container-marker";
  const fs::path root = p.home() / "vx";
  spit(marker, "");
  fs::create_directories(root / "Projects");
  p.set_env("VX_CONTAINER_MARKER", marker.string());
  p.set_env("VX_CONTAINER_DATA_ROOT", root.string());
  p.set_env("VX_ORCHESTRATOR_URL", orchestrator.api_url());
  p.set_env(key.name, key.value);
  p.start();
  ASSERT_TRUE(p.wait_ready()) << p.console();

  auto listed = p.client().Get("/api/schedules", p.own_host());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200) << listed->body;
  const auto requests = orchestrator.requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) EXPECT_EQ(r.authorization, "Bearer " + key.value) << r.method << " " << r.path;
  EXPECT_EQ(credentials_in_environ_of(p.pid(), {key}), std::vector<std::string>{});
}

}  // namespace
}  // namespace vx::test
