#include "backend/logging/stack_trace.hpp"

#include <execinfo.h>

#include <cstdlib>

namespace vx {

std::string stack_trace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out = "Traceback (most recent call first):";
  for (int i = 1; i < n && names; ++i) {
    out += "\n  ";
    out += names[i];
  }
  std::free(names);
  return out;
}

}  // namespace vx
