// Fields of a "Metadata Fields" page: names, kinds, flags, primary-key and
// display fields, maximum lengths, choices and referenced tables, the sort
// order and the failures that empty a page, on fixture replies.
#include "backend/adaptors/api/endpoint_response/field_metadata_response.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/api/endpoints/registry.hpp"
#include "backend/core/json.hpp"
#include "backend/core/pytext.hpp"
#include "http_reply.hpp"

namespace vx::adaptors::api {
namespace {

using test::FixtureAnswer;

// The argument is JSON text, not a plain string: constant("true") sets the boolean true, while a
// string value has to bring its own double quotes.
std::string constant(const std::string& json_value) { return R"({"value": )" + json_value + R"(, "assignment": null})"; }

// extra holds further JSON members without braces or a leading comma. The comma is added only when
// extra is not empty, since a trailing one would make the JSON invalid.
std::shared_ptr<FieldsEndpoint> fields_endpoint(const std::string& extra = "") {
  auto e = std::dynamic_pointer_cast<FieldsEndpoint>(endpoint_from_json(json::parse(
      R"({"name": "Metadata Fields", "identifier": "fields", "method": "GET", "endpoint_info": {}, "inherit_headers": true,
          "record_list_path": {"value": "fields", "assignment": null}, "field_name_path": "name",
          "primary_key": {"value": "id", "assignment": null})" + (extra.empty() ? "" : ", " + extra) + "}")));
  // The cast gives null if the JSON builds another kind of endpoint. This check reports that but
  // does not stop the caller, which would go on to dereference the pointer.
  EXPECT_TRUE(e);
  return e;
}

// name:Kind[flags] per field: k primary key, d display, L<n> max length,
// C(values/labels) choices, R<table> reference.
std::string describe(const std::vector<std::shared_ptr<Field>>& fields) {
  // Optional parts are written only when present, so an expected "b:String; " also states that b
  // has no label, flag or maximum length.
  std::string out;
  for (const auto& f : fields) {
    out += f->name + ":" + std::string(f->type_name());
    if (f->label) out += "'" + *f->label + "'";
    if (f->is_primary_key) out += " k";
    if (f->is_display_field) out += " d";
    if (const auto* s = dynamic_cast<const StringField*>(f.get()); s && s->max_length) out += " L" + std::to_string(*s->max_length);
    if (const auto* c = dynamic_cast<const ChoiceField*>(f.get())) {
      out += " C(";
      // Values and labels are paired by index. The labels are dereferenced without a check, so a
      // choice field reaching this point must have them, with at least as many entries as values.
      for (std::size_t i = 0; i < c->values.size(); ++i) out += c->values[i] + "/" + (*c->labels)[i] + ",";
      out += ")";
    }
    if (const auto* r = dynamic_cast<const ReferenceField*>(f.get()); r && r->reference_to) out += " R" + *r->reference_to;
    out += "; ";
  }
  return out;
}

class FieldMetadataResponseTest : public ::testing::Test {
 protected:
  test::FixtureService service;
  // Built from service, so it has to be declared after it: members are constructed in declaration
  // order.
  test_support::ReplySource replies{service};

  FieldMetadataEndpointResponse page(const FieldsEndpoint& e, const std::string& body,
                                     std::optional<CustomFieldTypes> custom = std::nullopt) {
    // Turns a JSON body into a reply from the fixture and builds the page from it directly,
    // without sending a request through the endpoint.
    return FieldMetadataEndpointResponse(e, nullptr, replies.of(FixtureAnswer::json(body)), 0, std::move(custom));
  }
};

TEST_F(FieldMetadataResponseTest, BuildsFieldsFromEntries) {
  const std::string typed = R"("field_type_path": "type", "field_label_path": "label")";
  struct Case {
    std::string extra;
    std::string body;
    std::string expected;
  };
  // Sorting ignores case: Status lands after c, where a plain byte order would put it before b.
  // The repeated c is kept twice. When fields is an object its keys are the names, so "Name" wins
  // over the inner "x". The primary key does match case, so id is marked and ID is not. Lengths of
  // "255" and 7.9 give 255 and 7, while "12.5" and "long" give none. An option without a label
  // uses its value, as in 2/2; a list ignores its options, and an empty option list leaves a
  // String.
  const std::vector<Case> cases{
      {"", R"({"other": 1})", ""},
      {"", R"({"fields": []})", ""},
      {"", R"({"fields": {}})", ""},
      {"", R"({"fields": [{"name": "b"}, {"name": "A"}, {"name": "c"}, {"name": "Status"}, {"name": "status"}, {"name": "c"}]})",
       "A:String; b:String; c:String; c:String; Status:String; status:String; "},
      {"", R"({"fields": {"Name": {"name": "x"}, "Amount": {}}})", "Amount:String; Name:String; "},
      {"", R"({"fields": [{"name": "id"}, {"name": "ID"}]})", "id:String k; ID:String; "},
      {typed, R"({"fields": [{"name": "n", "type": "integer", "label": "Count"}, {"name": "t"}]})",
       "n:Integer'Count'; t:String't'; "},  // no type: a String; no label: its name
      {R"("display_field": )" + constant("true"), R"({"fields": [{"name": "a"}, {"name": "b"}]})", "a:String d; b:String d; "},
      {R"("display_field": )" + constant(R"("main")"), R"({"fields": [{"name": "a", "main": true}, {"name": "b"}]})",
       "a:String d; b:String; "},
      {R"("max_length_path": )" + constant(R"("len")"),
       R"({"fields": [{"name": "a", "len": "255"}, {"name": "b", "len": "12.5"}, {"name": "c", "len": "long"}, {"name": "d", "len": 7.9}]})",
       "a:String L255; b:String; c:String; d:String L7; "},
      {R"("field_type_path": "type", "choice_path": )" + constant(R"("options")") + R"(, "choice_value_path": )" +
           constant(R"("v")") + R"(, "choice_label_path": )" + constant(R"("l")"),
       R"({"fields": [{"name": "s", "type": "string", "options": [{"v": "a", "l": "Ay"}, {"v": 2}]},
           {"name": "lst", "type": "list", "options": [{"v": "x"}]}, {"name": "none", "type": "string", "options": []}]})",
       "lst:List; none:String; s:Choice C(a/Ay,2/2,); "},
      {R"("field_type_path": "type", "reference_table_name_path": )" + constant(R"("to")"),
       R"({"fields": [{"name": "r", "type": "reference", "to": "accounts"}, {"name": "e", "type": "reference", "to": ""}]})",
       "e:Reference; r:Reference Raccounts; "},
  };
  for (const auto& c : cases) {
    auto endpoint = fields_endpoint(c.extra);
    auto r = page(*endpoint, c.body);
    // Fatal, and it prints the page's errors, because a failed page has an empty field list and
    // the comparison below would not show why.
    ASSERT_TRUE(r.is_success) << c.body << ::testing::PrintToString(r.errors);
    EXPECT_EQ(describe(r.field_list), c.expected) << c.extra << " " << c.body;
    // get_fields is checked against the same text as field_list, so both ways of reading the page
    // must agree.
    EXPECT_EQ(describe(r.get_fields()), c.expected) << "built anew, equal";
  }
  auto endpoint = fields_endpoint();
  auto r = page(*endpoint, R"({"fields": [{"name": "a", "x": 1}]})");
  ASSERT_EQ(r.field_list.size(), 1U);
  // The field keeps its whole source entry under api_object, including keys such as x that no
  // configured path reads.
  EXPECT_EQ(py_repr(r.field_list[0]->context.at(Value("api_object"))), "{'name': 'a', 'x': 1}");
}

