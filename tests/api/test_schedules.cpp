// Schedules: the record's computed flags, the service over the test
// orchestrator (listing and its filters, next and last runs, the switches
// and the hidden tag), the routes in container mode and on the desktop, and
// project deletion held back by active schedules.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/native_process.hpp"
#include "api/schemas/schedule.hpp"
#include "api/services/schedules.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/model.hpp"
#include "backend/core/pytext.hpp"
#include "backend/execution_engine/orchestrator.hpp"
#include "backend/execution_engine/orchestrator_client.hpp"
#include "projects_fixture.hpp"
#include "support/test_orchestrator.hpp"

namespace vx {
namespace {

namespace fs = std::filesystem;
using api::ScheduleFilter;
using api::ScheduleService;
using api::schemas::Schedule;
using test::Json;
using test::TestOrchestrator;

Value text_list(const std::vector<std::string>& items) { return TestOrchestrator::texts(items); }

// --------------------------------------------------------------- the record

Schedule schedule_from(const Json& fields) { return model::from_value<Schedule>(json::parse(fields.dump())); }

Json minimal() {
  return {{"deployment_id", "d-1"}, {"procedure_id", "p-1"}, {"project_id", "id-1"}, {"project_path", "/nowhere"}};
}

TEST(ScheduleRecord, CompletionAndRefreshFollowTypeActivityAndRunTimes) {
  const Json set = "2026-01-05T10:00:00Z";
  const Json none = nullptr;
  struct Row {
    Json type, active, last_run, next_run;
    bool complete, refresh;
  };
  const std::vector<Row> rows = {
      {"single", false, set, set, true, false},      {"single", true, none, none, false, true},
      {"single", true, none, set, false, false},     {"repeated", true, set, none, true, false},
      {"repeated", false, set, none, false, false},  {"repeated", true, none, none, false, true},
      {"repeated", true, set, set, false, false},    {"repeated", none, set, none, false, false},
      {none, true, set, none, false, true},          {none, none, none, none, false, false},
  };
  for (const Row& r : rows) {
    Json fields = minimal();
    fields["schedule_type"] = r.type;
    fields["active"] = r.active;
    fields["last_run"] = r.last_run;
    fields["next_run"] = r.next_run;
    const Schedule s = schedule_from(fields);
    const std::string row = fields.dump();
    EXPECT_EQ(s.is_complete(), r.complete) << row;
    EXPECT_EQ(s.needs_refresh(), r.refresh) << row;
    const Json written = Json::parse(json::dump(model::to_value(s)));
    EXPECT_EQ(written["is_complete"], r.complete) << row;
    EXPECT_EQ(written["needs_refresh"], r.refresh) << row;
  }
}

TEST(ScheduleRecord, AMinimalRecordWritesEveryKeyInOrderWithItsDefaults) {
  Json fields = minimal();
  fields["is_complete"] = true;  // computed: ignored when read
  const Json written = Json::parse(json::dump(model::to_value(schedule_from(fields))));
  std::vector<std::string> keys;
  for (const auto& [k, v] : written.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"deployment_id", "deployment_name", "project_id", "project_path",
                                            "procedure_id", "project_name", "procedure_name", "active", "next_run",
                                            "last_run", "rrule", "timezone", "work_pool_name", "created_at",
                                            "schedule_type", "hidden", "is_complete", "needs_refresh",
                                            "project_path_exists"}));
  EXPECT_EQ(written["deployment_id"], "d-1");
  EXPECT_EQ(written["project_path"], "/nowhere");
  for (const char* key : {"deployment_name", "project_name", "procedure_name", "active", "next_run", "last_run",
                          "rrule", "timezone", "work_pool_name", "created_at", "schedule_type"}) {
    EXPECT_TRUE(written[key].is_null()) << key;
  }
  EXPECT_EQ(written["hidden"], false);
  EXPECT_EQ(written["is_complete"], false);
  EXPECT_EQ(written["needs_refresh"], false);
  EXPECT_EQ(written["project_path_exists"], false);
}

