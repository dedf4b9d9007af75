#pragma once
// Puts this evaluator behind projects::make_expression, the formula object
// that variables, mappings and steps build from a formula's text. Called once
// at start-up, after which every make_expression uses it.
namespace vx::formula {

void install_formula_expressions();

}  // namespace vx::formula
