// The Extract Records step: its stored form, validation, the variables and
// connections it uses, and runs on the in-memory kind, a SQLite file, a CSV
// folder and PostgreSQL: filters over input variables, chosen fields,
// limits, keyset paging, the output variables and every failure path.
#include "backend/projects/steps/extract_records.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/record_value.hpp"
#include "backend/formula/calls.hpp"
#include "backend/formula/function_files_library.hpp"
#include "backend/projects/run_support.hpp"
#include "data_step_support.hpp"
#include "support/services.hpp"

namespace vx::projects {
namespace {

using test::DataStepTest;
using test::typed_variable;

// The last argument is the calculation, and "record_list" is the one the step fills. The value
// starts as none, so the failure tests can tell an untouched output from one set to an empty list.
VariablePtr record_list_output(const std::string& name) { return typed_variable(name, "list", Value(), "record_list"); }

// The named field of every record in a list value, in order.
std::vector<Value> column(const Value& list, const std::string& field) {
  // The result has one entry for each list item. An item that is no record and a record without
  // the field both give the text "<absent>", so neither can pass for a field that is there but
  // holds no value, which stays Value().
  std::vector<Value> out;
  for (const auto& item : list.as_list().items) {
    const RecordPtr r = value_record(item);
    const Value* v = r ? r->data().find(field) : nullptr;
    out.push_back(v ? *v : Value("<absent>"));
  }
  return out;
}

// Wraps bare JSON members, without outer braces, in a minimal stored step. The comma is added only
// when there is something to follow it, since a trailing comma would not parse.
std::string step_json(const std::string& extra) {
  return R"({"type_name": "Extract Records", "id": "a1b2c3d4e5f6", "identifier": "Extract")" +
         (extra.empty() ? std::string() : ", " + extra) + "}";
}

// --- the stored form ------------------------------------------------------------------------

TEST(ExtractRecordsModel, ReadsAsItsKindAndWritesBackAsStored) {
  // The text spells out default members too, such as the empty condition, because the whole
  // document is compared after the round trip: a member that the step drops, adds or changes on
  // writing shows up.
  const std::string stored =
      R"({"type_name": "Extract Records", "id": "a1b2c3d4e5f6", "identifier": "Extract", "description": "", )"
      R"("condition": {"expression_string": "", "validation_issues": []}, "enabled": true, )"
      R"("output_variables": [], "variables_used": [], "validation_issues": [], )"
      R"("connection_id": "c1", "table_name": "people", "extract_attachments": false, )"
      R"("query": {"type_name": "basic", "connection_id": "c1", "table_name": "people", "validation_issues": [], )"
      R"("variables_used": [], "query_dict": {"name": {"value": "Ann", "assignment": null, "schema_version": 1}}}, )"
      R"("fields": ["id", "name"], "limit": 10, "use_keyset_pagination": true})";
  // read_step picks the class from type_name, and the cast gives null if another kind comes back.
  // The assertion after it stops the test before the pointer is used.
  auto step = std::dynamic_pointer_cast<ExtractRecords>(read_step(json::parse(stored)));
  ASSERT_TRUE(step);
  EXPECT_EQ(step->connection_id, "c1");
  EXPECT_EQ(step->table_name, "people");
  EXPECT_EQ(step->limit, 10);
  EXPECT_TRUE(step->use_keyset_pagination);
  EXPECT_EQ(step->fields, (std::vector<std::string>{"id", "name"}));
  ASSERT_TRUE(step->query);
  // The query knows its step once read.
  EXPECT_EQ(step->query->step, static_cast<const filter::QueryStep*>(step.get()));
  // Both sides go through json::dump, so the spacing of the literal above does not count, just its
  // content.
  EXPECT_EQ(json::dump(step->to_value()), json::dump(json::parse(stored)));
  // A second read and write shows that the written form can itself be read and that repeated
  // saving changes nothing.
  EXPECT_EQ(json::dump(read_step(step->to_value())->to_value()), json::dump(json::parse(stored)));

  // Members left out stay unset instead of turning into empty text, an empty list or 0. Validation
  // depends on that difference: a missing connection is reported, an empty one is not.
  auto bare = std::dynamic_pointer_cast<ExtractRecords>(read_step(json::parse(step_json(""))));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->connection_id, std::nullopt);
  EXPECT_EQ(bare->query, nullptr);
  EXPECT_EQ(bare->fields, std::nullopt);
  EXPECT_EQ(bare->limit, std::nullopt);
  EXPECT_FALSE(bare->extract_attachments);
  EXPECT_FALSE(bare->use_keyset_pagination);
  EXPECT_TRUE(bare->advanced());
  EXPECT_EQ(bare->type_description(), "Extract a set of records from a table.");
  // A stored null query reads back as none.
  auto null_query = std::dynamic_pointer_cast<ExtractRecords>(read_step(bare->to_value()));
  ASSERT_TRUE(null_query);
  EXPECT_EQ(null_query->query, nullptr);
}

TEST(ExtractRecordsModel, ValidationReasons) {
  struct Case {
    std::string fields;
    std::vector<std::string> reasons;
  };
  // The whole reason list is compared. With neither connection nor table given, just the
  // connection is reported: that check comes first and hides the one for the table.
  const std::vector<Case> cases = {
      {"", {"No connection specified."}},
      {R"("table_name": "t")", {"No connection specified."}},
      {R"("connection_id": "c")", {"No table specified."}},
      {R"("connection_id": "c", "table_name": "t")", {}},
      // Only a missing value counts: empty texts fail later, at run time.
      {R"("connection_id": "", "table_name": "")", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    auto step = std::dynamic_pointer_cast<ExtractRecords>(read_step(json::parse(step_json(c.fields))));
    // The return value, the valid flag and the reason list have to agree: the step is valid
    // exactly when the list is empty.
    EXPECT_EQ(step->validate(), c.reasons.empty());
    EXPECT_EQ(step->valid, c.reasons.empty());
    EXPECT_EQ(step->invalid_reasons, c.reasons);
  }
}

// --- runs -----------------------------------------------------------------------------------

class ExtractRecordsRun : public DataStepTest {
 protected:
  // The result of validate() is ignored here, so a test can also run a step that is bound to fail.
  // Output variables are set by the tests after this call, so this validation does not see them.
  std::shared_ptr<ExtractRecords> step(const std::string& fields) {
    auto s = add_step<ExtractRecords>(step_json(fields));
    s->validate();
    return s;
  }
  // Runs the step directly, outside a whole project run. A failure does not come out as an
  // exception: the map is empty and the error is on the step's record, which is why the tests look
  // at record_of afterwards. A null allocation means that attachments are fetched one at a time.
  ValueMap run_step(ExtractRecords& s, const ConnectionThreads* allocation = nullptr) {
    return s.execute(*run, allocation);
  }

  // An in-memory "people" table of five records.
  std::shared_ptr<test::InMemoryConnection> people() {
    auto c = memory_connection("Memory");
    auto t = c->add_table("people", {"id", "name", "region"}, "id");
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"Ann", "north"}, {"Bob", "south"}, {"Cy", "north"}, {"Di", "east"}, {"Ed", "north"}};
    // The ids follow the row order, from 1 for Ann to 5 for Ed. Ann, Cy and Ed are the three
    // "north" rows that the filter test counts on.
    std::int64_t id = 1;
    for (const auto& [n, r] : rows) c->put(t, {{"id", Value(id++)}, {"name", Value(n)}, {"region", Value(r)}});
    return c;
  }
};

