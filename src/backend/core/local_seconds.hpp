#pragma once
// While a LocalSecondsKept lives, local_datetime on its thread asks the C
// library once per second in a row instead of once per call: localtime_r
// takes the library's one lock of the zone every time, so threads turning
// many instants of a few seconds into local time side by side (a chunk's
// report rows) would queue there. The zone is the one in force when each
// second is first asked about.
#include <cstdint>

#include "backend/core/temporal.hpp"

namespace vx {

class LocalSecondsKept {
 public:
  LocalSecondsKept();
  ~LocalSecondsKept();
  LocalSecondsKept(const LocalSecondsKept&) = delete;
  LocalSecondsKept& operator=(const LocalSecondsKept&) = delete;

  // The kept second's local time, its microseconds zero: asked for by
  // local_datetime, which fills it when `seconds` is another one.
  struct Second {
    std::int64_t seconds = 0;
    DateTime local{};
    bool known = false;
  };
  // The innermost one of this thread, or none.
  [[nodiscard]] static Second* current();

 private:
  Second second_;
  LocalSecondsKept* outer_;
};

}  // namespace vx
