// Moving a chunk's attachments between the attachment tables of real
// databases: which source attachments are moved and which are skipped, the
// outcome entries and counts, failures of one attachment, of the metadata
// reads and of the pools, stops, the bound on attachments in flight, the
// debug entries, and the contents released at the end. The last tests move
// attachments onto records that a key-mapping upsert has just written, from
// SQLite into PostgreSQL and from PostgreSQL into MariaDB.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../data_step_support.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/record_data.hpp"
#include "backend/projects/steps/migrate_records_report/debug_info.hpp"
#include "migrate_records_support.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

using adaptors::database::DatabaseConnection;
using projects::MigrateRecords;

const char* kAttachmentColumns =
    "(vexilon_id VARCHAR(32) PRIMARY KEY, entry_id VARCHAR(128), table_name VARCHAR(128), file_name VARCHAR(512), "
    "file_size INTEGER, file_type VARCHAR(128), file_path VARCHAR(1024), base64_data TEXT)";

// A SQLite connection with a few faults to inject and a few things to watch.
// Everything else is the real connection.
class ProbedSqlite final : public DatabaseConnection {
 public:
  // Extraction of these names returns nothing, or raises the given text.
  std::set<std::string> no_content;
  std::map<std::string, std::string> extract_errors;
  // Called at the start of every extraction, with the file name.
  std::function<void(const std::string&)> on_extract;
  std::function<void()> on_metadata;
  std::function<void()> on_insert;
  std::chrono::milliseconds extract_delay{0};
  std::chrono::milliseconds insert_delay{0};

  // Record counts of the metadata calls, in call order.
  std::vector<std::size_t> metadata_calls;
  std::atomic<int> extracting{0};
  std::atomic<int> most_extracting{0};
  // Attachments between the start of their extraction and the end of their
  // insertion (or of a failed extraction), shared by both sides of a test.
  std::shared_ptr<std::atomic<int>> in_pipeline = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> most_in_pipeline = std::make_shared<std::atomic<int>>(0);

  void extract_attachment_metadata(const adaptors::RecordList& records,
                                   const adaptors::OperationOptions& options) override {
    {
      std::lock_guard lock(probe_mutex_);
      metadata_calls.push_back(records.size());
    }
    if (on_metadata) on_metadata();
    DatabaseConnection::extract_attachment_metadata(records, options);
  }
  std::optional<Attachment> extract_attachment(const RecordPtr& record, const AttachmentMetadata& meta,
                                               Logging* logger, const projects::Execution* execution) override {
    raise_max(*most_in_pipeline, ++*in_pipeline);
    raise_max(most_extracting, ++extracting);
    if (on_extract) on_extract(meta.file_name);
    std::this_thread::sleep_for(extract_delay);
    std::optional<Attachment> out;
    try {
      if (auto e = extract_errors.find(meta.file_name); e != extract_errors.end()) throw RuntimeError(e->second);
      if (!no_content.contains(meta.file_name)) {
        out = DatabaseConnection::extract_attachment(record, meta, logger, execution);
      }
    } catch (...) {
      --extracting;
      --*in_pipeline;
      throw;
    }
    --extracting;
    if (!out) --*in_pipeline;
    return out;
  }
  void insert_attachment(const RecordPtr& record, const Attachment& attachment, Logging* logger,
                         const projects::Execution* execution) override {
    if (on_insert) on_insert();
    std::this_thread::sleep_for(insert_delay);
    try {
      DatabaseConnection::insert_attachment(record, attachment, logger, execution);
    } catch (...) {
      --*in_pipeline;
      throw;
    }
    --*in_pipeline;
  }

 private:
  static void raise_max(std::atomic<int>& most, int now) {
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
  }
  std::mutex probe_mutex_;
};

// One attachment row: the owning record's key, the name, the declared size
// (none: NULL) and the content ("QQ==" is "A").
struct Stored {
  std::string entry_id;
  std::string file_name;
  std::optional<std::int64_t> size;
  std::string base64 = "QQ==";
};