TEST_F(ExtractRecordsRun, FiltersOnAnInputVariableAndFillsEveryRecordListOutput) {
  auto c = people();
  // The query stores no value for region, just the variable to take it from, so the filter value
  // is settled when the step runs. With "north" it keeps three of the five records.
  auto s = step(R"("connection_id": ")" + c->id + R"(", "table_name": "people", )"
                R"("query": {"type_name": "basic", "query_dict": {"region": {"value": null, "assignment": "region", )"
                R"("schema_version": 1}}}, "fields": ["name"])");
  const auto region = typed_variable("region", "string", Value("north"));
  *s->input_variables = {region};
  // The variable is mentioned nowhere but inside the query, so uses_variables has to look there to
  // find it.
  EXPECT_EQ(s->uses_variables().items(), (std::vector<VariablePtr>{region}));
  EXPECT_EQ(s->connection_usage().size(), 1u);
  EXPECT_EQ(s->connection_usage(false).size(), 1u);

  // The variable with the wrong calculation stands between the two record lists. A step that gave
  // up at the first wrong one would leave b unset.
  const auto a = record_list_output("a");
  const auto other = typed_variable("other", "string", Value("kept"), "something_else");
  const auto b = record_list_output("b");
  s->output_variables = {a, other, b};
  const ValueMap updates = run_step(*s);

  const auto r = record_of(*s);
  EXPECT_EQ(r->error_message(), std::nullopt);
  EXPECT_EQ(r->progress_number(), 100.0);
  EXPECT_EQ(r->activity_message(), "Processing output variable...");
  // The extraction writes the first line and each filled output adds one. The skipped variable
  // adds nothing here; it shows up in the log alone.
  EXPECT_EQ(r->progress_message(),
            "Extracted 3 records from table 'people'.\n"
            "Set new variable 'a' to a list of 3 extracted records.\n"
            "Set new variable 'b' to a list of 3 extracted records.");
  EXPECT_EQ(column(a->value, "name"), (std::vector<Value>{Value("Ann"), Value("Cy"), Value("Ed")}));
  // Both outputs hold the one list, and both are returned.
  EXPECT_EQ(&a->value.as_list(), &b->value.as_list());
  // Two entries, not three: the skipped variable is left out of the returned map.
  EXPECT_EQ(updates.size(), 2u);
  // Addresses are compared, not contents, so an equal copy of the list would fail here.
  EXPECT_EQ(&updates.find("a")->as_list(), &a->value.as_list());
  // Another calculation is logged and skipped; the step still succeeds.
  EXPECT_EQ(other->value, Value("kept"));
  EXPECT_TRUE(logged("Invalid variable calculation set for Extract Records step. Expected 'record_list', got "
                     "'something_else'.",
                     LogLevel::ERROR));
  EXPECT_TRUE(logged("Setting new variable 'a' to a list of 3 extracted records."));
}

TEST_F(ExtractRecordsRun, EmptyFieldsLimitAndAllocatedThreadsReachTheConnection) {
  auto c = people();
  // The field list is given but empty, which must not be taken as a wish for no fields. The limit
  // of 2 keeps the first two of the five records.
  auto s = step(R"("connection_id": ")" + c->id + R"(", "table_name": "people", "fields": [], "limit": 2)");
  const auto out = record_list_output("out");
  s->output_variables = {out};
  ConnectionThreads allocation;
  // Three threads are set aside for this connection. The records and their order must be the same
  // as without an allocation.
  allocation.set(c, 3);
  run_step(*s, &allocation);
  // A failed step leaves its output as none, so the test has to stop here before column() reads
  // that output as a list.
  ASSERT_EQ(record_of(*s)->error_message(), std::nullopt);
  EXPECT_EQ(column(out->value, "name"), (std::vector<Value>{Value("Ann"), Value("Bob")}));
  // An empty field list means every field.
  EXPECT_EQ(column(out->value, "region"), (std::vector<Value>{Value("north"), Value("south")}));
}

