// The write side of an endpoint test: sample records built into records of
// a throw-away table and prepared as a run prepares a write (into the JSON
// REST server), the scheme summary with its row-by-row evaluation, and the
// per-field trace with its exclusions.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/api/endpoint_response/http_response.hpp"
#include "backend/adaptors/api/endpoints/extract_request.hpp"
#include "backend/adaptors/api/endpoints/request_options.hpp"
#include "backend/adaptors/api/field_format_scheme.hpp"
#include "backend/adaptors/api/test_endpoint/field_trace.hpp"
#include "backend/adaptors/api/test_endpoint/sample_records.hpp"
#include "backend/adaptors/api/test_endpoint/scheme_debug.hpp"
#include "backend/adaptors/api/test_endpoint/variables.hpp"
#include "backend/core/errors.hpp"
#include "backend/data_model/record.hpp"
#include "endpoint_test_fixture.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

using namespace adaptors::api;
using namespace adaptors::api::test_endpoint;

// The record's data as JSON text, in its key order.
std::string data_of(const Record& record) {
  // Goes through a ValueMap because json::dump takes a Value. The keys are set in the order
  // for_each hands them out, so the text shows the record's own order.
  auto map = std::make_shared<ValueMap>();
  record.data().for_each([&](std::string_view k, const Value& v) { map->set(Value(std::string(k)), v); });
  return json::dump(Value(map));
}

// Gives one "name:Type" text per field, sorted so that comparisons do not depend on the order in
// which the table iterates its fields.
std::vector<std::string> kinds_of(const Table& table) {
  std::vector<std::string> out;
  for (const auto& [name, field] : table.fields) out.push_back(name + ":" + std::string(field->type_name()));
  std::sort(out.begin(), out.end());
  return out;
}

// One variable with a value and one with an empty text. The write test expects both at the front
// of the prepared list, in this order.
std::vector<projects::VariablePtr> given_variables() {
  return {make_variable("tenant", "string", Value("acme")), make_variable("extract_query", "string", Value(""))};
}

// Each triple is label, condition, format. The rows keep the given order, on which the walk to the
// first match depends. Endpoints hold the scheme by pointer, so a caller must keep the returned
// object in a local that outlives its use.
FieldFormatScheme scheme_of(const std::vector<std::array<std::string, 3>>& rows) {
  FieldFormatScheme scheme;
  scheme.id = "ffs";
  scheme.name = "Scheme";
  for (const auto& [label, condition, format] : rows) {
    FieldFormatRow row;
    row.label = label;
    row.condition = FieldFormatFormula(condition);
    row.format = FieldFormatFormula(format);
    scheme.rows.push_back(std::move(row));
  }
  return scheme;
}

// Adds nothing to the base fixture; it gives these tests a suite name of their own.
class EndpointTestWrites : public EndpointTestSteps {};

TEST_F(EndpointTestWrites, SampleTableWithoutSelectedMetadataIsAllTextKeyedById) {
  // The test requires no service, so the address only has to fill the connection.
  auto connection = connect("http://127.0.0.1:1");
  // "members" is the inside of a JSON object, handed as text to request(). "keys" has one entry
  // per sample, in sample order.
  struct Case {
    std::string members;
    std::string name;
    std::vector<std::string> keys;  // primary-key values, as JSON
  };
  // In the first case one sample has the id "7" and the other has none, hence the keys "7" and
  // null. In the last case the id is the number 3 and comes back as 3, not "3": the field is a
  // text field, but the sample's value is not turned into text.
  const std::vector<Case> cases = {
      // No table: "test_table", text fields, key "id".
      {R"("sample_records": [{"id": "7", "x": 1}, {"x": 2}])", "test_table", {R"("7")", "null"}},
      {R"("table_name": "", "sample_records": [{"x": 1}])", "test_table", {"null"}},
      // A table the connection has not loaded: its name, still text fields.
      {R"("table_name": "orders", "sample_records": [{"id": 3, "x": 1}])", "orders", {"3"}},
  };
  for (const auto& c : cases) {
    const auto req = request(c.members);
    // With no key name passed in, the table falls back to "id".
    const auto table = build_sample_table(req, std::nullopt, *connection);
    EXPECT_EQ(table->name, c.name) << c.members;
    EXPECT_EQ(table->primary_key_field_name, "id") << c.members;
    for (const auto& [name, field] : table->fields) EXPECT_EQ(field->type_name(), "String") << name;
    const auto records = build_sample_records(req, table);
    // Fatal, because the loop below indexes both lists by the same position.
    ASSERT_EQ(records.size(), c.keys.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(json::dump(records[i]->primary_key_value()), c.keys[i]) << c.members;
    }
  }
}

