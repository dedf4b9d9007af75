#pragma once
// The Run Script step: runs the user's Python script in a python3 child of
// its own (steps/script_runner.hpp) with the step's input variables as
// `vx.inputs` and its output variables' names as the declared outputs, then
// takes the outputs back into those variables. The script's streams, log
// and artifact files go on the step's record; a failed script sets the
// record's error message, which stops the run.
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/core/script_limit.hpp"
#include "backend/core/value_map.hpp"
#include "backend/projects/steps/step.hpp"

namespace vx::projects {

class RunScript final : public Step {
 public:
  static constexpr std::string_view TYPE_NAME = "Run Script";
  static constexpr std::size_t MAX_SCRIPT_CHARACTERS = vx::MAX_SCRIPT_CHARACTERS;
  static constexpr std::int64_t MIN_TIMEOUT_SECONDS = 1;
  static constexpr std::int64_t MAX_TIMEOUT_SECONDS = 3600;

  // --- stored fields, after the base's ---
  std::string script;
  std::int64_t timeout_seconds = 60;

  [[nodiscard]] std::string_view type_name() const override { return TYPE_NAME; }
  [[nodiscard]] std::string_view class_name() const override { return "RunScript"; }
  [[nodiscard]] std::string_view type_description() const override;
  [[nodiscard]] bool advanced() const override { return true; }

  // "Script is empty." for a blank script; one reason per empty output
  // name and per repeat of a name. Neither compiles the script nor repeats
  // the model's bounds.
  bool validate() override;
  // The input variables the script reads as vx.inputs['name'] (a lexical
  // scan: keys computed at run time are not seen).
  [[nodiscard]] VariableSet uses_variables() const override;
  [[nodiscard]] Value to_value() const override;

  // Runs the script and returns the outputs that match an output variable,
  // by name; an empty map when the script failed (the record's
  // `error_message` says why). `allocation` is not used: the step holds no
  // connection. A stop while the script runs kills it.
  ValueMap execute(Execution& execution, const ConnectionThreads* allocation) override;

  static const model::SchemaBase& model_schema();
};

}  // namespace vx::projects
