// Blobs that a SQLite column declared TEXT holds (x'00ff', which is not
// UTF-8; x'616263' and x'c3a9', which are; the empty blob), copied through
// the running program's API into text and binary columns of each kind and
// into a CSV file, each read back by the target's own client (python's
// sqlite3 and csv, psql, mariadb: tests/fixtures/blob_text/blobs.py). A
// binary column gets every blob exactly; a text column gets the text of the
// blobs that are UTF-8, and the record of the other fails naming the column,
// in its report row and in the run's counts, never a display text such as
// b'\x00\xff' reported as created. Every answer that carries such cells (the
// explorer's pages and related records, the run's record and its report) is
// strict UTF-8 JSON without a lone surrogate, as python's decoders judge.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/executions_http.hpp"
#include "api/rest_adaptor_files.hpp"
#include "backend/adaptors/database/url.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

const fs::path kBlobs = fs::path(VX_FIXTURES_DIR) / "blob_text" / "blobs.py";

std::string single_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The command's output, or nothing when it fails.
std::optional<std::string> shell(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

std::optional<std::string> blobs_py(const std::vector<std::string>& args) {
  std::string command = "python3 " + single_quoted(kBlobs.string());
  for (const auto& a : args) command += " " + single_quoted(a);
  return shell(command);
}

std::vector<OJson> json_lines(const std::string& text) {
  std::vector<OJson> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) out.push_back(OJson::parse(text.substr(at, end - at)));
    at = end + 1;
  }
  return out;
}

// python's verdict on an answer's bytes, then its cells against the
// fixture's blobs for `columns` (none: the verdict only).
std::vector<OJson> judged(const fs::path& scratch, const std::string& body, const std::vector<std::string>& columns) {
  const fs::path file = scratch / "answer.json";
  spit(file, body);
  std::string command = "python3 " + single_quoted(kBlobs.string()) + " answer";
  for (const auto& c : columns) command += " " + single_quoted(c);
  const auto out = shell(command + " < " + single_quoted(file.string()));
  if (!out) return {};
  return json_lines(*out);
}

// The answer is strict UTF-8 JSON without lone surrogates; `what` names it.
void expect_strict(const fs::path& scratch, const std::string& what, const std::string& body) {
  const std::vector<OJson> verdict = judged(scratch, body, {});
  ASSERT_FALSE(verdict.empty()) << what << ": python could not judge the answer";
  EXPECT_EQ(verdict.front()["valid"], true) << what << ": " << verdict.front().dump() << "\n" << body.substr(0, 2000);
}

OJson connection_body(const std::string& kind, const std::string& name, const std::string& place) {
  if (kind == "postgresql") return postgresql_connection_body(name, place);
  if (kind == "csv") return csv_connection_body(place, name);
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

class BlobServer : public JsonApiServer {
 protected:
  // The saved connection's id, and the name it lists `table` under.
  std::string save(const std::string& kind, const std::string& name, const std::string& place,
                   const std::string& table, std::string& listed) const {
    const HttpAnswer saved = post_json("/api/connections/save", connection_body(kind, name, place));
    EXPECT_EQ(saved.status, 200) << saved.text;
    if (saved.status != 200) return "";
    const std::string id = saved.json()["id"];
    const HttpAnswer tables = get("/api/connections/" + id + "/tables");
    EXPECT_EQ(tables.status, 200) << tables.text;
    if (tables.status != 200) return id;
    for (const auto& t : tables.json()) {
      const std::string full = t["name"];
      const auto dot = full.rfind('.');
      if (full == table || (dot != std::string::npos && full.substr(dot + 1) == table)) listed = full;
    }
    return id;
  }
};

struct Target {
  std::string name;
  std::string kind;  // sqlite, postgresql, mariadb, csv
  std::string type;  // of the target's column v
  bool binary;       // v holds bytes
};
void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }

class BlobsIntoTargets : public BlobServer, public ::testing::WithParamInterface<Target> {};