std::string sql_text(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

std::string insert_rows(const std::string& attachment_table, const std::string& owner_table,
                        const std::vector<Stored>& rows) {
  std::string values;
  int n = 0;
  for (const auto& r : rows) {
    if (!values.empty()) values += ", ";
    values += "('row" + std::to_string(++n) + "', " + sql_text(r.entry_id) + ", " + sql_text(owner_table) + ", " +
              sql_text(r.file_name) + ", " + (r.size ? std::to_string(*r.size) : std::string("NULL")) +
              ", 'application/pdf', " + sql_text("files/" + r.file_name) + ", " + sql_text(r.base64) + ")";
  }
  return "INSERT INTO " + attachment_table + " VALUES " + values;
}

// "CREATED", "SKIPPED: <message>" or "ERROR: <error>" per outcome entry.
std::vector<std::string> outcomes(const Record& target) {
  std::vector<std::string> out;
  for (const auto& a : target.record_report().attachments) {
    std::string line = a.status ? std::string(to_string(*a.status)) : "NONE";
    if (a.message) line += ": " + *a.message;
    if (a.error) line += ": " + *a.error;
    out.push_back(line);
  }
  return out;
}

class MigrateAttachments : public DataStepTest {
 protected:
  std::shared_ptr<ProbedSqlite> probed_sqlite(const std::string& name, const std::string& file, int max_threads = 4) {
    auto c = std::make_shared<ProbedSqlite>();
    ValueMap fields;
    fields.set(Value("name"), Value(name));
    fields.set(Value("type"), Value("DatabaseConnection"));
    fields.set(Value("adaptor_id"), Value(db_adaptor->id));
    fields.set(Value("max_threads"), Value(std::int64_t{max_threads}));
    fields.set(Value("metadata_cache_enabled"), Value(false));
    Value details = Value::map();
    details.as_map().set(Value("file_path"), Value((dir.path() / file).string()));
    fields.set(Value("connection_details"), details);
    fields.set(Value("db_type"), Value("SQLITE"));
    c->init(fields);
    adaptors::CONNECTIONS.append(c);
    database_connections.push_back(c);
    c->enter();
    return c;
  }

  // A source "docs" table with records 1..n and the given attachments, and
  // a target "docs" table holding `existing` ids with their attachments; a
  // test setting up several pairs tells them apart by `tag`.
  void set_up_sides(int n, const std::vector<Stored>& source_files, const std::vector<int>& existing,
                    const std::vector<Stored>& target_files, const std::string& target_attachment_extra = "",
                    const std::string& tag = "") {
    source = probed_sqlite("Src", "src" + tag + ".db");
    target = probed_sqlite("Dst", "dst" + tag + ".db");
    target->in_pipeline = source->in_pipeline;
    target->most_in_pipeline = source->most_in_pipeline;
    std::string ids;
    for (int i = 1; i <= n; ++i) ids += std::string(i > 1 ? ", " : "") + "(" + std::to_string(i) + ", 'doc')";
    std::vector<std::string> src_sql = {"CREATE TABLE docs (id INTEGER PRIMARY KEY, title TEXT)",
                                        "INSERT INTO docs VALUES " + ids,
                                        std::string("CREATE TABLE vexilon_attachment ") + kAttachmentColumns};
    if (!source_files.empty()) src_sql.push_back(insert_rows("vexilon_attachment", "docs", source_files));
    sql(*source, src_sql);
    std::string columns = kAttachmentColumns;
    if (!target_attachment_extra.empty()) columns.insert(columns.size() - 1, ", " + target_attachment_extra);
    std::vector<std::string> dst_sql = {"CREATE TABLE docs (id INTEGER PRIMARY KEY, title TEXT)",
                                        "CREATE TABLE vexilon_attachment " + columns};
    for (int id : existing) dst_sql.push_back("INSERT INTO docs VALUES (" + std::to_string(id) + ", 'old')");
    if (!target_files.empty()) dst_sql.push_back(insert_rows("vexilon_attachment", "docs", target_files));
    sql(*target, dst_sql);
  }

  std::shared_ptr<MigrateRecords> step(const adaptors::Connection& from, const adaptors::Connection& to,
                                       const std::string& from_table, const std::string& to_table,
                                       const std::string& options = R"({"migrate_attachments": true})") {
    auto s = add_step<MigrateRecords>(
        R"({"type_name": "Migrate Records", "identifier": "Copy", "source_connection_id": ")" + from.id +
        R"(", "source_table_name": ")" + from_table + R"(", "target_connection_id": ")" + to.id +
        R"(", "target_table_name": ")" + to_table + R"(", "options": )" + options + "}");
    s->fetch_tables();
    return s;
  }

  // The source records as the connection reads them, in key order.
  static adaptors::RecordList read_all(adaptors::Connection& c, const std::shared_ptr<Table>& table) {
    adaptors::RecordList out;
    auto stream = c.extract(table, {});
    while (auto rows = stream->next()) out.insert(out.end(), rows->begin(), rows->end());
    // Shorter first: "2" before "10".
    std::sort(out.begin(), out.end(), [](const RecordPtr& a, const RecordPtr& b) {
      const std::string x = py_str(a->primary_key_value());
      const std::string y = py_str(b->primary_key_value());
      return x.size() != y.size() ? x.size() < y.size() : x < y;
    });
    return out;
  }

  // A target record built from each source record, with the given status
  // ("CREATED", "UPDATED", "SKIPPED", "ERROR" or "" for none). A target
  // holds its source weakly: the fixture keeps the sources, as a run keeps
  // its chunk's.
  adaptors::RecordList targets_of(const MigrateRecords& s, const adaptors::RecordList& sources,
                                  const std::vector<std::string>& statuses) {
    chunk_sources.insert(chunk_sources.end(), sources.begin(), sources.end());
    adaptors::RecordList out;
    for (std::size_t i = 0; i < sources.size(); ++i) {
      ValueMap data;
      data.set(Value("id"), *sources[i]->data().find("id"));
      data.set(Value("title"), Value("doc"));
      RecordInit init;
      init.table = s.target_table();
      init.data = RecordData::from_map(data);
      init.source_record = sources[i];
      auto t = Record::make(std::move(init));
      const std::string& status = statuses.at(i);
      if (status == "CREATED") t->record_report().created();
      if (status == "UPDATED") t->record_report().updated();
      if (status == "SKIPPED") t->record_report().skipped("skipped");
      if (status == "ERROR") t->record_report().error("failed");
      out.push_back(t);
    }
    return out;
  }

  // "<entry_id> <file_name> <content>" of every row of an attachment table,
  // read through the connection's own session, sorted.
  static std::vector<std::string> stored(adaptors::Connection& c, const std::string& attachment_table) {
    c.fetch_tables(true);
    std::vector<std::string> out;
    for (const auto& r : read_all(c, c.get_table_by_name(attachment_table))) {
      out.push_back(py_str(*r->data().find("entry_id")) + " " + py_str(*r->data().find("file_name")) + " " +
                    py_str(*r->data().find("base64_data")));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  void migrate(MigrateRecords& s, const adaptors::RecordList& targets, const projects::ConnectionThreads* threads) {
    s.migrate_attachments(targets, *record_of(s), *run, threads);
  }

  std::shared_ptr<ProbedSqlite> source;
  std::shared_ptr<ProbedSqlite> target;
  adaptors::RecordList chunk_sources;
};

constexpr std::int64_t kMiB = 1024 * 1024;

// One record per case, all in one chunk: what becomes of its one source
// attachment, given what the target record already holds.
TEST_F(MigrateAttachments, WhatIsMovedAndWhatIsSkipped) {
  struct Case {
    const char* what;
    const char* status;
    Stored source_file;
    std::vector<Stored> on_target;
    std::string outcome;
    bool moved;
  };
  const std::vector<Case> cases = {
      {"same name and size", "UPDATED", {"", "a.pdf", 100}, {{"", "a.pdf", 100}},
       "SKIPPED: Attachment 'a.pdf' already exists in target record.", false},
      {"same name, other size", "UPDATED", {"", "a.pdf", 200}, {{"", "a.pdf", 100}}, "CREATED", true},
      {"same name, no size", "UPDATED", {"", "a.pdf", std::nullopt}, {{"", "a.pdf", 100}},
       "SKIPPED: Attachment 'a.pdf' already exists in target record.", false},
      {"same name, size 0", "UPDATED", {"", "a.pdf", 0}, {{"", "a.pdf", 100}},
       "SKIPPED: Attachment 'a.pdf' already exists in target record.", false},
      {"target size unknown", "UPDATED", {"", "a.pdf", 100}, {{"", "a.pdf", std::nullopt}},
       "SKIPPED: Attachment 'a.pdf' already exists in target record.", false},
      {"names differ in case", "UPDATED", {"", "A.pdf", 100}, {{"", "a.pdf", 100}}, "CREATED", true},
      {"created: the target is not asked", "CREATED", {"", "a.pdf", 100}, {{"", "a.pdf", 100}}, "CREATED", true},
      {"exactly the limit", "CREATED", {"", "big.bin", 32 * kMiB}, {}, "CREATED", true},
      {"one byte over the limit", "CREATED", {"", "big.bin", 32 * kMiB + 1}, {},
       "SKIPPED: Attachment 'big.bin' file size exceeds the maximum of 32 MB.", false},
      {"existing and over the limit", "UPDATED", {"", "big.bin", 32 * kMiB + 1}, {{"", "big.bin", std::nullopt}},
       "SKIPPED: Attachment 'big.bin' already exists in target record.", false},
  };
  std::vector<Stored> source_files;
  std::vector<Stored> target_files;
  std::vector<int> existing;
  std::vector<std::string> statuses;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = std::to_string(i + 1);
    Stored f = cases[i].source_file;
    f.entry_id = id;
    f.base64 = "Y2FzZQ==";
    source_files.push_back(f);
    for (Stored t : cases[i].on_target) {
      t.entry_id = id;
      t.base64 = "b2xk";
      target_files.push_back(t);
    }
    existing.push_back(static_cast<int>(i + 1));
    statuses.emplace_back(cases[i].status);
  }
  set_up_sides(static_cast<int>(cases.size()), source_files, existing, target_files);
  auto s = step(*source, *target, "docs", "docs");
  const auto sources = read_all(*source, s->source_table());
  const auto targets = targets_of(*s, sources, statuses);
  migrate(*s, targets, nullptr);
  target->commit();

  const auto rows = stored(*target, "vexilon_attachment");
  int moved = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(outcomes(*targets[i]), std::vector<std::string>{cases[i].outcome});
    const std::string copy = std::to_string(i + 1) + " " + cases[i].source_file.file_name + " Y2FzZQ==";
    EXPECT_EQ(std::count(rows.begin(), rows.end(), copy), cases[i].moved ? 1 : 0);
    moved += cases[i].moved ? 1 : 0;
    // An attachment's outcome never touches the record's own report.
    EXPECT_EQ(targets[i]->record_report().status,
              std::string(cases[i].status) == "CREATED" ? RecordStatus::CREATED : RecordStatus::UPDATED);
    EXPECT_TRUE(targets[i]->record_report().errors.empty());
  }
  // "same name, other size": the target now holds two files of that name.
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const std::string& r) { return r.rfind("2 a.pdf ", 0) == 0; }),
            2);
  const std::string summary = "Migrated " + std::to_string(moved) + " of " + std::to_string(moved) + " attachment(s)";
  EXPECT_TRUE(logged(summary));
  EXPECT_EQ(record_of(*s)->activity_message(), summary);
  // Only the updated records' metadata was read on the target.
  const auto updated = std::count(statuses.begin(), statuses.end(), "UPDATED");
  EXPECT_EQ(target->metadata_calls, (std::vector<std::size_t>{static_cast<std::size_t>(updated)}));
  EXPECT_EQ(source->metadata_calls, (std::vector<std::size_t>{cases.size()}));
  // The contents do not outlive the call.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(targets[i]->attachments().empty());
    EXPECT_TRUE(sources[i]->attachments().empty());
  }
}

