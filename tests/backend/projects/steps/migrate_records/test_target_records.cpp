// Building a chunk's target records: records dropping out group by group,
// mapping variables reaching later mappings, ignored responses, values
// coerced for their fields, debug entries and their order, custom validation
// results merged over chunks, stops between groups and inside mappings, and
// the real Formula and Simple kinds working through the build.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../field_mappings/mapping_fixtures.hpp"
#include "backend/core/decimal.hpp"
#include "backend/core/normalised_price.hpp"
#include "backend/data_model/data_types.hpp"
#include "backend/formula/formula_expressions.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/steps/migrate_records/custom_validations.hpp"
#include "backend/projects/steps/migrate_records/target_records.hpp"
#include "backend/projects/steps/migrate_records_report/debug_info.hpp"

namespace vx::projects::test {
namespace {

// Leaves the ignore, skip and error flags at their defaults, so a test that wants a plain
// successful answer needs nothing else. The details stay an empty Value unless passed.
FieldMappingResponsePtr respond(Value value, Value details = Value()) {
  auto r = std::make_shared<FieldMappingResponse>();
  r->value = std::move(value);
  r->debug_details = std::move(details);
  return r;
}
// Sets the flag without touching any record report, so the record stays active and goes on through
// the build; what goes missing is the key or the variable.
FieldMappingResponsePtr ignored() {
  auto r = std::make_shared<FieldMappingResponse>();
  r->ignore = true;
  return r;
}
// Marks the failure in two places, as a failing mapping does: the error in the source's record
// report is what makes the record inactive, while the response carries the same message for its
// caller. Setting just the response flag would leave the record's status and errors empty, and the
// tests read both.
FieldMappingResponsePtr failed(Record& source, const std::string& message) {
  source.record_report().error(message);
  auto r = std::make_shared<FieldMappingResponse>();
  r->error = true;
  r->message = message;
  return r;
}
// Same pairing as failed(), but the report ends as skipped rather than as an error. Either mark
// takes the record out of the later groups.
FieldMappingResponsePtr skipped(Record& source) {
  source.record_report().skipped("skipped by mapping");
  auto r = std::make_shared<FieldMappingResponse>();
  r->skip = true;
  return r;
}

// A mapping whose answer for each record is given by a function of the
// record and the variables it was handed.
class ScriptedMapping final : public FieldMapping {
 public:
  using Answer = std::function<FieldMappingResponsePtr(Record&, const VariableList&)>;
  // target_field belongs to the base class, so it is assigned in the body instead of the
  // initialiser list. The kind is a label: "Formula" makes the activity message say "formula
  // mapping" while the scripted answer still does the work.
  ScriptedMapping(const std::string& target, Answer answer, std::string kind = "Simple")
      : answer_(std::move(answer)), kind_(std::move(kind)) {
    target_field = target;
  }
  std::string_view type_name() const override { return kind_; }
  // The order of the steps matters to the tests. The chunk size is noted before anything can
  // throw, so applied_to also shows calls that fail, and the stop check and fail_with both come
  // before the first answer, so a throwing call marks no record and yields no responses.
  FieldMappingResponses apply(const std::vector<RecordPtr>& records, const ApplyContext& context) const override {
    applied_to.push_back(records.size());
    if (check_stop && context.stop_check) context.stop_check();
    if (fail_with) throw ValueError(*fail_with);
    FieldMappingResponses out;
    // Record i is answered with variable list i, so the two sequences must run in parallel; the
    // indexing is unchecked and a shorter variables vector would be read past its end. Answers are
    // called in record order, and the responses come out in that order too.
    for (std::size_t i = 0; i < records.size(); ++i) out.push_back(answer_(*records[i], (*context.variables)[i]));
    return out;
  }
  bool mapping_variable_is_used(std::string_view) const override { return false; }
  // Declares no variables even when the answer function reads some. Scripted mappings still find
  // what they read in the list handed to apply, as "b" does with "a" in the variable flow test.
  VariableSet uses_variables(const MappingOwner&) const override { return {}; }
  SourceFieldSet uses_source_fields(const MappingOwner&) const override { return {}; }
  std::string to_string() const override { return kind_; }

  // Mutable because apply() is const. It grows over the mapping's whole life, so a test that runs
  // several builds with one mapping clears it in between.
  mutable std::vector<std::size_t> applied_to;  // chunk size of each call
  bool check_stop = false;
  std::optional<std::string> fail_with;

