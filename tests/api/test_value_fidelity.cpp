// Every value arrives as its source holds it, for every pair of source and
// target kinds: one table of values (tests/fixtures/fidelity/values.py:
// integers at their bounds, floats at the ends of the double range, long
// decimals, text of every script and control character, dates, times and
// date-times at midnight, booleans, JSON maps, lists and scalars, bytes,
// nulls) seeded into each source kind by that kind's own client, copied by
// one run of Migrate Records steps through the running program's API into
// each target kind, and read back by the target's own client (psql,
// mariadb, python's sqlite3 and csv); MariaDB both strict and with an empty
// sql_mode, which takes a value it cannot hold with only a warning, so
// that each of its narrow columns is held to refusing it all the same.
// The expected cells come from python3 and the databases themselves; where
// a kind prescribes a different form (booleans as True and False in CSV
// files, a CSV file's empty cell for a null, SQLite's own NUMERIC
// conversion, ...) the table names that difference and why, and the cell
// is held to it.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/executions_http.hpp"
#include "api/rest_adaptor_files.hpp"
#include "backend/adaptors/database/url.hpp"
#include "support/fixture_service.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

const fs::path kValues = fs::path(VX_FIXTURES_DIR) / "fidelity" / "values.py";
const std::string kAdaptorName = "Values " + std::to_string(::getpid());
const std::string kAdaptorId = "values-" + std::to_string(::getpid());

struct Pair {
  std::string source, target;
};
void PrintTo(const Pair& p, std::ostream* os) { *os << p.source << " into " << p.target; }

