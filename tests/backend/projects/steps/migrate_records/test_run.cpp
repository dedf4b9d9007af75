// A Migrate Records step run on the in-memory kind: counts, chunk numbers,
// summaries and progress, the output variables of every kind, the count
// check, stops between chunks and inside one, a failing chunk, key-mapped
// updates, and the run built one chunk ahead reading as the run without it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../../probe_step.hpp"
#include "../../run_support.hpp"
#include "../data_step_support.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"
#include "backend/projects/steps/migrate_records/look_ahead.hpp"
#include "backend/projects/steps/migrate_records/migrate_records.hpp"
#include "backend/projects/steps/migrate_records_report/debug_info.hpp"
#include "backend/projects/table_correlation/table_correlation.hpp"
#include "migrate_records_support.hpp"

namespace vx::test {
namespace {

using projects::MigrateRecords;

// An in-memory connection that lets a test act around its writes and skew
// its counts.
class HookedConnection final : public InMemoryConnection {
 public:
  // An unset std::function tests false, so insert skips the hooks a test leaves empty. Hooks that
  // capture a test's locals by reference must be cleared before those locals go out of scope,
  // because the connection outlives them in the fixture.
  std::function<void(int)> before_insert;  // the call's number, from 1
  std::function<void(const adaptors::RecordList&)> written;  // after each insert, with its records
  std::function<void(int)> after_insert;
  std::atomic<int> inserts{0};
  std::optional<int> last_max_threads;  // of the latest insert
  // With the count check on, the target is counted before and after the migration, so the skew
  // falls on the second figure alone. With -2 and 40 records created, the counts read 0 and then
  // 38.
  std::int64_t count_skew = 0;  // added to every count after the first
  std::atomic<int> counts{0};
  bool counts_fail = false;

  void insert(const std::shared_ptr<Table>& table, const adaptors::RecordList& records,
              std::optional<std::int64_t> batch_size = std::nullopt,
              const adaptors::OperationOptions& options = {}) override {
    // The call number is taken once and kept in a local, so both numbered hooks see the same value
    // for one insert. A test that loops over several runs must reset `inserts`, or a hook waiting
    // for call 2 will not fire in the later runs.
    const int call = ++inserts;
    last_max_threads = options.max_threads;
    // before_insert runs while none of this call's records are in the table, and after_insert and
    // written run once the base insert has returned. If the base insert throws, neither of the
    // later hooks is called. A stop set before the write therefore hits this chunk, while one set
    // after it comes too late for the chunk's records.
    if (before_insert) before_insert(call);
    InMemoryConnection::insert(table, records, batch_size, options);
    if (after_insert) after_insert(call);
    if (written) written(records);
  }
  std::int64_t source_count(const std::shared_ptr<Table>& table, const adaptors::QueryPtr& query = nullptr,
                            const adaptors::VariableList& variables = {}, Logging* logger = nullptr,
                            const StopCheck& stop_check = {}, bool disable_retries = false) override {
    // Thrown before the base class is asked and before `counts` moves on, so a failed count does
    // not use up the unskewed first one. The message reappears in the step's log lines, where the
    // tests look for it.
    if (counts_fail) throw OSError("the count timed out");
    const std::int64_t n = InMemoryConnection::source_count(table, query, variables, logger, stop_check, disable_retries);
    return ++counts > 1 ? n + count_skew : n;
  }
};

// An in-memory source whose stream starts with an empty chunk.
class EmptyFirstChunk final : public InMemoryConnection {
 public:
  adaptors::RecordChunks extract(const std::shared_ptr<Table>& table,
                                 const adaptors::ExtractOptions& options = {}) override {
    // The inner stream is drained completely here, before the caller asks for its first chunk, so
    // this source is not lazy. Seven records read three at a time come out as chunks of 0, 3, 3
    // and 1.
    auto inner = InMemoryConnection::extract(table, options);
    std::vector<adaptors::RecordList> chunks{adaptors::RecordList{}};
    while (auto chunk = inner->next()) chunks.push_back(std::move(*chunk));
    return from_vector(std::move(chunks));
  }
};

// An in-memory source whose stream fails after its first two chunks.
class FailsAfterTwoChunks final : public InMemoryConnection {
 public:
  adaptors::RecordChunks extract(const std::shared_ptr<Table>& table,
                                 const adaptors::ExtractOptions& options = {}) override {
    // Held by shared_ptr so that the generator below keeps the inner stream alive after extract
    // has returned, and so that copies of the lambda read on from one stream. The counter is
    // shared for the same reason.
    std::shared_ptr<Stream<adaptors::RecordList>> inner = InMemoryConnection::extract(table, options);
    auto taken = std::make_shared<int>(0);
    return from_generator<adaptors::RecordList>([inner, taken]() -> std::optional<adaptors::RecordList> {
      // The count goes up before the test, so calls 1 and 2 pass through and call 3 throws without
      // touching the inner stream. With chunks of 300 the reader gets 600 records and then the
      // error.
      if (++*taken > 2) throw OSError("the source went away");
      return inner->next();
    });
  }
};

// A mapping that fails the whole chunk once it meets a record whose id is
// above `limit`, or (`per_record`) fails each such record alone.
class FailingMapping final : public projects::FieldMapping {
 public:
  // The limit is inclusive: an id equal to it still succeeds. With 300 and chunks of 300, the
  // whole first chunk (1 to 300) passes and record 301 is the first to fail. With 0, every record
  // made by fill fails.
  explicit FailingMapping(std::int64_t limit, bool per_record = false) : limit_(limit), per_record_(per_record) {
    target_field = "town";
  }
  std::string_view type_name() const override { return "Simple"; }
  projects::FieldMappingResponses apply(const std::vector<RecordPtr>& records,
                                        const projects::ApplyContext&) const override {
    projects::FieldMappingResponses out;
    for (const auto& r : records) {
      auto response = std::make_shared<projects::FieldMappingResponse>();
      if (r->data().at("id").as_int() > limit_) {
        // Throwing abandons the responses collected so far, so records of the same chunk that were
        // already mapped get no result either.
        if (!per_record_) throw ValueError("the town service is down");
        // The failure is noted on the record's own report as well as on the response. The response
        // is still pushed before moving on, so the result keeps one entry per record in the order
        // of the input.
        r->record_report().error("no town");
        response->error = true;
        out.push_back(response);
        continue;
      }
      response->value = Value("T");
      out.push_back(response);
    }
    return out;
  }
  // This mapping reads neither variables nor declared source fields, so all three dependency
  // questions are answered with nothing. It does read "id" from the record, which works because
  // the contacts table has that column.
  bool mapping_variable_is_used(std::string_view) const override { return false; }
  projects::VariableSet uses_variables(const projects::MappingOwner&) const override { return {}; }
  projects::SourceFieldSet uses_source_fields(const projects::MappingOwner&) const override { return {}; }
  std::string to_string() const override { return "Failing"; }

