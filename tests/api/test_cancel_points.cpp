// A cancel sent while a procedure of two Migrate Records steps runs (a CSV
// file of 60,000 people, then one of 5,000, into SQLite or PostgreSQL),
// over the HTTP API of a running program, at each point of the procedure:
// while the first step writes its chunks, as its last chunk ends, between
// the steps, and while the last step writes. No chunk and no step starts
// after the cancel: the run ends CANCELLED, each target holds exactly the
// records its step's report says it created, and a step that never started
// has no start time and is named in the log as skipped.
//
// The cancel is posted from inside the run, by a per-chunk script or a Run
// Script step calling the cancel route as a user's client does, so that it
// lands at a known point; the program's poller looks for a cancel only
// once a second, which is what a run must not wait for.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "api/instant_targets.hpp"
#include "support/pg_statements.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

constexpr long kBig = 60000;
constexpr long kSmall = 5000;

// Python that posts the cancel of the run it runs in to the program on
// `port`, as the frontend does, and logs the answer's status. The run's
// folder holds artifacts/<step id>/, the script's artifact folder.
std::string cancel_code(int port) {
  return "import json, os, urllib.parse, urllib.request\n"
         "run = os.path.dirname(os.path.dirname(vx.artifact_dir))\n"
         "url = 'http://127.0.0.1:" + std::to_string(port) +
         "/api/executions/cancel?execution_path=' + urllib.parse.quote(run, safe='')\n"
         "request = urllib.request.Request(url, data=b'', method='POST', headers={'Content-Type': 'application/json'})\n"
         "answer = json.load(urllib.request.build_opener(urllib.request.ProxyHandler({})).open(request, timeout=30))\n"
         "vx.log('cancel answered ' + answer['status'])\n";
}

// A per-chunk script, run after each chunk is written, that posts the cancel
// after chunk `chunk` (from 1; 0: the step's last chunk).
std::string cancel_after_chunk(int port, int chunk) {
  const std::string which = chunk == 0 ? "vx.batch['total_chunks']" : std::to_string(chunk);
  std::string code = "if vx.batch['chunk_index'] + 1 == " + which + ":\n";
  const std::string body = cancel_code(port);
  std::size_t from = 0;
  while (from < body.size()) {
    const std::size_t end = body.find('\n', from);
    code += "    " + body.substr(from, end - from) + "\n";
    from = end + 1;
  }
  return code;
}

class CancelPoints : public InstantTargets {
 protected:
  struct Target {
    std::string kind;   // "sqlite" or "postgresql"
    std::string place;  // the SQLite file or the server's address
    std::string big, small;  // the two tables
  };

  // The two target tables of people, made empty.
  Target make_tables(const std::string& kind, const std::string& place, const std::string& suffix) const {
    Target t{kind, place, "cancel_big_" + suffix, "cancel_small_" + suffix};
    if (kind == "postgresql") {
      pg(place, {"DROP TABLE IF EXISTS " + t.big, "DROP TABLE IF EXISTS " + t.small,
                 "CREATE TABLE " + t.big + " (id integer PRIMARY KEY, name text)",
                 "CREATE TABLE " + t.small + " (id integer PRIMARY KEY, name text)"});
    } else {
      fs::remove(place);
      const fs::path script = server.home() / "make.py";
      spit(script, "import sqlite3, sys\n"
                   "db = sqlite3.connect(sys.argv[1])\n"
                   "for t in sys.argv[2:]:\n"
                   "    db.execute('create table ' + t + ' (id integer primary key, name text)')\n"
                   "db.commit()\n");
      EXPECT_TRUE(python_output(script, {place, t.big, t.small}).has_value());
    }
    return t;
  }

  // The rows of `table` as the target's own client counts them.
  long rows_in(const Target& t, const std::string& table) const {
    if (t.kind == "postgresql") {
      const auto rows = pg(t.place, {"SELECT count(*) FROM " + table});
      return rows.empty() ? -1 : std::stol(rows[0][0]);
    }
    const fs::path script = server.home() / "count.py";
    spit(script, "import sqlite3, sys\n"
                 "print(sqlite3.connect(sys.argv[1]).execute('select count(*) from ' + sys.argv[2]).fetchone()[0])\n");
    const auto out = python_output(script, {t.place, table});
    return out ? std::stol(*out) : -1;
  }

  // A Migrate Records step `id` of the people of `source` into `target`,
  // with `script` run after each chunk is written ("": none).
  static OJson copy_step(const std::string& id, const std::string& source, const std::string& target,
                         const std::string& script) {
    OJson step = migrate_records(source, target, {{"id", simple_mapping("id")}, {"name", simple_mapping("name")}}, id);
    step["id"] = id;
    if (!script.empty()) {
      step["options"] = {{"migrate_records_scripts",
                          {{{"script_type", "per_chunk_post_insert"}, {"script", script}, {"timeout_seconds", 120}}}}};
    }
    return step;
  }
};

