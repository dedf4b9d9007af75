#pragma once
// The /api router on a loopback port (ConnectionsApi), with an empty proxy
// registry and proxies folder before each test, and the process's temporary
// folder pointed at a fresh one, so a test sees exactly what a request left
// behind there.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "api/globals.hpp"
#include "connections_fixture.hpp"
#include "settings/settings.hpp"
#include "support/temp_dir.hpp"

namespace vx::test {

class WorkspaceApi : public ConnectionsApi {
 protected:
  void SetUp() override {
    ConnectionsApi::SetUp();
    reset_proxies();
    if (const char* old = std::getenv("TMPDIR")) saved_tmpdir_ = old;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_tmpdir_) {
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    reset_proxies();
    ConnectionsApi::TearDown();
  }
  static void reset_proxies() {
    api::PROXIES.clear();
    std::error_code ec;
    std::filesystem::remove_all(settings().PROXIES, ec);
    std::filesystem::create_directories(settings().PROXIES);
  }
  // What requests left in the temporary folder.
  [[nodiscard]] std::vector<std::string> temp_leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) out.push_back(e.path().filename().string());
    return out;
  }
  static Answer upload_file(const std::string& path, const std::string& filename, const std::string& content,
                            const std::string& type = "application/octet-stream") {
    return upload(path, {{"file", content, filename, type}});
  }

 private:
  TempDir tmp_{std::filesystem::temp_directory_path()};
  std::optional<std::string> saved_tmpdir_;
};

}  // namespace vx::test
