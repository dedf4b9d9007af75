#pragma once
// The Iterate step: runs another procedure of the project once per item of
// a list held by one of its input variables, one child run after another,
// and gathers the return values into a list. Each item is offered to the
// inputs as the loop value variable "loop_value".
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/projects/steps/call_procedure.hpp"

namespace vx::projects {

class Iterate final : public ProcedureCallingStep {
 public:
  static constexpr std::string_view TYPE_NAME = "Iterate";

  // The id of the input variable whose value is the list.
  std::optional<std::string> loop_variable_id;

  [[nodiscard]] std::string_view type_name() const override { return TYPE_NAME; }
  [[nodiscard]] std::string_view class_name() const override { return "Iterate"; }
  [[nodiscard]] std::string_view type_description() const override {
    return "Trigger multiple executions of another procedure.";
  }
  [[nodiscard]] bool advanced() const override { return true; }

  // "No target procedure set." and "No loop variable specified." (an empty
  // id passes; it fails when the step runs).
  bool validate() override;
  // The input variables the inputs read; never the loop value variable.
  [[nodiscard]] VariableSet uses_variables() const override;
  [[nodiscard]] Value to_value() const override;

  // After the base part: runs the target once per item of the loop
  // variable's list (none counts as empty), validating only on the first
  // run, and returns the list of return values under the first output
  // variable's name. Any failure ends the loop: "Error: <e>" on the record
  // and the run, and the result name mapped to none is returned.
  ValueMap execute(Execution& execution, const ConnectionThreads* allocation) override;

  // The first input variable with the id `loop_variable_id`, or nullptr.
  [[nodiscard]] VariablePtr loop_variable() const;
  // The inputs of one child run over the input variables and, last, the
  // loop value variable. Callers that set the loop value hold
  // loop_value_mutex() across setting it and this call.
  [[nodiscard]] ValueMap generate_procedure_inputs() const;

  // The one loop value variable of the process: id "loop", name
  // "loop_value", data type other.
  [[nodiscard]] static const VariablePtr& loop_value_variable();
  // Guards the loop value variable: an Iterate nested in a child run sets it
  // too, so setting it and computing the inputs happen under this lock.
  [[nodiscard]] static std::mutex& loop_value_mutex();

  static const model::SchemaBase& model_schema();
};

}  // namespace vx::projects
