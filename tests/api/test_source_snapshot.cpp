// A database source changed by another session while a run reads it page
// by page: rows inserted among the rows being read, one row's key moved
// back behind the read and another's moved ahead of it. The run delivers
// the rows the source held when the read began, each exactly once, and its
// report counts what the target holds. The target is another database, or
// another table of the source's own connection, which the run commits
// after every chunk.
//
// The change lands while the read is under way: the worker is stepped with
// SIGSTOP and SIGCONT until its first chunk is in the target, and is held
// stopped while the change is made.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <filesystem>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/executions_http.hpp"
#include "api/instant_targets.hpp"
#include "api/rest_adaptor_files.hpp"
#include "api/worker_processes.hpp"
#include "support/eventually.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kScript = fs::path(VX_FIXTURES_DIR) / "source_snapshot" / "snapshot_rows.py";

constexpr int kRows = 2000;  // even ids 2 .. 4000
constexpr int kPage = 100;

std::optional<std::string> script(const std::vector<std::string>& args) { return python_output(kScript, args); }

std::vector<int> ids_of(const std::string& text) {
  std::vector<int> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(std::stoi(line));
  }
  return out;
}

struct Case {
  std::string kind;
  bool same_connection;  // the target is a table of the source's own connection
};
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.kind << (c.same_connection ? " into its own connection" : " into another database");
}

class SourceSnapshot : public InstantTargets, public ::testing::WithParamInterface<Case> {};

