#pragma once
// The invalid-value failure: a value that does not meet a stated condition
// (a variable's decoded value failing its type's check, a choice default
// outside the choices, an unknown key of a value-or-formula mapping). Callers
// that absorb exactly this failure and a parse failure tell it apart by type.
#include "backend/core/errors.hpp"

namespace vx {

VX_DECLARE_ERROR(InvalidValueError, ValueError);

}  // namespace vx
