// The prepared test and the equality probe against the plain record test,
// on a pool of values of mixed kinds.
#include <gtest/gtest.h>

#include "backend/core/decimal.hpp"
#include "backend/filter/equality_probe.hpp"
#include "backend/filter/prepared_test.hpp"
#include "filter_test_support.hpp"

namespace vx::filter {
namespace {

using projects::ValueOrFormula;
using testing::FilterWorld;
using testing::outcome_of;
using testing::record_of;
using testing::var;

class PreparedAndProbe : public FilterWorld {
 protected:
  void SetUp() override {
    FilterWorld::SetUp();
    const Value values[] = {Value(5),
                            Value(5.0),
                            Value("5"),
                            Value(true),
                            Value(1),
                            Value(Decimal::parse("5.0")),
                            Value(),
                            Value(""),
                            Value("05"),
                            Value(Date{2024, 1, 31}),
                            Value("2024-01-31"),
                            Value(DateTime{Date{2024, 1, 31}, 0, 0, 0, 0, std::nullopt})};
    for (const auto& v : values) {
      for (const char* field : {"age", "joined", "status", "amount", "extra"}) {
        pool.push_back(record_of(table, {{field, v}, {"name", Value("Janet")}}));
      }
    }
    // Records whose values all have the kinds the conditions compare.
    for (const char* status : {"Active", "Closed", "5"}) {
      for (int age : {4, 5, 18, 30}) {
        for (const char* name : {"Janet", "Bob", "ne"}) {
          pool.push_back(record_of(table, {{"status", Value(status)}, {"age", Value(age)}, {"name", Value(name)}}));
        }
      }
    }
    // A record of another table, without most fields.
    auto bare = std::make_shared<Table>("bare");
    pool.push_back(record_of(bare, {{"name", Value("x")}}));
    pool.push_back(record_of(bare, {{"age", Value(5)}}));
  }

  static std::string plain(const Query& q, const Record& r, const Variables& vars) {
    std::string out;
    const std::string error = outcome_of([&] { out = q.record_passes_query(r, vars) ? "true" : "false"; });
    return error == "ok" ? out : error;
  }

  // Every record: the prepared test answers as the plain test does; the
  // records the probe leaves out fail the plain test without an error.
  // Returns how many candidates the probe gave (the pool's size without one).
  std::size_t check(const QueryPtr& q, const Variables& vars = {}) {
    PreparedTest prepared(q, vars);
    const auto probe = equality_probe(*q, vars);
    std::optional<EqualityIndex> index;
    if (probe) {
      const auto referenced = q->get_referenced_fields();
      index.emplace(probe->field, probe->text_forms, std::vector<std::string>(referenced.begin(), referenced.end()));
      for (std::size_t i = 0; i < pool.size(); ++i) index->add(i, *pool[i]);
    }
    const auto candidates = probe ? index->candidates(*probe) : std::vector<std::size_t>{};
    std::vector<RecordPtr> selected;
    std::string first_error = "ok";
    for (std::size_t i = 0; i < pool.size(); ++i) {
      const std::string expected = plain(*q, *pool[i], vars);
      std::string got;
      const std::string error = outcome_of([&] { got = prepared.passes(*pool[i]) ? "true" : "false"; });
      EXPECT_EQ(error == "ok" ? got : error, expected) << q->repr() << " record " << i;
      const bool left_out = probe && !std::binary_search(candidates.begin(), candidates.end(), i);
      if (expected == "true") selected.push_back(pool[i]);
      if (first_error == "ok" && expected[0] == '!') first_error = expected;
      if (left_out) {
        EXPECT_EQ(expected, "false") << q->repr() << " left out record " << i;
      }
    }
    // A whole chunk at once: the passing records, or the first error.
    PreparedTest chunk(q, vars);
    std::vector<RecordPtr> got;
    EXPECT_EQ(outcome_of([&] { got = chunk.select(pool); }), first_error) << q->repr();
    if (first_error == "ok") {
      EXPECT_EQ(got, selected) << q->repr();
    }
    // Records that take the shortcut, then one that does not.
    std::vector<RecordPtr> mixed(pool.rbegin(), pool.rend());
    PreparedTest again(q, vars);
    std::vector<RecordPtr> expected_mixed;
    for (const auto& r : mixed) {
      if (plain(*q, *r, vars) == "true") expected_mixed.push_back(r);
    }
    if (first_error == "ok") {
      EXPECT_EQ(again.select(mixed), expected_mixed) << q->repr();
    }
    return probe ? candidates.size() : pool.size();
  }

