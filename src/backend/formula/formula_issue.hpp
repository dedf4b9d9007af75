#pragma once
// One finding of a formula's validation; the evaluator records only errors.
#include <string>
#include <utility>

#include "backend/projects/validation.hpp"

namespace vx::formula {

using FormulaIssue = projects::ValidationIssue;

[[nodiscard]] inline FormulaIssue formula_issue(std::string message, std::string key) {
  return FormulaIssue::make(projects::Severity::Error, std::move(message), std::move(key));
}

}  // namespace vx::formula
