// Writes into a REST service that makes a record and then does not answer
// for it: the connection closed or reset after the request went out, on a
// connection of its own or one kept alive, a gateway's 502, an answer that
// comes after the time-out. Whatever the retry strategy, the record is sent
// once: the service holds one record for each row, and the report names
// the unanswered ones as possibly held instead of created (or sent twice).
// A service that closes every connection right after its answer, without
// saying so, loses no write to that habit.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/executions_http.hpp"
#include "api/rest_adaptor_files.hpp"
#include "support/python_service.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

const std::string kSuffix = std::to_string(::getpid());
const std::string kAdaptorName = "Unanswered " + kSuffix;
const std::string kAdaptorId = "unanswered-" + kSuffix;
constexpr const char* kMayHold = "the service may hold the record";

// The retry strategy the adaptor guide recommends for a busy service, on
// every endpoint, with short pauses.
OJson busy_strategy() {
  return {{"id", "busy"},           {"name", "Busy service"}, {"total", 4},
          {"status_forcelist", {429, 502, 503}}, {"backoff_factor", 0.1}, {"backoff_max", 1}};
}

// The notes of the service, read (and looked up by key) through its
// "field=value" parameters, written one by one by POST, several at a time
// by POST to notes/bulk, and changed by PATCH. `strategy`: the retry
// strategy of every endpoint (none: the connection's default); `multiple`:
// the table inserts by notes/bulk, five at a time.
OJson notes_adaptor(const OJson& strategy, bool multiple = false, std::int64_t timeout = 60) {
  OJson fields = {{"id", field("id", "Integer")},
                  {"name", field("name", "String")},
                  {"email", field("email", "String")},
                  {"tag", field("tag", "String")}};
  OJson create = note_create();
  OJson bulk = write_endpoint("Insert Multiple", "bulk", "POST", "notes/bulk");
  bulk.erase("send_record_in_data");
  bulk["send_record_list_in_data"] = true;
  bulk["max_page_size"] = 5;
  bulk["ids_path"] = constant("ids");
  OJson update = write_endpoint("Update", "update", "PATCH", "notes/<id>");
  OJson endpoints = OJson::array({endpoint("Test", "ping", "GET", "notes?_limit=1"), tagged_notes_list(), create,
                                  bulk, update});
  OJson parts = tagged_notes_parts();
  if (!strategy.is_null()) {
    OJson s = strategy;
    s["timeout"] = timeout;
    if (timeout < 60) s["retry_timeouts"] = true;
    parts["retry_strategies"] = OJson::array({s});
    for (auto& e : endpoints) e["retry_strategy_id"] = s["id"];
  }
  parts["endpoints"] = endpoints;
  OJson actions = {{"extract", endpoint_action("list")},
                   {"insert", endpoint_action("create")},
                   {"update", endpoint_action("update")}};
  if (multiple) actions["insert_multiple"] = endpoint_action("bulk");
  parts["tables"] = {{"notes", api_table(kAdaptorId, "notes", fields, actions)}};
  return api_adaptor(kAdaptorName, kAdaptorId, parts);
}

struct Outcome {
  std::size_t held = 0;  // notes the service holds
  int created = 0;
  int updated = 0;
  int errors = 0;
  std::size_t may_hold = 0;  // error rows that say the service may hold them
  std::string shown;         // report and log, for failure messages
};

class UnansweredWrites : public JsonApiServer {
 protected:
  // The program with the adaptor.
  void start_with(const OJson& adaptor) {
    write_adaptor_file(server.data_root(), adaptor);
    start();
  }

