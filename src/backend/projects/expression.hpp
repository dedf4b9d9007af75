#pragma once
// The formula seen from the inputs that hold one: made from its text,
// evaluated over variables (and a record), asked which variables it names.
// The formula language installs the real implementation at start-up; until
// then evaluating a formula is refused with a clear error.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/core/value.hpp"
#include "backend/core/value_map.hpp"

namespace vx {
class Record;
}  // namespace vx

namespace vx::projects {

class Variable;
class VariableSet;

class Expression {
 public:
  virtual ~Expression() = default;
  // The formula's result. `variable_dict` maps variable names to current
  // values; failures of parsing or evaluation reach the caller.
  [[nodiscard]] virtual Value evaluate(const Record* source_record, const ValueMap* variable_dict) = 0;
  // Those of `possible_variables` whose name is a whole word of the text.
  [[nodiscard]] virtual VariableSet uses_variables(const std::vector<std::shared_ptr<Variable>>& possible_variables) = 0;
};

// Makes an Expression from its text; making one neither parses nor evaluates.
using ExpressionFactory = std::function<std::unique_ptr<Expression>(const std::string& expression_string)>;

// Installs the formula implementation (replacing any earlier one); an empty
// factory uninstalls it.
void install_expression_factory(ExpressionFactory factory);
// Throws RuntimeError("Formula evaluation is not available.") when nothing
// is installed.
[[nodiscard]] std::unique_ptr<Expression> make_expression(const std::string& expression_string);

}  // namespace vx::projects
