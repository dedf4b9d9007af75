// Running groups of independent steps on threads: the token limit, waiting
// for a share of each connection's threads, the log lines and draining
// after a failure or a stop.
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "backend/adaptors/registries.hpp"
#include "backend/projects/connection_probe.hpp"
#include "backend/projects/run_support.hpp"
#include "backend/projects/step_group.hpp"

namespace vx::projects {
namespace {

using test::Journal;
using test::ProbeConnection;
using test::ProbeStep;
using test::RunProject;
using Lines = std::vector<std::string>;

// Compares whole messages, so an expected line must match to the last character, trailing spaces
// included.
bool contains(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Steps that hold until the test lets them go, and the order they started.
struct Gates {
  // Guards all the fields below. The one condition variable announces both starts and releases, so
  // every change wakes all waiters and each checks its own condition again.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> started;
  std::vector<std::string> released;
  bool all_released = false;
  int running = 0;
  int most_running = 0;

  void hold(const std::string& name) {
    std::unique_lock lock(mutex);
    started.push_back(name);
    most_running = std::max(most_running, ++running);
    changed.notify_all();
    // Released names stay in the list, so a release that comes before its step has started is not
    // lost. The wait gives up the mutex, which lets other steps enter hold meanwhile.
    changed.wait(lock, [&] {
      return all_released || std::find(released.begin(), released.end(), name) != released.end();
    });
    --running;
  }
  void release(const std::string& name) {
    std::lock_guard lock(mutex);
    released.push_back(name);
    changed.notify_all();
  }
  void release_all() {
    std::lock_guard lock(mutex);
    all_released = true;
    changed.notify_all();
  }
  // Waits (generously: the machine may be loaded) until `n` steps started.
  bool wait_started(std::size_t n) {
    std::unique_lock lock(mutex);
    // False means the time ran out. Callers assert on it, so a step that never starts fails the
    // test instead of hanging it.
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return started.size() >= n; });
  }
  std::vector<std::string> started_now() {
    std::lock_guard lock(mutex);
    return started;
  }
};

// The thread that runs the group, let go and joined however the test ends:
// a test that stops at a failed assertion while it still runs would
// otherwise end the whole program (a joinable thread's destructor
// terminates).
struct Runner {
  Gates& gates;
  std::thread thread;
  ~Runner() {
    // The release must come before the join: a step still held in its gate would keep the group,
    // and so the join, from ever ending.
    gates.release_all();
    if (thread.joinable()) thread.join();
  }
};

struct GroupRun : ::testing::Test {
  RunProject p;
  std::shared_ptr<test::InMemoryAdaptor> adaptor = test::InMemoryAdaptor::make();
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  Gates gates;