TEST_F(MigrateAttachments, ALimitOfZeroSkipsEveryFileOfKnownSize) {
  set_up_sides(3, {{"1", "one.txt", 1}, {"2", "empty.txt", 0}, {"3", "unsized.txt", std::nullopt}}, {}, {});
  auto s = step(*source, *target, "docs", "docs", R"({"migrate_attachments": true, "max_attachment_size_mb": 0})");
  const auto targets = targets_of(*s, read_all(*source, s->source_table()), {"CREATED", "CREATED", "CREATED"});
  migrate(*s, targets, nullptr);
  EXPECT_EQ(outcomes(*targets[0]),
            std::vector<std::string>{"SKIPPED: Attachment 'one.txt' file size exceeds the maximum of 0 MB."});
  EXPECT_EQ(outcomes(*targets[1]), std::vector<std::string>{"CREATED"});
  EXPECT_EQ(outcomes(*targets[2]), std::vector<std::string>{"CREATED"});
  EXPECT_TRUE(logged("Migrated 2 of 2 attachment(s)"));
}

// Records that were not written take no part, and a chunk with nothing to
// move still asks both sides, with empty lists.
TEST_F(MigrateAttachments, NothingToMove) {
  set_up_sides(3, {{"1", "a.txt", 1}, {"2", "b.txt", 1}, {"3", "c.txt", 1}}, {}, {});
  auto s = step(*source, *target, "docs", "docs");
  std::vector<std::string> seen_activity;
  source->on_metadata = [&] { seen_activity.push_back(record_of(*s)->activity_message()); };
  const auto targets = targets_of(*s, read_all(*source, s->source_table()), {"SKIPPED", "ERROR", ""});
  migrate(*s, targets, nullptr);
  EXPECT_EQ(seen_activity, std::vector<std::string>{"Gathering attachment metadata for 0 records..."});
  EXPECT_EQ(source->metadata_calls, std::vector<std::size_t>{0});
  EXPECT_EQ(target->metadata_calls, std::vector<std::size_t>{0});
  EXPECT_TRUE(logged("No attachments to migrate."));
  EXPECT_FALSE(logged("Migrated 0 of 0 attachment(s)"));
  EXPECT_EQ(record_of(*s)->activity_message(), "Found no attachments to migrate.");
  for (const auto& t : targets) EXPECT_TRUE(t->record_report().attachments.empty());
  EXPECT_EQ(stored(*target, "vexilon_attachment"), std::vector<std::string>{});
}

