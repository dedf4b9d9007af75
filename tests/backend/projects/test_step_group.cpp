/*
 * Checks how a procedure's steps are cut into groups that may run together, and how a group shares
 * out the threads of the connections its steps use heavily. No step is run here: a test stores the
 * initial shares in group.allocation, erases a step to stand for its end, then passes the steps
 * still waiting to update_thread_allocation. Each update starts from the shares the earlier calls
 * left, so the order of calls matters. Fixture builds the steps by name, and identifiers and text
 * turn results into strings to compare.
 */
#include "backend/projects/step_group.hpp"

#include <gtest/gtest.h>

#include <map>

#include "backend/core/json.hpp"
#include "backend/projects/procedure.hpp"
#include "backend/projects/probe_step.hpp"
#include "support/in_memory_connection.hpp"

namespace {

using vx::projects::Procedure;
using vx::projects::StepGroup;
using vx::projects::StepPtr;
using vx::projects::ThreadAllocation;
using vx::test::InMemoryConnection;
using vx::test::make_variable;
using vx::test::ProbeStep;

// The id doubles as the name, so printed connections show the same letter twice. max_threads is
// the budget that a group divides among its steps.
std::shared_ptr<InMemoryConnection> connection(const std::string& id, std::int64_t max_threads) {
  auto c = InMemoryConnection::bare(id, "db", id);
  c->max_threads = max_threads;
  return c;
}

struct Fixture {
  std::shared_ptr<Procedure> procedure = Procedure::from_value(vx::json::parse(R"({"name": "P"})"));
  std::map<std::string, vx::projects::VariablePtr> vars;

  std::shared_ptr<ProbeStep> add(const std::string& identifier, std::vector<std::shared_ptr<InMemoryConnection>> heavy = {},
                                 std::string kind = "Probe") {
    auto s = ProbeStep::make(identifier, std::move(kind));
    for (const auto& c : heavy) s->heavy.insert(c);
    // A plain pointer back to the procedure, which the fixture owns, so the fixture must outlive
    // any use of its steps.
    s->procedure = procedure.get();
    procedure->add_step(s, false);
    return s;
  }
  void outputs(const std::string& step, const std::string& var) {
    // One variable object per name: a second call with the same name finds the filled slot and
    // shares the pointer. The step is looked up by its identifier, so add comes first.
    auto& v = vars[var];
    if (!v) v = make_variable(var);
    procedure->get_step(step)->output_variables.push_back(v);
  }
  void uses(const std::string& step, const std::string& var) { procedure->get_step(step)->variables_used.push_back(var); }
};

std::vector<std::string> identifiers(const std::vector<StepPtr>& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) out.push_back(s->identifier);
  return out;
}

// "S1: A 3, B 1; S3: A 2, B 1"
std::string text(const ThreadAllocation& allocation) {
  std::string out;
  for (const auto& [step, threads] : allocation) {
    if (!out.empty()) out += "; ";
    out += step->identifier + ":";
    bool first = true;
    for (const auto& [c, n] : threads) {
      // The space belongs to the first entry, so a step without any threads prints as "Free:" with
      // nothing after the colon.
      out += std::string(first ? " " : ", ") + c->id + " " + std::to_string(n);
      first = false;
    }
  }
  return out;
}

