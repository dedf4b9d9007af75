// The recording proxy the traffic tests put in front of the program: when
// it cannot listen it says so at once, instead of waiting for a listener
// that never starts.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "api/openapi_traffic.hpp"

namespace vx::test {
namespace {

TEST(RecordingProxy, FailsAtOnceWhenItCannotBindAPort) {
  // No descriptor is left to open: every number below the lowest free one
  // is taken, and the limit is set to it, so the proxy's socket cannot be
  // made and its bind fails.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  auto outcome = std::make_shared<std::promise<std::string>>();
  std::future<std::string> said = outcome->get_future();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // On a thread of its own, which a proxy that waits for ever never leaves.
  std::thread([outcome] {
    try {
      traffic::RecordingProxy proxy(1);
      outcome->set_value("started on port " + std::to_string(proxy.port()));
    } catch (const std::exception& e) {
      outcome->set_value(std::string("refused: ") + e.what());
    }
  }).detach();
  const std::future_status waited = said.wait_for(std::chrono::seconds(5));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(waited, std::future_status::ready) << "the proxy was still waiting after 5 s";
  EXPECT_EQ(said.get(), "refused: the recording proxy could not bind a loopback port");
}

}  // namespace
}  // namespace vx::test
