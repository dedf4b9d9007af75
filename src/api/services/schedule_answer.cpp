// The Schedule record of a deployment just made on a recurrence rule, as the
// run route answers it: built from four values, every other field at its
// default.
#include "api/schemas/schedule.hpp"
#include "api/services/run_start.hpp"

namespace vx::api {

Value new_schedule_answer(const std::string& deployment_id, const std::string& procedure_id,
                          const std::string& project_id, const std::string& project_path) {
  schemas::Schedule schedule;
  schedule.deployment_id = deployment_id;
  schedule.procedure_id = procedure_id;
  schedule.project_id = project_id;
  schedule.project_path = project_path;
  return model::to_value(schedule);
}

}  // namespace vx::api