TEST(ScheduleRecord, TimesKeepTheirOffsetAndTheProjectFolderIsLookedForOnEachWrite) {
  test::TempDir dir;
  fs::create_directories(dir / "folder");
  test::write_file(dir / "file", "x");
  fs::create_directory_symlink(dir / "folder", dir / "link");
  fs::create_symlink(dir / "gone", dir / "dangling");

  Json fields = minimal();
  fields["next_run"] = "2026-03-01T10:00:00+02:00";
  fields["created_at"] = "2026-02-01T08:30:00.250000Z";
  struct Case {
    Json path;
    bool exists;
  };
  for (const Case& c : std::vector<Case>{{(dir / "folder").string(), true},
                                         {(dir / "link").string(), true},
                                         {(dir / "file").string(), false},
                                         {(dir / "dangling").string(), false},
                                         {(dir / "missing").string(), false},
                                         {nullptr, false}}) {
    fields["project_path"] = c.path;
    const Json written = Json::parse(json::dump(model::to_value(schedule_from(fields))));
    EXPECT_EQ(written["project_path_exists"], c.exists) << c.path;
    EXPECT_EQ(written["next_run"], "2026-03-01T10:00:00+02:00");
    EXPECT_EQ(written["created_at"], "2026-02-01T08:30:00.250000Z");
  }
  // Each write looks again.
  fields["project_path"] = (dir / "later").string();
  const Schedule s = schedule_from(fields);
  EXPECT_FALSE(s.project_path_exists());
  fs::create_directories(dir / "later");
  EXPECT_TRUE(s.project_path_exists());
}

TEST(ScheduleRecord, RefusesUnknownTypesAndMissingIdentifiersNamingTheField) {
  struct Case {
    const char* key;
    Json value;
  };
  for (const Case& c : std::vector<Case>{{"schedule_type", "weekly"},
                                         {"procedure_id", nullptr},
                                         {"deployment_id", nullptr},
                                         {"active", Json::array({1})},
                                         {"hidden", nullptr},
                                         {"next_run", "not a time"}}) {
    Json fields = minimal();
    fields[c.key] = c.value;
    try {
      (void)schedule_from(fields);
      ADD_FAILURE() << c.key << " accepted";
    } catch (const model::ModelValidationError& e) {
      ASSERT_FALSE(e.issues().empty());
      EXPECT_EQ(e.issues().front().loc_text(), c.key);
    }
  }
  Json without = minimal();
  without.erase("procedure_id");
  EXPECT_THROW((void)schedule_from(without), model::ModelValidationError);
}

// ------------------------------------------------------- container mode

// The in-process router and service in container mode, against the test
// orchestrator, over this process's throw-away projects folder.
class ContainerSchedules : public test::ProjectsApi {
 protected:
  TestOrchestrator orchestrator;

  void SetUp() override {
    ProjectsApi::SetUp();
    execution_engine::OrchestratorConfig config;
    config.native_mode = false;
    config.api_url = orchestrator.api_url();
    execution_engine::set_orchestrator_config(config);
  }
  void TearDown() override {
    execution_engine::set_orchestrator_config(execution_engine::OrchestratorConfig());
    ProjectsApi::TearDown();
  }

  // A deployment made for a schedule, with `parameters` laid over the
  // scheduled marker.
  std::string scheduled(const std::string& name, const Value& parameters, const Value& more = Value::map()) {
    Value params = TestOrchestrator::obj({{"execution_type", "scheduled"}});
    for (const auto& [k, v] : parameters.as_map()) params.as_map().set(k, v);
    Value fields = TestOrchestrator::obj({{"name", name}, {"parameters", params}});
    for (const auto& [k, v] : more.as_map()) fields.as_map().set(k, v);
    return orchestrator.add_deployment(fields);
  }
  std::string run_of(const std::string& deployment_id, const std::string& state, const Value& times) {
    Value fields = TestOrchestrator::obj({{"deployment_id", deployment_id}, {"state", TestOrchestrator::state(state)}});
    for (const auto& [k, v] : times.as_map()) fields.as_map().set(k, v);
    return orchestrator.add_flow_run(fields);
  }

  static std::vector<std::string> names(const std::vector<Schedule>& schedules) {
    std::vector<std::string> out;
    for (const auto& s : schedules) out.push_back(s.deployment_name.value_or("?"));
    return out;
  }
  static std::string iso(const std::optional<DateTime>& t) { return t ? model::timestamp_text(*t) : "null"; }

