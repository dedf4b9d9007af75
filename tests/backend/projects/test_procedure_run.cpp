// Validation before a run, the procedure run and the run of one step, with
// probe steps and probe connections.
#include <gtest/gtest.h>

#include "backend/adaptors/registries.hpp"
#include "backend/formula/formula_expressions.hpp"
#include "backend/projects/expression.hpp"
#include "backend/projects/connection_probe.hpp"
#include "backend/projects/run_support.hpp"
#include "backend/projects/steps/list.hpp"

namespace vx::projects {
namespace {

using test::Journal;
using test::make_variable;
using test::ProbeConnection;
using test::ProbeStep;
using test::RunProject;

using Lines = std::vector<std::string>;

// Compares whole lines; a line that merely contains the text does not count.
bool contains(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Gives each test its own project, adaptor and journal, while the adaptor registry and the
// expression factory are shared by the whole process. That is why SetUp registers them and
// TearDown takes them out again. Conditions on steps are written as formulas, so they need the
// factory installed before a run.
struct ProcedureRun : ::testing::Test {
  RunProject p;
  std::shared_ptr<test::InMemoryAdaptor> adaptor = test::InMemoryAdaptor::make();
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();

  void SetUp() override {
    adaptors::ADAPTORS.append(adaptor);
    formula::install_formula_expressions();
  }
  void TearDown() override {
    install_expression_factory(nullptr);
    // Removal goes by id, so adaptors registered by others stay in place.
    adaptors::ADAPTORS.remove_if([&](const adaptors::Adaptor& a) { return a.id == adaptor->id; });
  }
  // Adding a connection to the project does not make a run use it; a step has to name it in its
  // heavy set. The connections of a test write to one journal, so the order of entering and
  // leaving can be read across them.
  std::shared_ptr<ProbeConnection> connection(const std::string& name, std::int64_t max_threads = 2) {
    auto c = ProbeConnection::make(*adaptor, name, max_threads, journal);
    p.project->connections.push_back(c);
    return c;
  }
  Procedure& procedure() { return *p.procedure(); }
};

// ---- validation --------------------------------------------------------------------

TEST_F(ProcedureRun, ValidationTestsEachUsedConnectionOnceAndNamesFailuresFirst) {
  auto crm = connection("CRM");
  auto warehouse = connection("Warehouse");
  auto unused = connection("Unused");
  auto a = p.add_probe("A");
  auto b = p.add_probe("B");
  auto off = p.add_probe("Off");
  // CRM is used by two steps and must still be tested once. The connection of the disabled step is
  // not tested, and that step's problems are not asked for.
  a->heavy.insert(crm);
  b->heavy.insert(crm);
  b->heavy.insert(warehouse);
  off->heavy.insert(unused);
  off->enabled = false;
  off->problems = {"never looked at"};

  EXPECT_TRUE(procedure().validate());
  EXPECT_EQ(crm->tests.load(), 1);
  EXPECT_EQ(warehouse->tests.load(), 1);
  EXPECT_EQ(unused->tests.load(), 0);
  EXPECT_TRUE(procedure().invalid_reasons.empty());

  crm->reachable = false;
  warehouse->reachable = false;
  b->problems = {};
  a->problems = {"one", "two"};
  auto empty_reasons = p.add_probe("Empty");
  empty_reasons->problems = {""};  // a step that is invalid with one empty reason
  EXPECT_FALSE(procedure().validate());
  // Connections come first, then steps in their order. The reasons of a step follow its heading,
  // one to a line, so "one" and "two" give "Invalid step 'A':\none\ntwo". B uses both unreachable
  // connections but has no problem of its own, so it gets no entry.
  EXPECT_EQ(procedure().invalid_reasons,
            (Lines{"Couldn't connect to server 'CRM'.", "Couldn't connect to server 'Warehouse'.",
                   "Invalid step 'A':\none\ntwo", "Invalid step 'Empty':\n"}));

  // Mended in between: the next validation starts afresh.
  crm->reachable = true;
  warehouse->reachable = true;
  a->problems = {};
  empty_reasons->problems = {};
  EXPECT_TRUE(procedure().validate());
  EXPECT_TRUE(procedure().invalid_reasons.empty());
}

TEST_F(ProcedureRun, ValidationStopCheckRaisesAfterTheTests) {
  auto crm = connection("CRM");
  p.add_probe("A")->heavy.insert(crm);
  // The check throws at its first call, yet crm has been tested once by then. Cancelling is not a
  // finding, so the procedure still counts as valid.
  EXPECT_THROW(procedure().validate([] { throw ExecutionCancelled(); }), ExecutionCancelled);
  EXPECT_EQ(crm->tests.load(), 1);
  EXPECT_TRUE(procedure().valid);
}

TEST_F(ProcedureRun, FailedValidationEndsTheRunBeforeAnyConnection) {
  auto crm = connection("CRM");
  crm->reachable = false;
  auto a = p.add_probe("A");
  a->heavy.insert(crm);
  bool ran = false;
  a->action = [&](ProbeStep&, Execution&, const ConnectionThreads*) {
    ran = true;
    return ValueMap{};
  };
  auto run = p.run();
  // A failed validation is reported through the run's status and message; execute returns none and
  // does not throw.
  EXPECT_TRUE(procedure().execute(*run).is_none());
  EXPECT_FALSE(ran);
  EXPECT_EQ(run->status(), ExecutionStatus::FAILED);
  EXPECT_EQ(run->error_message(),
            "Execution terminated due to validation error: Couldn't connect to server 'CRM'.");
  // An empty journal shows that no connection was entered, not even to be left again.
  EXPECT_EQ(journal->snapshot(), Lines{});
  // skip_validation runs it all the same.
  auto second = p.run("main", "Execution 2");
  (void)procedure().execute(*second, nullptr, true);
  // The connection is still unreachable here, so the step could run only because validation was
  // passed over.
  EXPECT_TRUE(ran);
}

// A connection kind that leaves its secrets in its own errors (here the
// body of a 401 that echoes the key, as sent and percent-encoded): the
// reason the run stops for names the connection and what it found, with
// the key masked in either form, in the run's error and its log.
TEST_F(ProcedureRun, AFailedConnectionsReasonShowsNoneOfItsSecrets) {
  const std::string key = "Tok/9+Zq=run-4471";
  // The key holds characters that percent-encoding changes, so the two forms differ and masking
  // one would leave the other readable.
  const std::string quoted = "Tok%2F9%2BZq%3Drun-4471";  // urllib.parse.quote(key, safe="")
  auto crm = connection("CRM");
  // The key is placed among the connection's details, and the error text below repeats it in both
  // forms.
  crm->connection_details.set(Value("api_key"), Value(key));
  crm->reachable = false;
  crm->errors = std::vector<std::string>{"The service answered 401: {\"detail\": \"refused " + key + " (sent as " +
                                         quoted + ")\"}"};
  p.add_probe("A")->heavy.insert(crm);
  auto run = p.run();
  EXPECT_TRUE(procedure().execute(*run).is_none());
  EXPECT_EQ(run->status(), ExecutionStatus::FAILED);
  // An absent message becomes an empty text, so the checks below fail with a readable result
  // instead of an exception.
  const std::string error = run->error_message().value_or("");
  EXPECT_NE(error.find("Couldn't connect to server 'CRM'. The service answered 401"), std::string::npos) << error;
  // These words stand between the two forms of the key. Finding them shows that the rest of the
  // error was kept and not dropped along with the key.
  EXPECT_NE(error.find("(sent as "), std::string::npos) << error;
  // The log and the run's error are searched in one loop, because the reason appears in more than
  // one place.
  Lines seen = RunProject::messages(*run);
  seen.push_back(error);
  for (const std::string& text : seen) {
    EXPECT_EQ(text.find(key), std::string::npos) << text;
    EXPECT_EQ(text.find(quoted), std::string::npos) << text;
  }
}

// ---- a serial run -------------------------------------------------------------------

TEST_F(ProcedureRun, SerialRunFlowsValuesAndReturnsTheReturnVariable) {
  auto crm = connection("CRM");
  auto warehouse = connection("Warehouse");
  auto given = make_variable("given");
  auto fallback = make_variable("fallback");
  // No value is passed for this variable, so the step has to receive its default.
  fallback->default_value = Value("dflt");
  procedure().variables->push_back(given);
  procedure().variables->push_back(fallback);

  auto first = p.add_probe("First");
  auto out = make_variable("out");
  first->output_variables.push_back(out);
  // Warehouse goes in before CRM, the reverse of their order in the project. The journal below
  // therefore shows that connections are entered in the order the steps name them.
  first->heavy.insert(warehouse);
  first->heavy.insert(crm);
  ValueMap seen;
  first->action = [&](ProbeStep& self, Execution& e, const ConnectionThreads* allocation) {
    seen = self.input_values(e);
    // The connection was made with 2 threads, and in a serial run the step gets both.
    EXPECT_EQ(allocation->get(*crm), 2);
    // Set on the variable, which is also the return variable, and returned in the map as well;
    // entries of the returned map end up in the caller's values.
    out->value = Value("made by First");
    return ValueMap{{Value("out"), Value("made by First")}};
  };
  auto skipped = p.add_probe("Skipped");
  // The run is given "yes", so this condition is false and the step is skipped.
  skipped->condition.expression_string = "given == 'no'";
  auto off = p.add_probe("Off");
  off->enabled = false;
  auto last = p.add_probe("Last");
  // Holds only if First's output has reached the values by the time Last is considered, so it
  // checks the flow between steps.
  last->condition.expression_string = "out == 'made by First'";
  procedure().return_variable = out;
  // The output was added to First after the step had joined the procedure, so inputs worked out
  // before that may lack it.
  procedure().set_variables(procedure().variables);  // wire the steps' inputs again
  // Set before the run, so that lines logged at DEBUG are kept for the checks below.
  procedure().execution_settings->log_level = LogLevel::DEBUG;

  auto run = p.run();
  // "extra" is no variable of the procedure. It must still be in the map afterwards, beside the
  // outputs added by the run.
  ValueMap values{{Value("given"), Value("yes")}, {Value("extra"), Value(7)}};
  const Value result = procedure().execute(*run, &values);

  EXPECT_EQ(result, Value("made by First"));
  EXPECT_EQ(seen.find("given")->as_string(), "yes");
  EXPECT_EQ(seen.find("fallback")->as_string(), "dflt");
  // Nobody passed this entry: the run adds itself to the values a step receives.
  EXPECT_NE(seen.find("_execution"), nullptr);
  EXPECT_EQ(values.find("out")->as_string(), "made by First");
  EXPECT_EQ(values.find("extra")->as_int(), 7);

  const auto& records = run->step_executions();
  ASSERT_EQ(records.size(), 3u);  // the disabled step has none
  EXPECT_EQ(records[0]->progress(), Value(100));
  EXPECT_TRUE(records[0]->start_time() && records[0]->end_time());
  EXPECT_EQ(records[1]->progress(), Value(0));
  // A skipped step keeps its record, with progress 0 and no start time, so it can be told from one
  // that ran to 100.
  EXPECT_EQ(records[1]->skipped(), true);
  EXPECT_EQ(records[1]->progress_message(), "Step skipped due to condition not met");
  EXPECT_FALSE(records[1]->start_time());
  EXPECT_EQ(records[2]->progress(), Value(100));
  // A successful execute leaves the run RUNNING; ending it is left to the caller.
  EXPECT_EQ(run->status(), ExecutionStatus::RUNNING);

  // Each used connection entered once, exited in reverse order.
  EXPECT_EQ(journal->snapshot(), (Lines{"enter Warehouse", "enter CRM", "exit CRM", "exit Warehouse"}));
  const Lines log = RunProject::messages(*run);
  EXPECT_TRUE(contains(log, "Entering context for connections: {" + warehouse->repr() + ", " + crm->repr() + "}"));
  EXPECT_TRUE(contains(log, "Executing steps in series."));
  EXPECT_TRUE(contains(log, "Step 'Skipped' condition not met. Skipping execution."));
  EXPECT_TRUE(contains(log, "Procedure 'Main' executed with return value: made by First"));
  const auto timing = std::find_if(log.begin(), log.end(),
                                   [](const std::string& l) { return l.starts_with("Step 'First' executed in "); });
  ASSERT_NE(timing, log.end());
  // Three decimals: "0.000" for a step quicker than half a millisecond.
  const std::string seconds = timing->substr(25, timing->size() - 25 - 9);
  EXPECT_TRUE(timing->ends_with(" seconds."));
  ASSERT_GE(seconds.size(), 5u) << *timing;
  // With three decimals the point is the fourth character from the end; in "0.000" that is index
  // 1.
  EXPECT_EQ(seconds[seconds.size() - 4], '.') << *timing;

  // The steps keep the run's variables, "_execution" among them, and the
  // run keeps the project that keeps the steps: the run still ends with its
  // last holder.
  const std::weak_ptr<Execution> watched = run;
  // The maps seen and values are still alive here, and seen has the "_execution" entry. The run
  // can expire only if neither they nor the steps own it.
  run.reset();
  EXPECT_TRUE(watched.expired());
}

TEST_F(ProcedureRun, StepFailuresStopTheRun) {
  struct Case {
    const char* name;
    bool raise;
  };
  // A step can fail in two ways: by recording an error and returning normally, or by throwing.
  // Both must stop the run, but they leave different traces.
  for (const Case c : {Case{"recorded", false}, Case{"raised", true}}) {
    SCOPED_TRACE(c.name);
    // A project of its own for each case, so the second does not inherit steps from the first.
    RunProject q;
    auto bad = q.add_probe("Bad");
    auto after = q.add_probe("After");
    bad->action = [&](ProbeStep& self, Execution& e, const ConnectionThreads*) {
      if (c.raise) throw ValueError("broken input");
      // Records the error but still returns an output, to show that outputs of a failed step are
      // not thrown away.
      self.step_execution(e)->set_error_message("half done");
      return ValueMap{{Value("partial"), Value(1)}};
    };
    auto run = q.run();
    ValueMap values;
    (void)q.procedure()->execute(*run, &values);
    // Neither kind of failure leaves execute as an exception; the status, the stop flag and the
    // message carry it.
    EXPECT_EQ(run->status(), ExecutionStatus::FAILED);
    EXPECT_TRUE(run->stop_flag());
    const Lines log = RunProject::messages(*run);
    EXPECT_TRUE(contains(log, "Execution stopped - skipping step 'After'."));
    // Steps after the failure are marked as skipped, in the same way as one whose condition was
    // not met.
    EXPECT_EQ(run->step_executions()[1]->progress(), Value(0));
    EXPECT_EQ(run->step_executions()[1]->skipped(), true);
    if (c.raise) {
      EXPECT_EQ(run->error_message(), "Execution terminated due to uncaught error in step 'Bad': broken input");
      EXPECT_TRUE(contains(RunProject::messages(*run, LogLevel::ERROR),
                           "Execution terminated due to uncaught error in step 'Bad': broken input"));
      // A step that threw was never closed, so its record has no end time.
      EXPECT_FALSE(run->step_executions()[0]->end_time());
    } else {
      // The step's own message stays on its record; the run's names it.
      EXPECT_EQ(run->step_executions()[0]->error_message(), "half done");
      EXPECT_EQ(run->error_message(), "Execution stopped due to error in step 'Bad': half done");
      EXPECT_TRUE(contains(log, "Stopping execution due to error in step 'Bad'."));
      EXPECT_EQ(values.find("partial")->as_int(), 1);
      // Progress stays at 5, between the 0 of a step that never began and the 100 of one that
      // finished.
      EXPECT_EQ(run->step_executions()[0]->progress(), Value(5));
    }
  }
}

TEST_F(ProcedureRun, UserStopInsideAStepCancelsRatherThanFails) {
  auto first = p.add_probe("First");
  auto second = p.add_probe("Second");
  first->action = [](ProbeStep&, Execution& e, const ConnectionThreads*) -> ValueMap {
    // stop() only asks for the end; stop_check() is what throws, so the return below is not
    // reached.
    e.stop();
    e.stop_check();
    return {};
  };
  auto run = p.run();
  (void)procedure().execute(*run);
  // A stop by the user is no failure: the status is CANCELLING, no error message is set, and the
  // steps that follow are still skipped.
  EXPECT_EQ(run->status(), ExecutionStatus::CANCELLING);
  EXPECT_EQ(run->error_message(), std::nullopt);
  const Lines log = RunProject::messages(*run);
  EXPECT_TRUE(contains(log, "Execution cancelled by user."));
  EXPECT_TRUE(contains(log, "Execution stopped - skipping step 'Second'."));
  EXPECT_EQ(run->step_executions()[0]->progress(), Value(5));
}

TEST_F(ProcedureRun, StopBeforeTheStepsLeavesTheRunAndExitsConnections) {
  auto crm = connection("CRM");
  auto warehouse = connection("Warehouse");
  auto a = p.add_probe("A");
  a->heavy.insert(crm);
  a->heavy.insert(warehouse);
  auto run = p.run();
  // The stop arrives while the connections are being entered.
  warehouse->on_enter = [&] { run->set_stop_flag(); };
  // The flag is noticed after the connections are open and before the first step. Unlike a stop
  // inside a step, this one leaves execute as ExecutionCancelled.
  EXPECT_THROW((void)procedure().execute(*run), ExecutionCancelled);
  // Connections already entered are left in reverse order even though the run was stopped, and
  // they are told that an error ended it.
  EXPECT_EQ(journal->snapshot(),
            (Lines{"enter CRM", "enter Warehouse", "exit after error Warehouse", "exit after error CRM"}));
  EXPECT_EQ(run->step_executions()[0]->progress(), Value(0));
}

TEST_F(ProcedureRun, MissingRecordIsAnErrorOfTheStep) {
  // The run is made for "main" but is handed a step of "other", so it has no record for that step.
  RunProject q(R"([{"id": "main", "name": "Main"}, {"id": "other", "name": "Other"}])");
  q.add_probe("Here");
  auto stranger = q.add_probe("Stranger", "other");
  auto run = q.run("main");
  auto variables = std::make_shared<VariableList>();
  ValueMap values;
  // Called directly, without execute around it, to show that this function itself turns the
  // missing record into a failed run.
  Procedure::execute_step(stranger, *run, variables, values);
  EXPECT_EQ(run->status(), ExecutionStatus::FAILED);
  ASSERT_TRUE(run->error_message());
  // Compares the beginning only; the rest is the text of the inner error.
  EXPECT_TRUE(run->error_message()->starts_with("Execution terminated due to uncaught error in step 'Stranger': "));
}

}  // namespace
}  // namespace vx::projects

namespace vx::projects {
namespace {

// Sorted, so the checks do not depend on the order in which the walk finds the tables.
std::vector<std::string> names_of(const std::vector<std::shared_ptr<Table>>& tables) {
  std::vector<std::string> out;
  for (const auto& t : tables) out.push_back(t->name);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ProcedureTables, SourceAndTargetTablesWalkCalledProceduresOnce) {
  auto adaptor = test::InMemoryAdaptor::make();
  // A plain TEST has no fixture to register the adaptor, so it is done here and undone at the end.
  adaptors::ADAPTORS.append(adaptor);
  auto a = adaptor->connect("A");
  auto b = adaptor->connect("B");
  // Both connections get the same table names, so a result can be right only if tables are told
  // apart by connection.
  for (const char* t : {"people", "orders"}) {
    a->add_table(t, {"id"}, "id");
    b->add_table(t, {"id"}, "id");
  }
  RunProject p(R"([{"id": "main", "name": "Main"}, {"id": "child", "name": "Child"}])", {a, b});
  p.project->connections = {a, b};
  auto add = [&](const std::string& procedure_id, const std::string& stored) {
    p.procedure(procedure_id)->add_step(read_step(json::parse(stored)), false);
  };
  const std::string A = a->id;
  const std::string B = b->id;
  add("main", R"({"type_name": "Extract Records", "identifier": "E1", "connection_id": ")" + A +
                  R"(", "table_name": "people"})");
  // An empty table name contributes nothing and is not an error.
  add("main", R"({"type_name": "Extract Records", "identifier": "E2", "connection_id": ")" + A +
                  R"(", "table_name": ""})");
  add("main", R"({"type_name": "Extract Records", "identifier": "E3", "connection_id": ")" + B +
                  R"(", "table_name": "orders"})");
  // Disabled, so its tables are left out for both directions.
  add("main", R"({"type_name": "Migrate Records", "identifier": "Off", "enabled": false, "source_connection_id": ")" +
                  A + R"(", "source_table_name": "ghosts", "target_connection_id": ")" + A +
                  R"(", "target_table_name": "ghosts"})");
  // The procedure calls itself. The walk has to remember where it has been, or it would never end.
  add("main", R"({"type_name": "Call Procedure", "identifier": "Self", "target_procedure_id": "main"})");
  // Two steps lead to the child, yet its table must be listed once.
  add("main", R"({"type_name": "Call Procedure", "identifier": "C1", "target_procedure_id": "child"})");
  add("main", R"({"type_name": "Iterate", "identifier": "C2", "target_procedure_id": "child"})");
  add("child", R"({"type_name": "Migrate Records", "identifier": "M", "source_connection_id": ")" + A +
                   R"(", "source_table_name": "missing", "target_connection_id": ")" + A +
                   R"(", "target_table_name": "orders"})");

  // For A the sources are people from E1; E2 names no table, and "missing" in the child does not
  // exist on A, so it drops out without an error.
  EXPECT_EQ(names_of(p.procedure()->source_tables(*a)), (std::vector<std::string>{"people"}));
  // The one target comes from the child procedure, so the walk does follow calls.
  EXPECT_EQ(names_of(p.procedure()->target_tables(*a)), (std::vector<std::string>{"orders"}));
  EXPECT_EQ(names_of(p.procedure()->source_tables(*b)), (std::vector<std::string>{"orders"}));
  EXPECT_TRUE(p.procedure()->target_tables(*b).empty());

  // A step whose connection id names no connection fails the walk.
  add("child", R"({"type_name": "Extract Records", "identifier": "Lost", "connection_id": "nowhere"})");
  // The faulty step sits in the child, so the error has to travel out through the calling
  // procedure.
  EXPECT_THROW((void)p.procedure()->source_tables(*a), ValueError);
  adaptors::ADAPTORS.remove_if([&](const adaptors::Adaptor& x) { return x.id == adaptor->id; });
}

}  // namespace
}  // namespace vx::projects