std::string title(const std::string& kind) {
  if (kind == "csv") return "Csv";
  if (kind == "sqlite") return "Sqlite";
  if (kind == "postgresql") return "Postgresql";
  if (kind == "rest") return "Rest";
  if (kind == "jsonserver") return "JsonServer";
  if (kind == "mariadbpermissive") return "MariadbPermissive";
  return "Mariadb";
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// `args` given to values.py: its standard output, or nullopt when it failed
// (its standard error then goes to the test's output).
std::optional<std::string> values_py(const std::vector<std::string>& args) {
  std::string command = "python3 " + quoted(kValues.string());
  for (const auto& a : args) command += " " + quoted(a);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

// A REST adaptor reading each table of the value table whole from its path
// (relative to the connection's API root), each field of the kind the
// table gives it, keyed on its key field.
OJson values_adaptor(const OJson& by_family) {
  OJson endpoints = OJson::array({endpoint("Test", "ping", "GET", by_family["int"]["path"].get<std::string>())});
  OJson tables = OJson::object();
  for (const auto& [family, table] : by_family.items()) {
    OJson list = endpoint("Extract", "list_" + family, "GET", table["path"].get<std::string>());
    list["record_list_path"] = constant("$[*]");
    endpoints.push_back(list);
    OJson table_fields = OJson::object();
    for (const auto& [column, kind] : table["fields"].items()) {
      table_fields[column] = field(column, kind.get<std::string>());
    }
    tables[family] = api_table(kAdaptorId, family, table_fields, {{"extract", endpoint_action("list_" + family)}});
    tables[family]["primary_key_field_name"] = table["key"];
  }
  return api_adaptor(kAdaptorName, kAdaptorId, {{"endpoints", endpoints}, {"tables", tables}});
}

bool is_rest(const std::string& kind) { return kind == "rest" || kind == "jsonserver"; }

// The variable naming the test server of a server kind; empty for the others.
std::string service_variable(const std::string& kind) {
  if (kind == "postgresql") return "VX_TEST_PG";
  if (kind == "mariadb") return "VX_TEST_MARIADB";
  // A MariaDB server with an empty sql_mode, which takes a value it cannot
  // hold with only a warning.
  if (kind == "mariadbpermissive") return "VX_TEST_MARIADB_PERMISSIVE";
  if (kind == "jsonserver") return "VX_TEST_JSON_SERVER";
  return "";
}

const std::string kTargetAdaptorName = "Values target " + std::to_string(::getpid());
const std::string kTargetAdaptorId = "values-target-" + std::to_string(::getpid());

// A REST adaptor writing each table of the value table by one POST a
// record to "t/<family>", each field of the kind the table gives it, values
// written bare with date-times and times to the microsecond, and null
// fields left out.
OJson target_adaptor(const OJson& by_family) {
  OJson endpoints = OJson::array({endpoint("Test", "ping", "GET", "t/ping")});
  OJson tables = OJson::object();
  for (const auto& [family, table] : by_family.items()) {
    OJson create = write_endpoint("Insert", "create_" + family, "POST", table["path"].get<std::string>());
    create["data_format_set_id"] = "exact";
    create["id_path"] = constant("id");
    endpoints.push_back(create);
    OJson table_fields = OJson::object();
    for (const auto& [column, kind] : table["fields"].items()) {
      table_fields[column] = field(column, kind.get<std::string>());
    }
    tables[family] = api_table(kTargetAdaptorId, family, table_fields, {{"insert", endpoint_action("create_" + family)}});
  }
  OJson exact = plain_format();
  exact["id"] = "exact";
  exact["name"] = "Exact";
  exact["datetime_format"] = {{"format_string", "%Y-%m-%d %H:%M:%S.%f"}};
  exact["time_format"] = {{"format_string", "%H:%M:%S.%f"}};
  return api_adaptor(kTargetAdaptorName, kTargetAdaptorId,
                     {{"endpoints", endpoints}, {"tables", tables}, {"data_schemes", OJson::array({exact})}});
}

class ValueFidelity : public JsonApiServer, public ::testing::WithParamInterface<Pair> {
 protected:
  // A REST source's adaptor. The test's own service ("rest") answers each
  // table's records as written, every digit of their numbers kept, from
  // the path of the table's family; json-server answers the notes that
  // seeding posted, as that JavaScript service holds them.
  void serve_rest_source(const std::string& kind, const std::string& prefix) {
    const auto listed = values_py({"rest-tables", kind, prefix});
    ASSERT_TRUE(listed);
    const OJson by_family = OJson::parse(*listed);
    if (kind == "rest") {
      for (const auto& [family, table] : by_family.items()) {
        const auto body = values_py({"rest-body", family});
        ASSERT_TRUE(body);
        service.route(FixtureHost::primary, "GET", "/api/" + family,
                      [text = *body](const FixtureRequest&) { return FixtureAnswer::json(text); });
      }
    }
    write_adaptor_file(server.data_root(), values_adaptor(by_family));
  }

  // A REST target: the test's own service takes each record posted to
  // "t/<family>" and answers with its id; the records it took are read
  // back from its journal.
  void serve_rest_target(const std::string& prefix) {
    const auto listed = values_py({"rest-target-tables", prefix});
    ASSERT_TRUE(listed);
    const OJson by_family = OJson::parse(*listed);
    service.route(FixtureHost::primary, "GET", "/api/t/ping", {FixtureAnswer::json("[]")});
    for (const auto& [family, table] : by_family.items()) {
      service.route(FixtureHost::primary, "POST", "/api/" + table["path"].get<std::string>(),
                    [](const FixtureRequest& request) {
                      const OJson record = OJson::parse(request.body, nullptr, false);
                      const OJson id = record.is_object() && record.contains("id") ? record["id"] : OJson(nullptr);
                      return FixtureAnswer::json(OJson{{"id", id}}.dump(), 201);
                    });
    }
    write_adaptor_file(server.data_root(), target_adaptor(by_family));
  }

  // The records the REST target took, as JSON lines of their paths and
  // bodies as sent, in a file for values.py.
  std::string rest_target_journal() const {
    const fs::path file = server.home() / "rest_target.jsonl";
    std::string lines;
    for (const auto& r : service.journal(FixtureHost::primary)) {
      if (r.method != "POST" || r.target.rfind("/api/t/", 0) != 0) continue;
      lines += OJson{{"path", r.target}, {"body", r.body}}.dump() + "\n";
    }
    write_file(file, lines);
    return file.string();
  }

  // Where a kind keeps its tables for the role "s" (source) or "t"
  // (target): a folder, a file or a server address.
  std::string where(const std::string& kind, const std::string& role) const {
    if (kind == "csv") return (server.home() / ("csv_" + role)).string();
    if (kind == "sqlite") return (server.home() / ("values_" + role + ".sqlite")).string();
    if (kind == "rest") return service.url(FixtureHost::primary, "/api/");
    if (kind == "jsonserver") return service_address("VX_TEST_JSON_SERVER") + "/";
    return service_address(service_variable(kind).c_str());
  }

  // The body that saves a connection of `kind` named `name` to `place`.
  static OJson connection_body(const std::string& kind, const std::string& name, const std::string& place) {
    if (kind == "csv") return csv_connection_body(place, name);
    if (kind == "rest" && name == "Target") return rest_connection_body(kTargetAdaptorId, name, {{"api_root", place}});
    if (is_rest(kind)) return rest_connection_body(kAdaptorId, name, {{"api_root", place}});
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

  // The saved connection's id, and its table names by their bare names
  // (servers may list a table under its schema).
  std::string save(const std::string& kind, const std::string& name, const std::string& place,
                   std::map<std::string, std::string>& listed) const {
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
      listed[dot == std::string::npos ? full : full.substr(dot + 1)] = full;
    }
    return id;
  }

  FixtureService service;
};

TEST_P(ValueFidelity, EveryValueArrivesAsTheSourceHoldsIt) {
  const Pair pair = GetParam();
  for (const std::string& kind : {pair.source, pair.target}) {
    const std::string env = service_variable(kind);
    if (env.empty()) continue;
    VX_REQUIRE_SERVICE(env.c_str(), address);
  }
  // Tables of this process and pair only: the servers are shared.
  const auto code = [](const std::string& kind) { return kind == "mariadbpermissive" ? std::string("mp") : kind.substr(0, 2); };
  const std::string prefix = "vf" + std::to_string(::getpid()) + "_" + code(pair.source) + code(pair.target);
  const std::string source = where(pair.source, "s");
  const std::string target = where(pair.target, "t");
  // Every table of a server is listed and read by each connection to it,
  // so a pair leaves none behind.
  struct Dropped {
    std::vector<std::string> kinds, places;
    std::string prefix;
    ~Dropped() {
      for (std::size_t i = 0; i < kinds.size(); ++i) (void)values_py({"drop", kinds[i], places[i], prefix});
    }
  } dropped{{pair.source, pair.target}, {source, target}, prefix};
  if (pair.source != "rest") {
    ASSERT_TRUE(values_py({"seed", pair.source, source, prefix})) << "seeding " << pair.source;
  }
  if (is_rest(pair.source)) serve_rest_source(pair.source, prefix);
  if (pair.target == "rest") {
    serve_rest_target(prefix);
  } else {
    ASSERT_TRUE(values_py({"create", pair.target, target, prefix})) << "creating " << pair.target;
  }
  const auto copied = values_py({"pairs", pair.source, pair.target, prefix});
  ASSERT_TRUE(copied);
  const OJson tables = OJson::parse(*copied);

  start();
  std::map<std::string, std::string> source_listed, target_listed;
  const std::string source_id = save(pair.source, "Source", source, source_listed);
  const std::string target_id = save(pair.target, "Target", target, target_listed);
  ASSERT_FALSE(source_id.empty() || target_id.empty());

  // One Migrate Records step per table the two kinds share, each field
  // onto the field of its name.
  OJson steps = OJson::array();
  for (const auto& t : tables) {
    const std::string family = t["family"];
    const std::string source_table = t["source"];
    const std::string target_table = t["target"];
    ASSERT_TRUE(source_listed.contains(source_table)) << source_table << " is not listed";
    ASSERT_TRUE(target_listed.contains(target_table)) << target_table << " is not listed";
    OJson key = simple_mapping("id");
    key["source_field"] = t["key"];
    OJson mappings = {{"id", key}};
    for (const auto& c : t["columns"]) mappings[c.get<std::string>()] = simple_mapping(c.get<std::string>());
    // A REST target's text fields take the same source field as their
    // field of the family's own kind.
    for (const auto& c : t.value("text_columns", OJson::array())) {
      OJson text = simple_mapping(c.get<std::string>());
      text["target_field"] = c.get<std::string>() + "_text";
      mappings[c.get<std::string>() + "_text"] = text;
    }
    OJson step = migrate_records(source_listed[source_table], target_listed[target_table], mappings, "Copy " + family);
    step["id"] = "mr_" + family;
    steps.push_back(step);
  }
  OJson project = new_project("Fidelity");
  project["connection_dict"] = {{"Source", {{"id", "src"}, {"connection_id", source_id}}},
                                {"Target", {{"id", "dst"}, {"connection_id", target_id}}}};
  project["procedures"] = main_procedure(steps);
  const fs::path run = save_and_start(project);
  ASSERT_FALSE(run.empty());
  // One step a table, some of them 100,000 characters a cell into a
  // server that other tests share: more than the usual minute and a half.
  EXPECT_EQ(final_status(run, std::chrono::seconds(360)), "COMPLETED") << slurp(run / "execution.log").substr(0, 4000);

  // Cell by cell: what the target's own client reads, against what the
  // source holds as the target kind writes it.
  const std::string read_from = pair.target == "rest" ? rest_target_journal() : target;
  const auto cells = values_py({"check", pair.source, source, pair.target, read_from, prefix});
  ASSERT_TRUE(cells) << "reading back " << pair.target;
  std::size_t count = 0;
  std::size_t start_of_line = 0;
  while (start_of_line < cells->size()) {
    std::size_t end = cells->find('\n', start_of_line);
    if (end == std::string::npos) end = cells->size();
    const OJson cell = OJson::parse(cells->substr(start_of_line, end - start_of_line));
    start_of_line = end + 1;
    ++count;
    const std::string why = cell["prescribed"].is_null() ? std::string("the source's value")
                                                         : "prescribed: " + cell["prescribed"].get<std::string>();
    EXPECT_EQ(cell["got"], cell["expected"])
        << cell["family"].get<std::string>() << " \"" << cell["case"].get<std::string>() << "\" (id "
        << cell["id"].get<std::string>() << ", column " << cell["column"].get<std::string>()
        << "): the source holds " << cell["source_value"].dump().substr(0, 200) << "; expected " << why;
  }
  EXPECT_GT(count, 50u);
  if (HasFailure()) {
    // What the run said of the records that did not arrive.
    std::string said;
    const std::string log = slurp(run / "execution.log");
    std::size_t at = 0;
    while (at < log.size() && said.size() < 6000) {
      std::size_t end = log.find('\n', at);
      if (end == std::string::npos) end = log.size();
      const std::string line = log.substr(at, end - at);
      if (line.find("ERROR") != std::string::npos || line.find("WARNING") != std::string::npos) {
        said += line.substr(0, 400) + "\n";
      }
      at = end + 1;
    }
    ADD_FAILURE() << "the run's errors and warnings:\n" << said;
  }
}

std::vector<Pair> pairs() {
  std::vector<Pair> out;
  for (const char* s : {"csv", "sqlite", "postgresql", "mariadb", "rest", "jsonserver"}) {
    for (const char* t : {"csv", "sqlite", "postgresql", "mariadb", "mariadbpermissive", "rest"}) out.push_back({s, t});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Kinds, ValueFidelity, ::testing::ValuesIn(pairs()),
                         [](const ::testing::TestParamInfo<Pair>& info) {
                           return title(info.param.source) + "Into" + title(info.param.target);
                         });

}  // namespace
}  // namespace vx::test
