// The Create Tables step: its stored form, validation, connection usage,
// the schema modifications on copies (overrides, default string length,
// conversion of long strings to text), and runs from a CSV folder into
// SQLite, PostgreSQL, MariaDB and a CSV folder.
#include "backend/projects/steps/create_tables.hpp"

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/core/errors.hpp"
#include "backend/adaptors/database/connection.hpp"
#include "backend/core/json.hpp"
#include "backend/data_model/field_types.hpp"
#include "backend/data_model/fields.hpp"
#include "backend/data_model/table.hpp"
#include "data_step_support.hpp"
#include "support/services.hpp"

namespace vx::projects {
namespace {

using test::DataStepTest;

// A length of std::nullopt means a string without a limit, the same value length_of reports after
// a conversion to TEXT. The static_cast is unchecked, so it relies on make_field building a
// StringField for the String kind.
std::unique_ptr<Field> string_field(const std::string& name, std::optional<std::int64_t> length) {
  auto f = test::make_field(FieldKindId::String, name);
  static_cast<StringField&>(*f).set_max_length(length);
  return f;
}

// Throws for an absent field or one of another kind rather than returning nullopt, because nullopt
// is a real answer here: a string field with no limit. Otherwise a field that had vanished would
// pass a check for TEXT.
std::optional<std::int64_t> length_of(const Table& t, const std::string& field) {
  const auto* s = dynamic_cast<const StringField*>(t.fields.find(field));
  if (s == nullptr) throw RuntimeError("not a string field: " + field);
  return s->max_length;
}

// `extra` is raw JSON text: one or more members joined by commas, with no leading comma. It is
// spliced in before the closing brace, so an empty string gives a step with nothing but its type,
// id and identifier, which is how the defaults are tested.
std::string step_json(const std::string& extra) {
  return R"({"type_name": "Create Tables", "id": "c0ffee000001", "identifier": "Create")" +
         (extra.empty() ? std::string() : ", " + extra) + "}";
}

TEST(CreateTablesModel, ReadsAsItsKindAndWritesBackAsStored) {
  // read_step picks the class from "type_name", so the cast yields null unless the stored text is
  // recognised as this kind of step. The ASSERT after it keeps the checks below from dereferencing
  // null.
  auto bare = std::dynamic_pointer_cast<CreateTables>(read_step(json::parse(step_json(""))));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->convert_to_text_threshold, 1000);
  EXPECT_EQ(bare->default_string_max_length, std::nullopt);
  EXPECT_TRUE(bare->preserve_source_primary_key);
  EXPECT_FALSE(bare->advanced());
  EXPECT_EQ(bare->type_description(), "Copy tables from a source connection to a target connection.");
  EXPECT_TRUE(bare->uses_variables().empty());