 private:
  Answer answer_;
  std::string kind_;
};

// Returns the concrete type instead of FieldMappingPtr, which lets a test put the mapping in a
// group and still set check_stop or fail_with and read applied_to through its own pointer.
std::shared_ptr<ScriptedMapping> scripted(const std::string& target, ScriptedMapping::Answer answer,
                                          std::string kind = "Simple") {
  return std::make_shared<ScriptedMapping>(target, std::move(answer), std::move(kind));
}
// The lambda owns a copy of the value and hands a further copy to each response, so one mapping
// can answer any number of records and chunks.
std::shared_ptr<ScriptedMapping> constant(const std::string& target, Value value) {
  return scripted(target, [value](Record&, const VariableList&) { return respond(value); });
}

// The mapping may be null; such a variable takes part in its group with a null value. The type
// defaults to integer, which suits the numeric answers used here.
MappingVariablePtr mapping_variable(const std::string& name, FieldMappingPtr mapping, const char* type = "integer") {
  auto mv = std::make_shared<MappingVariable>();
  mv->name = name;
  mv->data_type = DataTypes::fetch_by_name(type);
  mv->field_mapping = std::move(mapping);
  return mv;
}

// The value of a record's variable named `name`, or "absent".
std::string variable_text(const VariableList& variables, const std::string& name) {
  std::string out = "absent";
  for (const auto& v : variables) {
    // No break, so with two variables of one name the later one in the list wins. A variable
    // holding none dumps as "null", which keeps it apart from "absent", meaning that the list has
    // no such variable.
    if (v->name == name) out = dump(v->value);
  }
  return out;
}

std::int64_t id_of(const Record& record) { return record.data().at("id").as_int(); }

// A Value holds a map through a shared pointer, so the map is copied into one before dumping. The
// text keeps the key order, which means that expectations written against it check the order of
// the keys as well as their values.
std::string dump_map(const ValueMap& map) { return dump(Value(std::make_shared<ValueMap>(map))); }

// Holds one build context and the objects it points to. Tests change the context in place and may
// build several times with it, so groups, names, settings and stop counters carry over from one
// build to the next within a test until they are set again.
class TargetRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    // Done ahead of every test body, since some of them read Formula mappings or custom
    // validations whose formulas are evaluated during the build.
    formula::install_formula_expressions();
    context.target_table = target_table;
    // These names become the keys a target record starts with, in this order. Tests that map other
    // fields, or that compare the whole data, replace the list.
    context.field_mapping_names = {"id", "amount", "Name"};
    // The logger and the step execution go into the context as raw pointers; the fixture's members
    // own both and outlive each build in the test.
    context.logger = &log.log();
    context.step_execution = step_execution.get();
    // Counts each check and throws when the count equals stop_at. As the test is for equality, the
    // throw comes once: with stop_at 4, a fifth check passes again. With stop_at empty the checks
    // are still counted, so a test must reset stop_checks before it relies on a position.
    context.stop_check = [this] {
      ++stop_checks;
      if (stop_at && stop_checks == *stop_at) throw ExecutionCancelled();
    };
  }

  // Ids run from 1 to n and names from "n1", so the scripted answers can pick a record by its id.
  // Each call makes fresh records with clean reports, which matters because a build leaves marks
  // and target links on them.
  std::vector<RecordPtr> chunk(int n) {
    std::vector<RecordPtr> out;
    for (int i = 1; i <= n; ++i) out.push_back(make_record(source_table, {{"id", Value(i)}, {"name", Value("n" + std::to_string(i))}}));
    return out;
  }
  // "field:group:value" of each debug entry of a record, in report order;
  // "none" without debug information.
  static std::vector<std::string> debug_of(const Record& source) {
    const auto& info = source.record_report().debug_info;
    // Missing debug information gives "none", not an empty list, so a test can tell a record that
    // got no debug information from one whose entries are empty.
    if (!info) return {"none"};
    std::vector<std::string> out;
    for (const auto& e : info->field_mappings)
      out.push_back(e.field_name + ":" + std::to_string(e.group_index) + ":" + e.result_value.value_or("null"));
    return out;
  }

  // Has no "code" field; the source field test adds that key to the record data itself.
  std::shared_ptr<Table> source_table = make_table("src", {{"id", FieldKindId::Integer}, {"name", FieldKindId::String}});
  std::shared_ptr<Table> target_table =
      make_table("tgt", {{"id", FieldKindId::Integer}, {"amount", FieldKindId::Integer}, {"Name", FieldKindId::String},
                         {"price", FieldKindId::Numeric}, {"day", FieldKindId::Date}});
  StepExecutionPtr step_execution = StepExecution::make("step");
  RunLog log;
  TargetBuildContext context;
  int stop_checks = 0;
  std::optional<int> stop_at;
};

// A group with nothing to do is still called, once, with an empty chunk: applied_to must be {0},
// where a skipped call would leave it empty. The same holds whether the chunk came in empty or
// lost its records to earlier errors and skips.
TEST_F(TargetRecords, EmptyOrAllInactiveChunksStillRunEveryGroup) {
  auto mv = scripted("v", [](Record&, const VariableList&) { return respond(Value(1)); });
  auto fm = constant("amount", Value(5));
  context.mapping_variable_groups = {{mapping_variable("v", mv)}};
  context.field_mapping_groups = {{fm}};
  for (const bool all_inactive : {false, true}) {
    // Both passes share the mappings, so sizes from the first would otherwise show up in the
    // second.
    mv->applied_to.clear();
    fm->applied_to.clear();
    auto records = all_inactive ? chunk(3) : std::vector<RecordPtr>{};
    // Marked before the build starts, so these records are dropped before any target is made; that
    // is why none of them has a target record afterwards.
    if (all_inactive) {
      records[0]->record_report().error("bad");
      records[1]->record_report().skipped("no");
      records[2]->record_report().error("bad");
    }
    const auto out = build_target_records(records, context);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(mv->applied_to, std::vector<std::size_t>{0});
    EXPECT_EQ(fm->applied_to, std::vector<std::size_t>{0});
    for (const auto& r : records) EXPECT_FALSE(r->target_record());
  }
  // The log collects the lines of both passes. The first pass can be checked at the front, while
  // the line of the second has to be searched for. It says 3 because the count is taken from the
  // incoming records, inactive ones included.
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "DEBUG Building target records for 0 source records.");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "DEBUG Building target records for 3 source records."), lines.end());
}

