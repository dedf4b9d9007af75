// Options of choice fields and relationships that refer to a table, read
// from Metadata Choice Fields and Metadata Relationships pages on fixture
// replies.
#include "backend/adaptors/api/endpoint_response/choice_relationship_responses.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/api/endpoints/registry.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/pytext.hpp"
#include "http_reply.hpp"

namespace vx::adaptors::api {
namespace {

using test::FixtureAnswer;

std::string constant(const std::string& json_value) { return R"({"value": )" + json_value + R"(, "assignment": null})"; }

template <class Kind>
std::shared_ptr<Kind> endpoint_of(const std::string& kind, const std::string& extra) {
  auto e = std::dynamic_pointer_cast<Kind>(endpoint_from_json(json::parse(
      R"({"name": ")" + kind + R"(", "identifier": "e", "method": "GET", "endpoint_info": {}, "inherit_headers": true,
          "record_list_path": {"value": "items", "assignment": null}, )" + extra + "}")));
  EXPECT_TRUE(e) << kind;
  return e;
}

std::string describe(const std::vector<ChoiceFieldEndpointResponse::ChoiceItem>& items) {
  std::string out;
  for (const auto& i : items) out += i.table_name.value_or("-") + "." + i.field_name + "=" + i.value + "/" + i.label + " ";
  return out;
}

std::string describe(const std::vector<Relationship>& list) {
  std::string out;
  for (const auto& r : list) out += r.source_table + "." + r.field + ":" + r.cardinality.value_or("-") + " ";
  return out;
}

class ChoiceRelationshipTest : public ::testing::Test {
 protected:
  test::FixtureService service;
  test_support::ReplySource replies{service};
};

TEST_F(ChoiceRelationshipTest, ReadsChoiceOptions) {
  const std::string paths = R"("choice_value_path": )" + constant(R"("v")") + R"(, "choice_label_path": )" +
                            constant(R"("l")") + R"(, "choice_field_path": )" + constant(R"("f")") +
                            R"(, "choice_table_path": )" + constant(R"("t")");
  struct Case {
    std::string extra;
    std::string body;
    std::string expected;
    std::string suggested;  // repr
  };
  const std::vector<Case> cases{
      {paths, R"({"other": 1})", "", "False"},
      {paths, R"({"items": []})", "", "False"},
      {paths, R"({"items": {}})", "", "False"},
      {paths + R"(, "suggested_choices": )" + constant(R"("open")"),
       R"({"open": true, "items": [{"v": "a", "l": "Ay", "f": "status", "t": "orders"}, {"v": "b", "l": "", "f": "status"},
           {"v": "c", "l": 0, "f": "status"}, {"v": "d", "f": "kind"}]})",
       "orders.status=a/Ay -.status=b/b -.status=c/c -.kind=d/d ", "True"},
      {paths + R"(, "suggested_choices": )" + constant(R"("missing")"), R"({"items": []})", "", "None"},
  };
  for (const auto& c : cases) {
    auto endpoint = endpoint_of<ChoiceFieldEndpoint>("Metadata Choice Fields", c.extra);
    ChoiceFieldEndpointResponse r(*endpoint, nullptr, replies.of(FixtureAnswer::json(c.body)));
    ASSERT_TRUE(r.is_success) << c.body;
    EXPECT_EQ(describe(r.choices()), c.expected) << c.body;
    EXPECT_EQ(py_repr(r.suggested_choices), c.suggested) << c.body;
  }
  auto endpoint = endpoint_of<ChoiceFieldEndpoint>("Metadata Choice Fields", paths);
  for (const char* body : {R"({"items": [{"v": 5, "f": "x"}]})", R"({"items": [{"v": "a"}]})"}) {
    ChoiceFieldEndpointResponse r(*endpoint, nullptr, replies.of(FixtureAnswer::json(body)));
    EXPECT_THROW((void)r.choices(), TypeError) << body;
  }
  auto no_table = endpoint_of<ChoiceFieldEndpoint>(
      "Metadata Choice Fields", R"("choice_value_path": )" + constant(R"("v")") + R"(, "choice_field_path": )" + constant(R"("f")"));
  ChoiceFieldEndpointResponse unset(*no_table, nullptr, replies.of(FixtureAnswer::json(R"({"items": [{"v": "a", "f": "x"}]})")));
  EXPECT_THROW((void)unset.choices(), ValueError) << "an unset table path is the empty path";

  auto refused = endpoint_of<ChoiceFieldEndpoint>("Metadata Choice Fields",
                                                  paths + R"(, "success_condition": {"expression_string": "False"})");
  ChoiceFieldEndpointResponse failed(*refused, nullptr, replies.of(FixtureAnswer::json(R"({"items": [{"v": "a"}]})")));
  EXPECT_FALSE(failed.is_success);
  EXPECT_EQ(failed.suggested_choices, Value(true));
}

TEST_F(ChoiceRelationshipTest, ReadsRelationships) {
  const std::string paths = R"("source_table_path": )" + constant(R"("table")") + R"(, "source_field_path": )" +
                            constant(R"("field")") + R"(, "cardinality_path": )" + constant(R"("card")");
  auto endpoint = endpoint_of<RelationshipSearchEndpoint>("Metadata Relationships", paths);
  struct Case {
    std::string body;
    std::string expected;
  };
  const std::vector<Case> cases{
      {R"({"other": 1})", ""},
      {R"({"items": []})", ""},
      {R"({"items": [{"table": "Accounts", "field": "owner", "card": 0}, {"table": "Orders", "field": "owner", "card": "many"},
          "text", {"table": "Notes", "field": ""}, {"table": "Orders", "field": "owner", "card": "many"}]})",
       "Accounts.owner:- Orders.owner:many Orders.owner:many "},
  };
  for (const auto& c : cases) {
    RelationshipSearchResponse r(*endpoint, nullptr, replies.of(FixtureAnswer::json(c.body)));
    ASSERT_TRUE(r.is_success) << c.body;
    EXPECT_EQ(describe(r.relationship_list), c.expected) << c.body;
    EXPECT_EQ(describe(r.get_relationships()), c.expected);
  }
  auto unset = endpoint_of<RelationshipSearchEndpoint>("Metadata Relationships",
                                                      R"("source_table_path": )" + constant(R"("table")"));
  RelationshipSearchResponse r(*unset, nullptr, replies.of(FixtureAnswer::json(R"({"items": [{"table": "A", "field": "f"}]})")));
  EXPECT_FALSE(r.is_success);
  EXPECT_TRUE(r.relationship_list.empty());
  ASSERT_FALSE(r.errors.empty());
  EXPECT_NE(r.errors.back().find("Invalid json path specified ''."), std::string::npos) << r.errors.back();
}

}  // namespace
}  // namespace vx::adaptors::api
