/*
 * Resolves a project path, a procedure id and a step id to loaded objects once, at construction,
 * and then moves that step relative to others of the same procedure.
 */
#include "api/services/steps.hpp"

#include "api/globals.hpp"
#include "backend/core/errors.hpp"

namespace vx::api {
using projects::Project;

StepService::StepService(const std::string& project_path, const std::string& procedure_id,
                         const std::string& step_id) {
  project = PROJECTS.find_first([&](const Project& p) { return p.path == project_path; });
  if (!project) throw ValueError("Project with path '" + project_path + "' not found.");
  for (const auto& p : project->procedures) {
    if (p->id == procedure_id) {
      procedure = p;
      break;
    }
  }
  if (!procedure) {
    throw ValueError("Procedure with id '" + procedure_id + "' not found in project '" + project->name() + "'.");
  }
  for (const auto& s : procedure->steps) {
    if (s->id == step_id) {
      step = s;
      break;
    }
  }
  // Past this point all three pointers are set, which is why the other methods dereference them
  // unchecked.
  if (!step) throw ValueError("Step with id '" + step_id + "' not found in procedure '" + procedure->name + "'.");
}

// Searches the step's own procedure only, so a step of another procedure is refused as not found.
projects::StepPtr StepService::target(const std::string& target_step_id) const {
  for (const auto& s : procedure->steps) {
    if (s->id == target_step_id) return s;
  }
  throw ValueError("Step with id '" + target_step_id + "' not found in procedure '" + procedure->id + "'.");
}

projects::MoveResult StepService::move_above(const std::string& target_step_id) {
  // An unknown target throws before the step is touched. The returned pointer lives until the call
  // ends, so the reference stays valid during the move.
  return step->move_above(*target(target_step_id));
}

projects::MoveResult StepService::move_below(const std::string& target_step_id) {
  return step->move_below(*target(target_step_id));
}

}  // namespace vx::api
