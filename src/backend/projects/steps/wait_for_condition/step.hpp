#pragma once
// The Wait For Condition step: polls its check on an interval until its
// `until` formula is truthy over the step's input values with the check's
// latest result laid over them, or until its time limit is used up; then
// assigns the outputs that name "result", "attempts", "elapsed" or
// "context".
//
// The wait reads one monotonic clock and pauses by waiting on the run's
// stop signal, both through `WaitClock`, so a stop ends a pause at once and
// tests drive the timing without sleeping.
#include <memory>
#include <string>
#include <string_view>

#include "backend/filter/query.hpp"
#include "backend/projects/steps/step.hpp"
#include "backend/projects/steps/wait_for_condition/checks.hpp"

namespace vx::projects {

// The time source of a wait.
class WaitClock {
 public:
  virtual ~WaitClock() = default;
  // Monotonic seconds from an arbitrary origin.
  [[nodiscard]] virtual double now() = 0;
  // Waits `seconds`, or less when `execution` is asked to stop meanwhile.
  virtual void pause(const Execution& execution, double seconds) = 0;
};

// The steady clock, pausing on the run's stop signal.
[[nodiscard]] std::shared_ptr<WaitClock> steady_wait_clock();

inline constexpr double MIN_POLL_INTERVAL_SECONDS = 1.0;
inline constexpr double MAX_WAIT_SECONDS_CEILING = 3600.0;

enum class OnTimeout { Fail, Continue };         // "fail", "continue"
enum class OnFetchError { Retry, Fail };         // "retry", "fail"

class WaitForCondition final : public Step, public filter::QueryStep {
 public:
  static constexpr std::string_view TYPE_NAME = "Wait For Condition";

  WaitForCondition();

  // --- stored fields, after the base's ---
  CheckPtr check = std::make_shared<ExpressionCheck>();
  StepCondition until;  // the formula text and its findings
  double poll_interval_seconds = 5.0;
  double max_wait_seconds = 300.0;
  OnTimeout on_timeout = OnTimeout::Fail;
  OnFetchError on_fetch_error = OnFetchError::Retry;

  // --- never written ---
  // Where the wait reads the time and pauses; the steady clock when unset.
  std::shared_ptr<WaitClock> clock;

  [[nodiscard]] std::string_view type_name() const override { return TYPE_NAME; }
  [[nodiscard]] std::string_view class_name() const override { return "WaitForCondition"; }
  [[nodiscard]] std::string_view type_description() const override;

  // Binds the check to this step. Runs after every read; call it after
  // replacing `check` in code.
  void model_post_init();

  // The check's reasons first, then the step's own.
  bool validate() override;
  // The check's variables and those the `until` formula names.
  [[nodiscard]] VariableSet uses_variables() const override;
  // Polling is light use: nothing unless `heavy_only` is false, then the
  // check's connection.
  [[nodiscard]] ConnectionSet connection_usage(bool heavy_only = true,
                                               ProcedureIdSet* visited = nullptr) const override;
  // The project's connection for `connection_id` (checks and their queries
  // resolve through the step); nullptr without a procedure or project.
  [[nodiscard]] filter::ConnectionPtr get_connection(const std::optional<std::string>& connection_id) const override;
  [[nodiscard]] Value to_value() const override;

  // Waits and returns the assigned outputs by variable name. Failures are
  // logged and recorded on the step's record, then raised again: a time-out
  // with its own message alone, anything else (a stop included) as "Error
  // in Wait For Condition step: <error>".
  ValueMap execute(Execution& execution, const ConnectionThreads* allocation) override;

  static const model::SchemaBase& model_schema();
};

}  // namespace vx::projects