TEST_F(TargetRecords, TargetRecordsAreLinkedAndStartWithTheMappedKeysOnly) {
  // "ghost" has a mapping but no field in the table: never applied, its key
  // stays None; "Name" is ignored for record 2 and leaves the data.
  auto ghost = constant("ghost", Value(9));
  // Record 2 stays active although its "Name" is ignored, so two targets come out and just their
  // keys differ.
  auto name = scripted("Name", [](Record& s, const VariableList&) {
    return id_of(s) == 2 ? ignored() : respond(Value("N" + std::to_string(id_of(s))));
  });
  context.field_mapping_names = {"amount", "ghost", "Name"};
  context.field_mapping_groups = {{ghost, name, constant("amount", Value("42"))}};
  auto records = chunk(2);
  // Put on the source before the build, to show that the target record receives the source's
  // attachments.
  records[0]->attachments().emplace_back("a.txt", std::nullopt, "aGk=");
  const auto out = build_target_records(records, context);
  ASSERT_EQ(out.size(), 2U);
  EXPECT_TRUE(ghost->applied_to.empty());
  EXPECT_EQ(out[0]->source_record(), records[0]);
  EXPECT_EQ(records[0]->target_record(), out[0]);
  EXPECT_EQ(out[0]->table(), target_table);
  ASSERT_EQ(out[0]->attachments().size(), 1U);
  EXPECT_EQ(out[0]->attachments()[0].file_name, "a.txt");
  // The text "42" has become the number 42 because "amount" is an integer field. "ghost" keeps the
  // null it started with, whereas the ignored "Name" of record 2 below is gone from the map
  // altogether.
  EXPECT_EQ(dump_map(out[0]->data().to_map()), R"({"amount": 42, "ghost": null, "Name": "N1"})");
  EXPECT_EQ(dump_map(out[1]->data().to_map()), R"({"amount": 42, "ghost": null})");
  // The last mapping started names the activity.
  EXPECT_EQ(step_execution->activity_message(), "Applying simple mapping for field 'amount'...");
}

TEST_F(TargetRecords, KeysMatchingTheTableUseItsOwnLayout) {
  // All five fields in the table's own order. The lists in the other tests leave out fields or add
  // "ghost", so their records cannot have the same keys as the table.
  context.field_mapping_names = {"id", "amount", "Name", "price", "day"};
  context.field_mapping_groups = {{constant("amount", Value(1))}};
  const auto out = build_target_records(chunk(1), context);
  ASSERT_EQ(out.size(), 1U);
  EXPECT_EQ(out[0]->data().layout(), target_table->record_layout());
  // A key without a mapping stays in the data as null; being unmapped does not remove it, unlike
  // an ignored answer.
  EXPECT_EQ(dump_map(out[0]->data().to_map()), R"({"id": null, "amount": 1, "Name": null, "price": null, "day": null})");
}

// Each case builds one record with one mapped field, and checks what is stored under that key.
TEST_F(TargetRecords, MappedValuesAreCoercedForTheirField) {
  struct Case {
    const char* field;
    Value value;
    Value stored;
  };
  // Wraps an amount as a normalised price. The amount may itself be none, which must come out as
  // none for both integer and numeric fields.
  const auto price = [](Value amount) {
    return Value(std::make_shared<const NormalisedPrice>(std::move(amount), std::nullopt, "USD"));
  };
  const Value twelve_75(Decimal::parse("12.75"));
  // For an integer field a price is cut towards zero: 12.75 gives 12 and -12.75 gives -12, where
  // rounding down would give -13. A numeric field keeps the full decimal. Text is decoded by the
  // field's type, so "42" turns into a number for "amount" but remains text for "Name".
  const Case cases[] = {
      {"amount", Value("42"), Value(42)},
      {"amount", Value("abc"), Value("abc")},  // undecodable text stays text
      {"amount", Value(7.5), Value(7.5)},      // neither text nor a price: unchanged
      {"amount", price(twelve_75), Value(12)},
      {"amount", price(Value(Decimal::parse("-12.75"))), Value(-12)},
      {"amount", price(Value(12.75)), Value(12)},
      {"price", price(twelve_75), twelve_75},
      {"amount", price(Value()), Value()},
      {"price", price(Value()), Value()},
      {"price", Value("3.10"), Value(Decimal::parse("3.10"))},
      {"day", Value("2024-02-29"), DataTypes::Date().str_decode(Value("2024-02-29"))},
      {"day", Value("not a day"), Value("not a day")},
      {"Name", Value("42"), Value("42")},
  };
  for (const auto& c : cases) {
    context.field_mapping_names = {c.field};
    context.field_mapping_groups = {{constant(c.field, c.value)}};
    const auto out = build_target_records(chunk(1), context);
    ASSERT_EQ(out.size(), 1U);
    const Value& stored = out[0]->data().at(c.field);
    EXPECT_EQ(stored, c.stored) << c.field << " " << dump(c.value);
    // The kind is compared on its own, so a case pins the stored type too, whatever equality
    // between values of different kinds may accept.
    EXPECT_EQ(stored.kind(), c.stored.kind()) << c.field << " " << dump(c.value);
  }
}

