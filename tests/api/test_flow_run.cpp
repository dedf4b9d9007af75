// The container-mode flow role of the built program against the test
// orchestrator: a run deployed, started by the orchestrator's side as a
// process worker would ("VexilonNative --vx-flow-run <parameters>", the flow
// run's id in the environment), run by the flow and synced back.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/native_process.hpp"
#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/api/install.hpp"
#include "backend/adaptors/connection.hpp"
#include "backend/adaptors/csv/adaptor.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/core/json.hpp"
#include "backend/core/pytext.hpp"
#include "backend/execution_engine/orchestrator.hpp"
#include "backend/execution_engine/orchestrator_client.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/project.hpp"
#include "support/temp_dir.hpp"
#include "support/eventually.hpp"
#include "support/test_orchestrator.hpp"

extern char** environ;

namespace vx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TestOrchestrator;

using test::eventually;

Value field(const Value& v, const char* key) {
  if (!v.is_map()) return Value();
  const Value* found = v.as_map().find(key);
  return found ? *found : Value();
}

// A container installation of its own: a data root, a marker that makes
// the program take container mode, the orchestrator's address.
class FlowRun : public ::testing::Test {
 protected:
  test::TempDir home;
  TestOrchestrator orchestrator;
  std::mutex mutex;
  std::vector<pid_t> children;

  [[nodiscard]] fs::path root() const { return home / "vx"; }

  void SetUp() override {
    test::write_file(home / "dockerenv", "");
    fs::create_directories(root());
    execution_engine::OrchestratorConfig config;
    config.native_mode = false;
    config.api_url = orchestrator.api_url();
    execution_engine::set_orchestrator_config(config);
    // The orchestrator's side starts the flow for every new flow run.
    orchestrator.on_flow_run_created = [this](const std::string& flow_run_id, const Value& deployment) {
      // On the orchestrator's thread, under its lock: nothing here may call it.
      if (before_start) before_start(flow_run_id);
      const std::string parameters = json::dump(field(deployment, "parameters"));
      if (hold) {
        std::lock_guard lock(mutex);
        held.emplace_back(flow_run_id, parameters);
        return;
      }
      start_flow(flow_run_id, parameters);
    };
  }
  void TearDown() override {
    std::lock_guard lock(mutex);
    for (pid_t pid : children) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    execution_engine::set_orchestrator_config(execution_engine::OrchestratorConfig());
  }

  std::function<void(const std::string&)> before_start;
  // While set, new flow runs wait in `held` for the test to start them.
  bool hold = false;
  std::vector<std::pair<std::string, std::string>> held;

