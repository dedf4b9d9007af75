#pragma once
// A throw-away connections root with an in-memory adaptor loaded, and the
// helpers the connection tests share.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "backend/adaptors/connection.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/core/json.hpp"
#include "backend/logging/csv_logging.hpp"
#include "support/in_memory_connection.hpp"
#include "support/temp_dir.hpp"

namespace vx::test {

class AdaptorsTest : public testing::Test {
 protected:
  void SetUp() override {
    adaptors::ADAPTORS.clear();
    adaptors::PROXIES.clear();
    adaptor = InMemoryAdaptor::make("Database Adaptor", "Memory DB");
    adaptor->id = "fixture-adaptor";
    adaptors::ADAPTORS.append(adaptor);
  }
  void TearDown() override {
    adaptors::ADAPTORS.clear();
    adaptors::PROXIES.clear();
  }

  [[nodiscard]] std::filesystem::path root() const { return dir.path() / "Connections"; }

  // The application log's rows that contain `text`.
  static int app_log_count(const std::string& text) {
    int n = 0;
    for (const auto& row : logger.get().rows(LogLevel::DEBUG, std::nullopt, std::nullopt)) {
      if (row.message && row.message->find(text) != std::string::npos) ++n;
    }
    return n;
  }

  TempDir dir;
  adaptors::ConnectionsRootOverride root_override{dir.path() / "Connections"};
  std::shared_ptr<InMemoryAdaptor> adaptor;
};

inline ValueMap details_of(std::initializer_list<std::pair<std::string, Value>> entries) {
  ValueMap m;
  for (const auto& [k, v] : entries) m.set(Value(k), v);
  return m;
}

}  // namespace vx::test
