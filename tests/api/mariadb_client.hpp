// The program's server and the mariadb client, for tests that make and
// read back MariaDB tables with the server's own client.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "api/executions_http.hpp"
#include "api/instant_targets.hpp"
#include "backend/adaptors/database/url.hpp"

namespace vx::test {

// The program's server, and the mariadb client's option file for the test
// server at `address`.
class MariaDbClient : public InstantTargets {
 public:
  std::filesystem::path options_file;

  void write_options(const std::string& address) {
    const auto url = adaptors::database::DbUrl::parse(address);
    options_file = server.home() / "client.cnf";
    spit(options_file, "[client]\nhost=" + url.host.value_or("") + "\nport=" +
                           std::to_string(url.port.value_or(0)) + "\nuser=" + url.username.value_or("") +
                           "\npassword=" + url.password.value_or("") + "\ndatabase=" + url.database.value_or("") +
                           "\n");
  }

  // The mariadb client's output for `sql` (tab-separated, no header), or
  // nullopt when it failed.
  std::optional<std::string> mariadb(const std::string& sql) const {
    const std::filesystem::path script = server.home() / "statements.sql";
    spit(script, sql);
    FILE* pipe = ::popen(("mariadb --defaults-file=" + shell_quoted(options_file.string()) + " -N -B < " +
                          shell_quoted(script.string()) + " 2>&1")
                             .c_str(),
                         "r");
    if (pipe == nullptr) return std::nullopt;
    std::string out;
    char buffer[4096];
    for (std::size_t n = 0; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    if (::pclose(pipe) != 0) {
      ADD_FAILURE() << "mariadb: " << out;
      return std::nullopt;
    }
    return out;
  }
};

}  // namespace vx::test
