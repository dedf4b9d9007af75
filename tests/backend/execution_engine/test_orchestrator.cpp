// The container-mode engine against a loopback orchestrator of our own.
#include "backend/execution_engine/orchestrator.hpp"

#include <gtest/gtest.h>

#include "backend/core/environment.hpp"
#include "backend/core/pytext.hpp"
#include "backend/execution_engine/execution_engine.hpp"
#include "backend/execution_engine/orchestrator_client.hpp"
#include "backend/logging/csv_logging.hpp"
#include "support/test_orchestrator.hpp"

namespace vx::execution_engine {
namespace {

using test::TestOrchestrator;

// The container fixture gives this one key to both the loopback server and the client
// configuration, so its requests are accepted. The wrong-key test also searches the log for it.
constexpr const char* kKey = "orchestrator-test-key-7c1f";

// One log row reduced to the two parts the tests compare.
struct Line {
  std::string level;
  std::string message;
};

// The application log's rows written since the watch began.
class LogWatch {
 public:
  // Remembers how many rows exist now, so create the watch after any set-up whose log lines should
  // not count. With 12 rows already written, lines() starts at index 12.
  LogWatch() : start_(all().size()) {}
  // Reads the whole log again on each call, so one watch can be asked several times as a test goes
  // on. Skipping by index relies on rows being returned oldest first and on the log not being
  // cleared while the watch is in use.
  [[nodiscard]] std::vector<Line> lines() const {
    const auto rows = all();
    std::vector<Line> out;
    for (std::size_t i = start_; i < rows.size(); ++i) {
      // A row without a level or message still gives an entry, with empty text, so a check that
      // lines() is empty also catches such rows.
      out.push_back({rows[i].log_level.value_or(""), rows[i].message.value_or("")});
    }
    return out;
  }
  // Matches the level name exactly and keeps the order of writing. Comparing the whole result
  // therefore fails on an extra or reordered line as well as on a missing one.
  [[nodiscard]] std::vector<std::string> messages(const std::string& level) const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      if (l.level == level) out.push_back(l.message);
    }
    return out;
  }

 private:
  // DEBUG is the lowest level the tests look at. Asking for a higher one would hide the debug rows
  // that the status sync tests count.
  static std::vector<LogRow> all() { return logger.get().rows(LogLevel::DEBUG, std::nullopt, std::nullopt); }
  std::size_t start_;
};

// The fields not set here keep their defaults. Leaving out the key gives an empty one, which suits
// the keyless desktop server and the tests that never reach a server.
OrchestratorConfig config(bool native, const std::string& url, const std::string& key = "") {
  OrchestratorConfig c;
  c.native_mode = native;
  c.api_url = url;
  c.api_key = key;
  return c;
}

// Deployment records hold a datetime, which JSON has no type for. With this option the value is
// written as text, so two records can be compared by their dumps.
json::WriteOptions default_str() {
  json::WriteOptions o;
  o.default_str = true;
  return o;
}

Value obj(std::initializer_list<ValueMap::Entry> entries) { return TestOrchestrator::obj(entries); }

// Expects a list holding only strings. The order is kept, so comparisons on tags and filters check
// the order too.
std::vector<std::string> texts_of(const Value& list) {
  std::vector<std::string> out;
  for (const Value& v : list.as_list().items) out.push_back(v.as_string());
  return out;
}

// The reference points into the map passed in. When that map is a temporary, such as a
// dereferenced flow_run() result, use or copy the value within the same statement. Where a key may
// be absent, the tests call find() instead.
const Value& at(const Value& map, const char* key) { return map.as_map().at(Value(key)); }

// Turns i into seconds after midnight of one fixed day: 3661 gives 01:01:01. Every part has a
// fixed width, so comparing two of these texts compares their times. The hour wraps, so values
// repeat from i = 86400, far above the counts used here.
std::string start_time(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "2026-03-01T%02d:%02d:%02d.000000Z", (i / 3600) % 24, (i / 60) % 60, i % 60);
  return buf;
}

// Desktop mode with a live server and its real address configured. Were an operation to send a
// request by mistake, the server would record it, so an empty request list does not merely reflect
// a missing address.
class OrchestratorDesktop : public ::testing::Test {
 protected:
  void SetUp() override { set_orchestrator_config(config(true, orch_.api_url())); }
  // The configuration outlives the fixture, so it goes back to the defaults and no later test is
  // left pointing at a server that has been destroyed.
  void TearDown() override { set_orchestrator_config({}); }
  TestOrchestrator orch_;
};

// Container mode against a server that expects kKey. Tests that need another address, another key
// or a fresh server call set_orchestrator_config again, and TearDown undoes that too.
class OrchestratorContainer : public ::testing::Test {
 protected:
  void SetUp() override {
    set_orchestrator_config(config(false, orch_.api_url(), kKey));
  }
  void TearDown() override {
    set_orchestrator_config({});
    // A run id left in the environment would make later tests act as if inside that run: the
    // context would no longer be empty and active-run counts could drop by one.
    set_environment(FLOW_RUN_ID_VARIABLE, std::nullopt);
  }

  // `n` runs of one deployment, newest start first when listed.
  std::string add_runs(int n, const std::string& state = "COMPLETED") {
    const std::string d = orch_.add_deployment();
    for (int i = 0; i < n; ++i) {
      // Start times rise with i while the listing sorts by newest start, so three runs come back
      // as i = 2, 1, 0. Checks on order therefore cannot pass by returning runs in the order they
      // were added.
      orch_.add_flow_run(obj({{"deployment_id", d}, {"state", TestOrchestrator::state(state)},
                              {"start_time", start_time(i)}}));
    }
    return d;
  }

  // (limit, offset) of each run query.
  std::vector<std::pair<Value, Value>> run_pages() const {
    // The pages come out in the order they were requested, so callers can check both the split
    // into pages and its sequence.
    std::vector<std::pair<Value, Value>> out;
    for (const auto& r : orch_.requests("POST", "/flow_runs/filter")) {
      const auto& m = r.body.as_map();
      // The sweep and the listing post to the same path. The sweep is told apart by asking for
      // PENDING alone and giving no limit. Each find() comes before the matching at(), because a
      // listing may have no filter, or a filter without a state.
      if (m.find("flow_runs") && m.find("flow_runs")->as_map().find("state") &&
          texts_of(at(at(at(*m.find("flow_runs"), "state"), "type"), "any_")) == std::vector<std::string>{"PENDING"} &&
          !m.find("limit")) {
        continue;  // the stuck-run sweep
      }
      // An absent limit or offset is recorded as null, so it shows up as a mismatch in the
      // comparison.
      out.emplace_back(m.find("limit") ? *m.find("limit") : Value(), m.find("offset") ? *m.find("offset") : Value());
    }
    return out;
  }

  // Given the key, the server answers 401 to a request that carries a different one, as the
  // wrong-key test shows.
  TestOrchestrator orch_{kKey};
};

// --- desktop mode ---------------------------------------------------------------

TEST_F(OrchestratorDesktop, EveryOperationIsNeutralAndSilent) {
  LogWatch log;
  // Each operation gets a well-formed run id where it takes one, so the silence cannot be put down
  // to a rejected id. The neutral results are zero, none or empty, according to the return type.
  init_prefect_work_pool();
  EXPECT_EQ(check_active_flow_runs(false), 0);
  EXPECT_EQ(get_flow_run_context_ids(), std::make_pair(std::optional<std::string>(), std::optional<std::string>()));
  update_flow_run_tags("6f1c2a5e-0c1b-4d7a-9a51-3b8f8e4f2d10", {{"execution_name", "x"}});
  EXPECT_TRUE(get_flow_run_start_time("6f1c2a5e-0c1b-4d7a-9a51-3b8f8e4f2d10").is_none());
  sync_execution_status("6f1c2a5e-0c1b-4d7a-9a51-3b8f8e4f2d10", "COMPLETED", std::nullopt, 1.0);
  EXPECT_TRUE(get_flow_runs().empty());
  EXPECT_EQ(get_flow_runs_paginated().second, 0);
  EXPECT_TRUE(get_all_deployments().empty());
  EXPECT_TRUE(read_deployment("x").is_none());
  update_deployment_tags("x", {"vx_hidden"});
  pause_deployment("x");
  resume_deployment("x");
  EXPECT_TRUE(get_deployment_flow_runs("x", {"SCHEDULED"}).empty());
  // deploy_and_run is the exception: it has no neutral result and throws. FAIL() leaves the test
  // body, so the catch block is reached only through the expected exception type.
  try {
    (void)deploy_and_run("d", Value::map());
    FAIL() << "deploy_and_run ran on the desktop";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "deploy_and_run is not available in native mode");
  }
  // Checked last, so that it covers all the calls above, including the one that threw.
  EXPECT_TRUE(orch_.requests().empty());
  EXPECT_TRUE(log.lines().empty());
}