// A failed extraction or insertion marks that attachment only; the others
// carry on and the counts follow the successful insertions.
TEST_F(MigrateAttachments, OneAttachmentFailing) {
  struct Case {
    const char* what;
    std::function<void(ProbedSqlite& source)> fault;
    std::string extra_target_column;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"no content returned", [](ProbedSqlite& c) { c.no_content = {"b.txt"}; }, "",
       "Failed to extract attachment 'b.txt': no attachment data returned"},
      {"extraction raises", [](ProbedSqlite& c) { c.extract_errors = {{"b.txt", "disk on fire"}}; }, "",
       "Failed to extract attachment 'b.txt': disk on fire"},
      {"insertion refused by the target", [](ProbedSqlite&) {}, "CHECK (file_name <> 'b.txt')",
       "Error inserting attachment 'b.txt': Failed to insert attachment record: "},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.what);
    set_up_sides(2, {{"1", "a.txt", 1}, {"1", "b.txt", 1}, {"2", "c.txt", 1}}, {}, {}, c.extra_target_column,
                 std::to_string(n));
    c.fault(*source);
    auto s = step(*source, *target, "docs", "docs");
    const auto targets = targets_of(*s, read_all(*source, s->source_table()), {"CREATED", "CREATED"});
    // The activity at the start of each insertion; one insertion at a time,
    // so each sees the count of the ones before it.
    std::vector<std::string> seen;
    target->on_insert = [&] { seen.push_back(record_of(*s)->activity_message()); };
    projects::ConnectionThreads threads;
    threads.set(target, 1);
    migrate(*s, targets, &threads);
    target->commit();

    const auto first = outcomes(*targets[0]);
    ASSERT_EQ(first.size(), 2U);
    EXPECT_EQ(std::count(first.begin(), first.end(), "CREATED"), 1);
    const auto error = std::find_if(first.begin(), first.end(), [](const std::string& o) { return o != "CREATED"; });
    EXPECT_EQ(error->rfind("ERROR: " + c.error_prefix, 0), 0U) << *error;
    EXPECT_EQ(outcomes(*targets[1]), std::vector<std::string>{"CREATED"});
    EXPECT_EQ(targets[0]->record_report().status, RecordStatus::CREATED);
    EXPECT_EQ(stored(*target, "vexilon_attachment"), (std::vector<std::string>{"1 a.txt QQ==", "2 c.txt QQ=="}));
    EXPECT_TRUE(logged("Migrated 2 of 3 attachment(s)"));
    EXPECT_EQ(record_of(*s)->activity_message(), "Migrated 2 of 3 attachment(s)");
    // Before the last insertion one attachment had been moved, whether the
    // failed one was extracted or not.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "Migrating attachments, 1 of 3 completed...");
  }
}