  // A connection to the service on `port` with `threads` requests at a
  // time, and a CSV folder holding `rows` people ("people.csv", each with
  // an email of its own).
  void connect(long port, int threads, int rows) {
    ASSERT_NE(port, 0);
    OJson saved = rest_connection_body(kAdaptorId, "Notes", {{"api_root", "http://127.0.0.1:" + std::to_string(port) + "/"},
                                                             {"tag", "t"}});
    saved["max_threads"] = threads;
    saved["name"] = "Notes " + std::to_string(port) + " " + std::to_string(threads);
    const HttpAnswer rest = post_json("/api/connections/save", saved);
    ASSERT_EQ(rest.status, 200) << rest.text;
    rest_id = rest.json()["id"];
    const fs::path folder = server.home() / "csv";
    fs::create_directories(folder);
    if (csv_id.empty()) {
      const HttpAnswer csv = post_json("/api/connections/save", csv_connection_body(folder));
      ASSERT_EQ(csv.status, 200) << csv.text;
      csv_id = csv.json()["id"];
    }
    std::string people = "name,email,tag\n";
    for (int i = 1; i <= rows; ++i) {
      people += "Person " + std::to_string(i) + ",p" + std::to_string(i) + "@example.test,t\n";
    }
    people_table = "people" + std::to_string(port);
    ASSERT_EQ(upload_csv(csv_id, people_table + ".csv", people).status, 200);
  }

  // A Migrate Records run of the people into the notes, keyed on email
  // when `keyed`: what the service and the report hold after it.
  Outcome migrate(const PythonService& service, bool keyed = false) {
    OJson step = migrate_records(
        people_table, "notes",
        {{"name", simple_mapping("name")}, {"email", simple_mapping("email")}, {"tag", simple_mapping("tag")}});
    if (keyed) step["options"] = {{"key_mapping", {"email"}}};
    OJson project = new_project("Into notes " + std::to_string(++runs));
    project["connection_dict"] = {{"Files", {{"id", "src"}, {"connection_id", csv_id}}},
                                  {"Notes", {{"id", "dst"}, {"connection_id", rest_id}}}};
    project["procedures"] = main_procedure(OJson::array({step}));
    const fs::path run = save_and_start(project);
    Outcome out;
    if (run.empty()) return out;
    (void)final_status(run, std::chrono::seconds(120));
    const HttpAnswer report = record_report(run);
    out.shown = report.text + "\n" + slurp(run / "execution.log") + "\n" + service.log();
    if (report.status != 200) return out;
    const OJson r = report.json();
    out.created = r.value("created", 0);
    out.updated = r.value("updated", 0);
    out.errors = r.value("errors", 0);
    for (const auto& row : r["record_reports"]) {
      const std::string message = row["error_message"].is_string() ? row["error_message"].get<std::string>() : "";
      if (message.find(kMayHold) != std::string::npos) ++out.may_hold;
    }
    auto res = httplib::Client("127.0.0.1", static_cast<int>(service.port())).Get("/notes");
    if (res && res->status == 200) out.held = OJson::parse(res->body).size();
    return out;
  }

  std::string rest_id;
  std::string csv_id;
  std::string people_table;
  int runs = 0;
};

constexpr int kRows = 12;

struct FaultCase {
  const char* connections;  // how the service treats its connections
  const char* fault;        // what becomes of the third write
  bool busy_strategy;       // the guide's retry strategy, else the default
  bool multiple;            // Insert Multiple (batches of 5), else Insert
};

std::string case_name(const ::testing::TestParamInfo<FaultCase>& info) {
  const FaultCase& c = info.param;
  return std::string(c.connections) + "_" + c.fault + (c.busy_strategy ? "_busy" : "_default") +
         (c.multiple ? "_multiple" : "_single");
}

class UnansweredWriteFaults : public UnansweredWrites, public ::testing::WithParamInterface<FaultCase> {};

// The service makes the third write it gets and then closes or resets its
// connection without an answer, on a connection it keeps alive or on one
// it closes after every answer (so each write has a fresh connection).
// Every row is held once; the records of the unanswered write say the
// service may hold them; none is sent twice, whatever the strategy.
TEST_P(UnansweredWriteFaults, EveryRowIsHeldOnceAndTheUnansweredOnesSaySo) {
  const FaultCase& c = GetParam();
  // The third note, or the second batch.
  const PythonService service("unanswered_writes.py", {c.connections, c.fault, c.multiple ? "2" : "3"});
  start_with(notes_adaptor(c.busy_strategy ? busy_strategy() : OJson(), c.multiple));
  if (HasFatalFailure()) return;
  connect(service.port(), 1, kRows);
  if (HasFatalFailure()) return;
  const Outcome out = migrate(service);
  EXPECT_EQ(out.held, static_cast<std::size_t>(kRows)) << out.shown;
  // The records of the one unanswered write, and only those, failed.
  if (c.multiple) {
    EXPECT_GE(out.errors, 1) << out.shown;
  } else {
    EXPECT_EQ(out.errors, 1) << out.shown;
  }
  EXPECT_EQ(out.created + out.errors, kRows) << out.shown;
  EXPECT_EQ(out.may_hold, static_cast<std::size_t>(out.errors)) << out.shown;
}

