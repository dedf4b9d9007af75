// The endpoint kinds: how a stored endpoint finds its kind, what each kind
// refuses, the defaults it fills, the variables it offers, the redaction of
// its request parts for the log and the logging of a failed response.
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/adaptors/api/endpoints/registry.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/formula/expression.hpp"
#include "backend/logging/csv_logging.hpp"
#include "support/temp_dir.hpp"

namespace vx::adaptors::api {
namespace {

using projects::ValueOrFormula;

constexpr const char* kVof = R"({"value": "p", "assignment": null, "schema_version": 1})";

// The fields every kind requires, then the kind's own required ones.
std::string minimal(const std::string& name, const std::string& extra = "") {
  // The text is joined without escaping, so name must not hold a quote or a backslash. extra is a
  // run of JSON members without a leading comma, which is added here only when extra is not empty.
  return R"({"name": ")" + name +
         R"(", "identifier": "e", "method": "GET", "endpoint_info": {}, "inherit_headers": true)" +
         (extra.empty() ? "" : ", " + extra) + "}";
}

// There is no comma at either end, so a caller that adds members has to begin them with ", ".
const std::string kRecordKindFields = R"("record_format_method": {"type": "Field-Value Dictionary"}, "remove_null_fields": false)";

// Each kind with the least it needs, and the keys it requires.
struct KindCase {
  std::string name;
  std::string extra;
  std::vector<std::string> required;
};

