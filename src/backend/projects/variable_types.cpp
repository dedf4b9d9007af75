#include "backend/core/errors.hpp"
#include "backend/projects/variables.hpp"

namespace vx {

// The data types arrive with the data-type module; until it is part of the
// build, a variable can only be made with a type handed in by its holder.
VariableTypePtr variable_type(std::string_view name) {
  throw ValueError("Data type '" + std::string(name) + "' is not available.");
}

}  // namespace vx