TEST_F(EndpointTestWrites, SampleTableTakesTheLoadedTablesDefinitionsAndKey) {
  auto connection = connect("http://127.0.0.1:1");
  // "tickets" has a key that is not called "id" and a field, "count", that no sample uses. "bare"
  // is loaded but defines no fields, the one case where a loaded table has nothing to lend.
  load_tables(*connection,
              {table("tickets",
                     R"({"number": {"type_name": "String"}, "title": {"type_name": "String"},
                         "state": {"type_name": "Choice", "values": ["o", "c"], "labels": ["Open", "Closed"]},
                         "count": {"type_name": "Integer"}})",
                     "number"),
               table("bare", "{}", "id")});

  auto req = request(R"("table_name": "tickets", "sample_records": [{"number": "A-7", "title": "t", "state": "o", "extra": 1}])");
  // The key name is looked up in the loaded table, not in the samples, so it can name a field that
  // no sample carries.
  auto pk = resolve_primary_key_field_name(*connection, req.table_name);
  auto sample = build_sample_table(req, pk, *connection);
  EXPECT_EQ(sample->primary_key_field_name, "number");
  // The real kinds where the table has the field, fields it has but no
  // sample uses left out, text for the rest.
  EXPECT_EQ(kinds_of(*sample), (std::vector<std::string>{"extra:String", "number:String", "state:Choice", "title:String"}));
  // The key value is now taken from "number", as no "id" exists in this table.
  EXPECT_EQ(build_sample_records(req, sample).front()->primary_key_value(), Value("A-7"));

  // No sample holds the key: the key name stays, no such field, no values.
  req = request(R"("table_name": "tickets", "sample_records": [{"title": "t"}, {}])");
  // Reuses the key name resolved above with samples that lack it. A table may thus name a key that
  // is not among its fields, and callers have to expect that.
  sample = build_sample_table(req, pk, *connection);
  EXPECT_EQ(sample->primary_key_field_name, "number");
  EXPECT_FALSE(sample->fields.contains("number"));
  // The second sample is empty and still becomes a record, with no key value either.
  for (const auto& r : build_sample_records(req, sample)) EXPECT_TRUE(r->primary_key_value().is_none());

  // A loaded table without fields gives text fields.
  req = request(R"("table_name": "bare", "sample_records": [{"count": 1}])");
  // Had the "Integer" of the tickets table leaked in, "count" would not be text here.
  EXPECT_EQ(kinds_of(*build_sample_table(req, "id", *connection)), std::vector<std::string>{"count:String"});
}

// The fields of a sample table are the union over the samples, and each record is filled up to
// that union with nulls.
TEST_F(EndpointTestWrites, SampleRecordsCarryEveryFieldAfterTheirOwnKeys) {
  auto connection = connect("http://127.0.0.1:1");
  const auto req = request(R"("sample_records": [{"a": 1}, {"b": 2}, {}])");
  const auto records = build_sample_records(req, build_sample_table(req, std::nullopt, *connection));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(data_of(*records[0]), R"({"a": 1, "b": null})");
  // The order differs from the first record: "b" is this sample's own key and comes first, then
  // the missing "a" is added as null.
  EXPECT_EQ(data_of(*records[1]), R"({"b": 2, "a": null})");
  // With no keys of its own the record lists the fields in the order the samples first used them.
  EXPECT_EQ(data_of(*records[2]), R"({"a": null, "b": null})");
}

