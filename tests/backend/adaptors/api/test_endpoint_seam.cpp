// Request parts of an endpoint call (their stored form, copies, the
// variables they read) and the seam through which steps reach a
// connection's endpoints.
#include "backend/adaptors/api/endpoints.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/api/endpoint_info.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/formula/formula_expressions.hpp"
#include "backend/adaptors/registries.hpp"
#include "support/endpoint_connection.hpp"

namespace vx::adaptors::api {
namespace {

using projects::ValueOrFormula;

// The variable gets no value, because the tests that use it only ask which variables are read and
// compare ids.
projects::VariablePtr text_variable(const std::string& name) {
  projects::VariableInit init;
  init.name = name;
  init.data_type = projects::variable_type("string");
  return projects::Variable::make(std::move(init));
}

TEST(EndpointInfo, EmptyWhenBuiltWithoutArgumentsAndItsStoredForm) {
  const EndpointInfo empty;
  EXPECT_TRUE(empty.empty());
  // Absent custom data is written as null instead of being left out, so the stored form has the
  // same four keys whether or not anything is set.
  EXPECT_EQ(json::dump(empty.to_json()), R"({"params": [], "data": [], "headers": [], "custom_data": null})");

  // Each entry is a two-item list of key and value, and each of these parts spells out value,
  // assignment and schema_version. A constant fills "value"; a formula has a null value and its
  // expression in "assignment".
  const std::string stored =
      R"({"params": [[{"value": "page", "assignment": null, "schema_version": 1}, )"
      R"({"value": 2, "assignment": null, "schema_version": 1}]], )"
      R"("data": [[{"value": "name", "assignment": null, "schema_version": 1}, )"
      R"({"value": null, "assignment": "customer_name", "schema_version": 1}]], )"
      R"("headers": [[{"value": "X-Token", "assignment": null, "schema_version": 1}, )"
      R"({"value": "<token>", "assignment": null, "schema_version": 1}], )"
      R"([{"value": "X-Token", "assignment": null, "schema_version": 1}, )"
      R"({"value": "again", "assignment": null, "schema_version": 1}]], )"
      R"("custom_data": {"value": "{\"a\": 1}", "assignment": null, "schema_version": 1}})";
  const EndpointInfo info = EndpointInfo::from_json(json::parse(stored));
  ASSERT_EQ(info.params.size(), 1U);
  EXPECT_EQ(info.params[0].first.value, Value("page"));
  EXPECT_EQ(info.params[0].second.value, Value(std::int64_t{2}));
  ASSERT_EQ(info.data.size(), 1U);
  EXPECT_EQ(info.data[0].second.assignment, "customer_name");
  // A stored list may repeat a key: both pairs are kept, in order.
  ASSERT_EQ(info.headers.size(), 2U);
  EXPECT_EQ(info.headers[1].second.value, Value("again"));
  ASSERT_TRUE(info.custom_data);
  EXPECT_FALSE(info.empty());
  // The expected text is parsed and dumped again so that both sides have the same spacing. What is
  // compared is then the content and its order.
  EXPECT_EQ(json::dump(info.to_json()), json::dump(json::parse(stored)));
  EXPECT_EQ(json::dump(EndpointInfo::from_json(info.to_json()).to_json()), json::dump(json::parse(stored)));
}

TEST(EndpointInfo, MalformedStoredFormsAreRefused) {
  // One valid part, reused so that each row is wrong only in its shape. All the texts are valid
  // JSON, so the error must come from from_json and not from the parser.
  const std::string vof = R"({"value": "k", "assignment": null, "schema_version": 1})";
  for (const std::string& text : std::vector<std::string>{
           R"({"params": {"a": 1}})",                                  // not a list of pairs
           R"({"params": ["a"]})",                                     // a pair that is not a list
           R"({"headers": [[)" + vof + "]]}",                          // one item short
           R"({"data": [[)" + vof + "," + vof + "," + vof + "]]}",     // one too many
           R"({"params": [[)" + vof + R"(, "not an object"]]})",       // a part of the wrong kind
       }) {
    SCOPED_TRACE(text);
    EXPECT_THROW((void)EndpointInfo::from_json(json::parse(text)), model::ModelValidationError);
  }
  // Missing lists are empty.
  EXPECT_TRUE(EndpointInfo::from_json(json::parse("{}")).empty());
}

TEST(EndpointInfo, ACopyIsIndependentOfItsSource) {
  EndpointInfo source;
  source.headers.emplace_back(ValueOrFormula::constant(Value("Authorization")), ValueOrFormula::constant(Value("x")));
  source.custom_data = ValueOrFormula::constant(Value("body"));
  // The copy is changed in three ways: a pair is added, an existing pair is overwritten and the
  // custom data is edited in place. The last two would show through in the source if the copy
  // shared its pairs or its custom data.
  EndpointInfo copy = source;
  copy.headers.emplace_back(ValueOrFormula::constant(Value("Accept")), ValueOrFormula::constant(Value("*/*")));
  copy.headers[0].second = ValueOrFormula::constant(Value("y"));
  copy.custom_data->value = Value("changed");
  EXPECT_EQ(source.headers.size(), 1U);
  EXPECT_EQ(source.headers[0].second.value, Value("x"));
  EXPECT_EQ(source.custom_data->value, Value("body"));
}

