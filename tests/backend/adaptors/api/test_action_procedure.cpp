// Procedure actions of a REST table: the values each operation hands to the
// adaptor's procedure, what comes back, a procedure that fails or is
// missing, and runs of one procedure that never overlap.
#include "backend/adaptors/api/action_procedure.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/api/action_set.hpp"
#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/table.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/data_model/record.hpp"
#include "backend/data_model/record_value.hpp"
#include "backend/data_model/table_union.hpp"
#include "backend/projects/run_support.hpp"
#include "rest_adaptor_fixture.hpp"

namespace vx::test {
namespace {

using namespace adaptors::api;
using adaptors::RecordList;
using Table_ = adaptors::api::APITable;

// Fixture that plants one probe step in the procedure and watches what reaches it. A test sets
// `answer` to choose the procedure's return value, calls an operation on `action`, then reads
// `seen`, which gains one entry of input values per run. Tests that need a run to throw or to be
// timed replace the step's action instead, and then `seen` stays empty.
class ProcedureActions : public RestAdaptorTest {
 protected:
  void SetUp() override {
    RestAdaptorTest::SetUp();
    adaptor = load(R"({"name": "Shop", "id": "shop", "version": 1})");
    // The project has to be in place before the connection is made, since the connection works in
    // a copy of it and the probe is added to that copy.
    adaptor->project = adaptor_side.project;
    connection = make_connection("c1");
    // The procedure runs in the connection's own copy of the adaptor's
    // project: the probe goes there.
    ASSERT_TRUE(connection->adaptor_project());
    step = ProbeStep::make("Work");
    procedure().add_step(step, false);
    out = make_variable("out");
    out->data_type = projects::variable_type("other");  // records, counts: kept as they are
    step->output_variables.push_back(out);
    // The step's output variable is also the procedure's return variable, so whatever the probe
    // stores there is what the operation receives back.
    procedure().return_variable = out;
    // The inputs an adaptor author declares to receive the operations' values.
    for (const char* name : {"table", "table_name", "record", "record_id", "records", "existing_records", "query",
                             "fields", "limit", "offset"}) {
      auto input = make_variable(name);
      input->data_type = projects::variable_type("other");
      procedure().variables->push_back(input);
    }
    procedure().variables->push_back(make_variable("username"));
    procedure().variables->push_back(make_variable("adaptor_directory"));
    procedure().set_variables(procedure().variables);
    // The lock spans both the recording and the call to `answer`, so entries in `seen` cannot
    // interleave. An unset `answer` yields a none value, the case of a procedure that returns
    // nothing.
    step->action = [this](ProbeStep& self, projects::Execution& e, const projects::ConnectionThreads*) {
      ValueMap values = self.input_values(e);
      Value result;
      {
        std::lock_guard lock(mutex);
        seen.push_back(values);
        result = answer ? answer(values) : Value();
      }
      out->value = result;
      return ValueMap{{Value("out"), result}};
    };
    // The primary key is an Integer field, which is why later checks compare a record id with the
    // number 2 and not with text.
    table = std::dynamic_pointer_cast<Table_>(read_table_annotated(json::parse(
        R"({"type": "APITable", "name": "items", "id": "t-items", "primary_key_field_name": "id", )"
        R"("fields": {"id": {"name": "id", "type_name": "Integer"}, "name": {"name": "name", "type_name": "String"}}})")));
    // The calling run belongs to a project separate from the adaptor's, so a message or status
    // found on it was put there through the action.
    run = parent_side.run();
    // The stored procedure has the id "read" and the name "Read One", so the tests using this
    // action also exercise the lookup by name.
    action.procedure_id = "Read One";  // by name
  }

  // Reaches the procedure by id in the copy held by `connection`. It dereferences without a check,
  // so it may be called only once that connection and its project exist.
  projects::Procedure& procedure() { return *connection->adaptor_project()->get_procedure("read"); }