 private:
  std::int64_t limit_;
  bool per_record_;
};

// Restores the process-wide look-ahead switch.
struct LookAhead {
  // The destructor sets the switch to true whatever it was before, so an inner guard that ends
  // also ends the effect of an outer one built with false. It has to be a named object: a
  // temporary would flip the switch back at the end of its own statement.
  explicit LookAhead(bool on) { projects::set_look_ahead_enabled(on); }
  ~LookAhead() { projects::set_look_ahead_enabled(true); }
};

// Returns a single JSON member with no comma and no surrounding braces, so the caller joins
// several with ", " and supplies the object around them. The names go in unescaped and must not
// contain quotes or backslashes.
std::string simple(const std::string& target, const std::string& source) {
  return "\"" + target + R"(": {"type_name": "Simple", "target_field": ")" + target + R"(", "simple_mapping_type": "Source Field", "source_field": ")" +
         source + "\"}";
}

// The fixture keeps one source table and one target table, and the steps built by step() copy id
// to id, name to full_name and city to town. Tests may swap in another source, but must do so
// before calling fill and step, since both read the members at the time of the call.
class MigrateRun : public DataStepTest {
 protected:
  void SetUp() override {
    DataStepTest::SetUp();
    source = memory_connection("Source");
    target = hooked("Target");
    contacts = source->add_table("contacts", {"id", "name", "city"}, "id");
    people = target->add_table("people", {"id", "full_name", "town"}, "id");
  }

  // Built like any other connection, from a map of fields passed to init, then appended to the
  // global list, since the steps' JSON refers to connections only by id. It has to be appended
  // before a step that names it is used.
  std::shared_ptr<HookedConnection> hooked(const std::string& name) {
    auto c = std::make_shared<HookedConnection>();
    ValueMap fields;
    fields.set(Value("name"), Value(name));
    fields.set(Value("adaptor_id"), Value(memory_adaptor->id));
    fields.set(Value("connection_details"), Value::map());
    c->init(fields);
    adaptors::CONNECTIONS.append(c);
    return c;
  }

  // Ids run from 1 to n without gaps; even ids live in Rome and odd ones in Oslo, so record 3 is
  // {3, "N3", "Oslo"}. Tests that run twice over the same source fill it on the first pass only.
  void fill(int n) {
    for (int i = 1; i <= n; ++i) {
      source->put(contacts, {{"id", Value(std::int64_t{i})},
                             {"name", Value("N" + std::to_string(i))},
                             {"city", Value(i % 2 == 0 ? "Rome" : "Oslo")}});
    }
  }

  // A step into `into` (made when it is not "people"); each step gets a run
  // of its own.
  std::shared_ptr<MigrateRecords> step(const std::string& options = "{}", const std::string& into = "people") {
    if (into != "people") target->add_table(into, {"id", "full_name", "town"}, "id");
    // "town" is written last on purpose of the tests that replace `field_mappings.back()` with a
    // failing mapping: a mapping added after it would be replaced instead.
    auto s = add_step<MigrateRecords>(
        R"({"type_name": "Migrate Records", "identifier": "Copy", "source_connection_id": ")" + source->id +
        R"(", "source_table_name": "contacts", "target_connection_id": ")" + target->id +
        R"(", "target_table_name": ")" + into + R"(", "field_mappings": {)" + simple("id", "id") + ", " +
        simple("full_name", "name") + ", " + simple("town", "city") + R"(}, "options": )" + options + "}");
    // Validity is checked with EXPECT because gtest's ASSERT macros return without a value and
    // cannot be used in a function that returns one. An invalid step is therefore still handed
    // back, and the test goes on after the recorded failure.
    s->validate();
    EXPECT_TRUE(s->valid);
    return s;
  }

  // The calculation text decides what the variable gathers: a marker such as "__source_ids__" or
  // the name of a target field. The declared type has to go with it, "list" for lists of values
  // and "other" for the dictionaries.
  static projects::VariablePtr output(const std::string& name, const std::string& calculation,
                                      const char* type = "list") {
    return typed_variable(name, type, Value(), calculation);
  }

  std::vector<std::string> debug_log() const { return log_messages(LogLevel::DEBUG); }
  // Counts messages that equal the text exactly, so it can show that a line was logged once and
  // not twice. "Extracted 300 records (chunk 1 of 4)." does not match the form "(chunk 1)." used
  // when the total is unknown.
  int count_of(const std::string& text, LogLevel level = LogLevel::DEBUG) const {
    int n = 0;
    for (const auto& m : log_messages(level)) n += m == text ? 1 : 0;
    return n;
  }
  [[nodiscard]] std::shared_ptr<projects::MigrateRecordsReport> report(const MigrateRecords& s) const {
    return record_of(s)->report();
  }

  // `contacts` belongs to `source`, so the two must be replaced together; fill passes the table to
  // whichever connection `source` holds at that moment.
  std::shared_ptr<InMemoryConnection> source;
  std::shared_ptr<HookedConnection> target;
  std::shared_ptr<InMemoryTable> contacts;
  std::shared_ptr<InMemoryTable> people;
};

// On 1000 or more source records this gives chunks of 300, 300, 300 and 100, that is four. The
// tests' figures of 600 records or rows stand for the first two of them.
const char* kChunked = R"({"limit": 1000, "override_retrieve_size": true, "retrieve_size": 300})";

TEST_F(MigrateRun, ChunksTotalsSummaryAndProgress) {
  fill(2500);
  const auto s = step(kChunked);
  // Set after step(), because each step gets a fresh run with its own settings, and before
  // execute(), so that the DEBUG lines counted below are kept.
  run->settings()->log_level = LogLevel::DEBUG;
  const ValueMap result = s->execute(*run, nullptr);
  const auto rec = record_of(*s);
  ASSERT_EQ(rec->error_message(), std::nullopt);
  EXPECT_EQ(target->stored("people").size(), 1000U);
  EXPECT_EQ(target->inserts.load(), 4);

  // 2,500 counted, a limit of 1,000 and chunks of 300: four chunks.
  EXPECT_TRUE(logged("Counted 1000 record(s) in 'contacts' to be extracted."));
  EXPECT_EQ(count_of("Extracted 300 records (chunk 1 of 4)."), 1);
  EXPECT_EQ(count_of("Extracted 100 records (chunk 4 of 4)."), 1);
  EXPECT_EQ(count_of("Fetched 300 records from 'contacts'. Building target records..."), 3);
  EXPECT_EQ(count_of("Inserting/updating 300 records..."), 3);
  // Each chunk is one quarter of the run, so the same line appears four times. The overall figure
  // is taken at the start of a chunk: 0.0 for the first and (4 - 1) / 4 = 0.75 for the last.
  EXPECT_EQ(count_of("Chunk percentage: 0.25"), 4);
  EXPECT_EQ(count_of("Percentage complete: 0.0"), 1);
  EXPECT_EQ(count_of("Percentage complete: 0.75"), 1);
  EXPECT_EQ(count_of("Completed extract."), 1);

  const std::string last =
      "Migrated records from Source - contacts to Target - people:\n    Created: 1000,\n    Updated: 0,\n"
      "    Skipped: 0,\n    Errors: 0";
  EXPECT_EQ(rec->progress_message(), last);
  // Below 100 until the step has ended.
  EXPECT_EQ(rec->progress_number(), 99.0);
  const auto r = report(*s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->created, 1000);
  EXPECT_EQ(r->errors, 0);
  // The counters are on the report already, but the rows have to be read back from its CSV before
  // record_reports can be used.
  r->load_report_from_csv();
  ASSERT_TRUE(r->record_reports);
  EXPECT_EQ(r->record_reports->size(), 1000U);
  // The step has no output variables here, so a successful run returns an empty map. A failed run
  // returns one too, which is why the error message is checked as well.
  EXPECT_TRUE(result.empty());
}

TEST_F(MigrateRun, OutputVariablesOfEveryKind) {
  fill(12);
  // Twelve records in chunks of 5, 5 and 2 make every output grow across chunks, so a variable
  // that started afresh with each chunk would end with two values.
  const auto s = step(R"({"override_retrieve_size": true, "retrieve_size": 5})");
  run->settings()->log_level = LogLevel::DEBUG;
  // The dictionary forms need a key and a value field, each closed in angle brackets. Text after
  // the second closing bracket is ignored, as in "names"; "bare" has no brackets and "unclosed"
  // lacks the last one, and both give an empty dictionary without failing the step.
  s->output_variables = {output("src", "__source_ids__"), output("tgt", "__target_ids__"),
                         output("ids", "__id_dict__", "other"),
                         output("names", "__custom_dict__<name>__<full_name>>ignored", "other"),
                         output("bare", "__custom_dict__name", "other"), output("towns", "town"),
                         output("nope", "no_such_field"),
                         output("by_city", "__custom_dict__<city>__<full_name>", "other"),
                         output("unclosed", "__custom_dict__<city>__<full_name", "other")};
  const ValueMap result = s->execute(*run, nullptr);
  ASSERT_EQ(record_of(*s)->error_message(), std::nullopt);

  // Returns a copy of the value, which lives to the end of the statement that uses it, so a
  // reference into its list or map must not be kept longer. The name must exist in the result,
  // because the pointer is dereferenced without a check.
  const auto at = [&](const char* name) { return *result.find(name); };
  ASSERT_EQ(at("src").as_list().items.size(), 12U);
  EXPECT_EQ(py_str(at("src").as_list().items[11]), "12");
  EXPECT_EQ(at("tgt").as_list().items.size(), 12U);
  EXPECT_EQ(at("ids").as_map().size(), 12U);
  ASSERT_EQ(at("names").as_map().size(), 12U);
  EXPECT_EQ(py_str(*at("names").as_map().find("N3")), "N3");
  EXPECT_EQ(at("bare").as_map().size(), 0U);
  EXPECT_EQ(py_str(at("towns").as_list().items[1]), "Rome");
  EXPECT_EQ(at("nope").as_list().items.size(), 0U);
  // A later record with the same key replaces the pair, in its first place.
  EXPECT_EQ(py_str(at("by_city")), "{'Oslo': 'N11', 'Rome': 'N12'}");
  EXPECT_EQ(at("unclosed").as_map().size(), 0U);
  // A target field that no record has is reported once for each record, hence twelve times, and
  // leaves the list empty. The run goes on and the step stays without an error.
  EXPECT_EQ(count_of("Failed to add value to 'nope' - the record has no attribute 'no_such_field'.", LogLevel::INFO),
            12);
  // More than ten keys: the dictionary is logged without its contents.
  EXPECT_TRUE(logged("Assigned output variable 'ids' as a dictionary with 12 key(s)."));
  EXPECT_TRUE(logged("Assigned output variable 'bare' as a dictionary with 0 key(s): {}."));
  EXPECT_TRUE(logged("Assigned output variable 'nope' as a list of 0 value(s): []."));

  // At DEBUG each written record carries what it added.
  const auto r = report(*s);
  r->load_report_from_csv();
  ASSERT_TRUE(r->record_reports);
  ASSERT_EQ(r->record_reports->size(), 12U);
  // Row 2 is the third record: id 3, name N3 and, being odd, city Oslo. The expected entries below
  // follow from these values.
  const auto& row = r->record_reports->at(2);
  ASSERT_TRUE(row.debug_info);
  const auto& info = *row.debug_info;
  std::vector<std::string> added;
  // Only variables that took something from this record are listed, in the order in which the step
  // declares them. "bare", "nope" and "unclosed" are therefore absent from the expected list.
  for (const auto& e : info.output_variables) added.push_back(e.variable_name + "=" + e.contributed_value.value_or("-"));
  EXPECT_EQ(added, (std::vector<std::string>{"src=3", "tgt=3", "ids=3 -> 3", "names=N3 -> N3", "towns=Oslo",
                                             "by_city=Oslo -> N3"}));
}

TEST_F(MigrateRun, NothingToMigrate) {
  fill(5);
  const auto s = step(R"({"limit": 0})");
  s->output_variables = {output("src", "__source_ids__"), output("ids", "__id_dict__", "other")};
  const ValueMap result = s->execute(*run, nullptr);
  const auto rec = record_of(*s);
  EXPECT_EQ(rec->error_message(), std::nullopt);
  EXPECT_EQ(rec->progress_number(), 100.0);
  EXPECT_EQ(rec->progress_message(), "No records to migrate.");
  EXPECT_TRUE(logged("No records to migrate."));
  // A limit of 0 ends the step before the source is read at all. The output variables still appear
  // in the result, empty but of the right shape, so later users find a list or a dictionary and
  // not a missing name.
  EXPECT_EQ(source->extract_calls.load(), 0);
  EXPECT_EQ(py_str(*result.find("src")), "[]");
  EXPECT_EQ(py_str(*result.find("ids")), "{}");
  for (const auto& m : log_messages()) EXPECT_EQ(m.find("Assigned output variable"), std::string::npos) << m;
}

TEST_F(MigrateRun, MissingTablesFailTheStepBeforeAnyReport) {
  fill(3);
  struct Case {
    std::string source_table, target_table, error;
  };
  const std::vector<Case> cases = {
      {"ghosts", "people", "Error migrating records: Could not find source table 'ghosts' on connection 'Source'."},
      {"contacts", "ghosts", "Error migrating records: Could not find target table 'ghosts' on connection 'Target'."},
  };
  for (const auto& c : cases) {
    auto s = add_step<MigrateRecords>(
        R"({"type_name": "Migrate Records", "identifier": "Copy", "source_connection_id": ")" + source->id +
        R"(", "source_table_name": ")" + c.source_table + R"(", "target_connection_id": ")" + target->id +
        R"(", "target_table_name": ")" + c.target_table + R"(", "field_mappings": {)" + simple("id", "id") + "}}");
    // The outcome of validate is left unchecked here, unlike in step(), because what matters is
    // how execute treats the missing table: it records the error and returns an empty result
    // instead of throwing.
    s->validate();
    EXPECT_TRUE(s->execute(*run, nullptr).empty());
    EXPECT_EQ(record_of(*s)->error_message(), c.error);
    EXPECT_TRUE(logged(c.error, LogLevel::ERROR));
    // Both tables are looked up before a report is made, so the step's record has none. Code that
    // reads a report after a failed step must allow for a null pointer.
    EXPECT_EQ(record_of(*s)->report(), nullptr);
  }
}