TEST(EndpointInfo, UsesTheVariablesItsFormulasAndPlaceholdersRead) {
  formula::install_formula_expressions();
  const auto token = text_variable("token");
  const auto page = text_variable("page");
  const auto body = text_variable("body");
  const auto unused = text_variable("unused");
  const std::vector<projects::VariablePtr> possible{token, page, body, unused};

  EXPECT_TRUE(EndpointInfo{}.uses_variables(possible).empty());

  EndpointInfo info;
  // The three parts cover three ways to read a variable: a formula as a parameter value, a <token>
  // placeholder inside a constant header, and a formula as custom data. The fourth variable is
  // read by none of them.
  info.params.emplace_back(ValueOrFormula::constant(Value("page")), ValueOrFormula::formula("page"));
  info.headers.emplace_back(ValueOrFormula::constant(Value("Authorization")),
                            ValueOrFormula::constant(Value("Bearer <token>")));
  info.custom_data = ValueOrFormula::formula("body");
  const auto used = info.uses_variables(possible);
  // The result holds variable ids, not names, so the size check together with the three lookups
  // fixes its whole content.
  EXPECT_EQ(used.size(), 3U);
  EXPECT_TRUE(used.contains(token->id));
  EXPECT_TRUE(used.contains(page->id));
  EXPECT_TRUE(used.contains(body->id));
  EXPECT_FALSE(used.contains(unused->id));

  // Custom data that is empty reads nothing.
  info.custom_data = ValueOrFormula::formula("");
  EXPECT_FALSE(info.uses_variables(possible).contains(body->id));
}

// ADAPTORS outlives a single test, so it is emptied on both sides: before, so that entries left by
// earlier tests cannot interfere, and after, so that these adaptors do not reach later ones.
class EndpointSeam : public ::testing::Test {
 protected:
  void SetUp() override { ADAPTORS.clear(); }
  void TearDown() override { ADAPTORS.clear(); }
};

TEST_F(EndpointSeam, OnlyConnectionsThatOfferEndpointsAnswer) {
  auto adaptor = test::InMemoryAdaptor::make("API Adaptor", "Scripted API");
  auto memory = test::InMemoryAdaptor::make("Database Adaptor", "Memory DB");
  ADAPTORS.append(adaptor);
  ADAPTORS.append(memory);
  auto plain = memory->connect("Plain");
  // A connection without endpoints gives a null pointer and no error, so callers have to check the
  // result before they use it.
  EXPECT_EQ(endpoints_of(*plain), nullptr);

  auto api = test::EndpointTestConnection::make(*adaptor, "Shop API");
  EXPECT_EQ(api->type(), "APIConnection");
  Endpoint orders;
  orders.id = "e1";
  orders.identifier = "list_orders";
  orders.url = ValueOrFormula::constant(Value("orders"));
  api->add_endpoint(orders);
  EndpointConnection* seam = endpoints_of(*api);
  ASSERT_NE(seam, nullptr);
  // By id or by identifier; the first match wins.
  ASSERT_TRUE(seam->find_endpoint("e1"));
  // find_endpoint takes either key: "e1" and "list_orders" lead to the same endpoint, and an
  // unknown key gives null.
  EXPECT_EQ(seam->find_endpoint("list_orders")->id, "e1");
  EXPECT_EQ(seam->find_endpoint("nope"), nullptr);

  // The scripted answer puts the request's method into the text. "POST" in the response therefore
  // proves that the request itself arrived here, while "?" would mean that no method was set.
  api->respond = [](const Endpoint& e, const EndpointRequest& r) {
    EndpointResponse out;
    out.status_code = 200;
    out.url = "https://example.test/" + e.url.value.as_string();
    out.is_success = true;
    out.text = r.method.value_or("?");
    return out;
  };
  EndpointRequest request;
  request.method = "POST";
  const auto response = seam->request(*seam->find_endpoint("e1"), request);
  EXPECT_EQ(response.text, "POST");
  ASSERT_EQ(api->calls().size(), 1U);
  EXPECT_EQ(api->calls()[0].method, "POST");

  // The stop check runs before anything is answered.
  request.stop_check = [] { throw RuntimeError("stopped"); };
  // The exception from the stop check passes through request() to the caller unchanged, so a step
  // can be ended from outside by throwing.
  EXPECT_THROW((void)seam->request(*seam->find_endpoint("e1"), request), RuntimeError);
}

}  // namespace
}  // namespace vx::adaptors::api