TEST_F(MigrateAttachments, AMissingContentIsLoggedWithTheRecordKey) {
  set_up_sides(1, {{"1", "a.txt", 1}}, {}, {});
  source->no_content = {"a.txt"};
  auto s = step(*source, *target, "docs", "docs");
  const auto targets = targets_of(*s, read_all(*source, s->source_table()), {"CREATED"});
  migrate(*s, targets, nullptr);
  EXPECT_TRUE(logged("Failed to extract attachment 'a.txt' from record '1': no attachment data returned"));
  EXPECT_TRUE(logged("Migrated 0 of 1 attachment(s)"));
}

// A failed metadata read on either side ends the call with its error before
// anything is moved.
TEST_F(MigrateAttachments, AFailedMetadataReadEndsTheCall) {
  for (const std::string side : {"source", "target"}) {
    SCOPED_TRACE(side);
    set_up_sides(1, {{"1", "a.txt", 1}}, {1}, {}, "", side);
    auto& broken = side == "source" ? *source : *target;
    sql(broken, {"DROP TABLE vexilon_attachment"});
    auto s = step(*source, *target, "docs", "docs");
    const auto targets = targets_of(*s, read_all(*source, s->source_table()), {"UPDATED"});
    const std::string reason = "No attachment table exists on database '" + broken.name + "'.";
    try {
      migrate(*s, targets, nullptr);
      ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()), reason);
    }
    EXPECT_TRUE(logged("Error extracting " + side + " attachment metadata: " + reason, LogLevel::ERROR));
    EXPECT_TRUE(targets[0]->record_report().attachments.empty());
    EXPECT_FALSE(logged("No attachments to migrate."));
  }
}

TEST_F(MigrateAttachments, AStopEndsThePipeline) {
  std::vector<Stored> files;
  for (int i = 1; i <= 12; ++i) files.push_back({"1", "f" + std::to_string(i) + ".txt", 1});
  set_up_sides(1, files, {}, {});
  auto s = step(*source, *target, "docs", "docs");
  // The stop comes with the third extraction, whichever file it is: the
  // metadata need not list the files in the order they were stored.
  auto extractions = std::make_shared<std::atomic<int>>(0);
  source->on_extract = [this, extractions](const std::string&) {
    if (++*extractions == 3) run->set_stop_flag();
  };
  const auto targets = targets_of(*s, read_all(*source, s->source_table()), {"CREATED"});
  projects::ConnectionThreads threads;
  threads.set(source, 1);
  threads.set(target, 1);
  EXPECT_THROW(migrate(*s, targets, &threads), ExecutionCancelled);
  target->commit();
  // The pools took nothing after the stop; what was extracted before it may
  // have been written.
  EXPECT_LE(stored(*target, "vexilon_attachment").size(), 3U);
  EXPECT_LE(targets[0]->record_report().attachments.size(), 3U);
  EXPECT_TRUE(targets[0]->attachments().empty());
}

TEST_F(MigrateAttachments, AnAllocationOfNoThreadsFailsThePool) {
  set_up_sides(1, {{"1", "a.txt", 1}}, {}, {});
  auto s = step(*source, *target, "docs", "docs");
  const auto targets = targets_of(*s, read_all(*source, s->source_table()), {"CREATED"});
  projects::ConnectionThreads threads;
  threads.set(source, 0);
  try {
    migrate(*s, targets, &threads);
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid number of workers '0' specified for async task extract_attachment.");
  }
}