// Watches from inside the mappings which variables each record carries at that moment, then checks
// the variables kept on the target records.
TEST_F(TargetRecords, MappingVariablesFlowToLaterGroupsAndRecords) {
  // Group 1: "a" (mapped; ignored for record 2) and "u" (no mapping).
  // Group 2: "b" reads "a". Field mappings see both groups' variables.
  auto a = scripted("a", [](Record& s, const VariableList&) {
    return id_of(s) == 2 ? ignored() : respond(Value(id_of(s) * 10));
  });
  std::map<std::int64_t, std::string> seen_by_b;
  auto b = scripted("b", [&](Record& s, const VariableList& vars) {
    seen_by_b[id_of(s)] = variable_text(vars, "a") + "/" + variable_text(vars, "u");
    // Answers with the number of variables it was handed. Record 1 has "a" and "u", giving 2;
    // record 2 lost "a" to the ignored answer and has "u" alone, giving 1. These numbers return as
    // the value of "b" below.
    return respond(Value(static_cast<std::int64_t>(vars.size())));
  });
  std::map<std::int64_t, std::string> seen_by_field;
  auto amount = scripted("amount", [&](Record& s, const VariableList& vars) {
    seen_by_field[id_of(s)] = variable_text(vars, "a") + "/" + variable_text(vars, "b");
    return respond(Value(1));
  });
  context.mapping_variable_groups = {{mapping_variable("a", a), mapping_variable("u", nullptr)},
                                     {mapping_variable("b", b)}};
  context.field_mapping_groups = {{amount}};
  const auto records = chunk(2);
  const auto out = build_target_records(records, context);
  ASSERT_EQ(out.size(), 2U);
  EXPECT_EQ(seen_by_b[1], "10/null");
  // "absent" against "null" is the point here: an ignored variable is not in the list at all,
  // while one without a mapping is there with no value.
  EXPECT_EQ(seen_by_b[2], "absent/null");
  EXPECT_EQ(seen_by_field[1], "10/2");
  EXPECT_EQ(seen_by_field[2], "absent/1");
  // "u" comes before "a" although the group lists "a" first: variables without a mapping are added
  // ahead of the mapped ones of their group.
  EXPECT_EQ(dump_map(out[0]->mapping_variables()), R"({"u": null, "a": 10, "b": 2})");
  EXPECT_EQ(dump_map(out[1]->mapping_variables()), R"({"u": null, "b": 1})");
}

