// Filters whose value is Python text holding a lone surrogate ('Zo' +
// chr(55296), in an equality, a list, a Contains, a query string or the
// text of a native query) over a database table that holds, beside plain
// names, the characters of that surrogate's escape. No text of such a
// value can go to the server: sent as its str() it would match the row
// holding the escape's characters. A step reading through such a filter
// fails, naming the value and the field, and writes nothing; query-data
// answers an error naming them. Clean filter values, text that only looks
// like an escape among them, still select exactly their rows. PostgreSQL,
// MariaDB and SQLite sources alike; the tables, the rows and the expected
// messages come from tests/fixtures/filter_lone_surrogates/tables.py
// (python3 is the oracle).
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/executions_http.hpp"
#include "api/instant_targets.hpp"
#include "api/rest_adaptor_files.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

const fs::path kTables = fs::path(VX_FIXTURES_DIR) / "filter_lone_surrogates" / "tables.py";
const std::string kSuffix = std::to_string(::getpid());

std::optional<std::string> tables(const std::vector<std::string>& args) {
  std::optional<std::string> out = python_output(kTables, args);
  if (!out) ADD_FAILURE() << "tables.py " << args.front() << " failed";
  return out;
}

struct Source {
  std::string kind;
  const char* service;  // nullptr: a file
};
void PrintTo(const Source& s, std::ostream* os) { *os << s.kind; }

// A filter of the table's field "name" (or "id"), as a step's options and
// query-data take it.
struct Case {
  std::string what;
  OJson query;
  // The Python expression of the value refused, with the field it filters
  // ("-": a native query's text); empty for a clean filter.
  std::string refused_field, refused_value;
  std::vector<long> ids;  // the rows a clean filter selects
  bool in_step = true;    // a step takes no query string: query-data only
};

OJson atomic(const std::string& field, const std::string& connective, const std::string& expression) {
  return {{"type_name", "atomic_standard"},
          {"field", field},
          {"connective", connective},
          {"expression", {{"expression_string", expression}}}};
}
OJson standard(const std::string& text) { return {{"type_name", "standard"}, {"query_string", text}}; }
OJson all_of(const OJson& first, const OJson& second) {
  return {{"type_name", "combined_standard"}, {"connective", "AND"}, {"sub_queries", OJson::array({first, second})}};
}
OJson native(const std::string& formula) {
  return {{"type_name", "native"}, {"query_string", {{"assignment", formula}}}};
}

const std::string kLone = "'Zo' + chr(55296)";
const std::string kNativeLone = "\"name = 'Zo\" + chr(55296) + \"'\"";

std::vector<Case> cases() {
  return {
      {"equal", atomic("name", "Is Equal To", kLone), "name", kLone, {}},
      {"not equal", atomic("name", "Is Not Equal To", kLone), "name", kLone, {}},
      {"in a list", atomic("name", "In", "['Ann', " + kLone + "]"), "name", "['Ann', " + kLone + "]", {}},
      {"contains", atomic("name", "Contains", "chr(55296)"), "name", "chr(55296)", {}},
      {"query string", standard("[name] = " + kLone), "name", kLone, {}, false},
      {"query string joined", standard("[id] >= 1 AND [name] = " + kLone), "name", kLone, {}, false},
      {"combined", all_of(atomic("id", "Greater Than or Equal To", "1"), atomic("name", "Is Equal To", kLone)), "name",
       kLone, {}},
      {"native formula", native(kNativeLone), "-", kNativeLone, {}},
      {"clean equal", atomic("name", "Is Equal To", "'Zoe'"), "", "", {1}},
      {"escape text equal", atomic("name", "Is Equal To", "'Zo\\\\ud800'"), "", "", {2}},
      {"clean in a list", atomic("name", "In", "['Ann', 'Zoe']"), "", "", {1, 3}},
      {"clean contains", atomic("name", "Contains", "'\\\\u'"), "", "", {2}},
      {"clean query string", standard("[name] = 'Ann'"), "", "", {3}, false},
      {"number in a query string", standard("[id] >= 2"), "", "", {2, 3}, false},
      {"clean combined",
       all_of(atomic("id", "Greater Than or Equal To", "2"), atomic("name", "Is Not Equal To", "'Ann'")), "", "", {2}},
      {"clean native formula", native("\"name = 'Zo\" + 'e' + \"'\""), "", "", {1}},
  };
}

// Whether `text` holds `message`, as it is or as a JSON string writes it.
bool mentions(const std::string& text, const std::string& message) {
  const std::string escaped = OJson(message).dump();
  return text.find(message) != std::string::npos ||
         text.find(escaped.substr(1, escaped.size() - 2)) != std::string::npos;
}