TEST_F(CancelPoints, NoChunkAndNoStepStartsAfterACancel) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const int port = server.port();
  VX_REQUIRE_SERVICE("VX_TEST_PG", pg_address);

  const fs::path folder = server.home() / "people";
  for (const auto& [name, rows] : {std::pair<std::string, long>{"big", kBig}, {"small", kSmall}}) {
    std::string text = "id,name\n";
    for (long i = 1; i <= rows; ++i) text += std::to_string(i) + ",person " + std::to_string(i) + "\n";
    spit(folder / (name + ".csv"), text);
  }
  const auto [source_id, big_csv] = save(csv_connection_body(folder, "People"), "big");
  ASSERT_FALSE(big_csv.empty());
  std::string small_csv = big_csv;
  small_csv.replace(small_csv.find("big"), 3, "small");

  struct Case {
    std::string name;
    std::string big_script;    // run after each chunk of copy-big
    bool script_between;       // a Run Script step between the two posts the cancel
    std::string small_script;  // run after each chunk of copy-small
    long big_rows, small_rows;  // what each target holds at the end
    bool small_starts;          // whether copy-small starts
    std::string big_status;     // the status of copy-big's record
  };
  const std::vector<Case> cases = {
      {"in the first step, after its third chunk", cancel_after_chunk(port, 3), false, "", 3000, 0, false, "CANCELLED"},
      // Its last chunk written, the step is stopped before it ends as a
      // step that did all its work does.
      {"as the first step's last chunk ends", cancel_after_chunk(port, 0), false, "", kBig, 0, false, "CANCELLED"},
      {"between the steps, as a short step ends", "", true, "", kBig, 0, false, "COMPLETED"},
      {"in the last step, after its first chunk", "", false, cancel_after_chunk(port, 1), kBig, 1000, true,
       "COMPLETED"},
  };
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"sqlite", (server.home() / "people.sqlite").string()}, {"postgresql", pg_address}};
  int runs = 0;
  for (const auto& [kind, place] : kinds) {
    for (const auto& c : cases) {
      SCOPED_TRACE(kind + ": " + c.name);
      const Target t = make_tables(kind, place, std::to_string(::getpid()));
      const auto [target_id, big_table] = save(target_body(kind, place, "Target " + std::to_string(++runs)), t.big);
      ASSERT_FALSE(big_table.empty());
      // Listed as the first table is, under the same schema.
      const std::string small_table = big_table.substr(0, big_table.size() - t.big.size()) + t.small;

      OJson steps = OJson::array({copy_step("copy-big", big_csv, big_table, c.big_script)});
      if (c.script_between) steps.push_back(script_step("tell", cancel_code(port)));
      steps.push_back(copy_step("copy-small", small_csv, small_table, c.small_script));
      OJson project = new_project("Cancel " + std::to_string(runs));
      project["connection_dict"] = {{"People", {{"id", "src"}, {"connection_id", source_id}}},
                                    {"Target", {{"id", "dst"}, {"connection_id", target_id}}}};
      project["procedures"] = main_procedure(steps);
      const fs::path run = save_and_start(project);
      ASSERT_FALSE(run.empty());
      const std::string status = final_status(run, std::chrono::seconds(300));
      const std::string log = slurp(run / "execution.log");
      EXPECT_EQ(status, "CANCELLED") << log.substr(log.size() > 8000 ? log.size() - 8000 : 0);
      // The cancel reached the program, once: it wrote the run's flag.
      const std::string flag = "Cancel flag written: " + (run / ".cancel").string();
      EXPECT_TRUE(app_log_eventually_has(flag));
      const auto app_log = server.log();
      EXPECT_EQ(std::count(app_log.begin(), app_log.end(), flag), 1);

      // Each target holds the records its step's report says it created; a
      // step that never started has no start time and no report, and the
      // log names it as skipped, never as executing.
      EXPECT_EQ(rows_in(t, t.big), c.big_rows);
      EXPECT_EQ(rows_in(t, t.small), c.small_rows);
      // Each step record's status says how it ended: a step that never
      // started is SKIPPED (and `skipped`), one the cancel stopped while it
      // ran CANCELLED, one that had done all its work COMPLETED.
      const OJson record = load(run).json();
      for (const auto& s : record["step_executions"]) {
        if (s["step_id"] == "copy-big") {
          EXPECT_EQ(s["report"]["created"], c.big_rows) << s.dump();
          EXPECT_EQ(s["status"], c.big_status) << s.dump();
          EXPECT_TRUE(s["skipped"].is_null()) << s.dump();
        }
        if (s["step_id"] != "copy-small") continue;
        EXPECT_EQ(s["start_time"].is_null(), !c.small_starts) << s.dump();
        if (c.small_starts) {
          EXPECT_EQ(s["report"]["created"], c.small_rows) << s.dump();
          EXPECT_EQ(s["status"], "CANCELLED") << s.dump();
          EXPECT_TRUE(s["skipped"].is_null()) << s.dump();
        } else {
          EXPECT_TRUE(s["report"].is_null()) << s.dump();
          EXPECT_EQ(s["status"], "SKIPPED") << s.dump();
          EXPECT_EQ(s["skipped"], true) << s.dump();
        }
      }
      EXPECT_EQ(lines_with(log, "Executing step 'copy-small'"), c.small_starts ? 1U : 0U);
      EXPECT_EQ(lines_with(log, "Execution stopped - skipping step 'copy-small'."), c.small_starts ? 0U : 1U);
    }
  }
}

}  // namespace
}  // namespace vx::test