// Prepares a request first and sends it second, as two separate calls, so the formatted payload
// can be checked apart from what goes over the wire.
TEST_F(EndpointTestWrites, SampleRecordsArePreparedAndSentAsARunWouldSendThem) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", server);
  auto connection = connect(server + "/");
  // A named local, so that it lives until the end of the test and spans each request below.
  APIConnection::Entry entry(*connection);
  const auto req = request(
      R"("sample_records": [{"title": "first", "n": 1}, {"title": "second", "n": 2}, {"title": "third", "n": 3}])");
  const auto variables = given_variables();

  // Written where no test reads: json-server keeps a list body as one
  // record without an id, which no one can delete and every read of the
  // table would meet.
  // Insert formats the first sample only, and sends it as the body.
  auto insert = writer<InsertEndpoint>("scratch");
  // Without this flag the payload would still be formatted but would not become the body, as the
  // update endpoint further down shows.
  insert->send_record_in_data = true;
  PreparedRequest prepared = prepare_record_request(*insert, *connection, req, variables);
  EXPECT_EQ(json::dump(prepared.formatted), R"({"title": "first", "n": 1})");
  // The prepared list may be longer than the given one, but it has to start with the given
  // variables in their order.
  ASSERT_GE(prepared.variables.size(), variables.size());
  for (std::size_t i = 0; i < variables.size(); ++i) EXPECT_EQ(prepared.variables[i], variables[i]);
  EXPECT_EQ(variables.size(), 2u);
  RequestOptions options;
  // The options point into "prepared", so that object must stay alive until the request has been
  // sent.
  options.endpoint_info = &prepared.endpoint_info;
  options.variables = prepared.variables;
  auto sent = insert->send_http_request(*connection, options);
  // json-server answers 201 when it has created a record.
  EXPECT_EQ(sent->status_code, 201);
  EXPECT_EQ(sent->json_obj.as_map().find("title")->as_string(), "first");

  // Insert Multiple formats every sample, in order, as one list body.
  auto multiple = writer<InsertMultipleEndpoint>("scratch");
  multiple->send_record_list_in_data = true;
  prepared = prepare_record_request(*multiple, *connection, req, variables);
  EXPECT_EQ(json::dump(prepared.formatted),
            R"([{"title": "first", "n": 1}, {"title": "second", "n": 2}, {"title": "third", "n": 3}])");
  // "prepared" has been assigned anew, so the options are set again; otherwise the variables could
  // still be those of the first insert.
  options.endpoint_info = &prepared.endpoint_info;
  options.variables = prepared.variables;
  sent = multiple->send_http_request(*connection, options);
  // Compares what was sent with what was formatted, so nothing may change between preparing and
  // sending.
  EXPECT_EQ(json::dump(sent->request_body), json::dump(prepared.formatted));

  // Not sent in the data: the parts stay the endpoint's own, the payload is
  // still there to show.
  auto quiet = writer<UpdateEndpoint>();
  // No send flag is set here, and the endpoint's own parts must come back unchanged.
  prepared = prepare_record_request(*quiet, *connection, req, variables);
  EXPECT_EQ(json::dump(prepared.endpoint_info.to_json()), json::dump(quiet->endpoint_info.to_json()));
  EXPECT_EQ(json::dump(prepared.formatted), R"({"title": "first", "n": 1})");
  // An update of many records formats a list even when nothing is sent in the data. The temporary
  // writer lives until the end of this full expression, long enough for the call.
  EXPECT_TRUE(prepare_record_request(*writer<UpdateMultipleEndpoint>(), *connection, req, variables).formatted.is_list());
}

// Preparing a write reports a bad endpoint by throwing, whereas the scheme summary further down
// copes with the same missing format set.
TEST_F(EndpointTestWrites, PreparationFailuresReachTheCaller) {
  auto connection = connect("http://127.0.0.1:1");
  auto insert = writer<InsertEndpoint>();
  insert->data_format_set = nullptr;
  // A try block and not EXPECT_THROW, because the message itself is checked.
  try {
    (void)prepare_record_request(*insert, *connection, request(R"("sample_records": [{"a": 1}])"), {});
    // Reached only if nothing was thrown; without it the test would pass silently in that case.
    ADD_FAILURE() << "prepared";
  } catch (const ValueError& e) {
    // The message names both the kind of endpoint and its name, "writer", which the fixture's
    // helper gives it.
    EXPECT_STREQ(e.what(), "Invalid endpoint - no data format set has been specified for the insert endpoint 'writer'.");
  }
}

