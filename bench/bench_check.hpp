// What every benchmark does before its RESULT line: make sure both sides
// did the same work. A figure from a run where one side read fewer rows,
// computed other values or failed outright reads like a real figure, so a
// benchmark that cannot show agreement stops without one, exiting non-zero.
//
//   bench::agree("rows", ours, theirs);   // prints both, stops unless equal
//   bench::expect("rows", ours, 1000);    // the same against a known answer
//   bench::require(ok, "why not");        // stops unless ok
//   bench::Reference ref = bench::run_reference(command);  // stops unless exit 0
//
// A run with VX_BENCH_SMOKE=1 is a smoke run: the smallest input that still
// goes through every line and every agreement check (bench::size_arg,
// bench::smoke), so CI can run every benchmark after the tests and none
// rots unseen. Its figures mean nothing.
//
// What a benchmark makes on disk goes in a bench::WorkDir (or is named to
// bench::remove_at_exit): it is removed however the run ends, by returning
// from main, by a failed check, or by an uncaught exception.
//
// Values are compared as a Tally: how many, and a SHA-256 of their texts one
// a line (its first 64 bits shown). kPythonTally is the same tally in
// python3, so a reference script prepends it and prints `str(tally)`.
#pragma once

#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vx::bench {

[[noreturn]] inline void fail(const std::string& why) {
  std::fflush(stdout);
  std::fprintf(stderr, "no result: %s\n", why.c_str());
  std::exit(1);
}

inline void require(bool ok, const std::string& why) {
  if (!ok) fail(why);
}

template <class T>
std::string text_of(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else {
    std::ostringstream out;
    out << v;
    return out.str();
  }
}

// Prints `what` from two sides and stops unless they are equal.
template <class A, class B>
void same(const std::string& what, const char* a_name, const A& a_value, const char* b_name, const B& b_value) {
  const std::string a = text_of(a_value), b = text_of(b_value);
  if (!(a_value == b_value)) fail(what + " differ: " + a_name + " " + a + ", " + b_name + " " + b);
  if (a.size() <= 80) {
    std::printf("%s: %s %s, %s %s\n", what.c_str(), a_name, a.c_str(), b_name, b.c_str());
  } else {
    std::printf("%s: %s and %s the same\n", what.c_str(), a_name, b_name);
  }
}

// Stops unless both sides report the same for `what`; else prints it.
template <class A, class B>
void agree(const std::string& what, const A& ours, const B& theirs) {
  same(what, "ours", ours, "reference", theirs);
}

// Stops unless a figure for `what` (ours unless `whose` says) is the one
// the work must give.
template <class A, class B>
void expect(const std::string& what, const A& got, const B& expected, const char* whose = "ours") {
  same(what, whose, got, "expected", expected);
}

// How many values, and a digest of their texts in order.
class Tally {
 public:
  Tally() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void add(std::string_view text) {
    ++count_;
    EVP_DigestUpdate(ctx_.get(), text.data(), text.size());
    EVP_DigestUpdate(ctx_.get(), "\n", 1);
  }
  // "<count> <hex digest>"; the tally takes no more values after it.
  std::string str() {
    if (digest_.empty()) {
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int n = 0;
      EVP_DigestFinal_ex(ctx_.get(), md, &n);
      static const char* kHex = "0123456789abcdef";
      for (unsigned int i = 0; i < std::min(n, 8u); ++i) {
        digest_.push_back(kHex[md[i] >> 4]);
        digest_.push_back(kHex[md[i] & 15]);
      }
    }
    return std::to_string(count_) + " " + digest_;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
  std::size_t count_ = 0;
  std::string digest_;
};

constexpr const char* kPythonTally = R"PY(
import hashlib as _hashlib
class Tally:
    def __init__(self):
        self.n = 0
        self.h = _hashlib.sha256()
    def add(self, text):
        self.n += 1
        self.h.update(text.encode('utf-8'))
        self.h.update(b'\n')
    def __str__(self):
        return '%d %s' % (self.n, self.h.hexdigest()[:16])
)PY";

// The interpreter every reference runs: the system's own, the one the
// program is built against (another python3 may come first on PATH).
constexpr const char* kInterpreter = "/usr/bin/python3";

// The peak memory (VmHWM) of process `pid` in KiB; 0 once it has ended.
inline long process_peak_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// True in a smoke run (VX_BENCH_SMOKE=1).
inline bool smoke() {
  const char* s = std::getenv("VX_BENCH_SMOKE");
  return s != nullptr && std::string_view(s) == "1";
}