TEST_F(MigrateRun, UncountedSourceAndAnEmptyChunkSizeKeepTheTotalUnknown) {
  fill(7);
  // A list query is never counted.
  const auto s = step(R"({"override_retrieve_size": true, "retrieve_size": 3, "query": {"type_name": "list", "field": "id", "values": [1, 2, 3, 4, 5, 6, 7]}})");
  run->settings()->log_level = LogLevel::DEBUG;
  s->execute(*run, nullptr);
  const auto rec = record_of(*s);
  ASSERT_EQ(rec->error_message(), std::nullopt);
  for (const auto& m : log_messages()) EXPECT_FALSE(m.starts_with("Counted ")) << m;
  // Seven records by three give chunks of 3, 3 and 1. With no total, the lines leave out "of N"
  // and no percentage is logged; three chunks put the progress at 5 + 3 * 10 = 35.
  EXPECT_EQ(count_of("Extracted 3 records (chunk 1)."), 1);
  EXPECT_EQ(count_of("Extracted 1 records (chunk 3)."), 1);
  for (const auto& m : debug_log()) EXPECT_FALSE(m.starts_with("Chunk percentage")) << m;
  // The curve for an unknown total: 5 + 10 per chunk at first.
  EXPECT_EQ(rec->progress_number(), 35.0);
  EXPECT_EQ(report(*s)->created, 7);
}

