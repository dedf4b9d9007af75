// An ID mapping whose correlation reads the next chunk ahead, on
// PostgreSQL, against the same chunks one call after another: the same
// answers, the same log lines in the same order and the same failure at the
// same chunk; a read begun ahead is taken only where it is exactly the
// chunk's own, and one dropped (or left when the correlation goes) leaves
// nothing running; the same with two chunks read ahead.
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/database/adaptor.hpp"
#include "backend/adaptors/database/connection.hpp"
#include "backend/adaptors/database/driver/statement_watch.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/field_types.hpp"
#include "backend/projects/steps/field_mappings/id.hpp"
#include "backend/projects/steps/field_mappings/mapping_fixtures.hpp"
#include "backend/projects/steps/migrate_records/look_ahead.hpp"
#include "backend/projects/table_correlation/correlation_fixture.hpp"
#include "support/database_params.hpp"
#include "support/process_state.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

// Source companies 1..30; targets for 1..25 (1000 + id), a second one for 5;
// none for 26..30; 31..33 name no source company.
class CorrelationReadAhead : public CorrelationTest {
 protected:
  void SetUp() override {
    CorrelationTest::SetUp();
    address = service_address("VX_TEST_PG");
    if (address.empty()) return;
    // Tables of the test's own: the tests may run side by side.
    std::string suffix;
    for (const char ch : std::string(testing::UnitTest::GetInstance()->current_test_info()->name()).substr(0, 24)) {
      suffix += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    source_table = "vx_ra_src_" + suffix;
    target_table = "vx_ra_tgt_" + suffix;
    const char* src_name = source_table.c_str();
    const char* tgt_name = target_table.c_str();
    auto db = std::make_shared<adaptors::database::DatabaseAdaptor>();
    adaptors::ADAPTORS.append(db);
    const adaptors::ConnectionParams p = database_params("read-ahead-pg", "Read ahead", "POSTGRESQL", address, 4);
    pg = std::static_pointer_cast<adaptors::database::DatabaseConnection>(db->make_connection(p));
    adaptors::CONNECTIONS.append(pg);
    sql(std::string("DROP TABLE IF EXISTS ") + src_name + ", " + tgt_name);
    sql(std::string("CREATE TABLE ") + src_name + " (id BIGINT PRIMARY KEY, name TEXT)");
    sql(std::string("INSERT INTO ") + src_name + " SELECT i, 'company ' || i FROM generate_series(1, 30) AS i");
    sql(std::string("CREATE TABLE ") + tgt_name + " (id BIGINT PRIMARY KEY, ext_id TEXT, name TEXT)");
    sql(std::string("INSERT INTO ") + tgt_name + " SELECT 1000 + i, i::text, 'target ' || i FROM generate_series(1, 25) AS i");
    sql(std::string("INSERT INTO ") + tgt_name + " VALUES (2005, '5', 'second target 5')");

    orders = std::make_shared<Table>("orders");
    for (const auto& [name, kind] : {std::pair{"id", FieldKindId::Integer}, std::pair{"company_id", FieldKindId::String}}) {
      auto f = FieldTypes::kind(kind).make();
      f->name = name;
      orders->fields.add(std::move(f));
    }
    orders->primary_key_field_name = "id";
  }
  void TearDown() override {
    if (pg) sql("DROP TABLE IF EXISTS " + source_table + ", " + target_table);
    pg.reset();
    CorrelationTest::TearDown();
  }

  void sql(const std::string& text) {
    auto session = pg->engine()->connect();
    session->exec(text);
    if (session->in_transaction()) session->commit();
  }

  // Chunks of orders naming the companies given.
  std::vector<std::vector<RecordPtr>> chunks_of(const std::vector<std::vector<Value>>& ids) {
    const auto layout = orders->record_layout();
    std::vector<std::vector<RecordPtr>> out;
    long long row = 0;
    for (const auto& chunk_ids : ids) {
      std::vector<RecordPtr> chunk;
      for (const auto& id : chunk_ids) chunk.push_back(Record::make(orders, layout, {Value(++row), id}));
      out.push_back(std::move(chunk));
    }
    return out;
  }

  // A fresh correlation in the project, its lookups built for `run`.
  projects::TableCorrelationPtr fresh_correlation(projects::Execution& run) {
    run_project->project->table_correlations.clear();
    auto c = std::make_shared<projects::TableCorrelation>();
    c->id = "company";
    c->name = "company";
    c->source_connection_id = pg->id;
    c->source_table_name = source_table;
    c->target_connection_id = pg->id;
    c->target_table_name = target_table;
    filter::QueryDict dict;
    dict.emplace_back("ext_id", projects::ValueOrFormula::formula("source_id"));
    c->query = filter::BasicQuery::create(pg->id, target_table, std::move(dict));
    c->project = run_project->project.get();
    c->model_post_init();
    run_project->project->table_correlations.push_back(c);
    c->initialise_lookups(run);
    return c;
  }

  using Owner = projects::test::TestOwner;

  // The orders' company through the correlation, owned by `owner`.
  void company_ref(projects::IDMapping& mapping, Owner& owner, const std::string& correlation_id) {
    owner.in_project = run_project->project.get();
    owner.table = orders;
    mapping.target_field = "CompanyRef";
    mapping.table_correlation_id = correlation_id;
    mapping.source_expression.expression_string = "[company_id]";
    mapping.target_field_name = "id";
    mapping.model_post_init();
    mapping.migrate_records = &owner;
  }

  // What one pass over the chunks gave.
  struct Pass {
    std::vector<std::vector<std::string>> answers;  // per chunk, per record
    std::string failure;
    int failed_chunk = -1;
    std::vector<std::string> log;
    std::size_t taken_ahead = 0;
  };

  // The chunks through an ID mapping in a run of their own (at DEBUG, so
  // debug details are kept), each handed the next `ahead` chunks (none, one
  // or two); `preload` is translated first, so the cache holds it.
  Pass run_pass(const std::string& run_name, const std::vector<std::vector<RecordPtr>>& chunks, int ahead,
                const std::vector<Value>& preload = {}) {
    auto settings = std::make_shared<projects::ExecutionSettings>();
    settings->log_level = LogLevel::DEBUG;
    auto run = projects::Execution::create(
        {.project = run_project->project, .procedure_id = "main", .settings = settings, .execution_name = run_name});
    std::filesystem::create_directories(*run->execution_path());
    Pass out;
    pg->scoped([&] {
      auto correlation = fresh_correlation(*run);
      if (!preload.empty()) (void)correlation->apply(preload, &run->get_logger(), {}, *run);
      Owner owner;
      projects::IDMapping mapping;
      company_ref(mapping, owner, correlation->id);
      for (std::size_t c = 0; c < chunks.size(); ++c) {
        std::vector<projects::VariableList> variables(chunks[c].size());
        projects::VariableList procedure_variables;
        projects::ApplyContext context;
        context.variables = &variables;
        context.procedure_variables = &procedure_variables;
        context.logger = &run->get_logger();
        context.execution = run.get();
        if (ahead >= 1 && c + 1 < chunks.size()) context.next_source_records = &chunks[c + 1];
        if (ahead >= 2 && c + 2 < chunks.size()) context.after_next_source_records = &chunks[c + 2];
        try {
          std::vector<std::string> answers;
          for (const auto& r : mapping.apply(chunks[c], context)) {
            answers.push_back(r->error ? "error: " + r->message.value_or("") : py_str(r->value));
          }
          out.answers.push_back(std::move(answers));
        } catch (const std::exception& e) {
          out.failure = e.what();
          out.failed_chunk = static_cast<int>(c);
          break;
        }
      }
      out.taken_ahead = correlation->read_ahead_taken();
      correlation->drop_read_ahead();
      EXPECT_FALSE(correlation->reading_ahead());
    });
    out.log = RunProject::messages(*run);
    return out;
  }

  // A pass read ahead must fail where, and as, the one call after another
  // did, with the same answers and log.
  static void expect_same_pass(const Pass& ahead, const Pass& one_by_one) {
    EXPECT_EQ(ahead.failed_chunk, one_by_one.failed_chunk) << ahead.failure;
    EXPECT_EQ(ahead.failure, one_by_one.failure);
    EXPECT_EQ(ahead.answers, one_by_one.answers);
    EXPECT_EQ(ahead.log, one_by_one.log);
  }

  std::string address;
  std::string source_table, target_table;
  std::shared_ptr<adaptors::database::DatabaseConnection> pg;
  std::shared_ptr<Table> orders;
};

std::vector<Value> ints(std::initializer_list<int> values) {
  std::vector<Value> out;
  for (int v : values) out.emplace_back(static_cast<long long>(v));
  return out;
}

TEST_F(CorrelationReadAhead, SameAnswersAndLogAsOneCallAfterAnother) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", pg_address);
  // 3 and 31 come back in the second chunk (3 cached by then; 31, found
  // nowhere, read again), 10 and 1 in the fourth, 20 is cached before the
  // first; 5 has two targets, 26..28 none.
  const auto chunks = chunks_of({ints({1, 2, 3, 4, 5, 31, 26}), ints({3, 6, 7, 8, 31, 32, 27}),
                                 ints({9, 10, 11, 12, 13, 14}), ints({10, 15, 16, 33, 28, 1}),
                                 ints({17, 18, 19, 20})});
  const Pass one_by_one = run_pass("One by one", chunks, 0, ints({20, 21}));
  const Pass ahead = run_pass("Ahead", chunks, 1, ints({20, 21}));
  ASSERT_EQ(one_by_one.failed_chunk, -1) << one_by_one.failure;
  ASSERT_EQ(ahead.failed_chunk, -1) << ahead.failure;
  EXPECT_EQ(ahead.answers, one_by_one.answers);
  EXPECT_EQ(ahead.log, one_by_one.log);
  EXPECT_EQ(one_by_one.answers[0][0], "1001");
  EXPECT_EQ(one_by_one.answers[1][4], "error: No source record found matching id '31'.");
  EXPECT_EQ(one_by_one.answers[4][3], "1020");
  // The second chunk finds 31 uncached again, which the read begun ahead
  // (beside the first chunk's, which reads 31) left out: it reads itself.
  // The others take what was read for them.
  EXPECT_EQ(one_by_one.taken_ahead, 0U);
  EXPECT_EQ(ahead.taken_ahead, 3U);
}

