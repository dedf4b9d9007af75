/*
 * Checks the mapping that evaluates a source expression, encodes the result as a text key and
 * looks it up among configured pairs. A hit yields the pair's value, converted to the target type
 * where that works; a miss follows the no-match action, and a failing expression follows the
 * separate on-error setting. Most tests parse a mapping from JSON, run it over a Chunk and inspect
 * the responses, along with the record reports and log lines written on the way. The lookup table,
 * key encoding and no-match handling are also called directly.
 */
#include <gtest/gtest.h>

#include "backend/core/pytext.hpp"
#include "backend/projects/steps/field_mappings/match.hpp"
#include "backend/projects/steps/field_mappings/mapping_fixtures.hpp"

namespace vx::projects {
namespace {

using test::Chunk;
using test::make_record;
using test::make_variable;
using test::read_as;
using test::RunLog;
using test::string_table;

// Only the expression is escaped, through dump. The matches text has to be a complete JSON array,
// and the extra text has to start with a comma because it is pasted in before the closing brace.
std::shared_ptr<MatchMapping> match_mapping(const std::string& expression, const std::string& matches,
                                            const std::string& extra = "") {
  return read_as<MatchMapping>(R"({"type_name": "Match", "target_field": "T", "source_expression": {"expression_string": )" +
                               test::dump(Value(expression)) + R"(}, "matches": )" + matches + extra + "}");
}

// The value each source value is translated to (None: no match under SET_NONE).
std::vector<Value> translate(const MatchMapping& m, const std::vector<Value>& sources) {
  // Column v carries the source value and id just numbers the records. Since only values are
  // returned, a None may stand for a miss or for a matched null.
  auto table = string_table("S", {"id", "v"});
  Chunk chunk;
  for (std::size_t i = 0; i < sources.size(); ++i)
    chunk.records.push_back(make_record(table, {{"id", Value(static_cast<int>(i))}, {"v", sources[i]}}));
  std::vector<Value> out;
  for (const auto& r : chunk.apply(m, nullptr)) out.push_back(r->value);
  return out;
}

TEST(MatchMapping, KeysMatchByCanonicalText) {
  // The key 1 is encoded as "1", which both the integer and the text reach. The decimal 1.0 keeps
  // its fraction in the text and misses, and so does " 1", as spaces are not trimmed.
  auto ints = match_mapping("[v]", R"([{"key": 1, "value": "one"}])");
  EXPECT_EQ(translate(*ints, {Value(1), Value("1"), Value(Decimal::parse("1.0")), Value(" 1")}),
            (std::vector<Value>{Value("one"), Value("one"), Value(), Value()}));

  // Booleans are encoded with a capital letter, so the text "True" hits and "true" does not.
  auto bools = match_mapping("[v]", R"([{"key": true, "value": "yes"}])");
  EXPECT_EQ(translate(*bools, {Value(true), Value("True"), Value("true")}),
            (std::vector<Value>{Value("yes"), Value("yes"), Value()}));

  // Null is encoded as the empty string, which makes None and "" the same key.
  auto nulls = match_mapping("[v]", R"([{"key": null, "value": "empty"}])");
  EXPECT_EQ(translate(*nulls, {Value(), Value(""), Value("x")}),
            (std::vector<Value>{Value("empty"), Value("empty"), Value()}));

  auto cased = match_mapping("[v]", R"([{"key": "Abc", "value": 1}])");
  EXPECT_EQ(translate(*cased, {Value("Abc"), Value("abc"), Value("Abc ")}),
            (std::vector<Value>{Value(1), Value(), Value()}));
}

TEST(MatchMapping, DuplicateKeysAndTheLookupTable) {
  // The text "1" and the number 1 encode to the same key. The later pair replaces the value, so B
  // wins, but the key keeps its first position in the table.
  auto m = match_mapping("[v]", R"([{"key": "1", "value": "A"}, {"key": "x", "value": "X"}, {"key": 1, "value": "B"}])");
  const MatchTable table = m->match_dict();
  EXPECT_EQ(table.keys, (std::vector<std::string>{"1", "x"}));
  EXPECT_EQ(translate(*m, {Value("1")}), std::vector<Value>{Value("B")});
  EXPECT_EQ(MatchMapping::encode_match_key(Value(-7)), "-7");
  EXPECT_EQ(MatchMapping::encode_match_key(Value(false)), "False");
  EXPECT_EQ(MatchMapping::encode_match_key(Value()), "");

  // Both pairs collapse into one key, so the message below reports one available match: it counts
  // distinct keys, not configured pairs.
  auto one = match_mapping("[v]", R"([{"key": "1", "value": "A"}, {"key": 1, "value": "B"}])",
                           R"(, "no_match_action": "Skip this record")");
  auto table_s = string_table("S", {"id", "v"});
  Chunk chunk;
  chunk.records = {make_record(table_s, {{"id", Value(4)}, {"v", Value("2")}})};
  const auto out = chunk.apply(*one, nullptr);
  EXPECT_EQ(out[0]->message,
            "No match found for match mapping on field 'T' for source record 'Record(table='S', pk='4')'. Failed to "
            "match value: '2'. Available matches (1): '1'.");
}

TEST(MatchMapping, MatchedValueIsConvertedAndDescribed) {
  // "5" becomes the integer 5, "abc" cannot be converted and is passed on as text without an
  // error, and null stays None.
  auto m = match_mapping("[v]", R"([{"key": "a", "value": "5"}, {"key": "b", "value": "abc"}, {"key": "c", "value": null}])",
                         R"(, "target_data_type": {"name": "integer"})");
  auto table = string_table("S", {"id", "v"});
  Chunk chunk;
  for (const char* v : {"a", "b", "c"}) chunk.records.push_back(make_record(table, {{"id", Value(v)}, {"v", Value(v)}}));
  const auto out = chunk.apply(*m, nullptr);
  EXPECT_EQ(out[0]->value, Value(5));
  EXPECT_TRUE(out[0]->value.is_int());
  EXPECT_EQ(out[1]->value, Value("abc"));
  EXPECT_TRUE(out[2]->value.is_none());
  // The action text quotes the pair's value before conversion, '5', although the response already
  // holds the integer.
  EXPECT_EQ(test::dump(out[0]->debug_details),
            R"({"expression": "[v]", "source_fields": {"[v]": "a"}, "source_value": "a", "action": "matched 'a' -> '5'"})");
  EXPECT_EQ(out[2]->debug_details.as_map().at(Value("action")), Value("matched 'c' -> 'None'"));
  EXPECT_EQ(chunk.stop_checks, 3);
}

TEST(MatchMapping, RecordVariableWinsOverProcedureVariable) {
  auto m = match_mapping("code", R"([{"key": "r", "value": "record"}, {"key": "p", "value": "procedure"}])");
  auto table = string_table("S", {"id"});
  Chunk chunk;
  chunk.records = {make_record(table, {{"id", Value("1")}})};
  // The record's "r" beats the procedure's "p" here, the reverse of the order a formula mapping
  // uses. Sharing one lookup order between the two kinds would break one of these tests.
  chunk.variables = {{make_variable("code", Value("r"))}};
  chunk.procedure_variables = {make_variable("code", Value("p"))};
  EXPECT_EQ(chunk.apply(*m, nullptr)[0]->value, Value("record"));
}

// Builds pairs with keys k1 to kn, and an empty array for n = 0. The values are all the same
// because only the keys appear in the message.
std::string keys_json(int n) {
  std::string out = "[";
  for (int i = 1; i <= n; ++i) out += (i > 1 ? ", " : "") + std::string(R"({"key": "k)") + std::to_string(i) + R"(", "value": 1})";
  return out + "]";
}

TEST(MatchMapping, CandidatesInTheNoMatchMessage) {
  auto table = string_table("S", {"id", "v"});
  auto record = make_record(table, {{"id", Value(1)}, {"v", Value("zz")}});
  struct Case {
    std::string matches;
    std::string tail;
  };
  // Up to ten keys are listed; with eleven the text names ten and ends in "(1 more)". Keys are
  // quoted in Python's style: double quotes around a key with an apostrophe, control characters
  // escaped, and the accented letter left as it is.
  const std::vector<Case> cases = {
      {"[]", " No matches were configured."},
      {keys_json(10), " Available matches (10): 'k1', 'k2', 'k3', 'k4', 'k5', 'k6', 'k7', 'k8', 'k9', 'k10'."},
      {keys_json(11),
       " Available matches (11): 'k1', 'k2', 'k3', 'k4', 'k5', 'k6', 'k7', 'k8', 'k9', 'k10', ... (1 more)."},
      {R"([{"key": "it's", "value": 1}, {"key": "tab\there", "value": 1}, {"key": "é\u0001", "value": 1}])",
       " Available matches (3): \"it's\", 'tab\\there', 'é\\x01'."},
  };
  for (const auto& c : cases) {
    auto m = match_mapping("[v]", c.matches);
    EXPECT_EQ(m->no_match_message(*record, "zz", m->match_dict().keys),
              "No match found for match mapping on field 'T' for source record 'Record(table='S', pk='1')'. Failed to "
              "match value: 'zz'." + c.tail);
  }
  // Without pairs every record is a no-match with empty candidate details.
  auto none = match_mapping("[v]", "[]");
  Chunk chunk;
  // The None source is encoded as "", and with no pairs configured even that key cannot be found.
  chunk.records = {make_record(table, {{"id", Value(2)}, {"v", Value()}})};
  const auto out = chunk.apply(*none, nullptr);
  // The raw string needs its own delimiter, since the expected text contains a closing parenthesis
  // followed by a quote, which would end a plain one early.
  EXPECT_EQ(test::dump(out[0]->debug_details),
            R"j({"expression": "[v]", "source_fields": {"[v]": null}, "source_value": "", "match_keys": [], "match_count": 0, "action": "no match: set none (source: '')"})j");
}

TEST(MatchMapping, EachNoMatchAction) {
  // Each row names one setting and everything it should leave behind: the log line, the report
  // status, the debug action, the value and the response flags.
  struct Case {
    const char* label;
    std::string log_line;
    std::optional<RecordStatus> status;
    std::string action;
    Value value;
    bool ignore, skip, error, message;
  };
  const std::string message =
      "No match found for match mapping on field 'T' for source record 'Record(table='S', pk='1')'. Failed to match "
      "value: '42'. Available matches (1): 'a'.";
  // The source 42 never equals the only key "a", so each row reaches its action. The default "7"
  // arrives as the integer 7, unlike in a formula mapping, and the source value is passed on as
  // the integer 42, not as the text used for the lookup.
  const std::vector<Case> cases = {
      {"Set null value", "DEBUG Applying no match action - setting 'T' to None.", std::nullopt,
       "no match: set none (source: '42')", Value(), false, false, false, false},
      {"Set default", "DEBUG Applying no match action - setting 'T' to default value.", std::nullopt,
       "no match: set default (7)", Value(7), false, false, false, false},
      {"Don't assign any value", "DEBUG Applying no match action - ignoring 'T'.", std::nullopt,
       "no match: ignore (source: '42')", Value(), true, false, false, false},
      {"Skip this record", "DEBUG Applying no match action - skipping the record.", RecordStatus::SKIPPED,
       "no match: skip record (source: '42')", Value(), false, true, false, true},
      {"Use source value", "DEBUG Applying no match action - using source value for 'T'.", std::nullopt,
       "no match: use source ('42')", Value(42), false, false, false, false},
      {"Skip this record and log an error", "ERROR " + message, RecordStatus::ERROR, "no match: error (source: '42')",
       Value(), false, false, true, true},
  };
  auto table = string_table("S", {"id", "v"});
  for (const auto& c : cases) {
    auto m = match_mapping("[v]", R"([{"key": "a", "value": 1}])",
                           std::string(R"(, "target_data_type": {"name": "integer"}, "default_value": "7", "no_match_action": )") +
                               test::dump(Value(c.label)));
    RunLog log;
    Chunk chunk;
    chunk.records = {make_record(table, {{"id", Value(1)}, {"v", Value(42)}})};
    const auto out = chunk.apply(*m, &log.log());
    ASSERT_EQ(out.size(), 1U);
    const auto& r = *out[0];
    // Comparing the full list also proves that the action writes exactly one line.
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.log_line}) << c.label;
    EXPECT_EQ(chunk.records[0]->record_report().status, c.status) << c.label;
    EXPECT_EQ(r.debug_details.as_map().at(Value("action")), Value(c.action)) << c.label;
    EXPECT_EQ(r.value, c.value) << c.label;
    // The kind is compared separately so that a result of the wrong kind is caught even if it
    // should compare equal.
    EXPECT_EQ(r.value.kind(), c.value.kind()) << c.label;
    EXPECT_EQ(r.ignore, c.ignore) << c.label;
    EXPECT_EQ(r.skip, c.skip) << c.label;
    EXPECT_EQ(r.error, c.error) << c.label;
    // Only the skipping and the error action put the message into the response; the others leave
    // it unset.
    EXPECT_EQ(r.message, c.message ? std::optional<std::string>(message) : std::nullopt) << c.label;
    // The same text is filed by outcome: among the report's messages for a skipped record, among
    // its errors for a failed one.
    if (c.status == RecordStatus::SKIPPED) {
      EXPECT_EQ(chunk.records[0]->record_report().messages, std::vector<std::string>{message});
    }
    if (c.status == RecordStatus::ERROR) {
      EXPECT_EQ(chunk.records[0]->record_report().errors, std::vector<std::string>{message});
    }
  }
  // Without a debug map no "action" entry is written.
  auto m = match_mapping("[v]", "[]");
  auto record = make_record(table, {{"id", Value(1)}, {"v", Value(42)}});
  // With a null debug map the response's details stay None; no map is created just to hold the
  // action.
  EXPECT_TRUE(m->handle_no_match(*record, nullptr, "42")->debug_details.is_none());
}

TEST(MatchMapping, FailingSourceExpressionFollowsOnError) {
  // The first record divides by zero and is skipped through on_error. The second computes 1 / 1 =
  // 1.0, whose text "1.0" is the configured key; a key of "1" would miss.
  auto m = match_mapping("1 / [v]", R"([{"key": "1.0", "value": "one"}])", R"(, "on_error": "Skip this record")");
  auto table = string_table("S", {"id", "v"});
  Chunk chunk;
  chunk.records = {make_record(table, {{"id", Value(1)}, {"v", Value(0)}}),
                   make_record(table, {{"id", Value(2)}, {"v", Value(1)}})};
  const auto out = chunk.apply(*m, nullptr);
  ASSERT_EQ(out.size(), 2U);
  EXPECT_TRUE(out[0]->skip);
  EXPECT_EQ(out[0]->message, "Error evaluating source expression: division by zero");
  EXPECT_EQ(chunk.records[0]->record_report().status, RecordStatus::SKIPPED);
  EXPECT_EQ(chunk.records[0]->record_report().messages,
            std::vector<std::string>{"Error evaluating source expression: division by zero"});
  // The details end with the error. There is no source_value or action entry, since the lookup was
  // not reached.
  EXPECT_EQ(test::dump(out[0]->debug_details),
            R"({"expression": "1 / [v]", "source_fields": {"[v]": 0}, "error": "division by zero"})");
  EXPECT_EQ(out[1]->value, Value("one"));
}

TEST(MatchMapping, UsesAndTextForm) {
  // The word "suffix" is also a pair's value and "a" is a pair's key, to show that neither counts
  // as a use.
  auto m = match_mapping("[Code] + suffix", R"([{"key": "a", "value": "suffix"}])");
  EXPECT_TRUE(m->mapping_variable_is_used("suffix"));
  EXPECT_FALSE(m->mapping_variable_is_used("suf"));
  test::TestOwner owner;
  owner.variables = {make_variable("suffix", Value("x")), make_variable("a", Value("y"))};
  owner.table = string_table("S", {"Code", "Other"});
  // Only suffix is counted. The variable a matches a pair's key but does not occur as a name in
  // the expression.
  EXPECT_EQ(m->uses_variables(owner).size(), 1U);
  EXPECT_EQ(m->uses_source_fields(owner), SourceFieldSet{"Code"});
  EXPECT_EQ(m->to_string(), "[Code] + suffix");
  // A pair's key or value of another kind is refused.
  EXPECT_THROW((void)match_mapping("1", R"([{"key": 1.5, "value": 1}])"), model::ModelValidationError);
}

}  // namespace
}  // namespace vx::projects
