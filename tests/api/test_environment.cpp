// In-process tests get a data root of their own, never the user's or the
// machine's /vx.
#include <gtest/gtest.h>

#include "native_process.hpp"
#include "support/temp_dir.hpp"

namespace {

class DataRoot : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!vx::testing::in_container()) {
      (void)vx::test::isolate_process_data_root();
      return;
    }
    dir_ = vx::testing::make_temp_dir("vx_test_api");
    if (!vx::testing::bind_private_vx(dir_.c_str())) {
      ADD_FAILURE() << "cannot give this test process a private /vx: " << std::strerror(errno);
    }
  }
  void TearDown() override {
    if (dir_.empty()) return;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) std::filesystem::remove_all(entry, ec);
    ::umount("/vx");
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::filesystem::path dir_;
};

[[maybe_unused]] ::testing::Environment* const kDataRoot = ::testing::AddGlobalTestEnvironment(new DataRoot);

}  // namespace
