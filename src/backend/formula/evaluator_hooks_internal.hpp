#pragma once
// The installed evaluation hooks, as the evaluator and the text analysis
// read them.
#include <memory>
#include <string_view>

#include "backend/formula/evaluation.hpp"

namespace vx::formula {

[[nodiscard]] std::shared_ptr<const EvaluationHooks> current_hooks();
// A function file's name or a key of SAFE_BUILTINS.
[[nodiscard]] bool is_function_name(std::string_view name);

}  // namespace vx::formula