TEST_F(TargetRecords, RecordsDropOutWhereTheyFail) {
  // Record 1 fails in the mapping-variable group, 2 in the first field
  // group, 3 in the last field group, 4 in a custom validation; 5 and 6
  // pass. In the first field group "Name" fails record 2 while "amount"
  // gave it a value: the record keeps none of that group.
  context.capture_debug = true;
  context.mapping_variable_groups = {{mapping_variable("v", scripted("v", [](Record& s, const VariableList&) {
                                        return id_of(s) == 1 ? failed(s, "mv failed") : respond(Value(id_of(s)));
                                      }))}};
  // Gives id times 100, so record 4 gets 400, the one value that the custom validation below
  // refuses.
  auto amount_values = scripted("amount", [](Record& s, const VariableList&) { return respond(Value(id_of(s) * 100)); });
  auto name_fails = scripted("Name", [](Record& s, const VariableList&) {
    return id_of(s) == 2 ? failed(s, "name failed") : respond(Value("ok"));
  });
  // Skips record 3 rather than failing it, to show that a skip drops a record from the output just
  // as an error does.
  auto last = scripted("price", [](Record& s, const VariableList&) {
    return id_of(s) == 3 ? skipped(s) : respond(Value(1));
  }, "Formula");
  context.field_mapping_names = {"amount", "Name", "price"};
  // Two groups, so that record 2, failed by "Name" in the first, is gone before "price" runs in
  // the second.
  context.field_mapping_groups = {{amount_values, name_fails}, {last}};
  ValidationSettings settings = model::from_value<ValidationSettings>(json::parse(
      R"({"custom_validations": [{"name": "Not four", "formula": "[amount] != 400", "on_failure_action": "Log Error"}]})"));
  // The context keeps a pointer to this local, so settings has to live until the last build of the
  // test.
  context.validation_settings = &settings;

  const auto records = chunk(6);
  const auto out = build_target_records(records, context);
  ASSERT_EQ(out.size(), 2U);
  EXPECT_EQ(out[0]->source_record(), records[4]);
  EXPECT_EQ(out[1]->source_record(), records[5]);

  // Targets are made after the variable groups, so record 1, failed there, has none. Record 2
  // failed later and keeps its target, though it is not among the returned records.
  EXPECT_FALSE(records[0]->target_record());
  EXPECT_EQ(debug_of(*records[0]), std::vector<std::string>{"none"});
  ASSERT_TRUE(records[1]->target_record());
  // The "amount" mapping did answer 200 for record 2. The value is still none because the record
  // failed within the same group.
  EXPECT_TRUE(records[1]->target_record()->data().at("amount").is_none());
  EXPECT_EQ(debug_of(*records[1]), std::vector<std::string>{"none"});
  // Failed in the last group: debug information up to that group.
  EXPECT_EQ(debug_of(*records[2]), (std::vector<std::string>{"v:0:3", "amount:1:300", "Name:1:'ok'"}));
  EXPECT_EQ(records[3]->record_report().status, RecordStatus::ERROR);
  // The group index runs on across both sorts of group: the variable group is 0, the two field
  // groups are 1 and 2. Record 4 shows the last group as well because it failed afterwards, in the
  // validation.
  EXPECT_EQ(debug_of(*records[3]), (std::vector<std::string>{"v:0:4", "amount:1:400", "Name:1:'ok'", "price:2:1"}));
  // The later groups ran over the records still active.
  EXPECT_EQ(amount_values->applied_to, std::vector<std::size_t>{5});
  // Records 3 to 6; record 1 was lost to the variable group and record 2 to the first field group.
  EXPECT_EQ(last->applied_to, std::vector<std::size_t>{4});
  const auto results = step_execution->validation_results();
  ASSERT_EQ(results.size(), 1U);
  // The validation saw records 4, 5 and 6. Record 3 had been skipped by the last group and is not
  // counted as checked.
  EXPECT_EQ(results[0].total_checked, 3);
  EXPECT_EQ(results[0].errors, 1);
}

TEST_F(TargetRecords, DebugEntriesAreNumberedAfterTheVariableGroupsAndSortedByName) {
  struct Case {
    int variable_groups;
    bool debug;
    std::vector<std::string> entries;
  };
  // Field groups are numbered from the count of variable groups, so the same group shows index 0
  // with none and index 2 with two. The names sort without regard to case, "amount" before "Name";
  // plain byte order would put the capital N first. An ignored mapping still leaves its entry.
  const Case cases[] = {
      {0, true, {"amount:0:1", "Name:0:'(ignored)'", "zeta:0:'z'"}},
      {2, true, {"m0:0:0", "m1:1:1", "amount:2:1", "Name:2:'(ignored)'", "zeta:2:'z'"}},
      {2, false, {"none"}},
  };
  for (const auto& c : cases) {
    context.capture_debug = c.debug;
    // The context lives through the whole loop, so the variable groups of the case before have to
    // go first.
    context.mapping_variable_groups.clear();
    for (int g = 0; g < c.variable_groups; ++g) {
      // A mapped variable and one without a mapping, which leaves no entry.
      context.mapping_variable_groups.push_back(
          {mapping_variable("m" + std::to_string(g), constant("m", Value(g))),
           mapping_variable("plain" + std::to_string(g), nullptr)});
    }
    context.field_mapping_names = {"zeta", "Name", "amount"};
    // The fixture's table has no such field, and a mapping whose target is not in the table is not
    // applied, so without this there would be no "zeta" entry.
    auto zeta = FieldTypes::kind(FieldKindId::String).make();
    zeta->name = "zeta";
    target_table->fields.set("zeta", std::move(zeta));
    // Listed in reverse of the expected order, so the entries come out right only if they are
    // really sorted.
    context.field_mapping_groups = {
        {constant("zeta", Value("z")), scripted("Name", [](Record&, const VariableList&) { return ignored(); }),
         constant("amount", Value(1))}};
    const auto records = chunk(1);
    ASSERT_EQ(build_target_records(records, context).size(), 1U);
    EXPECT_EQ(debug_of(*records[0]), c.entries) << c.variable_groups << c.debug;
  }
}

TEST_F(TargetRecords, ValidationResultsMergeOverChunks) {
  ValidationSettings settings = model::from_value<ValidationSettings>(json::parse(
      R"({"custom_validations": [{"name": "Small", "formula": "[amount] < 3", "on_failure_action": "Log Warning"}]})"));
  context.validation_settings = &settings;
  // The amount equals the id, so "[amount] < 3" fails for records 3 and 4 of the first chunk and
  // for record 3 of the second: three warnings among seven records checked.
  context.field_mapping_groups = {{scripted("amount", [](Record& s, const VariableList&) { return respond(Value(id_of(s))); })}};
  EXPECT_EQ(build_target_records(chunk(4), context).size(), 4U);  // a warning keeps the record
  EXPECT_EQ(build_target_records(chunk(3), context).size(), 3U);
  // Both builds share one step execution, and the second adds to the result the first left there,
  // so a single entry holds the totals.
  const auto results = step_execution->validation_results();
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0].title, "Custom Validation: Small");
  EXPECT_EQ(results[0].total_checked, 7);
  EXPECT_EQ(results[0].warnings, 3);
}

