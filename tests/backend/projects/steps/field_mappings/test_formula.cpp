/*
 * Exercises formula evaluation for field mappings at two levels: the text analysis that finds
 * which fields and variables an expression mentions, and the mapping that evaluates the expression
 * for each record. The analysis tests call free functions and compare complete results, the debug
 * ones as JSON text, so entry order and the chosen form of reference count too. The mapping tests
 * parse a mapping from JSON, fill a Chunk with records, per-record variables and procedure
 * variables, and read the responses of apply. Tests about variable lookup go through FormulaGroup
 * instead, which runs several mappings over the same records and hands out responses mapping by
 * mapping.
 */
#include <gtest/gtest.h>

#include "backend/core/pytext.hpp"
#include "backend/core/value_map.hpp"
#include "backend/data_model/data_types.hpp"
#include "backend/formula/calls.hpp"
#include "backend/projects/steps/field_mappings/formula.hpp"
#include "backend/projects/steps/field_mappings/mapping_fixtures.hpp"

namespace vx::projects {
namespace {

using test::Chunk;
using test::make_record;
using test::make_variable;
using test::read_as;
using test::RunLog;
using test::string_table;
using test::TestOwner;

// ---- source-field analysis --------------------------------------------------------

TEST(ExpressionSourceFields, FormsOfReference) {
  // With no table on the owner there are no names to match against, so a well-formed reference
  // gives an empty set, not an error.
  TestOwner owner;
  EXPECT_TRUE(expression_uses_source_fields("[Customer Name]", owner).empty()) << "no source table";
  owner.table = string_table("T", {"Customer Name", "Name", "Account", "a.b"});
  struct Case {
    const char* formula;
    SourceFieldSet expected;
  };
  // Brackets accept the safe form of a name, so [a_b] finds a.b. The source[...] form takes the
  // raw name alone, in either quote style and with no inner spaces. Case has to match. The search
  // works on plain text, so a bracketed name inside a string literal still counts as a use.
  const std::vector<Case> cases = {
      {"[Customer_Name]", {"Customer Name"}},
      {"source['Customer Name']", {"Customer Name"}},
      {"source[\"Customer Name\"]", {"Customer Name"}},
      {"source['Customer_Name']", {}},
      {"source[ 'Customer Name' ]", {}},
      {"[customer name]", {}},
      {"'text [Name] inside a literal'", {"Name"}},
      {"[Account] + [Name]", {"Account", "Name"}},
      {"[a_b] + 1", {"a.b"}},
      {"1 + 2", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(expression_uses_source_fields(c.formula, owner), c.expected) << c.formula;
}

TEST(ExpressionDebug, EntriesForFieldsAndVariables) {
  auto table = string_table("T", {"Customer Name", "Name", "Account"});
  auto record = make_record(table, {{"Customer Name", Value("Ann")}, {"Name", Value("N")}, {"Account", Value(7)}});
  // The first formula has no word "count", yet the variable is reported there, because the text
  // search finds it inside "Account". "unused" occurs in none of the formulas and so never shows
  // up.
  ValueMap vars{{Value("count"), Value(3)}, {Value("unused"), Value(1)}};

  // [Name] and source['Name'] give one entry, under the first form.
  Value d = build_expression_debug("[Name] + source['Name'] + [Account]", *record, vars);
  EXPECT_EQ(test::dump(d),
            R"({"expression": "[Name] + source['Name'] + [Account]", "source_fields": {"[Name]": "N", "[Account]": 7}, "variables": {"count": 3}})");
  // The safe name, and a variable name inside a longer word.
  d = build_expression_debug("[Customer_Name] + counter", *record, vars);
  EXPECT_EQ(test::dump(d),
            R"({"expression": "[Customer_Name] + counter", "source_fields": {"[Customer_Name]": "Ann"}, "variables": {"count": 3}})");
  // Nothing referred to: the formula alone.
  d = build_expression_debug("1 + 2", *record, vars);
  // A group without entries is left out altogether; it does not appear as an empty map.
  EXPECT_EQ(test::dump(d), R"({"expression": "1 + 2"})");
}

// The Part's algorithm, written out plainly: the cached builder must agree.
Value plain_debug(const std::string& text, const Record& record, const ValueMap& vars) {
  Value out = Value::map();
  out.as_map().set(Value("expression"), Value(text));
  const auto raw_to_safe = record.table()->raw_to_safe_field_map();
  Value fields = Value::map();
  // The walk goes over the record's data and not over the table's layout, so a key such as "Extra"
  // gets its entry too. A key without a safe name in the map keeps its raw name for both bracket
  // forms.
  record.data().for_each([&](const std::string& raw, const Value& value) {
    std::string safe = raw;
    for (const auto& [r, s] : raw_to_safe)
      if (r == raw) safe = s;
    // The order of the forms decides the entry's key: the first one found in the text wins. For
    // "[Name] + source['Name']" that is [Name], and the source form is not tried any more.
    for (const std::string& ref : {"[" + raw + "]", "[" + safe + "]", "source[\"" + raw + "\"]", "source['" + raw + "']"}) {
      if (text.find(ref) != std::string::npos) {
        fields.as_map().set(Value(ref), value);
        // This leaves the lambda only, which ends the search for one field; the walk goes on with
        // the next.
        return;
      }
    }
  });
  if (!fields.as_map().empty()) out.as_map().set(Value("source_fields"), fields);
  Value found = Value::map();
  // A substring test without word boundaries, the same rule that finds "count" in "counter".
  // Variable names are read as strings, so each key of the map has to be one.
  for (const auto& [k, v] : vars)
    if (text.find(k.as_string()) != std::string::npos) found.as_map().set(k, v);
  if (!found.as_map().empty()) out.as_map().set(Value("variables"), found);
  return out;
}

TEST(ExpressionDebug, CachedBuilderAgreesWithPlainTests) {
  // x.y and x_y compete for the same safe name in T1, which is why the formulas below include both
  // [x_y] and [x_y_2]. T2 holds two of the same fields in the opposite order.
  auto t1 = string_table("T1", {"First Name", "Last", "x.y", "x_y"});
  auto t2 = string_table("T2", {"Last", "First Name"});
  // The layouts come in the order T1, T1, T2, T1, so a builder that keeps work from one layout has
  // to notice the change and then the change back.
  std::vector<RecordPtr> records = {
      make_record(t1, {{"First Name", Value("a")}, {"Last", Value("b")}, {"x.y", Value(1)}, {"x_y", Value(2)}}),
      make_record(t1, {{"Last", Value("c")}}),  // fields missing from the record
      make_record(t2, {{"Last", Value("d")}, {"First Name", Value("e")}}),
      make_record(t1, {{"x_y", Value(3)}, {"First Name", Value("f")}}),
  };
  // Both additions come after construction: "Extra" has no place in T1, while "Last" further down
  // is a T1 field that its record was built without.
  records[1]->data().set("Extra", Value("outside the layout"));
  records[3]->data().set("Last", Value("g"));
  // "Last" names a field as well as a variable, so "[First_Name] + [Last]" has to report it in
  // both groups.
  ValueMap vars{{Value("Last"), Value("v")}, {Value("n"), Value(1)}, {Value("zz"), Value(2)}};
  const std::vector<std::string> formulas = {
      "[First_Name] + [Last]", "source['x.y'] + [x_y]", "[x_y_2] + n", "source[\"Extra\"]", "[Extra] + zz", "42",
  };
  for (const auto& f : formulas) {
    // One builder serves all records of a formula. Building it inside the inner loop would leave
    // nothing cached between records, and the test would no longer cover reuse.
    ExpressionDebugBuilder builder(f);
    for (const auto& r : records) {
      EXPECT_EQ(test::dump(builder.build(*r, vars)), test::dump(plain_debug(f, *r, vars))) << f;
    }
  }
}

// ---- formula mapping -------------------------------------------------------------

std::shared_ptr<FormulaMapping> formula_mapping(const std::string& expression, const char* extra = "") {
  // The expression passes through dump so that its quotes are escaped for JSON. The extra text is
  // pasted as it stands before the closing brace, so it has to begin with a comma.
  return read_as<FormulaMapping>(std::string(R"({"type_name": "Formula", "target_field": "T", "expression": )") +
                                 test::dump(Value(expression)) + extra + "}");
}

// The procedure's 10 beats the record's own 1, giving 10 * 2 = 20, and the debug details show only
// the winning value. The source expression of a match mapping resolves the same clash the other
// way round.
TEST(FormulaMapping, ProcedureVariableWinsOverRecordVariable) {
  auto m = formula_mapping("rate * 2");
  auto table = string_table("S", {"id"});
  Chunk chunk;
  chunk.records = {make_record(table, {{"id", Value("1")}})};
  // The variable lists run parallel to the records, one inner list for each, whereas
  // procedure_variables is a single flat list shared by the whole chunk.
  chunk.variables = {{make_variable("rate", Value(1))}};
  chunk.procedure_variables = {make_variable("rate", Value(10))};
  const auto out = chunk.apply(*m, nullptr);
  ASSERT_EQ(out.size(), 1U);
  EXPECT_EQ(out[0]->value, Value(20));
  EXPECT_EQ(test::dump(out[0]->debug_details), R"({"expression": "rate * 2", "variables": {"rate": 10}})");
}

// The group's answers record by record: each mapping's value as JSON, or
// "!" and the message of a failed record.
std::vector<std::vector<std::string>> group_answers(const std::vector<std::shared_ptr<FormulaMapping>>& mappings,
                                                    Chunk& chunk) {
  // Records and lists are paired by position, so a chunk set up without lists gets an empty one
  // for each record.
  if (chunk.variables.empty()) chunk.variables.resize(chunk.records.size());
  ApplyContext context;
  // The context holds pointers to the chunk's lists and not copies, so the chunk has to outlive
  // the run.
  context.variables = &chunk.variables;
  context.procedure_variables = &chunk.procedure_variables;
  std::vector<const FormulaMapping*> group;
  // The group takes raw pointers; ownership stays with the caller's mappings, which have to live
  // as long as the group is in use.
  for (const auto& m : mappings) group.push_back(m.get());
  FormulaGroup run(group, chunk.records, context);
  run.run();
  std::vector<std::vector<std::string>> answers(chunk.records.size());
  // Results are turned round here: take(k) yields one mapping's responses in record order, while
  // the answers hold one row per record with a column per mapping. The run has to be finished
  // before anything is taken.
  for (std::size_t k = 0; k < mappings.size(); ++k) {
    const auto responses = run.take(k);
    for (std::size_t i = 0; i < responses.size(); ++i)
      answers[i].push_back(responses[i]->error ? "!" + responses[i]->message.value_or("")
                                               : test::dump(responses[i]->value));
  }
  return answers;
}

// Each name a formula reads is looked for where the last record had it;
// records whose lists differ there still read their own variables, with the
// same precedence as ever: the record's own mapping variables, then the
// procedure's, then the record's list (its last variable of a name); a
// field is read only as [name], and a text's placeholder prefers the
// variable to the field.
TEST(FormulaMapping, VariablesReadFromEachRecordsOwnList) {
  // The order of these formulas is the column order of each expected row below.
  const std::vector<std::shared_ptr<FormulaMapping>> mappings = {
      formula_mapping("rate * 2"), formula_mapping("[rate] + rate"), formula_mapping("bonus + rate"),
      formula_mapping("'r=<rate>'"), formula_mapping("rate")};
  auto table = string_table("S", {"id", "rate"});
  // A bare name that is no variable cannot be parsed, even though the record has a field called
  // rate. The message quotes the formula twice, so only that text differs between the failing
  // columns.
  const auto missing = [](const std::string& formula) {
    return "!Error processing formula mapping '" + formula + "' for 'T': Error evaluating expression '" + formula +
           "' - could not parse value 'rate'.";
  };
  struct Case {
    VariableList own;
    std::vector<std::string> expected;
  };
  // The field rate is 100 and the procedure's bonus 10, so an own rate of 3 gives 3 * 2 = 6, 100 +
  // 3 = 103, 10 + 3 = 13, "r=3" and 3. The position of rate moves between rows to defeat a
  // remembered index. Of two variables named rate the last counts, a null entry is passed over,
  // and an own bonus of 1 loses to the procedure's 10. Without any rate variable only the
  // placeholder falls back to the field's 100.
  const std::vector<Case> cases = {
      {{make_variable("rate", Value(1))}, {"2", "101", "11", "\"r=1\"", "1"}},
      {{make_variable("other", Value(5)), make_variable("rate", Value(3))}, {"6", "103", "13", "\"r=3\"", "3"}},
      {{make_variable("rate", Value(1))}, {"2", "101", "11", "\"r=1\"", "1"}},
      {{make_variable("rate", Value(4)), make_variable("rate", Value(7))}, {"14", "107", "17", "\"r=7\"", "7"}},
      {{nullptr, make_variable("rate", Value(8))}, {"16", "108", "18", "\"r=8\"", "8"}},
      {{make_variable("bonus", Value(1)), make_variable("rate", Value(2))}, {"4", "102", "12", "\"r=2\"", "2"}},
      {{}, {missing("rate * 2"), missing("[rate] + rate"), missing("bonus + rate"), "\"r=100\"", missing("rate")}},
      {{make_variable("rate", Value(6))}, {"12", "106", "16", "\"r=6\"", "6"}},
  };
  Chunk chunk;
  chunk.procedure_variables = {make_variable("bonus", Value(10))};
  for (const auto& c : cases) {
    chunk.records.push_back(make_record(table, {{"id", Value(1)}, {"rate", Value(100)}}));
    chunk.variables.push_back(c.own);
  }
  // A mapping variable the record carries itself is read first by a formula
  // that is the name alone; a name beside other terms is looked for among
  // the variables first.
  chunk.records.push_back(make_record(table, {{"id", Value(1)}, {"rate", Value(100)}}));
  chunk.records.back()->mapping_variables().set(Value("rate"), Value(50));
  chunk.variables.push_back({make_variable("rate", Value(1))});

  const auto answers = group_answers(mappings, chunk);
  ASSERT_EQ(answers.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(answers[i], cases[i].expected) << "record " << i;
  // Only the last column reads the record's mapping variable, 50. The other four formulas take the
  // 1 from the list, for example 100 + 1 = 101.
  EXPECT_EQ(answers.back(), (std::vector<std::string>{"2", "101", "11", "\"r=1\"", "50"}));
}

// One run's bindings serve only its own variables: a variable changed
// between chunks, or another step's list with the same name elsewhere, is
// read afresh. A formula that changes a value it was given changes its own
// copy: the next formula on the record sees the variable as it is.
TEST(FormulaMapping, VariableBindingsAreTheRunsOwn) {
  auto table = string_table("S", {"id"});
  const auto rate = formula_mapping("rate * 2");
  const auto other_step = formula_mapping("rate * 2");
  // Each call builds a new chunk and a new group, so a binding that outlived its run would show up
  // as a stale result in a later call.
  const auto run = [&](const std::shared_ptr<FormulaMapping>& m, VariableList procedure, VariableList own) {
    Chunk chunk;
    chunk.records = {make_record(table, {{"id", Value(1)}})};
    chunk.procedure_variables = std::move(procedure);
    chunk.variables = {std::move(own)};
    return group_answers({m}, chunk).at(0).at(0);
  };
  const VariablePtr procedure_rate = make_variable("rate", Value(2));
  EXPECT_EQ(run(rate, {make_variable("a", Value(1)), procedure_rate}, {}), "4");
  // The variable object is changed in place and passed again at the same position, so a value
  // remembered from the previous run would give 4 and not 6.
  procedure_rate->value = Value(3);
  EXPECT_EQ(run(rate, {make_variable("a", Value(1)), procedure_rate}, {}), "6");
  // The text is the same but the positions are swapped. Reading index 1, where rate stood before,
  // would find a = 3 and give 6, not 5 * 2 = 10.
  EXPECT_EQ(run(other_step, {make_variable("rate", Value(5)), make_variable("a", Value(3))}, {}), "10");
  EXPECT_EQ(run(rate, {}, {make_variable("x", Value(1)), make_variable("rate", Value(4))}), "8");
  EXPECT_EQ(run(rate, {}, {make_variable("rate", Value(6))}), "12");

  // The functions are installed for this one group run and removed again before the answers are
  // checked.
  formula::install_formula_functions();
  Chunk chunk;
  chunk.records = {make_record(table, {{"id", Value(1)}})};
  chunk.variables = {{make_variable("items", Value::list({Value(1)}))}};
  const auto answers = group_answers({formula_mapping("items.append(2)"), formula_mapping("items.copy()"),
                                      formula_mapping("source.pop('id')"), formula_mapping("source")},
                                     chunk);
  formula::remove_formula_functions();
  // append returns null and changes a copy, so the following copy() still sees [1]. In the same
  // way pop returns 1, yet the last formula finds id still in source.
  EXPECT_EQ(answers.at(0), (std::vector<std::string>{"null", "[1]", "1", R"({"id": 1})"}));
}

TEST(FormulaMapping, OneFailingRecordOfThree) {
  auto m = formula_mapping("10 / [x]");
  auto table = string_table("S", {"id", "x"});
  Chunk chunk;
  // 10 / 2 gives 5.0 and 10 / 5 gives 2.0, both floating-point values, while 10 / 0 fails for the
  // middle record alone.
  for (int x : {2, 0, 5}) chunk.records.push_back(make_record(table, {{"id", Value(x)}, {"x", Value(x)}}));
  RunLog log;
  const auto out = chunk.apply(*m, &log.log());
  ASSERT_EQ(out.size(), 3U);
  // The stop check runs once per record, the failing one included.
  EXPECT_EQ(chunk.stop_checks, 3);
  EXPECT_EQ(out[0]->value, Value(5.0));
  EXPECT_EQ(out[2]->value, Value(2.0));
  EXPECT_FALSE(out[0]->error);
  EXPECT_TRUE(out[1]->error);
  EXPECT_EQ(out[1]->message, "Error processing formula mapping '10 / [x]' for 'T': division by zero");
  // The debug details keep the field values read and the bare cause, whereas the response message
  // wraps that cause with the formula and the target field.
  EXPECT_EQ(test::dump(out[1]->debug_details),
            R"({"expression": "10 / [x]", "source_fields": {"[x]": 0}, "error": "division by zero"})");
  EXPECT_EQ(chunk.records[1]->record_report().status, RecordStatus::ERROR);
  // A successful record's status stays unset; the mapping does not mark it as succeeded.
  EXPECT_FALSE(chunk.records[0]->record_report().status.has_value());
  EXPECT_TRUE(log.lines().empty()) << "the formula kind writes nothing to the log";
}

// Records of one chunk need not share a layout: each read finds the field
// in its own record's layout, among its extra keys, or not at all.
TEST(FormulaMapping, FieldReadsFollowEachRecordsLayout) {
  auto m = formula_mapping("[b]");
  auto ab = string_table("AB", {"a", "b"});
  auto ba = string_table("BA", {"b", "a"});
  auto c = string_table("C", {"c"});
  Chunk chunk;
  // Two rounds bring each layout back after the others. Field b is at index 1 in AB, so reusing
  // that index for a BA record would return "ba-a".
  for (int round = 0; round < 2; ++round) {
    chunk.records.push_back(make_record(ab, {{"a", Value("ab-a")}, {"b", Value("ab-b")}}));
    chunk.records.push_back(make_record(ba, {{"b", Value("ba-b")}, {"a", Value("ba-a")}}));
    // Table C has no field b, so the value is held among the record's extra keys and still has to
    // be found.
    chunk.records.push_back(make_record(c, {{"c", Value("c-c")}, {"b", Value("extra-b")}}));
    chunk.records.push_back(make_record(ab, {{"a", Value("only-a")}}));
  }
  const auto out = chunk.apply(*m, nullptr);
  ASSERT_EQ(out.size(), 8U);
  // Each round adds four records, hence the step of four.
  for (std::size_t i = 0; i < out.size(); i += 4) {
    EXPECT_EQ(out[i]->value, Value("ab-b"));
    EXPECT_EQ(out[i + 1]->value, Value("ba-b"));
    EXPECT_EQ(out[i + 2]->value, Value("extra-b"));
    EXPECT_TRUE(out[i + 3]->value.is_none()) << "a field of the table left unset reads as None";
    EXPECT_FALSE(out[i + 3]->error);
  }
}

TEST(FormulaMapping, SetDefaultGivesTheUndecodedDefault) {
  // The division fails for any record, so the on_error setting decides the outcome. The default
  // stays the string "7" despite the integer target, and the failure leaves no status on the
  // record.
  auto m = formula_mapping("1 / 0",
                           R"(, "on_error": "Set default", "target_data_type": {"name": "integer"}, "default_value": "7")");
  auto table = string_table("S", {"id"});
  Chunk chunk;
  chunk.records = {make_record(table, {{"id", Value("1")}})};
  const auto out = chunk.apply(*m, nullptr);
  ASSERT_EQ(out.size(), 1U);
  EXPECT_EQ(out[0]->value, Value("7"));
  EXPECT_TRUE(out[0]->value.is_string());
  EXPECT_FALSE(chunk.records[0]->record_report().status.has_value());
}

TEST(FormulaMapping, StopChecksAndPairing) {
  auto m = formula_mapping("'x'");
  auto table = string_table("S", {"id"});
  Chunk empty;
  // Without records there is neither a response nor a stop check.
  EXPECT_TRUE(empty.apply(*m, nullptr).empty());
  EXPECT_EQ(empty.stop_checks, 0);

  // Fewer variable lists than records: only the paired records.
  Chunk shorter;
  for (int i = 0; i < 3; ++i) shorter.records.push_back(make_record(table, {{"id", Value(i)}}));
  // The third record has no list to pair with and gets no response at all, not an error.
  shorter.variables.resize(2);
  EXPECT_EQ(shorter.apply(*m, nullptr).size(), 2U);

  // A stop requested before the call: the first record is answered, then
  // the call ends with the cancellation.
  Chunk stopped;
  for (int i = 0; i < 3; ++i) stopped.records.push_back(make_record(table, {{"id", Value(i)}}));
  stopped.on_stop_check = [] { throw ExecutionCancelled(); };
  EXPECT_THROW((void)stopped.apply(*m, nullptr), ExecutionCancelled);
  // The exception ended the loop at its first check, so the remaining records were not reached.
  EXPECT_EQ(stopped.stop_checks, 1);
}

TEST(FormulaMapping, ResultIsNotConverted) {
  // The quoted literal yields text, and apply returns it as text; the integer target type does not
  // convert it.
  auto m = formula_mapping("'12'", R"(, "target_data_type": {"name": "integer"})");
  auto table = string_table("S", {"id"});
  Chunk chunk;
  chunk.records = {make_record(table, {{"id", Value("1")}})};
  EXPECT_EQ(chunk.apply(*m, nullptr)[0]->value, Value("12"));
}

TEST(FormulaMapping, VariablesAndFieldsUsed) {
  auto m = formula_mapping("count + 1");
  EXPECT_TRUE(m->variable_is_used("count"));
  EXPECT_TRUE(m->mapping_variable_is_used("count"));
  EXPECT_TRUE(m->temporary_variable_is_used("count"));
  auto counter = formula_mapping("counter + 1");
  // Usage is decided on whole names, stricter than the debug details, where "count" is found
  // inside "counter".
  EXPECT_FALSE(counter->variable_is_used("count"));
  auto special = formula_mapping("a.b * 2");
  EXPECT_TRUE(special->variable_is_used("a.b"));
  // The dot in a variable name is taken literally. Treated as a pattern character it would match
  // "axb" as well.
  EXPECT_FALSE(formula_mapping("axb * 2")->variable_is_used("a.b"));

  TestOwner owner;
  auto count = make_variable("count", Value(1));
  owner.variables = {count, make_variable("other", Value(2))};
  const VariableSet used = m->uses_variables(owner);
  ASSERT_EQ(used.size(), 1U);
  // The set hands back the owner's own variable pointer, so the comparison is by identity.
  EXPECT_EQ(used.items()[0], count);
  EXPECT_TRUE(counter->uses_variables(owner).empty());

  owner.table = string_table("S", {"Name", "Other"});
  EXPECT_EQ(formula_mapping("[Name] + 'x'")->uses_source_fields(owner), SourceFieldSet{"Name"});
}

TEST(FormulaMapping, ChangedExpressionSeenByAnalysisNotByApply) {
  auto m = formula_mapping("1 + 1");
  // Assigning the text does not touch what was prepared when the mapping was parsed. Analysis
  // reads the new text, while apply still computes 1 + 1 = 2; evaluating "count * 3" would fail
  // here, as no count variable is given.
  m->expression = "count * 3";
  EXPECT_TRUE(m->variable_is_used("count"));
  EXPECT_EQ(m->to_string(), "count * 3");
  auto table = string_table("S", {"id"});
  Chunk chunk;
  chunk.records = {make_record(table, {{"id", Value("1")}})};
  EXPECT_EQ(chunk.apply(*m, nullptr)[0]->value, Value(2));
}

}  // namespace
}  // namespace vx::projects