TEST_F(MigrateRun, KeyMappingUpdatesAndTheCountCheck) {
  fill(10);
  // Ids 1 to 4 exist in the target before the run, so the key mapping on id turns them into
  // updates. Of ten records six are created, and the table grows from 4 to 10, the same 6 that the
  // count check expects.
  for (int i = 1; i <= 4; ++i) target->put(people, {{"id", Value(std::int64_t{i})}, {"full_name", Value("old")}});
  const auto s = step(R"({"key_mapping": ["id"], "validation_settings": {"enable_count_check": true}})");
  s->execute(*run, nullptr);
  const auto rec = record_of(*s);
  ASSERT_EQ(rec->error_message(), std::nullopt);
  EXPECT_EQ(target->stored("people").size(), 10U);
  EXPECT_EQ(report(*s)->created, 6);
  EXPECT_EQ(report(*s)->updated, 4);
  EXPECT_TRUE(logged("Inserting/updating 10 records..."));
  EXPECT_TRUE(logged("Target table 'people' has 4 record(s) before migration."));
  EXPECT_TRUE(logged("Record count validation passed: Delta of 6 matches expected (created: 6)."));
  const auto results = rec->validation_results();
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0].title, "Record Count Validation");
  EXPECT_EQ(results[0].message, "Passed: 6 records created as expected");
}

// A count that fails is no failure of the run: without a source count the
// total stays unknown; without a target count there is no check.
TEST_F(MigrateRun, FailingCountsAreContained) {
  auto counted = hooked("Counted");
  counted->counts_fail = true;
  target->counts_fail = true;
  // step() and fill read these members, so the connection with the failing count takes the place
  // of the ordinary source before either is called. The records themselves can still be read; only
  // counting fails.
  source = counted;
  contacts = source->add_table("contacts", {"id", "name", "city"}, "id");
  fill(5);
  const auto s = step(R"({"override_retrieve_size": true, "retrieve_size": 2, "validation_settings": {"enable_count_check": true}})");
  run->settings()->log_level = LogLevel::DEBUG;
  s->execute(*run, nullptr);
  const auto rec = record_of(*s);
  ASSERT_EQ(rec->error_message(), std::nullopt);
  // The two failures are logged at different levels: a lost target count means that a check the
  // user asked for cannot be made and is a warning, while a lost source count only costs the total
  // and is logged at INFO.
  EXPECT_TRUE(logged("Failed to perform target count before migration: the count timed out", LogLevel::WARNING));
  EXPECT_TRUE(logged("Failed to perform source count: the count timed out", LogLevel::INFO));
  EXPECT_FALSE(logged("Failed to perform source count: the count timed out", LogLevel::WARNING));
  EXPECT_EQ(count_of("Extracted 2 records (chunk 1)."), 1);
  EXPECT_EQ(count_of("Extracted 1 records (chunk 3)."), 1);
  for (const auto& m : log_messages()) {
    // Once the count before the migration has failed there is nothing to compare with, so the
    // count afterwards is not even attempted, and the step's record gets no validation result,
    // neither passed nor failed.
    EXPECT_FALSE(m.starts_with("Counted ") || m.starts_with("Performing target count")) << m;
  }
  EXPECT_TRUE(rec->validation_results().empty());
  EXPECT_EQ(report(*s)->created, 5);
}

// Eight lines with attachments (the error count still ends its line bare).
TEST_F(MigrateRun, TheSummaryCountsAttachmentsWhenTheyAreMigrated) {
  fill(3);
  const auto s = step(R"({"migrate_attachments": true})");
  s->execute(*run, nullptr);
  const auto rec = record_of(*s);
  ASSERT_EQ(rec->error_message(), std::nullopt);
  EXPECT_TRUE(logged("Migrating attachments..."));
  EXPECT_EQ(rec->progress_message(),
            "Migrated records from Source - contacts to Target - people:\n    Created: 3,\n    Updated: 0,\n"
            "    Skipped: 0,\n    Errors: 0\n    Attachments Created: 0,\n    Attachments Skipped: 0,\n"
            "    Attachments Errors: 0");
}

TEST_F(MigrateRun, ACountThatDisagreesIsAFailedCheckNotAFailedStep) {
  fill(40);
  // Forty records are created, the first target count is 0 and the second reads 40 - 2 = 38, so
  // the check sees a difference of 38 where it expects 40.
  target->count_skew = -2;
  const auto s = step(R"({"validation_settings": {"enable_count_check": true}})");
  s->execute(*run, nullptr);
  const auto rec = record_of(*s);
  EXPECT_EQ(rec->error_message(), std::nullopt);
  const std::string error =
      "Record count validation failed: Expected delta of 40 (created: 40), but actual delta was 38 (before: 0, "
      "after: 38). This discrepancy may be caused by concurrent inserts/deletes by other users or processes.";
  EXPECT_TRUE(logged(error, LogLevel::ERROR));
  const auto results = rec->validation_results();
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0].type, projects::ValidationResultType::Error);
  EXPECT_EQ(results[0].title, "Record Count Validation Failed");
  EXPECT_EQ(results[0].message, error);
}

TEST_F(MigrateRun, AStopBetweenChunksEndsTheRunNormally) {
  for (const bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "look-ahead" : "one at a time");
    const LookAhead switch_(ahead);
    // The source is shared by both passes, while each pass writes to a target table of its own.
    // Without separate tables the second pass would start with the 600 records of the first.
    if (!ahead) fill(1000);
    // The hook below compares the call number with 2, and `inserts` carries on from the previous
    // pass unless it is set back to 0.
    target->inserts = 0;
    const auto s = step(kChunked, ahead ? "people_ahead" : "people_one");
    s->output_variables = {output("src", "__source_ids__")};
    // The flag goes up after the second chunk's records are stored. That chunk is completed and
    // reported, giving 600 records, and no third insert is made, even when the next chunk is being
    // built ahead. The lambda reads `run` through the fixture, so it stops the run of the current
    // pass.
    target->after_insert = [this](int call) {
      if (call == 2) run->set_stop_flag();
    };
    const ValueMap result = s->execute(*run, nullptr);
    target->after_insert = nullptr;
    const auto rec = record_of(*s);
    EXPECT_EQ(rec->error_message(), std::nullopt);
    EXPECT_TRUE(logged("Execution stopped by user after chunk completed."));
    EXPECT_EQ(target->inserts.load(), 2);
    EXPECT_EQ(report(*s)->created, 600);
    EXPECT_EQ(report(*s)->errors, 0);
    report(*s)->load_report_from_csv();
    EXPECT_EQ(report(*s)->record_reports->size(), 600U);
    EXPECT_EQ(result.find("src")->as_list().items.size(), 600U);
    // A long list is logged with its full length but only its first ten values, here 10 of 600.
    EXPECT_TRUE(logged("Assigned output variable 'src' as a list of 600 value(s): [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]."));
  }
}