// --- work pool ------------------------------------------------------------------

TEST_F(OrchestratorContainer, WorkPoolIsCreatedOnlyWhenItCannotBeRead) {
  {
    // First start: the server holds no pool, so the read fails and the pool is created with its
    // working directory.
    LogWatch log;
    init_prefect_work_pool();
    ASSERT_TRUE(orch_.work_pool("work-pool").has_value());
    EXPECT_EQ(json::dump(at(*orch_.work_pool("work-pool"), "base_job_template")),
              R"({"job_configuration": {"working_dir": "/app"}})");
    EXPECT_EQ(at(*orch_.work_pool("work-pool"), "type"), Value("process"));
    EXPECT_EQ(log.messages("INFO"), (std::vector<std::string>{"Initializing Prefect work pool...",
                                                               "Created work pool 'work-pool' with working_dir=/app"}));
  }
  {
    // Second start: clear_requests() forgets the recorded requests but not the pool made above.
    // The read now succeeds, so there must be no creation request and no "Created" line.
    orch_.clear_requests();
    LogWatch log;
    init_prefect_work_pool();
    EXPECT_TRUE(orch_.requests("POST", "/work_pools/").empty());
    EXPECT_EQ(log.messages("INFO"), std::vector<std::string>{"Initializing Prefect work pool..."});
  }
}

// The pool exists, yet its read is scripted to answer 503. Any failed read is taken as a missing
// pool, so creation is tried. When that fails too, the error reaches the caller with its status
// and detail, and the single POST shows there is no second attempt.
TEST_F(OrchestratorContainer, WorkPoolReadThatFailsForAnyReasonLeadsToCreation) {
  orch_.add_work_pool("work-pool");
  orch_.script("GET", "/work_pools/work-pool", 503);
  orch_.script("POST", "/work_pools/", 500, R"({"detail": "pool store down"})");
  try {
    init_prefect_work_pool();
    FAIL() << "creation failure was swallowed";
  } catch (const OrchestratorError& e) {
    EXPECT_EQ(e.status(), 500);
    EXPECT_NE(std::string(e.what()).find("pool store down"), std::string::npos);
  }
  EXPECT_EQ(orch_.requests("POST", "/work_pools/").size(), 1u);
}

TEST_F(OrchestratorContainer, StartUpWithoutAnOrchestratorAddressFailsClearly) {
  // Replaces the fixture's configuration with an empty address. The error has to name the setting,
  // so that whoever starts the program knows what to fill in.
  set_orchestrator_config(config(false, ""));
  try {
    init_prefect_work_pool();
    FAIL() << "container mode started without an orchestrator";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("VX_ORCHESTRATOR_URL"), std::string::npos) << e.what();
  }
}

// --- run hand-over --------------------------------------------------------------

TEST_F(OrchestratorContainer, ImmediateRunDeploysAndStartsOneRun) {
  LogWatch log;
  // Includes a null entry on purpose: the parameters must arrive as given, with the null kept and
  // not dropped.
  const Value params = obj({{"project_id", "p1"}, {"procedure_id", "proc"}, {"execution_type", "immediate"},
                            {"schedule_type", Value()}});
  // No recurrence rule is passed, so the call makes two requests: one creates the deployment and
  // the other starts a run of it. The result then carries the run's id and details.
  const DeployResult r = deploy_and_run("p1-proc-immediate", params);
  const auto created = orch_.requests("POST", "/deployments/");
  // Stops the test here if the count is wrong, because the next line indexes the first request.
  ASSERT_EQ(created.size(), 1u);
  const Value& body = created[0].body;
  EXPECT_EQ(at(body, "name"), Value("p1-proc-immediate"));
  EXPECT_EQ(at(body, "work_pool_name"), Value("work-pool"));
  EXPECT_EQ(at(body, "entrypoint_type"), Value("MODULE_PATH"));
  EXPECT_EQ(at(body, "entrypoint"), Value(FLOW_ENTRYPOINT));
  EXPECT_EQ(at(body, "build"), Value(false));
  // With a limit of one and CANCEL_NEW, the orchestrator cancels a new run of this deployment
  // while another is active, instead of queueing it.
  EXPECT_EQ(at(body, "concurrency_limit"), Value(1));
  EXPECT_EQ(json::dump(at(body, "concurrency_options")), R"({"collision_strategy": "CANCEL_NEW"})");
  EXPECT_EQ(json::dump(at(body, "parameters")), json::dump(params));
  EXPECT_TRUE(at(body, "schedules").as_list().items.empty());

  EXPECT_EQ(orch_.requests("POST", "/deployments/.*/create_flow_run").size(), 1u);
  // Both parts are optional and are dereferenced below, so their absence has to end the test.
  ASSERT_TRUE(r.flow_run_id && r.flow_run_info);
  ASSERT_TRUE(orch_.flow_run(*r.flow_run_id).has_value());
  EXPECT_EQ(at(*orch_.flow_run(*r.flow_run_id), "deployment_id"), Value(r.deployment_id));
  std::vector<std::string> keys;
  // Collects the keys in map order, so the comparison fixes the order of the fields as well as
  // their names.
  for (const auto& [k, v] : r.flow_run_info->as_map()) keys.push_back(k.as_string());
  EXPECT_EQ(keys, (std::vector<std::string>{"state_name", "state_message", "created", "start_time", "end_time",
                                            "expected_start_time", "total_run_time", "tags"}));
  EXPECT_EQ(at(*r.flow_run_info, "state_name"), Value("Scheduled"));
  // Timestamps as ISO 8601 text; a zero run time and no tags are none and [].
  const std::string created_text = at(*r.flow_run_info, "created").as_string();
  // Times are written with the offset +00:00 and not with Z, even though the server may send the
  // latter.
  EXPECT_TRUE(created_text.ends_with("+00:00")) << created_text;
  EXPECT_TRUE(at(*r.flow_run_info, "start_time").is_none());
  EXPECT_TRUE(at(*r.flow_run_info, "total_run_time").is_none());
  EXPECT_TRUE(at(*r.flow_run_info, "tags").as_list().items.empty());
  EXPECT_EQ(log.messages("INFO"), std::vector<std::string>{"Triggered immediate flow run: " + *r.flow_run_id});
  // Every request carried the key.
  for (const auto& req : orch_.requests()) EXPECT_EQ(req.authorization, std::string("Bearer ") + kKey);
}

// With a rule, only the deployment is created and runs are left to the schedule. Both optional
// parts of the result stay unset, and no run request is sent.
TEST_F(OrchestratorContainer, RecurrenceRuleDeploysWithoutARun) {
  const DeployResult r = deploy_and_run("sched", obj({{"execution_type", "scheduled"}}), "FREQ=DAILY;INTERVAL=1");
  EXPECT_FALSE(r.flow_run_id);
  EXPECT_FALSE(r.flow_run_info);
  EXPECT_TRUE(orch_.requests("POST", "/deployments/.*/create_flow_run").empty());
  const auto d = orch_.deployment(r.deployment_id);
  ASSERT_TRUE(d);
  EXPECT_EQ(json::dump(at(*d, "schedules")), R"([{"schedule": {"rrule": "FREQ=DAILY;INTERVAL=1"}}])");
}