TEST_F(ExtractRecordsRun, NoChunkAtAllGivesAnEmptyListAndNoOutputsAnEmptyMap) {
  auto c = memory_connection("Memory");
  c->add_table("empty", {"id"}, "id");
  auto s = step(R"("connection_id": ")" + c->id + R"(", "table_name": "empty")");
  const auto out = record_list_output("out");
  s->output_variables = {out};
  const ValueMap updates = run_step(*s);
  // No chunk arrived, so no "Extracted ..." line was written and the message starts with the line
  // of the output variable.
  EXPECT_EQ(record_of(*s)->progress_message(), "Set new variable 'out' to a list of 0 extracted records.");
  // The output has to be a list even with nothing in it. None would mean that the step had not set
  // it, as in the failure cases.
  ASSERT_TRUE(out->value.is_list());
  EXPECT_TRUE(out->value.as_list().items.empty());
  EXPECT_EQ(updates.size(), 1u);

  // Without output variables an empty map is a success. It looks the same as the map of a failed
  // step, so the missing error message is what tells the two apart.
  auto quiet = step(R"("connection_id": ")" + c->id + R"(", "table_name": "empty")");
  EXPECT_TRUE(run_step(*quiet).empty());
  EXPECT_EQ(record_of(*quiet)->error_message(), std::nullopt);
}

TEST_F(ExtractRecordsRun, FailuresBecomeTheErrorMessage) {
  auto c = people();
  struct Case {
    std::string fields;
    std::string error;
  };
  // The empty connection ID passes validation, as it is not missing, and then fails in the lookup
  // just like an unknown one. In the table case the message shows the connection's name instead of
  // its ID.
  const std::vector<Case> cases = {
      {R"("connection_id": "", "table_name": "people")", "Error extracting records: Could not find connection with ID ''."},
      {R"("connection_id": "nope", "table_name": "people")",
       "Error extracting records: Could not find connection with ID 'nope'."},
      {R"("connection_id": ")" + c->id + R"(", "table_name": "ghosts")",
       "Error extracting records: Could not find table 'ghosts' on connection 'Memory'."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.fields);
    auto s = step(k.fields);
    const auto out = record_list_output("out");
    s->output_variables = {out};
    // Each failure leaves the same traces: an empty map, the prefixed text both on the record and
    // in the log as an error, and an output that is still none.
    EXPECT_TRUE(run_step(*s).empty());
    EXPECT_EQ(record_of(*s)->error_message(), k.error);
    EXPECT_TRUE(logged(k.error, LogLevel::ERROR));
    EXPECT_TRUE(out->value.is_none());
  }
}

// A connection whose extraction is interrupted by a stop request.
class StoppingConnection final : public test::InMemoryConnection {
 public:
  // Borrowed, not owned. It has to be set before the step runs, because extract() uses it without
  // a null check.
  Execution* stopping = nullptr;
  // The progress is reported before the flag is raised, so it is already on the record when the
  // stop takes effect. The base extraction is still called and this class throws nothing itself:
  // raising the flag alone has to end the step.
  adaptors::RecordChunks extract(const std::shared_ptr<Table>& table, const adaptors::ExtractOptions& options) override {
    if (options.progress_fn) options.progress_fn(50);
    stopping->set_stop_flag();
    return InMemoryConnection::extract(table, options);
  }
};

TEST_F(ExtractRecordsRun, AStopDuringTheExtractionEndsTheStepWithItsMessage) {
  // The subclass is filled in by hand, with the in-memory adaptor's ID, because the fixture's
  // memory_connection() gives the plain kind. It has to be added to CONNECTIONS so that the step
  // can find it by its ID.
  auto c = std::make_shared<StoppingConnection>();
  ValueMap fields;
  fields.set(Value("name"), Value("Stopper"));
  fields.set(Value("adaptor_id"), Value(memory_adaptor->id));
  fields.set(Value("connection_details"), Value::map());
  c->init(fields);
  c->add_table("people", {"id"}, "id");
  adaptors::CONNECTIONS.append(c);
  auto s = step(R"("connection_id": ")" + c->id + R"(", "table_name": "people")");
  s->output_variables = {record_list_output("out")};
  c->stopping = run.get();
  EXPECT_TRUE(run_step(*s).empty());
  const auto r = record_of(*s);
  EXPECT_EQ(r->error_message(), "Error extracting records: Execution stopped by user.");
  // The connection's progress is scaled into 5-100: 50 gives 52.5.
  EXPECT_EQ(r->progress_number(), 52.5);
}

TEST_F(ExtractRecordsRun, TablesAndFieldsAreFetchedOnlyWhenMissing) {
  auto c = people();
  auto t = std::dynamic_pointer_cast<test::InMemoryTable>(c->get_table_by_name("people"));
  int fetches = 0;
  // The hook counts the fetches made on this table. add_table has already given it its fields, so
  // the step should find nothing missing.
  t->on_fetch = [&](const std::string&) { ++fetches; };
  auto s = step(R"("connection_id": ")" + c->id + R"(", "table_name": "people")");
  run_step(*s);
  // A step that failed early would also count no fetches, so the check for an error below is
  // needed to give this zero a meaning.
  EXPECT_EQ(fetches, 0);
  EXPECT_EQ(record_of(*s)->error_message(), std::nullopt);
}

