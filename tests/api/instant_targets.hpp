// The database targets of the instant tests (PostgreSQL, MariaDB, SQLite):
// a connection body for each kind and its save through the API, and the
// output of the python3 fixture script that makes and reads the tables.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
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

// The lines of `log` that hold `part`; with `warnings`, those of them that
// are warnings.
inline std::size_t lines_with(const std::string& log, const std::string& part, bool warnings = false) {
  std::size_t n = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(part) != std::string::npos && (!warnings || line.find("WARNING") != std::string::npos)) ++n;
  }
  return n;
}

// The counts of a run's summary as its execution log writes them.
inline std::string summary_counts(int created, int updated) {
  return "Created: " + std::to_string(created) + ",\\n    Updated: " + std::to_string(updated) +
         ",\\n    Skipped: 0,\\n    Errors: 0";
}

// A keyed write's warnings of one run about its key field `field`, whose
// column keeps `digits` digits of a second: told once when `changed` keys
// were kept otherwise than given, once when `merged` records' different
// keys became one.
inline void expect_key_form_warnings(const std::string& log, const std::string& field, int digits, int changed,
                                     int merged) {
  const std::string keeps = digits == 0 ? "whole seconds" : std::to_string(digits) + " digits of a second";
  const std::string column = "Key mapping: the column of field '" + field + "' keeps";
  EXPECT_EQ(lines_with(log, column), changed > 0 ? 1U : 0U) << log.substr(0, 6000);
  if (changed > 0) {
    EXPECT_EQ(lines_with(log,
                         column + " " + keeps + ", so " + std::to_string(changed) +
                             " key values were matched and written as it stores them",
                         true),
              1U)
        << log.substr(0, 6000);
  }
  const std::string records = "records had a key in field '" + field + "'";
  EXPECT_EQ(lines_with(log, records), merged > 0 ? 1U : 0U) << log.substr(0, 6000);
  if (merged > 0) {
    EXPECT_EQ(lines_with(log, "Key mapping: " + std::to_string(merged) + " " + records, true), 1U)
        << log.substr(0, 6000);
  }
}

class InstantTargets : public JsonApiServer {
 protected:
  // A project whose one Migrate Records step writes `source_table` of the
  // connection `source_id` into `target_table` of `target_id` by the key
  // field `key`, updating the records it finds and creating the others.
  OJson keyed_project(const std::string& name, const std::string& source_id, const std::string& source_table,
                      const std::string& target_id, const std::string& target_table, const OJson& mappings,
                      const std::string& key) const {
    OJson step = migrate_records(source_table, target_table, mappings);
    step["options"] = {{"record_exists_action", "Update"},
                       {"record_does_not_exist_action", "Create"},
                       {"key_mapping", {key}}};
    OJson project = new_project(name);
    project["connection_dict"] = {{"Source", {{"id", "src"}, {"connection_id", source_id}}},
                                  {"Target", {{"id", "dst"}, {"connection_id", target_id}}}};
    project["procedures"] = main_procedure(OJson::array({step}));
    return project;
  }

  // Runs a keyed project three times, each run COMPLETED: the first
  // creates `first_created` of the `records` it reads and updates the
  // others, every later one creates none. `after` checks each run's log
  // and what the target holds then.
  void three_keyed_runs(const OJson& project, int first_created, int records,
                        const std::function<void(const std::string& log)>& after) const {
    for (int run_number = 1; run_number <= 3; ++run_number) {
      SCOPED_TRACE("run " + std::to_string(run_number));
      const std::filesystem::path run = save_and_start(project);
      ASSERT_FALSE(run.empty());
      const std::string status = final_status(run);
      const std::string log = slurp(run / "execution.log");
      EXPECT_EQ(status, "COMPLETED") << log.substr(0, 4000);
      const int created = run_number == 1 ? first_created : 0;
      const std::string made = summary_counts(created, records - created);
      EXPECT_NE(log.find(made), std::string::npos) << made << "\n" << log.substr(0, 6000);
      after(log);
    }
  }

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
