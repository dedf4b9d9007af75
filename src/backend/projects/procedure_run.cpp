// Running a procedure: validation before the run, the run itself (input
// values, connections entered once, steps in series or group by group) and
// the run of one step. Table walks for the setup of REST connections.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <thread>

#include "backend/adaptors/connection.hpp"
#include "backend/concurrency/async_task.hpp"
#include "backend/core/helpers.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/table.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/logging/secret_masking.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/expression.hpp"
#include "backend/projects/procedure.hpp"
#include "backend/projects/table_correlation/table_correlation.hpp"
#include "backend/projects/step_group.hpp"
#include "backend/projects/stop_cause.hpp"

namespace vx::projects {

namespace {


std::string error_text(const std::exception_ptr& error) { return detail::error_message(error); }

// The readable trace written before an error line: the error's kind and
// message (C++ errors carry no call stack).
std::string error_trace(const std::exception_ptr& error) {
  return "Traceback (most recent call last):\n" + detail::error_trace(error);
}

// The run at the top of `execution`'s tree.
const Execution& top_of(const Execution& execution) {
  const Execution* e = &execution;
  while (e->parent() != nullptr) e = e->parent();
  return *e;
}

// A text field of a step's stored form; "" when absent or not a text.
std::string stored_text(const Value& stored, std::string_view key) {
  if (!stored.is_map()) return "";
  const Value* v = stored.as_map().find(key);
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

// Exits the entered connections, last first. On the normal end
// (`failure` null) the first failing exit raises after the others have run;
// when the scope is left by an error each exit is told of it and an exit
// that fails then is dropped, so the first error is the one that is seen.
void exit_connections(std::vector<ConnectionPtr>& entered, const std::exception_ptr& failure) {
  std::exception_ptr first;
  while (!entered.empty()) {
    ConnectionPtr c = std::move(entered.back());
    entered.pop_back();
    try {
      c->exit(failure);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (!failure && first) std::rethrow_exception(first);
}

// Why a connection failed its test: the fixed sentence, then what the
// connection itself found (the driver's refusal, the endpoint's answer and
// status), so a run stopped by it says why. The connection masks its own
// errors; its secrets are masked here once more by value.
std::string connection_failure(const adaptors::Connection& connection) {
  std::string reason = "Couldn't connect to server '" + connection.name + "'.";
  if (!connection.errors || connection.errors->empty()) return reason;
  return mask_secrets(reason + " " + join(*connection.errors, " "), connection_secrets(connection.connection_details));
}

}  // namespace

// ---- validation ---------------------------------------------------------------------------

bool Procedure::validate(const std::function<void()>& stop_check) {
  logger.info("Validating procedure '" + name + "'.");
  invalid_reasons.clear();
  valid = true;

  const std::vector<ConnectionPtr> to_test = connection_usage(false).items();
  std::vector<char> results(to_test.size(), 0);
  std::vector<std::exception_ptr> errors(to_test.size());
  {
    // Every test on its own thread; all are joined before any result is
    // read, also when one of them raises.
    std::vector<std::thread> threads;
    threads.reserve(to_test.size());
    for (std::size_t i = 0; i < to_test.size(); ++i) {
      threads.emplace_back([&, i] {
        try {
          results[i] = to_test[i]->test_connection(stop_check) ? 1 : 0;
        } catch (...) {
          errors[i] = std::current_exception();
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  for (const auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
  if (stop_check) stop_check();

  for (std::size_t i = 0; i < to_test.size(); ++i) {
    if (results[i] != 0) continue;
    valid = false;
    invalid_reasons.push_back(connection_failure(*to_test[i]));
  }
  for (const auto& step : steps) {
    if (!step->enabled) continue;
    if (!step->validate()) {
      valid = false;
      invalid_reasons.push_back("Invalid step '" + step->identifier + "':\n" + join(step->invalid_reasons, "\n"));
    }
  }
  if (valid) {
    logger.info("Procedure '" + name + "' is valid.");
  } else {
    logger.warning("Procedure '" + name + "' is invalid: " + join(invalid_reasons, "\n"));
  }
  return valid;
}

// ---- the run ------------------------------------------------------------------------------

Value Procedure::execute(Execution& execution, ValueMap* variable_values, bool skip_validation) {
  ValueMap own_values;
  ValueMap& values = variable_values != nullptr ? *variable_values : own_values;
  Logging& log = execution.get_logger();

  if (!skip_validation && !validate(execution.stop_check_fn())) {
    const std::string message = "Execution terminated due to validation error: " + join(invalid_reasons, "\n");
    log.error(message);
    auto lock = execution.lock();
    execution.set_error_message(message);
    execution.set_status(ExecutionStatus::FAILED);
    return Value();
  }
  execution.stop_check();

  {
    auto lock = execution.lock();
    for (const auto& v : *variables) {
      v->reset();
      if (const Value* given = values.find(std::string_view(v->name))) {
        v->set(*given);
        continue;
      }
      if (v->value.is_none() && v->calculation && !v->calculation->empty()) {
        v->set(make_expression(*v->calculation)->evaluate(nullptr, nullptr));
      }
      values.set(Value(v->name), v->value);
    }
  }

  std::vector<ConnectionPtr> entered;
  try {
    const ConnectionSet used = connection_usage(false);
    log.debug("Entering context for connections: " + used.to_string());
    for (const auto& c : used) {
      c->enter();
      entered.push_back(c);
    }
    execution.stop_check();
    if (project != nullptr) {
      for (const auto& correlation : project->table_correlations) correlation->initialise_lookups(execution);
    }
    execution.stop_check();

    auto run_variables = std::make_shared<VariableList>(variables->begin(), variables->end());
    for (const auto& v : execution.execution_variables()) run_variables->push_back(v);

    if (execution_settings && execution_settings->step_multithreading) {
      for (const auto& group : independent_step_groups()) {
        group->execute(execution, run_variables, values);
        run_variables = std::make_shared<VariableList>(group->steps.back()->resulting_variables());
      }
    } else {
      log.debug("Executing steps in series.");
      for (const auto& step : steps) {
        if (!step->enabled) continue;
        execute_step(step, execution, run_variables, values);
        run_variables = std::make_shared<VariableList>(step->resulting_variables());
      }
    }
  } catch (...) {
    exit_connections(entered, std::current_exception());
    throw;
  }
  exit_connections(entered, nullptr);

  Value result;
  const VariableList resulting = resulting_variables();
  if (return_variable) {
    auto it = std::find_if(resulting.begin(), resulting.end(),
                           [&](const VariablePtr& v) { return v->id == return_variable->id; });
    if (it != resulting.end()) result = (*it)->value;
  }
  log.debug("Procedure '" + name + "' executed with return value: " + py_str(result));
  {
    auto lock = execution.lock();
    for (const auto& v : resulting) v->reset();
  }
  return result;
}

void Procedure::execute_step(const StepPtr& step, Execution& execution, const VariableListPtr& variables,
                             ValueMap& variable_values, const ConnectionThreads* allocation) {
  ConnectionThreads defaults;
  if (allocation == nullptr) {
    if (step->procedure != nullptr) {
      for (const auto& c : step->procedure->connections()) defaults.set(c, c->max_threads);
    }
    allocation = &defaults;
  }
  Logging& log = execution.get_logger();
  try {
    const StepExecutionPtr record = step->step_execution(execution);
    // No step starts after a cancel, also one sent since the poller last
    // looked (a step before this one may have ended within that second).
    execution.ask_for_stop_request();
    if (execution.stop_flag()) {
      log.info("Execution stopped - skipping step '" + step->identifier + "'.");
      record->set_skipped(true);
      return;
    }
    ValueMap condition_values;
    {
      auto lock = execution.lock();
      step->input_variables = variables;
      step->set_input_variable_values(variable_values);
      condition_values = variable_values;
    }
    if (!step->condition.expression_string.empty() &&
        !make_expression(step->condition.expression_string)->evaluate(nullptr, &condition_values).truthy()) {
      auto lock = execution.lock();
      record->set_progress(std::int64_t{0});
      record->set_progress_message("Step skipped due to condition not met");
      record->set_skipped(true);
      log.info("Step '" + step->identifier + "' condition not met. Skipping execution.");
      return;
    }
    record->set_start_time(model::utc_now());
    const ValueMap updates = step->execute(execution, allocation);
    record->set_end_time(model::utc_now());

    char seconds[64];
    std::snprintf(seconds, sizeof seconds, "%.3f", record->duration_seconds().value_or(0.0));
    log.info("Step '" + step->identifier + "' executed in " + seconds + " seconds.");

    auto lock = execution.lock();
    for (const auto& [name, value] : updates) variable_values.set(name, value);
    const auto step_error = record->error_message();
    const bool failed = step_error && !step_error->empty();
    if (!execution.stop_flag()) {
      if (!failed) {
        record->set_progress(std::int64_t{100});
      } else {
        log.info("Stopping execution due to error in step '" + step->identifier + "'.");
        execution.set_stop_flag();
        execution.set_status(ExecutionStatus::FAILED);
        // The run's record says which step failed it, and why. A step that
        // gave the run an error of its own (a called procedure's) keeps it,
        // and a run called by another step leaves its caller to tell.
        const auto own = execution.error_message();
        if (execution.parent() == nullptr && (!own || own->empty())) {
          execution.set_error_message("Execution stopped due to error in step '" + step->identifier + "': " +
                                      *step_error);
        }
      }
    }
  } catch (const ExecutionCancelled&) {
    // A stop (the user's, or the application's as it closes) reaching
    // into a running step: the run is being
    // cancelled, not failed by this step. A stop that follows another
    // step's failure leaves that step's message and status in place.
    if (top_of(execution).status() == ExecutionStatus::CANCELLING) log.info(execution_cancelled_text());
    execution.set_stop_flag();
  } catch (const std::exception&) {
    const std::exception_ptr error = std::current_exception();
    const std::string message =
        "Execution terminated due to uncaught error in step '" + step->identifier + "': " + error_text(error);
    log.info(error_trace(error));
    log.error(message);
    auto lock = execution.lock();
    execution.set_error_message(message);
    execution.set_status(ExecutionStatus::FAILED);
    execution.set_stop_flag();
  }
}

// ---- table walks -----------------------------------------------------------------------------

namespace {

enum class TableSide { Source, Target };

std::vector<std::shared_ptr<Table>> walk_tables(const Procedure& procedure, const adaptors::Connection& connection,
                                                ProcedureIdSet* visited, TableSide side) {
  ProcedureIdSet own;
  if (visited == nullptr) visited = &own;
  const char* walk = side == TableSide::Source ? "source_tables" : "target_tables";
  if (visited->contains(procedure.id)) {
    logger.debug(std::string("Cycle detected in ") + walk + ": procedure '" + procedure.name +
                 "' already visited, skipping.");
    return {};
  }
  visited->insert(procedure.id);

  std::vector<std::string> names;
  auto add = [&](const std::string& table_name) {
    if (!table_name.empty() && std::find(names.begin(), names.end(), table_name) == names.end()) {
      names.push_back(table_name);
    }
  };
  // Whether the connection id a step stores names `connection`.
  auto on_connection = [&](const Step& step, const std::string& connection_id) {
    // The project's own connections first, then every loaded one, as the
    // steps themselves find them.
    ConnectionPtr c = procedure.get_connection(connection_id, procedure.connections());
    if (!c) c = procedure.get_connection(connection_id, loaded_connections());
    if (!c) {
      throw ValueError("Step '" + step.identifier + "' of procedure '" + procedure.name +
                       "' uses a connection that does not exist: '" + connection_id + "'.");
    }
    return c->id == connection.id;
  };
  for (const auto& step : procedure.steps) {
    if (!step->enabled) continue;
    const std::string_view kind = step->type_name();
    // Read from the stored form, so any kind's fields are seen the same way.
    const Value stored = step->to_value();
    if (side == TableSide::Source && kind == "Extract Records") {
      if (on_connection(*step, stored_text(stored, "connection_id"))) add(stored_text(stored, "table_name"));
    } else if (kind == "Migrate Records") {
      const char* id_key = side == TableSide::Source ? "source_connection_id" : "target_connection_id";
      const char* table_key = side == TableSide::Source ? "source_table_name" : "target_table_name";
      if (on_connection(*step, stored_text(stored, id_key))) add(stored_text(stored, table_key));
    } else if (runs_child_procedure(*step)) {
      const std::string target_id = stored_text(stored, "target_procedure_id");
      const ProcedurePtr target =
          target_id.empty() || procedure.project == nullptr ? nullptr : procedure.project->get_procedure(target_id);
      if (target) {
        for (const auto& t : walk_tables(*target, connection, visited, side)) add(t->name);
      }
    }
  }

  std::vector<std::shared_ptr<Table>> out;
  const auto tables = connection.tables();
  if (!tables) return out;
  for (const auto& table_name : names) {
    for (const auto& [held_name, table] : *tables) {
      if (held_name == table_name) {
        out.push_back(table);
        break;
      }
    }
  }
  return out;
}

}  // namespace

std::vector<std::shared_ptr<Table>> Procedure::source_tables(const adaptors::Connection& connection,
                                                             ProcedureIdSet* visited) const {
  return walk_tables(*this, connection, visited, TableSide::Source);
}

std::vector<std::shared_ptr<Table>> Procedure::target_tables(const adaptors::Connection& connection,
                                                             ProcedureIdSet* visited) const {
  return walk_tables(*this, connection, visited, TableSide::Target);
}

}  // namespace vx::projects
