#include "backend/logging/stack_trace.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// GCC's libbacktrace reads the program's full symbol table, so functions in
// anonymous namespaces and static ones are named too, which the dynamic
// symbols that dladdr sees leave out.
#if defined(VX_HAVE_LIBBACKTRACE) && __has_include(<backtrace.h>)
#include <backtrace.h>
#define VX_USE_LIBBACKTRACE 1
#endif

namespace vx {
namespace {

// The readable form of a symbol name; the name itself when it is not a
// mangled C++ name.
std::string demangled(const char* name) {
  int status = 0;
  char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || !plain) return name;
  std::string out = plain;
  std::free(plain);
  return out;
}

std::string hex(std::uintptr_t value) {
  char text[2 + 2 * sizeof value + 1];
  std::snprintf(text, sizeof text, "0x%jx", static_cast<std::uintmax_t>(value));
  return text;
}

// "name+0x1f" from the dynamic symbols, or "library(+0x1234)" when the
// address has no exported name.
std::string frame_from_dladdr(void* address) {
  Dl_info info{};
  const auto pc = reinterpret_cast<std::uintptr_t>(address);
  if (::dladdr(address, &info) == 0) return hex(pc);
  if (info.dli_sname && info.dli_saddr) {
    return demangled(info.dli_sname) + "+" + hex(pc - reinterpret_cast<std::uintptr_t>(info.dli_saddr));
  }
  const char* file = info.dli_fname ? std::strrchr(info.dli_fname, '/') : nullptr;
  const std::string module = file ? file + 1 : (info.dli_fname ? info.dli_fname : "?");
  return module + "(+" + hex(pc - reinterpret_cast<std::uintptr_t>(info.dli_fbase)) + ")";
}

#ifdef VX_USE_LIBBACKTRACE
// One state per process, made on first use and kept: it holds what it read
// of the program's symbols. A failure to read them is not an error worth
// a line of its own; the frames then come from dladdr.
backtrace_state* symbol_state() {
  static backtrace_state* state =
      backtrace_create_state(nullptr, /*threaded=*/1, [](void*, const char*, int) {}, nullptr);
  return state;
}

struct Found {
  std::string name;
  std::uintptr_t offset = 0;
};

std::string frame_text(void* address) {
  // A return address points after its call: look up the call itself, so a
  // call that ends its function is still put in that function.
  const auto pc = reinterpret_cast<std::uintptr_t>(address);
  Found found;
  if (backtrace_state* state = symbol_state()) {
    backtrace_syminfo(
        state, pc - 1,
        [](void* data, std::uintptr_t at, const char* name, std::uintptr_t value, std::uintptr_t) {
          if (!name) return;
          auto* f = static_cast<Found*>(data);
          f->name = demangled(name);
          f->offset = at + 1 - value;
        },
        [](void*, const char*, int) {}, &found);
  }
  if (found.name.empty()) return frame_from_dladdr(address);
  return found.name + "+" + hex(found.offset);
}
#else
std::string frame_text(void* address) { return frame_from_dladdr(address); }
#endif

}  // namespace

std::string stack_trace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  std::string out(kStackTraceHeader);
  for (int i = 1; i < n; ++i) {
    out += "\n  ";
    out += frame_text(frames[i]);
  }
  return out;
}

bool is_stack_trace(std::string_view message) { return message.starts_with(kStackTraceHeader); }

}  // namespace vx