// The order is part of the contract: the list is compared position by position with
// endpoint_types(), and other tests pick entries by number, such as 9 for Insert Multiple and 14
// for Metadata Fields. A kind put in the middle shifts those numbers.
std::vector<KindCase> kind_cases() {
  const std::string vof = kVof;
  // "name" is left out on purpose. Without it no kind can be chosen, so the issue is reported at
  // the endpoint itself and not at a key of its own.
  const std::vector<std::string> base{"identifier", "method", "endpoint_info", "inherit_headers"};
  // The base keys are copied before the extra ones are appended, so base stays as it is for the
  // next kind.
  auto with = [&](std::vector<std::string> more) {
    auto all = base;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  return {
      {"Basic", "", base},
      {"Test", "", base},
      {"Extract", "", base},
      {"Source Count", "", base},
      {"Extract Single", R"("record_path": "")", with({"record_path"})},
      {"Extract HTML", R"("html_xpath": "//div")", with({"html_xpath"})},
      {"Extract Attachment", R"("attachment_response_format": "binary")", with({"attachment_response_format"})},
      {"Extract Attachment Metadata", "", base},
      {"Insert", kRecordKindFields + R"(, "send_record_in_data": true)",
       with({"record_format_method", "remove_null_fields", "send_record_in_data"})},
      {"Insert Multiple", kRecordKindFields + R"(, "send_record_list_in_data": true)",
       with({"record_format_method", "remove_null_fields", "send_record_list_in_data"})},
      {"Insert Attachment", R"("send_attachment_in_data": false)", with({"send_attachment_in_data"})},
      {"Update", kRecordKindFields + R"(, "send_record_in_data": true)",
       with({"record_format_method", "remove_null_fields", "send_record_in_data"})},
      {"Update Multiple", kRecordKindFields + R"(, "send_record_list_in_data": true)",
       with({"record_format_method", "remove_null_fields", "send_record_list_in_data"})},
      {"Metadata Tables", R"("action_set": {"adaptor_id": "a1"}, "table_name_path": "name")", with({"action_set", "table_name_path"})},
      {"Metadata Fields", R"("primary_key": )" + vof + R"(, "field_name_path": "name")",
       with({"primary_key", "field_name_path"})},
      {"Metadata Choice Fields", "", base},
      {"Metadata Relationships", "", base},
      {"OAuth 2.0",
       R"("access_token_path": )" + vof + R"(, "refresh_token_path": )" + vof + R"(, "expires_in_path": )" + vof +
           R"(, "expires_in_units": "seconds")",
       with({"access_token_path", "refresh_token_path", "expires_in_path", "expires_in_units"})},
      {"JSON Web Token", R"("token_path": "token")", with({"token_path"})},
      {"Token Auth", R"("token_path": "token")", with({"token_path"})},
  };
}

// Where the issues of reading `text` as the fourth endpoint of an adaptor
// are reported.
std::vector<std::string> issues_of(const std::string& text) {
  // The context gathers the issues, so several can be compared at once. The endpoint that the read
  // returns is of no interest here and is dropped.
  model::ReadContext ctx;
  (void)read_endpoint(json::parse(text), ctx);
  std::vector<std::string> out;
  for (const auto& issue : ctx.issues()) {
    const std::string loc = issue.loc_text();
    // An issue about the endpoint as a whole has an empty location and must not leave a trailing
    // dot: it gives endpoints.3, while one about the method gives endpoints.3.method.
    out.push_back("endpoints.3" + (loc.empty() ? std::string() : "." + loc));
  }
  return out;
}

TEST(EndpointKinds, EachStoredNameReadsAsItsOwnKindAndNoOther) {
  const auto cases = kind_cases();
  // A fatal check, because the loop uses one index for both lists and would run past the end of a
  // shorter catalogue.
  ASSERT_EQ(cases.size(), endpoint_types().size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(endpoint_types()[i].name, cases[i].name);
    const auto endpoint = endpoint_from_json(json::parse(minimal(cases[i].name, cases[i].extra)));
    EXPECT_EQ(endpoint->name(), cases[i].name);
    // The exact dynamic types are compared. A cast would not do: an Update is also an Insert, so
    // it could not tell that an Update had been read as the wrong one of the two.
    EXPECT_EQ(typeid(*endpoint), typeid(*endpoint_types()[i].make()));
    // Written as its own kind: "name" first, the catalogue last.
    const Value written = endpoint->to_json();
    // The entries come in the order they were written, which is what makes the front, the last and
    // the last but one meaningful. The written form is then read again, so the reader must also
    // accept the two catalogue keys at its end.
    const auto& entries = written.as_map().entries();
    EXPECT_EQ(entries.front().first, Value("name"));
    EXPECT_EQ(entries.front().second, Value(cases[i].name));
    EXPECT_EQ(entries[entries.size() - 2].first, Value("variable_names"));
    EXPECT_EQ(entries.back().first, Value("variable_info"));
    // What was written reads back to the same form.
    EXPECT_EQ(json::dump(endpoint_from_json(written)->to_json()), json::dump(written));
  }
  // Update is an Insert, Update Multiple an Insert Multiple; Attachment
  // Metadata an Extract; Insert Attachment formats no records.
  const auto update = endpoint_from_json(json::parse(minimal("Update", kind_cases()[11].extra)));
  EXPECT_NE(dynamic_cast<const InsertEndpoint*>(update.get()), nullptr);
  // A cast of a reference throws when the type does not fit, so this line also proves that Update
  // is one of the record-formatting kinds.
  EXPECT_EQ(dynamic_cast<const AbstractInsertEndpoint&>(*update).format_for(), "update");
  const auto multiple = endpoint_from_json(json::parse(minimal("Update Multiple", kind_cases()[12].extra)));
  EXPECT_NE(dynamic_cast<const InsertMultipleEndpoint*>(multiple.get()), nullptr);
  // The endpoint is a temporary that lives until the end of the statement. The cast pointer is
  // only compared with null and must not be kept.
  EXPECT_NE(dynamic_cast<const ExtractEndpoint*>(endpoint_from_json(json::parse(minimal("Extract Attachment Metadata"))).get()),
            nullptr);
  EXPECT_EQ(dynamic_cast<const AbstractInsertEndpoint*>(
                endpoint_from_json(json::parse(minimal("Insert Attachment", kind_cases()[10].extra))).get()),
            nullptr);
}

TEST(EndpointKinds, RefusalsNameTheFieldByItsDottedPath) {
  const std::string vof = kVof;
  // Three valid paths, so that in the cases using them the units are the one thing wrong.
  const std::string oauth_paths = R"("access_token_path": )" + vof + R"(, "refresh_token_path": )" + vof +
                                  R"(, "expires_in_path": )" + vof;
  struct Refusal {
    std::string text;
    std::string loc;
  };
  // Kind names match exactly: "basic" and "Test " with a trailing space are as unknown as a
  // missing name. The same holds for the fixed choices, where "get", "Base64" and "Seconds" fail
  // on case alone. An identifier has 1 to 100 characters, so both the empty one and the one of 101
  // are refused. A null is not the same as an absent key: a null url is an issue although the url
  // may be left out, and null units are refused for OAuth 2.0 but accepted for Token Auth.
  const std::vector<Refusal> cases{
      {R"({"identifier": "e", "method": "GET", "endpoint_info": {}, "inherit_headers": true})", "endpoints.3"},
      {minimal("basic"), "endpoints.3"},
      {minimal("Test "), "endpoints.3"},
      {R"({"name": "Basic", "identifier": "", "method": "GET", "endpoint_info": {}, "inherit_headers": true})",
       "endpoints.3.identifier"},
      {R"({"name": "Basic", "identifier": ")" + std::string(101, 'x') +
           R"(", "method": "GET", "endpoint_info": {}, "inherit_headers": true})",
       "endpoints.3.identifier"},
      {R"({"name": "Basic", "identifier": "e", "method": "get", "endpoint_info": {}, "inherit_headers": true})",
       "endpoints.3.method"},
      {minimal("Basic", R"("url": null)"), "endpoints.3.url"},
      {minimal("Extract", R"("record_list_path": "items")"), "endpoints.3.record_list_path"},
      {minimal("Extract Attachment", R"("attachment_response_format": "Base64")"),
       "endpoints.3.attachment_response_format"},
      {minimal("Insert", kRecordKindFields + R"(, "send_record_in_data": true, "unmapped_field_action": "SetNone")"),
       "endpoints.3.unmapped_field_action"},
      {minimal("Metadata Choice Fields", R"("type": "Multiple")"), "endpoints.3.type"},
      {minimal("Metadata Choice Fields", R"("merge_strategy": "append")"), "endpoints.3.merge_strategy"},
      {minimal("OAuth 2.0", oauth_paths + R"(, "expires_in_units": "Seconds")"), "endpoints.3.expires_in_units"},
      {minimal("OAuth 2.0", oauth_paths + R"(, "expires_in_units": null)"), "endpoints.3.expires_in_units"},
      {minimal("OAuth 2.0", R"("access_token_path": "access_token", "refresh_token_path": )" + vof +
                                R"(, "expires_in_path": )" + vof + R"(, "expires_in_units": "hours")"),
       "endpoints.3.access_token_path"},
      {minimal("Token Auth", R"("token_path": "t", "expires_in_units": "Seconds")"), "endpoints.3.expires_in_units"},
      {minimal("Token Auth", R"("token_path": "t", "expires_in_value": 1.5)"), "endpoints.3.expires_in_value"},
      {minimal("JSON Web Token", R"("token_path": 5)"), "endpoints.3.token_path"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    // The whole list is compared, so a second issue raised by the same fault would fail the case
    // too.
    EXPECT_EQ(issues_of(tc.text), std::vector<std::string>{tc.loc});
  }
  // Every required field, missing, is reported at its own key.
  for (const auto& kind : kind_cases()) {
    for (const auto& key : kind.required) {
      SCOPED_TRACE(kind.name + " without " + key);
      // Parsed anew for each key, because the erase below changes the value. Reusing it would
      // leave out more keys on each round and report more than one issue.
      Value stored = json::parse(minimal(kind.name, kind.extra));
      stored.as_map().erase(Value(key));
      EXPECT_EQ(issues_of(json::dump(stored)), std::vector<std::string>{"endpoints.3." + key});
    }
  }
  // Several invalid fields at once are all reported.
  EXPECT_EQ(issues_of(R"({"name": "Basic", "identifier": "", "method": "get", "inherit_headers": true})"),
            (std::vector<std::string>{"endpoints.3.identifier", "endpoints.3.method", "endpoints.3.endpoint_info"}));
  // Accepted at the edges: 100 characters, a Token Auth with null units and
  // a whole-number lifetime.
  EXPECT_TRUE(issues_of(R"({"name": "Basic", "identifier": ")" + std::string(100, 'x') +
                        R"(", "method": "DELETE", "endpoint_info": {}, "inherit_headers": false})")
                  .empty());
  EXPECT_TRUE(issues_of(minimal("Token Auth", R"("token_path": "t", "expires_in_units": null, "expires_in_value": 30)"))
                  .empty());
}

