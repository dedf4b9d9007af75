// The Schedule record of a deployment just made on a recurrence rule, as the
// run route answers it: the four values it is built from, every other
// stored field at its default, then the three computed fields.
#include <filesystem>

#include "api/services/run_start.hpp"

namespace vx::api {

Value new_schedule_answer(const std::string& deployment_id, const std::string& procedure_id,
                          const std::string& project_id, const std::string& project_path) {
  Value out = Value::map();
  ValueMap& m = out.as_map();
  const auto set = [&](const char* key, Value v) { m.set(Value(key), std::move(v)); };
  set("deployment_id", Value(deployment_id));
  set("deployment_name", Value());
  set("project_id", Value(project_id));
  set("project_path", Value(project_path));
  set("procedure_id", Value(procedure_id));
  for (const char* key : {"project_name", "procedure_name", "active", "next_run", "last_run", "rrule", "timezone",
                          "work_pool_name", "created_at", "schedule_type"}) {
    set(key, Value());
  }
  set("hidden", Value(false));
  // No schedule type and no activity are known yet: neither complete nor
  // in need of a refresh.
  set("is_complete", Value(false));
  set("needs_refresh", Value(false));
  std::error_code ec;
  set("project_path_exists", Value(std::filesystem::is_directory(project_path, ec)));
  return out;
}

}  // namespace vx::api