TEST_F(CorrelationReadAhead, FailedReadFailsTheSameChunk) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", pg_address);
  // A text among the integer keys: the fourth chunk's source read fails on
  // the server, whether it was begun ahead or not.
  std::vector<Value> bad = ints({15, 16});
  bad.emplace_back("not a number");
  const auto chunks = chunks_of({ints({1, 2}), ints({3, 4}), ints({5, 6}), bad, ints({7, 8})});
  const Pass one_by_one = run_pass("One by one", chunks, 0);
  const Pass ahead = run_pass("Ahead", chunks, 1);
  ASSERT_EQ(one_by_one.failed_chunk, 3) << one_by_one.failure;
  expect_same_pass(ahead, one_by_one);
}

TEST_F(CorrelationReadAhead, DroppedReadLeavesNothingRunning) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", pg_address);
  pg->scoped([&] {
    auto correlation = fresh_correlation(*execution);
    auto& log = execution->get_logger();
    const long holders = execution.use_count();
    const auto next = ints({4, 5, 6});
    (void)correlation->apply(ints({1, 2, 3}), &log, {}, *execution, false, &next);
    EXPECT_TRUE(correlation->reading_ahead());
    // The read holds the run until it is joined.
    EXPECT_EQ(execution.use_count(), holders + 1);
    correlation->drop_read_ahead();
    EXPECT_FALSE(correlation->reading_ahead());
    EXPECT_EQ(execution.use_count(), holders);

    {
    // Switched off, nothing is read ahead.
    projects::set_look_ahead_enabled(false);
    struct Restore {
      ~Restore() { projects::set_look_ahead_enabled(true); }
    } restore;
    Owner owner;
    projects::IDMapping mapping;
    company_ref(mapping, owner, correlation->id);
    const auto chunks = chunks_of({ints({7, 8}), ints({9, 10})});
    std::vector<projects::VariableList> variables(2);
    projects::VariableList procedure_variables;
    projects::ApplyContext context;
    context.variables = &variables;
    context.procedure_variables = &procedure_variables;
    context.logger = &log;
    context.execution = execution.get();
    context.next_source_records = &chunks[1];
    (void)mapping.apply(chunks[0], context);
    EXPECT_FALSE(correlation->reading_ahead());
    }

    // A correlation that goes with a read pending joins it first.
    (void)correlation->apply(ints({11}), &log, {}, *execution, false, &next);
    EXPECT_TRUE(correlation->reading_ahead());
    run_project->project->table_correlations.clear();
    correlation.reset();
    EXPECT_EQ(execution.use_count(), holders);
  });
}

