#include <gtest/gtest.h>

#include "backend/zendesk/zendesk.hpp"
#include "support/fake_help_centre.hpp"

namespace vx::zendesk {
namespace {

using vx::test::FakeHelpCentre;

std::string fixture(const std::string& name) { return std::string(VX_FIXTURES_DIR) + "/" + name; }

TEST(HelpCentreClient, ListsCategoriesFromTheFakeOverTls) {
  FakeHelpCentre hc;
  hc.load_file(fixture("help_centre/store.json"));
  ZendeskHelpCenterClient client(hc.subdomain(), hc.credentials(), hc.client_options());
  auto open = client.scope();
  auto categories = client.list_categories();
  std::vector<std::string> names;
  while (auto c = categories.next()) names.push_back(c->name);
  EXPECT_EQ(names, (std::vector<std::string>{"Getting started", "Billing"}));
}

}  // namespace
}  // namespace vx::zendesk
