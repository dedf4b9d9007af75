/*
 * Runs a polling wait: each attempt asks the step's check for data, lays it over the input values
 * and evaluates the until formula on the result. execute repeats stop test, fetch, evaluation,
 * time-limit test and pause, then assigns the outputs. The check reaches connections through the
 * step, so the two must be bound first, which the constructor and the schema's validator both do.
 * validate reports settings that are missing or not positive, while execute clamps an interval
 * that is too short or a limit that is too long.
 */
#include "backend/projects/steps/wait_for_condition/step.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <utility>

#include "backend/adaptors/connection.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/helpers.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/utf8.hpp"
#include "backend/data_model/record_value.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/expression.hpp"
#include "backend/projects/procedure.hpp"
#include "backend/projects/project.hpp"
#include "backend/projects/steps/failure_trace.hpp"
#include "backend/projects/steps/list.hpp"

namespace vx::model {
template <>
struct EnumTraits<projects::OnTimeout> {
  static constexpr EnumEntry<projects::OnTimeout> entries[] = {
      {projects::OnTimeout::Fail, "Fail", "fail"},
      {projects::OnTimeout::Continue, "Continue", "continue"},
  };
  static constexpr bool literal = true;
};
template <>
struct EnumTraits<projects::OnFetchError> {
  static constexpr EnumEntry<projects::OnFetchError> entries[] = {
      {projects::OnFetchError::Retry, "Retry", "retry"},
      {projects::OnFetchError::Fail, "Fail", "fail"},
  };
  static constexpr bool literal = true;
};
}  // namespace vx::model