TEST_F(ExtractRecordsRun, SqliteFileWithQueryFieldsLimitAndKeysetPaging) {
  auto c = sqlite_connection("Lite", "lite.db");
  sql(*c, {"CREATE TABLE items (id INTEGER PRIMARY KEY, label TEXT, size INTEGER)",
           "INSERT INTO items VALUES (1, 'a', 5), (2, 'b', 15), (3, 'c', 25), (4, 'd', 35), (5, 'e', 45)"});
  // Sizes above 10 belong to ids 2 to 5, and the limit of 3 then drops id 5, which leaves b, c and
  // d. Applying the limit before the filter would give just b and c. The chosen fields leave out
  // both the filtered column and the key that the paging moves along, so the step has to cope
  // without either being asked for.
  auto s = step(R"("connection_id": ")" + c->id + R"(", "table_name": "items", )"
                R"("query": {"type_name": "atomic_standard", "field": "size", "connective": "Greater Than", )"
                R"("expression": {"expression_string": "10"}}, )"
                R"("fields": ["label"], "limit": 3, "use_keyset_pagination": true)");
  const auto out = record_list_output("out");
  s->output_variables = {out};
  run_step(*s);
  ASSERT_EQ(record_of(*s)->error_message(), std::nullopt);
  EXPECT_EQ(column(out->value, "label"), (std::vector<Value>{Value("b"), Value("c"), Value("d")}));
  EXPECT_TRUE(logged("Extracted 3 records from table 'items'."));
}

TEST_F(ExtractRecordsRun, FieldsLeftOutReadAsNoValue) {
  auto lite = sqlite_connection("Lite", "fields.db");
  sql(*lite, {"CREATE TABLE items (id INTEGER PRIMARY KEY, label TEXT, size INTEGER, colour TEXT)",
              "INSERT INTO items VALUES (1, 'a', 5, 'red'), (2, 'b', 15, 'blue')"});
  auto memory = memory_connection("Memory");
  auto t = memory->add_table("items", {"id", "label", "size", "colour"}, "id");
  // The size is text here but a number in the SQLite table. That does not matter, because size is
  // not asked for and must read as no value on both kinds.
  memory->put(t, {{"id", Value(std::int64_t{1})}, {"label", Value("a")}, {"size", Value("5")}, {"colour", Value("red")}});
  memory->put(t, {{"id", Value(std::int64_t{2})}, {"label", Value("b")}, {"size", Value("15")}, {"colour", Value("blue")}});
  for (const auto& c : std::vector<std::shared_ptr<adaptors::Connection>>{lite, memory}) {
    SCOPED_TRACE(c->name);
    // The condition lets both rows through. Its purpose is to make the query use label, a field
    // that is not among the chosen ones.
    auto s = step(R"("connection_id": ")" + c->id + R"(", "table_name": "items", "fields": ["colour"], )"
                  R"("query": {"type_name": "atomic_standard", "field": "label", "connective": "Is Not Equal To", )"
                  R"("expression": {"expression_string": "'z'"}}, "use_keyset_pagination": true)");
    const auto out = record_list_output("out");
    s->output_variables = {out};
    run_step(*s);
    ASSERT_EQ(record_of(*s)->error_message(), std::nullopt);
    EXPECT_EQ(column(out->value, "colour"), (std::vector<Value>{Value("red"), Value("blue")}));
    // Value() and not "<absent>": the record still knows the field but has no value for it, even
    // though the filter needed it.
    EXPECT_EQ(column(out->value, "label"), (std::vector<Value>{Value(), Value()}));
    EXPECT_EQ(column(out->value, "size"), (std::vector<Value>{Value(), Value()}));
    // The primary key comes back without being asked for, so a record can still be told from the
    // others.
    EXPECT_EQ(column(out->value, "id"), (std::vector<Value>{Value(std::int64_t{1}), Value(std::int64_t{2})}));
  }
}

TEST_F(ExtractRecordsRun, ACsvFolderGivesEveryFieldItsOwnValue) {
  // The CSV kind reads whole rows whatever fields are asked for; no field
  // may show another's value.
  auto c = csv_connection("Files", "csv-fields");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the step reads the file.
  std::ofstream(dir.path() / "csv-fields" / "items.csv") << "id,label,size,colour\n1,a,5,red\n2,b,15,blue\n";
  auto s = step(R"("connection_id": ")" + c->id + R"(", "table_name": "items", "fields": ["colour"], )"
                R"("query": {"type_name": "atomic_standard", "field": "label", "connective": "Is Not Equal To", )"
                R"("expression": {"expression_string": "'z'"}})");
  const auto out = record_list_output("out");
  s->output_variables = {out};
  run_step(*s);
  ASSERT_EQ(record_of(*s)->error_message(), std::nullopt);
  EXPECT_EQ(column(out->value, "colour"), (std::vector<Value>{Value("red"), Value("blue")}));
  for (const auto& [field, own] : std::vector<std::pair<std::string, std::vector<Value>>>{
           {"label", {Value("a"), Value("b")}}, {"size", {Value(std::int64_t{5}), Value(std::int64_t{15})}}}) {
    const auto read = column(out->value, field);
    for (std::size_t i = 0; i < read.size(); ++i) {
      // Both outcomes are accepted: a field that was not asked for may be none or may hold its own
      // value. For the first row label can be none or 'a', but 'red' would mean that the colour
      // had slipped into the wrong field.
      EXPECT_TRUE(read[i].is_none() || read[i] == own[i]) << field << " " << py_repr(read[i]);
    }
  }
}

