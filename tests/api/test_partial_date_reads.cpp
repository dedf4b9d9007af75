// A source's text that names only part of a date (a time of day, a month or
// a weekday alone, a day and month without year) is no date of the day of
// the run: read from a REST service's Date and DateTime fields, or from a
// CSV column that its first 1,001 rows type a date, it is treated as a text
// naming no date at all ("abc") is in the same place, with the value and
// the field named. Whole dates keep arriving as they are, in a SQLite and a
// PostgreSQL target, each read back by its own client. Expected values come
// from python3's datetime (tests/fixtures/instants/partial_dates.py).
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "api/instant_targets.hpp"
#include "api/rest_adaptor_files.hpp"
#include "support/fixture_service.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

const fs::path kScript = fs::path(VX_FIXTURES_DIR) / "instants" / "partial_dates.py";
const std::string kSuffix = std::to_string(::getpid());
const std::string kAdaptorName = "Partial dates " + kSuffix;
const std::string kAdaptorId = "partial-dates-" + kSuffix;

std::optional<std::string> script(const std::vector<std::string>& args) { return python_output(kScript, args); }

OJson spans_adaptor() {
  OJson list = endpoint("Extract", "list", "GET", "spans");
  list["record_list_path"] = constant("$");
  OJson fields = {{"id", field("id", "Integer")}, {"day", field("day", "Date")}, {"at", field("at", "DateTime")}};
  return api_adaptor(kAdaptorName, kAdaptorId,
                     {{"auth_schemes", OJson::array({{{"type_name", "None"}, {"id", "none"}}})},
                      {"endpoints", OJson::array({endpoint("Test", "ping", "GET", "spans"), list})},
                      {"tables", {{"spans", api_table(kAdaptorId, "spans", fields, {{"extract", endpoint_action("list")}})}}}});
}

// A text in one field of the last record, and what a read of it says.
struct Cell {
  std::string text, field;
};

// What a run of one source into one target came to.
struct Outcome {
  std::string status, held, log;
};

// The source and the target of a run.
struct Pair {
  std::string name, source, target;  // source: rest or csv; target: sqlite or postgresql
};
void PrintTo(const Pair& p, std::ostream* os) { *os << p.name; }

class PartialDateReads : public InstantTargets, public ::testing::WithParamInterface<Pair> {
 protected:
  void SetUp() override {
    InstantTargets::SetUp();
    const Pair p = GetParam();
    if (p.target == "postgresql") {
      VX_REQUIRE_SERVICE("VX_TEST_PG", address);
      place_ = address;
    } else {
      place_ = (server.home() / "spans.sqlite").string();
    }
    table_ = "pd" + kSuffix;
    service.route(FixtureHost::primary, "GET", "/api/spans", [this](const FixtureRequest&) {
      std::lock_guard lock(rows_mutex_);
      return FixtureAnswer::json(rows_);
    });
    write_adaptor_file(server.data_root(), spans_adaptor());
    start();
    if (p.source == "rest") {
      OJson rest =
          rest_connection_body(kAdaptorId, "Spans", {{"api_root", service.url(FixtureHost::primary, "/api/")}});
      rest["auth_scheme_id"] = "none";
      const HttpAnswer saved = post_json("/api/connections/save", rest);
      ASSERT_EQ(saved.status, 200) << saved.text;
      source_id_ = saved.json()["id"].get<std::string>();
      source_table_ = "spans";
    } else {
      folder_ = server.home() / "in";
      fs::create_directories(folder_);
      const HttpAnswer saved = post_json("/api/connections/save", csv_connection_body(folder_, "Spans"));
      ASSERT_EQ(saved.status, 200) << saved.text;
      source_id_ = saved.json()["id"].get<std::string>();
    }
  }
  void TearDown() override {
    if (GetParam().target == "postgresql" && !place_.empty()) (void)script({"drop", "postgresql", place_, table_});
    InstantTargets::TearDown();
  }