// Many extraction threads in front of one slow insertion: never more than
// ten attachments between the start of their extraction and the end of
// their insertion, and never more extractions at once than granted.
TEST_F(MigrateAttachments, AttachmentsInFlightAreBounded) {
  std::vector<Stored> files;
  for (int i = 1; i <= 30; ++i) files.push_back({std::to_string(1 + i % 3), "f" + std::to_string(i) + ".txt", 1});
  set_up_sides(3, files, {}, {});
  target->insert_delay = std::chrono::milliseconds(5);
  auto s = step(*source, *target, "docs", "docs");
  const auto targets = targets_of(*s, read_all(*source, s->source_table()), {"CREATED", "CREATED", "CREATED"});
  projects::ConnectionThreads threads;
  threads.set(source, 6);
  threads.set(target, 1);
  migrate(*s, targets, &threads);
  target->commit();
  EXPECT_LE(source->most_in_pipeline->load(), 10);
  EXPECT_LE(source->most_extracting.load(), 6);
  EXPECT_EQ(source->in_pipeline->load(), 0);
  EXPECT_EQ(stored(*target, "vexilon_attachment").size(), 30U);
  EXPECT_TRUE(logged("Migrated 30 of 30 attachment(s)"));
  for (const auto& t : targets) {
    const auto o = outcomes(*t);
    EXPECT_EQ(std::count(o.begin(), o.end(), "CREATED"), 10);
  }
}

// Several attachments of one record inserted by several threads: every one
// arrives once, with its own outcome.
TEST_F(MigrateAttachments, ManyAttachmentsOfOneRecordOnManyThreads) {
  std::vector<Stored> files;
  for (int i = 1; i <= 16; ++i) files.push_back({"1", "f" + std::to_string(i) + ".txt", 1});
  set_up_sides(1, files, {}, {});
  auto s = step(*source, *target, "docs", "docs");
  const auto targets = targets_of(*s, read_all(*source, s->source_table()), {"CREATED"});
  projects::ConnectionThreads threads;
  threads.set(source, 4);
  threads.set(target, 4);
  migrate(*s, targets, &threads);
  target->commit();
  EXPECT_EQ(outcomes(*targets[0]), std::vector<std::string>(16, "CREATED"));
  EXPECT_EQ(stored(*target, "vexilon_attachment").size(), 16U);
  EXPECT_TRUE(logged("Migrated 16 of 16 attachment(s)"));
}

TEST_F(MigrateAttachments, DebugEntries) {
  set_up_sides(3,
               {{"1", "new.pdf", 7}, {"1", "old.pdf", 5}, {"2", "it's.pdf", 9}, {"3", "same.pdf", 4}},
               {1, 3}, {{"1", "old.pdf", 5}, {"3", "same.pdf", 4}}, "CHECK (file_name <> 'it''s.pdf')");
  auto s = step(*source, *target, "docs", "docs");
  run->settings()->log_level = LogLevel::DEBUG;
  const auto targets = targets_of(*s, read_all(*source, s->source_table()), {"UPDATED", "CREATED", "UPDATED"});
  migrate(*s, targets, nullptr);

  using projects::AttachmentDebugEntry;
  // Skipped entries first, then the outcome of the move.
  ASSERT_TRUE(targets[0]->record_report().debug_info);
  const std::vector<AttachmentDebugEntry> first = {
      {"old.pdf", 5, "application/pdf", "SKIPPED", "Attachment 'old.pdf' already exists in target record.",
       "old.pdf"},
      {"", std::nullopt, std::nullopt, "CREATED", std::nullopt, std::nullopt}};
  EXPECT_EQ(targets[0]->record_report().debug_info->attachments, first);
  // A name holding a quote is cut at it, and then matches no metadata.
  ASSERT_TRUE(targets[1]->record_report().debug_info);
  const auto& second = targets[1]->record_report().debug_info->attachments;
  ASSERT_EQ(second.size(), 1U);
  EXPECT_EQ(second[0].file_name, "it");
  EXPECT_EQ(second[0].status, "ERROR");
  EXPECT_EQ(second[0].file_size, std::nullopt);
  EXPECT_EQ(second[0].reason->rfind("Error inserting attachment 'it's.pdf': ", 0), 0U);
  EXPECT_EQ(second[0].matched_target_attachment, std::nullopt);
  // Record 3's only attachment was skipped: it still gets its entry.
  ASSERT_TRUE(targets[2]->record_report().debug_info);
  EXPECT_EQ(targets[2]->record_report().debug_info->attachments.size(), 1U);
}

TEST_F(MigrateAttachments, NoDebugEntriesWhenEverythingWasSkippedOrBelowDebug) {
  set_up_sides(1, {{"1", "same.pdf", 4}}, {1}, {{"1", "same.pdf", 4}});
  auto s = step(*source, *target, "docs", "docs");
  run->settings()->log_level = LogLevel::DEBUG;
  auto targets = targets_of(*s, read_all(*source, s->source_table()), {"UPDATED"});
  migrate(*s, targets, nullptr);
  EXPECT_EQ(outcomes(*targets[0]),
            std::vector<std::string>{"SKIPPED: Attachment 'same.pdf' already exists in target record."});
  EXPECT_EQ(targets[0]->record_report().debug_info, nullptr);

  // At INFO nothing is built, even with something moved.
  run->settings()->log_level = LogLevel::INFO;
  targets = targets_of(*s, read_all(*source, s->source_table()), {"CREATED"});
  migrate(*s, targets, nullptr);
  EXPECT_EQ(outcomes(*targets[0]), std::vector<std::string>{"CREATED"});
  EXPECT_EQ(targets[0]->record_report().debug_info, nullptr);
}