TEST_F(ExtractRecordsRun, FieldsLeftOutOnServersReadAsNoValue) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", pg_address);
  VX_REQUIRE_SERVICE("VX_TEST_MARIADB", maria_address);
  for (const auto& [kind, address] : std::vector<std::pair<std::string, std::string>>{
           {"POSTGRESQL", pg_address}, {"MARIADB", maria_address}}) {
    SCOPED_TRACE(kind);
    ValueMap details;
    details.set(Value("connection_string"), Value(address));
    auto c = database_connection(kind, kind, details);
    // The table lives on the server and outlasts the test, so it is dropped first; otherwise
    // creating it would fail on the next run.
    sql(*c, {"DROP TABLE IF EXISTS vx_fields_left_out",
             "CREATE TABLE vx_fields_left_out (id INTEGER PRIMARY KEY, label TEXT, size INTEGER, colour TEXT)",
             "INSERT INTO vx_fields_left_out VALUES (1, 'a', 5, 'red'), (2, 'b', 15, 'blue'), (3, 'c', 25, 'green')"});
    // Sizes above 10 leave ids 2 and 3, fewer than the limit of 5, so the filter alone decides the
    // result. The fields are named in the reverse of their order in the table: values matched up
    // by position would put 'b' under colour.
    auto s = step(R"("connection_id": ")" + c->id + R"(", "table_name": "vx_fields_left_out", )"
                  R"("query": {"type_name": "atomic_standard", "field": "size", "connective": "Greater Than", )"
                  R"("expression": {"expression_string": "10"}}, )"
                  R"("fields": ["colour", "label"], "limit": 5, "use_keyset_pagination": true)");
    const auto out = record_list_output("out");
    s->output_variables = {out};
    run_step(*s);
    ASSERT_EQ(record_of(*s)->error_message(), std::nullopt);
    EXPECT_EQ(column(out->value, "colour"), (std::vector<Value>{Value("blue"), Value("green")}));
    EXPECT_EQ(column(out->value, "label"), (std::vector<Value>{Value("b"), Value("c")}));
    // The server compared size in the filter, yet the field must still read as no value because it
    // was not chosen.
    EXPECT_EQ(column(out->value, "size"), (std::vector<Value>{Value(), Value()}));
    EXPECT_EQ(column(out->value, "id"), (std::vector<Value>{Value(std::int64_t{2}), Value(std::int64_t{3})}));
  }
}

TEST_F(ExtractRecordsRun, CsvFolder) {
  auto c = csv_connection("Files", "csv");
  std::ofstream(dir.path() / "csv" / "people.csv") << "id,name\n1,Ann\n2,Bob\n3,Cy\n";
  auto s = step(R"("connection_id": ")" + c->id + R"(", "table_name": "people", "limit": 2)");
  const auto out = record_list_output("out");
  s->output_variables = {out};
  run_step(*s);
  ASSERT_EQ(record_of(*s)->error_message(), std::nullopt);
  // The limit keeps the first two rows in file order, and with no field list given the name is
  // read like any other column.
  EXPECT_EQ(column(out->value, "name"), (std::vector<Value>{Value("Ann"), Value("Bob")}));
}

// Runs whose formulas call functions, as a worker's do.
class ExtractedRecordsRun : public ExtractRecordsRun {
 protected:
  // Runs once before the first test of the suite. The folders are configured before the functions
  // are installed, and what is installed is not tied to a fixture object, so it has to be taken
  // away again in TearDownTestSuite.
  static void SetUpTestSuite() {
    // Static, so that the folder outlives this function and still exists while the tests run.
    static test::TempDir custom;
    formula::configure_function_folders(std::filesystem::path(VX_SOURCE_DIR) / "resources" / "functions",
                                        custom.path());
    formula::install_formula_functions();
  }
  static void TearDownTestSuite() { formula::remove_formula_functions(); }
};

// A whole run: the extracted records reach the formulas of later steps (a
// condition, new variables, the inputs of each Iterate child run) as
// read-only records, and a formula that hands one back gives the record.
TEST_F(ExtractedRecordsRun, ReachTheFormulasOfLaterSteps) {
  auto c = csv_connection("Files", "csv");
  std::ofstream(dir.path() / "csv" / "people.csv") << "id,name\n1,Ann\n2,Bob\n";
  // The raw string needs the json delimiter because formulas such as len(emps) end in a bracket
  // followed by a quote, which would close a plain raw string. The first step fills emps, the
  // second runs because emps[1] is Bob, and the third calls Greet once for each record.
  test::RunProject p(R"json([{"id": "main", "name": "Main", "steps": [
      {"type_name": "Extract Records", "identifier": "Extract", "connection_id": ")json" + c->id + R"json(",
       "table_name": "people", "output_variables": [
           {"id": "v-emps", "name": "emps", "data_type": {"name": "list"}, "calculation": "record_list"}]},
      {"type_name": "Assign Variables", "identifier": "Assign",
       "condition": {"expression_string": "emps[1].data['name'] == 'Bob'"}, "output_variables": [
           {"id": "v-count", "name": "count", "data_type": {"name": "integer"}, "calculation": "len(emps)"},
           {"id": "v-first", "name": "first", "data_type": {"name": "string"}, "calculation": "emps[0].data['name']"},
           {"id": "v-last", "name": "last", "data_type": {"name": "other"}, "calculation": "emps[-1]"}]},
      {"type_name": "Iterate", "identifier": "Loop", "target_procedure_id": "Greet", "loop_variable_id": "v-emps",
       "procedure_inputs": {"person": {"assignment": "loop_value"}}, "output_variables": [
           {"id": "v-results", "name": "results", "data_type": {"name": "list"}}]}]},
    {"id": "greet", "name": "Greet",
     "variables": [{"id": "g-person", "name": "person", "data_type": {"name": "other"}}],
     "return_variable": {"id": "g-out", "name": "out", "data_type": {"name": "other"}},
     "steps": [{"type_name": "Assign Variables", "identifier": "Greet", "output_variables": [
         {"id": "g-out", "name": "out", "data_type": {"name": "other"},
          "calculation": "[person.data['name'], person.data['id'], person]"}]}]}])json",
                    {c});
  auto run = p.run();
  run->execute();
  ASSERT_EQ(run->status(), ExecutionStatus::COMPLETED) << run->error_message().value_or("");

  const auto& steps = p.procedure()->steps;
  const Value emps = steps[0]->output_variables[0]->value;
  ASSERT_EQ(emps.as_list().items.size(), 2U);
  const auto& assigned = steps[1]->output_variables;
  // py_repr gives text as Python would print it, so the type is checked along with the value: a
  // number appears bare, while the string 'Ann' keeps its quotes.
  EXPECT_EQ(py_repr(assigned[0]->value), "2");
  EXPECT_EQ(py_repr(assigned[1]->value), "'Ann'");
  // Pointers are compared, so emps[-1] has to give back the very record in the list and not one
  // with equal content.
  EXPECT_EQ(value_record(assigned[2]->value), value_record(emps.as_list().items[1]));
  // Each child read its record and handed it back.
  const Value results = steps[2]->output_variables[0]->value;
  ASSERT_EQ(results.as_list().items.size(), 2U);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // Each result is the list of three that the child's formula builds: the name, the id and the
    // record itself, in the order of the loop.
    const auto& result = results.as_list().items[i].as_list().items;
    ASSERT_EQ(result.size(), 3U);
    EXPECT_EQ(py_repr(result[0]), i == 0 ? "'Ann'" : "'Bob'");
    // There are no quotes, so the id from the CSV file reached the formula as a number and not as
    // text.
    EXPECT_EQ(py_repr(result[1]), i == 0 ? "1" : "2");
    EXPECT_EQ(value_record(result[2]), value_record(emps.as_list().items[i]));
  }
}

