// In-process tests get a data root of their own, never the user's or the
// machine's.
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

class DataRoot : public ::testing::Environment {
 public:
  void SetUp() override { (void)vx::test::isolate_process_data_root(); }
};

[[maybe_unused]] ::testing::Environment* const kDataRoot = ::testing::AddGlobalTestEnvironment(new DataRoot);

}  // namespace