  // An override table keeps its full stored form through a round trip.
  Table override_table("orders");
  // The table is serialised with its own to_json and pasted into the step's text below, so the
  // reading side gets the same form that a stored step holds.
  override_table.fields.add(string_field("note", 50));
  auto step = std::dynamic_pointer_cast<CreateTables>(read_step(json::parse(step_json(
      R"("source_connection_id": "s", "target_connection_id": "t", "table_names": ["orders", "customers"], )"
      R"("create_attachment_table": true, "table_overrides": {"orders": )" +
      json::dump(override_table.to_json()) +
      R"(}, "default_string_max_length": 255, "convert_to_text_threshold": null, "preserve_source_primary_key": false)"))));
  ASSERT_TRUE(step);
  ASSERT_EQ(step->table_overrides.size(), 1u);
  // Overrides are kept as pairs of table name and table, so `second` is the override table itself.
  EXPECT_EQ(length_of(*step->table_overrides[0].second, "note"), 50);
  // An explicit null differs from an absent setting: the bare step above gets the default of 1000,
  // while null switches the conversion off.
  EXPECT_EQ(step->convert_to_text_threshold, std::nullopt);
  EXPECT_EQ(step->table_names, (std::vector<std::string>{"orders", "customers"}));
  // The written form is compared with what a second read and write of it gives, not with the input
  // text. Key order and spacing of the input therefore do not matter, but a member lost or changed
  // on reading back would show up.
  const std::string written = json::dump(step->to_value());
  EXPECT_EQ(json::dump(read_step(step->to_value())->to_value()), written);
}

// --- schema modifications ----------------------------------------------------------------

class SchemaModifications : public DataStepTest {
 protected:
  // The lengths sit on both sides of the default threshold: 1000 is at the limit, 1001 just over
  // it, and "free" has none, so it is the one field a default length can reach. The integers show
  // that other kinds pass through. Each call builds new objects, so one case cannot affect the
  // next.
  std::shared_ptr<Table> source_table() {
    auto t = std::make_shared<Table>("orders");
    auto id = test::make_field(FieldKindId::Integer, "id");
    id->is_primary_key = true;
    t->fields.add(std::move(id));
    t->fields.add(string_field("code", 1000));
    t->fields.add(string_field("body", 1001));
    t->fields.add(string_field("free", std::nullopt));
    t->fields.add(test::make_field(FieldKindId::Integer, "qty"));
    return t;
  }
  // `before` is the size of the log just before the call under test. The run's log keeps growing
  // across cases, so comparing the tail is what lets a case expect an exact list, including an
  // empty one.
  std::vector<std::string> lines_from(std::size_t before) {
    auto all = log_messages();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }
  // This step is called directly through apply_schema_modifications and never executed. The
  // separate step that the tests pass to add_step is there to give them a run with a logger.
  std::shared_ptr<CreateTables> step = std::make_shared<CreateTables>();
};

TEST_F(SchemaModifications, LengthRules) {
  add_step<CreateTables>(step_json(""));  // a run, for its log
  Logging& log = run->get_logger();
  // In code, body and free, nullopt is the expected result "no limit", not "do not check". `lines`
  // holds the complete log output of the call, in order.
  struct Case {
    std::optional<std::int64_t> default_length;
    std::optional<std::int64_t> threshold;
    std::optional<std::int64_t> code, body, free;
    std::vector<std::string> lines;
  };
  // Two rows show the edges. With default 255 and no threshold, "free" gets 255 while 1000 and
  // 1001 stay, since a default fills in a missing length and never shortens one. With threshold 0,
  // "free" has no length to compare, so it stays as it is and logs nothing.
  const std::vector<Case> cases = {
      // No settings: equal copies.
      {std::nullopt, std::nullopt, 1000, 1001, std::nullopt, {}},
      // The default threshold: 1000 stays, 1001 converts.
      {std::nullopt, 1000, 1000, std::nullopt, std::nullopt,
       {"Converted string field 'body' in table 'orders' from VARCHAR(1001) to TEXT (exceeded threshold 1000)"}},
      // A default above the threshold is applied and at once converted back.
      {2000, 1000, 1000, std::nullopt, std::nullopt,
       {"Applied default max_length (2000) to string field 'free' in table 'orders'",
        "Converted string field 'body' in table 'orders' from VARCHAR(1001) to TEXT (exceeded threshold 1000)",
        "Converted string field 'free' in table 'orders' from VARCHAR(2000) to TEXT (exceeded threshold 1000)"}},
      {255, std::nullopt, 1000, 1001, 255,
       {"Applied default max_length (255) to string field 'free' in table 'orders'"}},
      // Threshold 0: every bounded string becomes text.
      {std::nullopt, 0, std::nullopt, std::nullopt, std::nullopt,
       {"Converted string field 'code' in table 'orders' from VARCHAR(1000) to TEXT (exceeded threshold 0)",
        "Converted string field 'body' in table 'orders' from VARCHAR(1001) to TEXT (exceeded threshold 0)"}},
  };
  for (const auto& c : cases) {
    // In the trace -1 stands for a setting that is not set, which keeps it apart from the real
    // threshold of 0.
    SCOPED_TRACE(testing::Message() << c.default_length.value_or(-1) << " " << c.threshold.value_or(-1));
    step->default_string_max_length = c.default_length;
    step->convert_to_text_threshold = c.threshold;
    const auto source = source_table();
    const std::size_t before = log_messages().size();
    const auto result = step->apply_schema_modifications({source}, log);
    ASSERT_EQ(result.size(), 1u);
    const Table& out = *result[0];
    // A new table is expected even in the row without settings, where nothing changes. Callers can
    // therefore alter the result without touching the source connection's own definitions.
    EXPECT_NE(&out, source.get());
    EXPECT_EQ(out.fields.keys(), source->fields.keys());
    EXPECT_EQ(length_of(out, "code"), c.code);
    EXPECT_EQ(length_of(out, "body"), c.body);
    EXPECT_EQ(length_of(out, "free"), c.free);
    EXPECT_EQ(lines_from(before), c.lines);
    // The source is untouched and shares no field with the copy.
    EXPECT_EQ(length_of(*source, "body"), 1001);
    EXPECT_EQ(length_of(*source, "free"), std::nullopt);
    // Comparing pointers catches a shallow copy: a new Table that still points at the source's
    // Field objects would pass the value checks when no rule applies to a field.
    EXPECT_NE(out.fields.find("code"), source->fields.find("code"));
  }
}

TEST_F(SchemaModifications, OverridesReplaceAddAndChangeKinds) {
  add_step<CreateTables>(step_json(""));
  Logging& log = run->get_logger();
  // The override is chosen by the name paired with it in table_overrides, not by the table's own
  // name, so this name must have no effect on the result or the log.
  auto override_table = std::make_shared<Table>("ignored name");
  // Traced through: the override replaces the length 1000 with none, the default then sets 2000,
  // and since 2000 > 1000 the field is turned back to text. It ends with no limit, with three log
  // lines along the way.
  override_table->fields.add(string_field("code", std::nullopt));         // replace, then the default applies
  override_table->fields.add(test::make_field(FieldKindId::Integer, "body"));  // another kind: no string rules
  override_table->fields.add(string_field("extra", 20));                  // added at the end
  // An override for a table that is not among those passed in. It must add no "zzz" field and no
  // log line, and placing it first in the list shows that the search goes on past an entry that
  // does not match.
  auto other = std::make_shared<Table>("elsewhere");
  other->fields.add(string_field("zzz", 1));
  step->table_overrides = {{"elsewhere", other}, {"orders", override_table}};
  step->default_string_max_length = 2000;
  step->convert_to_text_threshold = 1000;
  const auto source = source_table();
  const std::size_t before = log_messages().size();
  const auto result = step->apply_schema_modifications({source}, log);
  const Table& out = *result[0];
  // Replaced fields keep their position in the table; a field the source lacks goes after the last
  // one. The column order of the created table depends on this.
  EXPECT_EQ(out.fields.keys(), (std::vector<std::string>{"id", "code", "body", "free", "qty", "extra"}));
  // "qty" is a plain integer field, so an equal type name shows that "body" has become one too,
  // without spelling out the name here.
  EXPECT_EQ(out.fields.find("body")->type_name(), source->fields.find("qty")->type_name());
  EXPECT_EQ(length_of(out, "code"), std::nullopt);
  // The added field has a length already, so the default does not apply, and 20 is under the
  // threshold.
  EXPECT_EQ(length_of(out, "extra"), 20);
  // The order of the lines fixes the order of the work: all overrides, then the default length,
  // then the conversion, each going through the fields in table order. If the conversion ran
  // before the default, "code" and "free" would end as VARCHAR(2000).
  EXPECT_EQ(lines_from(before),
            (std::vector<std::string>{
                "Applied field override for 'code' in table 'orders'",
                "Applied field override for 'body' in table 'orders'",
                "Added new field 'extra' to table 'orders' from override",
                "Applied default max_length (2000) to string field 'code' in table 'orders'",
                "Applied default max_length (2000) to string field 'free' in table 'orders'",
                "Converted string field 'code' in table 'orders' from VARCHAR(2000) to TEXT (exceeded threshold 1000)",
                "Converted string field 'free' in table 'orders' from VARCHAR(2000) to TEXT (exceeded threshold 1000)",
            }));
  // The stored override fields are copied, never changed or shared.
  EXPECT_EQ(length_of(*override_table, "code"), std::nullopt);
  // The step may run more than once, so the added field must be a copy. With a shared field, later
  // rules on the result would write into the stored step.
  EXPECT_NE(out.fields.find("extra"), override_table->fields.find("extra"));
  EXPECT_EQ(source->fields.keys(), (std::vector<std::string>{"id", "code", "body", "free", "qty"}));
}

// An override's primary key field name makes that field the key, alone; a
// name the table lacks fails the step's preparation, naming it.
TEST_F(SchemaModifications, AnOverrideNamesTheKey) {
  add_step<CreateTables>(step_json(""));
  Logging& log = run->get_logger();
  // The override has no fields at all, so the key is the one thing it changes; an override need
  // not repeat the table's columns.
  auto keyed = std::make_shared<Table>("orders");
  keyed->primary_key_field_name = "code";
  step->table_overrides = {{"orders", keyed}};
  const auto source = source_table();
  const auto result = step->apply_schema_modifications({source}, log);
  const Table& out = *result[0];
  EXPECT_EQ(out.primary_key_field_name, std::optional<std::string>("code"));
  EXPECT_TRUE(out.fields.find("code")->is_primary_key);
  // The old key flag has to be cleared as well. Leaving it would give two key fields, where the
  // table names just one.
  EXPECT_FALSE(out.fields.find("id")->is_primary_key);
  EXPECT_TRUE(source->fields.find("id")->is_primary_key);
  EXPECT_TRUE(logged("Applied primary key override 'code' in table 'orders'"));

  // The step holds this same table through its shared pointer, so the new name reaches it without
  // setting table_overrides again.
  keyed->primary_key_field_name = "nope";
  // The message is compared as a whole because the user needs both names in it, the table's and
  // the missing field's; checking the exception type alone would not cover that.
  try {
    (void)step->apply_schema_modifications({source}, log);
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "The override of table 'orders' names the primary key field 'nope', which the table does not have.");
  }
}

