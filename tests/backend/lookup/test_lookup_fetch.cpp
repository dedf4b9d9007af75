// The batched fetch and its per-record fallback on the in-memory kind: the
// null policy, the cache, the fallbacks, the read modes with their thread
// shares, and results keyed and ordered as the input whatever the path.
#include <string>
#include <vector>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "backend/filter/query_language.hpp"
#include "backend/projects/execution.hpp"
#include "backend/filter/language/language_test_support.hpp"
#include "lookup_fixture.hpp"

using vx::Value;
using vx::lookup::LookupResultType;
using vx::lookup::NullParameterAction;
using vx::lookup::VariableLists;

namespace {

// Checks a lookup against an in-memory connection that keeps a list of the reads it served, so a
// test can assert how records were fetched as well as which ones came back. SetUp seeds people, a
// test builds a lookup over them, and fetch takes keyed variable lists and returns one result per
// key. Reads carrying variables are per-record reads and those without are merged ones; several
// tests rest on that difference. Hooks on the connection (pauses, failures, early ends, a dropped
// field) force the rarer paths. The read counters run on within a test, so later expectations are
// offsets from earlier ones. The last test also installs a process-wide language finder, which it
// must take out again.
class LookupFetch : public vx::test::LookupTest {
 protected:
  // Person i has the address "p<i>@x", so an expected id can be read off the value asked for:
  // "p3@x" must give 3. Tests that loop over cases call SetUp and TearDown themselves, on top of
  // the calls GoogleTest makes, so both must bear being run twice in a row.
  void SetUp() override {
    LookupTest::SetUp();
    for (int i = 1; i <= 6; ++i) put_person(i, "p" + std::to_string(i) + "@x");
  }

