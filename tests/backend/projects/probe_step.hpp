#pragma once
// A step kind built in code for the procedure and step tests: it uses the
// variables and connections it is given, and runs what the test gives it
// after the base part of the run.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/projects/execution.hpp"
#include "backend/projects/steps/step.hpp"
#include "backend/projects/variables.hpp"

namespace vx::test {

class ProbeStep final : public projects::Step {
 public:
  explicit ProbeStep(std::string kind = "Probe") : kind_(std::move(kind)) {}

  static std::shared_ptr<ProbeStep> make(const std::string& identifier, std::string kind = "Probe") {
    auto s = std::make_shared<ProbeStep>(std::move(kind));
    s->identifier = identifier;
    return s;
  }

  projects::VariableSet uses;
  projects::ConnectionSet heavy;
  // What validate() reports; none: the step is valid.
  std::vector<std::string> problems;
  // Runs after the base part; its result is the step's.
  std::function<ValueMap(ProbeStep&, projects::Execution&, const projects::ConnectionThreads*)> action;

  [[nodiscard]] std::string_view type_name() const override { return kind_; }
  [[nodiscard]] std::string_view class_name() const override { return "ProbeStep"; }
  [[nodiscard]] std::string_view type_description() const override { return "A step for tests."; }
  bool validate() override {
    invalid_reasons = problems;
    valid = problems.empty();
    return valid;
  }
  ValueMap execute(projects::Execution& execution, const projects::ConnectionThreads* allocation) override {
    (void)Step::execute(execution, allocation);
    return action ? action(*this, execution, allocation) : ValueMap{};
  }
  [[nodiscard]] projects::VariableSet uses_variables() const override { return uses; }
  [[nodiscard]] projects::ConnectionSet connection_usage(bool, projects::ProcedureIdSet*) const override {
    return heavy;
  }
  [[nodiscard]] Value to_value() const override { return base_schema().write(static_cast<const Step*>(this)); }

 private:
  std::string kind_;
};

inline projects::VariablePtr make_variable(const std::string& name, const std::string& id = "") {
  projects::VariableInit init;
  if (!id.empty()) init.id = id;
  init.name = name;
  init.data_type = projects::variable_type("string");
  return projects::Variable::make(std::move(init));
}

}  // namespace vx::test
