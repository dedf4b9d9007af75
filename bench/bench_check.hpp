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
// Values are compared as a Tally: how many, and a SHA-256 of their texts one
// a line (its first 64 bits shown). kPythonTally is the same tally in
// python3, so a reference script prepends it and prints `str(tally)`.
#pragma once

#include <openssl/evp.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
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

// Removes `path` (a work folder of the benchmark) when the program exits,
// also when a check stops it.
inline void remove_at_exit(const std::filesystem::path& path) {
  static std::vector<std::filesystem::path> paths;
  if (paths.empty()) {
    std::atexit([] {
      std::error_code ec;
      for (const auto& p : paths) std::filesystem::remove_all(p, ec);
    });
  }
  paths.push_back(path);
}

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

}  // namespace vx::bench
