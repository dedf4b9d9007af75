// The Wait For Condition step: the stored checks and their union, the
// step's stored form, validation, variables and connection usage; the
// record checks on SQLite and PostgreSQL; the polling loop on a fake clock
// (timing, endings, messages, outputs) and on the real clock (a count that
// another session fills, a stop during a long pause).
#include "backend/projects/steps/wait_for_condition/step.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/api/endpoints/registry.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/record_value.hpp"
#include "backend/projects/run_support.hpp"
#include "data_step_support.hpp"
#include "support/endpoint_connection.hpp"
#include "support/services.hpp"

namespace vx::projects {
namespace {

using test::DataStepTest;
using test::typed_variable;

// Each step gets its own id: every one added to a procedure has its own run.
std::string step_json(const std::string& extra) {
  // The counter is shared by the whole test program and rises before use, so the first id is
  // 000000000001. Twelve hex digits and the closing zero take 13 bytes, which fit the buffer of
  // 16.
  static int made = 0;
  char id[16];
  std::snprintf(id, sizeof id, "%012x", ++made);
  // The extra text is a list of JSON members without a leading comma, such as
  // "poll_interval_seconds": 7. The comma is added here, and left out for empty text so that the
  // object still parses.
  return R"({"type_name": "Wait For Condition", "id": ")" + std::string(id) + R"(", "identifier": "Wait")" +
         (extra.empty() ? std::string() : ", " + extra) + "}";
}

// Reads a step through the general reader and narrows it to the type under test. It throws on a
// wrong type because googletest's ASSERT macros cannot be used in a function that returns a value.
std::shared_ptr<WaitForCondition> read_wait(const std::string& text) {
  auto step = std::dynamic_pointer_cast<WaitForCondition>(read_step(json::parse(text)));
  if (!step) throw RuntimeError("not read as a Wait For Condition step");
  return step;
}

// --- the stored checks ----------------------------------------------------------------------

TEST(WaitForConditionChecks, EachKindReadsAsItselfAndWritesEveryField) {
  // One row holds the JSON that is read, the tag the check must report and the JSON it must write
  // back. The second and third differ in what they catch: a count could report its tag correctly
  // and still be written as a query.
  struct Case {
    std::string stored;
    std::string_view kind;
    std::string written;
  };
  const std::vector<Case> cases = {
      {R"({"check_type": "expression"})", ExpressionCheck::CHECK_TYPE, R"({"check_type": "expression"})"},
      {R"({"check_type": "record_query"})", RecordQueryCheck::CHECK_TYPE,
       R"({"check_type": "record_query", "connection_id": null, "table_name": null, "query": null, )"
       R"("fields": null, "limit": 100})"},
      // The count keeps its own tag and the stored limit, which it ignores.
      {R"({"check_type": "record_count", "connection_id": "c1", "table_name": "t", "fields": ["a"], "limit": 7})",
       RecordCountCheck::CHECK_TYPE,
       R"({"check_type": "record_count", "connection_id": "c1", "table_name": "t", "query": null, )"
       R"("fields": ["a"], "limit": 7})"},
      // Zero, negative and null limits are read as given; unknown keys go.
      {R"({"check_type": "record_query", "limit": -3, "colour": "red"})", RecordQueryCheck::CHECK_TYPE,
       R"({"check_type": "record_query", "connection_id": null, "table_name": null, "query": null, )"
       R"("fields": null, "limit": -3})"},
      {R"({"check_type": "record_query", "limit": null, "fields": []})", RecordQueryCheck::CHECK_TYPE,
       R"({"check_type": "record_query", "connection_id": null, "table_name": null, "query": null, )"
       R"("fields": [], "limit": null})"},
      // Without (or with null) request parts an API check is written with
      // empty ones; stored parts stay as they are.
      {R"({"check_type": "api_endpoint"})", ApiEndpointCheck::CHECK_TYPE,
       R"({"check_type": "api_endpoint", "connection_id": null, "endpoint_id": null, )"
       R"("endpoint_info": {"params": [], "data": [], "headers": [], "custom_data": null}, )"
       R"("inherit_headers": true, "method": null, "url": null})"},
      {R"({"check_type": "api_endpoint", "connection_id": "c1", "endpoint_id": "e1", "endpoint_info": null, )"
       R"("inherit_headers": false, "method": "DELETE", "url": {"value": "https://x.test/", "assignment": null}})",
       ApiEndpointCheck::CHECK_TYPE,
       R"({"check_type": "api_endpoint", "connection_id": "c1", "endpoint_id": "e1", )"
       R"("endpoint_info": {"params": [], "data": [], "headers": [], "custom_data": null}, )"
       R"("inherit_headers": false, "method": "DELETE", )"
       R"("url": {"value": "https://x.test/", "assignment": null, "schema_version": 1}})"},
      {R"({"check_type": "api_endpoint", "endpoint_info": {"params": [[{"value": "page"}, {"value": 2}]], )"
       R"("data": [], "headers": [], "custom_data": null}})",
       ApiEndpointCheck::CHECK_TYPE,
       R"({"check_type": "api_endpoint", "connection_id": null, "endpoint_id": null, )"
       R"("endpoint_info": {"params": [[{"value": "page", "assignment": null, "schema_version": 1}, )"
       R"({"value": 2, "assignment": null, "schema_version": 1}]], "data": [], "headers": [], "custom_data": null}, )"
       R"("inherit_headers": true, "method": null, "url": null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    const CheckPtr check = read_check(json::parse(c.stored));
    ASSERT_TRUE(check);
    EXPECT_EQ(check->check_type(), c.kind);
    // The expected text is parsed and dumped again, so the spacing in the literals above has no
    // effect. What is compared is the members and their values, including defaults the stored form
    // left out, such as a limit of 100.
    EXPECT_EQ(json::dump(write_check(*check)), json::dump(json::parse(c.written)));
    // Read on its own, a check has no step and no procedure.
    EXPECT_EQ(check->step(), nullptr);
    EXPECT_EQ(check->procedure(), nullptr);
  }
  // A cast to RecordQueryCheck would not tell the two kinds apart, since a count passes that cast
  // too. Casting to RecordCountCheck shows that the reader built the narrower type.
  EXPECT_NE(dynamic_cast<RecordCountCheck*>(read_check(json::parse(R"({"check_type": "record_count"})")).get()),
            nullptr);
}

// Tags and methods are matched exactly, with case: "Expression" and "get" are refused although
// "expression" and "GET" are accepted. Null counts as a missing tag, but is a permitted method.
TEST(WaitForConditionChecks, MissingOrUnknownTagsAndBadMethodsAreRefused) {
  for (const std::string text : {R"({})", R"({"check_type": "records"})", R"({"check_type": "Expression"})",
                                 R"({"check_type": null})",
                                 R"({"check_type": "api_endpoint", "method": "get"})",
                                 R"({"check_type": "api_endpoint", "method": "HEAD"})"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW((void)read_check(json::parse(text)), model::ModelValidationError);
    // The step that holds such a check cannot be read either.
    EXPECT_THROW((void)read_step(json::parse(step_json(R"("check": )" + text))), model::ModelValidationError);
  }
  // A null method means that the check sets none, in which case the endpoint's own method is used
  // when the request is sent.
  EXPECT_NO_THROW((void)read_check(json::parse(R"({"check_type": "api_endpoint", "method": null})")));
  EXPECT_NO_THROW((void)read_check(json::parse(R"({"check_type": "api_endpoint", "method": "PATCH"})")));
}

TEST(WaitForConditionChecks, KindConstants) {
  const ExpressionCheck expression;
  const RecordQueryCheck query;
  const RecordCountCheck count;
  EXPECT_EQ(expression.action_label(), "Re-evaluating expression");
  EXPECT_EQ(expression.description(), "Evaluate the condition against existing procedure variables.");
  EXPECT_TRUE(expression.context_keys().empty());
  EXPECT_EQ(query.action_label(), "Querying records");
  EXPECT_EQ(query.context_keys(), (std::vector<std::string_view>{"records", "count"}));
  EXPECT_EQ(count.action_label(), "Counting records");
  EXPECT_EQ(count.description(), "Count records in a table and check the total.");
  EXPECT_EQ(count.context_keys(), (std::vector<std::string_view>{"count"}));
  // The comparison is of whole vectors, so the order of the tags is fixed as well as their names.
  // A new kind of check has to be added here at its place in the union.
  EXPECT_EQ(check_types(), (std::vector<std::string_view>{"api_endpoint", "record_query", "record_count", "expression"}));
}

// --- the step's stored form, validation, variables and usage ------------------------------------

TEST(WaitForConditionModel, DefaultsAndRoundTrip) {
  // Only the type name, id and identifier are given, so every value below is a default. The check
  // is an expression check even though the JSON has no "check" member.
  auto bare = read_wait(step_json(""));
  EXPECT_EQ(bare->check->check_type(), "expression");
  // The back link is compared by address: the check must point at the very step that owns it,
  // since that is how it reaches the procedure, its connections and its input variables.
  EXPECT_EQ(bare->check->step(), bare.get());
  EXPECT_EQ(bare->poll_interval_seconds, 5.0);
  EXPECT_EQ(bare->max_wait_seconds, 300.0);
  EXPECT_EQ(bare->on_timeout, OnTimeout::Fail);
  EXPECT_EQ(bare->on_fetch_error, OnFetchError::Retry);
  EXPECT_FALSE(bare->advanced());
  EXPECT_EQ(bare->type_description(), "Poll a source on an interval until a condition is met or a timeout is reached.");

  // Each setting of the step differs here from its default (0.5 and not 5, 7200 and not 300,
  // continue and not fail, fail and not retry). A field that was dropped on reading or writing
  // would come back as its default and show up in the comparison.
  const std::string stored =
      R"({"type_name": "Wait For Condition", "id": "f1b2c3d4e5f6", "identifier": "Wait", "description": "", )"
      R"("condition": {"expression_string": "", "validation_issues": []}, "enabled": true, )"
      R"("output_variables": [], "variables_used": [], "validation_issues": [], )"
      R"("check": {"check_type": "record_count", "connection_id": "c1", "table_name": "orders", "query": null, )"
      R"("fields": null, "limit": 100}, )"
      R"("until": {"expression_string": "count >= 3", "validation_issues": []}, )"
      R"("poll_interval_seconds": 0.5, "max_wait_seconds": 7200.0, "on_timeout": "continue", "on_fetch_error": "fail"})";
  auto step = read_wait(stored);
  EXPECT_EQ(json::dump(step->to_value()), json::dump(json::parse(stored)));
  // The second pass reads what the step itself wrote. It shows that the written form is stable, so
  // that saving a project repeatedly does not change it.
  EXPECT_EQ(json::dump(read_step(step->to_value())->to_value()), json::dump(json::parse(stored)));
  EXPECT_EQ(step->on_timeout, OnTimeout::Continue);
  EXPECT_EQ(step->check->step(), step.get());

  // Stored option names are case-sensitive, so "Retry" is refused where "retry" is the valid form.
  // A null check is refused on reading, whereas a check set to null in memory is reported by
  // validate().
  for (const std::string bad : {R"("on_timeout": "stop")", R"("on_fetch_error": "Retry")", R"("check": null)"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW((void)read_step(json::parse(step_json(bad))), model::ModelValidationError);
  }
}

TEST(WaitForConditionModel, AReadCheckHandsItsQueryTheStep) {
  // The query reaches its connection and table through the step, as a
  // REST service's query language needs them to write the query's values.
  for (const std::string kind : {"record_query", "record_count"}) {
    SCOPED_TRACE(kind);
    auto step = read_wait(step_json(R"("check": {"check_type": ")" + kind +
                                    R"(", "connection_id": "c1", "table_name": "t", "query": {"type_name": "basic", )"
                                    R"("query_dict": {"a": {"value": 1, "assignment": null}}}}, )"
                                    R"("until": {"expression_string": "count > 0"})"));
    // The cast to RecordQueryCheck holds for both kinds, because the count is built on the query
    // check and shares its connection, table and query fields.
    const auto* check = dynamic_cast<const RecordQueryCheck*>(step->check.get());
    ASSERT_NE(check, nullptr);
    ASSERT_NE(check->query, nullptr);
    EXPECT_EQ(check->query->step, step.get());
    // The query's JSON names no connection. The "c1" found here can only have been handed down
    // from the check that holds the query.
    EXPECT_EQ(check->query->connection_id, "c1");
  }
}

// Reasons are compared as whole lists, so their order and number matter: the check's reason comes
// first, then the condition, the interval and the maximum wait. These steps belong to no
// procedure.
TEST(WaitForConditionModel, ValidationReasons) {
  struct Case {
    std::string fields;
    std::vector<std::string> reasons;
  };
  const std::string until = R"("until": {"expression_string": "done"})";
  // Zero is refused as well as negative numbers. An interval of 0.5 s and a limit of 7200 s are
  // valid here; they are only brought into range, to 1 s and 3600 s, when the step runs.
  const std::vector<Case> cases = {
      {"", {"No 'until' condition expression set."}},
      {R"("until": {"expression_string": "  \t "})", {"No 'until' condition expression set."}},
      {until + R"(, "poll_interval_seconds": 0, "max_wait_seconds": -1)",
       {"Poll interval must be greater than zero.", "Max wait seconds must be greater than zero."}},
      {until + R"(, "poll_interval_seconds": 0.5, "max_wait_seconds": 7200)", {}},
      // The check's first reason comes before the step's own.
      {R"("check": {"check_type": "record_query", "table_name": "t"}, "poll_interval_seconds": 0)",
       {"No connection specified for the record query check.", "No 'until' condition expression set.",
        "Poll interval must be greater than zero."}},
      {until + R"(, "check": {"check_type": "record_query", "connection_id": "", "table_name": "t"})",
       {"No connection specified for the record query check."}},
      // Without a procedure no connection is found.
      {until + R"(, "check": {"check_type": "record_count", "connection_id": "c9"})", {"Connection 'c9' not found."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    auto step = read_wait(step_json(c.fields));
    // The result of validate(), the valid flag and the list of reasons must agree. A row with an
    // empty list expects true for both of the first two.
    EXPECT_EQ(step->validate(), c.reasons.empty());
    EXPECT_EQ(step->valid, c.reasons.empty());
    EXPECT_EQ(step->invalid_reasons, c.reasons);
  }

  auto step = read_wait(step_json(until));
  // Three outputs, one reason: 'Result' fails because names are matched with case, "attempts" is a
  // known calculation, and the variable b has no calculation and is passed over.
  step->output_variables = {typed_variable("a", "boolean", Value(), "Result"), typed_variable("b", "string"),
                            typed_variable("c", "integer", Value(), "attempts")};
  EXPECT_FALSE(step->validate());
  EXPECT_EQ(step->invalid_reasons,
            (std::vector<std::string>{
                "Unknown output calculation 'Result'. Expected one of ['attempts', 'context', 'elapsed', 'result']."}));
  // A null check must be reported and not dereferenced. The outputs are cleared first, so the one
  // reason left is the missing check; the condition is still set from above.
  step->check = nullptr;
  step->output_variables.clear();
  EXPECT_FALSE(step->validate());
  EXPECT_EQ(step->invalid_reasons, (std::vector<std::string>{"No check configured."}));
}

class WaitForConditionStep : public DataStepTest {
 protected:
  // The step is added to the fixture's procedure, so its check can look up connections, which a
  // step from read_wait cannot. The result of validate() is not asserted here because several
  // callers want an invalid step and read its reasons afterwards.
  std::shared_ptr<WaitForCondition> step(const std::string& fields) {
    auto s = add_step<WaitForCondition>(step_json(fields));
    s->validate();
    return s;
  }
};

TEST_F(WaitForConditionStep, RecordCheckReasonsAndConnectionUsage) {
  auto c = memory_connection("Memory");
  const std::string until = R"("until": {"expression_string": "count > 0"})";
  struct Case {
    std::string check;
    std::vector<std::string> reasons;
  };
  // The same limit of -1 gives a reason for a query and none for a count, because a count does not
  // use its limit. Both kinds share the wording "record query check" for a missing table.
  const std::vector<Case> cases = {
      {R"({"check_type": "record_query", "connection_id": "nope"})", {"Connection 'nope' not found."}},
      {R"({"check_type": "record_query", "connection_id": ")" + c->id + R"("})",
       {"No table specified for the record query check."}},
      // The table itself is only looked for when the check runs.
      {R"({"check_type": "record_query", "connection_id": ")" + c->id + R"(", "table_name": "absent"})", {}},
      {R"({"check_type": "record_query", "connection_id": ")" + c->id + R"(", "table_name": "t", "limit": -1})",
       {"Limit must not be negative."}},
      {R"({"check_type": "record_count", "connection_id": ")" + c->id + R"(", "table_name": "t", "limit": -1})", {}},
      {R"({"check_type": "record_count", "connection_id": ")" + c->id + R"("})",
       {"No table specified for the record query check."}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.check);
    auto s = step(until + R"(, "check": )" + k.check);
    EXPECT_EQ(s->invalid_reasons, k.reasons);
    // Polling is light use.
    EXPECT_TRUE(s->connection_usage().empty());
    // Passing false asks for light use as well, which the default call leaves out. A connection
    // that cannot be found is not reported at all, so the "nope" row gives an empty set in both
    // calls.
    const ConnectionSet all = s->connection_usage(false);
    if (k.check.find("nope") != std::string::npos) {
      EXPECT_TRUE(all.empty());
    } else {
      ASSERT_EQ(all.size(), 1u);
      EXPECT_EQ(all.items()[0]->id, c->id);
    }
  }
  auto expression = step(until);
  EXPECT_TRUE(expression->connection_usage(false).empty());
}

TEST_F(WaitForConditionStep, UsesTheVariablesItsFormulaAndQueryName) {
  auto c = memory_connection("Memory");
  // The two sources of names are the condition, which uses wanted, and the query, whose value for
  // region is assigned from region_var. The name count in the condition is supplied by the fetch
  // and is no input variable, so it must not appear.
  auto s = step(R"("until": {"expression_string": "count >= wanted"}, "check": {"check_type": "record_query", )"
                R"("connection_id": ")" + c->id + R"(", "table_name": "t", )"
                R"("query": {"type_name": "basic", "table_name": "t", )"
                R"("query_dict": {"region": {"value": null, "assignment": "region_var"}}}})");
  const auto wanted = typed_variable("wanted", "integer", Value(std::int64_t{3}));
  const auto region = typed_variable("region_var", "string", Value("north"));
  const auto unused = typed_variable("other", "string");
  *s->input_variables = {wanted, region, unused};
  std::vector<std::string> names;
  for (const auto& v : s->uses_variables()) names.push_back(v->name);
  // The names are sorted because the test fixes which variables are found, not the order in which
  // the condition and the check report them.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"region_var", "wanted"}));
  // The query read with its check knows the connection id and the step.
  auto& check = dynamic_cast<RecordQueryCheck&>(*s->check);
  ASSERT_TRUE(check.query);
  EXPECT_EQ(check.query->connection_id, c->id);
}

// --- the record checks on real databases -----------------------------------------------------

class RecordChecks : public DataStepTest {
 protected:
  // Here the extra text must begin with its own comma, unlike the one given to step_json, because
  // it is placed directly after the table name inside the check's object.
  std::shared_ptr<WaitForCondition> step(const std::string& connection_id, const std::string& check_type,
                                         const std::string& extra) {
    auto s = add_step<WaitForCondition>(step_json(R"("until": {"expression_string": "count > 0"}, "check": )"
                                                  R"({"check_type": ")" + check_type + R"(", "connection_id": ")" +
                                                  connection_id + R"(", "table_name": "vx_wait_rows")" + extra + "}"));
    s->validate();
    return s;
  }

  // 250 rows, then the checks of the acceptance table.
  void check_the_table(adaptors::Connection& c) {
    struct Case {
      std::string type;
      std::string extra;
      std::int64_t records;  // -1: none expected
      std::int64_t count;
    };
    // With 250 rows in the table, the default limit cuts the result to 100, a null limit lifts the
    // cut and 0 gives an empty list. An empty field list still yields the label column, so it
    // stands for all fields. The count gives 250 in spite of its limit of 5.
    const std::vector<Case> cases = {
        {"record_query", "", 100, 100},
        {"record_query", R"(, "limit": null)", 250, 250},
        {"record_query", R"(, "limit": 0)", 0, 0},
        {"record_query", R"(, "limit": 3, "fields": [])", 3, 3},
        {"record_count", R"(, "limit": 5, "fields": ["label"])", -1, 250},
    };
    for (const auto& k : cases) {
      SCOPED_TRACE(k.type + k.extra);
      auto s = step(c.id, k.type, k.extra);
      // The message after the macro is only evaluated when the assertion fails. For a valid step
      // the list of reasons is empty, and indexing it would then be undefined behaviour.
      ASSERT_TRUE(s->valid) << s->invalid_reasons[0];
      // The check is called directly, without the polling loop, so the until condition plays no
      // part. What is tested is the context that one attempt hands to the formula.
      const ValueMap context = s->check->fetch(*run, nullptr);
      EXPECT_EQ(*context.find("count"), Value(k.count));
      if (k.records < 0) {
        // A count context holds nothing but the count. A formula that names records under a count
        // check would therefore find no such value in the context.
        EXPECT_EQ(context.size(), 1u);
        continue;
      }
      const Value* records = context.find("records");
      ASSERT_NE(records, nullptr);
      ASSERT_EQ(static_cast<std::int64_t>(records->as_list().items.size()), k.records);
      if (k.records > 0) {
        const RecordPtr first = value_record(records->as_list().items[0]);
        ASSERT_TRUE(first);
        EXPECT_EQ(*first->data().find("label"), Value("row"));
      }
    }
    // This step has no until condition and would not validate, which does not matter since only
    // its check is fetched. The error names the connection by its name, not by the id stored in
    // the check.
    auto missing = add_step<WaitForCondition>(step_json(R"("check": {"check_type": "record_query", "connection_id": ")" +
                                                        c.id + R"(", "table_name": "vx_absent"})"));
    try {
      (void)missing->check->fetch(*run, nullptr);
      ADD_FAILURE() << "fetched a missing table";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Could not find table 'vx_absent' on connection '" + c.name + "'.");
    }
  }
};

TEST_F(RecordChecks, SQLiteFile) {
  auto c = sqlite_connection("SQLite", "wait.db");
  // The recursive query counts from 1 and stops once i reaches 250, which gives the 250 rows that
  // check_the_table relies on. Every label is 'row', so it does not matter which record comes
  // first.
  sql(*c, {"CREATE TABLE vx_wait_rows (id INTEGER PRIMARY KEY, label TEXT)",
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
           "INSERT INTO vx_wait_rows (id, label) SELECT i, 'row' FROM n"});
  // The first poll loads the table list; later polls keep what is there.
  EXPECT_FALSE(c->tables_loaded());
  auto s = step(c->id, "record_count", "");
  (void)s->check->fetch(*run, nullptr);
  ASSERT_TRUE(c->tables_loaded());
  // The entry is taken by value, so it stays usable when set_tables replaces the map it came from.
  const auto only = c->tables()->front();
  ASSERT_EQ(only.first, "vx_wait_rows");
  c->set_tables(adaptors::TableMap{only});
  (void)s->check->fetch(*run, nullptr);
  EXPECT_EQ(c->tables()->size(), 1u);
  // The shared cases run last, on the connection whose table list the two fetches above have
  // already filled.
  check_the_table(*c);
}

TEST_F(RecordChecks, PostgreSQL) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", address);
  ValueMap details;
  details.set(Value("connection_string"), Value(address));
  auto c = database_connection("PG", "POSTGRESQL", details);
  // The server's database outlasts the test run, so a table left by an earlier run is dropped
  // first. The primary key would otherwise refuse the same 250 ids.
  sql(*c, {"DROP TABLE IF EXISTS vx_wait_rows", "CREATE TABLE vx_wait_rows (id INTEGER PRIMARY KEY, label TEXT)",
           "INSERT INTO vx_wait_rows SELECT i, 'row' FROM generate_series(1, 250) AS i"});
  check_the_table(*c);
}

// A connection that ignores the limit and would give chunks for ever: the
// query check cuts the chunk that passes the limit and reads no further.
class EndlessConnection final : public test::InMemoryConnection {
 public:
  std::atomic<int> chunks_read{0};
  // The chunks are made on demand: the generator's body runs once for each chunk the caller asks
  // for. Returning no value would end the sequence, and this one never does, so a reader that
  // tried to drain it would hang.
  [[nodiscard]] adaptors::RecordChunks extract(const std::shared_ptr<Table>& table,
                                               const adaptors::ExtractOptions& /*options*/) override {
    // The table is captured as a shared pointer and stays alive with the generator. The connection
    // is captured as a plain pointer, so it must outlive the chunks that are read from it.
    return from_generator<adaptors::RecordList>([this, table]() -> std::optional<adaptors::RecordList> {
      ++chunks_read;
      adaptors::RecordList chunk;
      for (int i = 0; i < 30; ++i) {
        RecordInit init;
        init.table = table;
        init.data = RecordData::from_map(ValueMap{{Value("id"), Value(std::int64_t{i})}}, table->record_layout());
        chunk.push_back(Record::make(std::move(init)));
      }
      return chunk;
    });
  }
};

// No limit is stored, so the default of 100 applies. Three chunks of 30 give 90 records, the
// fourth brings 120, and the last 20 are cut. Four reads are thus exactly enough; a fifth would
// show reading past the limit.
TEST_F(WaitForConditionStep, QueryStopsReadingAtTheLimit) {
  auto c = std::make_shared<EndlessConnection>();
  c->id = "endless";
  c->name = "Endless";
  c->adaptor_id = memory_adaptor->id;
  c->add_table("t", {"id"}, "id");
  // The check finds its connection by id in this registry, so the connection must be added before
  // the step is validated or fetched.
  adaptors::CONNECTIONS.append(c);
  auto s = step(R"("until": {"expression_string": "count"}, "check": {"check_type": "record_query", )"
                R"("connection_id": "endless", "table_name": "t"})");
  const ValueMap context = s->check->fetch(*run, nullptr);
  EXPECT_EQ(*context.find("count"), Value(std::int64_t{100}));
  EXPECT_EQ(context.find("records")->as_list().items.size(), 100u);
  EXPECT_EQ(c->chunks_read.load(), 4);
}

// --- the loop on a fake clock ------------------------------------------------------------------

class FakeClock final : public WaitClock {
 public:
  // Expected times count from this start: an attempt at 514.0 is 14.0 s into the wait. Since it is
  // not zero, elapsed times are only right if they are differences and not clock readings.
  double t = 500.0;
  std::vector<double> pauses;
  std::function<void()> on_pause;
  double now() override { return t; }
  // Nothing sleeps here: the length is noted and the clock moves on by it. The hook runs last, so
  // it sees the time after the pause. The execution is ignored, so a stop set by the hook has to
  // be noticed by the polling loop itself.
  void pause(const Execution& /*execution*/, double seconds) override {
    pauses.push_back(seconds);
    t += seconds;
    if (on_pause) on_pause();
  }
};

// A check that answers what the test scripts and takes `duration` seconds.
class ScriptedCheck final : public Check {
 public:
  // Calls are numbered from 1, because the start time is stored before the answer is asked for and
  // the number is the size of that list. Without an answer the context is empty.
  std::function<ValueMap(int call)> answer;
  std::shared_ptr<FakeClock> clock;
  // At the default of 0 only the pauses move the clock, so elapsed times are plain multiples of
  // the interval. Other values show how the time spent in a fetch is counted.
  double duration = 0;
  std::vector<double> called_at;
  [[nodiscard]] std::string_view check_type() const override { return "scripted"; }
  [[nodiscard]] std::string_view action_label() const override { return "Scripting"; }
  ValueMap fetch(Execution& /*execution*/, const ConnectionThreads* /*allocation*/) override {
    called_at.push_back(clock->t);
    // The clock moves before the answer is computed, so an attempt that throws has used its time
    // too. The start of the attempt was recorded before that.
    clock->t += duration;
    return answer ? answer(static_cast<int>(called_at.size())) : ValueMap{};
  }
};

class WaitLoop : public DataStepTest {
 protected:
  // Swaps the check read from JSON for the scripted one and runs the set-up again, so that the new
  // check is tied to the step. Validation comes after the swap because it includes the check's
  // reasons. Step and check share one clock, so fetch time counts towards the limit.
  std::shared_ptr<WaitForCondition> step(const std::string& fields) {
    auto s = add_step<WaitForCondition>(step_json(fields));
    check->clock = clock;
    s->check = check;
    s->model_post_init();
    s->clock = clock;
    s->validate();
    return s;
  }
  // Reads the log from DEBUG upwards and then keeps exactly one level. Tests can thus compare the
  // full list of warnings or errors, which also catches an entry too many.
  [[nodiscard]] std::vector<std::string> entries(const std::string& level) const {
    std::vector<std::string> out;
    for (const auto& row : run->get_logger().rows(LogLevel::DEBUG, std::nullopt, std::nullopt)) {
      if (row.log_level == level) out.push_back(row.message.value_or(""));
    }
    return out;
  }
  // Runs the step and returns the message of the error it raised ("" when
  // it returned).
  template <class E>
  std::string run_failing(WaitForCondition& s) {
    // An error of another type is not caught and fails the test. Since the result is empty when
    // nothing was raised, comparing it with a non-empty message also proves that the step did
    // throw.
    try {
      (void)s.execute(*run, nullptr);
    } catch (const E& e) {
      return e.what();
    }
    return "";
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  // One check and one clock serve all steps of a test. Call times and pauses add up over several
  // steps, so a test that loops over cases clears what it is going to compare.
  std::shared_ptr<ScriptedCheck> check = std::make_shared<ScriptedCheck>();
};

TEST_F(WaitLoop, MetAtOnce) {
  auto s = step(R"("until": {"expression_string": "ready"})");
  check->answer = [](int) { return ValueMap{{Value("ready"), Value(true)}}; };
  const auto result = typed_variable("r", "boolean", Value(), "result");
  const auto attempts = typed_variable("n", "integer", Value(), "attempts");
  const auto elapsed = typed_variable("e", "numeric", Value(), "elapsed");
  // This output variable has no calculation, so the step must leave it alone: it is missing from
  // the returned values and keeps its own.
  const auto untouched = typed_variable("u", "string", Value("kept"));
  s->output_variables = {result, attempts, elapsed, untouched};
  const ValueMap out = s->execute(*run, nullptr);
  EXPECT_EQ(*out.find("r"), Value(true));
  EXPECT_EQ(*out.find("n"), Value(std::int64_t{1}));
  EXPECT_EQ(out.find("u"), nullptr);
  EXPECT_EQ(untouched->value, Value("kept"));
  EXPECT_TRUE(clock->pauses.empty());
  const auto record = record_of(*s);
  EXPECT_EQ(record->progress_message(), "Condition met on attempt 1 after 0.0s.");
  EXPECT_EQ(record->progress(), Value(std::int64_t{100}));
  EXPECT_EQ(record->error_message(), std::nullopt);
  // The activity line still describes the last attempt after the step has ended, while the
  // progress message tells the outcome. Times are shown here without decimals, but with one
  // decimal in the outcome.
  EXPECT_EQ(record->activity_message(), "Scripting (attempt 1, 0s elapsed of 300s)...");
  EXPECT_TRUE(logged("Waiting for condition. Polling every 5s, up to 300s."));
  EXPECT_TRUE(logged("Assigned variable 'r' the value 'True'."));
  EXPECT_TRUE(logged("Assigned variable 'n' the value '1'."));
}

// With an interval of 7 s and a limit of 10 s, the first attempt ends at 0 s and the second at 7
// s, both within the limit. The next pause is the full 7 s, not the 3 s remaining, so the third
// attempt ends at 14 s and the step times out.
TEST_F(WaitLoop, TimeLimitIsComparedAfterEachAttemptAndPausesAreNeverShortened) {
  auto s = step(R"("until": {"expression_string": "False"}, "poll_interval_seconds": 7, "max_wait_seconds": 10)");
  const std::string message = run_failing<TimeoutError>(*s);
  EXPECT_EQ(message, "Timed out waiting for condition after 3 attempts (14.0s).");
  EXPECT_EQ(check->called_at, (std::vector<double>{500.0, 507.0, 514.0}));
  EXPECT_EQ(clock->pauses, (std::vector<double>{7.0, 7.0}));
  const auto record = record_of(*s);
  // A time-out is recorded and logged as itself, with no trace.
  EXPECT_EQ(record->error_message(), message);
  EXPECT_EQ(entries("ERROR"), (std::vector<std::string>{message}));
  for (const auto& m : entries("INFO")) EXPECT_EQ(m.find("Traceback"), std::string::npos) << m;
  // The last attempt began at 14 s of 10: progress stays at 99.
  EXPECT_EQ(record->progress_number(), 99.0);
}

TEST_F(WaitLoop, IntervalAndLimitAreClampedWhenTheStepRuns) {
  struct Case {
    std::string fields;
    std::string announcement;
    double pause;
  };
  const std::vector<Case> cases = {
      {R"("poll_interval_seconds": 0.2, "max_wait_seconds": 2)", "Waiting for condition. Polling every 1s, up to 2s.",
       1.0},
      {R"("poll_interval_seconds": 1800, "max_wait_seconds": 7200)",
       "Waiting for condition. Polling every 1800s, up to 3600s.", 1800.0},
      // Half to even on the binary value: 2.5 shows as 2, 3.5 as 4.
      {R"("poll_interval_seconds": 2.5, "max_wait_seconds": 3.5)", "Waiting for condition. Polling every 2s, up to 4s.",
       2.5},
  };
  // Every case uses "continue", so the step returns after its time-out and the loop can go on to
  // the next row. The third row shows that rounding affects only the announcement: it says 2s
  // while the pause is the full 2.5 s.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    // The clock is shared by all cases, so without this the first entry would still be the pause
    // of the first case.
    clock->pauses.clear();
    auto s = step(R"("until": {"expression_string": "False"}, "on_timeout": "continue", )" + c.fields);
    (void)s->execute(*run, nullptr);
    EXPECT_TRUE(logged(c.announcement));
    ASSERT_FALSE(clock->pauses.empty());
    EXPECT_EQ(clock->pauses[0], c.pause);
  }
}

TEST_F(WaitLoop, ContinueEndsNormallyWithTheTimeOutMessage) {
  // The fetches count towards the limit: 1.5 s for the first, 2 s of pause and 1.5 s for the
  // second make 5.0 s. Pauses alone would give 2 s, which is still within the limit of 4 s.
  check->duration = 1.5;
  auto s = step(R"("until": {"expression_string": "0"}, "poll_interval_seconds": 2, "max_wait_seconds": 4, )"
                R"("on_timeout": "continue")");
  // The variable starts as true, so finding false at the end shows that a time-out writes the
  // result and does not just leave the output unset.
  const auto result = typed_variable("r", "boolean", Value(true), "result");
  const auto elapsed = typed_variable("e", "other", Value(), "elapsed");
  s->output_variables = {result, elapsed};
  const ValueMap out = s->execute(*run, nullptr);
  // Attempts at 0 and 3.5 s; the second ends at 5 s, past the limit.
  EXPECT_EQ(check->called_at, (std::vector<double>{500.0, 503.5}));
  const std::string message = "Timed out waiting for condition after 2 attempts (5.0s).";
  const auto record = record_of(*s);
  EXPECT_EQ(record->progress_message(), message);
  EXPECT_EQ(record->progress(), Value(std::int64_t{100}));
  // A time-out under "continue" is a normal end: progress reaches 100 and no error is recorded.
  // The log has it as a warning, with a closing sentence that the progress message lacks.
  EXPECT_EQ(record->error_message(), std::nullopt);
  EXPECT_EQ(entries("WARNING"), (std::vector<std::string>{message + " Continuing as configured."}));
  EXPECT_EQ(*out.find("r"), Value(false));
  EXPECT_EQ(*out.find("e"), Value(5.0));
}

TEST_F(WaitLoop, FetchFailuresUnderRetryAreWarningsAndTheLastErrorIsTheContext) {
  // The call number in the message tells the failures apart. The context output must hold "no
  // answer 3", the error of the last attempt, and not the first one.
  check->answer = [](int call) -> ValueMap { throw ValueError("no answer " + std::to_string(call)); };
  // Evaluating this formula would fail the step: it is never evaluated.
  auto s = step(R"("until": {"expression_string": "not_a_variable"}, "poll_interval_seconds": 7, )"
                R"("max_wait_seconds": 10, "on_timeout": "continue")");
  const auto context = typed_variable("ctx", "other", Value(), "context");
  const auto attempts = typed_variable("n", "integer", Value(), "attempts");
  s->output_variables = {context, attempts};
  const ValueMap out = s->execute(*run, nullptr);
  // Each failed attempt logs its warning before the limit is compared, so the third one appears in
  // the list as well, followed by the time-out.
  EXPECT_EQ(entries("WARNING"), (std::vector<std::string>{
                                    "Attempt 1 failed: no answer 1. Retrying in 7s.",
                                    "Attempt 2 failed: no answer 2. Retrying in 7s.",
                                    "Attempt 3 failed: no answer 3. Retrying in 7s.",
                                    "Timed out waiting for condition after 3 attempts (14.0s). Continuing as configured.",
                                }));
  Value expected = Value::map();
  expected.as_map().set(Value("error"), Value("no answer 3"));
  EXPECT_EQ(*out.find("ctx"), expected);
  EXPECT_EQ(*out.find("n"), Value(std::int64_t{3}));
}

// The error leaves the step with its type and text unchanged, while the record and the log get the
// step's prefix. A condition of True would end the wait if it were evaluated, but a failed fetch
// ends the step first.
TEST_F(WaitLoop, FetchFailureUnderFailEndsTheStep) {
  check->answer = [](int) -> ValueMap { throw ValueError("no answer"); };
  auto s = step(R"("until": {"expression_string": "True"}, "on_fetch_error": "fail")");
  EXPECT_EQ(run_failing<ValueError>(*s), "no answer");
  EXPECT_EQ(record_of(*s)->error_message(), "Error in Wait For Condition step: no answer");
  EXPECT_EQ(entries("ERROR"), (std::vector<std::string>{"Error in Wait For Condition step: no answer"}));
  EXPECT_EQ(check->called_at.size(), 1u);

  // A time-out error from the fetch is recorded as itself.
  check->answer = [](int) -> ValueMap { throw TimeoutError("The request timed out."); };
  auto t = step(R"("until": {"expression_string": "True"}, "on_fetch_error": "fail")");
  EXPECT_EQ(run_failing<TimeoutError>(*t), "The request timed out.");
  EXPECT_EQ(record_of(*t)->error_message(), "The request timed out.");
}

// The step keeps its default of retrying after failed fetches, yet an error in the condition ends
// it. Retrying covers only the fetch, not the formula.
TEST_F(WaitLoop, EvaluationErrorsNameTheFormula) {
  auto s = step(R"("until": {"expression_string": "1 / 0"})");
  const std::string message = run_failing<Error>(*s);
  // Searching backwards from position 0 tests whether the message starts with this text. The rest
  // comes from the evaluator, and its wording is left open.
  EXPECT_EQ(message.rfind("Error evaluating 'until' expression '1 / 0': ", 0), 0u) << message;
  EXPECT_EQ(record_of(*s)->error_message(), "Error in Wait For Condition step: " + message);
}

// Truth follows Python's rules: zero, empty text, an empty list and null are false. The text
// "False" is not empty and a list holding 0 has one element, so both are true.
TEST_F(WaitLoop, TruthinessAndContextOverInputValues) {
  struct Case {
    Value value;
    bool met;
  };
  const std::vector<Case> cases = {
      {Value(std::int64_t{0}), false}, {Value(""), false},         {Value::list(), false}, {Value(), false},
      {Value(0.0), false},             {Value("False"), true},     {Value(std::int64_t{2}), true},
      {Value::list({Value(std::int64_t{0})}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(py_repr(c.value));
    check->called_at.clear();
    // The case is captured by reference, which is enough because the step runs to its end within
    // this pass. The next pass sets a new answer before the check is called again.
    check->answer = [&c](int) { return ValueMap{{Value("flag"), c.value}}; };
    auto s = step(R"("until": {"expression_string": "flag"}, "poll_interval_seconds": 1, "max_wait_seconds": 1, )"
                  R"("on_timeout": "continue")");
    // The context's value wins over the input variable of the same name.
    s->input_variables->push_back(typed_variable("flag", "boolean", Value(true)));
    const auto result = typed_variable("r", "boolean", Value(), "result");
    s->output_variables = {result};
    (void)s->execute(*run, nullptr);
    EXPECT_EQ(result->value, Value(c.met));
  }
}

// The formula sees each record as a mapping, so records[0]['name'] works, while the output
// variable receives the record objects. The step is added without the fixture's own helper because
// it needs its real record check; only its clock is replaced.
TEST_F(WaitLoop, RecordsReachTheFormulaAsTheirData) {
  auto c = memory_connection("Memory");
  auto t = c->add_table("people", {"id", "name"}, "id");
  c->put(t, {{"id", Value(std::int64_t{1})}, {"name", Value("Ann")}});
  auto s = add_step<WaitForCondition>(step_json(
      R"("until": {"expression_string": "records[0]['name'] == 'Ann' and count == 1"}, "check": )"
      R"({"check_type": "record_query", "connection_id": ")" + c->id + R"(", "table_name": "people"})"));
  s->clock = clock;
  ASSERT_TRUE(s->validate());
  const auto context = typed_variable("ctx", "other", Value(), "context");
  s->output_variables = {context};
  (void)s->execute(*run, nullptr);
  EXPECT_EQ(record_of(*s)->progress_message(), "Condition met on attempt 1 after 0.0s.");
  // The output holds the records themselves.
  const Value* records = context->value.as_map().find("records");
  ASSERT_NE(records, nullptr);
  EXPECT_TRUE(value_record(records->as_list().items.at(0)));
}

TEST_F(WaitLoop, EachAttemptReadsTheInputVariablesAfresh) {
  // Another step sets the variable while this one pauses.
  auto s = step(R"("until": {"expression_string": "flag == 1"}, "poll_interval_seconds": 3)");
  const auto flag = typed_variable("flag", "integer", Value(std::int64_t{0}));
  s->input_variables->push_back(flag);
  // The hook runs inside the first pause, after attempt 1 has seen 0. It takes the run's lock for
  // the change, as the step in the group test does. Attempt 2 then reads 1, at 3.0 s.
  clock->on_pause = [&] {
    const ExecutionLock lock = run->lock();
    flag->set(Value(std::int64_t{1}));
  };
  (void)s->execute(*run, nullptr);
  EXPECT_EQ(record_of(*s)->progress_message(), "Condition met on attempt 2 after 3.0s.");
}

TEST_F(WaitLoop, AssignedValuesAreLoggedCutAtOneHundredCodePoints) {
  // "{'t': '" + text + "'}" is 9 code points longer than the text.
  const std::string ninety_one = std::string(89, 'x') + "\xc3\xa9\xc3\xa9";  // 91 code points, 93 bytes
  // The first text gives 91 + 9 = 100 code points and is logged whole. The second gives 101: the
  // opening 7, the 92 of the text and the closing quote make 100, so only the brace is lost and
  // dots follow. Counted in bytes, the first would already be 102 and cut.
  for (const auto& [text, logged_text] :
       std::vector<std::pair<std::string, std::string>>{{ninety_one, "{'t': '" + ninety_one + "'}"},
                                                        {ninety_one + "y", "{'t': '" + ninety_one + "y'..."}}) {
    check->answer = [&text](int) { return ValueMap{{Value("t"), Value(text)}}; };
    auto s = step(R"("until": {"expression_string": "t"})");
    const auto context = typed_variable("ctx", "other", Value(), "context");
    s->output_variables = {context};
    const ValueMap out = s->execute(*run, nullptr);
    EXPECT_TRUE(logged("Assigned variable 'ctx' the value '" + logged_text + "'.")) << logged_text;
    // The returned value is whole.
    EXPECT_EQ(*out.find("ctx")->as_map().find("t"), Value(text));
  }
}

TEST_F(WaitLoop, StopDuringAPauseEndsTheStep) {
  auto s = step(R"("until": {"expression_string": "False"}, "poll_interval_seconds": 30)");
  // The fake pause returns normally after the flag is set. The step must therefore look at the
  // flag after the pause and before the next attempt, which is why the check has been called just
  // once.
  clock->on_pause = [&] { run->set_stop_flag(); };
  EXPECT_EQ(run_failing<ExecutionCancelled>(*s), "Execution stopped by user.");
  EXPECT_EQ(record_of(*s)->error_message(), "Error in Wait For Condition step: Execution stopped by user.");
  EXPECT_EQ(check->called_at.size(), 1u);
}

// --- the API endpoint check through the endpoint seam ---------------------------------------------

class ApiChecks : public WaitLoop {
 protected:
  using Endpoint = adaptors::api::Endpoint;
  using EndpointRequest = adaptors::api::EndpointRequest;
  using EndpointResponse = adaptors::api::EndpointResponse;

  // The base set-up comes first. The endpoint added here can be addressed by its id, e1, or by its
  // identifier, job_status, and the tests below use both.
  void SetUp() override {
    WaitLoop::SetUp();
    api_adaptor = test::InMemoryAdaptor::make("API Adaptor", "Scripted API");
    api_adaptor->id = "api-adaptor";
    adaptors::ADAPTORS.append(api_adaptor);
    api = test::EndpointTestConnection::make(*api_adaptor, "Shop API");
    adaptors::CONNECTIONS.append(api);
    Endpoint job;
    job.id = "e1";
    job.identifier = "job_status";
    job.url = ValueOrFormula::constant(Value("jobs/1"));
    job.method = "POST";
    job.endpoint_info.headers.emplace_back(ValueOrFormula::constant(Value("Accept")),
                                           ValueOrFormula::constant(Value("application/json")));
    api->add_endpoint(job);
    // Answers take their state from the front of the list, one for each request, and fall back to
    // "running" once it is empty. The response text says "running" regardless, so a scripted
    // change shows only in the parameters.
    api->respond = [this](const Endpoint&, const EndpointRequest&) {
      EndpointResponse r;
      r.status_code = 200;
      r.url = "https://shop.test/jobs/1";
      r.text = R"({"state": "running"})";
      r.is_success = true;
      r.parameter_data.set(Value("state"), Value(states.empty() ? std::string("running") : states.front()));
      if (!states.empty()) states.erase(states.begin());
      return r;
    };
  }

  // Unlike the base fixture's helper, this keeps the API check read from JSON, so the fixture's
  // scripted check stays unused. Both arguments are member lists without a leading comma.
  std::shared_ptr<WaitForCondition> api_step(const std::string& check_fields, const std::string& extra = "") {
    auto s = add_step<WaitForCondition>(step_json(R"("check": {"check_type": "api_endpoint")" +
                                                  (check_fields.empty() ? std::string() : ", " + check_fields) +
                                                  "}" + (extra.empty() ? std::string() : ", " + extra)));
    s->clock = clock;
    s->validate();
    return s;
  }
  ApiEndpointCheck& api_check(WaitForCondition& s) { return dynamic_cast<ApiEndpointCheck&>(*s.check); }

  std::shared_ptr<test::InMemoryAdaptor> api_adaptor;
  std::shared_ptr<test::EndpointTestConnection> api;
  std::vector<std::string> states;
};

TEST_F(ApiChecks, ReasonsInTheirOrder) {
  auto db = memory_connection("Plain DB");
  const std::string on_api = R"("connection_id": ")" + api->id + R"(")";
  struct Case {
    std::string fields;
    std::string reason;  // empty: valid
  };
  // An empty connection id counts as none given, but an empty endpoint id is looked up and
  // reported as not found; only a missing one gives "No endpoint specified". An endpoint is
  // accepted by id and by identifier.
  const std::vector<Case> cases = {
      {"", "No connection specified for the API endpoint check."},
      // Several faults: the first only.
      {R"("connection_id": "", "endpoint_id": "nope")", "No connection specified for the API endpoint check."},
      {R"("connection_id": "gone")", "Connection 'gone' not found."},
      {on_api, "No endpoint specified for the API endpoint check."},
      {on_api + R"(, "endpoint_id": "")", "Endpoint '' not found on the selected connection."},
      {on_api + R"(, "endpoint_id": "nope")", "Endpoint 'nope' not found on the selected connection."},
      {on_api + R"(, "endpoint_id": "job_status")", ""},
      {on_api + R"(, "endpoint_id": "e1")", ""},
      // A connection without endpoints finds none.
      {R"("connection_id": ")" + db->id + R"(", "endpoint_id": "e1")", "Endpoint 'e1' not found on the selected connection."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    auto s = api_step(c.fields, R"("until": {"expression_string": "is_success"})");
    const std::vector<std::string> expected = c.reason.empty() ? std::vector<std::string>{}
                                                               : std::vector<std::string>{c.reason};
    EXPECT_EQ(api_check(*s).invalid_reasons(), expected);
    EXPECT_EQ(s->invalid_reasons, expected);
  }
  // Read on its own, without a step, the check finds no connection.
  const CheckPtr alone = read_check(json::parse(R"({"check_type": "api_endpoint", "connection_id": ")" + api->id +
                                                R"(", "endpoint_id": "e1"})"));
  EXPECT_EQ(alone->invalid_reasons(), (std::vector<std::string>{"Connection '" + api->id + "' not found."}));
  EXPECT_EQ(alone->connection(), nullptr);
}

TEST_F(ApiChecks, FetchSendsTheRequestAndExposesTheResponse) {
  auto s = api_step(R"("connection_id": ")" + api->id + R"(", "endpoint_id": "job_status", "inherit_headers": false)",
                    R"("until": {"expression_string": "is_success"})");
  const auto job = typed_variable("job", "string", Value("1"));
  s->input_variables->push_back(job);
  ValueMap context = s->check->fetch(*run, nullptr);
  std::vector<std::string> keys;
  for (const auto& [k, v] : context) keys.push_back(k.as_string());
  // The keys are compared as a list, so their order counts too. Five of them appear again inside
  // "response", which lets a formula use either status_code or the nested form.
  EXPECT_EQ(keys, (std::vector<std::string>{"response", "status_code", "text", "parameters", "url", "is_success",
                                            "_raw_response"}));
  EXPECT_EQ(*context.find("status_code"), Value(std::int64_t{200}));
  EXPECT_EQ(*context.find("text"), Value(R"({"state": "running"})"));
  EXPECT_EQ(*context.find("url"), Value("https://shop.test/jobs/1"));
  EXPECT_EQ(*context.find("is_success"), Value(true));
  EXPECT_EQ(*context.find("parameters")->as_map().find("state"), Value("running"));
  const ValueMap& response = context.find("response")->as_map();
  for (const char* key : {"status_code", "text", "parameters", "url", "is_success"}) {
    EXPECT_EQ(*response.find(key), *context.find(key)) << key;
  }
  EXPECT_EQ(*context.find("_raw_response")->as_map().find("status_code"), Value(std::int64_t{200}));
  // The parameters are a copy.
  context.find("parameters")->as_map().set(Value("state"), Value("changed"));
  // The state was changed in the top-level parameters just before. The nested response must keep
  // its old value, so the two may not share one map.
  EXPECT_EQ(*response.find("parameters")->as_map().find("state"), Value("running"));

  const auto calls = api->calls();
  ASSERT_EQ(calls.size(), 1u);
  // The step named the endpoint by its identifier, and the request arrives with the id, so the
  // lookup took place before the call.
  EXPECT_EQ(calls[0].endpoint_id, "e1");
  // The endpoint's own method and request parts, since the check set none.
  EXPECT_EQ(calls[0].method, "POST");
  ASSERT_TRUE(calls[0].endpoint_info);
  // The check stored no request parts and therefore carries empty ones. That is what the request
  // holds: no headers, although the endpoint was set up with an Accept header.
  EXPECT_EQ(calls[0].endpoint_info->headers.size(), 0u);
  EXPECT_EQ(calls[0].force_new_url, std::nullopt);
  EXPECT_EQ(calls[0].inherit_headers, false);
  EXPECT_TRUE(calls[0].had_logger);
  EXPECT_TRUE(calls[0].had_stop_check);
  // All input variables of the step are handed to the request, not just those the check reports as
  // used.
  ASSERT_EQ(calls[0].variables.size(), s->input_variables->size());
}

TEST_F(ApiChecks, AnEndpointReadFromItsStoredFormIsPolled) {
  api->add_endpoint(adaptors::api::endpoint_from_json(json::parse(
      R"({"name": "Extract Single", "id": "e2", "identifier": "job", "method": "GET", "url": "jobs/<job>", )"
      R"("endpoint_info": {}, "inherit_headers": false, "record_path": "data"})")));
  auto s = api_step(R"("connection_id": ")" + api->id + R"(", "endpoint_id": "job")",
                    R"("until": {"expression_string": "is_success"})");
  ValueMap context = s->check->fetch(*run, nullptr);
  EXPECT_EQ(*context.find("is_success"), Value(true));
  ASSERT_EQ(api->calls().size(), 1u);
  EXPECT_EQ(api->calls()[0].endpoint_id, "e2");
  EXPECT_EQ(api->calls()[0].method, "GET");
}

TEST_F(ApiChecks, MethodAndUrlOverrides) {
  const std::string target = R"("connection_id": ")" + api->id + R"(", "endpoint_id": "e1")";
  struct Case {
    std::string fields;
    std::string method;
    std::optional<std::string> url;
  };
  const std::vector<Case> cases = {
      {R"("method": "GET", "url": {"value": "https://other.test/jobs/<job>"})", "GET", "https://other.test/jobs/<job>"},
      // Blank results and empty values leave the endpoint's URL.
      {R"("url": {"value": "   "})", "POST", std::nullopt},
      {R"("url": {"value": "", "assignment": ""})", "POST", std::nullopt},
      {R"("url": {"value": null, "assignment": "blank"})", "POST", std::nullopt},
      {R"("url": {"value": null, "assignment": "'https://x.test/' + job"})", "POST", "https://x.test/7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    auto s = api_step(target + ", " + c.fields, R"("until": {"expression_string": "True"})");
    s->input_variables->push_back(typed_variable("job", "string", Value("7")));
    s->input_variables->push_back(typed_variable("blank", "string", Value(" ")));
    (void)s->check->fetch(*run, nullptr);
    // The connection collects the calls of every case, so the last one belongs to the step just
    // fetched.
    const auto call = api->calls().back();
    EXPECT_EQ(call.method, c.method);
    EXPECT_EQ(call.force_new_url, c.url);
  }
  auto s = api_step(target + R"(, "url": {"value": null, "assignment": "'https://x.test/' + job"})");
  *s->input_variables = {typed_variable("job", "string", Value("7")),
                         typed_variable("page", "integer", Value(std::int64_t{1}))};
  std::vector<std::string> names;
  // The URL's formula is searched for variables as well: it names job, so page is left out.
  for (const auto& v : s->check->uses_variables()) names.push_back(v->name);
  EXPECT_EQ(names, (std::vector<std::string>{"job"}));
}

TEST_F(ApiChecks, FetchFailures) {
  struct Case {
    std::string fields;
    std::string message;
  };
  auto db = memory_connection("Plain DB");
  // These steps are invalid, but the fetch is called directly and has to do its own lookups. The
  // messages differ from those of validation, and a missing connection id is written as 'None', an
  // empty one as ''.
  const std::vector<Case> cases = {
      {R"("connection_id": "")", "Could not find connection with ID ''."},
      {"", "Could not find connection with ID 'None'."},
      {R"("connection_id": ")" + api->id + R"(", "endpoint_id": "nope")",
       "Could not find endpoint 'nope' on connection 'Shop API'."},
      {R"("connection_id": ")" + db->id + R"(", "endpoint_id": "e1")",
       "Could not find endpoint 'e1' on connection 'Plain DB'."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    auto s = api_step(c.fields);
    try {
      (void)s->check->fetch(*run, nullptr);
      ADD_FAILURE() << "fetched";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // What the request raises passes through unchanged.
  api->respond = [](const Endpoint&, const EndpointRequest&) -> EndpointResponse {
    // The loop decides by its on_fetch_error setting what a failure means, so the check must not
    // wrap or swallow the error itself.
    throw RuntimeError("Error making endpoint request: 503 Service Unavailable");
  };
  auto s = api_step(R"("connection_id": ")" + api->id + R"(", "endpoint_id": "e1")");
  EXPECT_THROW((void)s->check->fetch(*run, nullptr), RuntimeError);
}

TEST_F(ApiChecks, TheLoopWaitsForTheResponseParameter) {
  // Each attempt takes one state, so "done" arrives with the third request. With pauses of 2 s and
  // no fetch time that is at 4.0 s.
  states = {"queued", "running", "done"};
  auto s = api_step(R"("connection_id": ")" + api->id + R"(", "endpoint_id": "e1")",
                    R"("until": {"expression_string": "status_code == 200 and parameters['state'] == 'done'"}, )"
                    R"("poll_interval_seconds": 2)");
  ASSERT_TRUE(s->valid) << s->invalid_reasons[0];
  const auto context = typed_variable("ctx", "other", Value(), "context");
  s->output_variables = {context};
  (void)s->execute(*run, nullptr);
  EXPECT_EQ(record_of(*s)->progress_message(), "Condition met on attempt 3 after 4.0s.");
  EXPECT_EQ(record_of(*s)->activity_message(), "Calling API endpoint (attempt 3, 4s elapsed of 300s)...");
  EXPECT_EQ(*context->value.as_map().find("parameters")->as_map().find("state"), Value("done"));
  EXPECT_NE(context->value.as_map().find("_raw_response"), nullptr);
  // Polling an endpoint is light use.
  EXPECT_TRUE(s->connection_usage().empty());
  EXPECT_EQ(s->connection_usage(false).size(), 1u);
}

// --- the loop on the real clock ------------------------------------------------------------------

TEST_F(WaitForConditionStep, StopDuringALongPauseEndsTheStepAtOnce) {
  auto s = step(R"("until": {"expression_string": "False"}, "poll_interval_seconds": 60)");
  // The record is looked up before the second thread starts, so that the test can watch the same
  // record the step writes to.
  auto record = record_of(*s);
  const auto started = std::chrono::steady_clock::now();
  // The step runs on its own thread because execute() blocks for the whole wait. An error of
  // another type is stored in the future and raised again by get(), which also waits for the
  // thread before the captured variables go away.
  auto waiting = std::async(std::launch::async, [&] {
    try {
      (void)s->execute(*run, nullptr);
    } catch (const ExecutionCancelled& e) {
      return std::string(e.what());
    }
    return std::string("returned");
  });
  // The stop must fall inside the pause, and this message shows that the first attempt is over and
  // the pause has been announced. Stopping earlier would test a different path.
  while (record->activity_message() != "Waiting 60s before next attempt...") {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  run->stop();
  EXPECT_EQ(waiting.get(), "Execution stopped by user.");
  // Far less than the pause: the stop ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(record->error_message(), "Error in Wait For Condition step: Execution stopped by user.");
}

TEST_F(WaitForConditionStep, CountOnPostgreSQLThatAnotherSessionFills) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", address);
  ValueMap details;
  details.set(Value("connection_string"), Value(address));
  auto c = database_connection("PG", "POSTGRESQL", details);
  // The rows are inserted through a second connection, so the count has to see what another
  // session committed. A check that kept an old snapshot between attempts would go on counting 0.
  auto writer = database_connection("PG writer", "POSTGRESQL", details);
  sql(*c, {"DROP TABLE IF EXISTS vx_wait_fill", "CREATE TABLE vx_wait_fill (id INTEGER PRIMARY KEY)"});
  auto s = step(R"("until": {"expression_string": "count >= 3"}, "poll_interval_seconds": 1, )"
                R"("max_wait_seconds": 120, "check": {"check_type": "record_count", "connection_id": ")" +
                c->id + R"(", "table_name": "vx_wait_fill"})");
  ASSERT_TRUE(s->valid);
  const auto attempts = typed_variable("n", "integer", Value(), "attempts");
  s->output_variables = {attempts};
  // The insert waits 2 s while the step polls every second, so the first attempt finds an empty
  // table. That is what the test for more than one attempt relies on.
  std::thread fill([&] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    sql(*writer, {"INSERT INTO vx_wait_fill VALUES (1), (2), (3)"});
  });
  const ValueMap out = s->execute(*run, nullptr);
  fill.join();
  EXPECT_GT(attempts->value.as_int(), 1);
  EXPECT_EQ(record_of(*s)->progress_message().rfind("Condition met on attempt ", 0), 0u);
}

// In a step group the wait goes on beside the other steps, and sees the
// variable that one of them sets.
TEST(WaitForConditionInAGroup, AnotherStepOfTheGroupSetsTheVariableItWaitsFor) {
  // This test does not use the fixture of the others, so it installs the formula expressions
  // itself before a condition is evaluated.
  formula::install_formula_expressions();
  test::RunProject p;
  // Without this setting the steps would not run side by side, and the wait, which was added
  // first, would time out before the setter had its turn.
  p.procedure()->execution_settings->step_multithreading = true;
  const auto flag = typed_variable("flag", "integer", Value(std::int64_t{0}));
  p.procedure()->variables->push_back(flag);
  auto wait = read_wait(step_json(R"("until": {"expression_string": "flag == 1"}, "poll_interval_seconds": 1, )"
                                  R"("max_wait_seconds": 60)"));
  p.procedure()->add_step(wait, false);
  auto setter = p.add_probe("Set flag");
  // The delay of 1.5 s lets the wait make at least one attempt while the flag is still 0. It lies
  // outside the lock, which is held only for the change, so the waiting step is not blocked
  // meanwhile.
  setter->action = [flag](test::ProbeStep&, Execution& e, const ConnectionThreads*) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const ExecutionLock lock = e.lock();
    flag->set(Value(std::int64_t{1}));
    return ValueMap{};
  };
  auto run = p.run();
  (void)p.procedure()->execute(*run);
  EXPECT_EQ(run->status(), ExecutionStatus::RUNNING) << run->error_message().value_or("");
  const auto record = run->find_step_execution(wait->id, wait->type_name());
  EXPECT_EQ(record->error_message(), std::nullopt);
  EXPECT_EQ(record->progress(), Value(std::int64_t{100}));
  EXPECT_EQ(record->progress_message().rfind("Condition met on attempt ", 0), 0u) << record->progress_message();
  // The trailing space makes this refuse attempt 1 alone; without it attempts 10 to 19 would match
  // too. More than one attempt shows that the wait really overlapped the other step.
  EXPECT_NE(record->progress_message().rfind("Condition met on attempt 1 ", 0), 0u);
}

}  // namespace
}  // namespace vx::projects