  // Lists the keys in iteration order, duplicates included, so comparing with a literal vector
  // checks order and completeness at once.
  static std::vector<std::string> keys_of(const vx::lookup::LookupResults& results) {
    std::vector<std::string> out;
    for (const auto& [k, r] : results) out.push_back(k);
    return out;
  }
};

TEST_F(LookupFetch, EmptyInputReadsNothing) {
  auto l = make_lookup(equals("email", "email"));
  auto results = l->fetch(log.get(), {});
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(conn->extract_calls.load(), 0);
  // With no record at all, the call still ends on the message of the null policy, as nothing is
  // left to query.
  EXPECT_TRUE(logged("DEBUG", "Lookup not executed due to Null Parameter Action for 'People'."));

  // The stop check belongs to reading a record, so an empty input must not call it even once.
  int stops = 0;
  EXPECT_TRUE(l->fetch_individually(log.get(), {}, [&] { ++stops; }).empty());
  EXPECT_EQ(stops, 0);
}

// A missing query is reported per key and not thrown, so a caller can still look up every key it
// passed in.
TEST_F(LookupFetch, WithoutAQueryEveryKeyGetsAnError) {
  auto l = make_lookup(nullptr);
  auto results = l->fetch(log.get(), lists_of("email", {Value("p1@x"), Value("p2@x")}));
  ASSERT_EQ(keys_of(results), (std::vector<std::string>{"r0", "r1"}));
  for (const auto& [k, r] : results) {
    EXPECT_EQ(r.result_type, LookupResultType::error);
    EXPECT_EQ(r.message, std::optional<std::string>("Lookup 'People' has no query defined."));
    EXPECT_FALSE(r.records.has_value());
  }
  EXPECT_EQ(conn->extract_calls.load(), 0);
}

TEST_F(LookupFetch, NullPolicyDecidesBeforeAnyRead) {
  // The first four values count as null and the last three do not; the loops below rely on these
  // positions.
  const std::vector<Value> values = {Value(""), Value::list(), Value::map(), Value(), Value(0), Value(false),
                                     Value("p3@x")};
  struct Case {
    NullParameterAction action;
    LookupResultType null_type;
    // Tells apart two results of the same type: RETURN_NO_MATCH gives type records with no list at
    // all, while RUN_QUERY gives type records with a list, here an empty one. Code that reads the
    // list must therefore check that it is present, not just the type.
    bool null_has_list;
  };
  for (const Case& c : {Case{NullParameterAction::RETURN_NULL, LookupResultType::null, false},
                        Case{NullParameterAction::RETURN_NO_MATCH, LookupResultType::records, false},
                        Case{NullParameterAction::IGNORE, LookupResultType::ignore, false},
                        Case{NullParameterAction::RUN_QUERY, LookupResultType::records, true}}) {
    // Each policy gets a new lookup, so nothing cached under the previous policy can answer for
    // it.
    auto l = make_lookup(equals("email", "email"));
    l->null_parameter_action = c.action;
    auto results = l->fetch(log.get(), lists_of("email", values));
    ASSERT_EQ(results.size(), values.size());
    for (std::size_t i = 0; i < 4; ++i) {
      const auto& r = results.entries()[i].second;
      EXPECT_EQ(r.result_type, c.null_type) << i;
      EXPECT_EQ(r.records.has_value(), c.null_has_list) << i;
      EXPECT_FALSE(r.message.has_value());
    }
    // 0 and False are values like any other: queried, found nothing.
    for (std::size_t i = 4; i < 6; ++i) {
      EXPECT_EQ(results.entries()[i].second.result_type, LookupResultType::records);
      ASSERT_TRUE(results.entries()[i].second.records.has_value());
      EXPECT_TRUE(results.entries()[i].second.records->empty());
    }
    // The real value sits in the same batch as the four nulls and must still find its person,
    // whatever was decided for them.
    EXPECT_EQ(ids_of(results.entries()[6].second), std::vector<Value>{Value(3)});
  }
}

TEST_F(LookupFetch, UnderscoreVariablesCountAndOtherUnusedOnesDoNot) {
  auto l = make_lookup(equals("email", "email"));
  // Both records have an empty "spare" and differ in "_run", so the different outcomes for a and b
  // can come from "_run" alone.
  VariableLists lists = {{"a", {var("email", "p1@x"), var("_run", ""), var("spare", "")}},
                         {"b", {var("email", "p2@x"), var("_run", "1"), var("spare", "")}}};
  auto results = l->fetch(log.get(), lists);
  // "_run" is empty for a: null by the policy; "spare" is never looked at.
  EXPECT_EQ(results.at("a").result_type, LookupResultType::null);
  EXPECT_EQ(ids_of(results.at("b")), std::vector<Value>{Value(2)});
  // "_run" decides nullness and is part of the cache key, yet it is not listed here: the list
  // holds what the query itself uses.
  EXPECT_EQ(l->variables_used, std::optional<std::vector<std::string>>(std::vector<std::string>{"email"}));

  // The cache key holds "_run" too: another value of it is a miss.
  const int reads = conn->extract_calls.load();
  // Only "spare" differs from record b, and it is not part of the key, so this is a hit and the
  // read count stays.
  static_cast<void>(l->fetch(log.get(), {{"c", {var("email", "p2@x"), var("_run", "1"), var("spare", "z")}}}));
  EXPECT_EQ(conn->extract_calls.load(), reads);
  static_cast<void>(l->fetch(log.get(), {{"d", {var("email", "p2@x"), var("_run", "2")}}}));
  EXPECT_EQ(conn->extract_calls.load(), reads + 1);
}

TEST_F(LookupFetch, CacheHitsSkipReadsAndFailedMatchesAreMisses) {
  auto l = make_lookup(equals("email", "email"));
  auto first = l->fetch(log.get(), lists_of("email", {Value("p1@x"), Value("none@x")}));
  // Two values, one read: the batch was merged.
  EXPECT_EQ(conn->extract_calls.load(), 1);
  const auto debug_lines = lines("DEBUG").size();
  // The same values in swapped order. Entries are kept per value and not per batch, so both are
  // found although r0 and r1 have changed places.
  auto second = l->fetch(log.get(), lists_of("email", {Value("none@x"), Value("p1@x")}));
  EXPECT_EQ(conn->extract_calls.load(), 1);
  EXPECT_EQ(lines("DEBUG").size(), debug_lines);  // no read, no line
  EXPECT_TRUE(second.at("r0").records->empty());  // an empty list is a hit
  EXPECT_EQ(ids_of(second.at("r1")), std::vector<Value>{Value(1)});
  // Lists as values use the cache like any other.
  static_cast<void>(l->fetch(log.get(), lists_of("email", {Value::list({Value("p1@x")})})));
  // The second call with the same list is a hit, so both calls together add one read to the first:
  // 1 + 1 = 2.
  static_cast<void>(l->fetch(log.get(), lists_of("email", {Value::list({Value("p1@x")})})));
  EXPECT_EQ(conn->extract_calls.load(), 2);

  // A match test that fails is an error for that record and a miss later.
  conn->drop_name = true;
  // The connection now leaves out the field this query tests, so the read succeeds and the failure
  // comes from matching the records afterwards.
  auto failing = make_lookup(equals("name", "who"));
  auto results = failing->fetch(log.get(), lists_of("who", {Value("x")}));
  ASSERT_EQ(results.at("r0").result_type, LookupResultType::error);
  EXPECT_FALSE(results.at("r0").records.has_value());
  EXPECT_EQ(*results.at("r0").message,
            "Lookup 'People' failed to filter records: Field 'name' does not exist.. Ensure all fields referenced "
            "in the lookup query are available.");
  EXPECT_TRUE(logged("ERROR", *results.at("r0").message));
  // Taken before the repeat, and also the base for the last count of this test.
  const int reads = conn->extract_calls.load();
  static_cast<void>(failing->fetch(log.get(), lists_of("who", {Value("x")})));
  EXPECT_EQ(conn->extract_calls.load(), reads + 1);
  conn->drop_name = false;

  // Caching off: neither read nor written.
  auto uncached = make_lookup(equals("email", "email"));
  uncached->cache_enabled = false;
  static_cast<void>(uncached->fetch(log.get(), lists_of("email", {Value("p1@x")})));
  static_cast<void>(uncached->fetch(log.get(), lists_of("email", {Value("p1@x")})));
  EXPECT_EQ(uncached->cache_size(), 0u);
  // One repeat of the failing lookup plus two uncached fetches makes reads + 3. Had the second
  // uncached fetch been served from a cache, it would be reads + 2.
  EXPECT_EQ(conn->extract_calls.load(), reads + 3);
}

TEST_F(LookupFetch, MatchesAreNeitherCutToTheLimitNorDeduplicated) {
  put_person(7, "p1@x");
  put_person(8, "p1@x");
  auto l = make_lookup(equals("email", "email"));
  // r0 and r2 ask for the same value. Each must get the full list of persons 1, 7 and 8; the rows
  // are not shared out between them or given to the first alone.
  auto results = l->fetch(log.get(), lists_of("email", {Value("p1@x"), Value("p2@x"), Value("p1@x")}));
  EXPECT_EQ(ids_of(results.at("r0")), (std::vector<Value>{Value(1), Value(7), Value(8)}));
  EXPECT_EQ(ids_of(results.at("r2")), (std::vector<Value>{Value(1), Value(7), Value(8)}));
  // The fields the query tests and the key were added to a field list.
  auto listed = make_lookup(equals("email", "email"));
  listed->fields = std::vector<std::string>{"name"};
  static_cast<void>(listed->fetch(log.get(), lists_of("email", {Value("p1@x")})));
  // The fetch extends the lookup's own list in place: the given field stays first, then the tested
  // field, then the key. Without the tested field the fetched rows could not be matched to their
  // records.
  EXPECT_EQ(*listed->fields, (std::vector<std::string>{"name", "email", "id"}));
}

// Walks the edge of the combined limit, which is ten times the lookup's limit times the number of
// records. Reaching it means rows may have been left out, so the merged result cannot be relied
// on.
TEST_F(LookupFetch, FallsBackToOneReadPerRecordAndKeepsTheInputOrder) {
  struct Case {
    const char* what;
    std::int64_t limit;
    int extra_matches;  // further records matching the first value
    bool per_record;
    const char* warning;
  };
  const char* limit_warning =
      "Lookup query for 'People' reached the combined record limit when batching the queries. Reverting to fetch "
      "related records individually.";
  // Three records with limit 1 allow 10 * 1 * 3 = 30 rows. Three seeded matches plus 26 extra make
  // 29, which stays merged; 27 extra make exactly 30, which already counts as reached. With limit
  // 0 the bound is 0, so it is reached without any row.
  for (const Case& c : {Case{"29 fetched", 1, 26, false, nullptr}, Case{"30 fetched", 1, 27, true, limit_warning},
                        Case{"limit 0", 0, 0, true, limit_warning}}) {
    SetUp();
    for (int i = 0; i < c.extra_matches; ++i) put_person(100 + i, "p1@x");
    auto l = make_lookup(equals("email", "email"));
    l->limit = c.limit;
    // The values are not in id order, so rows handed back in storage order would show up as wrong
    // results or keys.
    auto results = l->fetch(log.get(), lists_of("email", {Value("p3@x"), Value("p1@x"), Value("p2@x")}));
    EXPECT_EQ(keys_of(results), (std::vector<std::string>{"r0", "r1", "r2"})) << c.what;
    const auto seen = conn->seen();
    // The merged read is not undone by the fallback: 1 merged + 3 single reads = 4.
    EXPECT_EQ(seen.size(), c.per_record ? 4u : 1u) << c.what;
    if (c.warning) {
      EXPECT_TRUE(logged("WARNING", c.warning)) << c.what;
    }
    // With limit 0 the records found are left unchecked; only the path and the order matter there.
    if (c.limit == 1) {
      EXPECT_EQ(ids_of(results.at("r0")), std::vector<Value>{Value(3)}) << c.what;
    }
    TearDown();
  }
}

TEST_F(LookupFetch, NativeAndUnmergeableQueriesReadPerRecord) {
  auto native = make_lookup(vx::filter::NativeQuery::create(conn->id, "people", vx::projects::ValueOrFormula{}));
  auto results = native->fetch(log.get(), lists_of("email", {Value("a"), Value("b")}));
  EXPECT_EQ(keys_of(results), (std::vector<std::string>{"r0", "r1"}));
  EXPECT_TRUE(logged("DEBUG", "Lookup 'People' uses a native query - fetching records individually."));
  // Two reads for two records, so no merged read was tried first.
  EXPECT_EQ(conn->seen().size(), 2u);

  // An OR over two fields cannot be merged into one list of values per field, so this lookup takes
  // the fallback for a reason other than the native query above.
  auto either = vx::filter::CombinedStandardQuery::create(
      conn->id, "people", vx::filter::LogicalConnective::OR,
      {std::static_pointer_cast<vx::filter::StandardQuery>(equals("email", "email")),
       std::static_pointer_cast<vx::filter::StandardQuery>(equals("name", "email"))});
  auto l = make_lookup(either);
  results = l->fetch(log.get(), lists_of("email", {Value("p2@x"), Value("p5@x")}));
  EXPECT_TRUE(logged("DEBUG", "Found no combined queries for 'People'."));
  EXPECT_TRUE(logged("WARNING",
                     "The related record query for 'People' could not be optimised for multiple records. Fetching "
                     "related records individually."));
  EXPECT_EQ(ids_of(results.at("r1")), std::vector<Value>{Value(5)});
  const auto seen = conn->seen();
  // The list still holds the two reads of the native lookup, so the reads of this one are at
  // positions 2 and 3.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(seen[2].with_variables && seen[3].with_variables);
  // Per-record reads fill the cache, which the next batch reads.
  const int reads = conn->extract_calls.load();
  static_cast<void>(l->fetch(log.get(), lists_of("email", {Value("p5@x")})));
  EXPECT_EQ(conn->extract_calls.load(), reads);
}

// n combined queries: the AND of two equalities merges 50 records a query.
VariableLists pairs(int records) {
  VariableLists out;
  for (int i = 0; i < records; ++i) {
    // Addresses repeat every six records: k0 and k6 both ask for "p1@x". Any number of records can
    // thus be built from the six seeded people, each with a match.
    const std::string email = "p" + std::to_string(1 + i % 6) + "@x";
    out.emplace_back("k" + std::to_string(i),
                     vx::lookup::Variables{vx::test::LookupTest::var("email", email),
                                           vx::test::LookupTest::var("name", "x")});
  }
  return out;
}

TEST_F(LookupFetch, ReadModesShareTheThreadBudget) {
  struct Case {
    const char* what;
    int max_threads;
    int records;
    // The thread share of each read, so its length is also the number of combined queries
    // expected.
    std::vector<int> threads;
    // The execution is handed on to the reads only when they run in parallel; a single read must
    // not get it.
    bool with_execution;
    std::string line;
  };
  // At 50 records a query, 10 records make one query, which keeps all 8 threads. 60 make two,
  // sharing 5 threads as 3 and 2. 150 make three with one thread each. 250 make five, more than
  // the 2 threads, so each gets one and at most two run at a time.
  const std::vector<Case> cases = {
      {"serial", 8, 10, {8}, false,
       "Fetching lookups for 'People' serially, as there are 1 combined queries and 8 threads available."},
      {"allocated", 5, 60, {3, 2}, true,
       "Fetching related records for 'People' with 5 threads, allocated as [3, 2] threads per query."},
      {"allocated evenly", 3, 150, {1, 1, 1}, true,
       "Fetching related records for 'People' with 3 threads, allocated as [1, 1, 1] threads per query."},
      {"throttled", 2, 250, {1, 1, 1, 1, 1}, true,
       "Running 5 lookups in parallel, with 1 thread each, throttled by the connection's max threads of 2."},
  };
  vx::projects::Execution execution;
  for (const auto& c : cases) {
    SetUp();
    conn->max_threads = c.max_threads;
    // Holds parallel reads open long enough to overlap; without the pause they could finish one
    // after another and the count of open reads would prove little.
    conn->pause = std::chrono::milliseconds(c.threads.size() > 1 ? 20 : 0);
    auto l = make_lookup(both("email", "email", "name", "name"));
    auto results = l->fetch(log.get(), pairs(c.records), {}, &execution);
    ASSERT_EQ(results.size(), static_cast<std::size_t>(c.records)) << c.what;
    EXPECT_EQ(ids_of(results.at("k0")), std::vector<Value>{Value(1)}) << c.what;
    EXPECT_TRUE(logged("DEBUG", c.line)) << c.what;
    std::vector<int> threads;
    for (const auto& s : conn->seen()) {
      // A read without a thread share becomes -1, which matches no expected share and so fails the
      // comparison.
      threads.push_back(s.max_threads.value_or(-1));
      EXPECT_EQ(s.with_execution, c.with_execution) << c.what;
      // Each read gets the limit of the whole call, not of its own part: with 60 records, both
      // reads carry 600.
      EXPECT_EQ(s.limit, std::optional<std::int64_t>(10 * c.records)) << c.what;
      EXPECT_FALSE(s.with_variables) << c.what;
    }
    // Parallel reads finish in any order; compare the shares as a multiset
    // only where they differ.
    std::sort(threads.begin(), threads.end());
    std::vector<int> expected = c.threads;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(threads, expected) << c.what;
    EXPECT_LE(conn->most_open.load(), c.max_threads) << c.what;
    if (c.what == std::string("throttled")) {
      // The bound above would also hold if the reads ran one by one; this shows that two really
      // ran together.
      EXPECT_EQ(conn->most_open.load(), 2);
    }
    TearDown();
  }
}

TEST_F(LookupFetch, AStopOrAFailedReadEndsTheCall) {
  conn->max_threads = 2;
  conn->pause = std::chrono::milliseconds(5);
  auto l = make_lookup(both("email", "email", "name", "name"));
  // The stop check runs on the reading threads.
  std::atomic<int> chunks = 0;
  // 250 records make five queries for two threads, so other reads are running or waiting when the
  // second check throws. The counter is atomic because several reading threads add to it. The
  // exception must reach the caller with its own type.
  EXPECT_THROW(static_cast<void>(l->fetch(log.get(), pairs(250), [&] {
                 if (++chunks == 2) throw vx::ExecutionCancelled();
               })),
               vx::ExecutionCancelled);
  // The reads still running were cancelled and joined: the lookup serves
  // the next call as usual.
  EXPECT_EQ(l->fetch(log.get(), pairs(3)).size(), 3u);

  conn->fail_when = [](const vx::adaptors::ExtractOptions&) { return true; };
  // A failed read ends the whole call with an exception, unlike a failed match test, which becomes
  // an error for its record. 120 records make three queries, so this failure too crosses from the
  // reading threads.
  EXPECT_THROW(static_cast<void>(l->fetch(log.get(), pairs(120))), vx::RuntimeError);
  conn->fail_when = nullptr;
  // What cannot be resolved is named, by the batched and the per-record
  // fetch alike.
  struct Missing {
    std::string connection_id;
    std::string table_name;
    std::string message;
  };
  for (const Missing& m :
       {Missing{conn->id, "gone",
                "Lookup 'People' cannot fetch related records: the table 'gone' of connection 'Target' is not among "
                "its tables."},
        Missing{"nowhere", "people",
                "Lookup 'People' cannot fetch related records: no loaded connection has the id 'nowhere'."}}) {
    // Starts from a valid lookup and then breaks either the table or the connection id, so each
    // message has a single cause.
    auto missing = make_lookup(equals("email", "email"));
    missing->connection_id = m.connection_id;
    missing->table_name = m.table_name;
    for (const bool batched : {true, false}) {
      // The message is compared in full, which needs the caught exception. The line after the call
      // is reached only if nothing was thrown.
      try {
        const auto lists = lists_of("email", {Value("p1@x")});
        static_cast<void>(batched ? missing->fetch(log.get(), lists) : missing->fetch_individually(log.get(), lists));
        ADD_FAILURE() << "no error: " << m.message;
      } catch (const vx::ValueError& e) {
        EXPECT_EQ(std::string(e.what()), m.message);
      }
    }
  }
}

TEST_F(LookupFetch, ConcurrentCallsShareOneLookup) {
  // Step groups running at once share a lookup: its used variables, its
  // field list and its cache are worked out and filled by whichever call
  // comes first, and every call still gets its own records.
  for (int i = 7; i <= 60; ++i) put_person(i, "p" + std::to_string(i) + "@x");
  conn->max_threads = 3;
  auto single = make_lookup(equals("email", "email"));
  // The list lacks the tested field and the key, so calls that start together all find it in need
  // of extending.
  single->fields = std::vector<std::string>{"name"};
  auto paired = make_lookup(both("email", "email", "name", "name"));
  // The threads only count mismatches, and the one assertion is made after they are joined.
  std::atomic<int> wrong = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // t is copied because the loop goes on changing it; the rest is captured by reference and
    // stays alive until the join below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) {
        // Overlapping values, so calls meet in the cache; the paired
        // lookup merges 50 records a query and reads in parallel.
        VariableLists lists;
        for (int i = 0; i < 120; ++i) {
          // Steps of 7 modulo 70 give ten different persons a round, each asked for by 12 of the
          // 120 records. For t = 0 and round = 0, i = 1 asks for person 8, while i = 9 asks for 1
          // + 63 = 64, who does not exist.
          const int person = 1 + (i * 7 + t * 13 + round) % 70;  // 61..70 find nobody
          lists.emplace_back("k" + std::to_string(i),
                             vx::lookup::Variables{var("email", "p" + std::to_string(person) + "@x"), var("name", "x")});
        }
        // Three threads share each lookup, so both the single merged read and the parallel reads
        // meet concurrent callers.
        const auto results = (t % 2 == 0 ? *single : *paired).fetch(log.get(), lists);
        for (int i = 0; i < 120; ++i) {
          // Must stay the same formula as the one that built the lists, or the expected ids no
          // longer belong to the keys.
          const int person = 1 + (i * 7 + t * 13 + round) % 70;
          const auto expected = person <= 60 ? std::vector<Value>{Value(person)} : std::vector<Value>{};
          if (ids_of(results.at("k" + std::to_string(i))) != expected) ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(single->variables_used, std::optional<std::vector<std::string>>(std::vector<std::string>{"email"}));
  // Each added field appears once, although three threads may have set out to add it.
  EXPECT_EQ(*single->fields, (std::vector<std::string>{"name", "email", "id"}));
  // Ten rounds shift the start through all seven remainders of 7, so the three threads together
  // ask for all 70 values. The 60 people and the 10 values without a match each leave one entry,
  // and repeats add none.
  EXPECT_EQ(single->cache_size(), 60u + 10u);
}

TEST_F(LookupFetch, PerRecordReadsTakeTheFirstChunkAndCacheIt) {
  conn->ignore_limit = true;
  put_person(9, "p1@x");
  auto l = make_lookup(equals("email", "email"));
  VariableLists lists = {{"a", {var("email", "p1@x")}}, {"b", {var("email", "nobody")}}, {"c", {var("email", "p1@x")}}};
  auto results = l->fetch_individually(log.get(), lists);
  EXPECT_EQ(keys_of(results), (std::vector<std::string>{"a", "b", "c"}));
  // The whole first chunk, beyond the limit.
  EXPECT_EQ(ids_of(results.at("a")), (std::vector<Value>{Value(1), Value(9)}));
  EXPECT_EQ(results.at("b").result_type, LookupResultType::records);
  EXPECT_TRUE(results.at("b").records->empty());
  // Record c asks for the value a has just fetched and is still read: this path writes the cache
  // but does not look there first. Looking there is done by the batched fetch.
  EXPECT_EQ(conn->extract_calls.load(), 3);
  EXPECT_EQ(l->cache_size(), 2u);  // "p1@x" written twice, "nobody" once

  // Values in another order are another key.
  auto two = make_lookup(both("email", "email", "name", "name"));
  static_cast<void>(two->fetch_individually(
      log.get(), {{"x", {var("email", "p1@x"), var("name", "x")}}, {"y", {var("name", "x"), var("email", "p1@x")}}}));
  // Both records hold the same two values, but the key follows the order of the variables, so they
  // take two entries.
  EXPECT_EQ(two->cache_size(), 2u);

  auto off = make_lookup(equals("email", "email"));
  off->cache_enabled = false;
  int stops = 0;
  static_cast<void>(off->fetch_individually(log.get(), lists, [&] { ++stops; }));
  EXPECT_EQ(off->cache_size(), 0u);
  EXPECT_EQ(stops, 2 * 3);  // before each record, and once in each read
}

// A read that ends before it read every related record (its service's
// paging gave up) does not say the rest are absent. A merged read cut
// short is read again record by record; a record whose own read ended
// early with nothing found has an error, not an empty match list, and is
// not cached.
TEST_F(LookupFetch, AReadThatEndedEarlyIsNeverTakenForNoMatch) {
  // A merged read has its values written into the query and carries no variables, which is how the
  // hook below tells the two kinds apart.
  const auto merged = [](const vx::adaptors::ExtractOptions& o) { return o.variables.empty(); };
  struct Case {
    const char* what;
    bool merged_cut;     // the merged read gives its first record and ends
    bool own_cut;        // each record's own read ends before any record
  };
  for (const Case& c : {Case{"merged read cut", true, false}, Case{"every read cut", true, true}}) {
    SetUp();
    conn->cut_short_when = [&](const vx::adaptors::ExtractOptions& o) -> std::optional<std::size_t> {
      // Returns the number of records after which the read ends, or nothing for a full read. In
      // the first case the merged read stops after 1 and own reads run through; in the second the
      // merged read stops after 1 and each own read after 0.
      if (merged(o) ? c.merged_cut : c.own_cut) return merged(o) ? 1 : 0;
      return std::nullopt;
    };
    auto l = make_lookup(equals("email", "email"));
    // Three of the four values have a person, which is why the merged read announces 3 records.
    // The fourth tests that a true absence is kept apart from an unknown one.
    const auto lists = lists_of("email", {Value("p3@x"), Value("p1@x"), Value("p2@x"), Value("nobody")});
    auto results = l->fetch(log.get(), lists);
    EXPECT_EQ(keys_of(results), (std::vector<std::string>{"r0", "r1", "r2", "r3"})) << c.what;
    EXPECT_TRUE(logged("WARNING",
                       "Lookup query for 'People' ended before it read every related record (Read 1 of 3 records "
                       "announced.) Reverting to fetch related records individually."))
        << c.what;
    // One merged read, then one for each record.
    EXPECT_EQ(conn->seen().size(), 5u) << c.what;
    // The own reads ran to their end, so the empty list for r3 is a real answer and not an error.
    if (!c.own_cut) {
      EXPECT_EQ(ids_of(results.at("r0")), std::vector<Value>{Value(3)}) << c.what;
      EXPECT_EQ(ids_of(results.at("r1")), std::vector<Value>{Value(1)}) << c.what;
      EXPECT_EQ(ids_of(results.at("r2")), std::vector<Value>{Value(2)}) << c.what;
      EXPECT_EQ(results.at("r3").result_type, LookupResultType::records) << c.what;
      EXPECT_TRUE(results.at("r3").records && results.at("r3").records->empty()) << c.what;
    } else {
      // Every record has an error, even though the merged read had delivered one person before it
      // ended: its partial result is dropped and not mixed with the later reads.
      for (const auto& [key, r] : results) {
        EXPECT_EQ(r.result_type, LookupResultType::error) << c.what << " " << key;
        EXPECT_FALSE(r.records.has_value()) << c.what << " " << key;
        // What its own read said: none of the one record it would find.
        const std::string said = key == "r3" ? "Read 0 of 0 records announced." : "Read 0 of 1 records announced.";
        EXPECT_EQ(r.message, std::optional<std::string>("Lookup 'People' ended before it could find the related "
                                                        "records, so whether they exist is not known: " + said))
            << c.what << " " << key;
      }
      // Nothing was cached: the next call reads again.
      EXPECT_EQ(l->cache_size(), 0u) << c.what;
    }
    TearDown();
  }
}

}  // namespace

namespace {

// Holds the language in a static behind a reference, so the test can set it and the plain function
// below, which can capture nothing, can return it. It also keeps the object alive while a lookup
// points to it.
std::shared_ptr<const vx::filter::QueryLanguage>& golden() {
  static std::shared_ptr<const vx::filter::QueryLanguage> language;
  return language;
}
// Answers for one table only; a null pointer says that the table has no language.
std::shared_ptr<const vx::filter::QueryLanguage> people_language(const vx::Table& table) {
  return table.name == "people" ? golden() : nullptr;
}

TEST_F(LookupFetch, AMergedListTheLanguageCannotWriteFallsBackToOneReadPerRecord) {
  golden() = std::make_shared<vx::filter::QueryLanguage>(
      vx::filter::QueryLanguage::from_json(vx::filter::testing::golden_language()));
  vx::lookup::install_extract_language_finder(&people_language);
  // Takes the finder out again on every way out of the test, including the early return of a
  // failed ASSERT. Otherwise later tests in the same process would get this language too.
  struct Restore {
    ~Restore() { vx::lookup::install_extract_language_finder(nullptr); }
  } restore;
  // The comma is what the merged list cannot express in this language; the value alone can still
  // be queried, as the result for r1 shows.
  put_person(20, "a,b");

  auto l = make_lookup(equals("email", "email"));
  // Without this, a lookup that never picked up the language would make the rest of the test
  // meaningless.
  ASSERT_EQ(l->query_language(), golden().get());
  // A control: with plain values the same lookup does merge, so the fallback below comes from the
  // value and not from the language as such.
  auto plain = l->fetch(log.get(), lists_of("email", {Value("p1@x"), Value("p2@x")}));
  EXPECT_EQ(conn->seen().size(), 1u);

  auto results = l->fetch(log.get(), lists_of("email", {Value("p3@x"), Value("a,b")}));
  EXPECT_EQ(ids_of(results.at("r1")), std::vector<Value>{Value(20)});
  const auto seen = conn->seen();
  // One merged read from the control plus two single reads. "p3@x" is read alone as well, since
  // one value that cannot be written turns the whole batch over.
  ASSERT_EQ(seen.size(), 3u);  // no merged read, one read per record
  EXPECT_TRUE(seen[1].with_variables && seen[2].with_variables);
  bool warned = false;
  for (const auto& line : lines("WARNING")) {
    // Searching from position 0 only makes this a test for the beginning of the line; the rest of
    // the warning is left open.
    warned = warned || line.rfind("The merged related record query for 'People' cannot be written in the query "
                                  "language",
                                  0) == 0;
  }
  EXPECT_TRUE(warned);
}

}  // namespace
