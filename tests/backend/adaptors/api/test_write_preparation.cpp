// What the write kinds prepare before anything is sent: the variables of a
// record, of a batch and of an upload, and the body they choose.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/adaptors/api/record_format_methods.hpp"
#include "backend/core/base64.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/data_format.hpp"
#include "backend/data_model/record.hpp"
#include "backend/data_model/table.hpp"
#include "backend/formula/formula_expressions.hpp"

namespace vx::adaptors::api {
namespace {

// One field is deliberately called table_name, the name of a variable that the write kinds set
// themselves. Each call builds a new table, so tests do not share one.
std::shared_ptr<Table> tasks() {
  return Table::from_json(json::parse(R"({"name": "Tasks", "id": "t-tasks", "primary_key_field_name": "id", "fields": {
      "id": {"name": "id", "type_name": "String"}, "title": {"name": "title", "type_name": "String"},
      "table_name": {"name": "table_name", "type_name": "String"}, "done": {"name": "done", "type_name": "Boolean"}}})"));
}

// Fields that the JSON leaves out are not filled in here; the batch test relies on that to see how
// a missing value is written.
RecordPtr task(const std::string& data_json, std::shared_ptr<Table> table = tasks()) {
  RecordInit init;
  init.table = std::move(table);
  init.data = RecordData::from_map(json::parse(data_json).as_map());
  return Record::make(std::move(init));
}

projects::VariablePtr variable(const std::string& name, Value value) {
  projects::VariableInit init;
  init.name = name;
  init.data_type = projects::variable_type("string");
  init.value = std::move(value);
  return projects::Variable::make(std::move(init));
}

// "name=value; ..." of a list of variables, values by their Python repr.
std::string listed(const std::vector<projects::VariablePtr>& variables, std::size_t from = 0) {
  std::string out;
  // A caller passes from to skip leading variables that it does not want to compare.
  for (std::size_t i = from; i < variables.size(); ++i) {
    out += (out.empty() ? "" : "; ") + variables[i]->name + "=" + py_repr(variables[i]->value);
  }
  return out;
}

class WritePreparation : public ::testing::Test {
 protected:
  // Text without quotes and Booleans in lower case are what turn true into the text 'true' in the
  // expected values, against Python's True in the raw data.
  void SetUp() override {
    formula::install_formula_expressions();
    set.string_format = StringFormatOption::Unquoted;
    set.boolean_format = BooleanFormatOption::LowerCase;
  }
  template <class Kind>
  Kind writer(const char* format_json = R"({"type": "Field-Value Dictionary"})") {
    Kind e;
    e.identifier = "w";
    e.record_format_method = model::from_value_union<RecordFormatMethod>(json::parse(format_json));
    // The endpoint keeps a bare pointer to the fixture's set, so it may be returned by value but
    // must not outlive the test.
    e.data_format_set = &set;
    return e;
  }
  DataFormatSet set;
};

TEST_F(WritePreparation, ARecordsVariablesFollowTheCallersAndShadowNothing) {
  InsertEndpoint insert = writer<InsertEndpoint>();
  insert.exclude_fields = {"title"};
  const auto record = task(R"({"id": "t1", "title": "Zoë", "table_name": "x", "done": true})");
  // Shares its name with a variable the record sets, to show that both stay in the list, the
  // caller's first.
  const std::vector<projects::VariablePtr> given{variable("id", Value("caller"))};
  // Fields id and table_name get no variable of their own because those names are already the
  // record's, so table_name is 'Tasks' and not the field's 'x'. The excluded title is missing from
  // the writable data and its JSON, yet still has a variable.
  const PreparedRequest prepared = insert.prepare_record_request(*record, nullptr, &given, nullptr);
  // The record variables after the caller's; a field named like one of them
  // gets none of its own; an excluded field keeps its raw value.
  EXPECT_EQ(listed(prepared.variables),
            "id='caller'; id='t1'; writable_record_data={'id': 't1', 'table_name': 'x', 'done': 'true'}; "
            "writable_record_data_json='{\"id\": \"t1\", \"table_name\": \"x\", \"done\": \"true\"}'; "
            "raw_record_data={'id': 't1', 'title': 'Zoë', 'table_name': 'x', 'done': True}; table_name='Tasks'; "
            "table_id='t-tasks'; title='Zoë'; done='true'");
  EXPECT_FALSE(prepared.endpoint_info.custom_data);  // send_record_in_data off
  // The caller's list was copied from, not added to.
  EXPECT_EQ(given.size(), 1U);

  // XML: no JSON form, and the field values stay raw.
  InsertEndpoint xml = writer<InsertEndpoint>(R"({"type": "XML", "outer_element_name": "t"})");
  xml.send_record_in_data = true;
  const PreparedRequest as_xml = xml.prepare_record_request(*record, nullptr, nullptr, nullptr);
  // Without caller variables the first two are the id and the writable data, so listing starts at
  // the JSON form. It is still present, with the value None, and done is the raw True where the
  // dictionary format gave 'true'.
  EXPECT_EQ(listed(as_xml.variables, 2), "writable_record_data_json=None; raw_record_data={'id': 't1', 'title': "
                                         "'Zoë', 'table_name': 'x', 'done': True}; table_name='Tasks'; "
                                         "table_id='t-tasks'; title='Zoë'; done=True");
  ASSERT_TRUE(as_xml.endpoint_info.custom_data);
  // The XML text itself is the body once send_record_in_data is set.
  EXPECT_TRUE(as_xml.endpoint_info.custom_data->value.is_string());
  EXPECT_TRUE(xml.endpoint_info.custom_data == std::nullopt);  // the stored endpoint is unchanged
}

TEST_F(WritePreparation, BatchVariablesByWhatTheRecordsBecame) {
  struct Case {
    const char* name;
    const char* format;
    const char* concatenated;
    const char* json;
  };
  const std::vector<Case> cases = {
      {"mappings", R"({"type": "Field-Value Dictionary"})", "None",
       R"('[{"id": "a", "title": "\\u00e9", "table_name": null, "done": null}, {"id": "b", "title": null, )"
       R"("table_name": null, "done": null}]')"},
      {"texts join by line feeds", R"({"type": "XML", "outer_element_name": "t"})",
       "'<t><id>a</id><title>é</title><table_name>None</table_name><done>None</done></t>\\n<t><id>b</id><title>None"
       "</title><table_name>None</table_name><done>None</done></t>'",
       "'[\"<t><id>a</id><title>\\\\u00e9</title><table_name>None</table_name><done>None</done></t>\", \"<t><id>b</id>"
       "<title>None</title><table_name>None</table_name><done>None</done></t>\"]'"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    InsertMultipleEndpoint bulk = writer<InsertMultipleEndpoint>(tc.format);
    bulk.send_record_list_in_data = true;
    const std::vector<RecordPtr> batch{task(R"({"id": "a", "title": "é"})"), task(R"({"id": "b"})")};
    const std::vector<projects::VariablePtr> given{variable("table_name", Value("caller"))};
    const PreparedRequest prepared = bulk.prepare_record_list_request(batch, nullptr, &given, nullptr);
    // One from the caller and five from the batch. The fixed indexes below depend on this count
    // and order: 2 is the concatenated form, 3 the JSON form, 4 and 5 the table's name and id.
    ASSERT_EQ(prepared.variables.size(), 6U);
    EXPECT_EQ(py_repr(prepared.variables[2]->value), tc.concatenated);
    EXPECT_EQ(py_repr(prepared.variables[3]->value), tc.json);
    // The caller's table_name stays; the batch's follows and wins.
    EXPECT_EQ(listed(prepared.variables, 4), "table_name='Tasks'; table_id='t-tasks'");
    EXPECT_EQ(prepared.variables[0]->value, Value("caller"));
    ASSERT_TRUE(prepared.endpoint_info.custom_data);
    // The body is the formatted batch in either case, whether that is a list of mappings or of
    // texts.
    EXPECT_EQ(prepared.endpoint_info.custom_data->value, prepared.formatted);
  }
  InsertMultipleEndpoint bulk = writer<InsertMultipleEndpoint>();
  // An empty batch is refused when it is prepared, before there is anything to send.
  EXPECT_THROW((void)bulk.prepare_record_list_request({}, nullptr, nullptr, nullptr), ValueError);
  // Both batch kinds must offer the same variable names, so a name added to one has to be added to
  // the other.
  EXPECT_EQ(UpdateMultipleEndpoint().variable_names(), bulk.variable_names());
}

TEST_F(WritePreparation, UploadVariablesAndTheContextUnderFreeNamesOnly) {
  InsertAttachmentEndpoint upload;
  // A body declared on the endpoint, which tells below whether a request replaced it or left it
  // alone.
  upload.endpoint_info.update_custom_data(Value("declared"));
  const Attachment attachment("a.txt", std::nullopt, base64_encode("hi"), "text/plain");
  auto record = task(R"({"id": "t1"})");
  // Each entry stands for one rule. file_name and record_id are names that the upload sets itself,
  // so the context's values are passed over. The list in tags and the null owner give no variable.
  // A number and a Boolean both become numeric, and a text becomes string.
  for (const auto& [key, value] : std::vector<std::pair<const char*, Value>>{
           {"file_name", Value("ctx")}, {"priority", Value(3)}, {"flag", Value(true)},
           {"tags", json::parse("[1]")}, {"owner", Value()}, {"note", Value("n")}, {"record_id", Value("x")}}) {
    record->context().set(Value(key), value);
  }
  const PreparedRequest both = upload.prepare_attachment_request(&attachment, record.get(), nullptr, nullptr);
  std::vector<std::string> names;
  for (const auto& v : both.variables) names.push_back(v->name + ":" + std::string(v->data_type->name()));
  // Six variables of the attachment come first, then three of the record, then the three context
  // entries that remain, in the order in which they were set.
  EXPECT_EQ(names, (std::vector<std::string>{"attachment:file", "attachment_base64:string", "attachment_bytes:other",
                                             "file_name:string", "file_size:integer", "file_type:string",
                                             "record_id:string", "table_name:string", "table_id:string",
                                             "priority:numeric", "flag:numeric", "note:string"}));
  EXPECT_EQ(both.endpoint_info.custom_data->value, Value("declared"));  // not sent as the body

  upload.send_attachment_in_data = true;
  const PreparedRequest raw = upload.prepare_attachment_request(&attachment, nullptr, nullptr, nullptr);
  // The body is the decoded content, the two bytes of "hi", and not its base64 text. It is set on
  // the prepared request alone, so the endpoint still holds "declared".
  EXPECT_EQ(raw.endpoint_info.custom_data->value, Value(Bytes{"hi"}));
  EXPECT_EQ(upload.endpoint_info.custom_data->value, Value("declared"));
  // Without an attachment the context's file_name is free.
  const PreparedRequest record_only = upload.prepare_attachment_request(nullptr, record.get(), nullptr, nullptr);
  // With the attachment's six variables gone, the record's three fill indexes 0 to 2, and the
  // first context entry follows at 3.
  EXPECT_EQ(record_only.variables[3]->name, "file_name");
  // Sending the attachment as the body is still switched on here, but without an attachment the
  // declared body stays.
  EXPECT_EQ(record_only.endpoint_info.custom_data->value, Value("declared"));
  // Content that is not base64 fails here, whatever the endpoint uses.
  const Attachment bad("b", std::nullopt, "abc", "text/plain", 3);
  EXPECT_THROW((void)upload.prepare_attachment_request(&bad, nullptr, nullptr, nullptr), ValueError);
}

}  // namespace
}  // namespace vx::adaptors::api
