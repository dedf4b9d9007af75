// How a worker takes the credentials the server hands it: the whole message
// from a pipe whose writer is gone, or nothing and an error, never a part
// taken as the whole; and how a process takes them out of its environment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backend/core/errors.hpp"
#include "backend/core/secret_variables.hpp"

namespace vx {
namespace {

using namespace std::string_literals;

// VX_SECRET_KEY: the program reads none of these values here, so the
// cases may change what this process holds.
constexpr const char* kName = "VX_SECRET_KEY";

// A pipe holding `bytes`, its writer closed unless `keep_writer`.
int pipe_holding(const std::string& bytes, bool keep_writer, int* writer) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  if (!bytes.empty() && ::write(fds[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("write failed");
  }
  if (keep_writer) {
    *writer = fds[1];
  } else {
    ::close(fds[1]);
    *writer = -1;
  }
  return fds[0];
}

TEST(SecretVariables, AMessageCountsOnlyWhenWholeAndOfItsForm) {
  ::setenv(kName, "from-the-environment", 1);
  struct Case {
    const char* what;
    std::string bytes;
    bool keep_writer;
  };
  // The form as the server writes it: a head line, then NAME NUL value NUL.
  const std::vector<Case> refused = {
      {"the writer still open (the end never seen)", "vx-secret-variables 1\n"s + kName + "\0held\0"s, true},
      {"cut inside a value", "vx-secret-variables 1\n"s + kName + "\0hel"s, false},
      {"cut after a name", "vx-secret-variables 1\n"s + kName, false},
      {"another head", "vx-secret-variables 2\n"s + kName + "\0held\0"s, false},
      {"nothing at all", "", false},
      {"a name that is no credential", "vx-secret-variables 1\nHOME\0/tmp\0"s, false},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    int writer = -1;
    const int fd = pipe_holding(c.bytes, c.keep_writer, &writer);
    EXPECT_THROW((void)receive_secret_variables(fd), OSError);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the pipe stays open";
    if (writer >= 0) ::close(writer);
    EXPECT_EQ(secret_variable(kName), "from-the-environment");
    EXPECT_EQ(secret_variables_message().find(kName), std::string::npos);
  }

  {
    SCOPED_TRACE("no pipe: a worker started by hand");
    const int fd = ::open("/dev/null", O_RDONLY);
    EXPECT_FALSE(receive_secret_variables(fd));
    EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "someone else's descriptor is closed";
    ::close(fd);
    EXPECT_EQ(secret_variable(kName), "from-the-environment");
  }

  // A value holding what the message's separators are made of.
  const std::string message = "vx-secret-variables 1\n"s + kName + "\0a=b\nc\0"s;
  int writer = -1;
  const int fd = pipe_holding(message, false, &writer);
  EXPECT_TRUE(receive_secret_variables(fd));
  EXPECT_EQ(secret_variable(kName), "a=b\nc");
  // What a worker of this process would be handed.
  const std::string handed = secret_variables_message();
  EXPECT_TRUE(handed.starts_with("vx-secret-variables 1\n")) << handed;
  EXPECT_NE(handed.find(kName + "\0a=b\nc\0"s), std::string::npos) << handed;
  ::unsetenv(kName);
}

TEST(SecretVariables, TheyLeaveTheEnvironmentAndTheirStartingText) {
  // Another name than above, as both may run in one process; the other
  // variables, which other tests of the process may read, come back after.
  constexpr const char* name = "VX_ORCHESTRATOR_API_KEY";
  std::vector<std::pair<std::string, std::string>> others;
  for (const char* other : {"VX_ENCRYPTION_KEY", "VX_SECRET_KEY"}) {
    if (const char* v = std::getenv(other)) others.emplace_back(other, v);
  }
  // The starting block as main receives it; the value given twice reads as
  // getenv reads it, the first.
  std::string first = "VX_ORCHESTRATOR_API_KEY=s3cret";
  std::string second = "VX_ORCHESTRATOR_API_KEY=other";
  std::string home = "HOME=/home/ann";
  std::vector<char*> envp = {first.data(), home.data(), second.data(), nullptr};
  ::setenv(name, "s3cret", 1);
  withhold_secret_variables(envp.data());
  for (const auto& [other, value] : others) ::setenv(other.c_str(), value.c_str(), 1);
  EXPECT_EQ(std::getenv(name), nullptr);
  EXPECT_EQ(secret_variable(name), "s3cret");
  EXPECT_EQ(first, std::string(first.size(), '\0'));
  EXPECT_EQ(second, std::string(second.size(), '\0'));
  EXPECT_EQ(home, "HOME=/home/ann");
}

}  // namespace
}  // namespace vx
