// The database targets of the instant tests (PostgreSQL, MariaDB, SQLite):
// a connection body for each kind and its save through the API, and the
// output of the python3 fixture script that makes and reads the tables.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api/rest_adaptor_files.hpp"
#include "backend/adaptors/database/url.hpp"

namespace vx::test {

inline std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// `script`'s standard output for `args` under python3, or nullopt when it
// failed.
inline std::optional<std::string> python_output(const std::filesystem::path& script,
                                                const std::vector<std::string>& args) {
  std::string command = "python3 " + shell_quoted(script.string());
  for (const auto& a : args) command += " " + shell_quoted(a);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

class InstantTargets : public JsonApiServer {
 protected:
  static OJson target_body(const std::string& kind, const std::string& place, const std::string& name = "Target") {
    if (kind == "postgresql") return postgresql_connection_body(name, place);
    OJson body = {{"type", "DatabaseConnection"}, {"adaptor_id", "database"}, {"name", name}};
    if (kind == "sqlite") {
      body["db_type"] = "SQLITE";
      body["connection_details"] = {{"file_path", place}};
      return body;
    }
    const auto url = adaptors::database::DbUrl::parse(place);
    body["db_type"] = "MARIADB";
    body["connection_details"] = {{"host", url.host.value_or("")}, {"port", url.port.value_or(0)},
                                  {"username", url.username.value_or("")}, {"password", url.password.value_or("")},
                                  {"database", url.database.value_or("")}};
    return body;
  }

  // The saved connection's id and the listed name of its table whose bare
  // name is `table`.
  std::pair<std::string, std::string> save(const OJson& body, const std::string& table) const {
    const HttpAnswer saved = post_json("/api/connections/save", body);
    EXPECT_EQ(saved.status, 200) << saved.text;
    if (saved.status != 200) return {};
    const std::string id = saved.json()["id"];
    const HttpAnswer tables = get("/api/connections/" + id + "/tables");
    EXPECT_EQ(tables.status, 200) << tables.text;
    std::string listed;
    for (const auto& t : tables.json()) {
      const std::string full = t["name"];
      const auto dot = full.rfind('.');
      const std::string bare = dot == std::string::npos ? full : full.substr(dot + 1);
      if (bare == table || full == table + ".csv") listed = full;
    }
    EXPECT_FALSE(listed.empty()) << table << " is not listed: " << tables.text;
    return {id, listed};
  }
};

}  // namespace vx::test
