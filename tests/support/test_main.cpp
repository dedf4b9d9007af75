#include <cstdlib>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

int main(int argc, char** argv) {
  // Every test process gets a throw-away data root before anything can reach
  // the process-wide settings or log, so no test writes into real data.
  (void)vx::test::isolate_process_data_root();
  // Every route served by a test, here or in a program it starts, must
  // declare each query parameter its handler reads.
  ::setenv("VX_CHECK_QUERY_DECLARATIONS", "1", 0);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