// A size from the command line: argument `index` when given, else
// `smoke_size` in a smoke run, else `full`.
template <class T>
T size_arg(int argc, char** argv, int index, T full, T smoke_size) {
  if (argc > index) {
    if constexpr (std::is_floating_point_v<T>) {
      return static_cast<T>(std::strtod(argv[index], nullptr));
    } else {
      return static_cast<T>(std::strtoll(argv[index], nullptr, 10));
    }
  }
  return smoke() ? smoke_size : full;
}

// A count that is not an argument (rounds, repeats, pools): `smoke_value`
// in a smoke run, else `full`.
template <class T>
T smoke_or(T full, T smoke_value) {
  return smoke() ? smoke_value : full;
}

namespace detail {

struct Made {
  std::mutex mutex;
  std::vector<std::filesystem::path> paths;
};
// Never destroyed, so it is still there for the exit handlers.
inline Made& made() {
  static Made* m = new Made;
  return *m;
}

inline void remove_made() noexcept {
  Made& m = made();
  std::lock_guard lock(m.mutex);
  std::error_code ec;
  for (auto it = m.paths.rbegin(); it != m.paths.rend(); ++it) std::filesystem::remove_all(*it, ec);
  m.paths.clear();
}

inline std::terminate_handler& previous_terminate() {
  static std::terminate_handler h = nullptr;
  return h;
}

// An uncaught exception ends the run through std::terminate, where no
// destructor or exit handler runs: remove what the run made, then let the
// usual handler report the exception and abort.
[[noreturn]] inline void on_terminate() {
  remove_made();
  if (previous_terminate() != nullptr) previous_terminate()();
  std::abort();
}

inline void watch_exits() {
  static const bool once = [] {
    (void)made();
    std::atexit(remove_made);
    previous_terminate() = std::set_terminate(on_terminate);
    return true;
  }();
  (void)once;
}

}  // namespace detail

// Removes `path` (a work folder or file of the benchmark) when the program
// ends: on return from main, on exit (a failed check) and on an uncaught
// exception.
inline void remove_at_exit(const std::filesystem::path& path) {
  detail::watch_exits();
  detail::Made& m = detail::made();
  std::lock_guard lock(m.mutex);
  m.paths.push_back(path);
}

// A fresh folder under the temporary folder, removed when it goes out of
// scope and however the run ends before that.
class WorkDir {
 public:
  explicit WorkDir(std::string_view topic = "work") {
    std::string pattern = (std::filesystem::temp_directory_path() / ("vx-bench-" + std::string(topic) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = pattern;
    remove_at_exit(path_);
  }
  ~WorkDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    detail::Made& m = detail::made();
    std::lock_guard lock(m.mutex);
    std::erase(m.paths, path_);
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// A reference's standard output, read as lines "<key> <value...>".
struct Reference {
  std::string command;
  std::string output;
  std::map<std::string, std::string> lines;

  // The value of line `key`; stops when the reference printed none.
  const std::string& operator[](const std::string& key) const {
    const auto it = lines.find(key);
    if (it == lines.end()) fail("the reference printed no '" + key + "' line: " + command + "\n" + output);
    return it->second;
  }
  // A positive number of seconds (or another measure) from line `key`.
  double positive(const std::string& key) const {
    const std::string& text = (*this)[key];
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || !(v > 0)) fail("the reference's '" + key + "' is not a positive number: " + text);
    return v;
  }
};

// Runs a reference through the shell and reads its standard output; stops
// when it cannot start or exits other than 0.
inline Reference run_reference(const std::string& command) {
  Reference r;
  r.command = command;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) fail("could not start the reference: " + command);
  char buf[65536];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) r.output.append(buf, n);
  const int status = ::pclose(pipe);
  if (status != 0) {
    const std::string how = WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                              : "status " + std::to_string(status);
    fail("the reference failed (" + how + "): " + command);
  }
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    const auto space = line.find(' ');
    if (space == std::string::npos) {
      r.lines[line] = "";
    } else {
      r.lines[line.substr(0, space)] = line.substr(space + 1);
    }
  }
  return r;
}

// The one-minute load average (/proc/loadavg), printed beside each figure:
// above kQuietLoad a figure is marked, since the load slows the two sides
// unequally and the ratio moves by tens of per cent between rounds.
constexpr double kQuietLoad = 2.0;
inline double load_average() {
  FILE* f = std::fopen("/proc/loadavg", "r");
  if (f == nullptr) return -1;
  double one = -1;
  if (std::fscanf(f, "%lf", &one) != 1) one = -1;
  std::fclose(f);
  return one;
}

// The median of per-round figures (the upper one of an even count); 0 for
// none. Rounds of ours and the reference alternate, so the ratio of each
// round compares the two under the same conditions, and the median of
// those ratios is the figure that a passing load moves least.
inline double median_of(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace vx::bench