TEST(IndependentStepGroups, Cases) {
  struct Case {
    std::string what;
    std::function<void(Fixture&)> build;
    std::vector<std::vector<std::string>> groups;
  };
  const std::vector<Case> cases = {
      {"no steps", [](Fixture&) {}, {}},
      {"only disabled", [](Fixture& f) { f.add("A")->enabled = false; }, {}},
      {"independent", [](Fixture& f) { f.add("A"), f.add("B"), f.add("C"); }, {{"A", "B", "C"}}},
      {"B uses A",
       [](Fixture& f) {
         // The comma operator runs left to right, so the steps join the procedure as A, B, C.
         f.add("A"), f.add("B"), f.add("C");
         // The split falls just before B, the step that needs A's output. C depends on neither and
         // stays with B instead of moving up to A.
         f.outputs("A", "a"), f.uses("B", "a");
       },
       {{"A"}, {"B", "C"}}},
      {"C uses A, A and B together",
       [](Fixture& f) {
         f.add("A"), f.add("B"), f.add("C");
         f.outputs("A", "a"), f.uses("C", "a");
       },
       {{"A", "B"}, {"C"}}},
      {"a disabled step between",
       [](Fixture& f) {
         f.add("A"), f.add("D")->enabled = false, f.add("B");
       },
       {{"A", "B"}}},
      {"control flow alone",
       [](Fixture& f) {
         // These two kinds each get a group to themselves, which also keeps A and B apart although
         // nothing links them.
         f.add("A"), f.add("X", {}, "Call Procedure"), f.add("Y", {}, "Iterate"), f.add("B");
       },
       {{"A"}, {"X"}, {"Y"}, {"B"}}},
      {"dependency on an earlier group does not split",
       [](Fixture& f) {
         f.add("A"), f.add("X", {}, "Call Procedure"), f.add("B"), f.add("C");
         // X has already closed A's group, so when C is reached its need for A is met and C can
         // share a group with B.
         f.outputs("A", "a"), f.uses("C", "a");
       },
       {{"A"}, {"X"}, {"B", "C"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    c.build(f);
    std::vector<std::vector<std::string>> got;
    for (const auto& g : f.procedure->independent_step_groups()) {
      EXPECT_EQ(g->procedure, f.procedure.get());
      EXPECT_EQ(g->max_parallel_steps, 10);
      got.push_back(identifiers(g->steps));
    }
    EXPECT_EQ(got, c.groups);
  }
}

TEST(ThreadAllocation, DivideEqually) {
  struct Case {
    std::int64_t n, m;
    std::vector<std::int64_t> shares;
  };
  // Whatever does not divide evenly goes to the front shares: 7 over 3 is 2 each with 1 left,
  // giving 3, 2, 2. With no takers the result is an empty list.
  for (const auto& c : std::vector<Case>{{5, 2, {3, 2}}, {2, 2, {1, 1}}, {4, 1, {4}}, {7, 3, {3, 2, 2}}, {3, 0, {}}}) {
    EXPECT_EQ(StepGroup::divide_equally(c.n, c.m), c.shares) << c.n << " over " << c.m;
  }
}

TEST(ThreadAllocation, WorkedExample) {
  Fixture f;
  auto a = connection("A", 5);
  auto b = connection("B", 2);
  auto s1 = f.add("S1", {a, b});
  auto s2 = f.add("S2", {b});
  auto s3 = f.add("S3", {a, b});
  StepGroup group(*f.procedure, f.procedure->steps);
  // S2 was added before S3 but comes last: it uses only B, while S1 and S3 use both connections.
  EXPECT_EQ(identifiers(group.ordered_steps), (std::vector<std::string>{"S1", "S3", "S2"}));
  EXPECT_EQ(group.connections.to_string(), "{Connection(name=A, adaptor=None, id=A), Connection(name=B, adaptor=None, id=B)}");
  ASSERT_EQ(group.connection_step_count.size(), 2u);
  EXPECT_EQ(group.connection_step_count[0].second, 2);
  EXPECT_EQ(group.connection_step_count[1].second, 3);

  group.allocation = group.initial_thread_allocation();
  // B's 2 threads cannot serve three steps, so only the first two in order get in, with 1 each.
  // A's 5 threads are divided between those two as 3 and 2.
  EXPECT_EQ(text(group.allocation), "S1: A 3, B 1; S3: A 2, B 1");
  // Ending S3 frees 2 threads of A and 1 of B. S2 takes the one of B, while S1 keeps its 3 and is
  // not topped up from A.
  group.allocation.erase(*s3);
  EXPECT_EQ(text(group.update_thread_allocation({s2})), "S1: A 3, B 1; S2: B 1");
  (void)s1;
}

TEST(ThreadAllocation, HeadOfLineAndUpdates) {
  Fixture f;
  auto x = connection("X", 1);
  auto y = connection("Y", 1);
  auto s1 = f.add("S1", {x});
  auto s2 = f.add("S2", {x});
  auto s3 = f.add("S3", {y});
  StepGroup group(*f.procedure, f.procedure->steps);
  EXPECT_EQ(identifiers(group.ordered_steps), (std::vector<std::string>{"S1", "S2", "S3"}));
  group.allocation = group.initial_thread_allocation();
  EXPECT_EQ(text(group.allocation), "S1: X 1");  // S3 waits although Y is free
  // The first remaining step does not fit: nothing changes.
  EXPECT_EQ(text(group.update_thread_allocation({s2, s3})), "S1: X 1");
  group.allocation.erase(*s1);
  EXPECT_EQ(text(group.update_thread_allocation({s2, s3})), "S2: X 1; S3: Y 1");
  // With nobody waiting, the shares come back unchanged. The test assigned nothing since S1 was
  // erased, so this also shows that the update stores its result in group.allocation.
  EXPECT_EQ(text(group.update_thread_allocation({})), "S2: X 1; S3: Y 1");
}

TEST(ThreadAllocation, TwoThreadsForThreeSteps) {
  Fixture f;
  auto c = connection("C", 2);
  auto s1 = f.add("S1", {c});
  auto s2 = f.add("S2", {c});
  auto s3 = f.add("S3", {c});
  StepGroup group(*f.procedure, f.procedure->steps);
  group.allocation = group.initial_thread_allocation();
  EXPECT_EQ(text(group.allocation), "S1: C 1; S2: C 1");
  group.allocation.erase(*s1);
  // S1's thread passes to S3, while S2, still running, keeps its own.
  EXPECT_EQ(text(group.update_thread_allocation({s3})), "S2: C 1; S3: C 1");
  // S2 ends before S3 has started: S3 still holds its share, so 1 thread
  // is left, and S3 is admitted again with it.
  group.allocation.erase(*s2);
  EXPECT_EQ(text(group.update_thread_allocation({s3})), "S3: C 1");
}

TEST(ThreadAllocation, EveryoneFitsOrNoHeavyUse) {
  Fixture f;
  auto c = connection("C", 5);
  auto free_step = f.add("Free");
  f.add("S1", {c});
  f.add("S2", {c});
  StepGroup group(*f.procedure, f.procedure->steps);
  // Free was added first but is sorted behind the steps with heavy use. It still gets an entry,
  // with no threads in it, and that entry is what admits it.
  EXPECT_EQ(identifiers(group.ordered_steps), (std::vector<std::string>{"S1", "S2", "Free"}));
  EXPECT_EQ(text(group.initial_thread_allocation()), "S1: C 3; S2: C 2; Free:");

  Fixture light;
  light.add("A"), light.add("B");
  StepGroup plain(*light.procedure, light.procedure->steps);
  EXPECT_EQ(identifiers(plain.ordered_steps), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(text(plain.initial_thread_allocation()), "A:; B:");
  EXPECT_EQ(plain.connections.to_string(), "set()");
  (void)free_step;
}

TEST(ThreadAllocation, BudgetBelowOneCountsAsOne) {
  Fixture f;
  auto zero = connection("Z", 0);
  f.add("S1", {zero});
  auto s2 = f.add("S2", {zero});
  StepGroup group(*f.procedure, f.procedure->steps);
  group.allocation = group.initial_thread_allocation();
  // A budget of 0 taken literally would leave both steps waiting for good. Counted as 1, it lets
  // them through one after the other.
  EXPECT_EQ(text(group.allocation), "S1: Z 1");
  group.allocation.erase(*f.procedure->steps[0]);
  EXPECT_EQ(text(group.update_thread_allocation({s2})), "S2: Z 1");
}

}  // namespace