// --- validation and usage ------------------------------------------------------------------

// A connection kind that cannot create tables, as a REST connection.
class NoCreateConnection final : public test::InMemoryConnection {
 public:
  using InMemoryConnection::InMemoryConnection;
  // This is the one difference from the plain in-memory connection, so the reason expected below
  // can come from nothing but this answer.
  [[nodiscard]] bool supports_create_tables() const override { return false; }
};

TEST_F(DataStepTest, CreateTablesValidationAndConnectionUsage) {
  auto source = memory_connection("Source");
  auto target = memory_connection("Target");
  auto rest = std::make_shared<NoCreateConnection>("APIConnection");
  ValueMap fields;
  fields.set(Value("name"), Value("Rest"));
  // The connection is set up with the memory adaptor's id, and the reason expected below
  // accordingly speaks of 'Memory DB' connections.
  fields.set(Value("adaptor_id"), Value(memory_adaptor->id));
  fields.set(Value("connection_details"), Value::map());
  rest->init(fields);
  // The step stores just the id of its target, so the connection must be in the global list to be
  // found by it. An id that is not there gives the "Could not find" reason, as the 'gone' case
  // shows.
  adaptors::CONNECTIONS.append(rest);

  // An empty `reasons` list means that the step is valid. The list is compared whole, so an extra
  // reason fails the case as much as a missing one.
  struct Case {
    std::string fields;
    std::vector<std::string> reasons;
  };
  // None of these cases names a source, yet the first is valid: validation does not ask for one.
  // An absent target id and an empty one give the same reason.
  const std::vector<Case> cases = {
      {R"("target_connection_id": ")" + target->id + "\"", {}},
      {R"("target_connection_id": ")" + rest->id + "\"", {"Table creation is not supported for 'Memory DB' connections."}},
      {"", {"No target connection specified."}},
      {R"("target_connection_id": "")", {"No target connection specified."}},
      {R"("target_connection_id": "gone")", {"Could not find target connection with ID 'gone'."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    auto s = add_step<CreateTables>(step_json(c.fields));
    // The return value and the list of reasons must agree: true exactly when there are no reasons.
    EXPECT_EQ(s->validate(), c.reasons.empty());
    EXPECT_EQ(s->invalid_reasons, c.reasons);
  }

  auto s = add_step<CreateTables>(step_json(R"("target_connection_id": ")" + target->id + "\""));
  // Without an argument the call answers as with true, and reports nothing for this step. With
  // false the result follows the ids that are set: one entry for the target alone, two once the
  // source id is added.
  EXPECT_TRUE(s->connection_usage().empty());
  EXPECT_EQ(s->connection_usage(false).size(), 1u);
  s->source_connection_id = source->id;
  EXPECT_EQ(s->connection_usage(false).size(), 2u);
  EXPECT_TRUE(s->connection_usage(true).empty());

  // A run refuses the invalid step in its base part.
  auto refused = add_step<CreateTables>(step_json(R"("target_connection_id": ")" + rest->id + "\""));
  refused->validate();
  try {
    // An invalid step makes execute throw, with the validation reasons after the first line. An
    // error during the work itself is handled differently: it is stored in the step's record and
    // execute returns, as the stop test further down shows.
    refused->execute(*run, nullptr);
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot execute invalid step:\nTable creation is not supported for 'Memory DB' connections.");
  }
}

