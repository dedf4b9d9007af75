// Per-chunk user scripts of a Migrate Records run, with a real python3
// child on a real run record: what the script is handed, how the records it
// hands back change the chunk, the log lines and streams, artifacts on the
// step and the shared list (paths outside the folders refused), and every
// failure's message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../field_mappings/mapping_fixtures.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/execution_support.hpp"
#include "migrate_records_support.hpp"
#include "support/temp_dir.hpp"

namespace vx::projects::test {
namespace {

namespace fs = std::filesystem;
using vx::test::FakeProject;

// The record's data as one JSON line, values without a JSON form as text.
std::string data_of(const Record& record) {
  json::WriteOptions options;
  options.default_str = true;
  return json::dump(Value(std::make_shared<ValueMap>(record.data().to_map())), options);
}

std::string quoted(const std::string& text) { return json::dump(Value(text)); }

class ChunkScript : public ::testing::Test {
 protected:
  void SetUp() override {
    project_->path = dir_.path() / "Orders";
    project_->add_procedure("proc00000001", "Nightly", {{"s1", "Migrate Records", "Copy", true}})
        .execution_settings->log_level = LogLevel::DEBUG;
    run_ = Execution::create({.project = project_, .procedure_id = "proc00000001", .execution_name = "E1"});
    step_ = vx::test::read_migrate_records(R"({"type_name": "Migrate Records", "id": "s1", "identifier": "Copy"})");
    *step_->Step::input_variables = {vx::test::input_variable("region", "string", Value("north")),
                                     vx::test::input_variable("limit", "integer", Value(7))};
    record_ = run_->find_step_execution("s1", "Migrate Records");
  }

  // Five linked pairs; the sources of the second and fourth failed or were
  // skipped while mapping, the third's write failed on its target, the
  // fifth's source already carries CREATED. Eligible: 1, 3 and 5.
  void make_chunk() {
    targets_.clear();
    sources_.clear();
    for (int i = 1; i <= 5; ++i) {
      auto source = make_record(source_table_, {{"id", Value(i)}, {"name", Value("s" + std::to_string(i))}});
      auto target = make_record(target_table_, {{"id", Value(100 + i)},
                                                {"name", Value("t" + std::to_string(i))},
                                                {"day", Value(Date{2024, 1, static_cast<std::uint8_t>(i)})}});
      target->set_source_record(source);
      sources_.push_back(source);
      targets_.push_back(target);
    }
    sources_[1]->record_report().error("mapping failed");
    sources_[3]->record_report().skipped("filtered");
    targets_[2]->record_report().error("write failed");
    sources_[4]->record_report().created();
  }

  std::vector<std::string> all_data() const {
    std::vector<std::string> out;
    for (const auto& t : targets_) out.push_back(data_of(*t));
    return out;
  }

  void run(const std::string& script, std::int64_t chunk_index = 0, std::optional<std::int64_t> total = 2,
           std::int64_t timeout_seconds = 60) {
    step_->run_per_chunk_script(script, timeout_seconds, targets_, *run_, *record_, chunk_index, total);
  }

  // The error message of a failing run, or "" when it succeeds.
  std::string run_error(const std::string& script, std::int64_t timeout_seconds = 60) {
    try {
      run(script, 0, 2, timeout_seconds);
    } catch (const RuntimeError& e) {
      return e.what();
    }
    return "";
  }

  std::vector<LogRow> rows_since(std::size_t from) {
    auto rows = run_->get_logger().rows(LogLevel::DEBUG, std::nullopt, std::nullopt);
    return {rows.begin() + static_cast<std::ptrdiff_t>(std::min(from, rows.size())), rows.end()};
  }
  std::size_t rows_now() { return run_->get_logger().rows(LogLevel::DEBUG, std::nullopt, std::nullopt).size(); }
  static std::vector<std::string> texts(const std::vector<LogRow>& rows) {
    std::vector<std::string> out;
    // The log file keeps each message on one line, line breaks written as \n.
    for (const auto& row : rows) out.push_back(row.log_level.value_or("") + " " + row.message.value_or(""));
    return out;
  }

