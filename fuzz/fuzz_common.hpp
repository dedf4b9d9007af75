#pragma once
// Shared by the fuzz targets: a property check that stops the run loudly
// (libFuzzer and the replay both report the abort with the input).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#define VX_FUZZ_CHECK(cond, ...)                                                \
  do {                                                                          \
    if (!(cond)) {                                                              \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, \
                   __LINE__);                                                   \
      std::abort();                                                             \
    }                                                                           \
  } while (0)

namespace vx::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace vx::fuzz