TEST_F(FieldMetadataResponseTest, CustomTypesMatchExactly) {
  // The two type names differ only in the case of their first letter, so a lookup that ignored
  // case would make b an Integer as well.
  auto endpoint = fields_endpoint(R"("field_type_path": "type")");
  auto r = page(*endpoint, R"({"fields": [{"name": "a", "type": "Money"}, {"name": "b", "type": "money"}]})",
                CustomFieldTypes{{"Money", FieldKindId::Integer}});
  // "money" is not the custom name "Money": the type words choose.
  EXPECT_EQ(describe(r.field_list), "a:Integer; b:Currency; ");
}

TEST_F(FieldMetadataResponseTest, AFaultyEntryEmptiesThePage) {
  struct Case {
    std::string extra;
    std::string body;
    std::string message;  // on the trace's last line
  };
  // In the third case the first entry is valid, yet it is dropped along with the faulty one. A
  // missing description key is an error here, unlike a missing type or label, which fall back to
  // String and the field's name. The last case sets choice_path but no choice_value_path, which
  // leaves an empty path to follow.
  const std::vector<Case> cases{
      {"", R"({"fields": [1]})", "Expected to find a field metadata dictionary"},
      {"", R"({"fields": "text"})", "Expected to find a dictionary of fields."},
      {"", R"({"fields": [{"name": "a"}, {"label": "no name"}]})", "Could not find key 'name'"},
      {R"("field_description_path": "d")", R"({"fields": [{"name": "a"}]})", "Could not find key 'd'"},
      {R"("readable": )" + constant(R"("r")"), R"({"fields": [{"name": "a"}]})", "readable"},
      {R"("choice_path": )" + constant(R"("options")"), R"({"fields": [{"name": "a", "options": [{"v": 1}]}]})",
       "Invalid json path specified ''."},
  };
  for (const auto& c : cases) {
    auto endpoint = fields_endpoint(c.extra);
    auto r = page(*endpoint, c.body);
    EXPECT_FALSE(r.is_success) << c.body;
    EXPECT_TRUE(r.field_list.empty()) << c.body;
    // Must be fatal, since back() on an empty vector is undefined.
    ASSERT_FALSE(r.errors.empty()) << c.body;
    const std::string& trace = r.errors.back();
    // A substring search, because the error is a trace with other text around the message.
    EXPECT_NE(trace.find(c.message), std::string::npos) << trace;
  }
  // A success condition that evaluates to False also fails the page and leaves it without fields,
  // but it adds no error. Callers therefore have to look at is_success and not only at errors.
  auto refused = fields_endpoint(R"("success_condition": {"expression_string": "False"})");
  auto r = page(*refused, R"({"fields": [{"name": "a"}]})");
  EXPECT_FALSE(r.is_success);
  EXPECT_TRUE(r.field_list.empty());
  EXPECT_TRUE(r.errors.empty());
}

}  // namespace
}  // namespace vx::adaptors::api