// Two separate questions are asked of the rule. Whether it is present decides if a schedule is
// sent; whether it is empty decides if a run starts now. No rule gives no schedule and one run, an
// empty rule gives one schedule and one run, and a filled rule gives one schedule and no run.
TEST_F(OrchestratorContainer, EmptyRecurrenceRuleIsSentAndStillRunsAtOnce) {
  const DeployResult r = deploy_and_run("d", Value::map(), std::string());
  EXPECT_TRUE(r.flow_run_id);
  EXPECT_EQ(json::dump(at(orch_.requests("POST", "/deployments/")[0].body, "schedules")),
            R"([{"schedule": {"rrule": ""}}])");
}

// Fields left out of an answer read as null, as null ones do.
TEST_F(OrchestratorContainer, ImmediateRunAnsweredWithoutStateOrTimes) {
  // The answer has a null state and leaves out end_time and tags. The state name then falls back
  // to "Scheduled", the other missing fields become null, the tags become an empty list, and the
  // run time of 0 becomes null.
  orch_.script("POST", "/deployments/.*/create_flow_run", 201,
               R"({"id": "0d4f7c1e-6a8b-4c2d-9e3f-5a6b7c8d9e0f", "deployment_id": null, "state": null,
                   "created": null, "start_time": null, "expected_start_time": null, "total_run_time": 0})");
  const DeployResult r = deploy_and_run("d", Value::map());
  EXPECT_EQ(r.flow_run_id, "0d4f7c1e-6a8b-4c2d-9e3f-5a6b7c8d9e0f");
  EXPECT_EQ(json::dump(*r.flow_run_info),
            R"({"state_name": "Scheduled", "state_message": null, "created": null, "start_time": null, )"
            R"("end_time": null, "expected_start_time": null, "total_run_time": null, "tags": []})");
}

TEST_F(OrchestratorContainer, DeploymentFailureReachesTheCaller) {
  // Unlike the tag and status calls, which log their failures, a failed deployment is thrown, so
  // the caller cannot take it for a started run.
  orch_.script("POST", "/deployments/", 500);
  EXPECT_THROW((void)deploy_and_run("d", Value::map()), OrchestratorError);
}

TEST_F(OrchestratorContainer, ActiveRunCountReadsAtMostOneHundredAndSkipsTheCurrentRun) {
  const std::string d = orch_.add_deployment();
  std::string running;
  for (int i = 0; i < 150; ++i) {
    // Odd i gives RUNNING and even i gives PENDING, so there are 75 of each and 150 active runs in
    // all, more than the query's limit of 100.
    const std::string id = orch_.add_flow_run(
        obj({{"deployment_id", d}, {"state", TestOrchestrator::state(i % 2 ? "RUNNING" : "PENDING")}}));
    // Keeps the id of the first run, which is PENDING because i is 0. That state still counts as
    // active, so the run can serve as the current one below.
    if (i == 0) running = id;
  }
  orch_.add_flow_run(obj({{"state", TestOrchestrator::state("COMPLETED")}}));
  // The count is the number of runs read, so 100 means at least 100: fifty more are active here.
  EXPECT_EQ(check_active_flow_runs(false), 100);
  const Value body = orch_.requests("POST", "/flow_runs/filter").back().body;
  EXPECT_EQ(json::dump(body), R"({"flow_runs": {"state": {"type": {"any_": ["RUNNING", "PENDING"]}}}, "limit": 100})");

  // Outside a run every active run counts; inside one, its own does not.
  EXPECT_EQ(check_active_flow_runs(true), 100);
  set_environment(FLOW_RUN_ID_VARIABLE, running);
  // The current run is taken out after the read: 100 are fetched, one is dropped and 99 remain,
  // although 149 others are active. This works only because the current run is among the 100
  // returned.
  EXPECT_EQ(check_active_flow_runs(true), 99);
  EXPECT_EQ(check_active_flow_runs(false), 100);
}

TEST_F(OrchestratorContainer, RunContextIsTheFlowRunOfTheEnvironment) {
  // The pair holds the flow run id and the task run id. With no variable set, both are absent.
  EXPECT_EQ(get_flow_run_context_ids(), std::make_pair(std::optional<std::string>(), std::optional<std::string>()));
  EXPECT_FALSE(get_current_flow_run_id());
  set_environment(FLOW_RUN_ID_VARIABLE, "0d4f7c1e-6a8b-4c2d-9e3f-5a6b7c8d9e0f");
  // Inside a flow run and outside any task run.
  EXPECT_EQ(get_flow_run_context_ids(),
            std::make_pair(std::optional<std::string>("0d4f7c1e-6a8b-4c2d-9e3f-5a6b7c8d9e0f"),
                           std::optional<std::string>()));
  // Gives the same answer as the first half of the pair, for a filled, a missing and an empty
  // variable alike.
  EXPECT_EQ(get_current_flow_run_id(), "0d4f7c1e-6a8b-4c2d-9e3f-5a6b7c8d9e0f");
  // A variable set to nothing names no run.
  set_environment(FLOW_RUN_ID_VARIABLE, std::string());
  EXPECT_EQ(get_flow_run_context_ids(), std::make_pair(std::optional<std::string>(), std::optional<std::string>()));
  EXPECT_FALSE(get_current_flow_run_id());
}

TEST_F(OrchestratorContainer, FlowRunTagsAreReplacedByPrefix) {
  // The third tag begins with the same letters as the prefix but has no colon after them. It must
  // survive, which shows that a prefix matches a tag's whole name before the colon and not just
  // its opening letters.
  const std::string id = orch_.add_flow_run(
      obj({{"tags", TestOrchestrator::texts({"a:1", "execution_path:/old", "execution_pathology"})}}));
  // Tags with a listed prefix are removed first, then the new ones are added at the end. That is
  // why the replaced path moves behind the tag that was kept.
  update_flow_run_tags(id, {{"execution_path", "/new"}}, std::vector<std::string>{"execution_path"});
  EXPECT_EQ(texts_of(at(*orch_.flow_run(id), "tags")),
            (std::vector<std::string>{"a:1", "execution_pathology", "execution_path:/new"}));
  // No prefixes: nothing is removed, and nothing is de-duplicated.
  update_flow_run_tags(id, {{"execution_path", "/new"}, {"execution_name", "run 1"}});
  EXPECT_EQ(texts_of(at(*orch_.flow_run(id), "tags")),
            (std::vector<std::string>{"a:1", "execution_pathology", "execution_path:/new", "execution_path:/new",
                                      "execution_name:run 1"}));
  // An empty prefix list acts like none at all: the new tag is simply added.
  update_flow_run_tags(id, {{"x", "y"}}, std::vector<std::string>{});
  EXPECT_EQ(texts_of(at(*orch_.flow_run(id), "tags")).back(), "x:y");
}

TEST_F(OrchestratorContainer, FlowRunTagFailuresAreLoggedNotRaised) {
  orch_.clear_requests();
  {
    LogWatch log;
    // An empty id and a missing id both mean there is no run to tag. The call returns without a
    // request or a log line, so code outside a run may call it freely.
    update_flow_run_tags(std::string(), {{"a", "b"}});
    update_flow_run_tags(std::nullopt, {{"a", "b"}});
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(orch_.requests().empty());
  }
  {
    LogWatch log;
    // A malformed id, in contrast, is an error. It is logged with the parser's reason and nothing
    // is thrown.
    update_flow_run_tags("not-a-uuid", {{"a", "b"}});
    EXPECT_EQ(log.messages("ERROR"),
              std::vector<std::string>{"Failed to update flow run tags: badly formed hexadecimal UUID string"});
  }
  {
    // A failed write leaves the former tags.
    const std::string id = orch_.add_flow_run(obj({{"tags", TestOrchestrator::texts({"keep"})}}));
    // Only the write is scripted to fail. The read of the present tags succeeds, so the one logged
    // error comes from the PATCH.
    orch_.script("PATCH", "/flow_runs/.*", 500);
    LogWatch log;
    update_flow_run_tags(id, {{"a", "b"}});
    EXPECT_EQ(log.messages("ERROR").size(), 1u);
    EXPECT_EQ(texts_of(at(*orch_.flow_run(id), "tags")), std::vector<std::string>{"keep"});
  }
}

