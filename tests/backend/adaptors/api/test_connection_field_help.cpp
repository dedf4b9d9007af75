// The placeholder and help texts of connection form fields: stored and
// written back unchanged, a missing text empty.
#include "backend/adaptors/api/connection_field_help.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "backend/core/json.hpp"
#include "backend/core/model.hpp"
#include "backend/core/model_schema.hpp"

namespace vx::adaptors::api {
namespace {

TEST(ConnectionFieldHelp, EntriesReadWithTheirDefaultsAndWriteBack) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({})", R"({"placeholder": "", "help_text": ""})"},
      {R"({"help_text": "Your API key"})", R"({"placeholder": "", "help_text": "Your API key"})"},
      {R"({"placeholder": "https://…", "help_text": "Wurzel-URL für Größen", "other": 1})",
       R"({"placeholder": "https://\u2026", "help_text": "Wurzel-URL f\u00fcr Gr\u00f6\u00dfen"})"},
  };
  for (const auto& [stored, written] : cases) {
    EXPECT_EQ(model::to_json(model::from_json<ConnectionFieldHelp>(stored)), written) << stored;
  }
  EXPECT_THROW((void)model::from_json<ConnectionFieldHelp>(R"({"placeholder": 5})"), model::ModelValidationError);

  // As an adaptor holds them: a map by form field name, in its order.
  model::OrderedDict<ConnectionFieldHelp> map;
  model::ReadContext ctx;
  ASSERT_TRUE(model::Codec<model::OrderedDict<ConnectionFieldHelp>>::read(
      json::parse(R"({"token": {"help_text": "h"}, "api_root": {"placeholder": "p"}})"), map, ctx));
  ASSERT_EQ(map.size(), 2U);
  EXPECT_EQ(map[0].first, "token");
  EXPECT_EQ(map[1].second.placeholder, "p");
}

}  // namespace
}  // namespace vx::adaptors::api