// --- runs ---------------------------------------------------------------------------------

// A source whose table listing comes with a stop request.
class StoppingSource final : public test::InMemoryConnection {
 public:
  // A plain pointer that does not own the run. It must be set before the first listing, since
  // fetch_tables dereferences it.
  Execution* stopping = nullptr;
  void fetch_tables(bool force_refresh = false) override {
    // The flag is raised first and the listing then completes normally, so the listing itself does
    // not fail and the step has to notice the request.
    stopping->set_stop_flag();
    InMemoryConnection::fetch_tables(force_refresh);
  }
};

class CreateTablesRun : public DataStepTest {
 protected:
  // A CSV folder with orders and customers.
  std::shared_ptr<adaptors::csv::CSVConnection> csv_source() {
    // The connection comes first because an ofstream creates files but no folders: "source" has to
    // exist by the time the files are written.
    auto c = csv_connection("Files", "source");
    std::ofstream(dir.path() / "source" / "orders.csv") << "id,item\n1,pen\n";
    std::ofstream(dir.path() / "source" / "customers.csv") << "id,name\n1,Ann\n";
    // This table is never selected, which lets worked_example check that the step creates the
    // named tables and not the whole folder.
    std::ofstream(dir.path() / "source" / "unused.csv") << "id\n1\n";
    return c;
  }
  std::shared_ptr<CreateTables> step(const adaptors::Connection& source, const adaptors::Connection& target,
                                     const std::string& extra = "") {
    // "missing" names a table that the source does not have. It is part of every run built here,
    // and the tests expect no error and no mention of it in the progress message. `extra` is
    // appended as further JSON members, without a leading comma.
    auto s = add_step<CreateTables>(step_json(R"("source_connection_id": ")" + source.id +
                                              R"(", "target_connection_id": ")" + target.id + R"(", )"
                                              R"("table_names": ["orders", "customers", "missing"])" +
                                              (extra.empty() ? "" : ", " + extra)));
    s->validate();
    return s;
  }
  // The worked example on `target`, which already holds "customers". The
  // CSV tables have no key of their own, so the targets give them one.
  void worked_example(adaptors::Connection& target) {
    auto source = csv_source();
    auto s = step(*source, target, R"("create_attachment_table": true, "preserve_source_primary_key": false)");
    EXPECT_TRUE(s->execute(*run, nullptr).empty());
    const auto r = record_of(*s);
    // A failure inside the step does not throw, so the stored error is checked before the messages
    // are. ASSERT_EQ leaves just this helper when it fails, not the calling test.
    ASSERT_EQ(r->error_message(), std::nullopt);
    EXPECT_EQ(r->progress_number(), 100.0);
    // The counts cover two of the three selected names: "orders" is new, "customers" was there
    // before, and "missing" appears nowhere.
    EXPECT_EQ(r->progress_message(),
              "Created 1 table(s): 'orders'\n"
              "1 table(s) already exist: 'customers'\n"
              "Created attachment table.");
    EXPECT_TRUE(logged("Created 1 table(s): ['orders']"));
    EXPECT_TRUE(logged("1 table(s) already exist: ['customers']"));
    // The refresh is forced so that the checks look at what the target now holds and not at a list
    // read earlier.
    target.fetch_tables(true);
    EXPECT_TRUE(target.get_table_by_name("orders")->fields.contains("item"));
    // The existing table is left as it was.
    EXPECT_FALSE(target.get_table_by_name("customers")->fields.contains("name"));
    try {
      (void)target.get_table_by_name("unused");
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_STREQ(e.kind(), "Exception");
      EXPECT_EQ(std::string(e.what()), "No table with name or id 'unused' in connection '" + target.name + "'.");
    }
    // The source's own definitions are unchanged.
    EXPECT_EQ(source->get_table_by_name("orders")->fields.keys(), (std::vector<std::string>{"id", "item"}));

    // A second run: everything exists, the attachment table too.
    auto again = step(*source, target, R"("create_attachment_table": true, "preserve_source_primary_key": false)");
    again->execute(*run, nullptr);
    // Existing tables are named in the target's own order.
    const std::string message = record_of(*again)->progress_message();
    EXPECT_TRUE(message == "No new tables created.\n2 table(s) already exist: 'orders', 'customers'\n"
                           "Attachment table already exists." ||
                message == "No new tables created.\n2 table(s) already exist: 'customers', 'orders'\n"
                           "Attachment table already exists.")
        << message;
  }
};