TEST_F(MigrateRun, AStopInsideAChunkMarksItsUnprocessedRecords) {
  const LookAhead off(false);
  fill(1000);
  const auto s = step(kChunked);
  // The flag goes up when the second chunk has reached the connection but none of its records is
  // stored. All 300 become errors beside the 300 created before, and the step ends with an error,
  // unlike a stop that arrives between chunks.
  target->before_insert = [this](int call) {
    if (call == 2) run->set_stop_flag();
  };
  EXPECT_TRUE(s->execute(*run, nullptr).empty());
  const auto rec = record_of(*s);
  EXPECT_EQ(rec->error_message(), "Error migrating records: Execution stopped by user.");
  EXPECT_TRUE(logged("Execution cancelled - stopping migrate records step."));
  const auto r = report(*s);
  EXPECT_EQ(r->created, 300);
  EXPECT_EQ(r->errors, 300);
  r->load_report_from_csv();
  ASSERT_EQ(r->record_reports->size(), 600U);
  // Rows 300 to 599 belong to the second chunk, so row 450 is one of the records that the stop
  // left unprocessed.
  const auto& row = r->record_reports->at(450);
  EXPECT_EQ(row.status, RecordStatus::ERROR);
  EXPECT_NE(row.error_message.value_or("").find("Execution cancelled and record not processed."), std::string::npos)
      << row.error_message.value_or("");
  // The chunk is reported and summarised before the step ends.
  EXPECT_EQ(rec->progress_message(),
            "Migrated records from Source - contacts to Target - people:\n    Created: 300,\n    Updated: 0,\n"
            "    Skipped: 0,\n    Errors: 300");
}

TEST_F(MigrateRun, AFailingChunkMarksItsRecordsAndEndsTheStep) {
  for (const bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "look-ahead" : "one at a time");
    const LookAhead switch_(ahead);
    if (!ahead) fill(1000);
    const auto s = step(kChunked, ahead ? "people_ahead" : "people_one");
    // Takes the place of the "town" mapping, the last one in the list. Chunk one holds ids 1 to
    // 300 and passes; id 301 makes the mapping throw and fails the whole second chunk.
    s->field_mappings.back().second = std::make_shared<FailingMapping>(300);
    // Run again after the mapping was exchanged by hand, so that what the step derives from its
    // field mappings is built from the new one.
    s->model_post_init();
    EXPECT_TRUE(s->execute(*run, nullptr).empty());
    const auto rec = record_of(*s);
    const std::string error =
        "Error migrating records: Error applying field mapping 'town': the town service is down";
    EXPECT_EQ(rec->error_message(), error);
    const auto r = report(*s);
    EXPECT_EQ(r->created, 300);
    // One record triggered the failure, but all 300 of its chunk are marked with the step's error,
    // down to the last row, 599. The third and fourth chunks leave no rows at all, which makes 600
    // rows and not 1000.
    EXPECT_EQ(r->errors, 300);
    r->load_report_from_csv();
    ASSERT_EQ(r->record_reports->size(), 600U);
    EXPECT_NE(r->record_reports->at(599).error_message.value_or("").find(error), std::string::npos);
  }
}

// A source that fails at its third chunk, read while the first is still
// being written when chunks are built ahead: the failure ends the step at
// that chunk's turn, after the two before it are written and reported, as
// in the run one chunk at a time.
TEST_F(MigrateRun, ASourceFailingLaterFailsTheStepAtItsTurn) {
  auto failing = std::make_shared<FailsAfterTwoChunks>();
  ValueMap fields;
  fields.set(Value("name"), Value("Failing"));
  fields.set(Value("adaptor_id"), Value(memory_adaptor->id));
  fields.set(Value("connection_details"), Value::map());
  failing->init(fields);
  adaptors::CONNECTIONS.append(failing);
  source = failing;
  contacts = source->add_table("contacts", {"id", "name", "city"}, "id");
  fill(1000);
  // Keeps the message of the first pass, so the order {false, true} matters: the pass with
  // look-ahead is compared with what the plain pass produced.
  std::optional<std::string> one_at_a_time;
  for (const bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "look-ahead" : "one at a time");
    const LookAhead switch_(ahead);
    target->inserts = 0;
    const auto s = step(kChunked, ahead ? "people_ahead" : "people_one");
    run->settings()->log_level = LogLevel::DEBUG;
    // Shows that the switch alone decides here. If something in the step ruled look-ahead out, the
    // second pass would quietly repeat the first and the comparison would prove nothing.
    EXPECT_EQ(projects::look_ahead_allowed(*s), ahead);
    EXPECT_TRUE(s->execute(*run, nullptr).empty());
    const auto rec = record_of(*s);
    const std::string error = rec->error_message().value_or("");
    EXPECT_NE(error.find("the source went away"), std::string::npos) << error;
    if (ahead) {
      EXPECT_EQ(error, one_at_a_time);
    } else {
      one_at_a_time = error;
    }
    EXPECT_EQ(target->inserts.load(), 2);
    EXPECT_EQ(report(*s)->created, 600);
    EXPECT_EQ(report(*s)->errors, 0);
    // One summary for each written chunk and exactly one line for the second extraction show that
    // reading ahead neither repeats nor drops log lines. The third chunk has none, since its read
    // failed.
    int summaries = 0;
    int second = 0;
    int third = 0;
    for (const auto& line : debug_log()) {
      summaries += line.starts_with("Migrated records from ") ? 1 : 0;
      second += line == "Extracted 300 records (chunk 2 of 4)." ? 1 : 0;
      third += line.starts_with("Extracted 300 records (chunk 3") ? 1 : 0;
    }
    EXPECT_EQ(summaries, 2);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(third, 0);
    report(*s)->load_report_from_csv();
    EXPECT_EQ(report(*s)->record_reports->size(), 600U);
  }
}