  std::vector<Value> tags_of(const std::string& deployment_id) const {
    return orchestrator.deployment(deployment_id)->as_map().at(Value("tags")).as_list().items;
  }
  std::size_t tag_writes() const { return orchestrator.requests("PATCH", "/deployments/.*").size(); }
  static std::size_t log_count(const std::string& needle) {
    const std::string text = log_text();
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
};

TEST_F(ContainerSchedules, TheListingJoinsLoadedProjectsAndFallsBackForOthers) {
  const fs::path alpha = make_project(projects() / "Alpha", "id-a");
  const std::string main =
      scheduled("main", TestOrchestrator::obj({{"project_id", "id-a"}, {"procedure_id", "proc-id-a"},
                                               {"schedule_type", "repeated"}}),
                TestOrchestrator::obj({{"tags", text_list({"team:x", "vx_hidden"})},
                                       {"schedules", Value::list({TestOrchestrator::obj(
                                                         {{"schedule", TestOrchestrator::obj(
                                                                           {{"rrule", "FREQ=DAILY;BYHOUR=6"},
                                                                            {"timezone", "Europe/Berlin"}})}})})},
                                       {"created", "2026-01-01T09:00:00Z"}}));
  (void)orchestrator.add_deployment(TestOrchestrator::obj(
      {{"name", "immediate"}, {"parameters", TestOrchestrator::obj({{"execution_type", "immediate"}})}}));
  (void)orchestrator.add_deployment(TestOrchestrator::obj(
      {{"name", "untyped"}, {"parameters", TestOrchestrator::obj({{"project_id", "id-a"}})}}));
  (void)scheduled("ghost", TestOrchestrator::obj({{"project_id", "id-ghost"}, {"procedure_id", "p9"},
                                                  {"schedule_type", "single"}}),
                  TestOrchestrator::obj({{"paused", true}}));
  (void)scheduled("by-path", TestOrchestrator::obj({{"project_path", alpha.string()}}));
  (void)scheduled("by-name", TestOrchestrator::obj({{"project_id", "id-a"}, {"procedure_id", "Load"}}));
  (void)scheduled("unknown-path", TestOrchestrator::obj({{"project_path", "/no/such/project"}}));

  // Runs: the earliest scheduled one is next; the latest completed or failed
  // start is last, cancelled and crashed runs never count.
  run_of(main, "SCHEDULED", TestOrchestrator::obj({{"expected_start_time", "2026-06-02T06:00:00Z"}}));
  run_of(main, "SCHEDULED", TestOrchestrator::obj({{"expected_start_time", "2026-06-01T06:00:00Z"}}));
  run_of(main, "COMPLETED", TestOrchestrator::obj({{"start_time", "2026-05-30T06:00:01Z"}}));
  run_of(main, "FAILED", TestOrchestrator::obj({{"start_time", "2026-05-31T06:00:01Z"}}));
  run_of(main, "CANCELLED", TestOrchestrator::obj({{"start_time", "2026-06-01T05:00:00Z"}}));
  run_of(main, "CRASHED", TestOrchestrator::obj({{"start_time", "2026-06-01T05:30:00Z"}}));

  const std::vector<Schedule> all = ScheduleService::get_schedules_filtered();
  ASSERT_EQ(names(all), (std::vector<std::string>{"main", "ghost", "by-path", "by-name", "unknown-path"}));
  EXPECT_FALSE(api::PROJECTS.empty()) << "the listing loads the projects when none are loaded";

  const Schedule& m = all[0];
  EXPECT_EQ(m.deployment_id, main);
  EXPECT_EQ(m.project_id, "id-a");
  EXPECT_EQ(m.project_path, alpha.string());
  EXPECT_EQ(m.project_name, "Alpha");
  EXPECT_EQ(m.procedure_id, "proc-id-a");
  EXPECT_EQ(m.procedure_name, "Load");
  EXPECT_EQ(m.active, true);
  EXPECT_EQ(iso(m.next_run), "2026-06-01T06:00:00Z");
  EXPECT_EQ(iso(m.last_run), "2026-05-31T06:00:01Z");
  EXPECT_EQ(m.rrule, "FREQ=DAILY;BYHOUR=6");
  EXPECT_EQ(m.timezone, "Europe/Berlin");
  EXPECT_EQ(m.work_pool_name, "work-pool");
  EXPECT_EQ(iso(m.created_at), "2026-01-01T09:00:00Z");
  EXPECT_EQ(m.schedule_type, "repeated");
  EXPECT_TRUE(m.hidden);
  EXPECT_TRUE(m.project_path_exists());

  const Schedule& g = all[1];
  EXPECT_EQ(g.project_id, "id-ghost");
  EXPECT_EQ(g.project_path, "Unknown Path");
  EXPECT_EQ(g.project_name, "Unknown Project");
  EXPECT_EQ(g.procedure_name, "Procedure p9");
  EXPECT_EQ(g.active, false);
  EXPECT_FALSE(g.hidden);
  EXPECT_FALSE(g.next_run);
  EXPECT_FALSE(g.last_run);
  EXPECT_TRUE(g.is_complete() == false && g.needs_refresh() == false);

  const Schedule& p = all[2];  // no procedure id; the project found by its folder
  EXPECT_EQ(p.procedure_id, "unknown");
  EXPECT_EQ(p.procedure_name, "Procedure unknown");
  EXPECT_EQ(p.project_id, "id-a");
  EXPECT_EQ(p.project_name, "Alpha");
  EXPECT_EQ(p.schedule_type, std::nullopt);

  EXPECT_EQ(all[3].procedure_name, "Load") << "a procedure is also found by its name";
  EXPECT_EQ(all[4].project_path, "/no/such/project");
  EXPECT_EQ(all[4].project_name, "Unknown Project");
  EXPECT_EQ(all[4].project_id, std::nullopt);
}

TEST_F(ContainerSchedules, FiltersApplyTogetherAndAPathNamesALoadedProject) {
  const fs::path alpha = make_project(projects() / "Alpha", "id-a");
  (void)make_project(projects() / "Beta", "id-b");
  const std::string a1 = scheduled("a1", TestOrchestrator::obj({{"project_id", "id-a"}, {"procedure_id", "p1"}}));
  (void)scheduled("a2", TestOrchestrator::obj({{"project_id", "id-a"}, {"procedure_id", "p2"}}));
  (void)scheduled("a-path", TestOrchestrator::obj({{"project_path", alpha.string()}, {"procedure_id", "p1"}}));
  (void)scheduled("b1", TestOrchestrator::obj({{"project_id", "id-b"}, {"procedure_id", "p1"}}));
  (void)scheduled("bare", TestOrchestrator::obj({{"procedure_id", "p1"}}));
  (void)scheduled("elsewhere", TestOrchestrator::obj({{"project_path", "/other"}, {"procedure_id", "p3"}}));

  struct Case {
    ScheduleFilter filter;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{}, {"a1", "a2", "a-path", "b1", "bare", "elsewhere"}},
      {{.project_path = alpha.string()}, {"a1", "a2", "a-path"}},
      {{.project_path = "/matches/no/project"}, {"a1", "a2", "a-path", "b1", "bare", "elsewhere"}},
      {{.project_id = "id-a"}, {"a1", "a2", "bare"}},
      {{.project_path = "/other", .project_id = "id-b"}, {"b1", "elsewhere"}},
      {{.procedure_id = "p1"}, {"a1", "a-path", "b1", "bare"}},
      {{.procedure_id = "p1", .project_path = alpha.string()}, {"a1", "a-path"}},
      {{.deployment_id = a1}, {"a1"}},
      {{.deployment_id = a1, .procedure_id = "p2"}, {}},
      {{.deployment_id = "", .procedure_id = "", .project_path = "", .project_id = ""},
       {"a1", "a2", "a-path", "b1", "bare", "elsewhere"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(names(ScheduleService::get_schedules_filtered(cases[i].filter)), cases[i].expected) << "case " << i;
  }
}

TEST_F(ContainerSchedules, ARecordThatCannotBeBuiltEndsTheListingWithWhatCameBefore) {
  (void)scheduled("first", TestOrchestrator::obj({{"procedure_id", "p1"}}));
  (void)scheduled("weekly", TestOrchestrator::obj({{"procedure_id", "p2"}, {"schedule_type", "weekly"}}));
  (void)scheduled("after", TestOrchestrator::obj({{"procedure_id", "p3"}}));
  const std::size_t before = log_count("Error fetching schedules: ");
  EXPECT_EQ(names(ScheduleService::get_schedules_filtered()), (std::vector<std::string>{"first"}));
  EXPECT_EQ(log_count("Error fetching schedules: "), before + 1);

  // A procedure id present but null is refused the same way.
  TestOrchestrator other;
  execution_engine::OrchestratorConfig config;
  config.native_mode = false;
  config.api_url = other.api_url();
  execution_engine::set_orchestrator_config(config);
  (void)other.add_deployment(TestOrchestrator::obj(
      {{"name", "null-procedure"},
       {"parameters", TestOrchestrator::obj({{"execution_type", "scheduled"}, {"procedure_id", Value()}})}}));
  EXPECT_TRUE(ScheduleService::get_schedules_filtered().empty());
  EXPECT_EQ(log_count("Error fetching schedules: "), before + 2);

  // An orchestrator that cannot list its deployments gives no schedules.
  other.script("POST", "/deployments/filter", 500);
  EXPECT_TRUE(ScheduleService::get_schedules_filtered().empty());
}

TEST_F(ContainerSchedules, DeactivatePausesAndCancelsPendingRunsActivateResumesAndHiddenStays) {
  const std::string id = scheduled("s", TestOrchestrator::obj({{"procedure_id", "p1"}}),
                                   TestOrchestrator::obj({{"tags", text_list({"vx_hidden"})}}));
  const std::string pending = run_of(id, "PENDING", Value::map());
  const std::string upcoming = run_of(id, "SCHEDULED", Value::map());

  ScheduleService(id).deactivate();
  EXPECT_EQ(orchestrator.deployment(id)->as_map().at(Value("paused")), Value(true));
  const Value cancelled = *orchestrator.flow_run(pending);
  const Value& state = cancelled.as_map().at(Value("state"));
  EXPECT_EQ(state.as_map().at(Value("type")), Value("CANCELLED"));
  EXPECT_EQ(state.as_map().at(Value("message")), Value("Schedule was deactivated"));
  EXPECT_EQ(orchestrator.flow_run(upcoming)->as_map().at(Value("state")).as_map().at(Value("type")),
            Value("SCHEDULED"));

  ScheduleService(id).activate();
  EXPECT_EQ(orchestrator.deployment(id)->as_map().at(Value("paused")), Value(false));
  const auto listed = ScheduleService::get_schedules_filtered();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].hidden);
  EXPECT_EQ(listed[0].active, true);

