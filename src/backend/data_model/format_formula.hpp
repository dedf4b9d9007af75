#pragma once
// The evaluator behind a value format's formula. The formula engine, once
// installed, evaluates every formula; until then the built-in value formats
// must still write durations, lists and prices, so a small reader covers the
// forms their default formulas use: a variable name, quoted texts, "+"
// between values and '<sep>'.join(name). Anything else it refuses with
// NotImplementedError.
#include <memory>
#include <string>

#include "backend/projects/expression.hpp"

namespace vx {

// The installed engine's expression for `text`, or the small reader's when
// no engine is installed.
[[nodiscard]] std::unique_ptr<projects::Expression> make_format_expression(const std::string& text);

// The small reader alone. It reads no source record: the formats pass none.
[[nodiscard]] std::unique_ptr<projects::Expression> make_builtin_format_expression(const std::string& text);

}  // namespace vx
