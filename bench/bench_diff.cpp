// The conflict diff over two long versions of one article: 20,000 lines of
// headings, prose, lists and code (blank lines, braces and other lines that
// repeat), and a second version with blocks moved, lines changed, deleted
// and inserted, some of the inserted lines repeats of existing ones. Ours is
// unified_diff over the lines as the conflict view splits them; the
// reference is Debian's python3 running difflib.unified_diff over the same
// files in the same run. Both diffs must be the same, line for line, before
// the RESULT line. Prints our peak memory (VmHWM), whose goal is under
// 100 MB.
//
//   build/relwithdebinfo/bin/bench_diff [lines]     (VX_BENCH_SMOKE=1: 2,000 lines)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "backend/zendesk/sync/unified_diff.hpp"
#include "bench_check.hpp"

namespace fs = std::filesystem;
namespace bench = vx::bench;
using vx::zendesk::sync::split_lines_keepends;
using vx::zendesk::sync::unified_diff;

namespace {

// A small fixed generator, so every run diffs the same texts.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::size_t below(std::size_t n) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>((state_ >> 33) % n);
  }

 private:
  std::uint64_t state_;
};

const char* const kWords[] = {"sync",   "article", "section", "help",  "centre", "local", "remote", "hash",
                              "change", "plan",    "push",    "pull",  "state",  "file",  "link",   "table",
                              "user",   "update",  "draft",   "label", "order",  "position", "the", "a"};

std::string sentence(Random& rng, std::size_t words) {
  std::string s;
  for (std::size_t i = 0; i < words; ++i) {
    if (i) s += ' ';
    s += kWords[rng.below(std::size(kWords))];
  }
  return s;
}

// The first version: sections of prose, lists and code, about `total` lines.
std::vector<std::string> first_version(std::size_t total) {
  Random rng(7);
  std::vector<std::string> lines;
  for (std::size_t part = 0; lines.size() < total; ++part) {
    lines.push_back("## Part " + std::to_string(part) + "\n");
    lines.push_back("\n");
    for (std::size_t p = 0, n = 1 + rng.below(3); p < n; ++p) {
      lines.push_back(sentence(rng, 6 + rng.below(10)) + " (" + std::to_string(part) + "." + std::to_string(p) + ")\n");
      lines.push_back("\n");
    }
    for (std::size_t i = 0, n = rng.below(5); i < n; ++i) lines.push_back("- " + sentence(rng, 3) + "\n");
    lines.push_back("\n");
    if (part % 2 == 0) {
      lines.push_back("```python\n");
      lines.push_back("def step_" + std::to_string(part) + "(item):\n");
      lines.push_back("    if item is None:\n");
      lines.push_back("        return None\n");
      lines.push_back("    total = 0\n");
      lines.push_back("    for x in item:\n");
      lines.push_back("        total += x * " + std::to_string(rng.below(9)) + "\n");
      lines.push_back("    return total\n");
      lines.push_back("```\n");
      lines.push_back("\n");
    }
  }
  lines.resize(total);
  return lines;
}

// The second version: five blocks moved elsewhere, one line in 60 changed,
// some ranges deleted, and lines inserted, a third of them repeats of
// lines the text already holds.
std::vector<std::string> second_version(std::vector<std::string> lines) {
  Random rng(11);
  const std::size_t total = lines.size();
  for (int move = 0; move < 5; ++move) {
    const std::size_t size = std::max<std::size_t>(1, total / 100 + rng.below(total / 25 + 1));
    const std::size_t from = rng.below(lines.size() - size);
    std::vector<std::string> block(lines.begin() + static_cast<std::ptrdiff_t>(from),
                                   lines.begin() + static_cast<std::ptrdiff_t>(from + size));
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(from),
                lines.begin() + static_cast<std::ptrdiff_t>(from + size));
    const std::size_t to = rng.below(lines.size());
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(to), block.begin(), block.end());
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (rng.below(60) == 0) lines[i] = "Changed: " + lines[i];
  }
  for (int cut = 0; cut < 10; ++cut) {
    const std::size_t size = 1 + rng.below(30);
    const std::size_t from = rng.below(lines.size() - size);
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(from),
                lines.begin() + static_cast<std::ptrdiff_t>(from + size));
  }
  Random words(13);
  for (std::size_t n = 0, count = total / 100; n < count; ++n) {
    const std::size_t at = rng.below(lines.size());
    std::string line = n % 3 == 0 ? lines[rng.below(lines.size())] : "Added " + sentence(words, 8) + "\n";
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
  }
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l;
  return s;
}