// The run built one chunk ahead leaves the same target, report rows and
// log as the run without it.
TEST_F(MigrateRun, LookAheadReadsAsTheRunWithoutIt) {
  fill(1000);
  struct Outcome {
    std::vector<std::string> stored, rows, log, console;
  };
  // Runs the same migration with or without look-ahead and reduces everything visible to lists of
  // text. The table name is the one intended difference between the passes, so it is replaced by
  // "<target>" before lines are compared.
  const auto migrate = [&](bool ahead) {
    const LookAhead switch_(ahead);
    const std::string into = ahead ? "people_ahead" : "people_one";
    const auto s = step(kChunked, into);
    run->settings()->log_level = LogLevel::DEBUG;
    s->output_variables = {output("src", "__source_ids__"), output("towns", "town")};
    EXPECT_EQ(projects::look_ahead_allowed(*s), ahead);
    // gtest allows one stderr capture at a time, so it must be closed by GetCapturedStderr before
    // the lambda is called again.
    testing::internal::CaptureStderr();
    s->execute(*run, nullptr);
    const std::string console = testing::internal::GetCapturedStderr();
    EXPECT_EQ(record_of(*s)->error_message(), std::nullopt);
    Outcome out;
    // Each line shown once, in its turn: the console lines without their
    // times read the same.
    for (std::size_t at = 0; at < console.size();) {
      // The last line may lack a newline; taking the end of the text then makes `at` step past the
      // size and ends the loop.
      std::size_t end = console.find('\n', at);
      if (end == std::string::npos) end = console.size();
      std::string line = console.substr(at, end - at);
      at = end + 1;
      // A line starts with twelve characters of time followed by " | ", fifteen in all, which
      // differ from run to run. The length is tested first because substr throws when its start
      // lies beyond the end of the string. Lines without this prefix are kept whole.
      if (line.size() >= 15 && line.substr(12, 3) == " | ") line = line.substr(15);
      if (line.find("Variables: ") != std::string::npos) continue;
      const std::size_t target_at = line.find(into);
      if (target_at != std::string::npos) line.replace(target_at, into.size(), "<target>");
      out.console.push_back(line);
    }
    for (const auto& r : target->stored(into)) {
      out.stored.push_back(json::dump(Value(std::make_shared<ValueMap>(r->data().to_map()))));
    }
    const auto r = report(*s);
    r->load_report_from_csv();
    for (const auto& row : *r->record_reports) {
      // Missing texts become empty strings, so a field that is set in one pass and missing in the
      // other still shows up as a difference unless its text is empty. The status is dereferenced
      // and must be present in every row.
      out.rows.push_back(row.source_id.value_or("") + "|" + row.target_id.value_or("") + "|" +
                         std::string(to_string(*row.status)) + "|" + row.message.value_or("") + "|" +
                         row.error_message.value_or(""));
    }
    for (auto m : debug_log()) {
      // The second step also sees the first one's output variables.
      if (m.starts_with("Variables: ")) continue;
      const std::size_t at = m.find(into);
      if (at != std::string::npos) m.replace(at, into.size(), "<target>");
      out.log.push_back(m);
    }
    return out;
  };
  const Outcome one = migrate(false);
  const Outcome ahead = migrate(true);
  ASSERT_EQ(one.stored.size(), 1000U);
  EXPECT_EQ(one.stored, ahead.stored);
  EXPECT_EQ(one.rows, ahead.rows);
  EXPECT_EQ(one.log, ahead.log);
  EXPECT_EQ(one.console, ahead.console);
  EXPECT_EQ(std::count(ahead.console.begin(), ahead.console.end(),
                       "INFO: Fetched 300 records from 'contacts'. Building target records..."),
            3);
  // Only for diagnosis: when the logs differ, this names the first differing line, as the dump of
  // two long vectors is hard to read. It stops at the shorter log, so a log that merely has extra
  // lines at the end is caught by the comparison above alone.
  for (std::size_t i = 0; i < std::min(one.log.size(), ahead.log.size()); ++i) {
    if (one.log[i] != ahead.log[i]) {
      ADD_FAILURE() << "first difference at line " << i << ":\n  " << one.log[i] << "\n  " << ahead.log[i];
      break;
    }
  }
}

// A procedure run for every written record, with the records' data; a
// failure marks its record, a stop ends the stage and fails the step.
class RecordUpdates : public MigrateRun {
 protected:
  void SetUp() override {
    // The base fixture comes first, because it makes the connections; the project it leaves is
    // then replaced by one that has the update procedure beside the main one. Steps added later by
    // step() need that procedure to be found under "upd".
    MigrateRun::SetUp();
    project = projects::Project::from_json(
        R"({"path": ")" + (dir.path() / "P").string() + R"(", "procedures": [{"id": "p1", "name": "Main"},
            {"id": "upd", "name": "Update", "variables": [
              {"id": "v-s", "name": "source_record_data", "data_type": {"name": "other"}},
              {"id": "v-t", "name": "target_record_data", "data_type": {"name": "other"}}]}]})",
        {});
    probe = ProbeStep::make("Check");
    project->get_procedure("upd")->add_step(probe, false);
    fake->add_procedure("upd", "Update", {{probe->id, "Probe", "Check", true}});
    // Called once for every child run of the update procedure. It reads the two variables the
    // migration fills, the source and the target record's data, so an entry such as "1->N1" shows
    // that both belong to the same record.
    probe->action = [this](ProbeStep& self, projects::Execution& child, const projects::ConnectionThreads*) {
      const ValueMap inputs = self.input_values(child);
      const Value& source = *inputs.find("source_record_data");
      const Value& written = *inputs.find("target_record_data");
      seen.push_back(py_str(*source.as_map().find("id")) + "->" + py_str(*written.as_map().find("full_name")));
      // The entry is added before the hook runs, so the hook gets the call's number from 1, and a
      // call in which it throws is still listed in `seen`.
      if (on_call) on_call(static_cast<int>(seen.size()));
      return ValueMap{};
    };
  }
  std::shared_ptr<ProbeStep> probe;
  std::vector<std::string> seen;
  std::function<void(int)> on_call;
};

TEST_F(RecordUpdates, EachWrittenRecordGetsAChildRunAndAFailureMarksItsRecord) {
  fill(5);
  const auto s = step(R"({"record_update_procedure_id": "upd"})");
  // A record update procedure rules look-ahead out, even though the switch is on.
  EXPECT_FALSE(projects::look_ahead_allowed(*s));
  s->output_variables = {output("src", "__source_ids__")};
  on_call = [](int call) {
    if (call == 2) throw ValueError("no such account");
  };
  const ValueMap result = s->execute(*run, nullptr);
  const auto rec = record_of(*s);
  ASSERT_EQ(rec->error_message(), std::nullopt);
  EXPECT_EQ(seen, (std::vector<std::string>{"1->N1", "2->N2", "3->N3", "4->N4", "5->N5"}));
  EXPECT_TRUE(logged("Running record update procedures..."));
  EXPECT_TRUE(logged("Completed record update procedures."));
  // The failed record is an error now; what it added to the outputs stays.
  EXPECT_EQ(result.find("src")->as_list().items.size(), 5U);
  const auto r = report(*s);
  // All five records were created by the write; the failed procedure then turns the second from
  // created into an error, which gives 4 and 1. The write is not undone, and the target still
  // holds five records.
  EXPECT_EQ(r->created, 4);
  EXPECT_EQ(r->errors, 1);
  r->load_report_from_csv();
  const auto& failed = r->record_reports->at(1);
  EXPECT_EQ(failed.status, RecordStatus::ERROR);
  EXPECT_TRUE(failed.error_message.value_or("").starts_with("Error running update procedure: '"))
      << failed.error_message.value_or("");
  EXPECT_EQ(target->stored("people").size(), 5U);
}

// A written record whose source record failed or was skipped meanwhile gets
// no procedure run; it keeps its outcome.
TEST_F(RecordUpdates, WrittenRecordsWithAFailedOrSkippedSourceArePassedOver) {
  fill(5);
  const auto s = step(R"({"record_update_procedure_id": "upd"})");
  // Runs after the records are stored and before the update procedures start. It marks the source
  // records behind ids 2 and 4, reached through source_record(), so the written records themselves
  // keep their successful outcome.
  target->written = [](const adaptors::RecordList& records) {
    for (const auto& r : records) {
      const auto id = r->data().at("id").as_int();
      if (id == 2) r->source_record()->record_report().error("refused upstream");
      if (id == 4) r->source_record()->record_report().skipped("left out upstream");
    }
  };
  s->execute(*run, nullptr);
  target->written = nullptr;
  ASSERT_EQ(record_of(*s)->error_message(), std::nullopt);
  EXPECT_EQ(seen, (std::vector<std::string>{"1->N1", "3->N3", "5->N5"}));
  EXPECT_TRUE(logged("Completed record update procedures."));
}