  void SetUp() override {
    // The registry is global, so TearDown takes the adaptor out again by its id and later tests do
    // not find it.
    adaptors::ADAPTORS.append(adaptor);
    p.procedure()->execution_settings->step_multithreading = true;
    p.procedure()->execution_settings->log_level = LogLevel::DEBUG;
  }
  void TearDown() override {
    adaptors::ADAPTORS.remove_if([&](const adaptors::Adaptor& a) { return a.id == adaptor->id; });
  }
  std::shared_ptr<ProbeConnection> connection(const std::string& name, std::int64_t max_threads) {
    // The connections share one journal, which therefore shows the order in which they were
    // entered and left relative to each other.
    auto c = ProbeConnection::make(*adaptor, name, max_threads, journal);
    p.project->connections.push_back(c);
    return c;
  }
  std::shared_ptr<ProbeStep> gated(const std::string& name) {
    auto s = p.add_probe(name);
    // The name is copied because the action runs long after this call has returned. The gates are
    // reached through the fixture, which outlives the run.
    s->action = [this, name](ProbeStep&, Execution&, const ConnectionThreads*) {
      gates.hold(name);
      return ValueMap{};
    };
    return s;
  }
};

TEST_F(GroupRun, TenStepsRunAtOnceThenOnePerEndedStep) {
  for (int i = 1; i <= 12; ++i) gated("S" + std::to_string(i));
  auto run = p.run();
  // Declared after run, so it is destroyed first: the thread is joined before the execution it
  // works on goes away, even when an assertion leaves the test early.
  Runner runner{gates, std::thread([&] { (void)p.procedure()->execute(*run, nullptr, true); })};

  ASSERT_TRUE(gates.wait_started(10));
  // Gives an eleventh step time to start by mistake. A slow machine can hide such a mistake here
  // but cannot cause a false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(gates.started_now().size(), 10u);
  gates.release("S1");
  ASSERT_TRUE(gates.wait_started(11));
  EXPECT_EQ(gates.started_now().back(), "S11");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(gates.started_now().size(), 11u);
  gates.release("S2");
  ASSERT_TRUE(gates.wait_started(12));
  EXPECT_EQ(gates.started_now().back(), "S12");
  // S1 and S2 are already free. The other ten must be let go before the join, which would
  // otherwise wait for them without end.
  for (int i = 3; i <= 12; ++i) gates.release("S" + std::to_string(i));
  runner.thread.join();

  // The peak is taken inside hold under the lock, so it also covers moments between the pauses
  // above: ten steps did overlap, and never eleven.
  EXPECT_EQ(gates.most_running, 10);
  for (const auto& record : run->step_executions()) EXPECT_EQ(record->progress(), Value(100));
  const Lines log = RunProject::messages(*run);
  EXPECT_TRUE(contains(log, "Executing step group: S1, S2, S3, S4, S5, S6, S7, S8, S9, S10, S11, S12"));
  EXPECT_TRUE(contains(log, "Executing step 'S12' with thread allocation: "));
  // Lines of the allocation: one per step, empty entries (no connections).
  EXPECT_TRUE(contains(log, "Initial thread allocation for step group:\\nS1: \\nS2: \\nS3: \\nS4: \\nS5: \\nS6: "
                            "\\nS7: \\nS8: \\nS9: \\nS10: \\nS11: \\nS12: "));
}

TEST_F(GroupRun, StepsWaitForTheirShareOfAConnection) {
  auto crm = connection("CRM", 3);
  auto warehouse = connection("Warehouse", 1);
  auto a = gated("A");
  auto b = gated("B");
  auto c = gated("C");
  a->heavy.insert(crm);
  a->heavy.insert(warehouse);
  b->heavy.insert(warehouse);
  c->heavy.insert(crm);
  std::mutex seen_mutex;
  std::vector<std::pair<std::string, std::optional<std::int64_t>>> seen;
  for (const auto& s : {a, b, c}) {
    // The wrapper keeps its own copy of the gated action, as the next assignment replaces the
    // original.
    auto inner = s->action;
    s->action = [&, inner](ProbeStep& self, Execution& e, const ConnectionThreads* allocation) {
      {
        // The lock ends with this block, before the inner action waits in its gate. Held any
        // longer, B would keep C from recording its share and the third start would never come.
        std::lock_guard lock(seen_mutex);
        seen.emplace_back(self.identifier, allocation->get(*crm));
      }
      return inner(self, e, allocation);
    };
  }
  auto run = p.run();
  Runner runner{gates, std::thread([&] { (void)p.procedure()->execute(*run, nullptr, true); })};
  // A and B both need Warehouse's one thread. A (the scarcest use) goes
  // first; B does not fit beside it and C, behind B, is not let past it.
  ASSERT_TRUE(gates.wait_started(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(gates.started_now(), (Lines{"A"}));
  gates.release("A");
  // The count includes A, so this waits for B and C together. They need different connections and
  // can overlap once A has given back both of its shares.
  ASSERT_TRUE(gates.wait_started(3));
  gates.release("B");
  gates.release("C");
  runner.thread.join();

  // B and C start at the same time in no fixed order, so the records are sorted by step name
  // before the comparison.
  std::sort(seen.begin(), seen.end());
  using Seen = std::pair<std::string, std::optional<std::int64_t>>;
  // A gets all 3 CRM threads because C is not admitted beside it, and C gets all 3 once A has
  // ended. B has no entry for CRM, hence no value rather than 0.
  EXPECT_EQ(seen, (std::vector<Seen>{{"A", 3}, {"B", std::nullopt}, {"C", 3}}));
  const Lines log = RunProject::messages(*run);
  // The doubled backslash stands for a real backslash followed by an n: the rows of an allocation
  // are found within a single message.
  EXPECT_TRUE(contains(log, "Initial thread allocation for step group:\\nA: CRM=3, Warehouse=1"));
  EXPECT_TRUE(contains(log, "Executing step 'A' with thread allocation: CRM=3, Warehouse=1"));
  EXPECT_TRUE(contains(log, "Updated thread allocation for step group:\\nB: Warehouse=1\\nC: CRM=3"));
  EXPECT_TRUE(contains(log, "Executing step 'B' with thread allocation: Warehouse=1"));
  // After the last step started, ends log nothing more.
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.starts_with("Updated thread allocation"); }),
            1);
  // Each connection is entered once for the whole group, not once per step, and they are left in
  // reverse order.
  EXPECT_EQ(journal->snapshot(), (Lines{"enter CRM", "enter Warehouse", "exit Warehouse", "exit CRM"}));
}