TEST_F(TargetRecords, StopsBetweenGroupsAndInsideMappings) {
  // Checks: before each variable group (1), after the targets are made (2),
  // before each field group (3), at the end (4).
  context.mapping_variable_groups = {{mapping_variable("v", constant("v", Value(1)))}};
  auto amount = constant("amount", Value(1));
  context.field_mapping_groups = {{amount}};
  // Each position gets its own build with fresh records. A stop between groups comes out as
  // ExecutionCancelled itself, in contrast to the stop inside a mapping further down.
  for (const int at : {1, 2, 3, 4}) {
    stop_checks = 0;
    stop_at = at;
    amount->applied_to.clear();
    const auto records = chunk(2);
    EXPECT_THROW((void)build_target_records(records, context), ExecutionCancelled) << at;
    // Just the final check comes after the field group has run; the first three stop the build
    // before "amount" is applied.
    EXPECT_EQ(amount->applied_to.size(), at >= 4 ? 1U : 0U) << at;
    // From the second check on the targets exist, since that check follows their making. A
    // cancelled build leaves them linked to their sources.
    EXPECT_EQ(static_cast<bool>(records[0]->target_record()), at >= 2) << at;
  }

  // A stop seen inside a mapping is that mapping's failure; the group's
  // later mappings never start (the mapping's own check is the fourth).
  stop_checks = 0;
  stop_at = 4;
  auto stopping = constant("Name", Value("x"));
  stopping->check_stop = true;
  auto after = constant("amount", Value(2));
  // The variable group is still in the context and takes the first check, so the count reaches 4
  // inside the "Name" mapping. "amount" comes second to show that nothing after the failing
  // mapping is started.
  context.field_mapping_groups = {{stopping, after}};
  try {
    (void)build_target_records(chunk(2), context);
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    // Here the cancellation is turned into a RuntimeError that names the field, with the original
    // message at its end.
    EXPECT_STREQ(e.what(), "Error applying field mapping 'Name': Execution stopped by user.");
  }
  EXPECT_TRUE(after->applied_to.empty());
  const auto lines = log.lines();
  ASSERT_GE(lines.size(), 2U);
  EXPECT_EQ(lines.back(), "ERROR Error applying field mapping 'Name': Execution stopped by user.");
  // Searching backwards from position 0 can match only at the start, so this asks whether the line
  // before the error begins with "INFO ".
  EXPECT_EQ(lines[lines.size() - 2].rfind("INFO ", 0), 0U);
}

// One record is failed by a mapping's answer and then the whole chunk by a mapping that throws.
// The exception must not undo the first mark, and the activity message goes on naming the mapping
// that was running.
TEST_F(TargetRecords, AFailingMappingFailsTheChunkAndKeepsMarks) {
  auto marks = scripted("v", [](Record& s, const VariableList&) {
    return id_of(s) == 1 ? failed(s, "first") : respond(Value(1));
  });
  auto broken = constant("amount", Value(1));
  broken->fail_with = "cannot reach the lookup";
  context.mapping_variable_groups = {{mapping_variable("v", marks)}};
  context.field_mapping_groups = {{broken}};
  const auto records = chunk(2);
  try {
    (void)build_target_records(records, context);
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Error applying field mapping 'amount': cannot reach the lookup");
  }
  EXPECT_EQ(records[0]->record_report().status, RecordStatus::ERROR);
  EXPECT_EQ(step_execution->activity_message(), "Applying simple mapping for field 'amount'...");
}

TEST_F(TargetRecords, RealFormulaAndSimpleMappings) {
  // The expression goes through dump() to become a quoted and escaped JSON string. The target name
  // is pasted in as it is, so it must not contain quotes.
  const auto formula = [](const std::string& target, const std::string& expression) {
    return read_mapping(R"({"type_name": "Formula", "target_field": ")" + target + R"(", "expression": )" +
                        dump(Value(expression)) + "}");
  };
  // In a formula, [id] reads a field of the source record, while a bare name such as doubled or
  // rate reads a variable.
  auto doubled = mapping_variable("doubled", formula("doubled", "[id] * 2"));
  auto name = read_mapping(
      R"({"type_name": "Simple", "target_field": "Name", "simple_mapping_type": "Source Field", "source_field": "name"})");
  context.mapping_variable_groups = {{doubled}};
  context.field_mapping_groups = {{formula("amount", "doubled + rate"), name}};
  // A procedure variable, the same for every record, is seen by the formulas beside the mapping
  // variables.
  context.procedure_variables = {make_variable("rate", Value(1), "integer")};
  context.field_mapping_names = {"amount", "Name"};
  const auto out = build_target_records(chunk(3), context);
  ASSERT_EQ(out.size(), 3U);
  // Traced for record 3: doubled is 3 * 2 = 6, and adding the rate of 1 gives 7. The rate does not
  // appear among the target's mapping variables, which hold "doubled" alone.
  EXPECT_EQ(dump_map(out[2]->data().to_map()), R"({"amount": 7, "Name": "n3"})");
  EXPECT_EQ(dump_map(out[2]->mapping_variables()), R"({"doubled": 6})");
}

