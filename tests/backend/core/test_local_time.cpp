// Local time of instants, with and without the seconds kept per thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "backend/core/local_seconds.hpp"
#include "backend/core/local_time.hpp"
#include "support/local_zone.hpp"

namespace vx {
namespace {

std::string shown(const DateTime& t) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02u:%02u:%02u.%06u", static_cast<int>(t.date.year),
                unsigned{t.date.month}, unsigned{t.date.day}, unsigned{t.hour}, unsigned{t.minute}, unsigned{t.second},
                static_cast<unsigned>(t.microsecond));
  return text;
}

std::chrono::system_clock::time_point at(std::int64_t micros) {
  return std::chrono::system_clock::time_point(std::chrono::microseconds(micros));
}

struct Instant {
  std::int64_t micros;   // since the epoch
  const char* expected;  // python3: datetime.fromtimestamp(s, ZoneInfo("Europe/Berlin")).replace(microsecond=f)
};

// In Europe/Berlin, in the order asked: twice in the second before the
// clocks went forward on 2026-03-29, twice in the second after it, one
// second before the epoch, one in winter, and the first again.
const std::vector<Instant> kInstants = {
    {1774745999250000, "2026-03-29 01:59:59.250000"}, {1774745999999999, "2026-03-29 01:59:59.999999"},
    {1774746000000001, "2026-03-29 03:00:00.000001"}, {1774746000500000, "2026-03-29 03:00:00.500000"},
    {-1500000, "1970-01-01 00:59:58.500000"},         {1767225600123456, "2026-01-01 01:00:00.123456"},
    {1774745999250000, "2026-03-29 01:59:59.250000"},
};

TEST(LocalTime, InstantsKeepTheirLocalTimeWithTheSecondsKeptOrNot) {
  const testing::LocalZone zone("Europe/Berlin");
  for (const bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "seconds kept" : "each asked");
    std::optional<LocalSecondsKept> seconds;
    if (kept) seconds.emplace();
    for (const Instant& i : kInstants) EXPECT_EQ(shown(local_datetime(at(i.micros))), i.expected) << i.micros;
  }
}

// A second kept goes with its keeper: the zone set afterwards is the one
// read, as without it.
TEST(LocalTime, ASecondKeptIsForgottenWithItsKeeper) {
  const std::int64_t micros = 1767225600123456;
  {
    const testing::LocalZone zone("Europe/Berlin");
    const LocalSecondsKept seconds;
    EXPECT_EQ(shown(local_datetime(at(micros))), "2026-01-01 01:00:00.123456");
  }
  const testing::LocalZone zone("America/New_York");  // python3: 2025-12-31 19:00:00.123456
  const LocalSecondsKept seconds;
  EXPECT_EQ(shown(local_datetime(at(micros))), "2025-12-31 19:00:00.123456");
}

}  // namespace
}  // namespace vx
