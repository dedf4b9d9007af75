#pragma once
// Cutting a formula text into its top-level parts: operands, operator
// characters, words, text literals, bracketed pieces and whole function
// calls. The caller holds the GIL (names are checked with Python's
// identifier rule).
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::formula {

struct TermSplit {
  std::vector<std::string> parts;  // empty parts already removed
  bool unbalanced = false;         // brackets left open at the end
};

// `is_function_name` tells whether a name stands for a callable function
// (a function file or a safe built-in), so that "abs (x)" is one call.
[[nodiscard]] TermSplit split_terms(std::string_view s, const std::function<bool(std::string_view)>& is_function_name);

// Python's str.isidentifier (keywords included).
[[nodiscard]] bool is_name(std::string_view text);

}  // namespace vx::formula
