#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

int main(int argc, char** argv) {
  // Every test process gets a throw-away data root before anything can reach
  // the process-wide settings or log, so no test writes into real data.
  (void)vx::test::isolate_process_data_root();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
