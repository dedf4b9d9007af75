#pragma once
// Shared by the fuzz targets: a property check that stops the run loudly
// (libFuzzer and the replay both report the abort with the input).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <system_error>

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

// Every path under `top` with its kind and size, the paths under `skip`
// (the application log, which may grow) left out: what the import targets
// compare before and after each input.
inline std::map<std::string, std::string> tree(const std::filesystem::path& top, const std::string& skip) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string p = it->path().string();
    if (!skip.empty() && p.starts_with(skip)) continue;
    const auto st = it->symlink_status();
    std::string what = fs::is_directory(st) ? "d" : fs::is_symlink(st) ? "l" : "f";
    if (what == "f") what += std::to_string(fs::file_size(it->path(), ec));
    out[p] = what;
  }
  return out;
}

// `archive` with every header's declared size of its first member set far
// over the upload limit (an archive that lies about what it holds).
inline std::string declare_oversized(std::string archive) {
  for (const char* sig : {"PK\x03\x04", "PK\x01\x02"}) {
    const std::size_t at = archive.find(sig);
    if (at == std::string::npos) continue;
    const std::size_t field = at + (sig[2] == 3 ? 22 : 24);
    const std::uint32_t huge = 0x7FFFFFFF;
    if (field + 4 <= archive.size()) std::memcpy(archive.data() + field, &huge, 4);
  }
  return archive;
}

}  // namespace vx::fuzz
