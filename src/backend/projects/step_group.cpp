#include "backend/projects/step_group.hpp"

#include <algorithm>

#include "backend/adaptors/connection.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/projects/procedure.hpp"

namespace vx::projects {

bool runs_child_procedure(const Step& step) {
  return step.type_name() == "Call Procedure" || step.type_name() == "Iterate";
}

// ---- ThreadAllocation ----------------------------------------------------------

const ConnectionThreads* ThreadAllocation::find(const Step& step) const {
  for (const auto& [s, threads] : items_) {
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

bool ThreadAllocation::erase(const Step& step) {
  auto it = std::find_if(items_.begin(), items_.end(), [&](const auto& e) { return e.first->equals(step); });
  if (it == items_.end()) return false;
  items_.erase(it);
  return true;
}

std::int64_t ThreadAllocation::held(const adaptors::Connection& c) const {
  std::int64_t total = 0;
  for (const auto& [s, threads] : items_) total += threads.get(c).value_or(0);
  return total;
}

// ---- StepGroup ----------------------------------------------------------------------

std::int64_t StepGroup::budget(const adaptors::Connection& c) { return std::max<std::int64_t>(1, c.max_threads); }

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
  ordered_steps = calculate_step_order();
}

const ConnectionSet& StepGroup::usage_of(const Step& step) const {
  for (const auto& [s, used] : connection_usage) {
    if (s->equals(step)) return used;
  }
  static const ConnectionSet none;
  return none;
}

std::vector<StepPtr> StepGroup::calculate_step_order() const {
  if (connections.empty()) return steps;
  std::vector<std::pair<double, StepPtr>> scored;
  scored.reserve(steps.size());
  for (const auto& s : steps) {
    const ConnectionSet& used = usage_of(*s);
    double score = 0.0;
    for (const auto& c : connections) {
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
  if (m <= 0) return out;
  const std::int64_t q = n / m;
  const std::int64_t r = n % m;
  out.reserve(static_cast<std::size_t>(m));
  for (std::int64_t i = 0; i < m; ++i) out.push_back(i < r ? q + 1 : q);
  return out;
}

namespace {

using Budgets = std::vector<std::pair<ConnectionPtr, std::int64_t>>;

std::int64_t budget_of(const Budgets& budgets, const adaptors::Connection& c) {
  for (const auto& [conn, n] : budgets) {
    if (conn->id == c.id) return n;
  }
  return 0;
}

}  // namespace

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
          threads.set(c, sh.values[sh.next++]);
          break;
        }
      }
    }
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
    const bool fits = std::all_of(used.begin(), used.end(), [&](const ConnectionPtr& c) {
      for (const auto& [conn, count] : counts) {
        if (conn->id == c->id) return count + 1 <= budget_of(budgets, *c);
      }
      return false;
    });
    // Head of line: the first step that does not fit stops the walk, so a
    // scarce connection's steps are not overtaken.
    if (!fits) break;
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
  if (all_fit) return divide(ordered_steps, budgets);
  return divide(admit_in_turn(ordered_steps, budgets), budgets);
}

ThreadAllocation& StepGroup::update_thread_allocation(const std::vector<StepPtr>& remaining_steps) {
  Budgets remaining;
  bool all_fit = true;
  for (const auto& c : connections) {
    std::int64_t count = 0;
    for (const auto& s : remaining_steps) count += usage_of(*s).contains(*c) ? 1 : 0;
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
