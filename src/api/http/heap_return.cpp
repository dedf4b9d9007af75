#include "api/http/heap_return.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace vx::api::http {

namespace {

// Growth past which freed memory is handed back. A trim walks every arena
// and returns their free pages, which the next large request faults in
// again: it is done when there is much to give back, not after every
// request.
constexpr std::size_t kSlack = 64 * 1024 * 1024;

// The resident set after the last trim, lowered whenever a request ends
// below it (0 until the first request ends).
std::atomic<std::size_t> g_floor{0};
std::atomic<int> g_in_flight{0};
// The last trim ran while other requests held memory of their own.
std::atomic<bool> g_trim_again{false};
std::mutex g_trimming;

}  // namespace

std::size_t resident_bytes() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  unsigned long size = 0;
  unsigned long resident = 0;
  if (std::sscanf(text, "%lu %lu", &size, &resident) != 2) return 0;
  const long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<std::size_t>(resident) * static_cast<std::size_t>(page) : 0;
}

FreedMemoryReturn::FreedMemoryReturn() : resident_before_(resident_bytes()) { ++g_in_flight; }

FreedMemoryReturn::~FreedMemoryReturn() {
  const bool alone = --g_in_flight == 0;
  const std::size_t now = resident_bytes();
  if (now == 0) return;
  std::size_t floor = g_floor.load(std::memory_order_relaxed);
  if (floor == 0 || now < floor) {
    // Two requests ending at once may both lower it; either value will do.
    g_floor.store(now, std::memory_order_relaxed);
    floor = now;
  }
  const bool grown = now > resident_before_ + kSlack || now > floor + kSlack;
  if (!grown && !(alone && g_trim_again.load(std::memory_order_relaxed))) return;
  // One trim at a time; a request ending meanwhile leaves it to that one.
  std::unique_lock lock(g_trimming, std::try_to_lock);
  if (!lock.owns_lock()) return;
  g_trim_again.store(g_in_flight.load() != 0, std::memory_order_relaxed);
  ::malloc_trim(0);
  const std::size_t after = resident_bytes();
  if (after != 0) g_floor.store(after, std::memory_order_relaxed);
}

}  // namespace vx::api::http