TEST_F(CreateTablesRun, CsvIntoSqlite) {
  auto target = sqlite_connection("Lite", "target.db");
  // The table has "other" where the source has "name"; worked_example relies on that to tell the
  // old table from a copied one.
  sql(*target, {"CREATE TABLE customers (id INTEGER PRIMARY KEY, other TEXT)"});
  worked_example(*target);
}

TEST_F(CreateTablesRun, CsvIntoCsv) {
  auto target = csv_connection("Out", "target");
  // A header line without rows is enough for the CSV folder to count "customers" as an existing
  // table.
  std::ofstream(dir.path() / "target" / "customers.csv") << "id,other\n";
  worked_example(*target);
}

TEST_F(CreateTablesRun, CsvIntoPostgres) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", address);
  ValueMap details;
  details.set(Value("connection_string"), Value(address));
  auto target = database_connection("PG", "POSTGRESQL", details);
  // Names of this test's own, so parallel tests on the server do not meet.
  sql(*target, {"DROP TABLE IF EXISTS orders", "DROP TABLE IF EXISTS customers", "DROP TABLE IF EXISTS vexilon_attachment",
                "CREATE TABLE customers (id INTEGER PRIMARY KEY, other TEXT)"});
  worked_example(*target);
}

TEST_F(CreateTablesRun, CsvIntoMariaDB) {
  VX_REQUIRE_SERVICE("VX_TEST_MARIADB", address);
  address.replace(0, address.find("://"), "mariadb+asyncmy");
  ValueMap details;
  details.set(Value("connection_string"), Value(address));
  auto target = database_connection("Maria", "MARIADB", details);
  sql(*target, {"DROP TABLE IF EXISTS orders", "DROP TABLE IF EXISTS customers", "DROP TABLE IF EXISTS vexilon_attachment",
                "CREATE TABLE customers (id INTEGER PRIMARY KEY, other TEXT)"});
  worked_example(*target);
}

TEST_F(CreateTablesRun, WithoutTheSourceKeyTheTargetGetsItsOwnIdentifier) {
  auto source = csv_source();
  auto target = sqlite_connection("Lite", "target.db");
  auto s = step(*source, *target, R"("preserve_source_primary_key": false)");
  s->execute(*run, nullptr);
  ASSERT_EQ(record_of(*s)->error_message(), std::nullopt);
  target->fetch_tables(true);
  const auto orders = target->get_table_by_name("orders");
  // The file already has a column called "id", but a CSV column is not a key, so the identifier
  // column is added beside it and does not take its place.
  EXPECT_TRUE(orders->fields.contains("vexilon_id"));
  EXPECT_TRUE(orders->fields.contains("item"));
}

// A table the database holds but does not list (it has no key column) is
// left alone and reported as existing, not as created.
TEST_F(CreateTablesRun, AnUnlistedTableIsNotReportedAsCreated) {
  auto source = csv_source();
  auto target = sqlite_connection("Lite", "target.db");
  // SQLite accepts a table without a primary key, so "orders" exists here without being listed.
  // "customers" has a key and is listed, which gives the run one table of each sort.
  sql(*target, {"CREATE TABLE orders (id TEXT, item TEXT)", "CREATE TABLE customers (id INTEGER PRIMARY KEY)"});
  auto s = step(*source, *target);
  s->execute(*run, nullptr);
  const auto r = record_of(*s);
  ASSERT_EQ(r->error_message(), std::nullopt);
  const std::string message = r->progress_message();
  // The listed table comes first in the message although the selection names "orders" first. The
  // step must not rely on the list alone, or it would report "orders" as created.
  EXPECT_TRUE(message == "No new tables created.\n2 table(s) already exist: 'customers', 'orders'") << message;
}

// Without a key of its own the created table gets the identifier column as
// its key, and is listed.
TEST_F(CreateTablesRun, AKeylessSourceGetsTheIdentifierAsKey) {
  auto source = csv_source();
  auto target = sqlite_connection("Lite", "target.db");
  // The key setting is left at its default, which is to preserve the source's key. With no key to
  // preserve, the result is still a table with the identifier column.
  auto s = step(*source, *target);
  s->execute(*run, nullptr);
  ASSERT_EQ(record_of(*s)->error_message(), std::nullopt);
  EXPECT_EQ(record_of(*s)->progress_message(), "Created 2 table(s): 'orders', 'customers'");
  EXPECT_TRUE(logged("Table 'orders' has no primary key field: creating it with the key column vexilon_id"));
  target->fetch_tables(true);
  const auto orders = target->get_table_by_name("orders");
  EXPECT_EQ(orders->primary_key_field_name, std::optional<std::string>("vexilon_id"));
  // The identifier goes in front of the source's columns, and "id" remains as an ordinary column.
  EXPECT_EQ(orders->fields.keys(), (std::vector<std::string>{"vexilon_id", "id", "item"}));
}