TEST_P(BlobsIntoTargets, ArriveAsBytesOrUtf8TextOrTheRecordFailsNamingTheColumn) {
  const Target c = GetParam();
  std::string place;
  if (c.kind == "postgresql") {
    VX_REQUIRE_SERVICE("VX_TEST_PG", address);
    place = address;
  } else if (c.kind == "mariadb") {
    VX_REQUIRE_SERVICE("VX_TEST_MARIADB", address);
    place = address;
  } else if (c.kind == "sqlite") {
    place = (server.home() / "target.sqlite").string();
  } else {
    place = (server.home() / "files").string();
  }
  const std::string table = "blt" + std::to_string(::getpid()) + "_" + c.name;
  const std::string source = (server.home() / "source.sqlite").string();
  struct Dropped {
    std::string kind, place, table;
    ~Dropped() { (void)blobs_py({"drop", kind, place, table}); }
  } drop_target{c.kind, place, table};
  ASSERT_TRUE(blobs_py({"seed", source, "cells"})) << "seeding the source";
  ASSERT_TRUE(blobs_py({"target", c.kind, place, table, c.type})) << "creating the target table";

  start();
  std::string source_table, target_table;
  const std::string source_id = save("sqlite", "Source", source, "cells", source_table);
  const std::string target_id = save(c.kind, "Target", place, table, target_table);
  ASSERT_FALSE(source_id.empty() || target_id.empty());
  ASSERT_FALSE(source_table.empty() || target_table.empty()) << "a table is not listed";

  OJson mappings = OJson::object();
  for (const char* f : {"id", "v"}) mappings[f] = simple_mapping(f);
  OJson project = new_project("Blobs");
  project["connection_dict"] = {{"Source", {{"id", "src"}, {"connection_id", source_id}}},
                                {"Target", {{"id", "dst"}, {"connection_id", target_id}}}};
  project["procedures"] = main_procedure(OJson::array({migrate_records(source_table, target_table, mappings)}));
  const fs::path run = save_and_start(project);
  ASSERT_FALSE(run.empty());
  EXPECT_EQ(final_status(run), "COMPLETED") << slurp(run / "execution.log").substr(0, 6000);

  // What the target's own client reads.
  const auto cells = blobs_py({"check", c.kind, place, table, c.binary ? "1" : "0"});
  ASSERT_TRUE(cells) << "reading back " << c.name;
  for (const OJson& cell : json_lines(*cells)) {
    EXPECT_EQ(cell["got"], cell["expected"]) << cell["case"].get<std::string>() << " (id " << cell["id"] << ")";
  }

  // The report: the blob that is not UTF-8 fails into a text column, naming
  // the column; everything else is created.
  const HttpAnswer report = record_report(run);
  ASSERT_EQ(report.status, 200) << report.text;
  expect_strict(server.home(), "the record report", report.text);
  const OJson r = report.json();
  EXPECT_EQ(r.value("created", -1), c.binary ? 4 : 3) << r.dump().substr(0, 3000);
  EXPECT_EQ(r.value("errors", -1), c.binary ? 0 : 1) << r.dump().substr(0, 3000);
  for (const auto& row : r["record_reports"]) {
    const std::string id = row["source_id"];
    if (id == "1" && !c.binary) {
      EXPECT_EQ(row["status"], "ERROR") << row.dump();
      const std::string error = row["error_message"].is_string() ? row["error_message"].get<std::string>() : "";
      EXPECT_NE(error.find("field 'v'"), std::string::npos) << "the failure names the column: " << row.dump();
    } else {
      EXPECT_EQ(row["status"], "CREATED") << row.dump();
    }
  }
  const HttpAnswer loaded = load(run);
  ASSERT_EQ(loaded.status, 200) << loaded.text;
  expect_strict(server.home(), "the execution", loaded.text);
}

INSTANTIATE_TEST_SUITE_P(Targets, BlobsIntoTargets,
                         ::testing::Values(Target{"sqlite_text", "sqlite", "TEXT", false},
                                           Target{"sqlite_blob", "sqlite", "BLOB", true},
                                           Target{"pg_text", "postgresql", "text", false},
                                           Target{"pg_bytea", "postgresql", "bytea", true},
                                           Target{"maria_longtext", "mariadb", "LONGTEXT", false},
                                           Target{"maria_longblob", "mariadb", "LONGBLOB", true},
                                           Target{"csv", "csv", "", false}),
                         [](const ::testing::TestParamInfo<Target>& info) { return info.param.name; });

// The explorer's answers for a table whose TEXT column `v` and BLOB column
// `b` hold the same blobs: each cell as the text it encodes when it is
// UTF-8, else as its base64 form, the TEXT column's exactly as the BLOB
// column's; every answer strict UTF-8 JSON without lone surrogates.
TEST_F(BlobServer, ExplorerAnswersCarryBlobsAsUtf8TextOrBase64) {
  const std::string source = (server.home() / "source.sqlite").string();
  ASSERT_TRUE(blobs_py({"seed", source, "cells"})) << "seeding the source";
  start();
  std::string listed;
  const std::string id = save("sqlite", "Source", source, "cells", listed);
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(listed, "cells");
  const std::string base = "/api/connections/" + id;

  struct Route {
    std::string name;
    std::string path;
    OJson body;
    bool whole;  // the values are not shortened: the cells can be compared
  };
  const std::vector<Route> routes = {
      {"query-data", base + "/query-data", {{"table_name", "cells"}, {"limit", 10}}, true},
      {"query-data shortened", base + "/query-data", {{"table_name", "cells"}, {"limit", 10}, {"truncate_values", 2}},
       false},
      {"related records", base + "/relationships/cells/1/query",
       {{"field_name", "parent"}, {"relationship_type", "incoming"}, {"source_table", "cells"}, {"limit", 10}}, true},
  };
  for (const Route& route : routes) {
    SCOPED_TRACE(route.name);
    const HttpAnswer a = post_json(route.path, route.body);
    ASSERT_EQ(a.status, 200) << a.text;
    const std::vector<OJson> verdict = judged(server.home(), a.text, route.whole ? std::vector<std::string>{"v", "b"}
                                                                                 : std::vector<std::string>{});
    ASSERT_FALSE(verdict.empty()) << "python could not judge the answer";
    EXPECT_EQ(verdict.front()["valid"], true) << verdict.front().dump() << "\n" << a.text.substr(0, 2000);
    EXPECT_EQ(a.json()["records"].size(), 4u) << a.text.substr(0, 2000);
    if (!route.whole) continue;
    ASSERT_EQ(verdict.size(), 1u + 2 * 4) << a.text.substr(0, 2000);
    for (std::size_t i = 1; i < verdict.size(); ++i) {
      EXPECT_EQ(verdict[i]["got"], verdict[i]["expected"]) << verdict[i].dump();
    }
  }
}

}  // namespace
}  // namespace vx::test