  // A failure of the orchestrator is logged under the deployment and raised.
  orchestrator.script("POST", ".*/resume_deployment", 500);
  EXPECT_THROW(ScheduleService(id).activate(), execution_engine::OrchestratorError);
  EXPECT_EQ(log_count("Error activating schedule " + id + ": "), 1u);
}

TEST_F(ContainerSchedules, HideIsRefusedOnlyWhileActiveWithAScheduledRun) {
  const std::string busy = scheduled("busy", TestOrchestrator::obj({{"procedure_id", "p1"}}),
                                     TestOrchestrator::obj({{"tags", text_list({"a", "b"})}}));
  run_of(busy, "SCHEDULED", Value::map());
  orchestrator.clear_requests();
  try {
    ScheduleService(busy).hide();
    FAIL() << "hidden while active with an upcoming run";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Cannot hide an active schedule with upcoming runs. Deactivate it first.");
  }
  EXPECT_EQ(tag_writes(), 0u);
  EXPECT_EQ(log_count("Error hiding deployment " + busy), 0u) << "the refusal is not logged";

  // Paused with runs still scheduled: allowed; the tag goes after the others.
  ScheduleService(busy).deactivate();
  ScheduleService(busy).hide();
  EXPECT_EQ(tags_of(busy), (std::vector<Value>{Value("a"), Value("b"), Value("vx_hidden")}));
  EXPECT_EQ(tag_writes(), 1u);
  // A second hide writes nothing.
  ScheduleService(busy).hide();
  EXPECT_EQ(tag_writes(), 1u);
  EXPECT_EQ(log_count("Deployment hidden successfully: " + busy), 1u);

  // Active without a scheduled run (a single schedule that has run): allowed.
  const std::string done = scheduled("done", TestOrchestrator::obj({{"procedure_id", "p2"}}));
  run_of(done, "COMPLETED", TestOrchestrator::obj({{"start_time", "2026-01-01T00:00:00Z"}}));
  ScheduleService(done).hide();
  EXPECT_EQ(tags_of(done), (std::vector<Value>{Value("vx_hidden")}));
}

