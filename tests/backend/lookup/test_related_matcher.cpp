// The hash join and the pairwise test hand every source record the same
// matches, in the same order, and the same errors, over generated cases:
// numbers, booleans and texts against integer and text fields, None, and
// fetched records that lack a field.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/core/decimal.hpp"
#include "backend/core/pytext.hpp"
#include "backend/lookup/related_matcher.hpp"
#include "lookup_fixture.hpp"

using vx::Value;
using vx::lookup::MatchStrategy;

namespace {

class RelatedMatcher : public vx::test::LookupTest {
 protected:
  // The matches of every list, or the error that ended the call.
  struct Outcome {
    std::vector<vx::lookup::LookupResult> results;
    std::string error;
  };
  Outcome outcome(const vx::filter::QueryPtr& query, const std::vector<vx::RecordPtr>& related,
                  const std::vector<const vx::lookup::Variables*>& lists, MatchStrategy strategy) {
    Outcome o;
    try {
      o.results = vx::lookup::match_related_records(query, related, lists, "L", *log, strategy);
    } catch (const vx::Error& e) {
      o.error = std::string(e.kind()) + ": " + e.what();
    }
    return o;
  }

  // Records of a table with an integer "n" and a text "s"; every third one
  // comes from a table without "s".
  std::vector<vx::RecordPtr> fetched(const std::vector<Value>& values) {
    auto full = std::make_shared<vx::test::InMemoryTable>("things");
    full->fields.add(vx::test::make_field(vx::FieldKindId::Integer, "n"));
    full->fields.add(vx::test::make_field(vx::FieldKindId::String, "s"));
    auto partial = std::make_shared<vx::test::InMemoryTable>("things");
    partial->fields.add(vx::test::make_field(vx::FieldKindId::Integer, "n"));
    std::vector<vx::RecordPtr> out;
    int id = 0;
    for (const auto& n : values) {
      for (const auto& s : values) {
        const bool lacks_s = ++id % 7 == 0;
        vx::ValueMap m;
        m.set(Value("n"), n);
        if (!lacks_s) m.set(Value("s"), s);
        vx::RecordInit init;
        init.table = lacks_s ? std::shared_ptr<vx::Table>(partial) : std::shared_ptr<vx::Table>(full);
        init.data = vx::RecordData::from_map(m);
        out.push_back(vx::Record::make(std::move(init)));
      }
    }
    return out;
  }
};

TEST_F(RelatedMatcher, HashJoinAndPairwiseAgree) {
  const std::vector<Value> values = {Value(1), Value(1.0), Value(true), Value("1"), Value(), Value("x"), Value(2),
                                     Value("01")};
  const auto related = fetched(values);
  auto on = [&](const std::string& field) {
    return vx::filter::AtomicStandardQuery::create(std::nullopt, "things", field, vx::filter::Connective::IsEqualTo,
                                                   vx::filter::QueryExpression("v"));
  };
  std::vector<std::pair<std::string, vx::filter::QueryPtr>> queries = {
      {"n", on("n")},
      {"s", on("s")},
      {"n and s", vx::filter::CombinedStandardQuery::create(
                      std::nullopt, "things", vx::filter::LogicalConnective::AND,
                      {std::static_pointer_cast<vx::filter::StandardQuery>(on("n")),
                       std::static_pointer_cast<vx::filter::StandardQuery>(on("s"))})},
      {"basic n", vx::filter::BasicQuery::create(std::nullopt, "things",
                                                 {{"n", vx::projects::ValueOrFormula::formula("v")}})},
      {"basic s", vx::filter::BasicQuery::create(std::nullopt, "things",
                                                 {{"s", vx::projects::ValueOrFormula::formula("v")}})},
  };
  std::vector<vx::lookup::Variables> lists;
  for (const auto& v : values) lists.push_back({var("v", v)});
  std::vector<const vx::lookup::Variables*> pointers;
  for (const auto& l : lists) pointers.push_back(&l);

  int matched = 0, failed = 0, ended = 0;
  for (const auto& [what, query] : queries) {
    for (std::size_t i = 0; i < lists.size(); ++i) {
      const std::string where = what + " with " + vx::py_repr(values[i]);
      // A text an integer field cannot decode ends the call, alike.
      std::vector<vx::lookup::LookupResult> indexed, pairwise;
      std::string indexed_error, pairwise_error;
      try {
        indexed = vx::lookup::match_related_records(query, related, {pointers[i]}, "L", *log, MatchStrategy::Indexed);
      } catch (const vx::ValueError& e) {
        indexed_error = e.what();
      }
      try {
        pairwise = vx::lookup::match_related_records(query, related, {pointers[i]}, "L", *log, MatchStrategy::Pairwise);
      } catch (const vx::ValueError& e) {
        pairwise_error = e.what();
      }
      EXPECT_EQ(indexed_error, pairwise_error) << where;
      if (!pairwise_error.empty()) {
        ++ended;
        continue;
      }
      ASSERT_EQ(indexed.size(), 1u);
      ASSERT_EQ(pairwise.size(), 1u);
      EXPECT_EQ(indexed[0].result_type, pairwise[0].result_type) << where;
      EXPECT_EQ(indexed[0].message, pairwise[0].message) << where;
      EXPECT_EQ(indexed[0].records, pairwise[0].records) << where;
      if (pairwise[0].records && !pairwise[0].records->empty()) ++matched;
      if (pairwise[0].message) ++failed;
      // The pairwise answer is the plain record test's.
      if (pairwise[0].records) {
        std::vector<vx::RecordPtr> plain;
        for (const auto& r : related) {
          if (query->record_passes_query(*r, lists[i])) plain.push_back(r);
        }
        EXPECT_EQ(*pairwise[0].records, plain) << where;
      }
    }
  }
  // The table exercises both outcomes.
  EXPECT_GT(matched, 10);
  EXPECT_GT(failed, 0);
  EXPECT_GT(ended, 0);
}

// One call matches a whole chunk of source records with the filter prepared
// once: each record gets what it gets alone, whatever the records before it
// met (values of other kinds, a missing variable, an error of its own), and
// a record whose test ends the call ends the chunk's call with its error.
TEST_F(RelatedMatcher, AChunkMatchesAsEachRecordAlone) {
  const std::vector<Value> values = {Value(1), Value(1.0), Value(true), Value("1"), Value(), Value("x"), Value(2),
                                     Value("01")};
  const auto related = fetched(values);
  auto on = [&](const std::string& field, const std::string& formula) {
    return vx::filter::AtomicStandardQuery::create(std::nullopt, "things", field, vx::filter::Connective::IsEqualTo,
                                                   vx::filter::QueryExpression(formula));
  };
  auto basic = [&](const std::string& field, const std::string& formula) {
    return vx::filter::BasicQuery::create(std::nullopt, "things",
                                          {{field, vx::projects::ValueOrFormula::formula(formula)}});
  };
  auto both = [&](const std::string& formula) {
    return vx::filter::CombinedStandardQuery::create(
        std::nullopt, "things", vx::filter::LogicalConnective::AND,
        {std::static_pointer_cast<vx::filter::StandardQuery>(on("n", formula)),
         std::static_pointer_cast<vx::filter::StandardQuery>(on("s", formula))});
  };
  auto map_of = [](std::optional<Value> k) {
    Value m = Value::map();
    if (k) m.as_map().set(Value("k"), *k);
    return m;
  };
  // A source record's variables: "v" with the value, or "w" alone (the
  // filter's variable missing) for none.
  using Chunk = std::vector<std::optional<Value>>;
  const Chunk kinds = {Value("1"), Value(1), Value(1.0), Value(), Value(true), Value("01"), Value(2), Value("1")};
  const Chunk ending = {Value(1), Value("x"), Value(2)};
  const Chunk missing = {Value(1), std::nullopt, Value(2)};
  // v["k"] fails with a KeyError for the record alone on a map without "k".
  const Chunk maps = {map_of(std::nullopt), map_of(Value(1)), map_of(Value("1")), map_of(std::nullopt),
                      map_of(Value(2))};
  const struct {
    std::string what;
    vx::filter::QueryPtr query;
    std::vector<Chunk> chunks;
  } cases[] = {
      {"n", on("n", "v"), {kinds, ending, missing}},
      {"s", on("s", "v"), {kinds, ending, missing}},
      {"n and s", both("v"), {kinds, ending}},
      {"basic n", basic("n", "v"), {kinds, ending, missing}},
      {"basic s", basic("s", "v"), {kinds, ending}},
      {"n by key", on("n", "v['k']"), {maps}},
      {"basic n by key", basic("n", "v['k']"), {maps}},
      {"n and s by key", both("v['k']"), {maps}},
  };

  auto match = [&](const vx::filter::QueryPtr& query, const std::vector<const vx::lookup::Variables*>& lists,
                   MatchStrategy strategy) { return outcome(query, related, lists, strategy); };

  int record_errors = 0, ended = 0;
  for (const auto& c : cases) {
    for (const auto& chunk : c.chunks) {
      std::vector<vx::lookup::Variables> lists;
      for (const auto& v : chunk) lists.push_back({v ? var("v", *v) : var("w", Value(1))});
      std::vector<const vx::lookup::Variables*> pointers;
      for (const auto& l : lists) pointers.push_back(&l);
      // What the records get alone, in order, up to the first that ends.
      Outcome alone;
      for (const auto* list : pointers) {
        Outcome one = match(c.query, {list}, MatchStrategy::Pairwise);
        if (!one.error.empty()) {
          alone = {{}, one.error};
          break;
        }
        alone.results.push_back(std::move(one.results.front()));
      }
      for (const MatchStrategy strategy : {MatchStrategy::Indexed, MatchStrategy::Pairwise}) {
        const std::string where = c.what + (strategy == MatchStrategy::Indexed ? ", indexed" : ", pairwise") +
                                  ", chunk of " + std::to_string(chunk.size());
        const Outcome together = match(c.query, pointers, strategy);
        EXPECT_EQ(together.error, alone.error) << where;
        ASSERT_EQ(together.results.size(), alone.results.size()) << where;
        for (std::size_t i = 0; i < alone.results.size(); ++i) {
          EXPECT_EQ(together.results[i].result_type, alone.results[i].result_type) << where << ", record " << i;
          EXPECT_EQ(together.results[i].message, alone.results[i].message) << where << ", record " << i;
          EXPECT_EQ(together.results[i].records, alone.results[i].records) << where << ", record " << i;
        }
      }
      if (!alone.error.empty()) ++ended;
      if (chunk == maps) {
        for (const auto& r : alone.results) record_errors += r.message ? 1 : 0;
      }
    }
  }
  // The table exercises a record's own error (its variables', not a fetched
  // record's) inside a chunk, and a chunk that ends.
  EXPECT_GT(record_errors, 0);
  EXPECT_GT(ended, 0);
}

// A key equality (a basic query of one pair) is settled by the index's keys
// where they show the answer, and by the record test elsewhere: every
// source record gets what the test over every candidate gives, and what the
// plain pairwise test gives, over keys of mixed kinds in tables whose key
// field is of different types, None, rows that share a key, a row fetched
// twice, keys no row holds, and pools with rows the index cannot file.
TEST_F(RelatedMatcher, KeyEqualityMatchesAsTheRecordTest) {
  const auto table_of = [](vx::FieldKindId kind) {
    auto t = std::make_shared<vx::test::InMemoryTable>("things");
    t->fields.add(vx::test::make_field(kind, "k"));
    return t;
  };
  const auto integers = table_of(vx::FieldKindId::Integer);
  const auto texts = table_of(vx::FieldKindId::String);
  const auto numbers = table_of(vx::FieldKindId::Numeric);
  const auto times = table_of(vx::FieldKindId::DateTime);  // writes its values in its own text form
  const auto without_k = std::make_shared<vx::test::InMemoryTable>("things");
  without_k->fields.add(vx::test::make_field(vx::FieldKindId::Integer, "other"));
  const auto row = [](const std::shared_ptr<vx::Table>& table, std::optional<Value> k) {
    vx::ValueMap m;
    if (k) m.set(Value("k"), *k);
    m.set(Value("other"), Value(1));
    vx::RecordInit init;
    init.table = table;
    init.data = vx::RecordData::from_map(m);
    return vx::Record::make(std::move(init));
  };
  const Value five_decimal(vx::Decimal::parse("5"));
  const Value five_point_zero(vx::Decimal::parse("5.0"));
  const Value when = vx::DateTime{{2024, 3, 5}, 10, 30, 0, 0, std::nullopt};
  const std::int64_t big = -1234567890123456789;  // longer than a short text's inline room
  std::vector<vx::RecordPtr> plain = {
      row(integers, Value(5)),   row(texts, Value("5")),     row(texts, Value("05")), row(numbers, five_decimal),
      row(integers, Value(6)),   row(integers, Value(5)),    row(texts, Value("")),   row(integers, Value()),
      row(texts, Value()),       row(numbers, Value(5.0)),   row(texts, Value("x")),  row(integers, Value(true)),
      row(texts, Value("5.0")),  row(numbers, five_point_zero), row(times, when),
      row(texts, Value("2024-03-05T10:30:00")), row(texts, Value("2024-03-05 10:30:00")),
      // A whole number's text form is its digits in any field type that
      // writes the default form, and a text is its own text form there.
      row(texts, Value(5)),      row(integers, Value("5")),  row(numbers, Value(5)),  row(integers, Value(-5)),
      row(texts, Value("-5")),   row(texts, Value(big)),     row(integers, Value(big)),
      row(integers, Value("-0"))};
  plain.push_back(plain[1]);  // fetched twice: it matches twice
  std::vector<vx::RecordPtr> with_gaps = plain;
  with_gaps.insert(with_gaps.begin() + 3, row(texts, std::nullopt));          // no "k": the test's KeyError
  with_gaps.insert(with_gaps.begin() + 5, row(without_k, Value(5)));          // "k" not in its table
  std::vector<vx::RecordPtr> unhashable = plain;
  unhashable.insert(unhashable.begin() + 2, row(texts, Value::list()));       // filed nowhere: always a candidate

  const std::vector<Value> probes = {Value(5),     Value("5"),    Value(5.0),  Value("05"), five_decimal,
                                     five_point_zero, Value("5.0"), Value(),    Value(""),   Value(7),
                                     Value("7"),   Value(true),   Value("x"),  Value(6),    Value(1),
                                     when,         Value("2024-03-05T10:30:00"), Value("2024-03-05 10:30:00"),
                                     Value(-5),    Value("-5"),   Value(big),  Value("-1234567890123456789"),
                                     Value(0),     Value("-0")};
  const auto query = vx::filter::BasicQuery::create(std::nullopt, "things",
                                                    {{"k", vx::projects::ValueOrFormula::formula("v")}});
  const auto match = [&](const std::vector<vx::RecordPtr>& related, const std::vector<const vx::lookup::Variables*>& lists,
                         MatchStrategy strategy) { return outcome(query, related, lists, strategy); };
  std::vector<vx::lookup::Variables> lists;
  for (const auto& v : probes) lists.push_back({var("v", v)});
  std::vector<const vx::lookup::Variables*> pointers;
  for (const auto& l : lists) pointers.push_back(&l);

  int multi = 0, none = 0, errors = 0;
  const struct {
    std::string what;
    const std::vector<vx::RecordPtr>& related;
  } pools[] = {{"plain", plain}, {"with gaps", with_gaps}, {"unhashable", unhashable}};
  for (const auto& pool : pools) {
    const Outcome keyed = match(pool.related, pointers, MatchStrategy::Indexed);
    const Outcome tested = match(pool.related, pointers, MatchStrategy::Tested);
    const Outcome pairwise = match(pool.related, pointers, MatchStrategy::Pairwise);
    EXPECT_EQ(keyed.error, pairwise.error) << pool.what;
    EXPECT_EQ(tested.error, pairwise.error) << pool.what;
    ASSERT_EQ(keyed.results.size(), pairwise.results.size()) << pool.what;
    ASSERT_EQ(tested.results.size(), pairwise.results.size()) << pool.what;
    for (std::size_t i = 0; i < pairwise.results.size(); ++i) {
      const std::string where = pool.what + " with " + vx::py_repr(probes[i]);
      for (const Outcome* o : {&keyed, &tested}) {
        EXPECT_EQ(o->results[i].result_type, pairwise.results[i].result_type) << where;
        EXPECT_EQ(o->results[i].message, pairwise.results[i].message) << where;
        EXPECT_EQ(o->results[i].records, pairwise.results[i].records) << where;
      }
      const auto& records = pairwise.results[i].records;
      if (pairwise.results[i].message) ++errors;
      if (records && records->size() > 1) ++multi;
      if (records && records->empty()) ++none;
      // Each alone gets what it gets in the chunk.
      const Outcome alone = match(pool.related, {pointers[i]}, MatchStrategy::Indexed);
      ASSERT_EQ(alone.results.size(), 1u) << where;
      EXPECT_EQ(alone.results[0].records, records) << where;
      EXPECT_EQ(alone.results[0].message, pairwise.results[i].message) << where;
    }
    // Without the filter's variable the call ends alike.
    const vx::lookup::Variables missing = {var("w", Value(5))};
    const Outcome ended = match(pool.related, {&missing}, MatchStrategy::Indexed);
    EXPECT_FALSE(ended.error.empty()) << pool.what;
    EXPECT_EQ(ended.error, match(pool.related, {&missing}, MatchStrategy::Pairwise).error) << pool.what;
  }
  // The table meets several matches, none, and a record's own error.
  EXPECT_GT(multi, 0);
  EXPECT_GT(none, 0);
  EXPECT_GT(errors, 0);
}

}  // namespace
