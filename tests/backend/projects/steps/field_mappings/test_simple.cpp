/*
 * Exercises SimpleMapping from its JSON form through to the responses it gives for a chunk of
 * records. Mappings are read from text, so conversions and refusals at reading are covered too;
 * Chunk supplies records and variables, and RunLog captures what is logged. Some problems become
 * an error response per record, while others throw and end the whole call. The last tests look at
 * dependency analysis, the text form and the type compatibility findings, which need an owner
 * holding the source table.
 */
#include <gtest/gtest.h>

#include "backend/projects/steps/field_mappings/simple.hpp"
#include "backend/projects/steps/field_mappings/mapping_fixtures.hpp"

namespace vx::projects {
namespace {

using test::Chunk;
using test::make_record;
using test::make_table;
using test::make_variable;
using test::read_as;
using test::RunLog;
using test::string_table;

// The argument is spliced in directly after the target field, so it must be empty or begin with a
// comma; the closing brace is added here. With "" the text read is {"type_name": "Simple",
// "target_field": "T"}.
std::shared_ptr<SimpleMapping> simple(const std::string& fields) {
  return read_as<SimpleMapping>(R"({"type_name": "Simple", "target_field": "T")" + fields + "}");
}

// Ids count from 0 within each call, so the second value lands in the record with pk '1', the key
// an error message below expects. Ids repeat between calls.
std::vector<RecordPtr> records_of(const std::vector<Value>& values) {
  auto table = string_table("S", {"id", "f"});
  std::vector<RecordPtr> out;
  for (std::size_t i = 0; i < values.size(); ++i)
    out.push_back(make_record(table, {{"id", Value(static_cast<int>(i))}, {"f", values[i]}}));
  return out;
}

TEST(SimpleMapping, SourceField) {
  auto m = simple(R"(, "simple_mapping_type": "Source Field", "source_field": "f", "target_data_type": {"name": "integer"})");
  Chunk chunk;
  chunk.records = records_of({Value("12"), Value(), Value("abc")});
  // Erasing the key differs from storing null: this record has no field "f" and must give an
  // error, while the record appended next holds a null and must give a plain null.
  chunk.records[1]->data().erase("f");
  chunk.records.push_back(records_of({Value()})[0]);  // the field holds null
  RunLog log;
  const auto out = chunk.apply(*m, &log.log());
  ASSERT_EQ(out.size(), 4U);
  EXPECT_EQ(out[0]->value, Value(12));
  EXPECT_EQ(test::dump(out[0]->debug_details), R"({"source_field": "f"})");
  EXPECT_TRUE(out[1]->error);
  EXPECT_EQ(out[1]->message, "Could not find source field 'f' in record: Record(table='S', pk='1').");
  EXPECT_TRUE(out[1]->debug_details.is_none());
  // "abc" cannot become an integer, yet it passes through unchanged and without an error, whereas
  // "12" came out as the number 12.
  EXPECT_EQ(out[2]->value, Value("abc"));
  EXPECT_FALSE(out[2]->error);
  EXPECT_TRUE(out[3]->value.is_none());
  EXPECT_FALSE(out[3]->error);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(chunk.stop_checks, 0);
}

TEST(SimpleMapping, SourceFieldNotSet) {
  auto m = simple(R"(, "simple_mapping_type": "Source Field")");
  Chunk chunk;
  chunk.records = records_of({Value(1), Value(2), Value(3)});
  RunLog log;
  const auto out = chunk.apply(*m, &log.log());
  const std::string message = "Simple mapping type is 'Source Field' but no source field provided for target field: T";
  // The missing setting is logged once for the call, not once per record; the same message still
  // goes on each of the three responses and record reports.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR " + message});
  ASSERT_EQ(out.size(), 3U);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(out[i]->error);
    EXPECT_EQ(out[i]->message, message);
    EXPECT_EQ(chunk.records[i]->record_report().errors, std::vector<std::string>{message});
  }
}

TEST(SimpleMapping, Variable) {
  auto m = simple(R"(, "simple_mapping_type": "Variable", "variable": "v", "on_error": "Set null value")");
  Chunk chunk;
  chunk.records = records_of({Value(1), Value(2), Value(3)});
  // Three records meet two variable lists, so only two responses come back. In the first list "v"
  // occurs twice and the earlier entry, "first", wins; the second list has no "v", which on_error
  // turns into a null value that keeps the message.
  chunk.variables = {{make_variable("v", Value("first")), make_variable("v", Value("second"))},
                     {make_variable("w", Value("other"))}};
  const auto out = chunk.apply(*m, nullptr);
  ASSERT_EQ(out.size(), 2U) << "one response per pair of record and variable list";
  EXPECT_EQ(out[0]->value, Value("first"));
  EXPECT_EQ(test::dump(out[0]->debug_details), R"({"variable": "v"})");
  EXPECT_TRUE(out[1]->value.is_none());
  EXPECT_EQ(out[1]->message, "Could not find variable 'v'.");

  auto unset = simple(R"(, "simple_mapping_type": "Variable")");
  Chunk two;
  two.records = records_of({Value(1), Value(2)});
  two.variables = {{make_variable("v", Value(1))}, {}};
  for (const auto& r : two.apply(*unset, nullptr)) {
    EXPECT_TRUE(r->error);
    EXPECT_EQ(r->message, "Could not find variable 'None'.");
  }
}

TEST(SimpleMapping, ProcedureVariableAndConstantShareOneResponse) {
  auto live = make_variable("rate", Value(5));
  auto stored = make_variable("rate", Value(99));
  // The id must be shared before to_json below puts it in the mapping's text. Three values then
  // tell the lookup rules apart: 99 would mean the stored copy was used, 1 a match by name, and 5
  // a match by id among the run's variables.
  stored->id = live->id;
  auto m = simple(R"(, "simple_mapping_type": "Procedure Variable", "target_data_type": {"name": "string"}, "procedure_variable": )" +
                  test::dump(stored->to_json()));
  Chunk chunk;
  chunk.records = records_of({Value(1), Value(2), Value(3), Value(4), Value(5)});
  chunk.procedure_variables = {make_variable("rate", Value(1)), live};
  const auto out = chunk.apply(*m, nullptr);
  ASSERT_EQ(out.size(), 5U);
  // Pointer equality: the five rows hold one response object, so a change made through one row
  // shows in the others.
  for (const auto& r : out) EXPECT_EQ(r.get(), out[0].get());
  EXPECT_EQ(out[0]->value, Value("5"));
  EXPECT_EQ(test::dump(out[0]->debug_details), R"({"procedure_variable": "rate"})");

  Chunk empty;
  empty.procedure_variables = {live};
  EXPECT_TRUE(empty.apply(*m, nullptr).empty());
  // This chunk has neither records nor procedure variables. It still throws, so the variable is
  // resolved even when there is no row to fill.
  Chunk missing;
  try {
    (void)missing.apply(*m, nullptr);
    ADD_FAILURE() << "a procedure variable the run lacks fails the call";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("'T'"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(m->uses_variables(test::TestOwner{}).contains(live->id));
  auto unset = simple(R"(, "simple_mapping_type": "Procedure Variable")");
  EXPECT_TRUE(unset->uses_variables(test::TestOwner{}).empty());

  auto constant = simple(R"(, "simple_mapping_type": "Constant Value", "constant_value": "x")");
  Chunk five;
  five.records = records_of({Value(1), Value(2), Value(3), Value(4), Value(5)});
  const auto c = five.apply(*constant, nullptr);
  ASSERT_EQ(c.size(), 5U);
  for (const auto& r : c) EXPECT_EQ(r.get(), c[0].get());
  EXPECT_EQ(c[0]->value, Value("x"));
}

TEST(SimpleMapping, ConstantInTheTargetTypesForms) {
  auto m = simple(R"(, "simple_mapping_type": "Constant Value", "target_data_type": {"name": "date"}, "constant_value": "2024-03-01")");
  // The text becomes a date while the mapping is read, before a chunk is applied, and writing the
  // mapping turns it back into text.
  EXPECT_EQ(m->constant_value, Value(Date{2024, 3, 1}));
  Chunk chunk;
  chunk.records = records_of({Value(1)});
  const auto out = chunk.apply(*m, nullptr);
  EXPECT_EQ(out[0]->value, Value(Date{2024, 3, 1}));
  EXPECT_EQ(out[0]->debug_details.as_map().at(Value("constant")), Value(Date{2024, 3, 1}));
  EXPECT_EQ(m->to_string(), "Constant: 2024-03-01");
  EXPECT_EQ(write_field_mapping(*m).as_map().at(Value("constant_value")), Value("2024-03-01"));
}

TEST(SimpleMapping, JsonPath) {
  auto m = simple(R"(, "simple_mapping_type": "JSON Path", "json_path": "$.items[*].n")");
  auto table = string_table("S", {"id", "items"});
  // Each number becomes a map, so {7, 8} gives [{"n": 7}, {"n": 8}]; the path matches both, and
  // the first match, 7, is the value.
  auto items = [](std::vector<int> ns) {
    std::vector<Value> list;
    for (int n : ns) {
      Value item = Value::map();
      item.as_map().set(Value("n"), Value(n));
      list.push_back(item);
    }
    return Value::list(std::move(list));
  };
  Chunk chunk;
  chunk.records = {make_record(table, {{"id", Value(1)}, {"items", items({7, 8})}})};
  const auto out = chunk.apply(*m, nullptr);
  EXPECT_EQ(out[0]->value, Value(7));
  EXPECT_EQ(test::dump(out[0]->debug_details), R"({"json_path": "$.items[*].n"})");

  // An empty list leaves the path without a match, and that throws for the whole call, so the
  // first record's usable result is not returned either.
  chunk.records.push_back(make_record(table, {{"id", Value(2)}, {"items", items({})}}));
  EXPECT_THROW((void)chunk.apply(*m, nullptr), ValueError);

  // A path the engine refuses fails construction; so does the holder.
  try {
    (void)simple(R"(, "simple_mapping_type": "JSON Path", "json_path": "$.[[")");
    ADD_FAILURE();
  } catch (const model::ModelValidationError& e) {
    EXPECT_EQ(e.issues().size(), 1U);
  }
  auto unset = simple(R"(, "simple_mapping_type": "JSON Path")");
  EXPECT_THROW((void)chunk.apply(*unset, nullptr), ValueError);
}

TEST(SimpleMapping, NoMappingType) {
  auto m = simple("");
  RunLog log;
  // There are no records here, yet the call logs and throws: a missing mapping type is noticed
  // whatever the chunk holds. An unknown type name is already refused at reading.
  Chunk empty;
  try {
    (void)empty.apply(*m, &log.log());
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "No simple mapping details provided for field: T");
  }
  EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR No simple mapping details provided for field: T"});
  EXPECT_THROW((void)simple(R"(, "simple_mapping_type": "Formula")"), model::ModelValidationError);
}

TEST(SimpleMapping, AnalysisAndTextForm) {
  auto both = simple(R"(, "simple_mapping_type": "Source Field", "source_field": "f", "json_path": "$.f", "variable": "v")");
  test::TestOwner owner;
  EXPECT_EQ(both->uses_source_fields(owner), SourceFieldSet{"f"});
  EXPECT_EQ(both->to_string(), "Field: f");
  // From here the type changes while the fields stay. uses_source_fields follows the type and
  // becomes empty, but the text form and mapping_variable_is_used still go by the fields that are
  // set.
  both->simple_mapping_type = SimpleMappingType::JSON_PATH;
  EXPECT_TRUE(both->uses_source_fields(owner).empty());
  EXPECT_EQ(both->to_string(), "Field: f");
  both->simple_mapping_type = SimpleMappingType::CONSTANT_VALUE;
  EXPECT_TRUE(both->mapping_variable_is_used("v"));
  EXPECT_FALSE(both->mapping_variable_is_used("w"));
  EXPECT_EQ(simple("")->to_string(), "Unmapped");
  EXPECT_EQ(simple(R"(, "json_path": "$.a")")->to_string(), "JSON Path: $.a");
}

TEST(SimpleMapping, TypeCompatibilityIssues) {
  test::TestOwner owner;
  owner.table = make_table("S", {{"count", FieldKindId::Integer}, {"name", FieldKindId::String}});
  struct Case {
    const char* source_field;
    const char* target_type;
    std::optional<Severity> severity;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"count", "string", Severity::Warning,
       "Source field 'count' is integer but target 'T' expects string. Values will be cast automatically at runtime."},
      {"name", "integer", Severity::Error, "Source field 'name' (string) cannot be cast to target 'T' (integer)."},
      {"name", "string", std::nullopt, ""},
      {"missing", "string", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto m = simple(std::string(R"(, "simple_mapping_type": "Source Field", "source_field": ")") + c.source_field +
                    R"(", "target_data_type": {"name": ")" + c.target_type +
                    R"("}, "validation_issues": [{"severity": "warning", "message": "kept", "key": "other"}])");
    m->migrate_records = &owner;
    // Calling it twice shows that a finding is replaced, not appended: for "count" the list holds
    // the kept issue plus one, so 2 and not 3.
    m->populate_type_compatibility_issues();
    m->populate_type_compatibility_issues();
    ASSERT_EQ(m->validation_issues.size(), c.severity ? 2U : 1U) << c.source_field;
    EXPECT_EQ(m->validation_issues[0].message, "kept");
    if (!c.severity) continue;
    EXPECT_EQ(m->validation_issues[1].severity, *c.severity);
    EXPECT_EQ(m->validation_issues[1].key, "type_compatibility");
    EXPECT_EQ(m->validation_issues[1].message, c.message);
    // Another source kind: the old findings go, none comes.
    m->simple_mapping_type = SimpleMappingType::CONSTANT_VALUE;
    m->populate_type_compatibility_issues();
    EXPECT_EQ(m->validation_issues.size(), 1U);
  }
  // A step that cannot reach its source connection: quietly nothing.
  owner.unreachable = true;
  // The same pair of types gave a warning while the table could be reached, so the empty list
  // below comes from the unreachable owner.
  auto m = simple(R"(, "simple_mapping_type": "Source Field", "source_field": "count", "target_data_type": {"name": "string"})");
  m->migrate_records = &owner;
  m->populate_type_compatibility_issues();
  EXPECT_TRUE(m->validation_issues.empty());
}

}  // namespace
}  // namespace vx::projects