TEST_F(RecordUpdates, AStopDuringTheProceduresEndsTheStageAndTheStep) {
  fill(5);
  const auto s = step(R"({"record_update_procedure_id": "upd"})");
  // The stop is raised inside the third procedure run, which still finishes; the fourth is not
  // started. The step then ends with the error for a stopped run, although the write had already
  // succeeded.
  on_call = [this](int call) {
    if (call == 3) run->set_stop_flag();
  };
  EXPECT_TRUE(s->execute(*run, nullptr).empty());
  EXPECT_EQ(seen.size(), 3U);
  EXPECT_EQ(record_of(*s)->error_message(), "Error migrating records: Execution stopped by user.");
  EXPECT_FALSE(logged("Completed record update procedures."));
  // Every record was written and keeps its outcome.
  const auto r = report(*s);
  EXPECT_EQ(r->created, 5);
  EXPECT_EQ(r->errors, 0);
}

TEST_F(MigrateRun, TheCorrelationCacheGetsLightCopiesAndReplacesKeys) {
  fill(4);
  auto correlation = projects::TableCorrelation::from_value(json::parse(R"({"name": "Contacts"})"));
  project->table_correlations.push_back(correlation);
  // Two keys are cached beforehand with empty lists: "2" also occurs among the migrated records
  // and "99" does not. This tells replacing a key from adding one.
  correlation->cache.set("2", std::vector<RecordPtr>{});
  correlation->cache.set("99", std::vector<RecordPtr>{});
  const auto s = step(R"({"save_correlation": true, "correlation_id": "Contacts"})");
  s->execute(*run, nullptr);
  ASSERT_EQ(record_of(*s)->error_message(), std::nullopt);
  // "2" gets new contents but keeps its place, "99" is left alone, and the new keys follow in the
  // order of migration. The cache is thus added to, not rebuilt.
  EXPECT_EQ(correlation->cache.keys(), (std::vector<std::string>{"2", "99", "1", "3", "4"}));
  const auto two = correlation->cache.find("2");
  ASSERT_TRUE(two && *two);
  ASSERT_EQ((*two)->size(), 1U);
  const RecordPtr& copy = (*two)->front();
  EXPECT_EQ(py_str(copy->data().at("full_name")), "N2");
  // The cached copy has no link back to its source record, so holding the cache does not keep the
  // source records alive.
  EXPECT_EQ(copy->source_record(), nullptr);
  // Off, or an unknown correlation: nothing changes.
  correlation->cache.clear();
  step(R"({"save_correlation": false, "correlation_id": "Contacts"})", "people_off")->execute(*run, nullptr);
  step(R"({"save_correlation": true, "correlation_id": "Elsewhere"})", "people_unknown")->execute(*run, nullptr);
  EXPECT_TRUE(correlation->cache.empty());
}

// Every record failing its mapping leaves an empty chunk that still goes
// through the write, announced with 0, and adds to no output.
TEST_F(MigrateRun, AChunkWithoutTargetRecordsStillRunsEveryStage) {
  fill(3);
  const auto s = step();
  // With a limit of 0 and failures kept to single records, all three records drop out and the
  // chunk reaches the write with an empty list. The step itself succeeds, and the three errors
  // appear only in the report.
  s->field_mappings.back().second = std::make_shared<FailingMapping>(0, true);
  s->model_post_init();
  s->output_variables = {output("src", "__source_ids__")};
  const ValueMap result = s->execute(*run, nullptr);
  ASSERT_EQ(record_of(*s)->error_message(), std::nullopt);
  EXPECT_TRUE(logged("Inserting/updating 0 records..."));
  EXPECT_TRUE(logged("Completed inserting/updating records."));
  EXPECT_EQ(result.find("src")->as_list().items.size(), 0U);
  EXPECT_EQ(report(*s)->errors, 3);
  EXPECT_TRUE(target->stored("people").empty());
}

TEST_F(MigrateRun, LookAheadOnlyWhereTheWriteCannotChangeWhatIsBuilt) {
  // This plain step is the reference: look-ahead is allowed for it, so each refusal below comes
  // from what its case adds. The guard in the inner block ends with the block and leaves the
  // switch on for the cases that follow.
  const auto s = step();
  EXPECT_TRUE(projects::look_ahead_allowed(*s));
  {
    const LookAhead off(false);
    EXPECT_FALSE(projects::look_ahead_allowed(*s));
  }
  struct Case {
    const char* what;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"into its own table", R"({"type_name": "Migrate Records", "identifier": "Self", "source_connection_id": ")" +
                                 source->id + R"(", "source_table_name": "contacts", "target_connection_id": ")" +
                                 source->id + R"(", "target_table_name": "contacts"})"},
      {"a lookup on the target", R"({"type_name": "Migrate Records", "identifier": "L", "source_connection_id": ")" +
                                     source->id + R"(", "source_table_name": "contacts", "target_connection_id": ")" +
                                     target->id + R"(", "target_table_name": "people", "lookups": [{"id": "lk", "name": "People", "connection_id": ")" +
                                     target->id + R"(", "table_name": "people"}]})"},
      {"an ID mapping", R"({"type_name": "Migrate Records", "identifier": "I", "source_connection_id": ")" +
                            source->id + R"(", "source_table_name": "contacts", "target_connection_id": ")" +
                            target->id + R"(", "target_table_name": "people", "field_mappings": {"id": {"type_name": "ID", "target_field": "id", "source_expression": {"expression_string": "[id]"}}}})"},
      {"a script", R"({"type_name": "Migrate Records", "identifier": "S", "source_connection_id": ")" + source->id +
                       R"(", "source_table_name": "contacts", "target_connection_id": ")" + target->id +
                       R"(", "target_table_name": "people", "options": {"migrate_records_scripts": [{"script_type": "per_chunk_pre_insert", "script": "pass"}]}})"},
  };
  for (const auto& c : cases) EXPECT_FALSE(projects::look_ahead_allowed(*add_step<MigrateRecords>(c.json))) << c.what;
  // A mapping that reads the step's own output variable, which the finish
  // of the chunk before is filling.
  const auto reader = add_step<MigrateRecords>(
      R"({"type_name": "Migrate Records", "identifier": "R", "source_connection_id": ")" + source->id +
      R"(", "source_table_name": "contacts", "target_connection_id": ")" + target->id +
      R"js(", "target_table_name": "people", "field_mappings": {"town": {"type_name": "Formula", "target_field": "town", "expression": "len(seen)"}}})js");
  // The same variable object is put among the step's outputs and its inputs, which makes the
  // formula's `seen` refer to something this step fills while it runs.
  const auto seen = output("seen", "__source_ids__");
  reader->output_variables = {seen};
  reader->Step::input_variables->push_back(seen);
  EXPECT_FALSE(projects::look_ahead_allowed(*reader));
  // With the variable gone from the outputs but still among the inputs, look-ahead is allowed
  // again. Reading a variable is harmless; what rules it out is that the step itself writes the
  // variable.
  reader->output_variables.clear();
  EXPECT_TRUE(projects::look_ahead_allowed(*reader));
  // A lookup on the source does not stop it, nor a blank script.
  const auto fine = add_step<MigrateRecords>(
      R"({"type_name": "Migrate Records", "identifier": "F", "source_connection_id": ")" + source->id +
      R"(", "source_table_name": "contacts", "target_connection_id": ")" + target->id +
      R"(", "target_table_name": "people", "lookups": [{"id": "lk", "name": "Contacts", "connection_id": ")" +
      source->id + R"(", "table_name": "contacts"}], "options": {"migrate_records_scripts": [{"script_type": "per_chunk_post_insert", "script": "  "}]}})");
  EXPECT_TRUE(projects::look_ahead_allowed(*fine));
}

