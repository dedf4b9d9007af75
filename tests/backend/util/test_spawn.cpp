// Children run to their end with their output captured. Time limits, stops
// and process groups are exercised through the script runner's tests; here
// the start failures and the capture itself.
#include "backend/util/spawn.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "backend/core/errors.hpp"
#include "support/temp_dir.hpp"

namespace {

vx::CaptureOptions sh(const std::string& command) {
  vx::CaptureOptions o;
  o.argv = {"/bin/sh", "-c", command};
  o.environment = {"PATH=/usr/bin:/bin", "ONLY=this"};
  o.timeout = std::chrono::seconds(30);
  return o;
}

TEST(RunCaptured, StartFailuresRaiseWithThePathConcerned) {
  vx::test::TempDir dir;
  vx::CaptureOptions missing_program = sh("true");
  missing_program.argv.front() = (dir.path() / "no-such-program").string();
  vx::CaptureOptions missing_folder = sh("true");
  missing_folder.working_directory = dir.path() / "no-such-folder";
  for (const auto& [options, message] :
       {std::pair{missing_program, "[Errno 2] No such file or directory: '" + missing_program.argv.front() + "'"},
        std::pair{missing_folder,
                  "[Errno 2] No such file or directory: '" + missing_folder.working_directory.string() + "'"}}) {
    try {
      (void)vx::run_captured(options);
      ADD_FAILURE() << "started";
    } catch (const vx::OSError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

TEST(RunCaptured, CapturesBothStreamsUpToTheLimitAndCountsTheRest) {
  // A descriptor of ours that the child must not inherit.
  const int ours = ::open("/dev/null", O_RDONLY);
  vx::CaptureOptions o = sh("printf 'hello world'; printf oops >&2; [ -e /proc/$$/fd/" + std::to_string(ours) +
                            " ] && printf ' inherited' >&2; printf \" $ONLY\" >&2; exit 3");
  o.capture_limit = 5;
  const vx::CapturedProcess p = vx::run_captured(o);
  EXPECT_EQ(p.returncode, 3);
  EXPECT_FALSE(p.timed_out);
  EXPECT_EQ(p.out.data, "hello");
  EXPECT_EQ(p.out.total_bytes, 11u);
  EXPECT_EQ(p.err.data, "oops ");
  o.capture_limit = 100;
  EXPECT_EQ(vx::run_captured(o).err.data, "oops this");
  ::close(ours);
}

}  // namespace
