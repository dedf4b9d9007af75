#pragma once
// Shared helpers of the data type tests: run one operation and describe its
// outcome as one text, so cases fit in tables.
#include <functional>
#include <string>

#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/value.hpp"

namespace vx::testing {

// "<repr of result>" or "!<Kind>: <message>".
inline std::string outcome(const std::function<Value()>& op) {
  try {
    return py_repr(op());
  } catch (const Error& e) {
    return std::string("!") + e.kind() + ": " + e.what();
  }
}

inline std::string text_outcome(const std::function<std::string()>& op) {
  try {
    return op();
  } catch (const Error& e) {
    return std::string("!") + e.kind() + ": " + e.what();
  }
}

}  // namespace vx::testing
