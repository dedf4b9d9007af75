// Tables of a "Metadata Tables" page in their three shapes (bare names,
// table dictionaries, a dictionary of tables), their fields, sort order and
// the failures that empty a page, on fixture replies.
#include "backend/adaptors/api/endpoint_response/table_metadata_response.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/api/endpoints/registry.hpp"
#include "backend/adaptors/api/table.hpp"
#include "backend/core/json.hpp"
#include "http_reply.hpp"

namespace vx::adaptors::api {
namespace {

using test::FixtureAnswer;

// Builds an endpoint from a fixed set of members plus the caller's, which are spliced in just
// before the closing brace. The fixed part ends in a comma, so extra has to hold at least one
// member and no trailing comma. A configuration that yields another kind of endpoint makes the
// cast null, which is reported here.
std::shared_ptr<TablesEndpoint> tables_endpoint(const std::string& extra) {
  auto e = std::dynamic_pointer_cast<TablesEndpoint>(endpoint_from_json(json::parse(
      R"({"name": "Metadata Tables", "identifier": "tables", "method": "GET", "endpoint_info": {}, "inherit_headers": true,
          "action_set": {"name": "A", "adaptor_id": "ad"}, "primary_key_field_name": "id", )" + extra + "}")));
  EXPECT_TRUE(e);
  return e;
}

// name|id|label|description|parent id|fields (name:Kind,...) per table.
std::string describe(const std::vector<std::shared_ptr<APITable>>& tables) {
  // A missing optional is shown as "-", and each table ends in a space, so "A|-|-|-|-| " is a
  // table with a name and nothing else. An empty result means no tables.
  std::string out;
  for (const auto& t : tables) {
    out += t->name + "|" + t->id.value_or("-") + "|" + t->label.value_or("-") + "|" + t->description.value_or("-") + "|" +
           t->parent_table_id.value_or("-") + "|";
    // Fields follow the iteration order of the table's own map, so the text also pins their order.
    for (const auto& [key, f] : t->fields) out += key + ":" + std::string(f->type_name()) + ",";
    out += " ";
  }
  return out;
}

class TableMetadataResponseTest : public ::testing::Test {
 protected:
  // Must stay above replies, which is constructed from a reference to it; members are initialised
  // in the order of declaration.
  test::FixtureService service;
  test_support::ReplySource replies{service};

  // Turns a JSON body into a reply from the fixture service and builds the response from it. Each
  // call makes a new response, so cases do not share tables or errors.
  TableMetadataEndpointResponse page(const TablesEndpoint& e, const std::string& body,
                                     std::optional<CustomFieldTypes> custom = std::nullopt) {
    return TableMetadataEndpointResponse(e, nullptr, replies.of(FixtureAnswer::json(body)), 0, std::move(custom));
  }
};

TEST_F(TableMetadataResponseTest, BuildsTablesInTheirThreeShapes) {
  const std::string list = R"("record_list_path": {"value": "tables", "assignment": null}, "table_name_path": "name")";
  // Adds a path for every table attribute that describe prints except the description, which
  // therefore stays "-" throughout.
  const std::string full = list + R"(, "table_id_path": "id", "table_label_path": "label", "parent_table_id_path": "parent",
      "field_list_path": "fields", "field_name_path": "n", "field_type_path": "t")";
  struct Case {
    std::string extra;
    std::string body;
    std::string expected;
  };
  // An absent or empty list is a successful page without tables. Names sort without regard to
  // case, and equal ones keep their given order, as the three "Accounts" show. With a label path
  // set, a missing label becomes the name. A parent of 0 is kept as "0", while null means none.
  // The second "x" changes the type to Boolean but keeps the first one's place. In a dictionary
  // the key is the name, so "ignored" is not used. An inner "tables" member is not descended into.
  const std::vector<Case> cases{
      {list, R"({"other": 1})", ""},
      {list, R"({"tables": []})", ""},
      {list, R"({"tables": {}})", ""},
      {list, R"({"tables": ["b", "A", "c"]})", "A|-|-|-|-| b|-|-|-|-| c|-|-|-|-| "},
      {full,
       R"({"tables": [{"name": "b", "id": 7, "label": "Bee", "parent": 0, "fields": [{"n": "x", "t": "integer"},
          {"n": "y", "t": "text"}, {"n": "x", "t": "boolean"}]}, {"name": "a", "id": "t1", "parent": null, "fields": []}]})",
       "a|t1|a|-|-| b|7|Bee|-|0|x:Boolean,y:String, "},
      {full, R"({"tables": {"K2": {"name": "ignored", "id": 1, "parent": null, "fields": []}, "k1": {"id": 2, "parent": "p", "fields": []}}})",
       "k1|2|k1|-|p| K2|1|K2|-|-| "},
      {list, R"({"tables": [{"name": "Accounts"}, {"name": "accounts"}, {"name": "Accounts"}]})",
       "Accounts|-|-|-|-| accounts|-|-|-|-| Accounts|-|-|-|-| "},
      {list, R"({"tables": [{"tables": {"name": "inner"}, "name": "outer"}]})", "outer|-|-|-|-| "},
  };
  for (const auto& c : cases) {
    auto endpoint = tables_endpoint(c.extra);
    auto r = page(*endpoint, c.body);
    // Stops at the first failing case, as the comparisons below mean nothing for a page that
    // failed; the errors are printed with the body.
    ASSERT_TRUE(r.is_success) << c.body << ::testing::PrintToString(r.errors);
    EXPECT_EQ(describe(r.table_list), c.expected) << c.body;
    EXPECT_EQ(describe(r.get_tables()), c.expected) << "built anew, equal";
    for (const auto& t : r.table_list) {
      // Comes from the endpoint's configuration and not from the reply, so it is the same for all
      // three shapes.
      EXPECT_EQ(t->primary_key_field_name, "id");
      EXPECT_EQ(t->table_metadata_endpoint_id, endpoint->id);
      EXPECT_EQ(t->display_field, std::nullopt) << "display field left at its default";
    }
  }
}