// The two halves set "not applicable" apart from "applicable but with nothing configured": the
// first carries a reason and no options, the second the options and no reason.
TEST_F(EndpointTestWrites, SchemeDebugIsForWriteEndpointsOnly) {
  auto connection = connect("http://127.0.0.1:1");
  ExtractEndpoint extract;
  const auto debug = build_scheme_debug(extract, *connection, request(R"("sample_records": [{"a": 1}])"));
  EXPECT_FALSE(debug.applicable);
  EXPECT_EQ(debug.reason,
            "Endpoint type 'Extract' does not run records through a data format set or field format scheme. Schemes "
            "only apply to Insert, Update, Insert Multiple, and Update Multiple endpoints.");
  EXPECT_TRUE(debug.data_format_set.is_none() && debug.field_format_scheme.is_none());
  // For the text options this asks whether they are present at all, not what they hold.
  EXPECT_FALSE(debug.record_format_method || debug.unmapped_field_action || debug.remove_null_fields);
  EXPECT_TRUE(debug.exclude_fields.empty() && debug.records.empty());

  // Without a data format set or scheme the rest is still reported.
  auto insert = writer<InsertEndpoint>();
  insert->data_format_set = nullptr;
  insert->exclude_fields = {"secret", "internal"};
  // A request without samples leaves the trace empty, while the options come from the endpoint and
  // are still reported.
  const auto write = build_scheme_debug(*insert, *connection, request());
  EXPECT_TRUE(write.applicable);
  EXPECT_FALSE(write.reason);
  EXPECT_TRUE(write.data_format_set.is_none() && write.field_format_scheme.is_none());
  EXPECT_EQ(write.record_format_method, "Field-Value Dictionary");
  EXPECT_EQ(write.unmapped_field_action, "Omit from data payload (recommended)");
  EXPECT_EQ(write.remove_null_fields, false);
  // The exclude list keeps the endpoint's order and is not sorted.
  EXPECT_EQ(write.exclude_fields, (std::vector<std::string>{"secret", "internal"}));
  EXPECT_TRUE(write.records.empty());
}

// Compares whole JSON texts, so the names, their order and the way an empty format is shown are
// all fixed here. A new option in a summary has to be added to the expected text.
TEST_F(EndpointTestWrites, SummariesNameEveryOptionAndFormat) {
  DataFormatSet set;
  set.id = "dfs";
  set.name = "Set";
  // Three settings are changed and the rest left at their defaults, so the expected text also pins
  // those defaults. An empty time or list format is shown as null.
  set.null_format = NullFormatOption::EmptyString;
  set.time_format.format_string = "";
  set.list_format.format_formula.expression_string = "";
  EXPECT_EQ(json::dump(summarise_data_format_set(&set)),
            R"({"id": "dfs", "name": "Set", "null_format": "EmptyString", "boolean_format": "Literal", )"
            R"("string_format": "InDoubleQuotes", "numeric_format": "Literal", "datetime_format": "%Y-%m-%d %H:%M:%S", )"
            R"("date_format": "%Y-%m-%d", "time_format": null, "duration_format": "seconds", "list_format": null, )"
            R"("currency_format": "currency_code + ' ' + amount"})");
  // A null pointer means that no set is configured and gives none, not an empty object.
  EXPECT_TRUE(summarise_data_format_set(nullptr).is_none());

  // An empty condition is not shown as null or "" but through the formula's own representation, as
  // the second row of the expected text shows. An empty label stays "".
  const FieldFormatScheme scheme = scheme_of({{"", "type_name == 'Integer'", "str(value)"}, {"all", "", "value"}});
  EXPECT_EQ(json::dump(summarise_field_format_scheme(&scheme)),
            R"({"id": "ffs", "name": "Scheme", "rows": [{"label": "", "condition": "type_name == 'Integer'", )"
            R"j("format": "str(value)"}, {"label": "all", "condition": "expression_string='' validation_issues=[]", )j"
            R"("format": "value"}]})");
  // A scheme without rows reports an empty list, which differs from having no scheme at all.
  const FieldFormatScheme empty = scheme_of({});
  EXPECT_EQ(json::dump(summarise_field_format_scheme(&empty)), R"({"id": "ffs", "name": "Scheme", "rows": []})");
  EXPECT_TRUE(evaluate_field_format_rows(empty, "f", {}, {}, Value(5)).evaluations.empty());
}