TEST_F(OrchestratorContainer, FlowRunStartTime) {
  const std::string waiting = orch_.add_flow_run();
  const std::string started = orch_.add_flow_run(obj({{"start_time", "2026-03-01T10:20:30.250000Z"}}));
  LogWatch log;
  // A run that has not started is an ordinary case: the result is none and nothing is logged.
  EXPECT_TRUE(get_flow_run_start_time(waiting).is_none());
  const Value t = get_flow_run_start_time(started);
  ASSERT_TRUE(t.is_datetime());
  // The fraction .25 is kept as 250000 microseconds, and the trailing Z becomes the offset +00:00.
  EXPECT_EQ(py_isoformat(t.as_datetime()), "2026-03-01T10:20:30.250000+00:00");
  EXPECT_TRUE(get_flow_run_start_time(std::string()).is_none());
  EXPECT_TRUE(log.lines().empty());
  // A well-formed id that the server does not know also gives none, but with a warning, so the log
  // can tell a failed read from a run that has not started.
  EXPECT_TRUE(get_flow_run_start_time("7a1e9c34-6b2d-4f8e-a1c3-5d7e9f0b2c4a").is_none());
  ASSERT_EQ(log.messages("WARNING").size(), 1u);
  EXPECT_TRUE(log.messages("WARNING")[0].starts_with("Failed to retrieve flow run start time: ")) << log.messages("WARNING")[0];
}

// --- status sync ----------------------------------------------------------------

TEST_F(OrchestratorContainer, StatusesOutsideTheMappingAreNotSynced) {
  const std::string id = orch_.add_flow_run();
  // The lower-case entry shows that the status is matched exactly. The others are real states that
  // are not final, and only final ones are synced.
  for (const char* status : {"RUNNING", "CANCELLING", "PENDING", "completed"}) {
    orch_.clear_requests();
    LogWatch log;
    sync_execution_status(id, status, std::nullopt, 3.0);
    EXPECT_EQ(log.messages("WARNING"),
              std::vector<std::string>{std::string("Unknown status '") + status + "' \u2014 cannot sync to Prefect"});
    // The status is checked before anything is sent, so a refused one costs no request.
    EXPECT_TRUE(orch_.requests().empty()) << status;
  }
}