TEST_F(ContainerSchedules, UnhideRemovesOneTagAndWritesNothingWithoutIt) {
  const std::string twice =
      scheduled("twice", TestOrchestrator::obj({{"procedure_id", "p1"}}),
                TestOrchestrator::obj({{"tags", text_list({"a", "vx_hidden", "b", "vx_hidden"})}}));
  run_of(twice, "SCHEDULED", Value::map());  // unhide asks about no runs
  orchestrator.clear_requests();
  ScheduleService(twice).unhide();
  EXPECT_EQ(tags_of(twice), (std::vector<Value>{Value("a"), Value("b"), Value("vx_hidden")}));
  EXPECT_TRUE(ScheduleService::get_schedules_filtered()[0].hidden);
  EXPECT_EQ(log_count("Deployment unhidden successfully: " + twice), 1u);

  const std::string plain = scheduled("plain", TestOrchestrator::obj({{"procedure_id", "p1"}}));
  orchestrator.clear_requests();
  ScheduleService(plain).unhide();
  EXPECT_EQ(tag_writes(), 0u);
  EXPECT_EQ(log_count("Deployment unhidden successfully: " + plain), 0u);

  // A deployment the orchestrator does not hold: the failure is logged.
  const std::string missing = "00000000-0000-4000-8000-000000000000";
  EXPECT_THROW(ScheduleService(missing).unhide(), execution_engine::OrchestratorError);
  EXPECT_EQ(log_count("Error unhiding deployment " + missing + ": "), 1u);
  EXPECT_THROW(ScheduleService(missing).hide(), execution_engine::OrchestratorError);
  EXPECT_EQ(log_count("Error hiding deployment " + missing + ": "), 1u);
}