// Source-field mappings beside mappings of other kinds in one group: the
// same values, coercions, record messages and group failure as in turn.
TEST_F(TargetRecords, SourceFieldsBesideOtherKindsReadAsInTurn) {
  const auto source_field = [](const std::string& target, const std::string& field) {
    return read_mapping(R"({"type_name": "Simple", "target_field": ")" + target +
                        R"(", "simple_mapping_type": "Source Field", "source_field": ")" + field + "\"}");
  };
  // Record 2 has no "code"; record 3's formula-kind answer fails it.
  const auto formula_kind = [] {
    // A scripted mapping that carries the Formula label. Each call makes a new one, so setting
    // fail_with on one of them leaves those in the other cases working.
    return scripted("price", [](Record& s, const VariableList&) {
      return id_of(s) == 3 ? failed(s, "price failed") : respond(Value(id_of(s)));
    }, "Formula");
  };
  struct Case {
    const char* what;
    std::vector<FieldMappingPtr> group;
    const char* record_1;  // its target data
    // Set when the whole build is expected to throw; record_1 is then null and must not be
    // compared.
    std::optional<std::string> group_error;
  };
  auto broken = formula_kind();
  broken->fail_with = "the rates are gone";
  // The same four fields in different orders around the formula kind. The first two cases expect
  // identical data for record 1, so the order in the group must not show in the result.
  const Case cases[] = {
      {"source fields first", {source_field("id", "id"), source_field("Name", "name"), formula_kind(),
                               source_field("amount", "code")},
       R"({"id": 1, "amount": 71, "Name": "n1", "price": 1})", std::nullopt},
      {"a field missing in one record", {source_field("amount", "code"), source_field("Name", "name"), formula_kind(),
                                         source_field("id", "id")},
       R"({"id": 1, "amount": 71, "Name": "n1", "price": 1})", std::nullopt},
      {"the other kind fails the group", {source_field("id", "id"), source_field("Name", "name"), broken,
                                          source_field("amount", "code")},
       nullptr, "Error applying field mapping 'price': the rates are gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    context.field_mapping_names = {"id", "amount", "Name", "price"};
    context.field_mapping_groups = {c.group};
    std::vector<RecordPtr> records;
    for (int i = 1; i <= 3; ++i) {
      RecordInit init;
      init.table = source_table;
      // Starts from the table's layout and then gains "code", a key the table does not have.
      // Record 1 holds the text "71", which is stored as the number 71 in the integer field
      // "amount".
      init.data = RecordData(source_table->record_layout());
      init.data.set("id", Value(i));
      init.data.set("name", Value("n" + std::to_string(i)));
      if (i != 2) init.data.set("code", Value(std::to_string(70 + i)));
      records.push_back(Record::make(std::move(init)));
    }
    // Serves both outcomes: a build that returns must belong to a case without a group error, and
    // one that throws to a case with one.
    try {
      const auto out = build_target_records(records, context);
      ASSERT_FALSE(c.group_error) << "no error";
      // Record 1 alone comes through: record 2 has no "code" to read, and record 3 is failed by
      // the formula kind.
      ASSERT_EQ(out.size(), 1U);
      EXPECT_EQ(dump_map(out[0]->data().to_map()), c.record_1);
      EXPECT_EQ(records[1]->record_report().errors, std::vector<std::string>{"Could not find source field 'code' in record: " +
                                                                             records[1]->to_string() + "."});
      EXPECT_EQ(records[2]->record_report().errors, std::vector<std::string>{"price failed"});
    } catch (const RuntimeError& e) {
      ASSERT_TRUE(c.group_error) << e.what();
      EXPECT_EQ(e.what(), *c.group_error);
      // "amount" follows the failing mapping in the group, so the message still naming "price"
      // shows that it was not announced.
      EXPECT_EQ(step_execution->activity_message(), "Applying formula mapping for field 'price'...");
    }
  }
}