TEST_F(ExtractRecordsRun, Postgres) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", address);
  ValueMap details;
  details.set(Value("connection_string"), Value(address));
  auto c = database_connection("PG", "POSTGRESQL", details);
  sql(*c, {"DROP TABLE IF EXISTS vx_extract_step", "CREATE TABLE vx_extract_step (id INTEGER PRIMARY KEY, label TEXT)",
           "INSERT INTO vx_extract_step VALUES (1, 'a'), (2, 'b'), (3, 'c')"});
  // With no query, the paging walks the primary key from the lowest value, and the limit of 2 ends
  // it before id 3.
  auto s = step(R"("connection_id": ")" + c->id + R"(", "table_name": "vx_extract_step", "limit": 2, )"
                R"("use_keyset_pagination": true)");
  const auto out = record_list_output("out");
  s->output_variables = {out};
  run_step(*s);
  // The table stays: the run's open session still reads it, and the next
  // run drops it first.
  ASSERT_EQ(record_of(*s)->error_message(), std::nullopt);
  EXPECT_EQ(column(out->value, "label"), (std::vector<Value>{Value("a"), Value("b")}));
}

// --- attachments ----------------------------------------------------------------------------

// A SQLite connection that watches the attachment phase: the progress the
// step showed at each stage, the fetches in flight at once, and, on request,
// an attachment row removed between the metadata call and the fetches.
class WatchedSqlite final : public adaptors::database::DatabaseConnection {
 public:
  // Reads the step's current progress. attachments_step() sets it, and both attachment overrides
  // call it without a check, so it must be set before the step runs.
  std::function<double()> progress;
  // An entry whose content the attachment table does not hold: its name
  // changed after the metadata was read.
  std::optional<std::string> lose_content_of;
  // The -1 stands for a stage that was not reached. It lies outside the 0 to 100 of real progress,
  // so a skipped phase cannot pass the comparison.
  double progress_at_metadata = -1;
  // This and the counters below are atomic because several fetches write them at the same time
  // from different threads.
  std::atomic<double> progress_at_fetch{-1};
  std::atomic<int> in_flight{0};
  std::atomic<int> most_in_flight{0};
  std::atomic<int> fetches{0};

  adaptors::RecordChunks extract(const std::shared_ptr<Table>& table, const adaptors::ExtractOptions& options) override {
    // The whole table read: the step maps it to its share of the progress.
    if (options.progress_fn) options.progress_fn(100);
    return DatabaseConnection::extract(table, options);
  }
  void extract_attachment_metadata(const adaptors::RecordList& records,
                                   const adaptors::OperationOptions& options) override {
    // Read before the base call, so this is the progress that the extraction of the records left
    // behind.
    progress_at_metadata = progress();
    DatabaseConnection::extract_attachment_metadata(records, options);
    // The renaming has to come after the base call, which fills in the entries. It turns b.txt
    // into gone-b.txt, a name with no row in the attachment table, so the later fetch finds no
    // content.
    if (!lose_content_of) return;
    for (const auto& r : records) {
      // A record need not have any metadata, so this is checked before the list is used.
      if (!r->attachment_metadata()) continue;
      for (auto& m : *r->attachment_metadata()) {
        if (m.file_name == *lose_content_of) m.file_name = "gone-" + m.file_name;
      }
    }
  }
  std::optional<Attachment> extract_attachment(const RecordPtr& record, const AttachmentMetadata& meta,
                                               Logging* logger, const Execution* execution) override {
    const int now = ++in_flight;
    int seen = most_in_flight.load();
    // Raises the maximum without a lock. When another thread gets in first, the failed exchange
    // loads its value into seen and the loop tests again: with now at 2 and a stored 3, it ends
    // without lowering the maximum.
    while (now > seen && !most_in_flight.compare_exchange_weak(seen, now)) {
    }
    ++fetches;
    progress_at_fetch = progress();
    // Long enough for the other workers to start theirs.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    auto out = DatabaseConnection::extract_attachment(record, meta, logger, execution);
    --in_flight;
    return out;
  }
};

