// An adaptor read from its file holds working pagination schemes, field
// format schemes and form help, and endpoints find them.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/api/field_format_scheme.hpp"
#include "backend/adaptors/api/pagination.hpp"
#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/adaptors/api/endpoint_info.hpp"
#include "backend/data_model/table.hpp"
#include "backend/formula/calls.hpp"
#include "rest_adaptor_fixture.hpp"

namespace vx::test {
namespace {

// Loads the full adaptor fixture and puts its parts to use: a pagination scheme fills an empty
// EndpointInfo, a field format scheme converts a record, and the form help is read. A second test
// writes an adaptor that has no form help. The formula functions are installed before the load, so
// they are in place by the time a formula is read or applied.
TEST_F(RestAdaptorTest, TheFullAdaptorsSchemesWork) {
  formula::install_formula_functions();
  auto adaptor = load(fixture("full_adaptor.json"));

  const auto pages = adaptor->find_pagination_scheme("Pages");
  ASSERT_TRUE(pages);
  EXPECT_EQ(adaptor->find_pagination_scheme("pages"), pages);
  // Compares addresses: the endpoint is linked to the scheme object the adaptor holds, not to a
  // copy of it.
  EXPECT_EQ(adaptors::api::pagination_of(*adaptor->find_endpoint("list")), pages.get());
  EXPECT_TRUE(pages->supports_source_count());
  EXPECT_TRUE(pages->needs_response_for_next_url());
  adaptors::api::EndpointInfo info;
  (void)pages->apply_offset(info, 100);
  (void)pages->apply_per_page(info, pages->per_page_value);
  // The parameters stand in the order of the two calls. Offset 100 at 50 records a page is page
  // 100 / 50 + 1 = 3, and both numbers are sent as text.
  ASSERT_EQ(info.params.size(), 2U);
  EXPECT_EQ(info.params[0].first.value, Value("_page"));
  EXPECT_EQ(info.params[0].second.value, Value("3"));
  EXPECT_EQ(info.params[1].second.value, Value("50"));

  const auto upper = adaptor->find_field_scheme("upper");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->to_string(), "FieldFormatScheme(Upper names)");
  const auto table = Table::from_json(json::parse(R"({"name": "tickets", "fields": {
      "name": {"name": "name", "type_name": "String"}, "status": {"name": "status", "type_name": "String"}}})"));
  ValueMap data{{Value("name"), Value("printer jam")}, {Value("status"), Value("open")}};
  // "status" is not formatted by the scheme, yet it must still be in the result, unchanged.
  EXPECT_EQ(upper->apply(*table, data), (ValueMap{{Value("name"), Value("PRINTER JAM")}, {Value("status"), Value("open")}}));

  ASSERT_EQ(adaptor->connection_field_help.size(), 1U);
  EXPECT_EQ(adaptor->connection_field_help[0].first, "api_root");
  EXPECT_EQ(adaptor->connection_field_help[0].second.placeholder, "https://acme.example/api/");
}

TEST_F(RestAdaptorTest, AnAdaptorWithoutFormHelpWritesAnEmptyMap) {
  auto adaptor = load(R"({"name": "Bare"})");
  EXPECT_TRUE(adaptor->connection_field_help.empty());
  const Value written = adaptor->to_json();
  const Value* help = written.as_map().find("connection_field_help");
  // Ends the test before a null is dereferenced: the key has to be written even with nothing in
  // it.
  ASSERT_NE(help, nullptr);
  EXPECT_EQ(json::dump(*help), "{}");
}

}  // namespace
}  // namespace vx::test