TEST_F(TableMetadataResponseTest, CustomTypesAndDisplayField) {
  auto endpoint = tables_endpoint(R"("record_list_path": {"value": "tables", "assignment": null}, "table_name_path": "name",
      "field_list_path": "fields", "field_name_path": "n", "field_type_path": "t",
      "display_field": {"value": "shown", "assignment": null})");
  // The custom map turns "money" into Numeric, and a type name that nothing knows becomes String
  // instead of failing the page. "shown" is the key to look up in the table's dictionary, so the
  // display field becomes its value "title", though no field of that name is listed.
  auto r = page(*endpoint, R"({"tables": [{"name": "t", "shown": "title", "fields": [{"n": "amount", "t": "money"},
      {"n": "when", "t": "no such kind"}]}]})",
                CustomFieldTypes{{"money", FieldKindId::Numeric}});
  ASSERT_TRUE(r.is_success) << ::testing::PrintToString(r.errors);
  EXPECT_EQ(describe(r.table_list), "t|-|-|-|-|amount:Numeric,when:String, ");
  EXPECT_EQ(r.table_list[0]->display_field, "title");
}

TEST_F(TableMetadataResponseTest, AFaultyTableEmptiesThePage) {
  const std::string list = R"("record_list_path": {"value": "tables", "assignment": null}, "table_name_path": "name")";
  struct Case {
    std::string extra;
    std::string body;
    std::string message;  // on the trace's last line
  };
  // The third case has a good table before the faulty one, and even that one must not survive. In
  // the fourth the list opens with a bare name, so the number after it is refused as a name. The
  // last sets a field list path without a field name path, which fails even though the field list
  // is empty.
  const std::vector<Case> cases{
      {list, R"({"tables": [1, 2]})", "Expected to find a table metadata dictionary"},
      {list, R"({"tables": "text"})", "Expected to find a dictionary of tables."},
      {list, R"({"tables": [{"name": "ok"}, {"nothing": 1}]})", "Could not find key 'name'"},
      {list, R"({"tables": ["a", 5]})", "Expected a table name"},
      {list, R"({"tables": [{"name": ""}]})", "at least 1 character"},
      {list + R"(, "field_list_path": "fields")", R"({"tables": [{"name": "a", "fields": []}]})", "field name path"},
  };
  for (const auto& c : cases) {
    auto endpoint = tables_endpoint(c.extra);
    auto r = page(*endpoint, c.body);
    EXPECT_FALSE(r.is_success) << c.body;
    EXPECT_TRUE(r.table_list.empty()) << c.body;
    ASSERT_FALSE(r.errors.empty()) << c.body;
    const std::string& trace = r.errors.back();
    // Only the last line of the trace is searched. If the trace has no line feed, rfind gives
    // npos, adding one wraps round to 0, and the whole text is searched.
    EXPECT_NE(trace.substr(trace.rfind('\n') + 1).find(c.message), std::string::npos) << trace;
  }
  // The body alone would give one table, so it is the success condition that empties this page,
  // and it does so without adding an error.
  auto refused = tables_endpoint(list + R"(, "success_condition": {"expression_string": "False"})");
  auto r = page(*refused, R"({"tables": ["a"]})");
  EXPECT_FALSE(r.is_success);
  EXPECT_TRUE(r.table_list.empty());
  EXPECT_TRUE(r.errors.empty()) << "only the base's errors";
}

}  // namespace
}  // namespace vx::adaptors::api