TEST_F(CorrelationReadAhead, TwoAheadSameAnswersAndLogAsOneCallAfterAnother) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", pg_address);
  std::vector<Value> bad = ints({15, 16});
  bad.emplace_back("not a number");
  std::vector<Value> padded = ints({1});
  padded.emplace_back("05");
  struct Case {
    const char* name;
    std::vector<std::vector<Value>> ids;
    int failed_chunk;
    std::size_t taken;
  };
  const Case cases[] = {
      // Begun beside the first chunk's reads, which read 31, the third
      // chunk's read leaves 31 out; found nowhere, 31 is not cached, so the
      // third chunk finds it uncached again and reads itself. The second and
      // fourth take theirs.
      {"an id not found comes back two chunks on", {ints({1, 2, 31}), ints({3, 4}), ints({31, 5}), ints({6, 7})}, -1,
       2},
      // "05" finds company 5, cached as "5" by the first chunk: the third
      // chunk finds 5 cached, which its read begun beside the first chunk's
      // was for.
      {"the first chunk caches an id the third reads", {padded, ints({2, 3}), ints({5, 4})}, -1, 1},
      // The fourth chunk's source read fails on the server whether begun
      // two ahead or not; the fifth's, begun meanwhile, is dropped.
      {"a read two ahead fails", {ints({1, 2}), ints({3, 4}), ints({5, 6}), bad, ints({7, 8})}, 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto chunks = chunks_of(c.ids);
    const Pass one_by_one = run_pass("One by one", chunks, 0);
    const Pass ahead = run_pass("Two ahead", chunks, 2);
    EXPECT_EQ(one_by_one.failed_chunk, c.failed_chunk) << one_by_one.failure;
    expect_same_pass(ahead, one_by_one);
    EXPECT_EQ(ahead.taken_ahead, c.taken);
  }
}

