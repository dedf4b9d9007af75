#pragma once
// A fresh folder under the system's temporary directory, removed with
// everything in it when the object goes away.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace vx::test {

class TempDir {
 public:
  TempDir() : TempDir(std::filesystem::temp_directory_path()) {}
  // A fresh folder inside `parent` (made when missing).
  explicit TempDir(const std::filesystem::path& parent) {
    std::filesystem::create_directories(parent);
    std::string pattern = (parent / "vx-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// The installation key of every test process (32 hexadecimal digits).
inline constexpr const char* kTestEncryptionKey = "5f3c1a0e9d8b7a6948372615f4e3d2c1";

// Points the process-wide settings (and with them the application log) at a
// throw-away data root before anything touches them, so tests never write
// into the developer's own data directory. Call first in any test that may
// reach `vx::settings()` or `vx::logger`.
inline const std::filesystem::path& isolate_process_data_root() {
  static TempDir root;
  static const bool done = [] {
    ::setenv("HOME", root.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root.path() / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root.path() / "config").c_str(), 1);
    ::unsetenv("LOCALAPPDATA");
    // The fixed test key, so fixtures written once by tests/fixtures/secrets
    // decrypt here.
    ::setenv("VX_ENCRYPTION_KEY", kTestEncryptionKey, 1);
    // Desktop mode even inside a container, so the data root follows HOME.
    ::setenv("VX_CONTAINER_MARKER", (root.path() / "no-container-marker").c_str(), 1);
    return true;
  }();
  (void)done;
  return root.path();
}

}  // namespace vx::test