TEST_F(OrchestratorContainer, FinalStateMessageAndDurationReachTheFlowRun) {
  // One row of the table below: the arguments of the sync call, the state expected afterwards, and
  // the tags before and after.
  struct Case {
    const char* status;
    std::optional<std::string> error;
    std::optional<double> duration;
    const char* state_name;
    const char* message;
    std::vector<std::string> tags_before;
    std::optional<std::vector<std::string>> tags_after;  // nullopt: no tag request
  };
  // An empty error text counts as none and gives the default message. A duration of 0.0 is still a
  // duration and is tagged. Old tags under either duration name are removed and the new one goes
  // last. One decimal is kept: 12.34 gives 12.3, and 1.25, an exact tie, goes to the even digit
  // and gives 1.2.
  const std::vector<Case> cases = {
      {"FAILED", "Connection refused", std::nullopt, "Failed", "Connection refused", {"a"}, std::nullopt},
      {"FAILED", std::string(), std::nullopt, "Failed", "Execution failed", {}, std::nullopt},
      {"FAILED", std::nullopt, 0.0, "Failed", "Execution failed", {}, std::vector<std::string>{"vx_duration:0.0"}},
      {"COMPLETED", std::nullopt, 75.0, "Completed", "Execution completed", {}, std::vector<std::string>{"vx_duration:75.0"}},
      {"CANCELLED", std::nullopt, 12.34, "Cancelled", "Execution cancelled",
       {"a", "vx_duration:5.0", "b", "vxn_duration:7.0"}, std::vector<std::string>{"a", "b", "vx_duration:12.3"}},
      {"CRASHED", "boom", 1.25, "Crashed", "boom", {}, std::vector<std::string>{"vx_duration:1.2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " " + c.message);
    const std::string id = orch_.add_flow_run(obj({{"tags", TestOrchestrator::texts(c.tags_before)}}));
    // Forgets the requests of earlier rows, so the counts below belong to this row alone. The log
    // watch is created anew for the same reason.
    orch_.clear_requests();
    LogWatch log;
    sync_execution_status(id, c.status, c.error, c.duration);
    const Value run = *orch_.flow_run(id);
    EXPECT_EQ(at(at(run, "state"), "type"), Value(c.status));
    EXPECT_EQ(at(at(run, "state"), "name"), Value(c.state_name));
    EXPECT_EQ(at(at(run, "state"), "message"), Value(c.message));
    const auto set_state = orch_.requests("POST", "/flow_runs/.*/set_state");
    ASSERT_EQ(set_state.size(), 1u);
    // A forced change makes the orchestrator skip its own transition rules, so the final status is
    // taken whatever state the run is in. The sweep of stuck runs sends no such field.
    EXPECT_EQ(at(set_state[0].body, "force"), Value(true));
    EXPECT_EQ(log.messages("INFO"), std::vector<std::string>{std::string("Synced Prefect flow run status to ") + c.status});
    if (c.tags_after) {
      EXPECT_EQ(texts_of(at(run, "tags")), *c.tags_after);
      EXPECT_EQ(log.messages("DEBUG").size(), 1u);
    } else {
      // Without a duration the tags are neither read nor written: setting the state is the only
      // request.
      EXPECT_TRUE(orch_.requests("PATCH", ".*").empty());
      EXPECT_TRUE(orch_.requests("GET", ".*").empty());
      EXPECT_TRUE(log.messages("DEBUG").empty());
    }
  }
}

TEST_F(OrchestratorContainer, DurationDebugLineAndOrderOfRequests) {
  const std::string id = orch_.add_flow_run();
  LogWatch log;
  sync_execution_status(id, "COMPLETED", std::nullopt, 12.34);
  EXPECT_EQ(log.messages("DEBUG"), std::vector<std::string>{"Synced VX duration (12.3s) to Prefect tags"});
  const auto reqs = orch_.requests();
  // Three requests in a fixed order: set the state, read the tags, write them back. The read lets
  // the run's other tags be kept, and putting the state first means that a refused state leaves
  // the tags alone.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].path, "POST /flow_runs/" + id + "/set_state");
  EXPECT_EQ(reqs[1].method + " " + reqs[1].path, "GET /flow_runs/" + id);
  EXPECT_EQ(reqs[2].method + " " + reqs[2].path, "PATCH /flow_runs/" + id);
}

TEST_F(OrchestratorContainer, SyncFailuresAreLoggedNotRaised) {
  {
    LogWatch log;
    // The malformed id is caught inside the call, which logs one error and returns normally.
    sync_execution_status("nope", "COMPLETED", std::nullopt, 1.0);
    EXPECT_EQ(log.messages("ERROR"),
              std::vector<std::string>{"Failed to sync status to Prefect: badly formed hexadecimal UUID string"});
  }
  {
    // The state fails: the tags are not touched.
    const std::string id = orch_.add_flow_run(obj({{"tags", TestOrchestrator::texts({"t"})}}));
    // The last argument limits the scripted answer to one request. The server's detail text must
    // appear in the log line, and the missing PATCH shows that the sync stops once the state is
    // refused.
    orch_.script("POST", "/flow_runs/.*/set_state", 409, R"({"detail": "transition refused"})", 1);
    orch_.clear_requests();
    LogWatch log;
    sync_execution_status(id, "COMPLETED", std::nullopt, 1.0);
    ASSERT_EQ(log.messages("ERROR").size(), 1u);
    EXPECT_NE(log.messages("ERROR")[0].find("transition refused"), std::string::npos);
    EXPECT_TRUE(orch_.requests("PATCH", ".*").empty());
  }
  {
    // The orchestrator is gone.
    set_orchestrator_config(config(false, "http://127.0.0.1:1/api", kKey));
    LogWatch log;
    // The configured address is meant to have no listener, so the connection itself fails without
    // any HTTP answer. That too ends in one logged error and no exception.
    sync_execution_status("0d4f7c1e-6a8b-4c2d-9e3f-5a6b7c8d9e0f", "FAILED", "x", 1.0);
    ASSERT_EQ(log.messages("ERROR").size(), 1u);
    EXPECT_TRUE(log.messages("ERROR")[0].starts_with("Failed to sync status to Prefect: ")) << log.messages("ERROR")[0];
  }
}

TEST_F(OrchestratorContainer, WrongKeyIsRefusedAndNeverLogged) {
  set_orchestrator_config(config(false, orch_.api_url(), "wrong-secret-9d2e"));
  LogWatch log;
  // Two different operations are made to fail with the wrong key, so the search below covers the
  // log lines of both.
  sync_execution_status(orch_.add_flow_run(), "COMPLETED", std::nullopt, 1.0);
  (void)get_flow_runs();
  ASSERT_FALSE(log.messages("ERROR").empty());
  EXPECT_NE(log.messages("ERROR")[0].find("401"), std::string::npos) << log.messages("ERROR")[0];
  // Looks through the rows of all levels for the key that was sent as well as the one expected,
  // since an error text could carry either.
  for (const auto& l : log.lines()) {
    EXPECT_EQ(l.message.find("wrong-secret-9d2e"), std::string::npos) << l.message;
    EXPECT_EQ(l.message.find(kKey), std::string::npos) << l.message;
  }
}

// --- flow-run listing -------------------------------------------------------------

TEST_F(OrchestratorContainer, SingleRunIsListedWithOrWithoutItsDeployment) {
  const std::string d = orch_.add_deployment(obj({{"name", "dep"}, {"parameters", obj({{"project_id", "p"}})}}));
  const std::string with = orch_.add_flow_run(obj({{"deployment_id", d}, {"start_time", "2026-03-01T10:00:00Z"},
                                                   {"total_run_time", 1.5},
                                                   {"tags", TestOrchestrator::texts({"t"})}}));
  const std::string without = orch_.add_flow_run();
  // This run names a deployment that does not exist on the server. It has to be reported just like
  // the run that names none.
  const std::string orphan = orch_.add_flow_run(obj({{"deployment_id", "5e2d1c0b-9a8f-4e7d-8c6b-5a4f3e2d1c0b"}}));

  const auto one = get_flow_runs(with);
  ASSERT_EQ(one.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : one[0].as_map()) keys.push_back(k.as_string());
  EXPECT_EQ(keys, (std::vector<std::string>{"flow_run_id", "deployment_id", "deployment_name", "deployment_parameters",
                                            "state_name", "state_message", "created", "start_time", "end_time",
                                            "expected_start_time", "total_run_time", "tags"}));
  EXPECT_EQ(at(one[0], "deployment_name"), Value("dep"));
  EXPECT_EQ(at(one[0], "start_time"), Value("2026-03-01T10:00:00+00:00"));
  // The run time becomes a duration split into whole seconds and microseconds: 1.5 gives 1 second
  // and 500000 microseconds.
  EXPECT_EQ(at(one[0], "total_run_time"), Value(Duration{0, 1, 500000}));
  EXPECT_EQ(at(one[0], "state_name"), Value("Pending"));

  for (const std::string& id : {without, orphan}) {
    const auto r = get_flow_runs(id);
    ASSERT_EQ(r.size(), 1u);
    // The orphan's own deployment id is not passed on. Both runs get an empty id, the name
    // "Unknown" and an empty parameter map, so callers can read these fields without checking for
    // null.
    EXPECT_EQ(at(r[0], "deployment_id"), Value(""));
    EXPECT_EQ(at(r[0], "deployment_name"), Value("Unknown"));
    EXPECT_TRUE(at(r[0], "deployment_parameters").as_map().empty());
  }
  // The full listing leaves both out.
  const auto all = get_flow_runs(std::string());
  // An empty id means no id, so this is the full listing. It holds one run of the three, because
  // runs without a readable deployment are left out there.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(at(all[0], "flow_run_id"), Value(with));
}

TEST_F(OrchestratorContainer, SingleRunErrors) {
  LogWatch log;
  EXPECT_TRUE(get_flow_runs("not-a-uuid").empty());
  EXPECT_TRUE(get_flow_runs("7a1e9c34-6b2d-4f8e-a1c3-5d7e9f0b2c4a").empty());
  const auto errors = log.messages("ERROR");
  // Each failure logs exactly one error. The malformed id and the unknown one both give an empty
  // list, and only the text after the id tells them apart.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "Error fetching flow run not-a-uuid: badly formed hexadecimal UUID string");
  EXPECT_TRUE(errors[1].starts_with("Error fetching flow run 7a1e9c34-6b2d-4f8e-a1c3-5d7e9f0b2c4a: ")) << errors[1];
}

TEST_F(OrchestratorContainer, FullListingPagesByTwoHundred) {
  struct Case {
    int runs;
    std::optional<std::int64_t> limit;
    std::vector<std::pair<int, int>> pages;  // (limit, offset)
    std::size_t listed;
  };
  // A page shorter than asked ends the reading, so 450 runs take pages of 200, 200 and 50. With
  // exactly 400, a third and empty page is needed to find the end. A limit of 250 shrinks the
  // second page to 50 and stops there. A limit of 0 still sends one request, for zero runs.
  const std::vector<Case> cases = {
      {450, std::nullopt, {{200, 0}, {200, 200}, {200, 400}}, 450},
      {400, std::nullopt, {{200, 0}, {200, 200}, {200, 400}}, 400},
      {300, 250, {{200, 0}, {50, 200}}, 250},
      {10, 0, {{0, 0}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runs);
    // A new server for each case, since runs added to a shared one would pile up. The
    // configuration has to follow it, and the server is gone at the end of the round.
    TestOrchestrator orch(kKey);
    set_orchestrator_config(config(false, orch.api_url(), kKey));
    const std::string d = orch.add_deployment();
    for (int i = 0; i < c.runs; ++i) {
      orch.add_flow_run(obj({{"deployment_id", d}, {"state", TestOrchestrator::state("COMPLETED")},
                             {"start_time", start_time(i)}}));
    }
    const auto listed = get_flow_runs(std::nullopt, c.limit);
    EXPECT_EQ(listed.size(), c.listed);
    std::vector<std::pair<int, int>> pages;
    for (const auto& r : orch.requests("POST", "/flow_runs/filter")) {
      const auto& m = r.body.as_map();
      // The sweep sends no sort, which is how it is told apart here.
      if (!m.find("sort")) continue;  // the sweep
      EXPECT_EQ(*m.find("sort"), Value("START_TIME_DESC"));
      // The full listing asks for all runs without a filter, so leaving out those without a
      // deployment has to happen after the answer arrives.
      EXPECT_FALSE(m.find("flow_runs"));
      pages.emplace_back(static_cast<int>(m.find("limit")->as_int()), static_cast<int>(m.find("offset")->as_int()));
    }
    EXPECT_EQ(pages, c.pages);
    if (listed.size() >= 2) {
      EXPECT_GT(at(listed[0], "start_time").as_string(), at(listed[1], "start_time").as_string());
    }
  }
}

TEST_F(OrchestratorContainer, FailedPageOrUnreachableOrchestratorGivesAnEmptyListing) {
  add_runs(250);
  // The last two arguments mean: fail once, after letting two requests through. The failure hits
  // the second page, and the 200 runs already read are dropped, so the caller gets an empty list
  // and never a partial one.
  orch_.script("POST", "/flow_runs/filter", 500, R"({"detail": "db down"})", 1, 2);  // the sweep, page 1 pass
  LogWatch log;
  EXPECT_TRUE(get_flow_runs().empty());
  ASSERT_EQ(log.messages("ERROR").size(), 1u);
  EXPECT_TRUE(log.messages("ERROR")[0].starts_with("Error fetching flow runs from Prefect: ")) << log.messages("ERROR")[0];
}

TEST_F(OrchestratorContainer, PaginatedListingFiltersCountsAndReadsEachDeploymentOnce) {
  const std::string d1 = add_runs(3, "COMPLETED");
  const std::string d2 = add_runs(2, "FAILED");
  orch_.add_flow_run(obj({{"state", TestOrchestrator::state("COMPLETED")}}));  // no deployment
  orch_.clear_requests();

  // The states are given in this order on purpose: the filter below must keep it.
  auto [page, total] = get_flow_runs_paginated(0, 50, std::vector<std::string>{"FAILED", "COMPLETED"});
  EXPECT_EQ(page.size(), 5u);
  EXPECT_EQ(total, 5);
  const auto filters = orch_.requests("POST", "/flow_runs/filter");
  const Value& body = filters.back().body;
  EXPECT_EQ(json::dump(at(body, "flow_runs")),
            R"({"state": {"type": {"any_": ["FAILED", "COMPLETED"]}}, "deployment_id": {"is_null_": false}})");
  // Only the page request is sorted; the count request below carries nothing but the filter.
  EXPECT_EQ(at(body, "sort"), Value("START_TIME_DESC"));
  const auto counts = orch_.requests("POST", "/flow_runs/count");
  ASSERT_EQ(counts.size(), 1u);
  // The count uses the very same filter as the page, so the total and the listed runs describe the
  // same set.
  EXPECT_EQ(json::dump(counts[0].body), json::dump(obj({{"flow_runs", at(body, "flow_runs")}})));
  // Five runs share two deployments, and each deployment is read once. No run is pending, so the
  // sweep adds no reads of its own.
  EXPECT_EQ(orch_.requests("GET", "/deployments/.*").size(), 2u);

  // No state types (none or empty): every state, no state filter.
  for (const auto& types : {std::optional<std::vector<std::string>>(), std::optional(std::vector<std::string>{})}) {
    orch_.clear_requests();
    // The page size of 2 is below the five matching runs, which shows that the total does not
    // depend on the page.
    auto [all, all_total] = get_flow_runs_paginated(0, 2, types);
    EXPECT_EQ(all.size(), 2u);
    EXPECT_EQ(all_total, 5);
    EXPECT_EQ(json::dump(at(orch_.requests("POST", "/flow_runs/count")[0].body, "flow_runs")),
              R"({"deployment_id": {"is_null_": false}})");
  }
  (void)d1;
  (void)d2;
}

TEST_F(OrchestratorContainer, PaginatedListingErrors) {
  add_runs(3);
  {
    LogWatch log;
    // The server refuses the unknown state type. The call then gives an empty page and a total of
    // 0, with one error logged.
    auto [page, total] = get_flow_runs_paginated(0, 50, std::vector<std::string>{"BOGUS"});
    EXPECT_TRUE(page.empty());
    EXPECT_EQ(total, 0);
    ASSERT_EQ(log.messages("ERROR").size(), 1u);
    EXPECT_TRUE(log.messages("ERROR")[0].starts_with("Error fetching paginated flow runs: ")) << log.messages("ERROR")[0];
  }
  {
    // A deployment that cannot be read: its runs leave the page, not the total.
    const std::string broken = add_runs(2);
    // Three readable runs and two of the broken deployment give a page of 3 and a total of 5,
    // because the total comes from the server's count. Two runs need the deployment but only one
    // warning appears, so the failed read is remembered as well.
    orch_.script("GET", "/deployments/" + broken, 500);
    LogWatch log;
    auto [page, total] = get_flow_runs_paginated();
    EXPECT_EQ(page.size(), 3u);
    EXPECT_EQ(total, 5);
    ASSERT_EQ(log.messages("WARNING").size(), 1u);
    EXPECT_TRUE(log.messages("WARNING")[0].starts_with("Failed to load deployment " + broken + ": "));
  }
}

TEST_F(OrchestratorContainer, PaginatedListingReadsALargeLimitInPages) {
  add_runs(450);
  orch_.clear_requests();
  // The limit is far above the page size, so it has to be split into several requests.
  auto [page, total] = get_flow_runs_paginated(0, 10000);
  EXPECT_EQ(page.size(), 450u);
  EXPECT_EQ(total, 450);
  std::vector<std::pair<Value, Value>> expected = {{Value(200), Value(0)}, {Value(200), Value(200)},
                                                   {Value(200), Value(400)}};
  // The third page returns 50 runs, fewer than the 200 asked for, so no fourth request follows.
  EXPECT_EQ(run_pages(), expected);
  // Pages stay in order: newest start first across the page boundaries.
  for (std::size_t i = 1; i < page.size(); ++i) {
    ASSERT_GT(at(page[i - 1], "start_time").as_string(), at(page[i], "start_time").as_string()) << i;
  }
  // A page at an offset, past the end.
  auto [tail, tail_total] = get_flow_runs_paginated(400, 300);
  // Starting at offset 400, only 50 of the 300 runs asked for are left. The total still counts all
  // 450.
  EXPECT_EQ(tail.size(), 50u);
  EXPECT_EQ(tail_total, 450);
}

TEST_F(OrchestratorContainer, StuckPendingRunsOfPausedDeploymentsAreCancelledBeforeListing) {
  const std::string paused = orch_.add_deployment(obj({{"paused", true}}));
  const std::string active = orch_.add_deployment();
  std::vector<std::string> stuck;
  // Runs added without a state are PENDING, so these three sit waiting under a paused deployment
  // and are the ones the sweep must cancel.
  for (int i = 0; i < 3; ++i) stuck.push_back(orch_.add_flow_run(obj({{"deployment_id", paused}})));
  const std::string waiting = orch_.add_flow_run(obj({{"deployment_id", active}}));
  // Pending but without a deployment, so nothing can be paused and the run must be left alone.
  const std::string loose = orch_.add_flow_run();
  const std::string done = orch_.add_flow_run(
      obj({{"deployment_id", paused}, {"state", TestOrchestrator::state("COMPLETED")}}));

  LogWatch log;
  // The listing runs the sweep first. The checks below cover its log lines, the changed states and
  // the fact that the returned list already shows them.
  const auto listed = get_flow_runs();
  std::vector<std::string> expected_info;
  for (const auto& id : stuck) expected_info.push_back("Cancelling stuck PENDING flow run " + id);
  expected_info.push_back("Cancelled 3 stuck PENDING flow run(s)");
  EXPECT_EQ(log.messages("INFO"), expected_info);
  for (const auto& id : stuck) {
    const Value st = at(*orch_.flow_run(id), "state");
    EXPECT_EQ(at(st, "type"), Value("CANCELLED"));
    EXPECT_EQ(at(st, "message"), Value("Schedule was deactivated while run was pending"));
  }
  // These cancellations are not forced, so the orchestrator's own transition rules still apply to
  // them.
  for (const auto& r : orch_.requests("POST", "/flow_runs/.*/set_state")) EXPECT_FALSE(r.body.as_map().find("force"));
  // Listed in their cancelled state, after the sweep.
  int cancelled_listed = 0;
  for (const auto& s : listed) cancelled_listed += at(s, "state_name") == Value("Cancelled");
  EXPECT_EQ(cancelled_listed, 3);
  EXPECT_EQ(at(at(*orch_.flow_run(waiting), "state"), "type"), Value("PENDING"));
  EXPECT_EQ(at(at(*orch_.flow_run(loose), "state"), "type"), Value("PENDING"));
  (void)done;

  // Nothing left to cancel: no summary line.
  LogWatch again;
  (void)get_flow_runs_paginated();
  // With no stuck run left, the second sweep logs nothing. It is started from the paginated
  // listing, which shares this behaviour.
  EXPECT_TRUE(again.messages("INFO").empty());
}

TEST_F(OrchestratorContainer, SweepFailuresDoNotStopTheListing) {
  const std::string paused = orch_.add_deployment(obj({{"paused", true}}));
  const std::string a = orch_.add_flow_run(obj({{"deployment_id", paused}}));
  const std::string b = orch_.add_flow_run(obj({{"deployment_id", paused}}));
  // Only the first run's cancellation fails. The sweep must warn about it, go on to the second,
  // and count just the one it did cancel.
  orch_.script("POST", "/flow_runs/" + a + "/set_state", 500);
  {
    LogWatch log;
    (void)get_flow_runs();
    ASSERT_EQ(log.messages("WARNING").size(), 1u);
    EXPECT_TRUE(log.messages("WARNING")[0].starts_with("Error checking pending run " + a + ": "));
    EXPECT_EQ(log.messages("INFO").back(), "Cancelled 1 stuck PENDING flow run(s)");
    EXPECT_EQ(at(at(*orch_.flow_run(b), "state"), "type"), Value("CANCELLED"));
  }
  {
    // Scripted for one request, which is the sweep's own query because that comes first. The
    // listing's query after it succeeds.
    orch_.script("POST", "/flow_runs/filter", 500, R"({"detail": "pending query down"})", 1);
    LogWatch log;
    const auto listed = get_flow_runs();
    ASSERT_EQ(log.messages("ERROR").size(), 1u);
    EXPECT_TRUE(log.messages("ERROR")[0].starts_with("Error detecting stuck PENDING runs: "));
    // Both runs are returned, so a failed sweep costs only the cleaning up and not the listing.
    EXPECT_EQ(listed.size(), 2u);
  }
}

// --- deployments ----------------------------------------------------------------

TEST_F(OrchestratorContainer, AllDeploymentsArePagedByTwoHundred) {
  struct Case {
    int count;
    std::vector<int> offsets;
  };
  // The end is known only from a page with fewer than 200 entries. No deployments take one
  // request, exactly 200 take a second and empty one, and 450 take three.
  for (const auto& c : std::vector<Case>{{0, {0}}, {200, {0, 200}}, {450, {0, 200, 400}}}) {
    SCOPED_TRACE(c.count);
    TestOrchestrator orch(kKey);
    set_orchestrator_config(config(false, orch.api_url(), kKey));
    for (int i = 0; i < c.count; ++i) orch.add_deployment();
    const auto records = get_all_deployments();
    EXPECT_EQ(records.size(), static_cast<std::size_t>(c.count));
    std::vector<int> offsets;
    for (const auto& r : orch.requests("POST", "/deployments/filter")) {
      // The limit stays at the full page size for all requests; only the offset moves.
      EXPECT_EQ(at(r.body, "limit"), Value(200));
      offsets.push_back(static_cast<int>(at(r.body, "offset").as_int()));
    }
    EXPECT_EQ(offsets, c.offsets);
    if (c.count > 0) {
      EXPECT_EQ(at(records[0], "name"), Value("deployment-1"));
    }
  }
}

TEST_F(OrchestratorContainer, DeploymentRecords) {
  // Null parameters and tags are stored here to show that the record turns them into an empty map
  // and an empty list.
  orch_.add_deployment(obj({{"name", "plain"}, {"parameters", Value()}, {"tags", Value()}}));
  orch_.add_deployment(obj({{"name", "scheduled"},
                            {"parameters", obj({{"project_id", "p"}})},
                            {"tags", TestOrchestrator::texts({"vx_hidden"})},
                            {"paused", true},
                            {"created", "2026-02-03T04:05:06.000007+00:00"},
                            {"schedules", Value::list({obj({{"schedule", obj({{"rrule", "FREQ=HOURLY"},
                                                                                {"timezone", "Europe/Paris"}})}}),
                                                       obj({{"schedule", obj({{"rrule", "FREQ=DAILY"}})}})})}}));
  // The second deployment has two schedules, and the record has room for one rule and one
  // timezone. Both are taken from the first schedule; the second is not reported.
  const auto records = get_all_deployments();
  ASSERT_EQ(records.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : records[0].as_map()) keys.push_back(k.as_string());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "parameters", "paused", "tags", "work_pool_name", "created",
                                            "rrule", "timezone"}));
  EXPECT_TRUE(at(records[0], "parameters").as_map().empty());
  EXPECT_TRUE(at(records[0], "tags").as_list().items.empty());
  EXPECT_TRUE(at(records[0], "rrule").is_none());
  EXPECT_TRUE(at(records[0], "timezone").is_none());
  EXPECT_EQ(at(records[1], "rrule"), Value("FREQ=HOURLY"));
  EXPECT_EQ(at(records[1], "timezone"), Value("Europe/Paris"));
  EXPECT_EQ(at(records[1], "paused"), Value(true));
  ASSERT_TRUE(at(records[1], "created").is_datetime());
  EXPECT_EQ(py_isoformat(at(records[1], "created").as_datetime()), "2026-02-03T04:05:06.000007+00:00");
  // Reading one deployment must give the same record as the listing, field for field. The dumps
  // use default_str() because of the datetime in "created".
  EXPECT_EQ(json::dump(read_deployment(at(records[1], "id").as_string()), default_str()),
            json::dump(records[1], default_str()));
}