TEST_F(CreateTablesRun, EmptySelectionAndStop) {
  auto source = csv_source();
  auto target = sqlite_connection("Lite", "target.db");
  // No table_names member is given. An empty selection means no tables, not all of them: the
  // source has three files and none may be created.
  auto none = add_step<CreateTables>(step_json(R"("source_connection_id": ")" + source->id +
                                               R"(", "target_connection_id": ")" + target->id + "\""));
  none->validate();
  none->execute(*run, nullptr);
  EXPECT_EQ(record_of(*none)->progress_message(), "No new tables created.");
  // The log states both counts even when they are zero, while the progress message leaves out the
  // line about existing tables.
  EXPECT_TRUE(logged("Created 0 table(s): []"));
  EXPECT_TRUE(logged("0 table(s) already exist: []"));

  // A stop requested while the source lists its tables is noticed at the
  // next stop check.
  auto stopping = std::make_shared<StoppingSource>();
  ValueMap fields;
  fields.set(Value("name"), Value("Stopper"));
  fields.set(Value("adaptor_id"), Value(memory_adaptor->id));
  fields.set(Value("connection_details"), Value::map());
  stopping->init(fields);
  adaptors::CONNECTIONS.append(stopping);
  auto s = step(*stopping, *target);
  // Set after step() and before execute: the listing that raises the flag has to happen during the
  // run.
  stopping->stopping = run.get();
  // The stop is reported like any other failure of the step: execute returns normally with an
  // empty result, and the text goes to the record and, at error level, to the log.
  EXPECT_TRUE(s->execute(*run, nullptr).empty());
  EXPECT_EQ(record_of(*s)->error_message(), "Error creating tables: Execution stopped by user.");
  EXPECT_TRUE(logged("Error creating tables: Execution stopped by user.", LogLevel::ERROR));
}

// --- tables copied from a database ----------------------------------------------------------

// What a shell command prints, for reading a table back with its database's
// own client.
std::string shell_output(const std::string& command) {
  std::string out;
  // popen reads standard output alone. The callers append 2>&1, so an error message from the
  // client ends up in the compared text and explains the mismatch.
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw RuntimeError("cannot run " + command);
  // The loop appends exactly the number of bytes read, so the buffer needs no terminating zero,
  // and it ends when fread returns 0. An output of 5000 bytes arrives, for example, as 4096 and
  // then 904.
  std::array<char, 4096> buffer{};
  while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  pclose(pipe);
  return out;
}