  // Each call gives a new connection on the shared adaptor. The id is spliced into the JSON as it
  // is, so it must hold no quotes or backslashes.
  std::shared_ptr<APIConnection> make_connection(const std::string& id) const {
    return std::dynamic_pointer_cast<APIConnection>(adaptor->make_connection(
        json::parse(R"({"id": ")" + id + R"(", "name": "Shop", "connection_details": {"api_root": "http://127.0.0.1:9/"}})")
            .as_map()));
  }

  // Records differ only in their id: `record(2)` holds id 2 and name "n". Their order in a result
  // therefore shows through the id or the pointer.
  RecordPtr record(std::int64_t id) {
    RecordInit init;
    init.table = table;
    init.data = RecordData::from_map(json::parse(R"({"id": )" + std::to_string(id) + R"(, "name": "n"})").as_map());
    return Record::make(std::move(init));
  }

  // The options carry a plain pointer to the fixture's run, which must stay alive until the
  // operation returns.
  adaptors::OperationOptions options() {
    adaptors::OperationOptions o;
    o.execution = run.get();
    return o;
  }

  RunProject parent_side;
  RunProject adaptor_side{R"([{"id": "read", "name": "Read One"}])"};
  std::shared_ptr<APIAdaptor> adaptor;
  std::shared_ptr<ProbeStep> step;
  projects::VariablePtr out;
  std::shared_ptr<Table_> table;
  std::shared_ptr<APIConnection> connection;
  projects::ExecutionPtr run;
  ProcedureAction action;
  // Held by the probe while it touches `seen` and `answer`. The tests read both without it, after
  // the operation has returned.
  std::mutex mutex;
  std::vector<ValueMap> seen;
  std::function<Value(const ValueMap&)> answer;
};

// The inputs an operation's run holds a value for, besides those every run
// gets.
std::vector<std::string> names_of(const ValueMap& values) {
  std::vector<std::string> out;
  for (const auto& [k, v] : values) {
    const std::string name = k.as_string();
    // A declared input that was given nothing is none and is dropped here, so declaring all ten
    // operation inputs in the fixture does not make them count as handed over.
    if (!v.is_none() && name != "username" && name != "adaptor_directory" && name != "_execution") out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Whether the run saw a value under each of `names`.
testing::AssertionResult holds(const ValueMap& values, const std::vector<std::string>& names) {
  // This is a subset check: further inputs with a value do not fail it, and the message gives just
  // the first name that is absent.
  const auto seen = names_of(values);
  for (const auto& name : names) {
    if (std::find(seen.begin(), seen.end(), name) == seen.end()) return testing::AssertionFailure() << "no " << name;
  }
  return testing::AssertionSuccess();
}

TEST_F(ProcedureActions, EachOperationHandsItsInputsAndGetsTheReturnValue) {
  const auto a = record(1);
  const auto b = record(2);
  answer = [&](const ValueMap&) { return Value::list({record_value(a), record_value(b)}); };

  auto chunks = action.extract(*table, connection.get(), [&] {
    adaptors::ExtractOptions o;
    o.execution = run.get();
    o.limit = 5;
    return o;
  }());
  const auto chunk = chunks->next();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(*chunk, (RecordList{a, b}));
  // The two records arrive together in one chunk, and the second call to `next` reports the end.
  EXPECT_FALSE(chunks->next());
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_TRUE(holds(seen[0], {"limit", "table", "table_name"}));
  EXPECT_EQ(*seen[0].find("limit"), Value(5));
  EXPECT_EQ(*seen[0].find("table_name"), Value("items"));
  // Every run gets the user (none on this connection) and the adaptor's folder.
  EXPECT_EQ(*seen[0].find("username"), Value(""));
  EXPECT_EQ(*seen[0].find("adaptor_directory"), Value(adaptor->directory().string()));

  // No value, or an empty list: still exactly one chunk, an empty one.
  for (const Value& nothing : {Value(), Value::list({})}) {
    // The lambda refers to the loop's own value, which holds because the extraction is finished
    // within the same pass.
    answer = [&](const ValueMap&) { return nothing; };
    auto none = action.extract(*table, connection.get(), [&] {
      adaptors::ExtractOptions o;
      o.execution = run.get();
      return o;
    }());
    const auto only = none->next();
    ASSERT_TRUE(only) << nothing.type_name();
    EXPECT_TRUE(only->empty());
    EXPECT_FALSE(none->next());
  }

  // The three extractions above left their entries in `seen`; without clearing, the counts and
  // indexes below would refer to those runs.
  seen.clear();
  answer = {};
  action.insert(*table, {a, b}, connection.get(), options());
  // Insert runs the procedure once per record, so two records make two entries and the second one
  // carries `b`.
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_TRUE(holds(seen[0], {"record", "table", "table_name"}));
  EXPECT_EQ(value_record(*seen[1].find("record")), b);

  seen.clear();
  // The lists are crossed on purpose to tell them apart. The second run pairs `b` from the first
  // list with `a` from the second, and its `record_id` is 2, so the id is taken from the first
  // list.
  action.update(*table, {a, b}, {b, a}, connection.get(), options());
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_TRUE(holds(seen[1], {"record", "record_id", "table", "table_name"}));
  EXPECT_EQ(*seen[1].find("record_id"), Value(2));

  seen.clear();
  // Unlike update, the multi form makes a single run that receives both lists whole.
  action.update_multi(*table, {a}, {b}, connection.get(), std::nullopt, options());
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_TRUE(holds(seen[0], {"existing_records", "records", "table", "table_name"}));

  answer = [](const ValueMap&) { return Value(42); };
  EXPECT_EQ(action.source_count(*table, connection.get(), nullptr, options()), 42);
}

TEST_F(ProcedureActions, AFailedChildRaisesItsErrorAndAMissingProcedureIsLogged) {
  step->action = [](ProbeStep&, projects::Execution&, const projects::ConnectionThreads*) -> ValueMap {
    throw RuntimeError("the service said no");
  };
  // Caught by hand rather than with a throw assertion because the message is checked too. The
  // search is for a part of the text, so words added around the step's message are accepted.
  try {
    action.insert(*table, {record(1)}, connection.get(), options());
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("the service said no"), std::string::npos) << e.what();
  }
  // The parent run goes on: its own status is not touched.
  EXPECT_NE(run->status(), projects::ExecutionStatus::FAILED);

  ProcedureAction missing;
  missing.procedure_id = "nope";
  // An unknown procedure does not throw when there is a run to log to: the result is null and the
  // error line goes to the calling run.
  EXPECT_EQ(missing.extract_single_record(*table, "1", connection.get(), options()), nullptr);
  const auto lines = RunProject::messages(*run, LogLevel::ERROR);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Cannot run procedure action - no procedure with ID 'nope' found on the adaptor project."),
            lines.end());
  // With empty options there is no run to log to, and the same call throws instead of returning
  // null.
  EXPECT_THROW((void)missing.extract_single_record(*table, "1", connection.get(), {}), ValueError);
}

TEST_F(ProcedureActions, RunsInTheCallingConnectionsOwnProject) {
  // The adaptor's stored project, and a second connection's copy, each
  // with a probe of their own: neither may run for this connection.
  std::vector<std::string> elsewhere;
  // Builds an action that notes where it ran. `where` is copied because the closure outlives this
  // call, while `elsewhere` is shared so that both strays report into one list.
  auto stray = [&elsewhere](const std::string& where) {
    return [&elsewhere, where](ProbeStep&, projects::Execution&, const projects::ConnectionThreads*) {
      elsewhere.push_back(where);
      return ValueMap{};
    };
  };
  const auto other = make_connection("c2");
  ASSERT_TRUE(other->adaptor_project());
  // Added once both copies are made (a probe has no stored form).
  adaptor_side.add_probe("Stored", "read")->action = stray("the adaptor's project");
  // If both connections shared one project, the probe added below would land in the procedure
  // under test and the check would mean nothing.
  ASSERT_NE(other->adaptor_project(), connection->adaptor_project());
  auto other_probe = ProbeStep::make("Other");
  other_probe->action = stray("the other connection's project");
  other->adaptor_project()->get_procedure("read")->add_step(other_probe, false);

  const projects::ExecutionProject* ran_in = nullptr;
  // The fixture's action is copied before it is replaced, so the wrapper can note the project and
  // still record inputs and answer. Calling `step->action` from inside the wrapper would recurse.
  auto recorded = step->action;
  step->action = [&](ProbeStep& self, projects::Execution& e, const projects::ConnectionThreads* allocation) {
    ran_in = e.project().get();
    return recorded(self, e, allocation);
  };
  answer = [](const ValueMap&) { return Value(7); };
  EXPECT_EQ(action.source_count(*table, connection.get(), nullptr, options()), 7);
  // The streamed message is evaluated only when the expectation fails, that is when the list has
  // an entry, so `front` is not called on an empty list.
  EXPECT_TRUE(elsewhere.empty()) << "ran in " << elsewhere.front();
  ASSERT_EQ(seen.size(), 1U);
  // The child works in the copy bound to this connection, whose one slot
  // names this connection.
  const auto bound = connection->adaptor_project();
  // Compares addresses, after bringing both to the same type: the run must use this very project
  // object, not one with equal contents.
  EXPECT_EQ(ran_in, static_cast<const projects::ExecutionProject*>(bound.get()));
  EXPECT_EQ(bound->adaptor_connection_id, std::optional<std::string>("c1"));
  ASSERT_EQ(bound->connection_dict.size(), 1U);
  EXPECT_EQ(bound->connection_dict.begin()->second.connection_id, "c1");
}

TEST_F(ProcedureActions, PerRecordOperationsGiveEachRunsReturnValueInInputOrder) {
  const auto a = record(1);
  const auto b = record(2);
  const auto c = record(3);
  // Each run answers with the id of the record it was handed, tagged.
  answer = [](const ValueMap& values) {
    const RecordPtr r = value_record(*values.find("record"));
    return Value("done " + std::to_string(r->primary_key_value().as_int()));
  };
  // The input order 3, 1, 2 is neither ascending nor descending, so a result sorted by id or
  // reversed would not match.
  const Value three = Value::list({Value("done 3"), Value("done 1"), Value("done 2")});
  // The call is kept as a function so that it runs inside the loop, after `seen` has been cleared
  // for that case.
  struct Case {
    const char* operation;
    std::function<Value()> call;
    Value expected;
  };
  const std::vector<Case> cases = {
      {"insert", [&] { return action.insert_returning(*table, {c, a, b}, connection.get(), options()); }, three},
      {"update", [&] { return action.update_returning(*table, {c, a, b}, connection.get(), options()); }, three},
      {"attachment metadata",
       [&] { return action.extract_attachment_metadata_returning({c, a, b}, connection.get(), options()); }, three},
      // No records: no run, and no value rather than an empty list.
      {"attachment metadata of none",
       [&] { return action.extract_attachment_metadata_returning({}, connection.get(), options()); }, Value()},
      {"insert of none", [&] { return action.insert_returning(*table, {}, connection.get(), options()); },
       Value::list({})},
  };
  for (const auto& each : cases) {
    seen.clear();
    EXPECT_EQ(each.call(), each.expected) << each.operation;
    // The number of runs follows from the expected value: three items mean three runs, while the
    // none value and the empty list both mean zero.
    EXPECT_EQ(seen.size(), each.expected.is_list() ? each.expected.as_list().items.size() : 0U) << each.operation;
  }

  // A run that gives back nothing leaves its place in the list empty.
  answer = [&](const ValueMap& values) {
    // Picks out `a` by pointer, so the first place is none and the second is "kept". Dropping the
    // none would shorten the list and shift later results away from their records.
    return value_record(*values.find("record")) == a ? Value() : Value("kept");
  };
  EXPECT_EQ(action.insert_returning(*table, {a, b}, connection.get(), options()), Value::list({Value(), Value("kept")}));
}

TEST_F(ProcedureActions, FieldMetadataIsTheDictionaryOfFieldsTheProcedureReturns) {
  answer = [](const ValueMap&) {
    return json::parse(R"({"email": {"name": "email", "type_name": "String", "label": "E-mail"}, )"
                       R"("age": {"name": "age", "type_name": "Integer"}})");
  };
  Table_& target = *table;
  const FieldMap fields = action.extract_field_metadata(target, connection.get(), options());
  // The keys come back in the order the procedure gave them; alphabetical order would put "age"
  // first.
  EXPECT_EQ(fields.keys(), (std::vector<std::string>{"email", "age"}));
  ASSERT_TRUE(fields.find("email"));
  EXPECT_EQ(fields.find("email")->to_json().as_map().find("type_name")->as_string(), "String");
  EXPECT_EQ(fields.find("email")->label, std::optional<std::string>("E-mail"));
  EXPECT_EQ(fields.find("age")->to_json().as_map().find("type_name")->as_string(), "Integer");

  answer = [](const ValueMap&) { return Value(); };
  EXPECT_TRUE(action.extract_field_metadata(target, connection.get(), options()).empty());

  // Neither a dictionary nor nothing, or a field that cannot be read: an
  // error, never fields made up.
  answer = [](const ValueMap&) { return Value::list({Value("email")}); };
  // The wrong container gives a TypeError, whereas a dictionary whose field has an unknown type
  // name gives a ValueError.
  EXPECT_THROW((void)action.extract_field_metadata(target, connection.get(), options()), TypeError);
  answer = [](const ValueMap&) { return json::parse(R"({"email": {"name": "email", "type_name": "No Such Kind"}})"); };
  EXPECT_THROW((void)action.extract_field_metadata(target, connection.get(), options()), ValueError);
}

TEST_F(ProcedureActions, RunsOfOneProcedureNeverOverlap) {
  // `in_run` counts the runs inside the probe at this moment and `most` keeps the highest count
  // noticed. A second run entering during the sleep would read 2.
  std::atomic<int> in_run{0};
  std::atomic<int> most{0};
  // Replaces the fixture's action, whose mutex would itself keep part of the runs apart and could
  // hide an overlap.
  step->action = [&](ProbeStep&, projects::Execution&, const projects::ConnectionThreads*) {
    const int now = ++in_run;
    most = std::max(most.load(), now);
    // Long enough for the other thread to arrive while this run is on.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    --in_run;
    return ValueMap{};
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    // `i` is copied because the loop goes on changing it while the thread runs; the rest is
    // captured by reference and stays valid until the joins below. Two threads with three rounds
    // each make six runs.
    readers.emplace_back([&, i] {
      for (int round = 0; round < 3; ++round) {
        (void)action.extract_single_record(*table, std::to_string(i), connection.get(), options());
      }
    });
  }
  for (auto& t : readers) t.join();
  // Read after both joins, when no run can still change it. Exactly 1 also shows that the probe
  // did run, since 0 would mean it was not reached.
  EXPECT_EQ(most.load(), 1);
}

}  // namespace
}  // namespace vx::test