TEST_F(EndpointTestWrites, RowsAreWalkedToTheFirstMatchWithEveryOutcomeRecorded) {
  // Conditions get the field's name and type. Formats get the same entries plus "value", so the
  // second map starts as a copy of the first.
  const ValueMap condition{{Value("name"), Value("total")}, {Value("type_name"), Value("Integer")}};
  ValueMap format = condition;
  format.set(Value("value"), Value(41));
  // "rows" goes to scheme_of unchanged, and "rows_seen" must have one entry per row, including
  // those skipped after a match.
  struct Case {
    std::string what;
    std::vector<std::array<std::string, 3>> rows;
    std::string final_value;
    // Per row: condition_result, condition_error?, matched, format_result, format_error?, skipped
    std::vector<std::string> rows_seen;
  };
  // Puts one evaluation on one line, so that a whole outcome is compared at once. An absent
  // condition result prints as null: a row that matched with 41 + 1 reads "true matched 42", a row
  // never tried "null null skipped".
  auto seen = [](const vx::api::schemas::FieldFormatRowEvaluation& e) {
    return json::dump(e.condition_result ? Value(*e.condition_result) : Value()) + (e.condition_error ? " cond-error" : "") +
           (e.matched ? " matched" : "") + " " + json::dump(e.format_result) + (e.format_error ? " fmt-error" : "") +
           (e.skipped_after_match ? " skipped" : "");
  };
  // A condition need not give a boolean: the name "total" and 'text' count as true, 0 and '' as
  // false. A failing condition counts as no match and the walk goes on, so value * 2 gives 82. A
  // failing format still counts as the match: 41 + 'x' fails, the value stays 41 and the later row
  // is skipped.
  const std::vector<Case> cases = {
      {"the second of three holds",
       {{"no", "type_name == 'Date'", "'d'"}, {"ints", "type_name == 'Integer'", "value + 1"}, {"", "True", "0"}},
       "42",
       {"false null", "true matched 42", "null null skipped"}},
      {"a failing condition goes on",
       {{"", "undefined_name > 1", "1"}, {"", "name", "value * 2"}},
       "82",
       {"null cond-error null", "true matched 82"}},
      {"a failing format keeps the value and ends the walk",
       {{"", "0", "1"}, {"", "'text'", "value + 'x'"}, {"", "True", "7"}},
       "41",
       {"false null", "true matched null fmt-error", "null null skipped"}},
      {"no row holds", {{"", "''", "1"}}, "41", {"false null"}},
  };
  for (const auto& c : cases) {
    const FieldFormatScheme scheme = scheme_of(c.rows);
    // The last argument is the value to fall back on when no row holds or the matching format
    // fails, which is why two cases end at 41.
    const RowWalk walk = evaluate_field_format_rows(scheme, "total", condition, format, Value(41));
    EXPECT_EQ(json::dump(walk.final_value), c.final_value) << c.what;
    ASSERT_EQ(walk.evaluations.size(), c.rows_seen.size()) << c.what;
    for (std::size_t i = 0; i < c.rows_seen.size(); ++i) {
      EXPECT_EQ(seen(walk.evaluations[i]), c.rows_seen[i]) << c.what << " row " << i;
      EXPECT_EQ(walk.evaluations[i].row_index, static_cast<std::int64_t>(i));
      // An empty label is reported as absent and not as an empty text.
      EXPECT_EQ(walk.evaluations[i].row_label, c.rows[i][0].empty() ? std::nullopt : std::optional(c.rows[i][0]));
    }
  }
  // These come from the second and third cases. The index in the message counts from zero, like
  // row_index.
  EXPECT_TRUE(app_logged("FFS row 0 condition failed on 'total': "));
  EXPECT_TRUE(app_logged("FFS row 1 format failed on 'total': "));

  // A decimal result is shown as its representation, handed on as itself.
  const FieldFormatScheme decimals = scheme_of({{"", "True", "value"}});
  // The format value is now a decimal while the fallback is the integer 1, so a decimal result can
  // only come from the row.
  format.set(Value("value"), Value(Decimal::parse("1.50")));
  const RowWalk walk = evaluate_field_format_rows(decimals, "price", condition, format, Value(1));
  EXPECT_TRUE(walk.final_value.is_decimal());
  EXPECT_EQ(walk.evaluations[0].format_result, Value("Decimal('1.50')"));
}