class ExtractAttachmentsRun : public ExtractRecordsRun {
 protected:
  // "items" 1 to 3 on a SQLite file; item 1 has three attachments, item 3
  // one, item 2 none.
  std::shared_ptr<WatchedSqlite> items_with_attachments() {
    auto c = std::make_shared<WatchedSqlite>();
    ValueMap fields;
    fields.set(Value("name"), Value("Lite"));
    fields.set(Value("type"), Value("DatabaseConnection"));
    fields.set(Value("adaptor_id"), Value(db_adaptor->id));
    // Four is more than the two threads allotted in the thread test, so a peak of two there comes
    // from the allocation and not from this setting.
    fields.set(Value("max_threads"), Value(std::int64_t{4}));
    fields.set(Value("metadata_cache_enabled"), Value(false));
    Value details = Value::map();
    details.as_map().set(Value("file_path"), Value((dir.path() / "attachments.db").string()));
    fields.set(Value("connection_details"), details);
    fields.set(Value("db_type"), Value("SQLITE"));
    c->init(fields);
    adaptors::CONNECTIONS.append(c);
    database_connections.push_back(c);
    c->enter();
    // The attachment table as the connection makes it. "QQ==" is "A", "Qg=="
    // is "B" and so on.
    sql(*c, {"CREATE TABLE items (id INTEGER PRIMARY KEY, label TEXT)",
             "INSERT INTO items VALUES (1, 'one'), (2, 'two'), (3, 'three')",
             "CREATE TABLE vexilon_attachment (vexilon_id VARCHAR(32) PRIMARY KEY, entry_id VARCHAR(128), "
             "table_name VARCHAR(128), file_name VARCHAR(512), file_size INTEGER, file_type VARCHAR(128), "
             "file_path VARCHAR(1024), base64_data TEXT)",
             "INSERT INTO vexilon_attachment VALUES "
             "('a1', '1', 'items', 'a.txt', 1, 'text/plain', 'files/a.txt', 'QQ=='), "
             "('a2', '1', 'items', 'b.txt', 1, 'text/plain', 'files/b.txt', 'Qg=='), "
             "('a3', '1', 'items', 'c.txt', 1, 'text/plain', 'files/c.txt', 'Qw=='), "
             "('a4', '3', 'items', 'd.txt', 1, 'text/plain', 'files/d.txt', 'RA==')"});
    return c;
  }
  std::shared_ptr<ExtractRecords> attachments_step(const std::shared_ptr<WatchedSqlite>& c) {
    auto s = step(R"("connection_id": ")" + c->id + R"(", "table_name": "items", "extract_attachments": true)");
    // The callback holds a plain pointer and does not keep the step alive, so the test has to hold
    // on to the returned step for as long as the connection may report progress.
    c->progress = [this, raw = s.get()] { return record_of(*raw)->progress_number(); };
    return s;
  }
  // Takes the attachments of the record at the given place in the list, counted from 0, in the
  // order in which they sit on the record.
  static std::vector<std::string> file_names(const Value& list, std::size_t index) {
    std::vector<std::string> out;
    for (const auto& a : value_record(list.as_list().items[index])->attachments()) out.push_back(a.file_name);
    return out;
  }
};

