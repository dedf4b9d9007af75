#pragma once
// StepService: service for managing steps. Made for one step of a project
// in PROJECTS (it loads nothing), it moves that step above or below another
// step of its procedure; the step's own moves refuse a move that would break
// a variable dependency. Nothing is saved.
#include <string>

#include "backend/projects/procedure.hpp"
#include "backend/projects/project.hpp"
#include "backend/projects/steps/step.hpp"

namespace vx::api {

class StepService {
 public:
  // ValueError when the project (by exact path), the procedure (by id) or
  // the step (by id) is not found.
  StepService(const std::string& project_path, const std::string& procedure_id, const std::string& step_id);

  // ValueError for an unknown target, and the step's own precondition
  // failure when the target stands on the wrong side (or is the step).
  projects::MoveResult move_above(const std::string& target_step_id);
  projects::MoveResult move_below(const std::string& target_step_id);

  projects::ProjectPtr project;
  projects::ProcedurePtr procedure;
  projects::StepPtr step;

 private:
  [[nodiscard]] projects::StepPtr target(const std::string& target_step_id) const;
};

}  // namespace vx::api
