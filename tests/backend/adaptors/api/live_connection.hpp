#pragma once
// A live REST connection made by its adaptor from details, for tests that
// send real requests, a log that keeps its lines, and a clock that pauses
// without waiting.
//
//   auto connection = connect(service.url());
//   adaptors::api::APIConnection::Entry entry(*connection);
//   auto r = strategy->request(*connection, *log, {}, {.method = "GET", .url = service.url("/items")});
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/retry.hpp"
#include "backend/logging/csv_logging.hpp"
#include "rest_adaptor_fixture.hpp"

namespace vx::test {

// Adds up the pauses instead of waiting them out.
class FakeRetryClock final : public adaptors::api::RetryClock {
 public:
  void sleep_for(double seconds) override {
    std::lock_guard lock(mutex_);
    slept_ += seconds;
    ++slices_;
  }
  [[nodiscard]] double slept() const {
    std::lock_guard lock(mutex_);
    return slept_;
  }
  [[nodiscard]] int slices() const {
    std::lock_guard lock(mutex_);
    return slices_;
  }

 private:
  mutable std::mutex mutex_;
  double slept_ = 0;
  int slices_ = 0;
};

class LiveConnectionTest : public RestAdaptorTest {
 protected:
  void SetUp() override {
    RestAdaptorTest::SetUp();
    adaptor = load(R"({"name": "Live", "id": "live", "version": 1})");
  }
  void TearDown() override {
    adaptors::api::RetryStrategy::set_clock_for_tests(nullptr);
    RestAdaptorTest::TearDown();
  }

  // A connection of the test adaptor; `fields` are further members of its
  // record as JSON text ("\"verify_ssl\": false").
  std::shared_ptr<adaptors::api::APIConnection> connect(const std::string& api_root, const std::string& fields = "") {
    const std::string text = R"({"id": "c1", "name": "Live", "connection_details": {"api_root": )" +
                             json::dump(Value(api_root)) + "}" + (fields.empty() ? "" : ", " + fields) + "}";
    return std::dynamic_pointer_cast<adaptors::api::APIConnection>(adaptor->make_connection(json::parse(text).as_map()));
  }

  // A strategy from its stored form.
  static std::shared_ptr<adaptors::api::RetryStrategy> strategy(const std::string& members) {
    auto s = std::make_shared<adaptors::api::RetryStrategy>();
    model::ReadContext ctx;
    EXPECT_TRUE(s->read_json(json::parse(R"({"id": "s", "name": "S", )" + members + "}"), ctx));
    return s;
  }

  // The kept lines of `log` that contain `text`.
  static std::vector<std::string> lines_with(const std::vector<Logging::HeldLine>& lines, const std::string& text) {
    std::vector<std::string> out;
    for (const auto& line : lines) {
      if (line.message.find(text) != std::string::npos) out.push_back(line.message);
    }
    return out;
  }

  std::shared_ptr<FakeRetryClock> fake_clock() {
    auto clock = std::make_shared<FakeRetryClock>();
    adaptors::api::RetryStrategy::set_clock_for_tests(clock);
    return clock;
  }

  std::shared_ptr<adaptors::api::APIAdaptor> adaptor;
  std::unique_ptr<Logging> log = Logging::holding(LogLevel::DEBUG);
};

}  // namespace vx::test