// Through the procedure engine: the run completes, the step ends at 100 and
// its report and the target agree.
TEST_F(MigrateRun, RunsAsAStepOfAProcedure) {
  fill(700);
  RunProject p;
  // The engine works on a project of its own, so the fixture's connections are handed to it.
  // Without them the ids in the step's JSON would not belong to any connection of this project.
  p.project->connections = {source, target};
  auto s = read_migrate_records(
      R"({"type_name": "Migrate Records", "identifier": "Copy", "source_connection_id": ")" + source->id +
      R"(", "source_table_name": "contacts", "target_connection_id": ")" + target->id +
      R"(", "target_table_name": "people", "field_mappings": {)" + simple("id", "id") + ", " +
      simple("full_name", "name") + R"(}, "options": {"override_retrieve_size": true, "retrieve_size": 250}})");
  p.procedure()->add_step(s, false);
  auto e = p.run();
  e->execute();
  EXPECT_EQ(e->status(), projects::ExecutionStatus::COMPLETED) << e->error_message().value_or("");
  const auto rec = e->find_step_execution(s->id, s->type_name());
  EXPECT_EQ(rec->error_message(), std::nullopt);
  // The engine closes the step and sets its progress to 100. Tests that call execute() on the step
  // directly see 99 after a full run, as nothing has ended the step there.
  EXPECT_EQ(rec->progress_number(), 100.0);
  ASSERT_TRUE(rec->report());
  EXPECT_EQ(rec->report()->created, 700);
  EXPECT_EQ(target->stored("people").size(), 700U);
  // The saved record carries the counters.
  const auto saved = projects::Execution::load(e->json_path());
  EXPECT_EQ(saved->step_executions().at(0)->report()->created, 700);
}

// The chunk's scripts in a real python3 child: the pre-insert script's
// changes are written; a failing post-insert script fails the step after
// the write, whose records stay written and reported.
TEST_F(MigrateRun, ScriptsAroundTheWrite) {
  fill(4);
  const auto s = step(R"({"migrate_records_scripts": [
      {"script_type": "per_chunk_pre_insert", "script": "t = vx.batch['target_records']\nfor r in t:\n    r['data']['full_name'] = r['data']['full_name'].upper()\nvx.set_batch({'target_records': t})\n"},
      {"script_type": "per_chunk_post_insert", "script": "raise ValueError('checked and refused')\n"}]})");
  // Scripts that run around the write also rule look-ahead out.
  EXPECT_FALSE(projects::look_ahead_allowed(*s));
  EXPECT_TRUE(s->execute(*run, nullptr).empty());
  const auto rec = record_of(*s);
  ASSERT_TRUE(rec->error_message());
  EXPECT_TRUE(rec->error_message()->starts_with("Error migrating records: Per-chunk script failed: ")) << *rec->error_message();
  EXPECT_NE(rec->error_message()->find("checked and refused"), std::string::npos);
  std::vector<std::string> names;
  for (const auto& r : target->stored("people")) names.push_back(py_str(r->data().at("full_name")));
  EXPECT_EQ(names, (std::vector<std::string>{"N1", "N2", "N3", "N4"}));
  // The post-insert script fails when the records are already stored, so it adds no errors to the
  // report: four created, none failed, while the step itself carries the error.
  EXPECT_EQ(report(*s)->created, 4);
  EXPECT_EQ(report(*s)->errors, 0);
}

// While a chunk is written the step's progress moves through the first
// half of the chunk's share: the second of four chunks ends its write at 37.
TEST_F(MigrateRun, ProgressDuringTheWrite) {
  fill(1000);
  const auto s = step(kChunked);
  std::vector<double> after_write;
  // The hook runs inside the write, before the step moves on to the rest of the chunk, so it sees
  // the progress at the end of the write alone. It captures locals by reference and is therefore
  // removed right after the run.
  target->after_insert = [&](int) { after_write.push_back(record_of(*s)->progress_number()); };
  s->execute(*run, nullptr);
  target->after_insert = nullptr;
  // Each of the four chunks has 25 points and its write ends half way: 12.5, 37.5, 62.5 and 87.5,
  // shown without the half.
  EXPECT_EQ(after_write, (std::vector<double>{12.0, 37.0, 62.0, 87.0}));
}

// The write gets the threads granted to the target connection; without a
// grant for it the connection's own maximum applies.
TEST_F(MigrateRun, TheWriteUsesTheTargetConnectionsGrant) {
  fill(3);
  // Differs from both grants, 2 and 3, so the number that reaches the insert tells which source it
  // came from. A grant for the source connection alone must not be used for the target.
  target->max_threads = 7;
  projects::ConnectionThreads empty;
  projects::ConnectionThreads source_only;
  source_only.set(source, 2);
  projects::ConnectionThreads both;
  both.set(source, 2);
  both.set(target, 3);
  struct Case {
    const char* what;
    const projects::ConnectionThreads* allocation;
    int threads;
  };
  const Case cases[] = {{"none", nullptr, 7}, {"empty", &empty, 7}, {"source only", &source_only, 7}, {"both", &both, 3}};
  int n = 0;
  for (const auto& c : cases) {
    const auto s = step("{}", "people_" + std::to_string(++n));
    s->execute(*run, c.allocation);
    ASSERT_EQ(record_of(*s)->error_message(), std::nullopt) << c.what;
    // last_max_threads is optional, and an empty one equals no number, so an insert without a
    // thread count fails the check too.
    EXPECT_EQ(target->last_max_threads, c.threads) << c.what;
  }
}

// A first chunk without records fixes the chunk size at 0: the total stays
// unknown for the whole run; the empty chunk is reported, not migrated.
TEST_F(MigrateRun, AnEmptyFirstChunkLeavesTheTotalUnknown) {
  auto padded = std::make_shared<EmptyFirstChunk>();
  ValueMap fields;
  fields.set(Value("name"), Value("Padded"));
  fields.set(Value("adaptor_id"), Value(memory_adaptor->id));
  fields.set(Value("connection_details"), Value::map());
  padded->init(fields);
  adaptors::CONNECTIONS.append(padded);
  source = padded;
  contacts = source->add_table("contacts", {"id", "name", "city"}, "id");
  fill(7);
  const auto s = step(R"({"override_retrieve_size": true, "retrieve_size": 3})");
  run->settings()->log_level = LogLevel::DEBUG;
  s->execute(*run, nullptr);
  const auto rec = record_of(*s);
  ASSERT_EQ(rec->error_message(), std::nullopt);
  EXPECT_TRUE(logged("Counted 7 record(s) in 'contacts' to be extracted."));
  // The stream gives 0, 3, 3 and 1 records. The source was counted as 7, yet the lines have no "of
  // N", because no number of chunks can be worked out from a chunk size of 0.
  EXPECT_EQ(count_of("Extracted 0 records (chunk 1)."), 1);
  EXPECT_EQ(count_of("Extracted 3 records (chunk 2)."), 1);
  EXPECT_EQ(count_of("Extracted 1 records (chunk 4)."), 1);
  EXPECT_EQ(count_of("Fetched 0 records from 'contacts'. Building target records..."), 0);
  int summaries = 0;
  for (const auto& m : log_messages()) summaries += m.starts_with("Migrated records from ") ? 1 : 0;
  // Four summaries for four chunks: the empty one gets its summary too, though no target records
  // are built for it. It also counts in the progress for an unknown total, 5 + 4 * 10 = 45.
  EXPECT_EQ(summaries, 4);
  EXPECT_EQ(report(*s)->created, 7);
  EXPECT_EQ(rec->progress_number(), 45.0);
}

}  // namespace
}  // namespace vx::test