TEST_F(GroupRun, WaitingStepsDrainAfterAFailureOrAStop) {
  for (const bool user_stop : {false, true}) {
    SCOPED_TRACE(user_stop ? "stop" : "failure");
    RunProject q;
    q.procedure()->execution_settings->step_multithreading = true;
    // Made directly because the fixture's connection helper would add it to p, while each pass
    // runs its own project q. Its single thread goes to First, so Second and Third are still
    // waiting when First fails or stops.
    auto only = ProbeConnection::make(*adaptor, "Only", 1, journal);
    q.project->connections.push_back(only);
    auto first = q.add_probe("First");
    auto second = q.add_probe("Second");
    auto third = q.add_probe("Third");
    for (const auto& s : {first, second, third}) s->heavy.insert(only);
    // Capturing by reference works because execute is called on the test's own thread and returns
    // before this pass of the loop ends.
    first->action = [&](ProbeStep&, Execution& e, const ConnectionThreads*) -> ValueMap {
      if (!user_stop) throw ValueError("lost the connection");
      e.stop();
      e.stop_check();
      return {};
    };
    auto run = q.run();
    (void)q.procedure()->execute(*run, nullptr, true);

    const Lines log = RunProject::messages(*run);
    EXPECT_TRUE(contains(log, "Execution stopped - skipping step 'Second'."));
    EXPECT_TRUE(contains(log, "Execution stopped - skipping step 'Third'."));
    if (user_stop) {
      // A stop asked for by the user is not an error: the run is left as cancelling and carries no
      // message. A failure names the step and repeats the exception's text.
      EXPECT_EQ(run->status(), ExecutionStatus::CANCELLING);
      EXPECT_EQ(run->error_message(), std::nullopt);
    } else {
      EXPECT_EQ(run->status(), ExecutionStatus::FAILED);
      EXPECT_EQ(run->error_message(), "Execution terminated due to uncaught error in step 'First': lost the connection");
    }
  }
}

TEST_F(GroupRun, GroupOfOneLogsNoUpdate) {
  auto crm = connection("CRM", 2);
  auto only = p.add_probe("Only");
  only->heavy.insert(crm);
  auto run = p.run();
  (void)p.procedure()->execute(*run, nullptr, true);
  const Lines log = RunProject::messages(*run);
  EXPECT_TRUE(contains(log, "Executing step group: Only"));
  EXPECT_TRUE(contains(log, "Initial thread allocation for step group:\\nOnly: CRM=2"));
  EXPECT_TRUE(contains(log, "Executing step 'Only' with thread allocation: CRM=2"));
  // With no other step waiting, the end of the only one has no shares to hand on, so just the
  // initial allocation is logged.
  EXPECT_FALSE(std::any_of(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("Updated"); }));
  EXPECT_EQ(run->step_executions()[0]->progress(), Value(100));
}

}  // namespace
}  // namespace vx::projects
