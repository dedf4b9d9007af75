#pragma once
// Steps that run another procedure of the same project as a child run of
// the running one: Call Procedure runs it once, Iterate (steps/iterate.hpp)
// once per item of a list. Both name the target by id or name and give its
// inputs per input name as a constant or a formula over the step's inputs.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/core/value_map.hpp"
#include "backend/projects/steps/step.hpp"
#include "backend/projects/variables.hpp"

namespace vx::projects {

class ProcedureCallingStep : public Step {
 public:
  // The id, or the name, of the procedure to run.
  std::optional<std::string> target_procedure_id;
  // Target input name -> its value, in the order stored.
  std::vector<std::pair<std::string, ValueOrFormula>> procedure_inputs;

  // Looked up afresh on every call: nullptr without an id, without a
  // project, or when no procedure has that id or name.
  [[nodiscard]] std::shared_ptr<Procedure> target_procedure() const;
  // The first output variable's name; "" without one.
  [[nodiscard]] std::string result_variable_name() const;
  // The inputs' dictionary forms as one line of ASCII JSON ("{}" when none).
  [[nodiscard]] std::string procedure_inputs_json() const;
  // The target's connections; the walk's visited set is passed on so a
  // cycle of procedures ends.
  [[nodiscard]] ConnectionSet connection_usage(bool heavy_only = true,
                                               ProcedureIdSet* visited = nullptr) const override;

  // Child runs nest at most this deep below a top-level run; a deeper call
  // (a procedure that calls itself) fails the step instead of the stack.
  static constexpr std::size_t MAX_NESTING = 64;

 protected:
  // The target, or NotFound naming the missing id.
  [[nodiscard]] std::shared_ptr<Procedure> require_target() const;
  // Variable values by name, a later variable of a name winning.
  [[nodiscard]] static ValueMap scope_of(const VariableList& variables);
  // Each input fetched over `scope` (variable values by name); an input
  // that fetches null is left out.
  [[nodiscard]] ValueMap fetch_procedure_inputs(const ValueMap& scope) const;
  // The variables among `variables` that the inputs read.
  [[nodiscard]] VariableSet inputs_use(const VariableList& variables) const;
  // Runs `target` as a child run of `execution` (its folder, log, settings
  // and stop requests) with the inputs `inputs` gives once the child is
  // built, and returns the target's return value. Throws when the child
  // cannot be built, would nest too deep, or ends FAILED or stopped (with
  // the child's error message, else its first failed step's, else "Execution
  // stopped by user.").
  Value run_child(Execution& execution, Procedure& target, const std::function<ValueMap()>& inputs,
                  bool skip_validation) const;
};

// The child run behind ProcedureCallingStep::run_child, for other steps that
// run a procedure per record (the same nesting limit and failure rules).
Value run_child_procedure(Execution& execution, Procedure& target, const std::function<ValueMap()>& inputs,
                          bool skip_validation);

class CallProcedure final : public ProcedureCallingStep {
 public:
  static constexpr std::string_view TYPE_NAME = "Call Procedure";

  [[nodiscard]] std::string_view type_name() const override { return TYPE_NAME; }
  [[nodiscard]] std::string_view class_name() const override { return "CallProcedure"; }
  [[nodiscard]] std::string_view type_description() const override {
    return "Trigger execution of another procedure in the project.";
  }
  [[nodiscard]] bool advanced() const override { return true; }

  // "No target procedure set." when the target cannot be found.
  bool validate() override;
  // The input variables the inputs read.
  [[nodiscard]] VariableSet uses_variables() const override;
  [[nodiscard]] Value to_value() const override;

  // After the base part: runs the target once with the inputs, stores its
  // return value in the first output variable and returns it under that
  // name. Any failure (a stop request included) becomes "Error calling
  // sub-procedure: <e>" on the record and <e> on the run; nothing is
  // returned then.
  ValueMap execute(Execution& execution, const ConnectionThreads* allocation) override;

  // The target's input values over the step's input variables.
  [[nodiscard]] ValueMap generate_procedure_inputs() const;

  static const model::SchemaBase& model_schema();
};

}  // namespace vx::projects