TEST_F(CorrelationReadAhead, StopWithTwoReadsAheadLeavesNothingRunning) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", pg_address);
  pg->scoped([&] {
    auto correlation = fresh_correlation(*execution);
    auto& log = execution->get_logger();
    const auto stop = execution->stop_check_fn();  // holds the run too
    const long holders = execution.use_count();
    // A thread made and joined first, so that what a runtime keeps once any
    // thread has been made (a sanitizer's own thread) is in the baseline.
    std::thread([] {}).join();
    // The process's one statement watcher, started by the first watched
    // statement and kept for the process's life, belongs to the baseline too.
    {
      auto session = pg->engine()->connect();
      adaptors::database::StatementWatch warm(*session, [] {});
    }
    const auto threads_before = thread_ids();
    const auto second = ints({4, 5, 6});
    const auto third = ints({7, 8});
    const auto fourth = ints({9});
    (void)correlation->apply(ints({1, 2, 3}), &log, stop, *execution, false, &second, &third);
    EXPECT_TRUE(correlation->reading_ahead());
    EXPECT_GT(execution.use_count(), holders);  // the reads hold the run until they are joined

    // Stopped, the next call's read begun ahead ends stopped; the call
    // reads again and stops as it would have, leaving the reads begun for
    // the calls after it to the drop.
    execution->set_stop_flag();
    EXPECT_THROW((void)correlation->apply(second, &log, stop, *execution, false, &third, &fourth),
                 ExecutionCancelled);
    EXPECT_TRUE(correlation->reading_ahead());
    correlation->drop_read_ahead();
    EXPECT_FALSE(correlation->reading_ahead());
    EXPECT_EQ(execution.use_count(), holders);
    // A read ahead that had already finished when the stop came is taken,
    // and the call stops right after it; one still running ends stopped
    // and is not. Which of the two depends on how busy the machine is.
    EXPECT_LE(correlation->read_ahead_taken(), 1U);
    EXPECT_EQ(threads_left_since(threads_before), std::set<std::string>{});
    EXPECT_EQ(correlation->keys(), (std::vector<std::string>{"1", "2", "3"}));
  });
}

}  // namespace
}  // namespace vx::test