  void start_flow(const std::string& flow_run_id, const std::string& parameters) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (entry.starts_with("VX_CONTAINER_MARKER=") || entry.starts_with("VX_FLOW_RUN_ID=") ||
          entry.starts_with("VX_ORCHESTRATOR_URL=") || entry.starts_with("VX_CONTAINER_DATA_ROOT=")) {
        continue;
      }
      env_text.push_back(entry);
    }
    env_text.push_back("VX_CONTAINER_MARKER=" + (home / "dockerenv").string());
    env_text.push_back("VX_CONTAINER_DATA_ROOT=" + root().string());
    env_text.push_back("VX_ORCHESTRATOR_URL=" + orchestrator.api_url());
    env_text.push_back("VX_FLOW_RUN_ID=" + flow_run_id);
    std::vector<std::string> argv_text = {(testing::bin_dir() / "VexilonNative").string(), "--vx-flow-run",
                                          parameters};
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string out = (home / ("flow-" + flow_run_id + ".txt")).string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    std::lock_guard lock(mutex);
    children.push_back(pid);
  }

  // A project stored in the container's projects folder.
  projects::ProjectPtr store_project(const std::string& name, const std::string& script) {
    const fs::path folder = root() / "Projects" / name;
    fs::create_directories(folder);
    const std::string procedures =
        R"([{"id": "main", "name": "Main", "steps": [{"type_name": "Run Script", "id": "s1", "identifier": "s1",)"
        R"( "script": )" + json::dump(Value(script)) + R"(, "timeout_seconds": 60, "output_variables": []}]}])";
    auto project = projects::Project::from_json(
        R"({"path": )" + json::dump(Value(folder.string())) + R"(, "procedures": )" + procedures + "}", {});
    json::write_file_atomic(folder / "project.json", project->to_json());
    return project;
  }

  // Waits until every flow process started so far has ended.
  void wait_flows() {
    std::vector<pid_t> started;
    {
      std::lock_guard lock(mutex);
      started.swap(children);
    }
    for (pid_t pid : started) {
      const bool ended = eventually([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, 120s);
      if (!ended) {
        ADD_FAILURE() << "flow process " << pid << " did not end";
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }

  // The flow run's final state type, once the flow has ended.
  std::string final_state(const std::string& flow_run_id) {
    wait_flows();
    std::string type;
    eventually([&] {
      const auto run = orchestrator.flow_run(flow_run_id);
      if (!run) return false;
      const Value t = field(field(*run, "state"), "type");
      type = t.is_string() ? t.as_string() : "";
      return type == "COMPLETED" || type == "FAILED" || type == "CANCELLED" || type == "CRASHED";
    });
    return type;
  }

  std::string state_message(const std::string& flow_run_id) {
    const Value m = field(field(*orchestrator.flow_run(flow_run_id), "state"), "message");
    return m.is_string() ? m.as_string() : "";
  }

  static Value parameters(std::initializer_list<ValueMap::Entry> entries) { return TestOrchestrator::obj(entries); }
};

TEST_F(FlowRun, AnImmediateRunIsRunByTheFlowAndSynced) {
  auto project = store_project("Orders", "vx.log('ran in the flow')");
  // The run folder as the server prepares it for an immediate run.
  auto execution = projects::Execution::create({.project = project,
                                                .procedure_id = "main",
                                                .execution_name = "Execution 1",
                                                .status = projects::ExecutionStatus::PENDING});
  const fs::path run = *execution->execution_path();
  fs::create_directories(run);
  execution->save_project_json();
  before_start = [&](const std::string& flow_run_id) {
    execution->set_flow_run_id(flow_run_id);
    execution->save_json();
  };
  const auto result = execution_engine::deploy_and_run(
      "Orders-main", parameters({{"project_id", project->id},
                                 {"project_path", Value()},
                                 {"procedure_id", "main"},
                                 {"execution_type", "immediate"},
                                 {"schedule_type", Value()},
                                 {"execution_name", "Execution 1"},
                                 {"execution_path", run.string()},
                                 {"execution_created_time", Value()}}));
  ASSERT_TRUE(result.flow_run_id);
  EXPECT_EQ(final_state(*result.flow_run_id), "COMPLETED") << test::read_file(home / ("flow-" + *result.flow_run_id + ".txt"));
  const Value record = json::parse(test::read_file(run / "execution.json"));
  EXPECT_EQ(field(record, "status"), Value("COMPLETED"));
  // The run's duration reached the flow run's tags.
  bool tagged = false;
  const Value tags = field(*orchestrator.flow_run(*result.flow_run_id), "tags");
  for (const Value& tag : tags.as_list().items) {
    tagged |= tag.as_string().starts_with(execution_engine::DURATION_TAG_PREFIX);
  }
  EXPECT_TRUE(tagged);
  // The stored project got the start time.
  const std::string stored = test::read_file(root() / "Projects" / "Orders" / "project.json");
  EXPECT_NE(stored.find("LAST_EXECUTION_TIMESTAMP"), std::string::npos);
}

TEST_F(FlowRun, AScheduledRunMakesItsOwnRunFolderAndTagsTheFlowRun) {
  auto project = store_project("Nightly", "pass");
  const auto result = execution_engine::deploy_and_run(
      "Nightly-main", parameters({{"project_path", project->path},
                                  {"procedure_id", "main"},
                                  {"execution_type", "scheduled"},
                                  {"schedule_type", "repeated"}}));
  ASSERT_TRUE(result.flow_run_id);
  EXPECT_EQ(final_state(*result.flow_run_id), "COMPLETED") << test::read_file(home / ("flow-" + *result.flow_run_id + ".txt"));
  std::string path;
  const Value tags = field(*orchestrator.flow_run(*result.flow_run_id), "tags");
  for (const Value& tag : tags.as_list().items) {
    if (tag.as_string().starts_with("execution_path:")) path = tag.as_string().substr(15);
  }
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(fs::path(path).string().starts_with((root() / "Projects" / "Nightly").string()));
  EXPECT_EQ(field(json::parse(test::read_file(fs::path(path) / "execution.json")), "status"), Value("COMPLETED"));
}

TEST_F(FlowRun, TheFlowFailsWithClearMessages) {
  auto project = store_project("Failing", "raise RuntimeError('no data')");
  struct Case {
    const char* name;
    Value parameters;
    bool pause;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unknown project id", parameters({{"project_id", "nope"}, {"project_path", project->path}, {"procedure_id", "main"}}),
       false, "Project not found with id: nope"},
      {"no project", parameters({{"project_id", ""}, {"procedure_id", "main"}}), false,
       "Either project_id or project_path must be provided"},
      {"a run that fails", parameters({{"project_path", project->path}, {"procedure_id", "main"},
                                       {"execution_type", "scheduled"}}),
       false, "Execution failed with error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = execution_engine::deploy_and_run(std::string("Failing-") + c.name, c.parameters);
    ASSERT_TRUE(result.flow_run_id);
    EXPECT_EQ(final_state(*result.flow_run_id), "FAILED");
    EXPECT_TRUE(state_message(*result.flow_run_id).starts_with(c.message)) << state_message(*result.flow_run_id);
  }
}

TEST_F(FlowRun, AScheduledRunOfAPausedDeploymentIsAbortedButAnImmediateOneRuns) {
  auto project = store_project("Paused", "pass");
  // Each deployment is paused between its flow run's creation and the
  // flow's start.
  hold = true;
  auto run_paused = [&](const std::string& name, const Value& params) {
    const auto result = execution_engine::deploy_and_run(name, params);
    std::pair<std::string, std::string> start;
    {
      std::lock_guard lock(mutex);
      start = held.back();
    }
    execution_engine::pause_deployment(result.deployment_id);
    start_flow(start.first, start.second);
    return start.first;
  };
  const std::string scheduled = run_paused(
      "Paused-scheduled",
      parameters({{"project_path", project->path}, {"procedure_id", "main"}, {"execution_type", "scheduled"}}));
  EXPECT_EQ(final_state(scheduled), "FAILED");
  EXPECT_EQ(state_message(scheduled), "Execution aborted: schedule was deactivated before this run could start");

  auto execution = projects::Execution::create({.project = project,
                                                .procedure_id = "main",
                                                .execution_name = "Immediate",
                                                .status = projects::ExecutionStatus::PENDING});
  const fs::path run = *execution->execution_path();
  fs::create_directories(run);
  execution->save_project_json();
  execution->save_json();
  const std::string immediate = run_paused(
      "Paused-immediate", parameters({{"project_path", project->path},
                                      {"procedure_id", "main"},
                                      {"execution_type", "immediate"},
                                      {"execution_path", run.string()}}));
  EXPECT_EQ(final_state(immediate), "COMPLETED") << test::read_file(home / ("flow-" + immediate + ".txt"));
  EXPECT_EQ(field(json::parse(test::read_file(run / "execution.json")), "status"), Value("COMPLETED"));
}

// The flow run's process has the REST kinds installed: it loads a stored
// REST connection and its adaptor file, and the run ends FAILED with a
// clear error about that connection (its adaptor has no Test endpoint).
TEST_F(FlowRun, ARunOverARestConnectionFailsWithANotAvailableError) {
  adaptors::api::install_rest_kinds();
  adaptors::api::AdaptorsRootOverride adaptors_root(root() / "config" / "Adaptors");
  adaptors::ConnectionsRootOverride connections_root(root() / "Connections");
  auto adaptor = adaptors::api::APIAdaptor::from_value(json::parse(
      R"({"type_name": "API Adaptor", "name": "Flow Rest", "id": "flow-rest", "tables": {"tickets": )"
      R"({"type": "APITable", "name": "tickets", "fields": {"id": {"type_name": "String", "name": "id"}}}}})"));
  adaptor->save();
  auto csv_adaptor = std::make_shared<adaptors::csv::CSVAdaptor>();
  adaptors::ADAPTORS.append(adaptor);
  adaptors::ADAPTORS.append(csv_adaptor);
  ValueMap rest_params;
  rest_params.set(Value("id"), Value("flow-tickets"));
  rest_params.set(Value("name"), Value("Flow Tickets"));
  rest_params.set(Value("connection_details"), json::parse(R"({"api_root": "http://127.0.0.1:9/"})"));
  adaptor->make_connection(rest_params)->save();
  test::write_file(home / "csv" / "tickets.csv", "id\n");
  ValueMap csv_params;
  csv_params.set(Value("id"), Value("flow-csv"));
  csv_params.set(Value("name"), Value("Flow CSV"));
  csv_params.set(Value("path"), Value((home / "csv").string()));
  csv_adaptor->make_connection(csv_params)->save();
  adaptors::ADAPTORS.clear();

  const fs::path folder = root() / "Projects" / "RestFlow";
  fs::create_directories(folder);
  const std::string procedures =
      R"([{"id": "main", "name": "Main", "steps": [{"type_name": "Migrate Records", "id": "s1", "identifier": "Copy", )"
      R"("source_connection_id": "flow-tickets", "target_connection_id": "flow-csv", "source_table_name": "tickets", )"
      R"("target_table_name": "tickets", "field_mappings": {"id": {"type_name": "Simple", "target_field": "id", )"
      R"("simple_mapping_type": "Source Field", "source_field": "id"}}, "options": {"key_mapping": ["id"]}}]}])";
  auto project = projects::Project::from_json(
      R"({"path": )" + json::dump(Value(folder.string())) + R"(, "procedures": )" + procedures + "}", {});
  json::write_file_atomic(folder / "project.json", project->to_json());

  const auto result = execution_engine::deploy_and_run(
      "RestFlow-main", parameters({{"project_path", project->path}, {"procedure_id", "main"},
                                   {"execution_type", "scheduled"}}));
  ASSERT_TRUE(result.flow_run_id);
  EXPECT_EQ(final_state(*result.flow_run_id), "FAILED");
  EXPECT_NE(state_message(*result.flow_run_id).find("Couldn't connect to server 'Flow Tickets'."),
            std::string::npos)
      << state_message(*result.flow_run_id) << "\n"
      << test::read_file(home / ("flow-" + *result.flow_run_id + ".txt"));
}

}  // namespace
}  // namespace vx