TEST(EndpointKinds, DefaultsAreFreshAndTheOlderFormsAreRead) {
  // The cast gives null when the kind read is another one. The fatal check below therefore has to
  // come before the first dereference.
  const auto a = std::dynamic_pointer_cast<ExtractEndpoint>(endpoint_from_json(json::parse(minimal("Extract"))));
  const auto b = std::dynamic_pointer_cast<ExtractEndpoint>(endpoint_from_json(json::parse(minimal("Extract"))));
  ASSERT_TRUE(a && b);
  // No id is stored in the minimal text, so each read makes one of 12 characters, and two reads of
  // the same text must not agree.
  EXPECT_NE(a->id, b->id);
  EXPECT_EQ(a->id.size(), 12u);
  EXPECT_EQ(a->url.value, Value(""));
  // For this kind a missing error path becomes an empty expression and not a null pointer, so it
  // can be dereferenced here.
  EXPECT_EQ(a->error_path->expression_string, "");
  EXPECT_EQ(a->success_condition->expression_string, "status_code >= 200 and status_code <= 299");
  // One endpoint is changed to show that the default of the other is an object of its own. A
  // shared default would turn both into "changed".
  a->attachment_url_path.value = Value("changed");
  EXPECT_EQ(b->attachment_url_path.value, Value(""));

  const auto older = std::dynamic_pointer_cast<ExtractEndpoint>(endpoint_from_json(json::parse(minimal(
      "Extract", R"("url": "https://api.test/items", "error_path": null, "success_condition": {"expression_string": ""}, )"
                 R"("attachment_url_path": "url", "attachment_path": null, "field_dict_paths": ["", "  ", "fields", " x "], )"
                 R"("attachment_metadata_endpoint_id": "new", "attachment_metadata_endpoint": "old")"))));
  ASSERT_TRUE(older);
  EXPECT_EQ(older->url.value, Value("https://api.test/items"));
  EXPECT_FALSE(older->url.is_formula());
  EXPECT_EQ(older->error_path->expression_string, "");
  EXPECT_EQ(older->success_condition->expression_string, "");  // an empty condition stays empty
  EXPECT_EQ(older->attachment_url_path.value, Value("url"));
  EXPECT_EQ(older->attachment_path.value, Value(""));
  // Entries that are empty or hold just blanks are dropped. The others are not trimmed, so " x "
  // keeps its spaces.
  EXPECT_EQ(older->field_dict_paths, (std::vector<std::string>{"fields", " x "}));
  // Both keys are present in the stored text, and the value under attachment_metadata_endpoint
  // wins over the one under attachment_metadata_endpoint_id.
  EXPECT_EQ(older->attachment_metadata_endpoint_id, "old");
  const Value written = older->to_json();
  // The key attachment_metadata_endpoint was read just above but is not written back, so saving an
  // endpoint moves it off that form.
  for (const char* never : {"attachment_metadata_endpoint", "pagination", "query_language", "table_batch_size_cache",
                            "retry_strategy", "description"}) {
    EXPECT_EQ(written.as_map().find(never), nullptr) << never;
  }

  // A record-writing kind keeps a stored null judgement; a data format set
  // given whole is kept by its id.
  const auto insert = std::dynamic_pointer_cast<InsertEndpoint>(endpoint_from_json(json::parse(minimal(
      "Insert", kRecordKindFields + R"(, "send_record_in_data": false, "error_path": null, "success_condition": null, )"
                                    R"("data_format_set": {"id": "dfs1", "name": "Default"}, "unmapped_field_action": "Set Empty String")"))));
  ASSERT_TRUE(insert);
  // Here a stored null stays a null pointer, unlike the Extract above, where a null error path
  // became an empty expression. Code that handles both kinds must check the pointer before using
  // it.
  EXPECT_EQ(insert->error_path, nullptr);
  EXPECT_EQ(insert->success_condition, nullptr);
  EXPECT_EQ(insert->data_format_set_id, "dfs1");
  EXPECT_EQ(insert->unmapped_field_action, UnmappedFieldActions::SetEmptyString);
  const Value insert_json = insert->to_json();
  // The null is written out under its key. The key has to be present, since the result of find is
  // dereferenced directly.
  EXPECT_TRUE(insert_json.as_map().find("error_path")->is_none());
  EXPECT_EQ(insert_json.as_map().find("data_format_set"), nullptr);

  const auto defaults = std::dynamic_pointer_cast<InsertEndpoint>(
      endpoint_from_json(json::parse(minimal("Insert", kRecordKindFields + R"(, "send_record_in_data": false)"))));
  // The delimiter x is needed because the expected text itself contains a closing parenthesis
  // followed by a quote, which would end a plain raw string early.
  EXPECT_EQ(json::dump(*defaults->to_json().as_map().find("unmapped_field_action")),
            R"x("Omit from data payload (recommended)")x");
  // Leaving the condition out gives the default range, while an explicit null, as in the case
  // before, switches the default off.
  EXPECT_EQ(defaults->success_condition->expression_string, "status_code >= 200 and status_code <= 299");

  const auto fields = std::dynamic_pointer_cast<FieldsEndpoint>(
      endpoint_from_json(json::parse(minimal("Metadata Fields", kind_cases()[14].extra + R"(, "field_list_path": "x")"))));
  ASSERT_TRUE(fields);
  // The addresses are compared: both names lead to one object, so a change made through either is
  // seen through the other.
  EXPECT_EQ(&fields->field_list_path(), &fields->record_list_path);
  EXPECT_EQ(fields->readable.value, Value(true));
  EXPECT_EQ(fields->display_field.value, Value(false));
  EXPECT_EQ(fields->max_length_path.value, Value(""));

  const auto token = std::dynamic_pointer_cast<TokenAuthEndpoint>(
      endpoint_from_json(json::parse(minimal("Token Auth", R"("token_path": "t")"))));
  const std::string token_json = json::dump(token->to_json());
  // The three optional lifetime keys are written even when unset, as nulls and next to each other
  // in this order.
  EXPECT_NE(token_json.find(R"("expires_in_path": null, "expires_in_units": null, "expires_in_value": null)"),
            std::string::npos);

  const auto batch = std::dynamic_pointer_cast<InsertMultipleEndpoint>(
      endpoint_from_json(json::parse(minimal("Insert Multiple", kind_cases()[9].extra))));
  // No size has been stored for the table yet. The 10 is worked out and not remembered, since
  // lowering max_page_size to 19 changes the next answer to 1. Once set_batch_size has stored 7
  // for the table, that value is returned instead.
  EXPECT_EQ(batch->get_current_batch_size("t"), 10);
  batch->max_page_size = 19;
  EXPECT_EQ(batch->get_current_batch_size("t"), 1);
  batch->set_batch_size("t", 7);
  EXPECT_EQ(batch->get_current_batch_size("t"), 7);
  // Both calls must give the same lock. Callers that each received a new one would not keep each
  // other out.
  EXPECT_EQ(batch->get_batch_size_lock(), batch->get_batch_size_lock());
}