namespace vx::projects {

namespace {

// What an output variable's calculation may name, in sorted order.
constexpr std::array<std::string_view, 4> kOutputCalculations = {"attempts", "context", "elapsed", "result"};

// Matches exactly, case included: "elapsed" passes, "Elapsed" and the empty text do not. validate
// and execute share this test, so a name reported by the one is left unassigned by the other.
bool is_output_calculation(std::string_view calculation) {
  return std::find(kOutputCalculations.begin(), kOutputCalculations.end(), calculation) != kOutputCalculations.end();
}

// Seconds as the messages show them: format(x, '.0f') and format(x, '.1f').
std::string whole(double seconds) { return py_format_fixed(Value(seconds), 0); }
std::string tenths(double seconds) { return py_format_fixed(Value(seconds), 1); }

// Formulas work on plain data: a record reaches them as its data mapping.
Value formula_view(const Value& v) {
  // Only lists are searched, to any depth. Maps come back unchanged and a record's field values
  // are taken as they are, so a record nested inside either stays a record.
  if (RecordPtr r = value_record(v)) {
    Value m = Value::map();
    m.as_map() = r->data().to_map();
    return m;
  }
  if (v.is_list()) {
    std::vector<Value> items;
    items.reserve(v.as_list().items.size());
    for (const auto& item : v.as_list().items) items.push_back(formula_view(item));
    return Value::list(std::move(items), v.as_list().kind);
  }
  return v;
}

// The steady clock ignores changes to the system's time, so an adjusted clock can neither shorten
// nor prolong a wait.
class SteadyWaitClock final : public WaitClock {
 public:
  double now() override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  // Whether a stop ended the wait is dropped here; execute finds out with stop_check straight
  // after.
  void pause(const Execution& execution, double seconds) override {
    (void)execution.wait_for_stop(std::chrono::duration<double>(seconds));
  }
};

}  // namespace

std::shared_ptr<WaitClock> steady_wait_clock() {
  static const auto clock = std::make_shared<SteadyWaitClock>();
  return clock;
}

WaitForCondition::WaitForCondition() { model_post_init(); }

std::string_view WaitForCondition::type_description() const { return find_step_class(TYPE_NAME)->type_description; }

const model::SchemaBase& WaitForCondition::model_schema() {
  using W = WaitForCondition;
  // Built on the first call and shared from then on. to_value writes through the same definition;
  // clock is not listed and so is not stored.
  static const auto& schema = model::Schema<W>::define("WaitForCondition")
      .constant("type_name", Value(std::string(TYPE_NAME))).describe("The kind of step.")
      .inherit<Step>(Step::base_schema())
      .field("check", &W::check).describe("What is fetched at each attempt: a count of records, records found by a query, an endpoint's answer, or a formula alone.")
      .field("until", &W::until).describe("The condition that ends the wait, worked out on what was fetched and the input variables.")
      .field("poll_interval_seconds", &W::poll_interval_seconds).describe("The seconds between attempts.")
      .field("max_wait_seconds", &W::max_wait_seconds).describe("The time limit, in seconds.")
      .field("on_timeout", &W::on_timeout).describe("Whether reaching the time limit fails the step (`fail`) or lets the procedure go on (`continue`).")
      .field("on_fetch_error", &W::on_fetch_error).describe("Whether a failed fetch counts as an attempt not yet met (`retry`) or fails the step (`fail`).")
      // Binding runs on the step just read, as for one built in code.
      .validate([](const W& read) -> std::optional<std::string> {
        // model_post_init is not const but the validator is handed a const step, hence the cast.
        // Returning nullopt reports no problem; the settings themselves are judged in validate.
        const_cast<W&>(read).model_post_init();
        return std::nullopt;
      });
  return schema;
}

Value WaitForCondition::to_value() const { return model_schema().write(this); }

// The check receives a plain pointer, which does not keep the step alive. A null check is passed
// over here and reported by validate.
void WaitForCondition::model_post_init() {
  if (check) check->set_step(this);
}

filter::ConnectionPtr WaitForCondition::get_connection(const std::optional<std::string>& wanted) const {
  if (!wanted || wanted->empty() || procedure == nullptr || project() == nullptr) return nullptr;
  return procedure->get_connection(*wanted, loaded_connections());
}

// Gathers all the reasons instead of stopping at the first, and clears earlier findings so that
// repeated calls do not pile them up.
bool WaitForCondition::validate() {
  invalid_reasons.clear();
  if (!check) {
    invalid_reasons.emplace_back("No check configured.");
  } else {
    for (auto& reason : check->invalid_reasons()) invalid_reasons.push_back(std::move(reason));
  }
  if (py_strip(until.expression_string).empty()) invalid_reasons.emplace_back("No 'until' condition expression set.");
  if (poll_interval_seconds <= 0) invalid_reasons.emplace_back("Poll interval must be greater than zero.");
  if (max_wait_seconds <= 0) invalid_reasons.emplace_back("Max wait seconds must be greater than zero.");
  for (const auto& variable : output_variables) {
    const std::string calculation = variable->calculation.value_or("");
    // A variable without a calculation is acceptable; execute leaves its value alone.
    if (calculation.empty() || is_output_calculation(calculation)) continue;
    invalid_reasons.push_back("Unknown output calculation '" + calculation +
                              "'. Expected one of ['attempts', 'context', 'elapsed', 'result'].");
  }
  valid = invalid_reasons.empty();
  return valid;
}

VariableSet WaitForCondition::uses_variables() const {
  VariableSet used;
  if (check) used.merge(check->uses_variables());
  // An empty formula names nothing; no formula engine is needed for it.
  if (!until.expression_string.empty()) {
    // The formula is offered the input variables only, not the names the check's fetch will add at
    // run time.
    used.merge(make_expression(until.expression_string)->uses_variables(*input_variables));
  }
  return used;
}

ConnectionSet WaitForCondition::connection_usage(bool heavy_only, ProcedureIdSet* /*visited*/) const {
  ConnectionSet used;
  if (heavy_only || !check) return used;
  if (auto c = check->connection()) used.insert(c);
  return used;
}

ValueMap WaitForCondition::execute(Execution& execution, const ConnectionThreads* allocation) {
  (void)Step::execute(execution, allocation);
  const StepExecutionPtr record = step_execution(execution);
  ValueMap variable_updates;
  // Keeps the wait within its bounds whatever was stored: an interval of 0.2 polls every second,
  // and a limit of 7200 becomes 3600. The messages below show these values, not the stored ones.
  const double poll_interval = std::max(poll_interval_seconds, MIN_POLL_INTERVAL_SECONDS);
  const double max_wait = std::min(max_wait_seconds, MAX_WAIT_SECONDS_CEILING);
  // A missing check gets a stand-by label here; the throw inside the try below lets it be logged
  // and recorded like other failures.
  const std::string action = check ? std::string(check->action_label()) : std::string("Running check");
  const std::shared_ptr<WaitClock> time = clock ? clock : steady_wait_clock();
  const double start = time->now();
  std::int64_t attempt = 0;
  ValueMap last_context;
  Logging& log = execution.get_logger();

  try {
    record->set_progress(std::int64_t{5});
    record->set_progress_message("");
    const std::string announcement =
        "Waiting for condition. Polling every " + whole(poll_interval) + "s, up to " + whole(max_wait) + "s.";
    record->set_activity_message(announcement);
    log.info(announcement);
    if (!check) throw RuntimeError("No check configured.");
    // Built once and evaluated on each attempt; a formula that cannot be built fails the step
    // before the first fetch.
    const auto condition = make_expression(until.expression_string);

    bool result = false;
    while (true) {
      execution.stop_check();
      const double elapsed = time->now() - start;
      ++attempt;
      const std::string attempt_text = std::to_string(attempt);
      // Maps elapsed time onto 5 to 99, leaving 100 for the finished step: with a limit of 300,
      // 150 seconds give 5 + 94 * 0.5 = 52. The cap is needed because an attempt can start after
      // the limit: 310 seconds would give 102.
      record->set_progress(std::min(99.0, 5.0 + 94.0 * elapsed / max_wait));
      record->set_activity_message(action + " (attempt " + attempt_text + ", " + whole(elapsed) + "s elapsed of " +
                                   whole(max_wait) + "s)...");

      bool fetched = false;
      try {
        last_context = check->fetch(execution, allocation);
        fetched = true;
      } catch (const std::exception& e) {
        if (on_fetch_error == OnFetchError::Fail) throw;
        log.warning("Attempt " + attempt_text + " failed: " + e.what() + ". Retrying in " + whole(poll_interval) +
                    "s.");
        // Replaces the previous attempt's data, so after a time-out the "context" output holds the
        // last error text, not an older successful fetch.
        last_context = ValueMap{{Value("error"), Value(std::string(e.what()))}};
      }

      bool met = false;
      // A failed fetch does not reach the formula, so a condition that happens to be true without
      // data cannot end the wait.
      if (fetched) {
        // Read afresh on every attempt: the value the wait is for may be set
        // meanwhile by a step running beside this one.
        ValueMap expression_variables = input_values(execution);
        // Fetched values win over an input variable of the same name.
        for (const auto& [key, value] : last_context) expression_variables.set(key, formula_view(value));
        Value outcome;
        try {
          outcome = condition->evaluate(nullptr, &expression_variables);
        } catch (const ExecutionCancelled&) {
          // A stop must keep its type; wrapped by the handler below it would look like a faulty
          // formula.
          throw;
        } catch (const std::exception& e) {
          // A formula error ends the step whatever on_fetch_error says; retrying applies to
          // fetches alone.
          throw Error("Error evaluating 'until' expression '" + until.expression_string + "': " + e.what());
        }
        met = outcome.truthy();
      }

      if (met) {
        result = true;
        // elapsed was read before the fetch: a first attempt that takes 3 seconds reports "after
        // 0.0s", whereas the "elapsed" output, read later, is about 3.
        const std::string message = "Condition met on attempt " + attempt_text + " after " + tenths(elapsed) + "s.";
        record->set_progress_message(message);
        log.info(message);
        break;
      }
      log.debug("Attempt " + attempt_text + ": condition not yet met (" + tenths(elapsed) + "s elapsed).");

      // The time is read again so that the fetch counts towards the limit. Testing after the
      // attempt lets a condition met late still succeed. The pause is not cut to the time left:
      // with an interval of 5, a limit of 12 and instant fetches, attempts start at 0, 5, 10 and
      // 15, and the fourth times out.
      const double elapsed_after_check = time->now() - start;
      if (elapsed_after_check >= max_wait) {
        const std::string message = "Timed out waiting for condition after " + attempt_text + " attempts (" +
                                    tenths(elapsed_after_check) + "s).";
        if (on_timeout == OnTimeout::Fail) throw TimeoutError(message);
        log.warning(message + " Continuing as configured.");
        record->set_progress_message(message);
        break;
      }

      record->set_activity_message("Waiting " + whole(poll_interval) + "s before next attempt...");
      // Ends early on a stop request; the check below then raises.
      time->pause(execution, poll_interval);
      execution.stop_check();
    }

    const double final_elapsed = time->now() - start;
    Value context = Value::map();
    // The values as they were fetched, records included; only the formula saw them as plain maps.
    context.as_map() = last_context;
    const ValueMap output_lookup = {
        {Value("result"), Value(result)},
        {Value("attempts"), Value(attempt)},
        {Value("elapsed"), Value(final_elapsed)},
        {Value("context"), context},
    };
    for (const auto& variable : output_variables) {
      if (!variable->calculation || !is_output_calculation(*variable->calculation)) continue;
      Value stored;
      {
        // Steps of a group run beside this one and read variable values.
        const ExecutionLock lock = execution.lock();
        // The lookup cannot miss, because its keys are the names is_output_calculation accepts; a
        // name added there needs an entry above. The value is then read back from the variable, so
        // the log and the returned updates show what it holds.
        variable->set(*output_lookup.find(*variable->calculation));
        stored = variable->value;
      }
      variable_updates.set(Value(variable->name), stored);
      log.info("Assigned variable '" + variable->name + "' the value '" + utf8::shortened(py_str(stored), 100) +
               "'.");
    }
    record->set_progress(std::int64_t{100});
    return variable_updates;
  } catch (const TimeoutError& e) {
    // This handler must stand before the general one, which would put its prefix on the time-out
    // message.
    log.error(e.what());
    record->set_error_message(std::string(e.what()));
    throw;
  } catch (const std::exception& e) {
    // The prefix goes into the log and the record only; the bare throw passes on the original
    // exception with its type and text.
    log.info(failure_trace(e));
    const std::string message = std::string("Error in Wait For Condition step: ") + e.what();
    log.error(message);
    record->set_error_message(message);
    throw;
  }
}

}  // namespace vx::projects
