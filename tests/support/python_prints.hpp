#pragma once
// What python3 prints running a piece of code, for tests whose expected
// values come from Python's own modules (json, gzip, csv, math). A script
// that fails fails the test with its error output.
//
//   const std::string out = python3_prints("import sys; print(sys.argv[1])", {"x"});
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.hpp"

namespace vx::test {

// The standard output of `/usr/bin/python3 -c code args...`, fed `input` on
// its standard input; empty when the script failed (the test fails too).
inline std::string python3_prints(const std::string& code, const std::vector<std::string>& args = {},
                                  const std::string& input = "") {
  std::vector<std::string> argv = {"-c", code};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess py("/usr/bin/python3", argv);
  if (!input.empty()) py.write(input);
  py.close_stdin();
  const ChildResult r = py.wait();
  EXPECT_EQ(r.status, 0) << r.err;
  return r.status == 0 ? r.out : std::string();
}

}  // namespace vx::test
