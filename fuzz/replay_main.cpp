// Feeds files to a fuzz target's entry point without a fuzzing engine, so
// the committed corpus and every fixed finding run in the regular test suite.
//   fuzz_replay <target> <file-or-folder>...
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_replay_table.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <target> <file-or-folder>...\n", argv[0]);
    return 2;
  }
  // Entries without a name are skipped, since strcmp must not be given a null pointer.
  const vx::fuzz::Entry* entry = nullptr;
  for (const auto& e : vx::fuzz::kEntries) {
    if (e.name != nullptr && std::strcmp(e.name, argv[1]) == 0) entry = &e;
  }
  if (entry == nullptr) {
    std::fprintf(stderr, "unknown fuzz target: %s\n", argv[1]);
    return 2;
  }
  // Every path is resolved before the first input runs, so a mistyped one ends with 2 and nothing
  // replayed.
  std::vector<fs::path> files;
  for (int i = 2; i < argc; ++i) {
    const fs::path p = argv[i];
    if (fs::is_directory(p)) {
      for (const auto& de : fs::recursive_directory_iterator(p)) {
        if (de.is_regular_file()) files.push_back(de.path());
      }
    } else if (fs::is_regular_file(p)) {
      files.push_back(p);
    } else {
      std::fprintf(stderr, "no such file or folder: %s\n", p.c_str());
      return 2;
    }
  }
  // Folders that hold no files count as an error, or an empty corpus would pass as a success.
  if (files.empty()) {
    std::fprintf(stderr, "no inputs for %s\n", argv[1]);
    return 2;
  }
  for (const auto& f : files) {
    // Binary mode keeps the bytes exactly as stored, line ends included.
    std::ifstream in(f, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Named and flushed before the run, so if the target brings the process down, the last line
    // printed is the input that did it.
    std::printf("%s\n", f.c_str());
    std::fflush(stdout);
    entry->run(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  }
  std::printf("%zu inputs replayed through %s\n", files.size(), argv[1]);
  return 0;
}