TEST_F(OrchestratorContainer, DeploymentListingFailures) {
  for (int i = 0; i < 250; ++i) orch_.add_deployment();
  // The first page passes and the second fails. As with runs, the 200 deployments already read are
  // dropped and the result is empty.
  orch_.script("POST", "/deployments/filter", 500, R"({"detail": "x"})", 1, 1);
  LogWatch log;
  EXPECT_TRUE(get_all_deployments().empty());
  ASSERT_EQ(log.messages("ERROR").size(), 1u);
  EXPECT_TRUE(log.messages("ERROR")[0].starts_with("Error fetching deployments: "));
  // Reading a single deployment throws where the listing logs, so a caller has to be ready for an
  // unknown id.
  EXPECT_THROW((void)read_deployment("7a1e9c34-6b2d-4f8e-a1c3-5d7e9f0b2c4a"), OrchestratorError);
}

TEST_F(OrchestratorContainer, DeploymentTagsAreReplacedWhole) {
  const std::string id = orch_.add_deployment(obj({{"tags", TestOrchestrator::texts({"a"})}}));
  LogWatch log;
  // The list given replaces the stored one, so a tag to be kept, here "a", has to be passed again.
  update_deployment_tags(id, {"a", "vx_hidden"});
  EXPECT_EQ(texts_of(at(*orch_.deployment(id), "tags")), (std::vector<std::string>{"a", "vx_hidden"}));
  EXPECT_EQ(log.messages("INFO"), std::vector<std::string>{"Updated tags on deployment " + id});

  orch_.clear_requests();
  LogWatch bad;
  // The id is checked before any request is sent, and the error goes to the caller without a log
  // line. The tag update for flow runs differs: it logs a malformed id and returns.
  EXPECT_THROW(update_deployment_tags("not-a-uuid", {"x"}), ValueError);
  EXPECT_TRUE(orch_.requests().empty());
  EXPECT_TRUE(bad.lines().empty());
}