long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

constexpr const char* kReference = R"PY(
import difflib, sys, time
old = open(sys.argv[1], encoding="utf-8", newline="").read().splitlines(True)
new = open(sys.argv[2], encoding="utf-8", newline="").read().splitlines(True)
best = None
for _ in range(int(sys.argv[3])):
    start = time.perf_counter()
    diff = "".join(difflib.unified_diff(old, new, "a.md", "a.md (zendesk)"))
    seconds = time.perf_counter() - start
    best = seconds if best is None else min(best, seconds)
tally = Tally()
for line in diff.splitlines(True):
    tally.add(line)
print("seconds %.6f" % best)
print("diff", tally)
)PY";

}  // namespace

int main(int argc, char** argv) {
  const char* smoke = std::getenv("VX_BENCH_SMOKE");
  const bool is_smoke = smoke != nullptr && std::string_view(smoke) == "1";
  const long wanted = argc > 1 ? std::atol(argv[1]) : is_smoke ? 2000 : 20000;
  bench::require(wanted > 0, "the number of lines must be positive");
  const auto total = static_cast<std::size_t>(wanted);
  const int rounds = is_smoke ? 1 : 3;

  const fs::path work = fs::temp_directory_path() / ("vx-bench-diff-" + std::to_string(::getpid()));
  fs::create_directories(work);
  bench::remove_at_exit(work);
  const std::vector<std::string> a_lines = first_version(total);
  const std::vector<std::string> b_lines = second_version(a_lines);
  const std::string old_text = joined(a_lines), new_text = joined(b_lines);
  std::ofstream(work / "old.md", std::ios::binary) << old_text;
  std::ofstream(work / "new.md", std::ios::binary) << new_text;
  std::printf("versions: %zu and %zu lines, %.1f and %.1f KB\n", a_lines.size(), b_lines.size(),
              old_text.size() / 1024.0, new_text.size() / 1024.0);

  // Ours: the lines as the conflict view splits them, best of the rounds.
  std::string diff;
  double ours = 1e300;
  for (int round = 0; round < rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    diff = unified_diff(split_lines_keepends(old_text), split_lines_keepends(new_text), "a.md", "a.md (zendesk)");
    ours = std::min(ours, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  const long peak_kib = peak_rss_kib();
  bench::Tally tally;
  for (const auto& line : split_lines_keepends(diff)) tally.add(line);

  const fs::path script = work / "reference.py";
  std::ofstream(script) << bench::kPythonTally << kReference;
  const bench::Reference ref = bench::run_reference(
      "/usr/bin/python3 " + bench::shell_quote(script.string()) + " " + bench::shell_quote((work / "old.md").string()) +
      " " + bench::shell_quote((work / "new.md").string()) + " " + std::to_string(rounds));
  bench::agree("diff lines", tally.str(), ref["diff"]);
  const double theirs = ref.positive("seconds");

  std::printf("diff: %zu bytes; peak memory (VmHWM) %.1f MB, goal under 100 MB\n", diff.size(), peak_kib / 1024.0);
  std::printf("RESULT diff %.1f ms vs python_difflib %.1f ms ratio %.2f\n", ours * 1000, theirs * 1000, theirs / ours);
  return 0;
}
