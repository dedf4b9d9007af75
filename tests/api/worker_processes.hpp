// The worker processes of a run, as /proc shows them.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vx::test {

// The text of a file under /proc, empty when its process ended meanwhile
// (reading the file of a process that is gone fails with ESRCH, which the
// stream's reader throws).
inline std::string proc_text(const std::filesystem::path& file) {
  try {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return {};
  }
}

inline bool zombie(const std::filesystem::path& proc_entry) {
  const std::string text = proc_text(proc_entry / "stat");
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// The live processes started as the worker of `run`, found by their
// command line.
inline std::vector<pid_t> workers_of(const std::filesystem::path& run) {
  const std::string wanted = "--vx-worker=" + run.string();
  std::vector<pid_t> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); })) {
      continue;
    }
    const std::string cmdline = proc_text(it->path() / "cmdline");
    std::vector<std::string> args;
    for (std::size_t start = 0; start < cmdline.size();) {
      const std::size_t nul = cmdline.find('\0', start);
      args.push_back(cmdline.substr(start, nul - start));
      if (nul == std::string::npos) break;
      start = nul + 1;
    }
    if (std::find(args.begin(), args.end(), wanted) != args.end() && !zombie(it->path())) {
      out.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return out;
}

}  // namespace vx::test
