#pragma once
// The consistency error of query rendering: a piece of configuration the
// query needs is missing, or an internal expectation broke.
#include "backend/core/errors.hpp"

namespace vx::filter {

VX_DECLARE_ERROR(AssertionError, Error);

}  // namespace vx::filter
