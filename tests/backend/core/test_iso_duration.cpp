/*
 * Checks that parse_iso_duration() fills seven separate fields without carrying between units, and
 * that malformed text throws IsoDurationError.
 */
#include <gtest/gtest.h>

#include "backend/core/iso_duration.hpp"

namespace {

TEST(IsoDuration, ReadsTheDesignatorAndAlternativeForms) {
  struct Case {
    const char* text;
    vx::IsoDuration expected;
  } cases[] = {
      {"P1Y", {1, 0, 0, 0, 0, 0, 0}},
      {"P1Y2M3DT4H5M6.5S", {1, 2, 0, 3, 4, 5, 6.5}},
      {"P2W", {0, 0, 2, 0, 0, 0, 0}},
      {"PT1H30M", {0, 0, 0, 0, 1, 30, 0}},
      {"P0,5D", {0, 0, 0, 0.5, 0, 0, 0}},
      {"P1M", {0, 1, 0, 0, 0, 0, 0}},
      {"PT1M", {0, 0, 0, 0, 0, 1, 0}},
      {"P0001-02-03T04:05:06", {1, 2, 0, 3, 4, 5, 6}},
  };
  // M depends on its place: "P1M" is one month, while "PT1M" is one minute. A comma works as the
  // decimal mark, so "P0,5D" is half a day.
  for (const auto& c : cases) {
    vx::IsoDuration d = vx::parse_iso_duration(c.text);
    SCOPED_TRACE(c.text);
    EXPECT_EQ(d.years, c.expected.years);
    EXPECT_EQ(d.months, c.expected.months);
    EXPECT_EQ(d.weeks, c.expected.weeks);
    EXPECT_EQ(d.days, c.expected.days);
    EXPECT_EQ(d.hours, c.expected.hours);
    EXPECT_EQ(d.minutes, c.expected.minutes);
    EXPECT_EQ(d.seconds, c.expected.seconds);
  }
}

TEST(IsoDuration, RefusesEverythingElseWithItsOwnError) {
  // Among the refusals, "P1H" lacks the T before a time unit, "P1D2Y" has its units out of order,
  // "P1Y1Y" repeats one, "P1DT" has nothing after the T, and "P0001-02-03" is the alternative form
  // without its time.
  for (const char* text : {"", "P", "PT", "pT1H", "-P1D", "P1H", "P1D2Y", "P1DT", "PT1D", "P1.D", "P.5D", "P1Y1Y",
                           "P1DX", "P 1D", "P0001-02-03"}) {
    try {
      (void)vx::parse_iso_duration(text);
      ADD_FAILURE() << text;
    } catch (const vx::IsoDurationError& e) {
      EXPECT_STREQ(e.kind(), "DurationParsingException");
    }
  }
}

}  // namespace