INSTANTIATE_TEST_SUITE_P(
    ConnectionsFaultsAndStrategies, UnansweredWriteFaults,
    ::testing::Values(FaultCase{"keep", "fin", false, false}, FaultCase{"keep", "fin", true, false},
                      FaultCase{"keep", "rst", false, false}, FaultCase{"keep", "rst", true, false},
                      FaultCase{"close", "fin", false, false}, FaultCase{"close", "fin", true, false},
                      FaultCase{"close", "rst", false, false}, FaultCase{"close", "rst", true, false},
                      FaultCase{"keep", "fin", true, true}, FaultCase{"close", "rst", true, true}),
    case_name);

// An answer that comes after the attempt's time-out, with time-outs
// retried: the write is not sent again, and its record says the service
// may hold it (not that connecting timed out).
TEST_F(UnansweredWrites, AWriteWhoseAnswerComesTooLateIsNotSentAgainByAStrategyRetryingTimeOuts) {
  start_with(notes_adaptor(busy_strategy(), false, 3));
  if (HasFatalFailure()) return;
  for (const char* connections : {"keep", "close"}) {
    SCOPED_TRACE(connections);
    const PythonService service("unanswered_writes.py", {connections, "slow", "3"});
    connect(service.port(), 1, 5);
    if (HasFatalFailure()) return;
    const Outcome out = migrate(service);
    EXPECT_EQ(out.held, 5U) << out.shown;
    EXPECT_EQ(out.created, 4) << out.shown;
    EXPECT_EQ(out.may_hold, 1U) << out.shown;
    EXPECT_EQ(out.shown.find("Connecting to"), std::string::npos) << out.shown;
  }
}

// A service that closes every connection right after its answer without
// saying so: no write is lost to a connection closing under it, with one
// request at a time or four, inserted or updated by key.
TEST_F(UnansweredWrites, AServiceClosingAfterEveryAnswerGetsEveryWrite) {
  constexpr int kMany = 20;
  start_with(notes_adaptor(OJson()));
  if (HasFatalFailure()) return;
  for (const int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    const PythonService service("unanswered_writes.py", {"silent", "none", "0"});
    connect(service.port(), threads, kMany);
    if (HasFatalFailure()) return;
    const Outcome first = migrate(service, true);
    EXPECT_EQ(first.held, static_cast<std::size_t>(kMany)) << first.shown;
    EXPECT_EQ(first.created, kMany) << first.shown;
    EXPECT_EQ(first.errors, 0) << first.shown;
    // Again by key: every note found and changed in place.
    const Outcome again = migrate(service, true);
    EXPECT_EQ(again.held, static_cast<std::size_t>(kMany)) << again.shown;
    EXPECT_EQ(again.updated, kMany) << again.shown;
    EXPECT_EQ(again.errors, 0) << again.shown;
  }
}

// A service that closes every connection a while after its answer,
// later than a write waits to see it close: the write that finds its
// connection closed under it is the only one the habit costs. It may hold
// nothing, and says so; every other row is created once.
TEST_F(UnansweredWrites, AServiceClosingLateAfterEveryAnswerLosesAtMostOneWrite) {
  constexpr int kMany = 20;
  start_with(notes_adaptor(OJson()));
  if (HasFatalFailure()) return;
  for (const char* delay : {"100", "300"}) {
    SCOPED_TRACE(delay);
    const PythonService service("unanswered_writes.py", {"silent", "none", "0", delay});
    connect(service.port(), 1, kMany);
    if (HasFatalFailure()) return;
    const Outcome out = migrate(service);
    EXPECT_LE(out.errors, 1) << out.shown;
    EXPECT_EQ(out.may_hold, static_cast<std::size_t>(out.errors)) << out.shown;
    EXPECT_EQ(out.held, static_cast<std::size_t>(out.created)) << out.shown;
    EXPECT_EQ(out.created + out.errors, kMany) << out.shown;
  }
}

}  // namespace
}  // namespace vx::test