// One connection on both sides: its one attachment table keeps the two
// tables' attachments apart by table name.
TEST_F(MigrateAttachments, BetweenTwoTablesOfOneConnection) {
  set_up_sides(2, {{"1", "a.txt", 1}, {"2", "b.txt", 1, "Qg=="}}, {}, {});
  sql(*source, {"CREATE TABLE archive (id INTEGER PRIMARY KEY, title TEXT)",
                "INSERT INTO archive VALUES (1, 'old')",
                "INSERT INTO vexilon_attachment VALUES ('old1', '1', 'archive', 'a.txt', 1, 'text/plain', 'files/a.txt', "
                "'QQ==')"});
  auto s = step(*source, *source, "docs", "archive");
  const auto targets = targets_of(*s, read_all(*source, s->source_table()), {"UPDATED", "CREATED"});
  migrate(*s, targets, nullptr);
  source->commit();
  EXPECT_EQ(outcomes(*targets[0]),
            std::vector<std::string>{"SKIPPED: Attachment 'a.txt' already exists in target record."});
  EXPECT_EQ(outcomes(*targets[1]), std::vector<std::string>{"CREATED"});
  // Source first, then target, one after the other.
  EXPECT_EQ(source->metadata_calls, (std::vector<std::size_t>{2, 1}));
  source->fetch_tables(true);
  std::vector<std::string> rows;
  for (const auto& r : read_all(*source, source->get_table_by_name("vexilon_attachment"))) {
    rows.push_back(py_str(*r->data().find("table_name")) + " " + py_str(*r->data().find("entry_id")) + " " +
                   py_str(*r->data().find("file_name")) + " " + py_str(*r->data().find("base64_data")));
  }
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{"archive 1 a.txt QQ==", "archive 2 b.txt Qg==", "docs 1 a.txt QQ==",
                                            "docs 2 b.txt Qg=="}));
}

// From a CSV folder, whose attachments are files, into a SQLite attachment
// table. A file gone from the folder fails that attachment's extraction.
// The folder's key column reads as numbers; its attachment list keeps keys
// as text.
TEST_F(MigrateAttachments, CsvFolderIntoSqlite) {
  auto files = csv_connection("Files", "csvsrc");
  std::ofstream(dir.path() / "csvsrc" / "docs.csv") << "id,title\r\n1,one\r\n2,two\r\n";
  files->fetch_tables();
  files->create_attachment_table(true, nullptr);
  auto lite = sqlite_connection("Lite", "target.db");
  sql(*lite, {"CREATE TABLE docs (id INTEGER PRIMARY KEY, title TEXT)"});
  lite->create_attachment_table();

  auto s = step(*files, *lite, "docs", "docs");
  s->source_table()->primary_key_field_name = "id";
  const auto sources = read_all(*files, s->source_table());
  ASSERT_EQ(sources.size(), 2U);
  files->insert_attachment(sources[0], Attachment("a.txt", std::nullopt, "QQ==", std::string("text/plain"), 1), nullptr);
  files->insert_attachment(sources[0], Attachment("b.txt", std::nullopt, "Qg==", std::string("text/plain"), 1), nullptr);
  files->insert_attachment(sources[1], Attachment("c.txt", std::nullopt, "Qw==", std::string("text/plain"), 1), nullptr);
  const auto gone = dir.path() / "csvsrc" / "attachments" / "docs" / "1" / "b.txt";
  ASSERT_TRUE(std::filesystem::remove(gone));

  const auto fresh = read_all(*files, s->source_table());
  const auto targets = targets_of(*s, fresh, {"CREATED", "CREATED"});
  migrate(*s, targets, nullptr);
  lite->commit();

  auto first = outcomes(*targets[0]);
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::string>{
                       "CREATED", "ERROR: Failed to extract attachment 'b.txt': Attachment path '" + gone.string() +
                                      "' does not exist."}));
  EXPECT_EQ(outcomes(*targets[1]), std::vector<std::string>{"CREATED"});
  EXPECT_EQ(stored(*lite, "vexilon_attachment"), (std::vector<std::string>{"1 a.txt QQ==", "2 c.txt Qw=="}));
  EXPECT_TRUE(logged("Migrated 2 of 3 attachment(s)"));
}

// --- after a key-mapping upsert, between database servers ------------------------------------

class MigrateAttachmentsBetweenServers : public MigrateAttachments {
 protected:
  std::shared_ptr<DatabaseConnection> server(const std::string& name, const std::string& db_type,
                                             std::string address) {
    if (db_type == "MARIADB") address.replace(0, address.find("://"), "mariadb+asyncmy");
    ValueMap details;
    details.set(Value("connection_string"), Value(address));
    return database_connection(name, db_type, details);
  }

