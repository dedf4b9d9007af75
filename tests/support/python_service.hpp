#pragma once
// A service of a test's own written in python3 (tests/services/<script>),
// run as a child process for as long as the object lives: its first line
// on standard output is "listening PORT", each later line tells what it
// was asked.
//
//   PythonService proxy("proxies.py", {"socks5"});
//   ... send through 127.0.0.1:proxy.port() ...
//   EXPECT_NE(proxy.log().find("atyp=3"), std::string::npos);
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace vx::test {

class PythonService {
 public:
  PythonService(const std::string& script, const std::vector<std::string>& args)
      : process_("/usr/bin/env", arguments(script, args)) {
    if (process_.wait_for_output("\n", std::chrono::seconds(30))) {
      const std::string first = process_.output();
      if (first.starts_with("listening ")) port_ = std::stol(first.substr(10));
    }
  }
  // 0 when the service did not start: see log().
  [[nodiscard]] long port() const { return port_; }
  [[nodiscard]] std::string log() const { return process_.output(); }

 private:
  static std::vector<std::string> arguments(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> out{"python3", "-u",
                                 (std::filesystem::path(VX_SOURCE_DIR) / "tests" / "services" / script).string()};
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }
  ChildProcess process_;
  long port_ = 0;
};

}  // namespace vx::test