std::string single_quoted(const std::string& s) {
  std::string out = "'";
  // A single quote cannot be escaped inside a single-quoted shell word, so the word is closed, an
  // escaped quote added and the word opened again: it's becomes 'it'\''s'. The SQL below contains
  // such quotes around its own string values.
  for (const char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

enum class Kind { SQLite, PostgreSQL, MariaDB, CSV };

// `name` becomes part of the test's name, so it must be unique and hold just letters, digits or
// underscores. It is also the suffix of the table name for targets other than SQLite.
struct CopyCase {
  std::string name;
  Kind target;
  // The created table's columns as the target's own client lists them:
  // name, type and whether it is the primary key.
  std::string columns;
};

// A keyed table of a database (PostgreSQL; SQLite for the PostgreSQL
// target, which cannot hold the source under the same name), created in the
// target by the step with its defaults, then written by key twice, then
// the step run again.
class CreateTablesFromDatabase : public CreateTablesRun, public ::testing::WithParamInterface<CopyCase> {
 protected:
  // The test changes this before its first use for the targets other than SQLite. The client
  // helpers read it too, so it must not change once the tables exist.
  std::string table = "ct_src";
  // Both the connection and the sqlite() helper use this name, which makes them open the same
  // file.
  std::string sqlite_file = "target.db";

  std::shared_ptr<adaptors::database::DatabaseConnection> postgres(const std::string& name) {
    // The variable is checked before it is turned into a string, as building a std::string from a
    // null pointer is undefined. psql() reads it again without a check and is used after this
    // function has run.
    const char* address = std::getenv("VX_TEST_PG");
    if (address == nullptr) throw RuntimeError("VX_TEST_PG is not set: start the test services");
    ValueMap details;
    details.set(Value("connection_string"), Value(std::string(address)));
    return database_connection(name, "POSTGRESQL", details);
  }
  std::shared_ptr<adaptors::database::DatabaseConnection> mariadb(const std::string& name) {
    const char* given = std::getenv("VX_TEST_MARIADB");
    if (given == nullptr) throw RuntimeError("VX_TEST_MARIADB is not set: start the test services");
    std::string address = given;
    address.replace(0, address.find("://"), "mariadb+asyncmy");
    ValueMap details;
    details.set(Value("connection_string"), Value(address));
    return database_connection(name, "MARIADB", details);
  }
  static std::string psql(const std::string& query) {
    // -X ignores the user's own settings file, -A turns off column alignment, -t leaves out header
    // and footer, and -F sets the separator, so a row prints as id|bigint|t.
    return shell_output("psql -X -A -t -F '|' " + single_quoted(std::getenv("VX_TEST_PG")) + " -c " +
                        single_quoted(query) + " 2>&1");
  }
  static std::string maria(const std::string& query) {
    // mysql://vx:vx@127.0.0.1:PORT/vx_test
    const std::string url = std::getenv("VX_TEST_MARIADB");
    const auto at = url.find('@');
    const auto colon = url.find(':', at);
    const auto slash = url.find('/', colon);
    const std::string credentials = url.substr(url.find("://") + 3, at - url.find("://") - 3);
    const std::string user = credentials.substr(0, credentials.find(':'));
    const std::string password = credentials.substr(credentials.find(':') + 1);
    // -N leaves out the column names and -B prints rows with tabs between the values. The protocol
    // is fixed to TCP because the client would otherwise use a local socket for the host name
    // localhost.
    return shell_output("mariadb -N -B --protocol=tcp -h " + url.substr(at + 1, colon - at - 1) + " -P " +
                        url.substr(colon + 1, slash - colon - 1) + " -u " + user + " -p" + password + " " +
                        url.substr(slash + 1) + " -e " + single_quoted(query) + " 2>&1");
  }
  std::string sqlite(const std::string& query) const {
    // A separate process opens the database file, so it sees committed data only; the test commits
    // before it reads rows this way.
    return shell_output("sqlite3 -separator '|' " + single_quoted((dir.path() / sqlite_file).string()) + " " +
                        single_quoted(query) + " 2>&1");
  }
  // The target's columns as its own client lists them.
  std::string target_columns(Kind kind) const {
    switch (kind) {
      case Kind::SQLite:
        // In table_info, pk is the column's position within the key, starting at 1, and 0 for
        // other columns. The comparison turns it into the flag 1 or 0.
        return sqlite("SELECT name, type, pk > 0 FROM pragma_table_info('" + table + "') ORDER BY cid");
      case Kind::PostgreSQL:
        // The LEFT JOIN keeps the columns of a table that has no primary key; indkey is then null,
        // and COALESCE turns the unknown result into false. The condition attnum > 0 drops the
        // system columns.
        return psql("SELECT a.attname, format_type(a.atttypid, a.atttypmod), "
                    "COALESCE(a.attnum = ANY(i.indkey), false) FROM pg_attribute a "
                    "LEFT JOIN pg_index i ON i.indrelid = a.attrelid AND i.indisprimary "
                    "WHERE a.attrelid = 'public." + table + "'::regclass AND a.attnum > 0 ORDER BY a.attnum");
      case Kind::MariaDB:
        // Restricted to the current database, since the information schema also lists tables of
        // the same name in others.
        return maria("SELECT COLUMN_NAME, COLUMN_TYPE, COLUMN_KEY = 'PRI' FROM information_schema.COLUMNS "
                     "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '" + table + "' ORDER BY ORDINAL_POSITION");
      case Kind::CSV: {
        std::ifstream in(dir.path() / "target" / (table + ".csv"));
        std::string header;
        // getline removes the "\n" but leaves the "\r" of a CRLF line end. With the "\n" added
        // back below, the result is "id,big,name\r\n", so the expected text checks the line ending
        // as well.
        std::getline(in, header);
        // A UTF-8 byte order mark takes up three bytes at the start of the file. It is dropped if
        // present, so that the first column compares as "id".
        if (header.rfind("\xEF\xBB\xBF", 0) == 0) header.erase(0, 3);
        return header + "\n";
      }
    }
    return {};
  }
  // The `big` values of the target's rows, by key, as its own client prints them.
  std::string target_rows(Kind kind) const {
    // The order is fixed by key because a database may return rows in any order without it. The
    // CSV branch does not use this query: it returns the whole file, header included, with the
    // rows as they stand.
    const std::string q = "SELECT id, big, name FROM " + table + " ORDER BY id";
    switch (kind) {
      case Kind::SQLite: return sqlite(q);
      case Kind::PostgreSQL: return psql(q);
      case Kind::MariaDB: return maria(q);
      case Kind::CSV: {
        std::ifstream in(dir.path() / "target" / (table + ".csv"));
        // The parentheses around the first iterator are needed: without them the line would
        // declare a function instead of a string.
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (all.rfind("\xEF\xBB\xBF", 0) == 0) all.erase(0, 3);
        return all;
      }
    }
    return {};
  }
};

TEST_P(CreateTablesFromDatabase, TheSourceKeyIsTheKeyAndIntegersKeep64Bits) {
  const CopyCase& c = GetParam();
  // The cases may run at the same time against one PostgreSQL server, most of them with their
  // source there, so each one needs a table name of its own. SQLite keeps the plain name; the
  // others get ct_src_mariadb, for example.
  if (c.target != Kind::SQLite) table = "ct_src_" + c.name;
  std::shared_ptr<adaptors::Connection> source;
  if (c.target == Kind::PostgreSQL) {
    auto lite = sqlite_connection("Source", "source.db");
    sql(*lite, {"CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, big BIGINT, name TEXT)"});
    source = lite;
  } else {
    auto pg = postgres("Source");
    // "id" is a 32-bit int here on purpose: the target's column is expected to be 64 bits wide all
    // the same.
    sql(*pg, {"DROP TABLE IF EXISTS " + table, "CREATE TABLE " + table + " (id int PRIMARY KEY, big bigint, name text)"});
    source = pg;
  }
  std::shared_ptr<adaptors::Connection> target;
  switch (c.target) {
    case Kind::SQLite: target = sqlite_connection("Lite", sqlite_file); break;
    case Kind::PostgreSQL: {
      auto pg = postgres("Target");
      // A table left from an earlier run would make the step report it as existing, and the
      // creation would not be tested.
      sql(*pg, {"DROP TABLE IF EXISTS " + table});
      target = pg;
      break;
    }
    case Kind::MariaDB: {
      auto m = mariadb("Target");
      sql(*m, {"DROP TABLE IF EXISTS " + table});
      target = m;
      break;
    }
    case Kind::CSV: target = csv_connection("Out", "target"); break;
  }
  // Used twice, before and after the table exists. The settings other than the connections and the
  // table name stay at their defaults, so the messages have no line about an attachment table.
  auto make_step = [&] {
    auto s = add_step<CreateTables>(step_json(R"("source_connection_id": ")" + source->id +
                                              R"(", "target_connection_id": ")" + target->id +
                                              R"(", "table_names": [")" + table + R"("])"));
    s->validate();
    return s;
  };
  auto first = make_step();
  first->execute(*run, nullptr);
  ASSERT_EQ(record_of(*first)->error_message(), std::nullopt);
  EXPECT_EQ(record_of(*first)->progress_message(), "Created 1 table(s): '" + table + "'");
  EXPECT_EQ(target_columns(c.target), c.columns);

  // The created table is listed under its key, and written by it: 2^53 + 1
  // needs all 64 bits, and a second write of the same records updates them.
  std::shared_ptr<Table> created;
  try {
    // This test does not refresh the target's list itself, so the lookup succeeds only if the new
    // table can be found without that after the step.
    created = target->get_table_by_name(table);
  } catch (const std::exception& e) {
    FAIL() << "the created table is not listed: " << e.what();
  }
  EXPECT_EQ(created->primary_key_field_name, std::optional<std::string>("id"));
  // The same two keys are written twice. The first pass finds no row and creates them; the second
  // must match them by "id" and update. The pass name is stored in "name", so the final rows show
  // which write came last.
  for (const char* pass : {"created", "updated"}) {
    SCOPED_TRACE(pass);
    adaptors::RecordList records;
    // 9007199254740993 is the first whole number a double cannot hold; passing through one would
    // give 9007199254740992. The second value is the smallest 64-bit integer, written as a
    // subtraction because 9223372036854775808 does not fit the type before the minus sign is
    // applied.
    for (const auto& [id, big] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {1, 9007199254740993LL}, {2, -9223372036854775807LL - 1}}) {
      ValueMap data;
      data.set(Value("id"), Value(id));
      data.set(Value("big"), Value(big));
      data.set(Value("name"), Value(std::string(pass)));
      RecordInit init;
      init.table = created;
      init.data = RecordData::from_map(data, created->record_layout());
      records.push_back(Record::make(std::move(init)));
    }
    target->scoped([&] {
      target->upsert_with_key_mapping_actions(created, records, {"id"}, adaptors::RecordExistsAction::Update,
                                              adaptors::RecordDoesNotExistAction::Create);
    });
    // The step's fixture holds database connections entered: commit, so
    // the target's own client sees the rows.
    if (auto* db = dynamic_cast<adaptors::database::DatabaseConnection*>(target.get())) db->commit();
    for (const auto& r : records) {
      const auto& report = r->record_report();
      // The status is optional and is dereferenced on the next line, so its absence must end the
      // test here.
      ASSERT_TRUE(report.status);
      EXPECT_EQ(to_string(*report.status), std::string(pass) == "created" ? "CREATED" : "UPDATED")
          << (report.errors.empty() ? "" : report.errors.front());
    }
  }
  // Each client separates values in its own way: tabs for MariaDB, the chosen "|" for the other
  // two databases, and commas in the CSV file, which also has a header and CRLF line ends.
  const std::string sep = c.target == Kind::CSV ? "," : c.target == Kind::MariaDB ? "\t" : "|";
  const std::string header = c.target == Kind::CSV ? "id,big,name\r\n" : "";
  const std::string eol = c.target == Kind::CSV ? "\r\n" : "\n";
  // Exactly two rows are expected after two passes. If the key had not been recognised, the second
  // pass would have added rows or failed instead of updating.
  EXPECT_EQ(target_rows(c.target), header + "1" + sep + "9007199254740993" + sep + "updated" + eol + "2" + sep +
                                       "-9223372036854775808" + sep + "updated" + eol);

  // Run again: the table is there now.
  auto again = make_step();
  again->execute(*run, nullptr);
  ASSERT_EQ(record_of(*again)->error_message(), std::nullopt);
  // The rows written in between do not matter to the step; the existing table is reported and no
  // error is recorded.
  EXPECT_EQ(record_of(*again)->progress_message(), "No new tables created.\n1 table(s) already exist: '" + table + "'");
}

// The expected text has one line per column, in each client's own notation for the key flag: 1 and
// 0, or t and f for PostgreSQL. "id" is bigint in both server targets, even for MariaDB, whose
// source column is a 32-bit int. The function at the end names each test after its target.
INSTANTIATE_TEST_SUITE_P(
    Targets, CreateTablesFromDatabase,
    ::testing::Values(CopyCase{"sqlite", Kind::SQLite, "id|INTEGER|1\nbig|INTEGER|0\nname|TEXT|0\n"},
                      CopyCase{"postgresql", Kind::PostgreSQL, "id|bigint|t\nbig|bigint|f\nname|text|f\n"},
                      CopyCase{"mariadb", Kind::MariaDB, "id\tbigint(20)\t1\nbig\tbigint(20)\t0\nname\ttext\t0\n"},
                      // A CSV folder has no column types: the header, and the key in its table list.
                      CopyCase{"csv", Kind::CSV, "id,big,name\r\n"}),
    [](const ::testing::TestParamInfo<CopyCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vx::projects