  // Source "docs" ids 1..4: 1 and 3 with attachments, 2 with two, 4 with
  // none. The target holds ids 2 and 3 already, 3 with the same file.
  // The upsert by "id" then updates 2 and 3 and creates 1 and 4.
  void move_after_upsert(const std::shared_ptr<DatabaseConnection>& from_ptr, const std::string& from_table,
                         const std::string& from_attachments, const std::shared_ptr<DatabaseConnection>& to_ptr,
                         const std::string& to_table, const std::string& to_attachments) {
    DatabaseConnection& from = *from_ptr;
    DatabaseConnection& to = *to_ptr;
    sql(from, {"DROP TABLE IF EXISTS " + from_table, "DROP TABLE IF EXISTS " + from_attachments,
               "CREATE TABLE " + from_table + " (id INTEGER PRIMARY KEY, title VARCHAR(50))",
               "INSERT INTO " + from_table + " VALUES (1, 'one'), (2, 'two'), (3, 'three'), (4, 'four')",
               "CREATE TABLE " + from_attachments + " " + kAttachmentColumns,
               insert_rows(from_attachments, from_table,
                           {{"1", "one.pdf", 3, "b25l"}, {"2", "two-a.pdf", 5, "dHdvLWE="},
                            {"2", "two-b.pdf", 5, "dHdvLWI="}, {"3", "three.pdf", 5, "dGhyZWU="}})});
    sql(to, {"DROP TABLE IF EXISTS " + to_table, "DROP TABLE IF EXISTS " + to_attachments,
             "CREATE TABLE " + to_table + " (id INTEGER PRIMARY KEY, title VARCHAR(50))",
             "INSERT INTO " + to_table + " VALUES (2, 'old two'), (3, 'old three')"});
    from.attachment_table_name = from_attachments;
    to.attachment_table_name = to_attachments;
    // The target's attachment table as the connection makes it.
    to.create_attachment_table();
    sql(to, {insert_rows(to_attachments, to_table, {{"3", "three.pdf", 5, "dGhyZWU="}})});
    from.fetch_tables(true);
    to.fetch_tables(true);
    auto s = step(from, to, from_table, to_table);

    const auto sources = read_all(from, s->source_table());
    ASSERT_EQ(sources.size(), 4U);
    adaptors::RecordList targets;
    for (const auto& src : sources) {
      ValueMap data;
      data.set(Value("id"), *src->data().find("id"));
      data.set(Value("title"), *src->data().find("title"));
      RecordInit init;
      init.table = s->target_table();
      init.data = RecordData::from_map(data);
      init.source_record = src;
      targets.push_back(Record::make(std::move(init)));
    }
    adaptors::OperationOptions options;
    options.logger = &run->get_logger();
    options.execution = run.get();
    to.upsert_with_key_mapping_actions(s->target_table(), targets, {"id"}, adaptors::RecordExistsAction::Update,
                                       adaptors::RecordDoesNotExistAction::Create, options);
    std::vector<std::string> statuses;
    for (const auto& t : targets) {
      statuses.push_back(t->record_report().status ? std::string(to_string(*t->record_report().status)) : "NONE");
    }
    ASSERT_EQ(statuses, (std::vector<std::string>{"CREATED", "UPDATED", "UPDATED", "CREATED"}));

    projects::ConnectionThreads threads;
    threads.set(from_ptr, 2);
    threads.set(to_ptr, 2);
    migrate(*s, targets, &threads);
    to.commit();

    EXPECT_EQ(outcomes(*targets[0]), std::vector<std::string>{"CREATED"});
    EXPECT_EQ(outcomes(*targets[1]), (std::vector<std::string>{"CREATED", "CREATED"}));
    EXPECT_EQ(outcomes(*targets[2]),
              std::vector<std::string>{"SKIPPED: Attachment 'three.pdf' already exists in target record."});
    EXPECT_EQ(outcomes(*targets[3]), std::vector<std::string>{});
    EXPECT_TRUE(logged("Migrated 3 of 3 attachment(s)"));
    EXPECT_EQ(stored(to, to_attachments),
              (std::vector<std::string>{"1 one.pdf b25l", "2 two-a.pdf dHdvLWE=", "2 two-b.pdf dHdvLWI=",
                                        "3 three.pdf dGhyZWU="}));
  }
};

TEST_F(MigrateAttachmentsBetweenServers, SqliteToPostgres) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", address);
  auto from = sqlite_connection("Lite", "source.db");
  auto to = server("PG", "POSTGRESQL", address);
  // Names of this test's own, so parallel tests on the server do not meet.
  move_after_upsert(from, "docs", "vexilon_attachment", to, "vx_att_lite_pg_docs", "vx_att_lite_pg_files");
}

TEST_F(MigrateAttachmentsBetweenServers, PostgresToMariaDB) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", pg);
  VX_REQUIRE_SERVICE("VX_TEST_MARIADB", maria);
  auto from = server("PG", "POSTGRESQL", pg);
  auto to = server("Maria", "MARIADB", maria);
  move_after_upsert(from, "vx_att_pg_maria_src", "vx_att_pg_maria_src_files", to, "vx_att_pg_maria_docs",
                    "vx_att_pg_maria_files");
}

}  // namespace
}  // namespace vx::test
