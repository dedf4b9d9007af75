/*
 * Splits every connection's thread budget into shares and runs the steps of a group on worker
 * threads as shares become available. The constructor works out which connections each step needs
 * and the order of consideration; execute() then fills the shared allocation and starts the
 * workers. Each worker picks the next step, waits for its entry, runs it without holding the run's
 * lock, and afterwards erases the entry and divides the freed threads among the steps not yet
 * started. The allocation and the list of remaining steps are shared by all workers, so they are
 * read and changed under the run's lock.
 */
#include "backend/projects/step_group.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "backend/adaptors/connection.hpp"
#include "backend/projects/execution.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/projects/procedure.hpp"

namespace vx::projects {

// The comparison is with the exact type name text, so renaming either step type means changing it
// here too.
bool runs_child_procedure(const Step& step) {
  return step.type_name() == "Call Procedure" || step.type_name() == "Iterate";
}

// ---- ThreadAllocation ----------------------------------------------------------

const ConnectionThreads* ThreadAllocation::find(const Step& step) const {
  for (const auto& [s, threads] : items_) {
    // The pointer leads into items_, so a later set() or erase() can make it stale. Copy the entry
    // while the lock is still held, as run_step_task() does.
    if (s->equals(step)) return &threads;
  }
  return nullptr;
}

void ThreadAllocation::set(const StepPtr& step, ConnectionThreads threads) {
  for (auto& [s, existing] : items_) {
    if (s->equals(*step)) {
      existing = std::move(threads);
      return;
    }
  }
  items_.emplace_back(step, std::move(threads));
}

// Erasing a step without an entry does nothing and returns false, so the error path in execute()
// may erase a step that has already given its share back.
bool ThreadAllocation::erase(const Step& step) {
  auto it = std::find_if(items_.begin(), items_.end(), [&](const auto& e) { return e.first->equals(step); });
  if (it == items_.end()) return false;
  items_.erase(it);
  return true;
}

std::int64_t ThreadAllocation::held(const adaptors::Connection& c) const {
  std::int64_t total = 0;
  // An entry that has no threads on this connection adds 0.
  for (const auto& [s, threads] : items_) total += threads.get(c).value_or(0);
  return total;
}

// ---- StepGroup ----------------------------------------------------------------------

std::int64_t StepGroup::budget(const adaptors::Connection& c) { return std::max<std::int64_t>(1, c.max_threads); }

// The steps below build on each other: the usage per step gives the set of connections, and both
// give the step counts that initial_thread_allocation() compares with the budgets.
StepGroup::StepGroup(Procedure& owner, std::vector<StepPtr> group_steps)
    : procedure(&owner), steps(std::move(group_steps)) {
  for (const auto& s : steps) connection_usage.emplace_back(s, s->connection_usage());
  for (const auto& [s, used] : connection_usage) connections.merge(used);
  for (const auto& c : connections) {
    std::int64_t count = 0;
    for (const auto& [s, used] : connection_usage) count += used.contains(*c) ? 1 : 0;
    connection_step_count.emplace_back(c, count);
    // A budget below one thread would let no step start; one thread it is.
    if (c->max_threads < 1) {
      logger.warning("Connection '" + c->name + "' has max_threads " + std::to_string(c->max_threads) +
                     "; 1 thread is used.");
    }
  }
  // Has to come last, since the scores read both connections and connection_usage.
  ordered_steps = calculate_step_order();
}

const ConnectionSet& StepGroup::usage_of(const Step& step) const {
  for (const auto& [s, used] : connection_usage) {
    if (s->equals(step)) return used;
  }
  // The result is a reference, so a step that is not in the group needs an empty set that outlives
  // the call.
  static const ConnectionSet none;
  return none;
}

std::vector<StepPtr> StepGroup::calculate_step_order() const {
  // Without connections each score would be 0 and the stable sort would keep the order anyway.
  if (connections.empty()) return steps;
  std::vector<std::pair<double, StepPtr>> scored;
  scored.reserve(steps.size());
  for (const auto& s : steps) {
    const ConnectionSet& used = usage_of(*s);
    double score = 0.0;
    for (const auto& c : connections) {
      // With budgets of 2 and 8, a step using both scores 5 + 1.25 = 6.25 and goes before one
      // using only the first (5), which goes before one using only the second (1.25).
      if (used.contains(*c)) score += 10.0 / static_cast<double>(budget(*c));
    }
    scored.emplace_back(score, s);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<StepPtr> out;
  out.reserve(scored.size());
  for (auto& [score, s] : scored) out.push_back(std::move(s));
  return out;
}

std::vector<std::int64_t> StepGroup::divide_equally(std::int64_t n, std::int64_t m) {
  std::vector<std::int64_t> out;
  // Guards the division below; no takers means no shares.
  if (m <= 0) return out;
  const std::int64_t q = n / m;
  const std::int64_t r = n % m;
  out.reserve(static_cast<std::size_t>(m));
  // When n is smaller than m the last shares are 0: 2 over 5 gives 1, 1, 0, 0, 0. Admission avoids
  // this by letting no more steps in than there are threads.
  for (std::int64_t i = 0; i < m; ++i) out.push_back(i < r ? q + 1 : q);
  return out;
}

namespace {

using Budgets = std::vector<std::pair<ConnectionPtr, std::int64_t>>;

std::int64_t budget_of(const Budgets& budgets, const adaptors::Connection& c) {
  for (const auto& [conn, n] : budgets) {
    if (conn->id == c.id) return n;
  }
  // A connection without a budget counts as having no room.
  return 0;
}

}  // namespace

// First counts the admitted users of each connection and cuts its budget into that many shares,
// then walks the steps and hands each the next share. A budget of 8 with three users gives 3, 3
// and 2 in admission order.
ThreadAllocation StepGroup::divide(const std::vector<StepPtr>& admitted, const Budgets& budgets) const {
  // One sequence of shares per connection, made only when some admitted
  // step uses the connection, handed out in admission order.
  struct Shares {
    ConnectionPtr connection;
    std::vector<std::int64_t> values;
    std::size_t next = 0;
  };
  std::vector<Shares> shares;
  for (const auto& [c, n] : budgets) {
    std::int64_t users = 0;
    for (const auto& s : admitted) users += usage_of(*s).contains(*c) ? 1 : 0;
    shares.push_back({c, users > 0 ? divide_equally(n, users) : std::vector<std::int64_t>{}, 0});
  }
  ThreadAllocation out;
  for (const auto& s : admitted) {
    ConnectionThreads threads;
    for (const auto& c : usage_of(*s)) {
      for (auto& sh : shares) {
        if (sh.connection->id == c->id) {
          // The index stays in range because values has one share for each admitted step that uses
          // the connection, and each such step takes exactly one.
          threads.set(c, sh.values[sh.next++]);
          break;
        }
      }
    }
    // A step that uses no connection still gets an entry, though an empty one;
    // await_step_in_allocation() waits for the entry, not for threads.
    out.set(s, std::move(threads));
  }
  return out;
}

std::vector<StepPtr> StepGroup::admit_in_turn(const std::vector<StepPtr>& candidates, const Budgets& budgets) const {
  std::vector<std::pair<ConnectionPtr, std::int64_t>> counts;
  for (const auto& [c, n] : budgets) counts.emplace_back(c, 0);
  std::vector<StepPtr> admitted;
  for (const auto& s : candidates) {
    const ConnectionSet& used = usage_of(*s);
    // For a step without connections this is true at once, so it fits whenever the walk reaches
    // it.
    const bool fits = std::all_of(used.begin(), used.end(), [&](const ConnectionPtr& c) {
      for (const auto& [conn, count] : counts) {
        if (conn->id == c->id) return count + 1 <= budget_of(budgets, *c);
      }
      return false;
    });
    // Head of line: the first step that does not fit stops the walk, so a
    // scarce connection's steps are not overtaken.
    if (!fits) break;
    // Counted only after the step fits on all its connections. With a budget of 2 and three steps
    // on that connection, two are admitted and the third ends the walk.
    for (auto& [conn, count] : counts) count += used.contains(*conn) ? 1 : 0;
    admitted.push_back(s);
  }
  return admitted;
}

ThreadAllocation StepGroup::initial_thread_allocation() const {
  Budgets budgets;
  bool all_fit = true;
  for (const auto& [c, count] : connection_step_count) {
    budgets.emplace_back(c, budget(*c));
    all_fit = all_fit && count <= budget(*c);
  }
  // If no connection has more steps than threads, the whole group is admitted and the budgets are
  // split among all of it. Otherwise only the leading steps that fit share them.
  if (all_fit) return divide(ordered_steps, budgets);
  return divide(admit_in_turn(ordered_steps, budgets), budgets);
}

// The caller must hold the run's lock, and the finished step's entry must already be erased, or
// its threads still count as held.
ThreadAllocation& StepGroup::update_thread_allocation(const std::vector<StepPtr>& remaining_steps) {
  Budgets remaining;
  bool all_fit = true;
  for (const auto& c : connections) {
    std::int64_t count = 0;
    for (const auto& s : remaining_steps) count += usage_of(*s).contains(*c) ? 1 : 0;
    // With a budget of 8 and entries holding 3 and 2, 3 threads are free for further steps.
    // Entries of running steps are not resized.
    const std::int64_t free = budget(*c) - allocation.held(*c);
    remaining.emplace_back(c, free);
    all_fit = all_fit && count <= free;
  }
  const std::vector<StepPtr> admitted = all_fit ? remaining_steps : admit_in_turn(remaining_steps, remaining);
  if (admitted.empty()) return allocation;
  for (const auto& [s, threads] : divide(admitted, remaining)) allocation.set(s, threads);
  return allocation;
}

}  // namespace vx::projects

// ---- running a group ----------------------------------------------------------------------

namespace vx::projects {

// Reads the shared allocation, so callers hold the run's lock.
std::string StepGroup::format_step_allocation(const Step& step) const {
  const ConnectionThreads* entry = allocation.find(step);
  if (entry == nullptr) return "";
  std::string out;
  for (const auto& [c, threads] : *entry) {
    if (!out.empty()) out += ", ";
    out += c->name + "=" + std::to_string(threads);
  }
  return out;
}

std::string StepGroup::format_allocation() const {
  std::string out;
  for (const auto& [s, threads] : allocation) {
    if (!out.empty()) out += '\n';
    out += s->identifier + ": " + format_step_allocation(*s);
  }
  return out;
}

void StepGroup::await_step_in_allocation(const Step& step, Execution& execution) {
  auto lock = execution.lock();
  // The stop flag is set without the lock (by the poller or a failing
  // step): the wait looks at it again at least every 0.2 seconds.
  while (allocation.find(step) == nullptr && !execution.stop_flag()) {
    // The wait releases the lock, so a finishing step can change the allocation meanwhile. A
    // wake-up may concern another step, hence the loop.
    allocation_changed_.wait_for(lock, std::chrono::milliseconds(200));
  }
}

void StepGroup::run_step_task(const StepPtr& step, Execution& execution, const VariableListPtr& variables,
                              ValueMap& variable_values, std::vector<StepPtr>& remaining_steps) {
  Logging& log = execution.get_logger();
  await_step_in_allocation(*step, execution);
  ConnectionThreads entry;
  std::string entry_text;
  {
    auto lock = execution.lock();
    // A step let through by a stop has no entry: it runs (and skips
    // itself) with an empty one.
    if (const ConnectionThreads* found = allocation.find(*step)) entry = *found;
    entry_text = format_step_allocation(*step);
    // Done before the step runs, so a later update_thread_allocation() does not give a started
    // step a new share.
    std::erase_if(remaining_steps, [&](const StepPtr& s) { return s->equals(*step); });
  }
  log.debug("Executing step '" + step->identifier + "' with thread allocation: " + entry_text);

  // Runs outside the lock and with the copied entry, so other steps can start, finish and change
  // the allocation at the same time.
  Procedure::execute_step(step, execution, variables, variable_values, &entry);

  std::optional<std::string> updated;
  {
    auto lock = execution.lock();
    // The order matters: the share is released first, so the update below can hand it to waiting
    // steps.
    allocation.erase(*step);
    if (!remaining_steps.empty()) {
      update_thread_allocation(remaining_steps);
      // The text is built under the lock but logged after its release.
      updated = format_allocation();
    }
  }
  // Several steps may have been admitted at once, and each worker waits for its own, so all are
  // woken.
  allocation_changed_.notify_all();
  if (updated) log.debug("Updated thread allocation for step group:\n" + *updated);
}

void StepGroup::execute(Execution& execution, const VariableListPtr& variables, ValueMap& variable_values) {
  Logging& log = execution.get_logger();
  std::string names;
  for (const auto& s : ordered_steps) names += (names.empty() ? "" : ", ") + s->identifier;
  log.info("Executing step group: " + names);

  std::vector<StepPtr> remaining_steps;
  std::string initial;
  {
    auto lock = execution.lock();
    allocation = initial_thread_allocation();
    initial = format_allocation();
    remaining_steps = ordered_steps;
  }
  log.debug("Initial thread allocation for step group:\n" + initial);

  // Each worker holds one of the `max_parallel_steps` tokens: it takes the
  // next step in `ordered_steps` order, runs its task, and only then takes
  // another, so later steps get tokens first come, first served.
  std::atomic<std::size_t> next{0};
  std::mutex error_mutex;
  std::exception_ptr first_error;
  auto worker = [&] {
    // next++ returns the old value atomically, so no two workers get the same step. An index past
    // the end finishes the worker.
    for (std::size_t i = next++; i < ordered_steps.size(); i = next++) {
      try {
        run_step_task(ordered_steps[i], execution, variables, variable_values, remaining_steps);
      } catch (...) {
        {
          std::lock_guard guard(error_mutex);
          // Later errors are dropped; an exception must not leave a thread function, or the
          // program would terminate.
          if (!first_error) first_error = std::current_exception();
        }
        // The other tasks drain: waiting steps are let through and skip.
        execution.set_stop_flag();
        {
          auto lock = execution.lock();
          allocation.erase(*ordered_steps[i]);
        }
        allocation_changed_.notify_all();
      }
    }
  };
  const auto parallel = static_cast<std::size_t>(std::max<std::int64_t>(1, max_parallel_steps));
  // With 10 allowed and 3 steps, 3 threads are started. A limit below 1 counts as 1.
  const std::size_t workers = std::min(parallel, ordered_steps.size());
  if (workers <= 1) {
    // A group of one step (always so for steps that run another procedure)
    // runs on the caller's thread and its stack.
    worker();
  } else {
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) threads.emplace_back(worker);
    // The workers use locals of this function by reference, so all must end before it returns or
    // throws; after that first_error can be read without its mutex.
    for (auto& t : threads) t.join();
  }
  if (first_error) std::rethrow_exception(first_error);
}

}  // namespace vx::projects