  [[nodiscard]] fs::path artifacts() const { return fs::path(*run_->execution_path()) / "artifacts" / "s1"; }
  [[nodiscard]] fs::path shared() const { return fs::path(*run_->execution_path()) / "artifacts" / "_shared"; }

  vx::test::TempDir dir_;
  std::shared_ptr<FakeProject> project_ = std::make_shared<FakeProject>();
  ExecutionPtr run_;
  std::shared_ptr<MigrateRecords> step_;
  StepExecutionPtr record_;
  std::shared_ptr<Table> source_table_ = make_table("src", {{"id", FieldKindId::Integer}, {"name", FieldKindId::String}});
  std::shared_ptr<Table> target_table_ = make_table(
      "tgt", {{"id", FieldKindId::Integer}, {"name", FieldKindId::String}, {"day", FieldKindId::Date}});
  std::vector<RecordPtr> sources_;
  std::vector<RecordPtr> targets_;
};

TEST_F(ChunkScript, TheScriptSeesCopiesOfTheEligibleRecordsAndTheInputs) {
  make_chunk();
  const auto before = all_data();
  run("import json\n"
      "vx.batch['target_records'][0]['data']['name'] = 'changed in the copy only'\n"
      "seen = {'batch': vx.batch, 'inputs': vx.inputs, 'step': [vx.step_id, vx.step_identifier]}\n"
      "open(vx.artifact_path('seen.json'), 'w').write(json.dumps(seen))\n",
      3, 7);
  EXPECT_EQ(all_data(), before);  // no vx.set_batch: nothing changes
  const Value seen = json::parse(vx::test::read_file(artifacts() / "seen.json"));
  EXPECT_EQ(json::dump(*seen.as_map().find("inputs")), R"({"region": "north", "limit": 7})");
  EXPECT_EQ(json::dump(*seen.as_map().find("step")), R"(["s1", "Copy"])");
  EXPECT_EQ(json::dump(*seen.as_map().find("batch")),
            R"({"chunk_index": 3, "total_chunks": 7, "source_records": [)"
            R"({"data": {"id": 1, "name": "s1"}, "primary_key_value": 1}, )"
            R"({"data": {"id": 3, "name": "s3"}, "primary_key_value": 3}, )"
            R"({"data": {"id": 5, "name": "s5"}, "primary_key_value": 5}], "target_records": [)"
            R"({"data": {"id": 101, "name": "changed in the copy only", "day": "2024-01-01"}, "primary_key_value": 101}, )"
            R"({"data": {"id": 103, "name": "t3", "day": "2024-01-03"}, "primary_key_value": 103}, )"
            R"({"data": {"id": 105, "name": "t5", "day": "2024-01-05"}, "primary_key_value": 105}]})");
}

TEST_F(ChunkScript, RecordsHandedBackChangeTheEligibleRecordsOnly) {
  struct Case {
    std::string name;
    std::string script;  // `t` is the list of target records handed over
    std::vector<std::string> data;  // of the three eligible records, after the run
    std::vector<Value> keys;
  };
  const std::string t = "t = vx.batch['target_records']\n";
  const std::vector<std::string> unchanged = {R"({"id": 101, "name": "t1", "day": "2024-01-01"})",
                                              R"({"id": 103, "name": "t3", "day": "2024-01-03"})",
                                              R"({"id": 105, "name": "t5", "day": "2024-01-05"})"};
  const std::vector<Value> same_keys = {Value(101), Value(103), Value(105)};
  const std::vector<Case> cases = {
      {"data replaced whole: removed fields go, added ones stay",
       t + "for r in t:\n    d = r['data']; d['name'] = d['name'].upper(); d['extra'] = [1, 'x']; del d['day']\n"
           "vx.set_batch({'target_records': t, 'chunk_index': 99, 'source_records': []})\n",
       {R"({"id": 101, "name": "T1", "extra": [1, "x"]})", R"({"id": 103, "name": "T3", "extra": [1, "x"]})",
        R"({"id": 105, "name": "T5", "extra": [1, "x"]})"},
       {Value(101), Value(103), Value(105)}},
      {"the batch handed back as it came: dates stay text",
       "vx.set_batch(vx.batch)\n", unchanged, same_keys},
      {"a key without data changes the key and the key field",
       "vx.set_batch({'target_records': [{'primary_key_value': 900}, {'data': None}, {'other': 1}]})\n",
       {R"({"id": 900, "name": "t1", "day": "2024-01-01"})", R"({"id": 103, "name": "t3", "day": "2024-01-03"})",
        R"({"id": 105, "name": "t5", "day": "2024-01-05"})"},
       {Value(900), Value(103), Value(105)}},
      {"the key handed back wins over the key field in the data; null derives it from the data",
       t + "t[0]['data']['id'] = 555\n"
           "t[1]['data']['id'] = 777; t[1]['primary_key_value'] = None\n"
           "t[2] = {'data': {'name': 'only a name'}}\n"
           "vx.set_batch({'target_records': t})\n",
       {R"({"id": 101, "name": "t1", "day": "2024-01-01"})", R"({"id": 777, "name": "t3", "day": "2024-01-03"})",
        R"({"name": "only a name"})"},
       {Value(101), Value(777), Value(105)}},
      {"no target_records: nothing changes", "vx.set_batch({'chunk_index': 0})\n", unchanged, same_keys},
      {"null target_records", "vx.set_batch({'target_records': None})\n", unchanged, same_keys},
      {"a null batch", "vx.set_batch(None)\n", unchanged, same_keys},
      {"a script of white space only", " \n\t\n  \n", unchanged, same_keys},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_chunk();
    const std::string untouched2 = data_of(*targets_[1]);
    const std::string untouched4 = data_of(*targets_[3]);
    ASSERT_NO_THROW(run(c.script));
    const std::vector<std::string> data = {data_of(*targets_[0]), data_of(*targets_[2]), data_of(*targets_[4])};
    EXPECT_EQ(data, c.data);
    EXPECT_EQ((std::vector<Value>{targets_[0]->primary_key_value(), targets_[2]->primary_key_value(),
                                  targets_[4]->primary_key_value()}),
              c.keys);
    EXPECT_EQ(data_of(*targets_[1]), untouched2);
    EXPECT_EQ(data_of(*targets_[3]), untouched4);
    EXPECT_EQ(targets_[1]->primary_key_value(), Value(102));
    // A date handed back is text unless the script turns it back.
    if (c.name.starts_with("the batch")) {
      const Value* day = targets_[0]->data().find("day");
      ASSERT_NE(day, nullptr);
      EXPECT_TRUE(day->is_string());
    }
    EXPECT_FALSE(fs::exists(artifacts() / "control.json"));  // the chunk's copy is not left behind
  }
}

TEST_F(ChunkScript, BadResultsFailTheCallWithTheirMessages) {
  struct Case {
    std::string script;
    std::string error;
    bool first_changed = false;  // elements are applied one by one
  };
  const std::string t = "t = vx.batch['target_records']\nt[0]['data']['name'] = 'first'\n";
  const std::vector<Case> cases = {
      {"vx.set_batch(5)",
       "Per-chunk script returned an invalid batch payload: expected an object with a 'target_records' key, got int."},
      {"vx.set_batch(5.0)",
       "Per-chunk script returned an invalid batch payload: expected an object with a 'target_records' key, got float."},
      {"vx.set_batch([{}])",
       "Per-chunk script returned an invalid batch payload: expected an object with a 'target_records' key, got list."},
      {"vx.set_batch('x')",
       "Per-chunk script returned an invalid batch payload: expected an object with a 'target_records' key, got str."},
      {"vx.set_batch(True)",
       "Per-chunk script returned an invalid batch payload: expected an object with a 'target_records' key, got bool."},
      {"vx.set_batch({'target_records': {}})",
       "Per-chunk script returned an invalid batch payload: 'target_records' must be a list."},
      {"vx.set_batch({'target_records': [{}] * 5})",
       "Per-chunk script returned 5 target record(s) but the chunk contained 3. The script must preserve the record "
       "count - inserting or removing records is not supported."},
      {"vx.set_batch({'target_records': []})",
       "Per-chunk script returned 0 target record(s) but the chunk contained 3. The script must preserve the record "
       "count - inserting or removing records is not supported."},
      {t + "vx.set_batch({'target_records': [t[0], None, t[2]]})",
       "Per-chunk script returned an invalid target record: expected object, got NoneType.", true},
      {t + "vx.set_batch({'target_records': [t[0], t[1], [1]]})",
       "Per-chunk script returned an invalid target record: expected object, got list.", true},
      {t + "vx.set_batch({'target_records': [t[0], {'data': [1]}, t[2]]})",
       "Per-chunk script returned an invalid target record: 'data' must be an object.", true},
      {"vx.set_batch({'target_records': [{'data': 'x'}, 1, 2]})",
       "Per-chunk script returned an invalid target record: 'data' must be an object."},
      {"raise ValueError('bad row')", "Per-chunk script failed: ValueError: bad row"},
      {"raise RuntimeError()", "Per-chunk script failed: RuntimeError: Script failed."},
      {"import os\nos._exit(3)",
       "Per-chunk script failed: WorkerError: Script subprocess did not produce a result file. Exit code: 3."},
      {"vx.set_batch({'target_records': [object()] * 3})",
       "Per-chunk script failed: RuntimeError: Batch payload is not JSON-serialisable: Object of type object is not "
       "JSON serializable"},
      {"def f(:\n", "Per-chunk script failed: SyntaxError: invalid syntax (<run-script>, line 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    make_chunk();
    const auto before = all_data();
    EXPECT_EQ(run_error(c.script), c.error);
    auto expected = before;
    if (c.first_changed) expected[0] = R"({"id": 101, "name": "first", "day": "2024-01-01"})";
    EXPECT_EQ(all_data(), expected);
  }
}

TEST_F(ChunkScript, LogStreamsAndTheRunningLineReachTheExecutionLog) {
  struct Case {
    std::int64_t chunk_index;
    std::optional<std::int64_t> total;
    std::string running;
  };
  const std::vector<Case> cases = {
      {0, 2, "INFO Running per-chunk script over 3 eligible record(s) (chunk 1 of 2)."},
      {2, std::nullopt, "INFO Running per-chunk script over 3 eligible record(s) (chunk 3)."},
      {2, 0, "INFO Running per-chunk script over 3 eligible record(s) (chunk 3)."},
  };
  for (const auto& c : cases) {
    make_chunk();
    const std::size_t from = rows_now();
    run("import sys, json\n"
        "vx.log('first'); vx.log('second')\n"
        "print('to stdout')\n"
        "print('to stderr', file=sys.stderr)\n"
        "vx.set_batch({'target_records': [{'data': {'seen': [vx.batch['chunk_index'], vx.batch['total_chunks']]}}] + "
        "[{}] * 2})\n",
        c.chunk_index, c.total);
    const std::string chunk = std::to_string(c.chunk_index + 1);
    EXPECT_EQ(texts(rows_since(from)),
              (std::vector<std::string>{c.running, "INFO Per-chunk script log (chunk " + chunk + "):\\nfirst\\nsecond",
                                        "DEBUG Per-chunk script stdout (chunk " + chunk + "):\\nto stdout\\n",
                                        "DEBUG Per-chunk script stderr (chunk " + chunk + "):\\nto stderr\\n"}));
    EXPECT_EQ(data_of(*targets_[0]), R"({"seen": [)" + std::to_string(c.chunk_index) + ", " +
                                         (c.total ? std::to_string(*c.total) : std::string("null")) + "]}");
  }
  // The streams go to the log alone, not onto the step's record.
  EXPECT_EQ(record_->script_stdout(), std::nullopt);
  EXPECT_EQ(record_->script_stderr(), std::nullopt);
  EXPECT_EQ(record_->script_log(), std::nullopt);

  // A quiet script logs the running line only.
  make_chunk();
  const std::size_t from = rows_now();
  run("pass");
  EXPECT_EQ(texts(rows_since(from)),
            std::vector<std::string>{"INFO Running per-chunk script over 3 eligible record(s) (chunk 1 of 2)."});
}

TEST_F(ChunkScript, NoEligibleRecordRunsNothing) {
  for (const bool empty : {true, false}) {
    make_chunk();
    if (empty) {
      targets_.clear();
    } else {
      for (const auto& s : sources_) s->record_report().skipped("gone");
      sources_[0]->record_report().error("bad");
    }
    const std::size_t from = rows_now();
    run("raise RuntimeError('must not run')");
    EXPECT_EQ(texts(rows_since(from)),
              std::vector<std::string>{"DEBUG Per-chunk script skipped: no eligible records in chunk."});
    EXPECT_FALSE(fs::exists(artifacts()));
    EXPECT_FALSE(fs::exists(shared()));
  }
}

TEST_F(ChunkScript, TimeoutFailsWithTheRunnersMessageAndNoTraceback) {
  make_chunk();
  const auto before = all_data();
  const std::size_t from = rows_now();
  EXPECT_EQ(run_error("vx.log('never')\nimport time\ntime.sleep(60)\n", 1),
            "Per-chunk script failed: TimeoutError: Script timed out after 1 seconds.");
  EXPECT_EQ(all_data(), before);
  EXPECT_EQ(texts(rows_since(from)),
            std::vector<std::string>{"INFO Running per-chunk script over 3 eligible record(s) (chunk 1 of 2)."});
}

TEST_F(ChunkScript, ARaisingScriptStillSurfacesItsLogArtifactsAndTraceback) {
  make_chunk();
  const std::size_t from = rows_now();
  EXPECT_EQ(run_error("import json\n"
                      "vx.log('halfway')\n"
                      "open(vx.artifact_path('partial.csv'), 'w').write('a,b\\n')\n"
                      "open(vx.shared_artifact_path('notes.txt'), 'w').write('n')\n"
                      "vx.set_batch({'target_records': [{'data': {}}] * 3})\n"
                      "raise KeyError('missing')\n"),
            "Per-chunk script failed: KeyError: 'missing'");
  EXPECT_EQ(record_->artifact_files(), (std::vector<ArtifactFile>{{"partial.csv", 4}}));
  EXPECT_EQ(run_->shared_artifact_files(), (std::vector<ArtifactFile>{{"notes.txt", 1}}));
  const auto rows = texts(rows_since(from));
  ASSERT_EQ(rows.size(), 4U);
  EXPECT_EQ(rows[1], "INFO Per-chunk script log (chunk 1):\\nhalfway");
  EXPECT_EQ(rows[2], "INFO Per-chunk script (chunk 1) wrote 1 artifact(s): partial.csv");
  EXPECT_TRUE(rows[3].starts_with("INFO Traceback (most recent call last):")) << rows[3];
  EXPECT_NE(rows[3].find("KeyError: 'missing'"), std::string::npos);
  // A failed script's batch is never applied.
  EXPECT_EQ(data_of(*targets_[0]), R"({"id": 101, "name": "t1", "day": "2024-01-01"})");
  EXPECT_TRUE(fs::exists(artifacts() / "control.json"));  // kept for a look at what ran
}

TEST_F(ChunkScript, ArtifactsOfEveryChunkMergeIntoOneEntryPerName) {
  record_->set_artifact_files({{"earlier.txt", 9}, {"report.csv", 1}});
  for (int chunk = 0; chunk < 3; ++chunk) {
    make_chunk();
    const std::size_t from = rows_now();
    run("n = vx.batch['chunk_index'] + 1\n"
        "open(vx.artifact_path('report.csv'), 'w').write('x' * (10 * n))\n"
        "open(vx.artifact_path('per_chunk/' + str(n) + '.txt'), 'w').write('y' * n)\n"
        "open(vx.shared_artifact_path('all.txt'), 'w').write('z' * n)\n"
        "vx.artifact_path('asked_for_but_never_written.txt')\n",
        chunk, 3);
    const std::string c = std::to_string(chunk + 1);
    EXPECT_EQ(texts(rows_since(from)).back(),
              "INFO Per-chunk script (chunk " + c + ") wrote 2 artifact(s): report.csv, per_chunk/" + c + ".txt");
  }
  EXPECT_EQ(record_->artifact_files(), (std::vector<ArtifactFile>{{"earlier.txt", 9},
                                                                   {"report.csv", 30},
                                                                   {"per_chunk/1.txt", 1},
                                                                   {"per_chunk/2.txt", 2},
                                                                   {"per_chunk/3.txt", 3}}));
  EXPECT_EQ(run_->shared_artifact_files(), (std::vector<ArtifactFile>{{"all.txt", 3}}));
}

TEST_F(ChunkScript, ReportedPathsOutsideTheArtifactFoldersAreNotListed) {
  // The script rewrites the result the worker writes, naming files outside
  // its folders, one through a link inside the folder.
  const fs::path outside = dir_.path() / "secret.txt";
  vx::test::write_file(outside, "secret");
  fs::create_directories(artifacts());
  fs::create_symlink(outside, artifacts() / "link.txt");
  make_chunk();
  const std::size_t from = rows_now();
  run("import sys\n"
      "open(vx.artifact_path('real.txt'), 'w').write('ok')\n"
      "worker = sys.modules['__main__']\n"
      "orig = worker._write_result\n"
      "def forged(path, payload):\n"
      "    payload['artifact_paths'] += [" + quoted(outside.string()) + ", " +
      quoted((artifacts() / "link.txt").string()) + ", " + quoted((artifacts() / ".." / ".." / ".." / "x").string()) +
      "]\n"
      "    payload['shared_artifact_paths'] = [" + quoted(outside.string()) + "]\n"
      "    orig(path, payload)\n"
      "worker._write_result = forged\n");
  EXPECT_EQ(record_->artifact_files(), (std::vector<ArtifactFile>{{"real.txt", 2}}));
  EXPECT_TRUE(run_->shared_artifact_files().empty());
  const auto rows = texts(rows_since(from));
  auto count = [&](const std::string& line) { return std::count(rows.begin(), rows.end(), line); };
  EXPECT_EQ(count("WARNING Skipping artifact outside its artifact folder: '" + outside.string() + "'"), 2);
  EXPECT_EQ(count("WARNING Skipping artifact outside its artifact folder: '" + (artifacts() / "link.txt").string() + "'"), 1);
  EXPECT_EQ(count("INFO Per-chunk script (chunk 1) wrote 1 artifact(s): real.txt"), 1);
}

TEST_F(ChunkScript, ARunnerThatCannotStartFailsToLaunch) {
  // A folder where the control file goes: it cannot be written.
  fs::create_directories(artifacts() / "control.json");
  make_chunk();
  const auto before = all_data();
  const std::size_t from = rows_now();
  try {
    run("pass");
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Per-chunk script failed to launch: [Errno 21] Is a directory: "))
        << e.what();
    // The runner's own error comes along as the cause.
    try {
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "no cause attached";
    } catch (const OSError& cause) {
      EXPECT_TRUE(std::string(cause.what()).starts_with("[Errno 21] Is a directory: "));
    }
  }
  EXPECT_EQ(all_data(), before);
  const auto rows = rows_since(from);
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(rows[1].log_level, "INFO");  // where it happened
}

TEST_F(ChunkScript, AStopEndsTheScriptAsAStop) {
  make_chunk();
  const auto before = all_data();
  run_->set_stop_flag();
  EXPECT_THROW(run("import time\ntime.sleep(60)\nvx.set_batch({'target_records': [{'data': {}}] * 3})\n"),
               ExecutionCancelled);
  EXPECT_EQ(all_data(), before);
}

}  // namespace
}  // namespace vx::projects::test
