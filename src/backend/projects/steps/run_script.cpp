/*
 * Runs a user's Python script as one step of an execution and carries its outputs back into the
 * step's output variables. validate and uses_variables work on the stored text alone, while
 * execute hands the script to a child process and waits for it. Streams, log and artifact files
 * are recorded before success is judged, and variables change only after a successful script.
 * Failures are reported through the record's error message and an empty map, not by an exception
 * from the child run.
 */
#include "backend/projects/steps/run_script.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "backend/core/errors.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/logging/stack_trace.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/steps/list.hpp"
#include "backend/projects/steps/script_runner.hpp"

namespace vx::projects {
namespace fs = std::filesystem;

namespace {

// True for an empty text as well, since all_of holds over an empty range. The unsigned char
// parameter keeps bytes above 127 from reaching isspace as negative numbers, which is undefined.
bool blank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

std::optional<std::string> none_if_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::string_view RunScript::type_description() const {
  return find_step_class(TYPE_NAME)->type_description;
}

const model::SchemaBase& RunScript::model_schema() {
  static const auto& schema = model::Schema<RunScript>::define("RunScript")
      .constant("type_name", Value(std::string(TYPE_NAME))).describe("The kind of step.")
      .inherit<Step>(Step::base_schema())
      .field("script", &RunScript::script).describe("The Python script to run; `vx.set_output` gives the step's output variables their values.").check(model::max_length(MAX_SCRIPT_CHARACTERS))
      .field("timeout_seconds", &RunScript::timeout_seconds).describe("The time limit of the script, in seconds.")
          .check(model::ge(static_cast<double>(MIN_TIMEOUT_SECONDS)))
          .check(model::le(static_cast<double>(MAX_TIMEOUT_SECONDS)));
  return schema;
}

Value RunScript::to_value() const { return model_schema().write(this); }

// Replaces the reasons and the flag of an earlier call as a whole. Names "a", "a", "a" give two
// duplicate reasons, one per repeat; two empty names give the non-empty reason twice and no
// duplicate reason, because that test comes first.
bool RunScript::validate() {
  std::vector<std::string> reasons;
  if (blank(script)) reasons.emplace_back("Script is empty.");
  std::set<std::string> seen;
  for (const auto& output : output_variables) {
    const std::string& name = output->name;
    if (name.empty()) {
      reasons.emplace_back("Output variable names must be non-empty.");
    } else if (seen.count(name) != 0) {
      reasons.push_back("Duplicate output variable name: '" + name + "'.");
    }
    seen.insert(name);
  }
  invalid_reasons = std::move(reasons);
  valid = invalid_reasons.empty();
  return valid;
}

// A name the script reads without a matching input variable adds nothing here.
VariableSet RunScript::uses_variables() const {
  VariableSet used;
  const std::set<std::string> names = steps::scan_input_references(script);
  if (names.empty()) return used;
  for (const auto& variable : *input_variables) {
    if (names.count(variable->name) != 0) used.insert(variable);
  }
  return used;
}

ValueMap RunScript::execute(Execution& execution, const ConnectionThreads* allocation) {
  (void)Step::execute(execution, allocation);
  const StepExecutionPtr record = step_execution(execution);
  Logging& log = execution.get_logger();

  const fs::path artifact_dir = execution.artifact_dir_for_step(id);
  const fs::path shared_dir = execution.shared_artifact_dir();
  record->set_activity_message("Running script...");
  record->set_progress(std::int64_t{10});

  steps::ScriptRunResult result;
  try {
    steps::ScriptRunArgs args;
    args.script = script;
    args.inputs = Value(std::make_shared<ValueMap>(input_values(execution)));
    for (const auto& variable : output_variables) args.declared_outputs.push_back(variable->name);
    args.artifact_dir = artifact_dir;
    args.shared_artifact_dir = shared_dir;
    // Values within the schema's bounds, 1 to 3600, fit an int.
    args.timeout_seconds = static_cast<int>(timeout_seconds);
    args.step_id = id;
    args.step_identifier = identifier;
    result = steps::run_script_subprocess(args, execution.stop_check_fn());
  } catch (const std::exception& e) {
    // The stop request lands here too: the run is ending cancelled, and the
    // record says why the script did not finish.
    log.info(stack_trace());
    const std::string message = std::string("Failed to run script: ") + e.what();
    record->set_error_message(message);
    log.error(message);
    return {};
  }

  // Recorded whatever the outcome, so files written before a failure still
  // reach the execution viewer.
  record->set_script_output(none_if_empty(result.stdout_text), none_if_empty(result.stderr_text),
                            none_if_empty(result.log));
  record->set_artifact_files(steps::artifact_files_in(artifact_dir, result.artifact_paths, &log));
  steps::merge_shared_artifacts(execution, shared_dir, result.shared_artifact_paths);

  if (!result.ok) {
    // A missing text and an empty one both take the default, so the optional is dereferenced only
    // when it holds something. With neither set, the record reads "Error: Script failed.".
    const std::string type = result.error_type.value_or("").empty() ? "Error" : *result.error_type;
    const std::string text = result.error_message.value_or("").empty() ? "Script failed." : *result.error_message;
    record->set_error_message(type + ": " + text);
    if (result.traceback && !result.traceback->empty()) log.info(*result.traceback);
    log.error(type + ": " + text);
    // Leaves before the outputs are looked at: values a failed script had already set stay in the
    // result and reach no variable.
    return {};
  }

  // The control file is kept after a failure for a look at what ran.
  std::error_code ignored;
  fs::remove(artifact_dir / "control.json", ignored);

  ValueMap updates;
  const ValueMap empty;
  // The runner leaves outputs unset when the script gave none, so a successful result need not
  // hold a map. The named empty map outlives the reference bound to it.
  const ValueMap& outputs = result.outputs.is_map() ? result.outputs.as_map() : empty;
  // Steps of a group run beside this one and read variable values.
  const ExecutionLock lock = execution.lock();
  // Driven by the declared variables, not by the outputs. With variables a and b and outputs {a:
  // 1, x: 2}, a becomes 1, b keeps its value, x is dropped and the returned map is {a: 1}. An
  // output present as null counts as set and overwrites the variable.
  for (const auto& variable : output_variables) {
    if (const Value* value = outputs.find(std::string_view(variable->name))) {
      // Stored as the script set it: no conversion to the variable's type.
      variable->value = *value;
      updates.set(Value(variable->name), *value);
    }
  }
  record->set_progress(std::int64_t{100});
  record->set_activity_message("Script completed.");
  return updates;
}

}  // namespace vx::projects
