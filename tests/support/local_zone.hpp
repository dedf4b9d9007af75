#pragma once
// Sets the machine's zone (TZ) for the life of one object, for tests of
// code that reads local time.
#include <cstdlib>
#include <ctime>
#include <string>

namespace vx::testing {

class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~LocalZone() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;

 private:
  std::string old_;
  bool had_ = false;
};

}  // namespace vx::testing