TEST_F(ContainerSchedules, RoutesAnswerTheirBodiesAndHideTheDeploymentInFailures) {
  const fs::path alpha = make_project(projects() / "Alpha", "id-a");
  const std::string id = scheduled("nightly", TestOrchestrator::obj({{"project_id", "id-a"}, {"procedure_id", "proc-id-a"},
                                                                     {"schedule_type", "repeated"}}));
  run_of(id, "SCHEDULED", TestOrchestrator::obj({{"expected_start_time", "2026-07-01T00:00:00Z"}}));
  (void)scheduled("other", TestOrchestrator::obj({{"project_id", "id-other"}, {"procedure_id", "p"}}));

  test::Answer listed = get("/api/schedules?project_path=" + enc(alpha.string()));
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(listed.json().size(), 1u) << listed.body;
  Json row = listed.json()[0];
  EXPECT_EQ(row["deployment_name"], "nightly");
  EXPECT_EQ(row["project_name"], "Alpha");
  EXPECT_EQ(row["next_run"], "2026-07-01T00:00:00Z");
  EXPECT_EQ(row["is_complete"], false);
  EXPECT_EQ(row["needs_refresh"], false);
  EXPECT_EQ(row["project_path_exists"], true);
  EXPECT_EQ(row["hidden"], false);
  EXPECT_EQ(get("/api/schedules?deployment_id=" + id + "&procedure_id=proc-id-a&force_fetch=true").json().size(), 1u);
  EXPECT_EQ(get("/api/schedules").json().size(), 2u);

  // Hiding an active schedule with an upcoming run.
  test::Answer refused = post("/api/schedules/hide?deployment_id=" + id);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.detail(),
            "Error hiding schedule: Cannot hide an active schedule with upcoming runs. Deactivate it first.");
  EXPECT_EQ(log_count("Error hiding schedule " + id + ": Cannot hide an active schedule"), 1u);

  test::Answer off = post("/api/schedules/deactivate?deployment_id=" + id);
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.json(), Json({{"message", "Schedule " + id + " deactivated successfully"}}));
  test::Answer hidden = post("/api/schedules/hide?deployment_id=" + id);
  EXPECT_EQ(hidden.status, 200);
  EXPECT_EQ(hidden.body, "null");
  row = get("/api/schedules?deployment_id=" + id).json()[0];
  EXPECT_EQ(row["hidden"], true);
  EXPECT_EQ(row["active"], false);

  test::Answer on = post("/api/schedules/activate?deployment_id=" + id);
  EXPECT_EQ(on.json(), Json({{"message", "Schedule " + id + " activated successfully"}}));
  test::Answer shown = post("/api/schedules/unhide?deployment_id=" + id);
  EXPECT_EQ(shown.status, 200);
  EXPECT_EQ(shown.body, "null");
  row = get("/api/schedules?deployment_id=" + id).json()[0];
  EXPECT_EQ(row["hidden"], false);
  EXPECT_EQ(row["active"], true);

  // A switch the orchestrator fails: the line names the deployment, the
  // answer does not.
  orchestrator.script("POST", ".*/pause_deployment", 500, R"({"detail": "pool is down"})");
  test::Answer failed = post("/api/schedules/deactivate?deployment_id=" + id);
  EXPECT_EQ(failed.status, 400);
  EXPECT_TRUE(failed.detail().starts_with("Error deactivating schedule: Orchestrator answered 500"))
      << failed.detail();
  EXPECT_EQ(log_count("Error deactivating schedule " + id + ": "), 2u) << "the service's line and the route's";

  EXPECT_EQ(post("/api/schedules/activate").status, 422);
}

TEST_F(ContainerSchedules, ActiveSchedulesHoldBackADeletionPausedOnesDoNot) {
  const fs::path alpha = make_project(projects() / "Alpha", "id-a");
  ASSERT_EQ(get("/api/projects/all").status, 200);
  const std::string s1 = scheduled("s1", TestOrchestrator::obj({{"project_id", "id-a"}, {"procedure_id", "p"}}));
  const std::string s2 = scheduled("s2", TestOrchestrator::obj({{"project_id", "id-a"}, {"procedure_id", "p"}}));
  (void)scheduled("elsewhere", TestOrchestrator::obj({{"project_id", "id-b"}, {"procedure_id", "p"}}));

  test::Answer refused = del("/api/projects/delete?project_path=" + enc(alpha.string()));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.detail(),
            "Error deleting project: 400: Cannot delete project with 2 active schedule(s). Please deactivate all "
            "schedules before deleting the project.");
  EXPECT_TRUE(fs::exists(alpha / "project.json"));
  EXPECT_TRUE(api::PROJECTS.find_first([](const projects::Project& p) { return p.id == "id-a"; }));

  ScheduleService(s1).deactivate();
  ScheduleService(s2).deactivate();
  test::Answer deleted = del("/api/projects/delete?project_path=" + enc(alpha.string()));
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_FALSE(fs::exists(alpha));
}