TEST(EndpointKinds, EveryKindOffersItsVariables) {
  const std::vector<std::string> base{"type", "json"};
  const std::vector<std::string> extract{"type", "json", "item", "extract_query", "table_name", "table_id",
                                         "primary_key_field_name", "field_names", "pagination_offset",
                                         "pagination_page_index", "pagination_page_size"};
  // The first list is taken by value, so appending to it leaves base and extract unchanged for the
  // other rows.
  auto plus = [](std::vector<std::string> a, const std::vector<std::string>& more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  const auto insert = plus(base, {"table_name", "table_id", "primary_key_field_name", "id", "writable_record_data",
                                  "writable_record_data_json", "raw_record_data"});
  const auto multiple = plus(base, {"table_name", "table_id", "primary_key_field_name", "record_list",
                                    "concatenated_record_data", "writable_record_data", "writable_record_data_json"});
  // One row for each kind, in the order of endpoint_types(). Names are compared in order too.
  // Metadata Tables is spelled out in full because it offers no "json" and no table names, so it
  // can be built from neither shared list.
  const std::vector<std::vector<std::string>> expected{
      base,
      base,
      extract,
      plus(base, {"count_query", "table_name", "table_id", "primary_key_field_name"}),
      plus(base, {"id", "table_name", "primary_key_field_name"}),
      base,
      plus(base, {"attachment_url"}),
      plus(extract, {"id", "id_list"}),
      insert,
      multiple,
      plus(base, {"attachment", "attachment_base64", "attachment_bytes", "file_name", "file_size", "file_type",
                  "record_id", "table_name", "table_id", "primary_key_field_name"}),
      insert,
      multiple,
      {"type", "item", "extract_query", "pagination_offset", "pagination_page_index", "pagination_page_size"},
      extract,
      extract,
      extract,
      plus(base, {"client_id", "client_secret", "code", "grant_type", "username", "password", "scope"}),
      plus(base, {"username", "password"}),
      plus(base, {"username", "password"}),
  };
  ASSERT_EQ(expected.size(), endpoint_types().size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Made from the catalogue without any stored text, so the names depend on the kind alone and
    // not on its settings.
    const auto endpoint = endpoint_types()[i].make();
    SCOPED_TRACE(std::string(endpoint->name()));
    EXPECT_EQ(endpoint->variable_names(), expected[i]);
    // The catalogue matches the names, but for Token Auth, whose catalogue
    // is the base's alone.
    const auto names = catalogue_names(endpoint->variable_info());
    EXPECT_EQ(names, endpoint->name() == "Token Auth" ? base : expected[i]);
  }
  // Shared entries are the same records; the metadata id is described apart.
  const auto single = endpoint_types()[4].make();
  const auto metadata = endpoint_types()[7].make();
  // Addresses are compared, not contents. Position 2 is the first entry after the two base ones.
  EXPECT_EQ(single->variable_info()[2], &VAR_ID);
  EXPECT_EQ(metadata->variable_info()[3], &VAR_EXTRACT_QUERY);
  // The extract list has 11 names, at positions 0 to 10, so "id" is found at 11. Its description
  // differs from the shared record because it speaks of attachment metadata.
  EXPECT_EQ(metadata->variable_info()[11]->description,
            "The primary key value of the record to get attachment metadata for.");
  EXPECT_EQ(json::dump(VAR_PAGINATION_OFFSET.to_json()),
            R"({"name": "pagination_offset", "data_type": {"name": "integer"}, )"
            R"("description": "The current pagination offset (number of records to skip)."})");
}

// Each call makes a separate variable, so two with the same name can still be told apart by their
// pointers in the result.
projects::VariablePtr named(const std::string& name) {
  projects::VariableInit init;
  init.name = name;
  init.data_type = projects::variable_type("string");
  return projects::Variable::make(std::move(init));
}

TEST(EndpointKinds, NonCollidingKeepsOnlyNewNames) {
  const auto table = named("table_name");
  const auto id = named("id");
  const auto user_table = named("table_name");
  const auto upper = named("Table_Name");
  const auto extra1 = named("extra");
  const auto extra2 = named("extra");
  using List = std::vector<projects::VariablePtr>;
  // Names are checked against the second list only. The user's table_name collides and goes,
  // Table_Name differs in case and stays, and the two named extra both stay although they share a
  // name with each other. The order of the first list is kept.
  EXPECT_EQ(non_colliding({user_table, upper, extra1, extra2}, {table, id}), (List{upper, extra1, extra2}));
  EXPECT_EQ(non_colliding({extra1, id}, {}), (List{extra1, id}));
  EXPECT_TRUE(non_colliding({}, {table}).empty());
}

TEST(EndpointKinds, AnEndpointParameterNeedsADescription) {
  // The closing brace is left off on purpose. The tests below finish the text either with a
  // description or with the brace alone.
  const std::string variable = R"({"id": "v1", "name": "limit", "data_type": {"name": "integer"}, "value": 5)";
  const auto parameter = EndpointParameter::from_json(json::parse(variable + R"(, "description": "Page size."})"));
  EXPECT_EQ(parameter.variable->name, "limit");
  const std::string written = json::dump(parameter.to_json());
  // The expected tail is exactly 30 characters long, so this shows that the description is written
  // after the members of the variable.
  EXPECT_EQ(written.substr(written.size() - 30), R"(, "description": "Page size."})");
  EXPECT_THROW((void)EndpointParameter::from_json(json::parse(variable + "}")), model::ModelValidationError);
}

// Any JSON is accepted, not just a mapping. The cases pass lists, a text and null to see how a
// body without keys is treated.
Value map_of(const char* text) { return json::parse(text); }

TEST(EndpointKinds, RedactionMasksCredentialsInCopies) {
  struct Case {
    std::string kind;
    const char* params;
    const char* data;
    const char* headers;
    const char* logged;  // params, data, headers as logged
  };
  // Header names match without regard to case. The scheme word survives only when it reads exactly
  // Bearer, Basic or Digest, so "bearer abc" and "Token t" are masked whole. Basic leaves
  // parameters and data as they are, even the list [1]. The login kinds also mask fields by their
  // full name, which is why Token is masked and X-Token-Id is not. A masked field is replaced
  // whole, nested object included, and a body that is no mapping is logged as {}.
  const std::vector<Case> cases{
      {"Basic", "{}", "{}",
       R"({"authorization": "Bearer abc", "X-Api-Key": "k", "Proxy-Authorization": "Bearer p"})",
       R"([{}, {}, {"authorization": "Bearer ***REDACTED FOR LOGGING***", "X-Api-Key": "k", "Proxy-Authorization": "Bearer p"}])"},
      {"Basic", R"({"password": "kept"})", "[1]", R"({"Authorization": "bearer abc", "AUTHORIZATION": "Basic x"})",
       R"([{"password": "kept"}, [1], {"Authorization": "***REDACTED FOR LOGGING***", "AUTHORIZATION": "Basic ***REDACTED FOR LOGGING***"}])"},
      {"Test", "{}", "{}", R"({"Authorization": "Digest d", "authorization": "Token t"})",
       R"([{}, {}, {"Authorization": "Digest ***REDACTED FOR LOGGING***", "authorization": "***REDACTED FOR LOGGING***"}])"},
      {"OAuth 2.0", R"({"Client_ID": "id", "grant_type": "client_credentials", "scope": "read"})",
       R"({"grant_type": "refresh_token", "refresh_token": {"nested": 1}, "username": "u", "CODE": "c"})", "{}",
       R"([{"Client_ID": "***REDACTED FOR LOGGING***", "grant_type": "client_credentials", "scope": "read"}, )"
       R"({"grant_type": "refresh_token", "refresh_token": "***REDACTED FOR LOGGING***", "username": "u", "CODE": "***REDACTED FOR LOGGING***"}, {}])"},
      {"JSON Web Token", "null", R"({"username": "u", "PASSWORD": "p"})", R"({"Authorization": "Bearer t"})",
       R"([{}, {"username": "u", "PASSWORD": "***REDACTED FOR LOGGING***"}, {"Authorization": "Bearer ***REDACTED FOR LOGGING***"}])"},
      {"Token Auth", "{}", R"("user=u&password=p")",
       R"({"Token": "t", "X-Token-Id": "v", "secret": "s", "Authorization": "Bearer b"})",
       R"([{}, {}, {"Token": "***REDACTED FOR LOGGING***", "X-Token-Id": "v", "secret": "***REDACTED FOR LOGGING***", "Authorization": "Bearer ***REDACTED FOR LOGGING***"}])"},
      {"Token Auth", "{}", "[1, 2]", "{}", "[{}, {}, {}]"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.kind + " " + tc.headers);
    const auto endpoint = find_endpoint_type(tc.kind)->make();
    const Value params = map_of(tc.params);
    const Value data = map_of(tc.data);
    const Value headers = map_of(tc.headers);
    // The state is kept as text, which cannot change along with the values if the call were to
    // write into them.
    const std::string before = json::dump(Value::list({params, data, headers}));
    const LoggedRequestParts logged = endpoint->sanitize_endpoint_info(params, data, headers);
    EXPECT_EQ(json::dump(Value::list({logged.params, logged.data, logged.headers})), tc.logged);
    // What the request sends is untouched.
    EXPECT_EQ(json::dump(Value::list({params, data, headers})), before);
  }
  // Bytes are no mapping either.
  const auto jwt = find_endpoint_type("JSON Web Token")->make();
  EXPECT_EQ(json::dump(jwt->sanitize_endpoint_info(Value::map(), Value(Bytes{"raw"}), Value::map()).data), "{}");
}

TEST(EndpointKinds, UrlVariablesAreThePlaceholdersOfTheConstantUrl) {
  // The result is a set, so <id>/<id> gives one name. A match needs "<" before ">" with no other
  // "<" between them: a>b<c has none, <> gives the empty name, and <outer<inner>> gives only
  // inner. A formula is not searched, even when its text holds <x>.
  const std::vector<std::pair<ValueOrFormula, std::set<std::string>>> cases{
      {ValueOrFormula::constant(Value("https://x.test/<table>/<id>")), {"table", "id"}},
      {ValueOrFormula::constant(Value("<id>/<id>")), {"id"}},
      {ValueOrFormula::constant(Value("a>b<c")), {}},
      {ValueOrFormula::constant(Value("a/<>/b")), {""}},
      {ValueOrFormula::constant(Value("a/<outer<inner>>/b")), {"inner"}},
      {ValueOrFormula::constant(Value("")), {}},
      {ValueOrFormula::constant(Value()), {}},
      {ValueOrFormula::formula("'<x>'"), {}},
  };
  for (const auto& [url, names] : cases) {
    Endpoint e;
    e.url = url;
    EXPECT_EQ(e.url_variables(), names) << json::dump(url.to_json());
  }
  Endpoint e;
  e.method = "PUT";
  e.url = ValueOrFormula::constant(Value("items/<id>"));
  // Two spaces stand between the method and the url, and the placeholder is shown unresolved.
  EXPECT_EQ(e.method_and_url(), "PUT  items/<id>");
}

TEST(EndpointKinds, AFailedResponseIsLoggedAndItsErrorReturned) {
  // This log keeps its lines in memory until they are taken. DEBUG is set so that the INFO line of
  // the second half is kept as well.
  auto held = Logging::holding(LogLevel::DEBUG);
  EndpointResponse response;
  // With no errors set, the response text itself is the error, cut to its first 10000 characters.
  // The text has 25000, and as the first 20000 are all a, none of the b part may appear.
  response.text = std::string(20000, 'a') + std::string(5000, 'b');
  response.response_type = ResponseType::OTHER;
  const std::string text = Endpoint::log_response_errors(response, held.get());
  EXPECT_EQ(text, std::string(10000, 'a'));
  auto lines = held->take_held();
  ASSERT_EQ(lines.size(), 1u);  // no full response for OTHER
  EXPECT_EQ(lines[0].level, LogLevel::ERROR);
  EXPECT_EQ(lines[0].message, "Error making endpoint request: " + std::string(10000, 'a'));

  // Once errors are present they are used instead of the text. The list is written with single
  // quotes, switching to double quotes for the entry that holds an apostrophe, and the real tab
  // comes out as a backslash and a t.
  response.errors = {"Bad id", "it's gone", "tab\there"};
  response.response_type = ResponseType::JSON;
  response.pretty_text = "{\n    \"error\": 1\n}";
  EXPECT_EQ(Endpoint::log_response_errors(response, held.get()), R"(['Bad id', "it's gone", 'tab\there'])");
  // Taking the lines also empties the log. The two lines counted here are those of the second call
  // alone: the error, then the full response in its pretty form.
  lines = held->take_held();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].level, LogLevel::INFO);
  EXPECT_EQ(lines[1].message, "Full response: {\n    \"error\": 1\n}");

  // Without a log of its own the error reaches the application log.
  test::isolate_process_data_root();
  response.errors = {"no log given"};
  // The error output is captured and thrown away, which keeps the deliberate error out of the test
  // output. The check reads the rows of the application log instead.
  testing::internal::CaptureStderr();
  (void)Endpoint::log_response_errors(response, nullptr);
  (void)testing::internal::GetCapturedStderr();
  // The last ERROR row is the one compared, so rows logged earlier in the same process do not
  // disturb the check. The fatal check before it guards back(), which must not be called on an
  // empty list.
  const auto rows = logger.get().rows(LogLevel::ERROR);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().message, "Error making endpoint request: ['no log given']");
}

}  // namespace
}  // namespace vx::adaptors::api
