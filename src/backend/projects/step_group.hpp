#pragma once
// A group of adjacent independent steps of one procedure that may run at
// the same time, and the sharing of each connection's thread budget
// (`max_threads`) among them: steps on scarce connections are considered
// first, a step starts only once it holds a share of every connection it
// uses heavily, and no connection is handed out beyond its budget.
//
// Running a group: each step task runs on a thread of its own, at most
// `max_parallel_steps` at once and taken in `ordered_steps` order; a task
// waits until the allocation holds an entry for its step (or the run is
// stopping), runs the step with that entry, then gives its share back so
// that waiting steps can move in. The run's lock guards the allocation and
// the steps not yet started.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/projects/steps/step.hpp"

namespace vx::projects {

class Execution;
class Procedure;

// Whether a step runs another procedure of the project (Call Procedure,
// Iterate): such a step always forms a group of its own.
[[nodiscard]] bool runs_child_procedure(const Step& step);

// Step -> threads per connection, in the order of admission. Steps are
// keys by equality (kind and id).
class ThreadAllocation {
 public:
  [[nodiscard]] const ConnectionThreads* find(const Step& step) const;
  // Adds the step's entry, or replaces it in its place.
  void set(const StepPtr& step, ConnectionThreads threads);
  bool erase(const Step& step);
  [[nodiscard]] std::size_t size() const noexcept { return items_.size(); }
  [[nodiscard]] bool empty() const noexcept { return items_.empty(); }
  [[nodiscard]] auto begin() const noexcept { return items_.begin(); }
  [[nodiscard]] auto end() const noexcept { return items_.end(); }
  // Threads every entry holds together on `c`.
  [[nodiscard]] std::int64_t held(const adaptors::Connection& c) const;

 private:
  std::vector<std::pair<StepPtr, ConnectionThreads>> items_;
};

class StepGroup {
 public:
  // Derives the usage, the connections, their step counts and the order of
  // consideration. A connection whose `max_threads` is below 1 counts as 1
  // (with a warning line in the application log).
  StepGroup(Procedure& procedure, std::vector<StepPtr> steps);

  Procedure* procedure;
  std::vector<StepPtr> steps;  // procedure order
  std::int64_t max_parallel_steps = 10;
  // Step -> the connections it uses heavily, in `steps` order.
  std::vector<std::pair<StepPtr, ConnectionSet>> connection_usage;
  ConnectionSet connections;
  std::vector<std::pair<ConnectionPtr, std::int64_t>> connection_step_count;
  std::vector<StepPtr> ordered_steps;
  ThreadAllocation allocation;

  // Highest score first (10 / max_threads per heavily used connection,
  // added in `connections` order); ties keep procedure order.
  [[nodiscard]] std::vector<StepPtr> calculate_step_order() const;
  // The first steps to start with their threads; not stored.
  [[nodiscard]] ThreadAllocation initial_thread_allocation() const;
  // Admits further steps of `remaining_steps` (the steps not started, in
  // `ordered_steps` order) where the budgets allow, into `allocation`,
  // and returns it.
  ThreadAllocation& update_thread_allocation(const std::vector<StepPtr>& remaining_steps);

  // Runs every step of the group through Procedure::execute_step with
  // `variables` and the shared `variable_values`, and returns once every
  // step task has ended. A failing or stopped step makes the others skip;
  // an error that ends a step task itself is raised once all tasks have
  // ended (none goes on using the run's connections).
  void execute(Execution& execution, const VariableListPtr& variables, ValueMap& variable_values);
  // Waits until `allocation` holds an entry for `step` or the run's stop
  // flag is set (looked at again at least every 0.2 s).
  void await_step_in_allocation(const Step& step, Execution& execution);
  // One line per entry: "<identifier>: <step allocation text>".
  [[nodiscard]] std::string format_allocation() const;
  // "<connection name>=<threads>, ..." of the step's entry; "" without one.
  [[nodiscard]] std::string format_step_allocation(const Step& step) const;

  // m whole numbers adding up to n, the remainder going to the first ones:
  // 7 over 3 gives 3, 2, 2.
  [[nodiscard]] static std::vector<std::int64_t> divide_equally(std::int64_t n, std::int64_t m);

  // The budget of a connection: its `max_threads`, at least 1.
  [[nodiscard]] static std::int64_t budget(const adaptors::Connection& c);
  [[nodiscard]] const ConnectionSet& usage_of(const Step& step) const;

 private:
  void run_step_task(const StepPtr& step, Execution& execution, const VariableListPtr& variables,
                     ValueMap& variable_values, std::vector<StepPtr>& remaining_steps);

  // Woken whenever entries are released or added.
  std::condition_variable_any allocation_changed_;

  // Splits each connection's `budget` among `admitted` (in order), one
  // share of each used connection per step.
  [[nodiscard]] ThreadAllocation divide(const std::vector<StepPtr>& admitted,
                                        const std::vector<std::pair<ConnectionPtr, std::int64_t>>& budgets) const;
  // The steps admitted one by one along `candidates` while every connection
  // has room; stops at the first that does not fit.
  [[nodiscard]] std::vector<StepPtr> admit_in_turn(
      const std::vector<StepPtr>& candidates,
      const std::vector<std::pair<ConnectionPtr, std::int64_t>>& budgets) const;
};

}  // namespace vx::projects
