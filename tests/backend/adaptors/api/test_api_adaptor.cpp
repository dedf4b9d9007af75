// The REST adaptor record: its file form written back as read, the kind
// registries of its endpoints, authentication schemes and retry
// strategies, the upgrades of older definitions, and its lookups.
#include "backend/adaptors/api/adaptor.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/api/authentication/scheme.hpp"
#include "backend/adaptors/api/endpoints/adaptor_endpoint.hpp"
#include "backend/adaptors/api/endpoints/endpoint_kinds.hpp"
#include "backend/adaptors/api/pagination.hpp"
#include "backend/adaptors/api/retry.hpp"
#include "backend/adaptors/api/table.hpp"
#include "backend/core/errors.hpp"
#include "backend/filter/language/query_language.hpp"
#include "backend/projects/project.hpp"
#include "rest_adaptor_fixture.hpp"

namespace vx::test {
namespace {

using adaptors::api::APIAdaptor;

std::string minimal(const std::string& name, const std::string& members = "") {
  return R"({"name": ")" + name + R"(")" + (members.empty() ? "" : ", " + members) + "}";
}

std::string endpoint(const std::string& kind, const std::string& id, const std::string& extra = "") {
  return R"({"name": ")" + kind + R"(", "id": ")" + id + R"(", "identifier": ")" + id +
         R"(", "method": "GET", "url": "x", "endpoint_info": {"params": [], "data": [], "headers": [], )"
         R"("custom_data": null}, "inherit_headers": true)" +
         (extra.empty() ? "" : ", " + extra) + "}";
}

TEST_F(RestAdaptorTest, FullAdaptorIsWrittenBackByteForByte) {
  const std::string text = fixture("full_adaptor.json");
  auto adaptor = load(text);
  EXPECT_EQ(file_form(*adaptor), text);
  // Read back from its own form, it is the same again.
  adaptors::ADAPTORS.clear();
  EXPECT_EQ(file_form(*load(file_form(*adaptor))), text);
}

TEST_F(RestAdaptorTest, KindsAreReadByTheirTagAndOthersRefusedAtTheirPlace) {
  struct Case {
    std::string members;
    std::string location;  // empty: reads
  };
  const std::vector<Case> cases = {
      {R"("endpoints": [)" +
           endpoint("Update", "u",
                    R"("record_format_method": {"type": "Field-Value Dictionary"}, "remove_null_fields": false, )"
                    R"("send_record_in_data": true)") +
           "]",
       ""},
      {R"("endpoints": [)" +
           endpoint("Metadata Tables", "t", R"("action_set": {"adaptor_id": "a"}, "table_name_path": "name")") + "]",
       ""},
      {R"("endpoints": [)" + endpoint("Test", "ok") + ", " + endpoint("update", "u") + "]", "endpoints.1"},
      {R"("endpoints": [)" + endpoint("Extract ", "x") + "]", "endpoints.0"},
      {R"("endpoints": [{"id": "no-name", "identifier": "n"}])", "endpoints.0"},
      {R"("endpoints": [)" + endpoint("Metadata Tables", "t") + "]", "endpoints.0.action_set"},
      {R"("auth_schemes": [{"type_name": "Bearer Token", "id": "b"}, {"type_name": "Token", "id": "t"}])", ""},
      {R"("auth_schemes": [{"type_name": "Bearer", "id": "b"}])", "auth_schemes.0"},
      {R"("auth_schemes": [{"type_name": "Token Auth", "id": "t"}])", "auth_schemes.0"},
      {R"("retry_strategies": [{"id": "r", "name": "R", "total": 3}])", ""},
      {R"("retry_strategies": [{"id": 7}])", "retry_strategies.0.id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    if (c.location.empty()) {
      EXPECT_NO_THROW((void)APIAdaptor::from_value(json::parse(minimal("Kinds", c.members))));
      continue;
    }
    try {
      (void)APIAdaptor::from_value(json::parse(minimal("Kinds", c.members)));
      ADD_FAILURE() << "read";
    } catch (const model::ModelValidationError& e) {
      ASSERT_FALSE(e.issues().empty());
      EXPECT_EQ(e.issues().front().loc_text(), c.location);
    }
  }
}

TEST_F(RestAdaptorTest, InstalledKindReadsInPlaceOfTheStandIn) {
  struct Marked : adaptors::api::AdaptorEndpoint {
    bool read_json(const Value& v, model::ReadContext& ctx) override {
      marked = true;
      return adaptors::api::AdaptorEndpoint::read_json(v, ctx);
    }
    bool marked = false;
  };
  auto& kinds = adaptors::api::endpoint_kinds();
  auto previous = kinds.register_kind("Basic", [] { return std::make_shared<Marked>(); });
  auto adaptor = APIAdaptor::from_value(
      json::parse(minimal("Installed", R"("endpoints": [)" + endpoint("Basic", "b") + ", " + endpoint("Test", "t") + "]")));
  kinds.register_kind("Basic", previous);
  ASSERT_EQ(adaptor->endpoints.size(), 2U);
  auto* marked = dynamic_cast<Marked*>(adaptor->endpoints[0].get());
  ASSERT_NE(marked, nullptr);
  EXPECT_TRUE(marked->marked);
  EXPECT_EQ(dynamic_cast<Marked*>(adaptor->endpoints[1].get()), nullptr);
  EXPECT_THROW(kinds.register_kind("Nope", nullptr), ValueError);
}

TEST_F(RestAdaptorTest, EndpointKindsFollowTheirBases) {
  struct Case {
    std::string kind;
    std::string class_name;
    bool is_a;
  };
  const std::vector<Case> cases = {
      {"Metadata Tables", "ExtractEndpoint", true}, {"Extract Attachment Metadata", "ExtractEndpoint", true},
      {"Update", "InsertEndpoint", true},           {"Update Multiple", "AbstractInsertEndpoint", true},
      {"Insert", "InsertEndpoint", true},           {"Source Count", "ExtractEndpoint", false},
      {"Test", "Endpoint", true},                   {"Insert Attachment", "AbstractInsertEndpoint", false},
      {"Extract", "TablesEndpoint", false},         {"Metadata Relationships", "RelationshipSearchEndpoint", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(adaptors::api::endpoint_kind_is_a(c.kind, c.class_name), c.is_a) << c.kind << " / " << c.class_name;
  }
}

TEST_F(RestAdaptorTest, LinksResolveToTheAdaptorsOwnElements) {
  auto adaptor = load(fixture("full_adaptor.json"));
  const auto list = adaptor->find_endpoint("list");
  ASSERT_TRUE(list);
  EXPECT_EQ(adaptors::api::pagination_of(*list), adaptor->pagination_schemes[0].get());
  EXPECT_EQ(adaptor->find_endpoint("Ping")->retry_strategy, adaptor->retry_strategies[0].get());
  EXPECT_EQ(dynamic_cast<const adaptors::api::AbstractInsertEndpoint&>(*adaptor->find_endpoint("create")).field_format_scheme,
            adaptor->find_field_scheme("upper").get());
  EXPECT_EQ(adaptor->query_languages[0]->data_format_set.get(), adaptor->data_schemes[0].get());
  EXPECT_EQ(adaptor->find_auth_scheme("oauth")->access_token_endpoint, adaptor->find_endpoint("token").get());
  EXPECT_EQ(adaptor->find_table("tickets")->adaptor_id, adaptor->id);
  EXPECT_EQ(adaptor->variable_names(), std::vector<std::string>{"region"});
}

}  // namespace
}  // namespace vx::test
