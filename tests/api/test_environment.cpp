// In-process tests get a data root of their own, never the user's or /vx.
#include <gtest/gtest.h>

#include "native_process.hpp"

namespace {

class DataRoot : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = vx::testing::make_temp_dir("vx_test_api");
    ::setenv("VX_DATA_ROOT", (dir_ / "data").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::filesystem::path dir_;
};

[[maybe_unused]] ::testing::Environment* const kDataRoot = ::testing::AddGlobalTestEnvironment(new DataRoot);

}  // namespace
