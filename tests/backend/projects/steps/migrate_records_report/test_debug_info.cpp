// Per-record debug information: its JSON form, the order of mapping
// entries, printable values and the calculation steps of each mapping kind.
#include <gtest/gtest.h>

#include <filesystem>

#include "backend/core/utf8.hpp"
#include "backend/core/value_map.hpp"
#include "backend/projects/steps/field_mappings/formula.hpp"
#include "backend/projects/steps/field_mappings/id.hpp"
#include "backend/projects/steps/field_mappings/lookup.hpp"
#include "backend/projects/steps/field_mappings/match.hpp"
#include "backend/projects/steps/migrate_records_report/debug_fillers.hpp"
#include "backend/projects/steps/migrate_records_report/debug_info.hpp"
#include "backend/projects/steps/migrate_records_report/report_support.hpp"
#include "backend/projects/steps/migrate_records_report/debug_steps.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/projects/execution.hpp"
#include "support/temp_dir.hpp"

namespace vx::projects {
namespace {

namespace fs = std::filesystem;

// {"k1": v1, "k2": v2, ...}
Value map_of(std::initializer_list<std::pair<const char*, Value>> entries) {
  // Keys go in as text values in the order of the list, which is the order that the expected texts
  // below rely on, such as {'k': 'v', 'n': 2}.
  Value m = Value::map();
  for (const auto& [k, v] : entries) m.as_map().set(Value(k), v);
  return m;
}

// Keeps only the description of each step, so comparisons made through it cover wording and order
// and nothing else.
std::vector<std::string> texts(const std::vector<DebugStep>& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) out.push_back(s.description);
  return out;
}

TEST(RecordDebugInfo, CompactJsonFormAndRoundTrip) {
  RecordDebugInfo info;
  FieldMappingDebugEntry e;
  e.field_name = "Name";
  e.mapping_type = "Formula";
  e.group_index = 1;
  e.result_value = "'Zoë'";
  e.steps = {{"Expression: [First]"}, {"Resolved First = 'Zoë'"}};
  e.formula = "[First]";
  info.field_mappings.push_back(e);
  // The written form is compared with the fixture as one string, so key order, spacing and the way
  // the ë is written are all fixed by it. A new or renamed field needs the fixture changed as
  // well.
  const std::string golden = test::read_file(fs::path(VX_FIXTURES_DIR) / "migrate_records_report" / "debug_info.json");
  EXPECT_EQ(debug_info_to_json(info), golden);
  // The same text is read back, which shows that reading and writing agree on this form and not
  // only with each other.
  EXPECT_EQ(debug_info_from_json(golden), info);

  // Every record of the information, filled, reads back equal.
  RecordDebugInfo full = info;
  // relations_to_fill() gives the entry's lookup and correlation parts for writing; they are
  // absent until asked for, and relations() is then null. The values after the query are match
  // count 1, cache hit and cache size 12.
  full.field_mappings[0].relations_to_fill().lookup_debug = LookupDebugInfo{"Accounts", "lookup", DebugMap<Value>{{"Id", Value("7")}}, 1, true, 12};
  // Unlike the lookup above, this one has neither query parameters nor a cache size, so the round
  // trip also covers absent optional parts beside a zero count and a false flag.
  full.field_mappings[0].relations_to_fill().correlation_source_lookup = LookupDebugInfo{"src", "source_correlation", std::nullopt, 0, false, std::nullopt};
  full.field_mappings[0].relations_to_fill().parent_correlations = {ParentCorrelationDebugInfo{"Parents", "3", true, 5, 1}};
  // The key "code" has no value, which must come back as absent and not as an empty text or the
  // text "None".
  full.key_mapping = KeyMappingDebugEntry{{{"email", "a@x"}, {"code", std::nullopt}}, 2, "none", "2 matches found; action: Update",
                                          "7", std::vector<std::string>{"7", "9"}};
  full.attachments = {AttachmentDebugEntry{"a.pdf", 10, "application/pdf", "SKIPPED", "exists", "a.pdf"}};
  full.output_variables = {OutputVariableDebugEntry{"ids", "__id_dict__", "A1 -> 42"}};
  EXPECT_EQ(debug_info_from_json(debug_info_to_json(full)), full);

  // An empty value has every key.
  EXPECT_EQ(debug_info_to_json(RecordDebugInfo{}),
            "{\"field_mappings\":[],\"key_mapping\":null,\"attachments\":[],\"output_variables\":[]}");
  // Required fields are required; unknown keys are ignored.
  EXPECT_THROW((void)debug_info_from_json("{\"field_mappings\":[{\"field_name\":\"x\",\"mapping_type\":\"Simple\"}]}"),
               ValueError);
  // A value of the wrong kind is refused with the same error as a missing field: here a text where
  // the match count takes a number.
  EXPECT_THROW((void)debug_info_from_json("{\"key_mapping\":{\"match_count\":\"many\"}}"), ValueError);
  // Parts left out at the top level are no error either: with none of the four keys present the
  // result equals a default-built value.
  EXPECT_EQ(debug_info_from_json("{\"more\":1}"), RecordDebugInfo{});
}

// Order matters to readers of the report: group index first, then field name without regard to
// case, then the order of collection. The last rule needs a stable sort.
TEST(RecordDebugInfo, EntriesOrderedByGroupThenNameIgnoringCase) {
  auto entry = [](std::int64_t group, const char* name, const char* type) {
    FieldMappingDebugEntry e;
    e.group_index = group;
    e.field_name = name;
    e.mapping_type = type;
    return e;
  };
  // Collected as the groups give them: fields Beta then alpha, the variable zeta first.
  std::vector<FieldMappingDebugEntry> entries = {entry(1, "Beta", "Simple"), entry(1, "alpha", "Formula"),
                                                 entry(0, "zeta", "None"), entry(1, "ALPHA", "Simple")};
  // By plain byte order ALPHA and Beta would both come before alpha. Ignoring case, alpha and
  // ALPHA are equal and precede Beta, and alpha stays ahead of ALPHA because it was collected
  // first.
  sort_field_mapping_entries(entries);
  std::vector<std::string> order;
  // Group, name and type are joined into one text, such as 1alpha/Formula, so a failure shows the
  // whole order at once.
  for (const auto& e : entries) order.push_back(std::to_string(e.group_index) + e.field_name + "/" + e.mapping_type);
  // Equal keys keep their collected order.
  EXPECT_EQ(order, (std::vector<std::string>{"0zeta/None", "1alpha/Formula", "1ALPHA/Simple", "1Beta/Simple"}));
}

TEST(RecordDebugInfo, CapturedOnlyAtDebugLevel) {
  // Without an execution there is no log level to ask, and nothing is captured.
  EXPECT_FALSE(captures_debug_info(nullptr));
  for (const LogLevel level : {LogLevel::DEBUG, LogLevel::INFO, LogLevel::WARNING, LogLevel::ERROR}) {
    auto settings = std::make_shared<ExecutionSettings>();
    settings->log_level = level;
    // The level comes from the execution's settings; no project or procedure is needed for the
    // question.
    auto run = Execution::create({.settings = settings});
    // Equality with the comparison checks both directions: true for DEBUG and false for the three
    // other levels. The level's name is added to a failure, since the loop runs four times.
    EXPECT_EQ(captures_debug_info(run.get()), level == LogLevel::DEBUG) << log_level_name(level);
  }
}

// Values are written in the manner of Python's repr: None and True as words, text in quotes with
// escapes, lists and maps with their elements in the same form.
TEST(DebugSteps, LogValue) {
  // The two lengths sit on either side of the limit of 200 characters, which counts the quotes:
  // 198 letters and 2 quotes make exactly 200, 199 letters make 201.
  const std::string a198(198, 'a');
  const std::string a199(199, 'a');
  struct Case {
    Value value;
    std::string text;
  };
  // Text goes in single quotes unless it holds a single quote itself, as "it's" does. A line break
  // and a backslash are escaped, so a value stays on one line of the report.
  const std::vector<Case> cases = {
      {Value("ABC"), "'ABC'"},
      {Value(), "None"},
      {Value(5), "5"},
      {Value(true), "True"},
      {Value("it's"), "\"it's\""},
      {Value("a\nb\\"), "'a\\nb\\\\'"},
      {Value(a198), "'" + a198 + "'"},                // 200 characters: whole
      {Value(a199), "'" + a199 + "..."},               // 201: cut to 200, then "..."
      {Value::list({Value("x"), Value(1), Value()}), "['x', 1, None]"},
      {map_of({{"k", Value("v")}, {"n", Value(2)}}), "{'k': 'v', 'n': 2}"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_value(c.value), c.text) << c.text;
  // The cut keeps the opening quote and the 199 letters, 200 characters in all, and the three dots
  // come on top. The closing quote is lost.
  EXPECT_EQ(log_value(Value(a199)).size(), 203u);

  // A large value: the same cut as its whole repr would give.
  const std::string big = "it's " + std::string(100000, 'z') + "\n";
  // The opening double quote and "it's " take 6 characters, which leaves room for 194 of the
  // letters. The apostrophe decides the kind of quote for the whole text, and the line break at
  // the end lies beyond the cut.
  EXPECT_EQ(log_value(Value(big)), "\"it's " + std::string(194, 'z') + "...");
  std::vector<Value> many;
  // Each element begins with a letter of two bytes in UTF-8, so a limit counted in bytes would cut
  // at another place than one counted in characters.
  for (int i = 0; i < 100000; ++i) many.push_back(Value("é" + std::to_string(i)));
  const std::string listed = log_value(Value::list(many));
  EXPECT_TRUE(listed.starts_with("['é0', 'é1', 'é2'"));
  EXPECT_TRUE(listed.ends_with("..."));
  // The limit is in code points, 200 and then three dots. size() would give more than 203 here
  // because of the accented letters, while for the plain letters above both counts agree.
  EXPECT_EQ(utf8::count_code_points(listed.data(), listed.data() + listed.size()), 203u);
}

TEST(DebugSteps, StepsOfEachKind) {
  // Five keys more than the 20 that are shown, so the step has to shorten the list.
  std::vector<Value> keys25;
  for (int i = 1; i <= 25; ++i) keys25.push_back(Value("a" + std::to_string(i)));
  std::string shown20;
  // Builds 'a1', 'a2' and so on up to 'a20'; the separator goes before each key but the first, so
  // none is left at the end.
  for (int i = 1; i <= 20; ++i) shown20 += (i > 1 ? ", 'a" : "'a") + std::to_string(i) + "'";
  struct Case {
    const char* name;
    Value details;
    std::vector<std::string> steps;
  };
  // One key of the details decides the kind of steps, and the rest add lines to it. Beside a
  // source field an action is not shown, beside a lookup it becomes "Action: ...", and alone it
  // stands without the prefix. An absent cache flag reads as a miss for a lookup, but a
  // correlation gets no cache line without its cache size. Of match keys 20 are shown and the
  // remainder is the total less 20: 25 gives 5 more, and a match_count of 30 gives 10 more even
  // with one key listed.
  const std::vector<Case> cases = {
      {"none", Value(), {}},
      {"empty", Value::map(), {}},
      {"source field", map_of({{"source_field", Value("Name")}, {"action", Value("x")}}), {"Read source field [Name]"}},
      {"mapping variable", map_of({{"variable", Value("v")}}), {"Read mapping variable 'v'"}},
      {"procedure variable", map_of({{"procedure_variable", Value("p")}}), {"Read procedure variable 'p'"}},
      {"json path", map_of({{"json_path", Value("$.a")}}), {"Evaluate JSON path: $.a"}},
      {"constant", map_of({{"constant", Value("ABC")}}), {"Use constant value: 'ABC'"}},
      {"lookup with cache hit",
       map_of({{"lookup", Value("Accounts")}, {"lookup_field", Value("")}, {"cached", Value(true)},
               {"cache_size", Value(12345)}, {"match_count", Value(1)}}),
       {"Lookup 'Accounts'", "Cache: hit (cache size: 12,345)", "Found 1 match"}},
      {"lookup miss with query",
       map_of({{"lookup", Value("Accounts")}, {"lookup_field", Value("Name")},
               {"query_params", map_of({{"Id", Value("7")}, {"n", Value(3)}})}, {"match_count", Value(0)},
               {"action", Value("no match: set none")}}),
       {"Lookup 'Accounts', field 'Name'", "Query: {Id = '7', n = 3}", "Cache: miss", "Found 0 matches",
        "Action: no match: set none"}},
      {"lookup with empty query", map_of({{"lookup", Value("L")}, {"query_params", Value::map()}}),
       {"Lookup 'L'", "Query: {}", "Cache: miss"}},
      {"correlation",
       map_of({{"correlation", Value("Accounts")},
               {"expression", Value("[AccountId]")},
               {"source_fields", map_of({{"AccountId", Value(7)}})},
               {"variables", map_of({{"v", Value("x")}})},
               {"source_value", Value(7)},
               {"source_lookup", map_of({{"lookup_name", Value("src")}, {"match_count", Value(1)},
                                         {"cache_hit", Value(false)}, {"cache_size", Value(1000)}})},
               {"parent_correlations",
                Value::list({map_of({{"correlation_name", Value("Parents")}, {"cache_hit", Value(false)},
                                     {"match_count", Value(2)}}),
                             map_of({{"correlation_name", Value("Top")}, {"parent_source_id", Value("P1")},
                                     {"cache_hit", Value(true)}, {"cache_size", Value(2500)},
                                     {"match_count", Value(1)}})})},
               {"target_lookup", map_of({{"lookup_name", Value("tgt")}, {"match_count", Value(3)},
                                         {"cache_hit", Value(true)}})},
               {"cached", Value(false)},
               {"correlation_cache_size", Value(1234567)},
               {"match_count", Value(1)},
               {"action", Value("matched")},
               {"error", Value("none really")}}),
       {"Correlation 'Accounts'", "Source expression: [AccountId]", "Resolved AccountId = 7", "Resolved v = 'x'",
        "Source ID: 7", "Source lookup 'src': 1 match, cache size: 1,000",
        "Parent correlation 'Parents': cache miss, 2 matches",
        "Parent correlation 'Top': source ID = 'P1', cache hit, cache size: 2,500, 1 match",
        "Target lookup 'tgt': 3 matches, cache hit", "Correlation cache: miss (size: 1,234,567)",
        "Found 1 target match", "Action: matched", "Error: none really"}},
      {"correlation, little known", map_of({{"correlation", Value("C")}, {"source_lookup", Value::map()}, {"cached", Value(true)}}),
       {"Correlation 'C'"}},
      {"match with 25 keys",
       map_of({{"expression", Value("[Code]")}, {"source_value", Value("a3")}, {"match_keys", Value::list(keys25)},
               {"action", Value("matched")}}),
       {"Expression: [Code]", "Match value: 'a3'", "Available matches (25): " + shown20 + ", ... (5 more)",
        "Action: matched"}},
      {"match without keys", map_of({{"expression", Value("[Code]")}, {"match_keys", Value::list({})}}),
       {"Expression: [Code]", "Available matches: none"}},
      {"match count over the keys", map_of({{"expression", Value("e")}, {"match_keys", Value::list({Value(1)})},
                                            {"match_count", Value(30)}}),
       {"Expression: e", "Available matches (30): 1, ... (10 more)"}},
      {"formula with error", map_of({{"expression", Value("1/0")}, {"error", Value("division by zero")}}),
       {"Expression: 1/0", "Error: division by zero"}},
      {"action only", map_of({{"action", Value("no match: ignore")}}), {"no match: ignore"}},
      {"no deciding key", map_of({{"cached", Value(true)}}), {}},
  };
  for (const auto& c : cases) {
    // Puts the case's name on a failure inside this pass of the loop, since the step texts alone
    // do not tell which case failed.
    SCOPED_TRACE(c.name);
    // The mapping type passed is "Simple" for lookups, correlations and formulas too, so the
    // expected steps can come only from the details.
    EXPECT_EQ(texts(build_debug_steps(c.details, "Simple")), c.steps);
  }
}

// An entry is put together from two sources: the details give the steps and what was found at run
// time, the mapping gives the configured formula, lookup field or source expression. Either may be
// missing.
TEST(DebugSteps, EntryFromMappingAndDetails) {
  // A mapping variable without mapping, value none, no details.
  const auto bare = build_field_mapping_entry(0, "v", "None", Value(), Value(), nullptr);
  EXPECT_EQ(bare.mapping_type, "None");
  // A none value leaves the result absent, although none inside a list or a query is written as
  // the text None.
  EXPECT_FALSE(bare.result_value.has_value());
  EXPECT_TRUE(bare.steps.empty());

  // An ignored field: the text in quotes.
  FormulaMapping formula;
  formula.target_field = "Name";
  formula.expression = "[First] + ' ' + [Last]";
  const auto ignored = build_field_mapping_entry(2, "Name", "Formula", Value("(ignored)"),
                                                 map_of({{"expression", Value(formula.expression)}}), &formula);
  // The result passes through the same quoting as other text values, so the marker for an ignored
  // field looks like any text result; the number 42 further down stays without quotes.
  EXPECT_EQ(ignored.result_value, std::optional<std::string>("'(ignored)'"));
  // The formula is the expression exactly as configured, without the prefix that the step text
  // has.
  EXPECT_EQ(ignored.formula, std::optional<std::string>(formula.expression));
  EXPECT_EQ(ignored.group_index, 2);
  EXPECT_EQ(texts(ignored.steps), std::vector<std::string>{"Expression: [First] + ' ' + [Last]"});
  FormulaMapping empty_formula;
  // An empty expression counts as no formula, so the report has an absent value and not an empty
  // text.
  EXPECT_FALSE(build_field_mapping_entry(0, "x", "Formula", Value(1), Value(), &empty_formula).formula.has_value());

  MatchMapping match;
  // A match mapping has no formula of its own; its source expression is reported in that place.
  match.source_expression.expression_string = "[Code]";
  EXPECT_EQ(build_field_mapping_entry(0, "x", "Match", Value(1), Value(), &match).formula,
            std::optional<std::string>("[Code]"));

  // A lookup mapping whose step is not there: its field all the same, no name.
  LookupMapping lookup;
  // The field is known from the mapping alone, while the configured name is not available here.
  // The name in the details still reaches the debug part, where "Contacts" is expected.
  lookup.lookup_field = "Email";
  const auto looked = build_field_mapping_entry(
      1, "Email", "Lookup", Value("a@x"),
      map_of({{"lookup", Value("Contacts")}, {"query_params", map_of({{"Id", Value(7)}, {"Flag", Value()}})},
              {"cached", Value(true)}, {"cache_size", Value(3)}, {"match_count", Value(1)}}),
      &lookup);
  // Stops the test here when the parts are absent, because the checks that follow dereference the
  // pointer.
  ASSERT_NE(looked.relations(), nullptr);
  EXPECT_FALSE(looked.relations()->lookup_name.has_value());
  EXPECT_EQ(looked.relations()->lookup_field, std::optional<std::string>("Email"));
  ASSERT_TRUE(looked.relations()->lookup_debug.has_value());
  EXPECT_EQ(looked.relations()->lookup_debug->lookup_name, "Contacts");
  EXPECT_EQ(looked.relations()->lookup_debug->lookup_type, "lookup");
  // Query values are kept as plain text: the number 7 becomes "7" and none becomes "None". An
  // absent value would look different from a parameter that was none.
  EXPECT_EQ(looked.relations()->lookup_debug->query_params, (DebugMap<Value>{{"Id", Value("7")}, {"Flag", Value("None")}}));
  EXPECT_TRUE(looked.relations()->lookup_debug->cache_hit);
  EXPECT_EQ(looked.relations()->lookup_debug->cache_size, std::optional<std::int64_t>(3));
  EXPECT_EQ(looked.relations()->lookup_debug->match_count, 1);
  // An empty query gives a step but no parameters.
  const auto empty_query =
      build_field_mapping_entry(1, "Email", "Lookup", Value(), map_of({{"lookup", Value("L")}, {"query_params", Value::map()}}), nullptr);
  // No mapping was passed, so the lookup key in the details is enough to bring the parts into
  // being.
  ASSERT_NE(empty_query.relations(), nullptr);
  // The step still says "Query: {}", so an empty query can be told from no query only by the
  // steps.
  EXPECT_FALSE(empty_query.relations()->lookup_debug->query_params.has_value());
  EXPECT_EQ(texts(empty_query.steps), (std::vector<std::string>{"Lookup 'L'", "Query: {}", "Cache: miss"}));

  // An ID mapping outside a step: its expression, no correlation name; the
  // correlation's lookups and parents from the details.
  IDMapping id;
  // The mapping supplies just the source expression; the lookups and parents checked below come
  // from the details.
  id.source_expression.expression_string = "[AccountId]";
  const auto correlated = build_field_mapping_entry(
      1, "AccountId", "ID", Value(42),
      map_of({{"correlation", Value("Accounts")},
              {"source_lookup", map_of({{"lookup_name", Value("src")}, {"query_params", map_of({{"k", Value(1)}})},
                                        {"match_count", Value(1)}, {"cache_hit", Value(true)}})},
              {"target_lookup", map_of({{"lookup_name", Value("tgt")}})},
              {"parent_correlations", Value::list({map_of({{"correlation_name", Value("P")},
                                                           {"parent_source_id", Value(5)},
                                                           {"cache_size", Value(9)}}),
                                                   map_of({{"parent_source_id", Value()}})})}}),
      &id);
  ASSERT_NE(correlated.relations(), nullptr);
  EXPECT_EQ(correlated.relations()->correlation_source_expression, std::optional<std::string>("[AccountId]"));
  EXPECT_FALSE(correlated.relations()->correlation_name.has_value());
  EXPECT_EQ(correlated.result_value, std::optional<std::string>("42"));
  ASSERT_TRUE(correlated.relations()->correlation_source_lookup.has_value());
  // The type text is set by the role of the lookup and not taken from the details, which hold
  // none. The cache size was not given and stays absent, not zero.
  EXPECT_EQ(*correlated.relations()->correlation_source_lookup,
            (LookupDebugInfo{"src", "source_correlation", DebugMap<Value>{{"k", Value("1")}}, 1, true, std::nullopt}));
  // With only a name given, the count falls back to 0 and the cache flag to false, while query and
  // cache size stay absent.
  EXPECT_EQ(*correlated.relations()->correlation_target_lookup,
            (LookupDebugInfo{"tgt", "target_correlation", std::nullopt, 0, false, std::nullopt}));
  // A parent without a name is kept as well, so the list has as many entries as the details, in
  // the same order.
  ASSERT_EQ(correlated.relations()->parent_correlations.size(), 2u);
  // The source ID 5 was a number and is held as text; the cache size stays a number.
  EXPECT_EQ(correlated.relations()->parent_correlations[0], (ParentCorrelationDebugInfo{"P", "5", false, 9, 0}));
  // A source ID of none is absent here, unlike a query parameter of none, which becomes the text
  // "None". The missing name becomes an empty text.
  EXPECT_EQ(correlated.relations()->parent_correlations[1], (ParentCorrelationDebugInfo{"", std::nullopt, false, std::nullopt, 0}));
  // The details have no "lookup" key, so the part for a plain lookup stays empty although the
  // correlation's own lookups are filled.
  EXPECT_FALSE(correlated.relations()->lookup_debug.has_value());
}

// A chunk's records hold an entry for each mapping while the chunk is
// processed: an entry of a mapping that reads a field or computes a value
// carries no empty lookup or correlation parts, and is written all the same
// with every key.
TEST(RecordDebugInfo, AnEntryOfAPlainMappingCarriesNoLookupParts) {
  const auto plain = build_field_mapping_entry(0, "a", "Simple", Value("abcdefgh"),
                                               map_of({{"source_field", Value("a")}}), nullptr);
  // Null here means that no lookup or correlation parts were made at all, not that they exist and
  // are empty.
  EXPECT_EQ(plain.relations(), nullptr);
  // Bounds the memory that an entry takes by itself, since one is held for each mapping of each
  // record in a chunk. Moving the lookup parts back into the entry as direct members could break
  // this bound.
  EXPECT_LE(sizeof(FieldMappingDebugEntry), 256u);
  RecordDebugInfo info;
  info.field_mappings.push_back(plain);
  const std::string written = debug_info_to_json(info);
  // Readers of the JSON find the same keys whichever kind of mapping wrote the entry: single parts
  // as null and the parent list as empty.
  for (const char* key : {"\"lookup_name\":null", "\"lookup_field\":null", "\"correlation_name\":null",
                          "\"correlation_source_expression\":null", "\"lookup_debug\":null",
                          "\"correlation_source_lookup\":null", "\"correlation_target_lookup\":null",
                          "\"parent_correlations\":[]"}) {
    EXPECT_NE(written.find(key), std::string::npos) << key << " in " << written;
  }
  const RecordDebugInfo read = debug_info_from_json(written);
  ASSERT_EQ(read.field_mappings.size(), 1u);
  // Reading nulls and an empty list must not create the parts, or entries that were read would
  // take more memory than those that were written.
  EXPECT_EQ(read.field_mappings[0].relations(), nullptr);
  EXPECT_EQ(read, info);
}

TEST(RecordDebugInfo, FillersPutTheirPartsOnTheReports) {
  test::Tables t;
  auto src = t.source_record(Value("A1"));
  auto tgt = t.target_of(src, Value(42));
  // target_of sets only the key, so the name is added here. It differs from the source's "n",
  // which lets the cases below tell which record a value came from.
  tgt->data().set("Name", Value("Ann"));
  tgt->context().set(Value("batch"), Value(7));

  // The build's entries replace whatever the source's slot held, sorted.
  src->record_report().debug_info = std::make_shared<RecordDebugInfo>();
  // A marker from an earlier build: it must be gone after the next call, which shows that the
  // whole information is replaced and not only the field mappings.
  src->record_report().debug_info->key_mapping = KeyMappingDebugEntry{};
  set_field_mapping_debug_info(*src, {build_field_mapping_entry(1, "Beta", "Simple", Value(1), Value(), nullptr),
                                      build_field_mapping_entry(1, "alpha", "Simple", Value(2), Value(), nullptr),
                                      build_field_mapping_entry(0, "zeta", "None", Value(3), Value(), nullptr)});
  const auto& fm = src->record_report().debug_info->field_mappings;
  ASSERT_EQ(fm.size(), 3u);
  // Group 0 puts zeta first, then alpha comes before Beta in group 1 without regard to case,
  // although Beta was passed first.
  EXPECT_EQ(fm[0].field_name + fm[1].field_name + fm[2].field_name, "zetaalphaBeta");
  EXPECT_FALSE(src->record_report().debug_info->key_mapping.has_value());
  // An empty list also replaces the old entries and leaves an information object without entries,
  // not a null pointer.
  set_field_mapping_debug_info(*src, {});
  EXPECT_TRUE(src->record_report().debug_info->field_mappings.empty());

  struct Case {
    const char* calculation;
    std::optional<std::string> contribution;
  };
  // In the dictionary forms the left side is read from the source and the right side from the
  // target, as in "n -> Ann". A missing field reads as None, but a form without the angle brackets
  // or with one field gives nothing. Other names are looked up on the target: "batch" is in its
  // context, and "Name" gives "Ann" and not "n".
  const std::vector<Case> cases = {
      {"__source_ids__", "A1"},
      {"__target_ids__", "42"},
      {"__id_dict__", "A1 -> 42"},
      {"__custom_dict__<Name>__<Name>", "n -> Ann"},
      {"__custom_dict__<Id>__<Missing>", "A1 -> None"},
      {"__custom_dict__Id__Name", std::nullopt},
      {"__custom_dict__<Id>", std::nullopt},
      {"batch", "7"},
      {"Name", "Ann"},
      {"Elsewhere", std::nullopt},
  };
  for (const auto& c : cases) {
    // The two names at the end are the key fields of source and target, in that order. They are
    // needed for the IDs: "Id" leads to A1 and "TId" to 42.
    EXPECT_EQ(output_variable_contribution(c.calculation, *src, *tgt, std::string("Id"), std::string("TId")), c.contribution)
        << c.calculation;
  }
  // A missing key field reads as None.
  EXPECT_EQ(output_variable_contribution("__id_dict__", *src, *tgt, std::nullopt, std::string("TId")),
            std::optional<std::string>("None -> 42"));

  // Entries only for variables with a contribution; none at all leaves the slot.
  add_output_variable_debug_entries(*src, *tgt, {{"nothing", "Elsewhere"}}, std::string("Id"), std::string("TId"));
  // The target had no information before, and a call that yields no entry must not create an empty
  // one.
  EXPECT_FALSE(tgt->record_report().debug_info);
  add_output_variable_debug_entries(*src, *tgt, {{"ids", "__id_dict__"}, {"nothing", "Elsewhere"}}, std::string("Id"),
                                    std::string("TId"));
  ASSERT_TRUE(tgt->record_report().debug_info);
  // The entry holds the variable's name, its calculation and the contribution. "nothing" was in
  // the same call and is left out without affecting "ids".
  EXPECT_EQ(tgt->record_report().debug_info->output_variables,
            (std::vector<OutputVariableDebugEntry>{{"ids", "__id_dict__", "A1 -> 42"}}));
  RecordDebugInfo& same = debug_info_slot(tgt->record_report());
  // Addresses are compared, not contents: an existing information object is handed out again, so
  // parts added by different fillers gather in one place. A fresh object here would drop the
  // output variables just added.
  EXPECT_EQ(&same, tgt->record_report().debug_info.get());
}

}  // namespace
}  // namespace vx::projects