// The formulas of a group run record by record, yet each record's messages
// come in group order, each mapping's error handling is its own, and a
// mapping that fails finishes the group as in turn: the mappings before it
// finish the chunk, the mappings after it leave no trace.
TEST_F(TargetRecords, FormulasOfAGroupRunTogetherAsInTurn) {
  const auto formula = [](const std::string& target, const std::string& expression, const char* on_error) {
    return read_mapping(R"({"type_name": "Formula", "target_field": ")" + target + R"(", "on_error": ")" + on_error +
                        R"(", "expression": )" + dump(Value(expression)) + "}");
  };
  // Each formula divides by zero for one id: the first and third at id 2, the second at id 3. Id 1
  // passes all of them.
  const std::string f1 = "Error processing formula mapping '10 % ([id] - 2)' for 'amount': integer modulo by zero";
  const std::string f2 = "Error processing formula mapping '1 / ([id] - 3)' for 'price': division by zero";
  const std::string f3 = "Error processing formula mapping '[id] / ([id] - 2)' for 'day': division by zero";
  auto name = scripted("Name", [](Record& s, const VariableList&) {
    return id_of(s) == 2 ? failed(s, "Name failed") : respond(Value("n" + std::to_string(id_of(s))));
  });
  context.field_mapping_names = {"amount", "Name", "price", "day"};
  // "Name" sits between the formulas on purpose, so that its message has to land between theirs.
  context.field_mapping_groups = {{formula("amount", "10 % ([id] - 2)", "Log the error for this record"), name,
                                   formula("price", "1 / ([id] - 3)", "Skip this record"),
                                   formula("day", "[id] / ([id] - 2)", "Log the error for this record")}};

  auto records = chunk(3);
  const auto out = build_target_records(records, context);
  ASSERT_EQ(out.size(), 1U) << testing::PrintToString(records[0]->record_report().combined_messages());
  // For id 1: 10 % -1 is 0, 1 / -2 is -0.5 and 1 / -1 is -1.0. The last goes into a date field
  // unchanged, as it is neither text nor a price.
  EXPECT_EQ(dump_map(out[0]->data().to_map()), R"({"amount": 0, "Name": "n1", "price": -0.5, "day": -1.0})");
  // A record that has failed still goes through the rest of its group, which is why the message of
  // "day" follows the first two. "price" adds none, since 1 / (2 - 3) works.
  EXPECT_EQ(records[1]->record_report().errors, (std::vector<std::string>{f1, "Name failed", f3}));
  // The on_error setting of "price" decides this: the same kind of failure that logs an error for
  // "day" makes record 3 a skipped one here.
  EXPECT_EQ(records[2]->record_report().status, RecordStatus::SKIPPED);
  EXPECT_EQ(records[2]->record_report().combined_messages(), std::vector<std::string>{f2});

  // The second formula sees a stop at its first record (checks: after the
  // targets, before the group, then one per formula and record).
  stop_checks = 0;
  // Without variable groups, the count is 1 after the targets, 2 before the group, 3 for "amount"
  // and 4 for "price", both at record 1. The throw comes once, so the later checks let "amount"
  // finish its remaining records.
  stop_at = 4;
  records = chunk(3);
  try {
    (void)build_target_records(records, context);
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Error applying field mapping 'price': Execution stopped by user.");
  }
  // "amount" and "Name" stand before the stopped formula and have finished the chunk, so record 2
  // carries both their messages. The error of "day" is missing because that mapping comes after
  // it.
  EXPECT_EQ(records[1]->record_report().errors, (std::vector<std::string>{f1, "Name failed"}));
  // "price" stopped at record 1 and did not get to skip record 3, so that record has no status.
  EXPECT_FALSE(records[2]->record_report().status);
  EXPECT_EQ(step_execution->activity_message(), "Applying formula mapping for field 'price'...");
}

// Covers both forms: the one returning a new vector, and the one that trims the records and their
// variable lists in place and has to keep the two in step.
TEST(FilterActive, KeepsActiveRecordsWithTheirLists) {
  auto table = make_table("t", {{"id", FieldKindId::Integer}});
  std::vector<RecordPtr> records;
  for (int i = 0; i < 5; ++i) records.push_back(make_record(table, {{"id", Value(i)}}));
  std::vector<VariableList> lists(5);
  // Each list holds the index of its record, so a list that ended up beside the wrong record would
  // be noticed.
  for (int i = 0; i < 5; ++i) lists[static_cast<std::size_t>(i)].push_back(make_variable("i", Value(i)));

  // No record inactive: unchanged in content and order.
  auto all = records;
  auto all_lists = lists;
  filter_active(all, all_lists);
  EXPECT_EQ(all, records);
  EXPECT_EQ(filter_active(records), records);

  // One record for each kind of mark: an error and a skip make a record inactive.
  records[1]->record_report().error("x");
  records[3]->record_report().skipped("y");
  records[4]->record_report().created();  // written is still active
  EXPECT_EQ(filter_active(records), (std::vector<RecordPtr>{records[0], records[2], records[4]}));
  auto kept = records;
  auto kept_lists = lists;
  filter_active(kept, kept_lists);
  ASSERT_EQ(kept_lists.size(), 3U);
  EXPECT_EQ(kept, (std::vector<RecordPtr>{records[0], records[2], records[4]}));
  // Record 2 has moved up to place 1 and record 4 to place 2, and their lists must have moved with
  // them.
  EXPECT_EQ(kept_lists[1][0], lists[2][0]);
  EXPECT_EQ(kept_lists[2][0], lists[4][0]);

  // This also covers record 4, which was marked as created before: a later error makes it inactive
  // after all.
  for (const auto& r : records) r->record_report().error("z");
  EXPECT_TRUE(filter_active(records).empty());
  auto none = records;
  auto none_lists = lists;
  filter_active(none, none_lists);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(none_lists.empty());
}

}  // namespace
}  // namespace vx::projects::test