class FilterLoneSurrogates : public InstantTargets, public ::testing::WithParamInterface<Source> {};

TEST_P(FilterLoneSurrogates, AFilterValueHoldingOneFailsTheReadNamingItAndCleanValuesSelectTheirRows) {
  const Source s = GetParam();
  std::string where;
  if (s.service != nullptr) {
    where = service_address(s.service);
    ASSERT_FALSE(where.empty()) << s.service << " is not set: start the servers with scripts/test-services.sh";
  } else {
    where = (server.home() / "source.sqlite").string();
  }
  const std::string table = "fls" + kSuffix + "_" + s.kind;
  struct Dropped {
    std::string kind, where, table;
    ~Dropped() { (void)python_output(kTables, {"drop", kind, where, table}); }
  } dropped{s.kind, where, table};
  ASSERT_TRUE(tables({"create", s.kind, where, table}));
  const fs::path target_file = server.home() / "target.sqlite";
  const std::string target_table = "copied";
  ASSERT_TRUE(tables({"target", target_file.string(), target_table}));

  start();
  const auto [source_id, source_table] = save(target_body(s.kind, where, "Source"), table);
  ASSERT_FALSE(source_table.empty());
  const auto [target_id, listed_target] = save(target_body("sqlite", target_file.string()), target_table);
  ASSERT_FALSE(listed_target.empty());

  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    std::string refused;
    if (!c.refused_value.empty()) {
      const std::optional<std::string> message = tables({"refused", c.refused_field, c.refused_value});
      ASSERT_TRUE(message);
      refused = message->substr(0, message->size() - 1);
    }
    OJson query = c.query;
    query["connection_id"] = source_id;
    query["table_name"] = source_table;

    // query-data: an error answer naming the value, or exactly the rows.
    const HttpAnswer page = post_json("/api/connections/" + source_id + "/query-data",
                                      {{"table_name", source_table}, {"query", query}, {"limit", 10}});
    if (!refused.empty()) {
      EXPECT_GE(page.status, 400) << page.text;
      EXPECT_TRUE(mentions(page.text, refused)) << refused << "\n" << page.text;
    } else {
      ASSERT_EQ(page.status, 200) << page.text;
      std::vector<long> ids;
      const OJson answer = page.json();
      for (const auto& r : answer["records"]) ids.push_back(r["id"].get<long>());
      std::sort(ids.begin(), ids.end());
      EXPECT_EQ(ids, c.ids) << page.text;
    }

    // A step reading through the filter into SQLite: FAILED naming the
    // value with nothing written, or COMPLETED with exactly the rows.
    if (!c.in_step) continue;
    ASSERT_TRUE(tables({"target", target_file.string(), target_table}));
    OJson mappings = {{"id", simple_mapping("id")}, {"name", simple_mapping("name")}};
    OJson step = migrate_records(source_table, listed_target, mappings);
    step["options"] = {{"query", query}};
    OJson project = new_project("Filter lone surrogates " + s.kind + " " + c.what);
    project["connection_dict"] = {{"Source", {{"id", "src"}, {"connection_id", source_id}}},
                                  {"Target", {{"id", "dst"}, {"connection_id", target_id}}}};
    project["procedures"] = main_procedure(OJson::array({step}));
    const fs::path run = save_and_start(project);
    ASSERT_FALSE(run.empty());
    const std::string status = final_status(run);
    const std::string log = slurp(run / "execution.log");
    const std::optional<std::string> written = tables({"read", target_file.string(), target_table});
    ASSERT_TRUE(written);
    const OJson held = OJson::parse(*written);
    if (!refused.empty()) {
      EXPECT_EQ(status, "FAILED") << log.substr(0, 6000);
      EXPECT_TRUE(mentions(log, refused)) << refused << "\n" << log.substr(0, 6000);
      EXPECT_TRUE(held.empty()) << held.dump();
    } else {
      EXPECT_EQ(status, "COMPLETED") << log.substr(0, 6000);
      EXPECT_EQ(held.get<std::vector<long>>(), c.ids) << log.substr(0, 6000);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, FilterLoneSurrogates,
                         ::testing::Values(Source{"sqlite", nullptr}, Source{"postgresql", "VX_TEST_PG"},
                                           Source{"mariadb", "VX_TEST_MARIADB"}),
                         [](const auto& info) { return info.param.kind; });

}  // namespace
}  // namespace vx::test