TEST_F(ContainerSchedules, AScheduleDeployedOnARecurrenceRuleIsListedWithIt) {
  (void)make_project(projects() / "Alpha", "id-a");
  const Value params = TestOrchestrator::obj({{"project_id", "id-a"}, {"procedure_id", "proc-id-a"},
                                              {"execution_type", "scheduled"}, {"schedule_type", "repeated"}});
  const auto deployed = execution_engine::deploy_and_run("Alpha nightly", params, "FREQ=DAILY;BYHOUR=2");
  EXPECT_FALSE(deployed.flow_run_id) << "a schedule starts no run at once";

  const auto listed = ScheduleService::get_schedules_filtered({.procedure_id = "proc-id-a"});
  ASSERT_EQ(listed.size(), 1u);
  const Schedule& s = listed[0];
  EXPECT_EQ(s.deployment_id, deployed.deployment_id);
  EXPECT_EQ(s.deployment_name, "Alpha nightly");
  EXPECT_EQ(s.rrule, "FREQ=DAILY;BYHOUR=2");
  EXPECT_EQ(s.work_pool_name, "work-pool");
  EXPECT_EQ(s.project_name, "Alpha");
  EXPECT_EQ(s.procedure_name, "Load");
  EXPECT_EQ(s.active, true);
  EXPECT_TRUE(s.created_at);
  // The orchestrator has not planned a run yet: the data wants a refresh.
  EXPECT_FALSE(s.next_run);
  EXPECT_TRUE(s.needs_refresh());
  EXPECT_FALSE(s.is_complete());
}

// ------------------------------------------------------------ desktop mode

TEST(DesktopSchedules, TheServiceFindsNoDeploymentAndChangesNothing) {
  execution_engine::set_orchestrator_config(execution_engine::OrchestratorConfig());
  api::PROJECTS.clear();
  EXPECT_TRUE(ScheduleService::get_schedules_filtered({.force_fetch = true}).empty());
  ScheduleService("d-1").activate();
  ScheduleService("d-1").deactivate();
  for (auto op : {&ScheduleService::hide, &ScheduleService::unhide}) {
    try {
      (ScheduleService("d-1").*op)();
      ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(), "Deployment not found: d-1");
    }
  }
  const std::string log = test::read_file(settings().log_file());
  EXPECT_NE(log.find("Error hiding deployment d-1: Deployment not found: d-1"), std::string::npos);
  EXPECT_NE(log.find("Error unhiding deployment d-1: Deployment not found: d-1"), std::string::npos);
  api::PROJECTS.clear();
}

// The router on the desktop: no project is loaded for the listing, and the
// switches are refused before any service is made.
class DesktopRoutes : public test::ProjectsApi {
 protected:
  void SetUp() override {
    ProjectsApi::SetUp();
    execution_engine::set_orchestrator_config(execution_engine::OrchestratorConfig());
  }
};

TEST_F(DesktopRoutes, TheListLoadsNoProjectAndTheSwitchesLogNothing) {
  (void)make_project(projects() / "Alpha", "id-a");
  for (const std::string& query :
       std::vector<std::string>{"", "?force_fetch=true", "?project_path=" + enc((projects() / "Alpha").string())}) {
    const test::Answer listed = get("/api/schedules" + query);
    EXPECT_EQ(listed.status, 200) << query;
    EXPECT_EQ(listed.body, "[]") << query;
  }
  EXPECT_TRUE(api::PROJECTS.empty());
  const std::string before = log_text();
  for (const char* route : {"activate", "deactivate", "hide", "unhide"}) {
    const test::Answer refused = post(std::string("/api/schedules/") + route + "?deployment_id=d-1");
    EXPECT_EQ(refused.status, 501) << route;
    EXPECT_EQ(post(std::string("/api/schedules/") + route).status, 422) << route;
  }
  EXPECT_EQ(log_text(), before);
}

