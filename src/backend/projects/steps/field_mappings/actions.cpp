#include "backend/projects/steps/field_mappings/actions.hpp"

#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"

namespace vx::projects {

OnErrorAction on_error_action_load(std::string_view value) {
  // Names are ASCII, so an ASCII upper-casing finds every member.
  std::string upper(value);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (const auto& e : kOnErrorActions)
    if (e.name == upper) return e.value;
  throw KeyError(py_repr_string(upper));
}

}  // namespace vx::projects