// A value passes the data format set first and the field format scheme second; the exclusion is
// decided on the outcome.
TEST_F(EndpointTestWrites, EachFieldIsTracedThroughBothStagesAndItsExclusion) {
  auto connection = connect("http://127.0.0.1:1");
  // "id" and "due" are declared, so they bring their types. "gone" and "note" are unknown to the
  // table and count as text. The context of "due" is what a scheme formula reads as api_object.
  load_tables(*connection, {table("orders", R"({"id": {"type_name": "Integer"}, "due": {"type_name": "Date",
                                  "context": {"api_object": {"format": "DD/MM"}}}})", "id")});
  // Works on a copy, so that the set named "plain", which other tests use, stays as it is.
  DataFormatSet quoted = plain;
  quoted.string_format = StringFormatOption::InSingleQuotes;
  auto insert = writer<InsertEndpoint>();
  insert->data_format_set = &quoted;
  // Must outlive the endpoint's use of it, because only its address is stored below.
  const FieldFormatScheme scheme =
      scheme_of({{"dates", "type_name == 'Date'", "api_object['format']"}, {"blank", "name == 'gone'", "None"}});
  insert->field_format_scheme = &scheme;
  insert->remove_null_fields = true;
  insert->exclude_fields = {"id"};

  // The samples use four different fields between them, so each record has four steps, also the
  // second one that gives just "note".
  const auto req = request(
      R"("table_name": "orders", "sample_records": [{"id": 5, "due": "2024-05-06", "gone": "x", "note": "hi"}, {"note": "only"}])");
  const auto debug = build_scheme_debug(*insert, *connection, req);
  ASSERT_EQ(debug.records.size(), 2u);
  EXPECT_EQ(debug.records[1].record_index, 1);
  const auto& steps = debug.records[0].field_transformations;
  ASSERT_EQ(steps.size(), 4u);
  // Prints name, type, the value at its three stages, the matched row as index:label and the
  // exclusion reason. The reason is dereferenced only when the step is marked as excluded.
  auto line = [](const vx::api::schemas::FieldTransformationStep& s) {
    return s.field_name + " " + s.field_type.value_or("-") + " " + json::dump(s.original_value) + " " +
           json::dump(s.data_formatted_value) + " " + json::dump(s.field_formatted_value) + " " +
           (s.matched_row_index ? std::to_string(*s.matched_row_index) + ":" + s.matched_row_label.value_or("-") : "-") +
           " " + (s.excluded ? *s.exclusion_reason : "kept");
  };
  // The connection's declared type where it has the field; the exclude list
  // before the null rule; a value the scheme turns into null is dropped.
  EXPECT_EQ(line(steps[0]), "id Integer 5 5 5 - Field is in the endpoint's 'exclude fields' list.");
  // The text is first wrapped in single quotes by the format set, then replaced as a whole by the
  // scheme, which reads "DD/MM" from the field's context. The quotes are gone because the row's
  // formula does not use the value.
  EXPECT_EQ(line(steps[1]), R"(due Date "2024-05-06" "'2024-05-06'" "DD/MM" 0:dates kept)");
  // The null rule looks at the final value: "x" was not null when it came in, but the scheme made
  // it null.
  EXPECT_EQ(line(steps[2]), R"(gone String "x" "'x'" null 1:blank Value is null and 'remove null fields' is enabled.)");
  EXPECT_EQ(line(steps[3]), R"(note String "hi" "'hi'" "'hi'" - kept)");
  // The variables kept for display leave out the value itself. A missing label or description is
  // present as null.
  EXPECT_EQ(json::dump(steps[1].scheme_variables),
            R"({"name": "due", "label": null, "description": null, "type_name": "Date", "api_object": {"format": "DD/MM"}})");
  EXPECT_EQ(steps[1].row_evaluations.size(), 2u);
  // Row 1 is marked as skipped because "dates" already matched; it was not found false.
  EXPECT_TRUE(steps[1].row_evaluations[1].skipped_after_match);
  // The second sample lists its own key first, the others null after it.
  const auto& second = debug.records[1].field_transformations;
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[0].field_name, "note");
  // The row's condition asks for the name alone, so it matches although the field came in as null.
  EXPECT_EQ(line(second[3]), "gone String null null null 1:blank Value is null and 'remove null fields' is enabled.");
  // A field that the connection does not know gets an empty map here, not null. The lookup is
  // tested before it is dereferenced, so a missing entry would fail the comparison and not the
  // program.
  EXPECT_EQ(json::dump(second[3].scheme_variables.as_map().find("api_object") ? *second[3].scheme_variables.as_map().find("api_object") : Value()), "{}");
}