TEST_P(SourceSnapshot, RowsChangedDuringTheReadLeaveTheRowsOfItsStartEachOnce) {
  const Case c = GetParam();
  std::string source_place;
  if (c.kind == "postgresql") {
    source_place = service_address("VX_TEST_PG");
  } else if (c.kind == "mariadb") {
    source_place = service_address("VX_TEST_MARIADB");
  } else {
    source_place = (server.home() / "source.sqlite").string();
  }
  ASSERT_FALSE(source_place.empty()) << "start the servers with scripts/test-services.sh";
  std::string target_kind = c.kind;
  std::string target_place = source_place;
  if (!c.same_connection) {
    target_kind = c.kind == "sqlite" ? "postgresql" : "sqlite";
    target_place = target_kind == "sqlite" ? (server.home() / "target.sqlite").string()
                                           : service_address("VX_TEST_PG");
    ASSERT_FALSE(target_place.empty()) << "start the servers with scripts/test-services.sh";
  }
  // Tables of this process and case only: the servers are shared.
  const std::string stem =
      "snap" + std::to_string(::getpid()) + "_" + c.kind.substr(0, 2) + (c.same_connection ? "s" : "o");
  const std::string source = stem + "_src";
  const std::string target = stem + "_dst";
  struct Dropped {
    std::string kind, place, table;
    ~Dropped() { (void)script({"drop", kind, place, table}); }
  } dropped_source{c.kind, source_place, source}, dropped_target{target_kind, target_place, target};

  ASSERT_TRUE(script({"seed", c.kind, source_place, source, std::to_string(kRows)}));
  ASSERT_TRUE(script({"create", target_kind, target_place, target}));
  const std::optional<std::string> before = script({"ids", c.kind, source_place, source});
  ASSERT_TRUE(before);
  const std::vector<int> at_start = ids_of(*before);
  ASSERT_EQ(at_start.size(), static_cast<std::size_t>(kRows));

  start();
  const auto [source_id, source_table] = save(target_body(c.kind, source_place, "Source"), source);
  std::string target_id = source_id;
  std::string target_table;
  if (c.same_connection) {
    const HttpAnswer tables = get("/api/connections/" + source_id + "/tables");
    for (const auto& t : tables.json()) {
      const std::string full = t["name"];
      if (full == target || full.ends_with("." + target)) target_table = full;
    }
  } else {
    std::tie(target_id, target_table) = save(target_body(target_kind, target_place), target);
  }
  ASSERT_FALSE(source_table.empty() || target_table.empty());

  OJson step = migrate_records(source_table, target_table,
                               {{"id", simple_mapping("id")}, {"name", simple_mapping("name")}});
  step["options"] = {{"override_retrieve_size", true}, {"retrieve_size", kPage},
                     {"override_insert_size", true}, {"insert_size", kPage}};
  OJson project = new_project("Snapshot " + stem);
  project["connection_dict"] = {{"Source", {{"id", "src"}, {"connection_id", source_id}}},
                                {"Target", {{"id", "dst"}, {"connection_id", target_id}}}};
  project["procedures"] = main_procedure(OJson::array({step}));
  const fs::path run = save_and_start(project);
  ASSERT_FALSE(run.empty());

  // The worker stepped until its first chunk is in the target, then held.
  std::vector<pid_t> workers;
  ASSERT_TRUE(eventually([&] {
    workers = workers_of(run);
    return !workers.empty();
  }, 30s, 1ms));
  const pid_t worker = workers.front();
  ASSERT_EQ(::kill(worker, SIGSTOP), 0);
  int written = 0;
  for (int step_number = 0; step_number < 20000 && written == 0; ++step_number) {
    const std::optional<std::string> count = script({"count", target_kind, target_place, target});
    ASSERT_TRUE(count);
    written = std::stoi(*count);
    if (written == 0) {
      ::kill(worker, SIGCONT);
      std::this_thread::sleep_for(2ms);
      ::kill(worker, SIGSTOP);
    }
  }
  ASSERT_GT(written, 0);
  ASSERT_LT(written, kRows) << "the read ended before the change";
  ASSERT_TRUE(script({"change", c.kind, source_place, source, std::to_string(kRows)}));
  ASSERT_EQ(::kill(worker, SIGCONT), 0);

  const std::string status = final_status(run);
  const std::string log = slurp(run / "execution.log");
  // The first error the run logged, and the log's end.
  const std::size_t first_error = log.find(",ERROR,");
  const std::string log_end =
      (first_error == std::string::npos ? std::string() : log.substr(first_error, 1500) + "\n...\n") +
      log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  EXPECT_EQ(status, "COMPLETED") << log_end;
  const std::optional<std::string> after = script({"ids", target_kind, target_place, target});
  ASSERT_TRUE(after);
  const std::vector<int> arrived = ids_of(*after);
  // The target's key refuses a row brought twice: its record fails instead.
  std::vector<int> missing, unexpected;
  std::set_difference(at_start.begin(), at_start.end(), arrived.begin(), arrived.end(), std::back_inserter(missing));
  std::set_difference(arrived.begin(), arrived.end(), at_start.begin(), at_start.end(),
                      std::back_inserter(unexpected));
  auto shown = [](const std::vector<int>& ids) {
    std::string out;
    for (std::size_t i = 0; i < ids.size() && i < 12; ++i) out += (i ? ", " : "") + std::to_string(ids[i]);
    return std::to_string(ids.size()) + (ids.empty() ? "" : " (" + out + (ids.size() > 12 ? ", ...)" : ")"));
  };
  EXPECT_EQ(arrived, at_start) << "missing " << shown(missing) << ", not there at the start " << shown(unexpected)
                               << "; first chunk in the target: " << written << " rows\n"
                               << log_end;
  const HttpAnswer loaded = load(run);
  ASSERT_EQ(loaded.status, 200) << loaded.text;
  const OJson record = loaded.json();
  const OJson report = record["step_executions"][0]["report"];
  EXPECT_EQ(report["created"], static_cast<int>(arrived.size())) << report.dump();
  EXPECT_EQ(report["errors"], 0) << report.dump();
  EXPECT_NE(log.find(summary_counts(kRows, 0)), std::string::npos) << log_end;
}

INSTANTIATE_TEST_SUITE_P(Kinds, SourceSnapshot,
                         // Not a SQLite file into itself: there the test's writer and the
                         // run's own writes take the file's one write lock in turns, and a
                         // write transaction of the run that read before the test's commit
                         // is refused ("database is locked") whatever its read saw.
                         ::testing::Values(Case{"postgresql", false}, Case{"postgresql", true},
                                           Case{"sqlite", false}, Case{"mariadb", false}, Case{"mariadb", true}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return info.param.kind + (info.param.same_connection ? "_own_connection" : "_elsewhere");
                         });

}  // namespace
}  // namespace vx::test
