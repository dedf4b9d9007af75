/*
 * Checks that a thrown error keeps its kind and message when caught through a base class, and that
 * ExecutionCancelled passes by a handler for vx::Error, so catching errors does not swallow a
 * stop.
 */
#include <gtest/gtest.h>

#include "backend/core/errors.hpp"

namespace {

TEST(Errors, KindsNameThemselvesAndKeepTheirMessage) {
  try {
    throw vx::KeyError("missing");
  } catch (const vx::LookupError& e) {
    EXPECT_STREQ(e.kind(), "KeyError");
    EXPECT_STREQ(e.what(), "missing");
  }
}

TEST(Errors, CancellationIsNotAnError) {
  bool caught_as_error = false;
  try {
    try {
      throw vx::ExecutionCancelled();
    } catch (const vx::Error&) {
      caught_as_error = true;
    }
  } catch (const vx::ExecutionCancelled& e) {
    EXPECT_STREQ(e.what(), "Execution stopped by user.");
  }
  EXPECT_FALSE(caught_as_error);
}

}  // namespace