// The trace never gives up on a field: with nothing configured the value goes through untouched,
// and a failing format leaves it as it was.
TEST_F(EndpointTestWrites, TraceWithoutSchemesPassesValuesAndCatchesFormattingErrors) {
  auto connection = connect("http://127.0.0.1:1");
  auto insert = writer<InsertEndpoint>();
  insert->data_format_set = nullptr;
  const auto req = request(R"("sample_records": [{"a": 1, "b": null}])");
  auto debug = build_scheme_debug(*insert, *connection, req);
  ASSERT_EQ(debug.records.size(), 1u);
  // Covers the number and the null alike. With neither a format set nor a scheme the three stages
  // must be equal.
  for (const auto& s : debug.records[0].field_transformations) {
    EXPECT_EQ(s.data_formatted_value, s.original_value);
    EXPECT_EQ(s.field_formatted_value, s.data_formatted_value);
    EXPECT_TRUE(s.scheme_variables.is_none() && s.row_evaluations.empty() && !s.matched_row_index);
    // remove_null_fields off: a null stays.
    EXPECT_FALSE(s.excluded);
  }

  // A list format that fails on one field: that field carries its value on.
  DataFormatSet failing = plain;
  // Division by zero fails when the formula is evaluated, and the list format is used for list
  // values only. "tags" therefore fails while "n" is formatted normally.
  failing.list_format.format_formula.expression_string = "1 / 0";
  insert->data_format_set = &failing;
  // The endpoint now points to the failing set, and the same endpoint object is traced again.
  debug = build_scheme_debug(*insert, *connection, request(R"("sample_records": [{"tags": ["x"], "n": true}])"));
  const auto& steps = debug.records.at(0).field_transformations;
  // The original list is carried on, not null and not an error text.
  EXPECT_EQ(json::dump(steps[0].data_formatted_value), R"(["x"])");
  EXPECT_EQ(json::dump(steps[1].data_formatted_value), "true");
  // The failure does not reach the caller, so the log is the place where it can be seen.
  EXPECT_TRUE(app_logged("Data format set failed on 'tags': "));
}

// Building the trace may fail as a whole, and then the caller still gets a usable answer.
TEST_F(EndpointTestWrites, AFailingRundownKeepsTheRecordsTracedBeforeIt) {
  auto connection = connect("http://127.0.0.1:1");
  auto insert = writer<InsertEndpoint>();
  // The name is 300 characters long. The call must return normally, unlike prepare_record_request,
  // which passes its failures on.
  const auto debug = build_scheme_debug(
      *insert, *connection, request(R"("table_name": ")" + std::string(300, 't') + R"(", "sample_records": [{"a": 1}])"));
  // A table name the table model refuses: no trace, the summaries stand.
  EXPECT_TRUE(debug.applicable);
  // The one sample has no trace, because the table behind it could not be built.
  EXPECT_TRUE(debug.records.empty());
  EXPECT_FALSE(debug.data_format_set.is_none());
}

}  // namespace
}  // namespace vx::test