TEST_F(ExtractAttachmentsRun, FetchesEveryListedAttachmentOntoItsRecordWithinTheThreadCount) {
  auto c = items_with_attachments();
  auto s = attachments_step(c);
  const auto out = record_list_output("out");
  s->output_variables = {out};
  ConnectionThreads allocation;
  allocation.set(c, 2);
  run_step(*s, &allocation);

  const auto r = record_of(*s);
  ASSERT_EQ(r->error_message(), std::nullopt);
  ASSERT_EQ(out->value.as_list().items.size(), 3U);
  // Three entries on the first record gave three fetches, in its order.
  EXPECT_EQ(file_names(out->value, 0), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  EXPECT_TRUE(file_names(out->value, 1).empty());
  EXPECT_EQ(file_names(out->value, 2), (std::vector<std::string>{"d.txt"}));
  // The fetches run side by side, so this checks that the second file got its own content and not
  // that of a neighbour.
  EXPECT_EQ(value_record(out->value.as_list().items[0])->attachments()[1].base64_data, "Qg==");
  EXPECT_EQ(value_record(out->value.as_list().items[0])->attachment_metadata()->size(), 3U);
  EXPECT_EQ(c->fetches.load(), 4);
  // Just an upper bound: whether two fetches really overlap depends on timing, but a third at the
  // same moment would break the allocation.
  EXPECT_LE(c->most_in_flight.load(), 2);
  // The extraction fills the progress up to 50, the fetches run at 70.
  EXPECT_EQ(c->progress_at_metadata, 50.0);
  EXPECT_EQ(c->progress_at_fetch.load(), 70.0);
  EXPECT_EQ(r->progress_number(), 100.0);
  EXPECT_TRUE(logged("Extracting attachments..."));
  EXPECT_TRUE(logged("Extracted 4 of 4 attachment(s)"));
  // The phase's summary line is replaced by the step's closing text.
  EXPECT_EQ(r->progress_message(),
            "Extracted 3 records from table 'items'. Extracted attachments for all records.\n"
            "Set new variable 'out' to a list of 3 extracted records.");
}

TEST_F(ExtractAttachmentsRun, AnEntryWithoutContentIsAWarningAndLeftOut) {
  auto c = items_with_attachments();
  c->lose_content_of = "b.txt";
  auto s = attachments_step(c);
  const auto out = record_list_output("out");
  s->output_variables = {out};
  // No allocation: one fetch at a time.
  run_step(*s);
  ASSERT_EQ(record_of(*s)->error_message(), std::nullopt);
  // Exactly one, even though the connection allows four: without an allocation the step does not
  // fall back on the connection's own maximum.
  EXPECT_EQ(c->most_in_flight.load(), 1);
  // The lost entry leaves no gap and no empty attachment; the others keep their order.
  EXPECT_EQ(file_names(out->value, 0), (std::vector<std::string>{"a.txt", "c.txt"}));
  EXPECT_TRUE(logged("Failed to extract attachment 'gone-b.txt' from record '1': no attachment data returned",
                     LogLevel::WARNING));
  // The total counts the listed entries, three on item 1 and one on item 3, so the lost one lowers
  // the first number alone.
  EXPECT_TRUE(logged("Extracted 3 of 4 attachment(s)"));
}

// A connection that fails one fetch, puts another fetched attachment on the
// record itself (as some kinds do), and can stop the run from its fetches.
class ScriptedAttachments final : public test::InMemoryConnection {
 public:
  // Null means that the fetches do not stop the run, so one test can use the same connection for a
  // full run and then for a stopped one.
  Execution* stopping = nullptr;
  void extract_attachment_metadata(const adaptors::RecordList& records, const adaptors::OperationOptions&) override {
    for (const auto& r : records) {
      if (r->primary_key_value() != Value(std::int64_t{1})) continue;
      // Starts a new list on each call, so a second step on the same record does not double the
      // entries. The second record is passed over and gets none.
      r->attachment_metadata() = std::vector<AttachmentMetadata>{};
      for (const char* name : {"a.txt", "broken.txt", "self.txt"}) {
        AttachmentMetadata m;
        m.file_name = name;
        r->attachment_metadata()->push_back(m);
      }
    }
  }
  std::optional<Attachment> extract_attachment(const RecordPtr& record, const AttachmentMetadata& meta, Logging*,
                                               const Execution*) override {
    if (stopping != nullptr) stopping->set_stop_flag();
    // The text of this exception has to appear after the colon in the warning, and the entries
    // that follow must still be fetched.
    if (meta.file_name == "broken.txt") throw RuntimeError("disk on fire");
    Attachment a(meta.file_name, std::nullopt, "QQ==");
    // The attachment is both put on the record and returned, so a step that added each returned
    // attachment without looking would keep it twice.
    if (meta.file_name == "self.txt") record->attachments().push_back(a);
    return a;
  }
};

TEST_F(ExtractAttachmentsRun, AFailedFetchIsLoggedAndAnAttachmentTheConnectionPlacedIsKeptOnce) {
  auto c = std::make_shared<ScriptedAttachments>();
  ValueMap fields;
  fields.set(Value("name"), Value("Scripted"));
  fields.set(Value("adaptor_id"), Value(memory_adaptor->id));
  fields.set(Value("connection_details"), Value::map());
  c->init(fields);
  auto t = c->add_table("docs", {"id"}, "id");
  c->put(t, {{"id", Value(std::int64_t{1})}});
  c->put(t, {{"id", Value(std::int64_t{2})}});
  adaptors::CONNECTIONS.append(c);
  auto s = step(R"("connection_id": ")" + c->id + R"(", "table_name": "docs", "extract_attachments": true)");
  const auto out = record_list_output("out");
  s->output_variables = {out};
  run_step(*s);
  ASSERT_EQ(record_of(*s)->error_message(), std::nullopt);
  // Each once; the one the connection placed itself came first.
  EXPECT_EQ(file_names(out->value, 0), (std::vector<std::string>{"self.txt", "a.txt"}));
  EXPECT_TRUE(logged("Failed to extract attachment 'broken.txt' from record '1': disk on fire", LogLevel::WARNING));
  // The failed fetch still counts in the total, and self.txt counts once although it was both
  // placed and returned: 2 of 3.
  EXPECT_TRUE(logged("Extracted 2 of 3 attachment(s)"));

  // A stop while the fetches run ends the step with the stop's message.
  auto stopped = step(R"("connection_id": ")" + c->id + R"(", "table_name": "docs", "extract_attachments": true)");
  // Set only now, so the first step above could run to its end on this connection.
  c->stopping = run.get();
  const auto none = record_list_output("none");
  stopped->output_variables = {none};
  EXPECT_TRUE(run_step(*stopped).empty());
  EXPECT_EQ(record_of(*stopped)->error_message(), "Error extracting records: Execution stopped by user.");
  EXPECT_TRUE(none->value.is_none());
}

TEST_F(ExtractAttachmentsRun, NoMetadataAnywhereGivesAnEmptyPhase) {
  // None of these records lists an attachment, so there is nothing to fetch.
  auto c = people();
  auto s = step(R"("connection_id": ")" + c->id + R"(", "table_name": "people", "extract_attachments": true)");
  s->output_variables = {record_list_output("out")};
  run_step(*s);
  const auto r = record_of(*s);
  ASSERT_EQ(r->error_message(), std::nullopt);
  // The phase still runs and logs its count with no work to do, and the step goes on to 100
  // without dividing its progress among fetches that do not exist.
  EXPECT_TRUE(logged("Extracted 0 of 0 attachment(s)"));
  EXPECT_EQ(r->progress_number(), 100.0);
}

}  // namespace
}  // namespace vx::projects