  // The source holding the whole dates, then `cell` (none when its text is
  // empty), migrated into a new target table.
  Outcome migrate(const Cell& cell) {
    const Pair p = GetParam();
    if (p.source == "rest") {
      const std::optional<std::string> body = script({"rows", cell.text, cell.field});
      EXPECT_TRUE(body);
      std::lock_guard lock(rows_mutex_);
      rows_ = body.value_or("[]");
    } else {
      // A file of its own each run, so no read of an earlier one is reused.
      source_table_ = "spans" + std::to_string(++runs_);
      EXPECT_TRUE(script({"csv", (folder_ / (source_table_ + ".csv")).string(), cell.text, cell.field}));
      const HttpAnswer cleared = post_json("/api/connections/" + source_id_ + "/clear-cache", OJson::object());
      EXPECT_EQ(cleared.status, 200) << cleared.text;
    }
    EXPECT_TRUE(script({"create", p.target, place_, table_}));
    if (target_table_.empty()) std::tie(target_id_, target_table_) = save(target_body(p.target, place_), table_);
    if (target_table_.empty()) return {};
    OJson mappings = {{"id", simple_mapping("id")}, {"day", simple_mapping("day")}, {"at", simple_mapping("at")}};
    OJson project = new_project("Partial dates " + std::to_string(++runs_));
    project["connection_dict"] = {{"Source", {{"id", "src"}, {"connection_id", source_id_}}},
                                  {"Target", {{"id", "dst"}, {"connection_id", target_id_}}}};
    project["procedures"] = main_procedure(OJson::array({migrate_records(source_table_, target_table_, mappings)}));
    const fs::path run = save_and_start(project);
    if (run.empty()) return {};
    return {final_status(run), script({"read", p.target, place_, table_}).value_or("unread"),
            slurp(run / "execution.log")};
  }
  // What a read says of `text` in `field`, as it says it of any text naming
  // no date there.
  [[nodiscard]] std::string message(const std::string& text, const std::string& field) const {
    const std::string said = field == "at" ? "Could not parse datetime from string '" + text + "'."
                                           : (text == "abc" ? "Unknown string format: " : "String does not contain a date: ") + text;
    if (GetParam().source == "rest") return "Failed to decode value for field '" + field + "': " + said;
    return said + " (file '" + (folder_ / (source_table_ + ".csv")).string() + "', data row 1005, column '" + field +
           "')";
  }

  FixtureService service;
  std::mutex rows_mutex_;
  std::string rows_ = "[]";
  std::string place_, table_, source_id_, source_table_, target_id_, target_table_;
  fs::path folder_;
  int runs_ = 0;
};

TEST_P(PartialDateReads, WholeDatesArriveAsTheSourceHoldsThem) {
  const Outcome got = migrate({"", ""});
  EXPECT_EQ(got.status, "COMPLETED") << got.log.substr(0, 6000);
  EXPECT_EQ(got.held, script({"expected", GetParam().source})) << got.log.substr(0, 6000);
}

TEST_P(PartialDateReads, TextNamingPartOfADateIsTreatedAsTextNamingNoDate) {
  const std::vector<Cell> cells = {{"10:30", "day"}, {"10:30", "at"},   {"January", "day"}, {"January", "at"},
                                   {"Monday", "day"}, {"Monday", "at"}, {"5 March", "day"}, {"5 March", "at"}};
  for (const std::string field : {"day", "at"}) {
    const Outcome none = migrate({"abc", field});
    EXPECT_NE(none.log.find(message("abc", field)), std::string::npos)
        << message("abc", field) << "\n" << none.log.substr(0, 6000);
    for (const Cell& c : cells) {
      if (c.field != field) continue;
      SCOPED_TRACE(c.text + " in " + c.field);
      const Outcome got = migrate(c);
      EXPECT_EQ(got.status, none.status) << got.log.substr(0, 6000);
      EXPECT_EQ(got.held, none.held);
      EXPECT_NE(got.log.find(message(c.text, c.field)), std::string::npos)
          << message(c.text, c.field) << "\n" << got.log.substr(0, 6000);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Pairs, PartialDateReads,
                         ::testing::Values(Pair{"RestToSqlite", "rest", "sqlite"},
                                           Pair{"RestToPostgres", "rest", "postgresql"},
                                           Pair{"CsvToSqlite", "csv", "sqlite"},
                                           Pair{"CsvToPostgres", "csv", "postgresql"}),
                         [](const ::testing::TestParamInfo<Pair>& info) { return info.param.name; });

}  // namespace
}  // namespace vx::test
