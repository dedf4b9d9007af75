#pragma once
// A fake help centre with a client on it that records its rate-limit waits
// and log lines, for the client's tests.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/zendesk/zendesk.hpp"
#include "support/fake_help_centre.hpp"

namespace vx::zendesk::testing {

inline std::string fixture(const std::string& name) { return std::string(VX_FIXTURES_DIR) + "/" + name; }

class HelpCentreTest : public ::testing::Test {
 protected:
  HelpCentreTest() { hc.load_file(fixture("help_centre/store.json")); }

  // A client of the fake, not yet open, whose waits and log lines are kept.
  std::unique_ptr<ZendeskHelpCenterClient> make_client(ClientOptions options, Credentials credentials) {
    options.sleeper = [this](double seconds) {
      std::lock_guard lock(mutex);
      waits.push_back(seconds);
    };
    options.log = [this](const std::string& line) {
      std::lock_guard lock(mutex);
      log_lines.push_back(line);
    };
    return std::make_unique<ZendeskHelpCenterClient>(hc.subdomain(), std::move(credentials), std::move(options));
  }
  std::unique_ptr<ZendeskHelpCenterClient> make_client() { return make_client(hc.client_options(), hc.credentials()); }

  // "GET /api/v2/...?per_page=100&page=1" for each request that arrived.
  [[nodiscard]] std::vector<std::string> request_lines() const {
    std::vector<std::string> out;
    for (const auto& r : hc.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  vx::test::FakeHelpCentre hc;
  std::mutex mutex;
  std::vector<double> waits;
  std::vector<std::string> log_lines;
};

// Every record a pager yields.
template <class T>
std::vector<T> drain(Pager<T> pager) {
  std::vector<T> out;
  while (auto item = pager.next()) out.push_back(std::move(*item));
  return out;
}

}  // namespace vx::zendesk::testing
