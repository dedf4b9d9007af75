#pragma once
// Tests that drive a real headless Chromium through Playwright's driver
// (scripts/install-deps.sh --tests installs both): where the browser, node
// and the driver are. Missing ones fail the test in CI and skip it elsewhere.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "support/services.hpp"

namespace vx::test {

// A program on PATH, or nothing.
inline std::optional<std::filesystem::path> on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream in(path ? path : "");
  for (std::string dir; std::getline(in, dir, ':');) {
    const std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

class InABrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* chosen = std::getenv("VX_CHROMIUM");
    chromium_ = chosen && *chosen ? std::optional<std::filesystem::path>(chosen) : on_path("chromium");
    node_ = on_path("node");
    driver_ = std::filesystem::path(VX_SOURCE_DIR) / "tests" / "services" / "node_modules" / "playwright-core";
    std::string missing;
    if (!chromium_) missing += " chromium (or VX_CHROMIUM)";
    if (!node_) missing += " node";
    if (!std::filesystem::is_directory(driver_)) missing += " " + driver_.string();
    if (missing.empty()) return;
    if (running_in_ci()) FAIL() << "missing:" << missing << ": run scripts/install-deps.sh --tests";
    GTEST_SKIP() << "MISSING" << missing << ": run scripts/install-deps.sh --tests";
  }
  // One of the scripts in tests/api/browser.
  static std::filesystem::path script(const std::string& name) {
    return std::filesystem::path(VX_SOURCE_DIR) / "tests" / "api" / "browser" / name;
  }
  std::optional<std::filesystem::path> chromium_, node_;
  std::filesystem::path driver_;
};

}  // namespace vx::test