TEST_F(OrchestratorContainer, PauseCancelsPendingRunsOneByOne) {
  const std::string d = orch_.add_deployment();
  const std::string other = orch_.add_deployment();
  std::vector<std::string> pending;
  for (int i = 0; i < 3; ++i) pending.push_back(orch_.add_flow_run(obj({{"deployment_id", d}})));
  const std::string running =
      orch_.add_flow_run(obj({{"deployment_id", d}, {"state", TestOrchestrator::state("RUNNING")}}));
  const std::string elsewhere = orch_.add_flow_run(obj({{"deployment_id", other}}));
  // The middle one of the three fails, which shows both that the earlier cancellation stands and
  // that the later one is still attempted.
  orch_.script("POST", "/flow_runs/" + pending[1] + "/set_state", 500);

  LogWatch log;
  pause_deployment(d);
  EXPECT_EQ(at(*orch_.deployment(d), "paused"), Value(true));
  // The pause is logged before the cancellations, which matches the order of the work: the
  // deployment is paused first, then its waiting runs are cancelled.
  EXPECT_EQ(log.messages("INFO"), (std::vector<std::string>{"Paused deployment " + d,
                                                             "Cancelled PENDING flow run " + pending[0],
                                                             "Cancelled PENDING flow run " + pending[2]}));
  ASSERT_EQ(log.messages("WARNING").size(), 1u);
  EXPECT_TRUE(log.messages("WARNING")[0].starts_with("Failed to cancel pending run " + pending[1] + ": "));
  for (int i : {0, 2}) {
    // The state's message differs from the one the sweep writes, so a cancelled run shows which of
    // the two paths ended it.
    EXPECT_EQ(json::dump(at(*orch_.flow_run(pending[static_cast<std::size_t>(i)]), "state")),
              R"({"type": "CANCELLED", "name": "Cancelled", "message": "Schedule was deactivated"})");
  }
  EXPECT_EQ(at(at(*orch_.flow_run(running), "state"), "type"), Value("RUNNING"));
  EXPECT_EQ(at(at(*orch_.flow_run(elsewhere), "state"), "type"), Value("PENDING"));
  const auto query = orch_.requests("POST", "/flow_runs/filter");
  // One query fetches the runs to cancel, limited to this deployment and to PENDING. The running
  // one and the one belonging to the other deployment are thus never touched.
  ASSERT_EQ(query.size(), 1u);
  EXPECT_EQ(json::dump(query[0].body), R"({"flow_runs": {"state": {"type": {"any_": ["PENDING"]}}}, )"
                                       R"("deployments": {"id": {"any_": [")" + d + R"("]}}})");

  LogWatch resumed;
  resume_deployment(d);
  EXPECT_EQ(at(*orch_.deployment(d), "paused"), Value(false));
  EXPECT_EQ(resumed.messages("INFO"), std::vector<std::string>{"Resumed deployment " + d});
}