  std::vector<RecordPtr> pool;
};

TEST_F(PreparedAndProbe, BasicQueries) {
  for (const Value& v : {Value(5), Value("5"), Value(5.0), Value(true), Value("2024-01-31"), Value(), Value(""),
                         Value(Decimal::parse("5.0"))}) {
    for (const char* field : {"age", "joined", "status", "amount", "extra"}) {
      check(BasicQuery::create("c1", "people", {{field, ValueOrFormula::constant(v)}}));
      check(BasicQuery::create("c1", "people",
                               {{field, ValueOrFormula::constant(v)}, {"name", ValueOrFormula::formula("who")}}),
            {var("who", "Janet")});
    }
  }
  EXPECT_FALSE(equality_probe(*BasicQuery::create("c1", "people", {}), {}));
}

TEST_F(PreparedAndProbe, StandardQueries) {
  const char* texts[] = {
      "[age] = 5",          "[age] = '5'",           "[age] = ''",          "[age] = 5.0",
      "[age] = True",       "[age] = None",          "[joined] = '2024-01-31'", "[status] = '5'",
      "[amount] = '5.0'",   "[extra] = '5'",         "[age] = 'x'",         "[age] = 5 AND [name] = 'Janet'",
      "[age] = '5' AND [joined] = '2024-01-31'",     "[age] >= 5",          "[age] IN [5, 'x']",
      "[name] CONTAINS 'an'", "NOT [age] = 5",       "[age] = 5 OR [status] = '5'", "[age] = v",
  };
  // Most of the pool is left out for a plain equality.
  EXPECT_LT(check(StandardQuery::load_from_vxn_query_string("c1", "people", "[age] = 5", {}, false)), pool.size() / 2);
  EXPECT_LT(check(BasicQuery::create("c1", "people", {{"age", ValueOrFormula::constant("5")}})), pool.size() / 2);
  for (const char* text : texts) {
    check(StandardQuery::load_from_vxn_query_string("c1", "people", text, {var("v", Value("5"))}, false),
          {var("v", Value("5"))});
  }
  // A formula that fails: the same error at the same records.
  check(StandardQuery::load_from_vxn_query_string("c1", "people", "[age] = no_such_name", {}, false));
  // A formula that calls a function runs per record and still agrees.
  check(StandardQuery::load_from_vxn_query_string("c1", "people", "[age] = int('5')", {}, false));
  check(ListQuery::create("c1", "people", "age", QueryExpression("[5, '5']")));
  // Flat groups of conditions with shortcuts, nested as the parser nests them.
  for (const char* text : {"[status] = 'Active' AND [age] >= 18 AND [name] CONTAINS 'an'",
                           "[status] = '5' OR [age] < 5 OR [name] CONTAINS 'ne'", "[age] != 5"}) {
    check(StandardQuery::load_from_vxn_query_string("c1", "people", text, {}, false));
  }
}

// Records read in chunks share a layout: the index reads them by slot, and
// a pool whose layouts change from record to record (the field at another
// slot, absent from its slot, kept outside the layout, a required field
// missing) files each as a look-up by name would.
TEST_F(PreparedAndProbe, IndexFollowsEachRecordsLayout) {
  const auto first = FieldLayout::make({"age", "name"});
  const auto second = FieldLayout::make({"name", "x", "age"});
  const auto without = FieldLayout::make({"name"});
  const auto laid_out = [&](const std::shared_ptr<const FieldLayout>& layout,
                            std::initializer_list<std::pair<const char*, Value>> values) {
    RecordInit init;
    init.table = table;
    init.data = RecordData(layout);
    for (const auto& [k, v] : values) init.data.set(k, v);
    return Record::make(std::move(init));
  };
  pool.clear();
  for (int round = 0; round < 2; ++round) {
    pool.push_back(laid_out(first, {{"age", Value(5)}, {"name", Value("Janet")}}));
    pool.push_back(laid_out(second, {{"name", Value("Bob")}, {"age", Value("5")}}));
    pool.push_back(laid_out(second, {{"name", Value("Bob")}, {"x", Value(1)}}));
    pool.push_back(laid_out(without, {{"name", Value("ne")}, {"age", Value(5)}}));
    pool.push_back(laid_out(first, {{"age", Value(5)}}));
    pool.push_back(laid_out(without, {{"name", Value("Janet")}}));
    pool.push_back(laid_out(first, {{"age", Value(4)}, {"name", Value("Janet")}}));
  }
  const auto basic = BasicQuery::create("c1", "people",
                                        {{"age", ValueOrFormula::constant("5")}, {"name", ValueOrFormula::formula("who")}});
  for (const char* who : {"Janet", "Bob", "ne"}) {
    // The index and its reserved room give the same candidates as one
    // filed record by record.
    const Variables vars{var("who", Value(who))};
    check(basic, vars);
    const auto probe = equality_probe(*basic, vars);
    ASSERT_TRUE(probe);
    const auto referenced = basic->get_referenced_fields();
    EqualityIndex reserved(probe->field, probe->text_forms,
                           std::vector<std::string>(referenced.begin(), referenced.end()));
    reserved.reserve(pool.size());
    std::vector<std::size_t> one_by_one;
    for (std::size_t i = 0; i < pool.size(); ++i) {
      reserved.add(i, *pool[i]);
      EqualityIndex alone(probe->field, probe->text_forms,
                          std::vector<std::string>(referenced.begin(), referenced.end()));
      alone.add(0, *pool[i]);
      if (!alone.candidates(*probe).empty()) one_by_one.push_back(i);
    }
    EXPECT_EQ(reserved.candidates(*probe), one_by_one) << who;
  }
  check(StandardQuery::load_from_vxn_query_string("c1", "people", "[age] = 5 AND [name] = 'Janet'", {}, false));
}

TEST_F(PreparedAndProbe, FixedFormulasRunOnceAndSlotsFollowTheLayout) {
  auto q = AtomicStandardQuery::create("c1", "people", "age", Connective::IsEqualTo, QueryExpression("'5'"));
  EXPECT_TRUE(q->expression->calls_nothing());
  EXPECT_FALSE(QueryExpression("int('5')").calls_nothing());
  EXPECT_FALSE(QueryExpression("x.lower()").calls_nothing());
  EXPECT_TRUE(QueryExpression("(1, 2) + ('a(', )").calls_nothing());
  PreparedTest prepared(q, {});
  // The same field at another slot in another layout.
  auto other = std::make_shared<Table>("other");
  for (const char* n : {"x", "y", "age"}) {
    auto f = FieldTypes::kind(FieldKindId::Integer).make();
    f->name = n;
    other->fields.set(n, std::move(f));
  }
  EXPECT_TRUE(prepared.passes(*record_of(table, {{"age", Value(5)}})));
  EXPECT_FALSE(prepared.passes(*record_of(other, {{"age", Value(4)}})));
  EXPECT_TRUE(prepared.passes(*record_of(other, {{"age", Value(5)}})));
  EXPECT_FALSE(prepared.passes(*record_of(table, {{"age", Value(6)}})));
}

}  // namespace
}  // namespace vx::filter