// The built program on the desktop: an empty list whatever is asked, 501 for
// every switch, the request check first.
TEST(DesktopSchedules, TheProgramListsNothingAndRefusesEverySwitchWith501) {
  testing::NativeProcess p;
  p.start();
  ASSERT_TRUE(p.wait_ready()) << p.console();
  auto cli = p.client();
  for (const std::string query : {"", "?force_fetch=true", "?deployment_id=x&procedure_id=y&project_path=%2Fz"}) {
    auto res = cli.Get("/api/schedules" + query, p.own_host());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << query;
    EXPECT_EQ(res->body, "[]") << query;
  }
  const std::size_t lines_before = p.log().size();
  for (const char* route : {"activate", "deactivate", "hide", "unhide"}) {
    auto res = cli.Post(std::string("/api/schedules/") + route + "?deployment_id=d-1", p.own_host(), "", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 501) << route;
    EXPECT_EQ(Json::parse(res->body)["detail"],
              "Scheduling is not available in the native installation of Vexilon. Use the Docker deployment for "
              "scheduling support.")
        << route;
    auto missing = cli.Post(std::string("/api/schedules/") + route, p.own_host(), "", "text/plain");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 422) << route;
  }
  // Refused before any handling: nothing logged.
  const std::vector<std::string> lines = p.log();
  for (std::size_t i = lines_before; i < lines.size(); ++i) EXPECT_FALSE(lines[i].starts_with("Error")) << lines[i];
}

// The built program in container mode, on a data root of its own: the
// listing joins the project stored there, the hide refusal and the hidden
// flag travel over its HTTP.
TEST(ContainerProgram, ListsSchedulesOfItsOwnProjectsAndHidesThem) {
  TestOrchestrator orchestrator;
  testing::NativeProcess p;
  const fs::path marker = p.home() / "container-marker";
  const fs::path root = p.home() / "vx";
  test::write_file(marker, "");
  const fs::path alpha = root / "Projects" / "Alpha";
  fs::create_directories(alpha);
  test::write_file(alpha / "project.json",
                   Json({{"id", "id-a"}, {"path", alpha.string()}, {"procedures", Json::array({{{"id", "p1"}, {"name", "Nightly load"}}})}})
                       .dump(4));
  const std::string id = orchestrator.add_deployment(TestOrchestrator::obj(
      {{"name", "nightly"},
       {"parameters", TestOrchestrator::obj({{"execution_type", "scheduled"}, {"project_id", "id-a"},
                                             {"procedure_id", "p1"}, {"schedule_type", "repeated"}})}}));
  (void)orchestrator.add_flow_run(TestOrchestrator::obj(
      {{"deployment_id", id}, {"state", TestOrchestrator::state("SCHEDULED")}}));

  p.set_env("VX_CONTAINER_MARKER", marker.string());
  p.set_env("VX_CONTAINER_DATA_ROOT", root.string());
  p.set_env("VX_ORCHESTRATOR_URL", orchestrator.api_url());
  p.start();
  ASSERT_TRUE(p.wait_ready()) << p.console();
  auto cli = p.client();

  auto listed = cli.Get("/api/schedules", p.own_host());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->status, 200) << listed->body;
  Json rows = Json::parse(listed->body);
  ASSERT_EQ(rows.size(), 1u) << listed->body;
  EXPECT_EQ(rows[0]["project_name"], "Alpha");
  EXPECT_EQ(rows[0]["procedure_name"], "Nightly load");
  EXPECT_EQ(rows[0]["project_path"], alpha.string());
  EXPECT_EQ(rows[0]["project_path_exists"], true);
  EXPECT_EQ(rows[0]["is_complete"], false);
  EXPECT_EQ(rows[0]["needs_refresh"], false);

  auto refused = cli.Post("/api/schedules/hide?deployment_id=" + id, p.own_host(), "", "text/plain");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(Json::parse(refused->body)["detail"],
            "Error hiding schedule: Cannot hide an active schedule with upcoming runs. Deactivate it first.");

  auto paused = cli.Post("/api/schedules/deactivate?deployment_id=" + id, p.own_host(), "", "text/plain");
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->status, 200) << paused->body;
  auto hidden = cli.Post("/api/schedules/hide?deployment_id=" + id, p.own_host(), "", "text/plain");
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->status, 200) << hidden->body;
  EXPECT_EQ(hidden->body, "null");

  // The path holds only letters, digits, "_" and "/": sent as it is.
  rows = Json::parse(cli.Get("/api/schedules?project_path=" + alpha.string(), p.own_host())->body);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["hidden"], true);
  EXPECT_EQ(rows[0]["active"], false);
  EXPECT_EQ(rows[0]["needs_refresh"], false);
}

}  // namespace
}  // namespace vx