TEST_F(OrchestratorContainer, FailedPauseReachesTheCallerAndReadsNoRuns) {
  const std::string d = orch_.add_deployment();
  // Pausing is the first step. If it fails, no runs are looked up, so none can be cancelled under
  // a deployment that is still active.
  orch_.script("POST", ".*/pause_deployment", 500);
  orch_.clear_requests();
  LogWatch log;
  EXPECT_THROW(pause_deployment(d), OrchestratorError);
  EXPECT_TRUE(orch_.requests("POST", "/flow_runs/filter").empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(OrchestratorContainer, DeploymentRunTimings) {
  const std::string d = orch_.add_deployment();
  // The later start is added first, so the earlier one can come back below only if the sort order
  // is really applied.
  orch_.add_flow_run(obj({{"deployment_id", d}, {"state", TestOrchestrator::state("SCHEDULED")},
                          {"expected_start_time", "2026-05-02T00:00:00Z"}}));
  orch_.add_flow_run(obj({{"deployment_id", d}, {"state", TestOrchestrator::state("SCHEDULED")},
                          {"expected_start_time", "2026-05-01T00:00:00Z"}}));
  orch_.add_flow_run(obj({{"deployment_id", d}, {"state", TestOrchestrator::state("COMPLETED")},
                          {"start_time", "2026-04-01T00:00:00Z"}}));
  const auto next = get_deployment_flow_runs(d, {"SCHEDULED"}, 1, "EXPECTED_START_TIME_ASC");
  ASSERT_EQ(next.size(), 1u);
  // These records hold just the expected and the actual start time, unlike the full ones of the
  // run listing.
  EXPECT_EQ(next[0].as_map().size(), 2u);
  EXPECT_EQ(py_isoformat(at(next[0], "expected_start_time").as_datetime()), "2026-05-01T00:00:00+00:00");
  EXPECT_TRUE(at(next[0], "start_time").is_none());
  const Value body = orch_.requests("POST", "/flow_runs/filter").back().body;
  EXPECT_EQ(json::dump(body), R"({"flow_runs": {"state": {"type": {"any_": ["SCHEDULED"]}}}, )"
                              R"("deployments": {"id": {"any_": [")" + d +
                                  R"("]}}, "limit": 1, "sort": "EXPECTED_START_TIME_ASC"})");
  // Called without a limit or sort order, and with two states of which only one has a run.
  const auto last = get_deployment_flow_runs(d, {"COMPLETED", "FAILED"});
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(py_isoformat(at(last[0], "start_time").as_datetime()), "2026-04-01T00:00:00+00:00");

  set_orchestrator_config(config(false, "http://127.0.0.1:1/api"));
  LogWatch log;
  EXPECT_TRUE(get_deployment_flow_runs(d, {"SCHEDULED"}).empty());
  // An unreachable server gives a warning and an empty list, so a caller cannot tell it from a
  // deployment without runs except through the log.
  ASSERT_EQ(log.messages("WARNING").size(), 1u);
  EXPECT_TRUE(log.messages("WARNING")[0].starts_with("Could not fetch flow runs for deployment " + d + ": "));
}

// --- one run, end to end ------------------------------------------------------------

TEST_F(OrchestratorContainer, RunIsDeployedTaggedTimedAndSynced) {
  // The orchestrator's worker picks the new run up and starts it.
  orch_.on_flow_run_created = [](const std::string&, const Value&) {};
  const DeployResult r = deploy_and_run("p-proc", obj({{"project_id", "p"}}));
  ASSERT_TRUE(r.flow_run_id);
  // Answers a single GET of this run as if it were already running; the stored run stays
  // unchanged. The start time check below must be the first GET of the run, since the tag update
  // reads it too and has to see the stored tags. The concurrency check in between uses POST and
  // does not consume the answer.
  orch_.script("GET", "/flow_runs/" + *r.flow_run_id, 200,
               json::dump(obj({{"id", *r.flow_run_id}, {"deployment_id", r.deployment_id},
                               {"state", TestOrchestrator::state("RUNNING")}, {"created", "2026-03-01T09:59:00Z"},
                               {"start_time", "2026-03-01T10:00:00Z"}, {"end_time", Value()},
                               {"expected_start_time", Value()}, {"total_run_time", 0.0},
                               {"tags", Value::list()}})),
               1);
  // Inside the run: its context, the concurrency check, the start time.
  set_environment(FLOW_RUN_ID_VARIABLE, *r.flow_run_id);
  // The deployment has just this one run, so leaving out the current run gives 0.
  EXPECT_EQ(check_active_flow_runs(true), 0);
  EXPECT_EQ(py_isoformat(get_flow_run_start_time(get_current_flow_run_id()).as_datetime()),
            "2026-03-01T10:00:00+00:00");
  update_flow_run_tags(get_current_flow_run_id(), {{"execution_path", "/data/p/executions/proc/run 1"},
                                                   {"execution_name", "run 1"}},
                       std::vector<std::string>{"execution_path", "execution_name"});
  // Runs after the tag update and adds its duration tag behind the two already stored: 4.56 is
  // written as 4.6.
  sync_execution_status(r.flow_run_id, "COMPLETED", std::nullopt, 4.56);
  // Reads the stored run back, so state, message, deployment name and tags are checked as the
  // orchestrator now holds them.
  const auto listed = get_flow_runs(r.flow_run_id);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(at(listed[0], "state_name"), Value("Completed"));
  EXPECT_EQ(at(listed[0], "state_message"), Value("Execution completed"));
  EXPECT_EQ(at(listed[0], "deployment_name"), Value("p-proc"));
  EXPECT_EQ(texts_of(at(listed[0], "tags")),
            (std::vector<std::string>{"execution_path:/data/p/executions/proc/run 1", "execution_name:run 1",
                                      "vx_duration:4.6"}));
}

}  // namespace
}  // namespace vx::execution_engine
