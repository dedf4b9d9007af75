/*
 * Lists the orchestrator's scheduled deployments as Schedule records and changes their state or
 * their hidden tag. The listing goes from cheap to costly: it filters on the parameters stored
 * with a deployment, then matches a loaded project, and only then asks for run times while
 * building the record. Pausing, resuming and tagging go straight to the engine, so the next
 * listing reads the result from there. Hiding and unhiding read the tag list, change it and send
 * it back whole.
 */
#include "api/services/schedules.hpp"

#include <algorithm>
#include <exception>

#include "api/globals.hpp"
#include "api/services/projects.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/model.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/value.hpp"
#include "backend/core/value_map.hpp"
#include "backend/execution_engine/orchestrator.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/projects/procedure.hpp"

namespace vx::api {
namespace {

namespace engine = execution_engine;
using projects::Project;
using projects::ProjectPtr;

// A key of an orchestrator record, or `fallback` when the key is absent
// (a key present with null stays null).
Value get(const Value& record, const char* key, Value fallback = Value()) {
  // A record that is not a map is treated like one without the key, so lookups can be chained on
  // unexpected data without a check at each step.
  if (!record.is_map()) return fallback;
  const Value* v = record.as_map().find(key);
  return v ? *v : fallback;
}

// An optional filter: absent or empty text means no filter.
const std::string* given(const std::optional<std::string>& filter) {
  // The pointer refers to the text inside the caller's optional and is valid only as long as that
  // optional lives unchanged.
  return filter && !filter->empty() ? &*filter : nullptr;
}

// A value that is not text never matches, even if it would print the same: the number 5 does not
// equal "5".
bool equals_text(const Value& v, const std::string& text) { return v.is_string() && v.as_string() == text; }

bool has_tag(const Value& tags, const std::string& tag) {
  if (!tags.is_list()) return false;
  const auto& items = tags.as_list().items;
  return std::any_of(items.begin(), items.end(), [&](const Value& t) { return equals_text(t, tag); });
}

Value optional_time(const std::optional<DateTime>& t) { return t ? Value(*t) : Value(); }

// The first run time `key` of the deployment's runs in `state_types`.
std::optional<DateTime> first_run_time(const std::string& deployment_id, const std::vector<std::string>& state_types,
                                       const std::string& sort, const char* key) {
  // Only the front run is read, so the sort decides which one it is. A run without a proper time
  // under the key gives nullopt, just as having no run does.
  const std::vector<Value> runs = engine::get_deployment_flow_runs(deployment_id, state_types, 1, sort);
  if (runs.empty()) return std::nullopt;
  const Value t = get(runs.front(), key);
  if (t.is_datetime()) return t.as_datetime();
  return std::nullopt;
}

// The id is tried first. The path is the second chance, used when the id is missing, is not text
// or belongs to no loaded project. Null means that neither matched, and build_schedule then fills
// in placeholder names.
ProjectPtr project_matching(const Value& project_id, const Value& project_path) {
  if (project_id.truthy() && project_id.is_string()) {
    const std::string& id = project_id.as_string();
    if (ProjectPtr p = PROJECTS.find_first([&](const Project& candidate) { return candidate.id == id; })) return p;
  }
  if (project_path.truthy() && project_path.is_string()) {
    const std::string& path = project_path.as_string();
    return PROJECTS.find_first([&](const Project& candidate) { return candidate.path == path; });
  }
  return nullptr;
}

// The Schedule record of one deployment, validated as any record read.
schemas::Schedule build_schedule(const Value& deployment, const Value& parameters, const ProjectPtr& project) {
  // Where a project was matched, its own id, path and name win over those stored with the
  // deployment, which may be older. Without one, the stored values are used as far as they exist.
  const Value procedure_id = get(parameters, "procedure_id", Value("unknown"));
  const Value project_id = get(parameters, "project_id");
  const Value project_path = get(parameters, "project_path");
  projects::ProcedurePtr procedure;
  // Without a project there is nothing to look the procedure up in, and the pointer stays null.
  if (project) procedure = project->get_procedure(procedure_id.is_string() ? procedure_id.as_string() : py_str(procedure_id));
  const std::string id = py_str(get(deployment, "id", Value("")));

  Value record = Value::map();
  ValueMap& m = record.as_map();
  m.set(Value("deployment_id"), get(deployment, "id", Value("")));
  m.set(Value("deployment_name"), get(deployment, "name", Value("")));
  m.set(Value("project_id"), project ? Value(project->id) : project_id);
  // Null and empty text both count as no path here, so both become "Unknown Path".
  m.set(Value("project_path"), project                 ? Value(project->path)
                               : project_path.truthy() ? project_path
                                                       : Value("Unknown Path"));
  m.set(Value("procedure_id"), procedure_id);
  m.set(Value("project_name"), project ? Value(project->name()) : Value("Unknown Project"));
  // A deployment without a procedure id is shown as "Procedure unknown", since the id itself
  // defaults to "unknown" above.
  m.set(Value("procedure_name"), procedure ? Value(procedure->name) : Value("Procedure " + py_str(procedure_id)));
  // A missing or null "paused" is not truthy, so such a deployment counts as active.
  m.set(Value("active"), Value(!get(deployment, "paused").truthy()));
  // This line and the next each query the orchestrator, so 20 listed schedules cost 40 lookups.
  // That is why the listing filters before it builds.
  m.set(Value("next_run"), optional_time(ScheduleService::get_next_run(id)));
  m.set(Value("last_run"), optional_time(ScheduleService::get_last_run(id)));
  m.set(Value("rrule"), get(deployment, "rrule"));
  m.set(Value("timezone"), get(deployment, "timezone"));
  m.set(Value("work_pool_name"), get(deployment, "work_pool_name"));
  m.set(Value("created_at"), get(deployment, "created"));
  m.set(Value("schedule_type"), get(parameters, "schedule_type"));
  m.set(Value("hidden"), Value(has_tag(get(deployment, "tags", Value::list()), HIDDEN_TAG)));
  // A record that does not fit the schema throws here, which ends the listing at this deployment.
  return model::from_value<schemas::Schedule>(record);
}

// Reads the deployment for a tag change; a missing one is a RuntimeError.
Value read_for_tags(const std::string& deployment_id) {
  const Value deployment = engine::read_deployment(deployment_id);
  // Stops before any tag is written; otherwise an empty result would be taken for a deployment
  // without tags.
  if (!deployment.truthy()) throw RuntimeError("Deployment not found: " + deployment_id);
  return deployment;
}

// Tags that are not text are converted rather than dropped, because the whole list is written back
// and a dropped one would be lost.
std::vector<std::string> tag_texts(const Value& tags) {
  std::vector<std::string> out;
  if (!tags.is_list()) return out;
  for (const Value& t : tags.as_list().items) out.push_back(t.is_string() ? t.as_string() : py_str(t));
  return out;
}

}  // namespace

std::vector<schemas::Schedule> ScheduleService::get_schedules_filtered(const ScheduleFilter& filter) {
  // Called for its loading alone; the returned list is not needed. It stands outside the try block
  // below, so a failure to load is not turned into an empty listing.
  if (!PROJECTS.loaded() || filter.force_fetch) (void)ProjectService::all(filter.force_fetch);

  // A path names a loaded project's id; one that names none filters nothing.
  std::optional<std::string> filter_id = given(filter.project_id) ? filter.project_id : std::nullopt;
  std::optional<std::string> filter_path = filter.project_path;
  // A given project id takes precedence, and the path is then not looked up. It still serves below
  // to judge deployments that carry no project id.
  if (given(filter.project_path) && !filter_id) {
    const std::string& path = *filter.project_path;
    if (ProjectPtr p = PROJECTS.find_first([&](const Project& candidate) { return candidate.path == path; })) {
      filter_id = p->id;
      filter_path = p->path;
    }
  }

  std::vector<schemas::Schedule> schedules;
  try {
    for (const Value& deployment : engine::get_all_deployments()) {
      Value parameters = get(deployment, "parameters", Value::map());
      // The fallback covers only an absent key, so null parameters arrive here as null. As an
      // empty map they have no execution type, and the next test skips the deployment.
      if (!parameters.is_map()) parameters = Value::map();
      if (!equals_text(get(parameters, "execution_type", Value("")), "scheduled")) continue;
      if (const std::string* id = given(filter.deployment_id); id && !equals_text(get(deployment, "id"), *id)) continue;
      const Value procedure_id = get(parameters, "procedure_id", Value("unknown"));
      if (const std::string* p = given(filter.procedure_id); p && !equals_text(procedure_id, *p)) continue;
      const Value project_id = get(parameters, "project_id");
      const Value project_path = get(parameters, "project_path");
      // A deployment with an id is judged by the id alone. One without it is judged by path: if
      // the filter has "/data/a", it must carry exactly "/data/a"; if the filter has no path, it
      // passes only when its own path is null.
      if (filter_id && !filter_id->empty()) {
        if (project_id.truthy()) {
          if (!equals_text(project_id, *filter_id)) continue;
        } else {
          const bool same = filter_path ? equals_text(project_path, *filter_path) : project_path.is_none();
          if (!same) continue;
        }
      }
      // Reached after all filters, since building is the part that queries run times.
      schedules.push_back(build_schedule(deployment, parameters, project_matching(project_id, project_path)));
    }
  } catch (const std::exception& e) {
    logger.error(std::string("Error fetching schedules: ") + e.what());
  }
  return schedules;
}

std::optional<DateTime> ScheduleService::get_next_run(const std::string& deployment_id) {
  // Ascending order puts the earliest expected start in front. hide relies on nullopt here to mean
  // that no run is coming up.
  return first_run_time(deployment_id, {"SCHEDULED"}, "EXPECTED_START_TIME_ASC", "expected_start_time");
}

std::optional<DateTime> ScheduleService::get_last_run(const std::string& deployment_id) {
  // Descending order puts the latest start in front. A run still going on is in neither state and
  // does not count as the last one.
  return first_run_time(deployment_id, {"COMPLETED", "FAILED"}, "START_TIME_DESC", "start_time");
}

void ScheduleService::activate() const {
  try {
    engine::resume_deployment(deployment_id);
  } catch (const std::exception& e) {
    logger.error("Error activating schedule " + deployment_id + ": " + e.what());
    // A bare throw passes on the original exception with its type, so callers can still tell
    // errors apart after the logging.
    throw;
  }
}

void ScheduleService::deactivate() const {
  try {
    engine::pause_deployment(deployment_id);
  } catch (const std::exception& e) {
    logger.error("Error deactivating schedule " + deployment_id + ": " + e.what());
    throw;
  }
}

void ScheduleService::hide() const {
  try {
    const Value deployment = read_for_tags(deployment_id);
    // The paused test comes first and spares a paused deployment the run lookup. An active one may
    // be hidden too, provided nothing is scheduled for it.
    if (!get(deployment, "paused").truthy() && get_next_run(deployment_id)) {
      throw ValueError("Cannot hide an active schedule with upcoming runs. Deactivate it first.");
    }
    std::vector<std::string> tags = tag_texts(get(deployment, "tags", Value::list()));
    // Already hidden: returning here avoids both a second copy of the tag and a needless write.
    if (std::find(tags.begin(), tags.end(), HIDDEN_TAG) != tags.end()) return;
    tags.emplace_back(HIDDEN_TAG);
    // Gets the full list, old tags included, not just the new one.
    engine::update_deployment_tags(deployment_id, tags);
    logger.info("Deployment hidden successfully: " + deployment_id);
  } catch (const ValueError&) {
    throw;
  } catch (const std::exception& e) {
    logger.error("Error hiding deployment " + deployment_id + ": " + e.what());
    throw;
  }
}

void ScheduleService::unhide() const {
  try {
    const Value deployment = read_for_tags(deployment_id);
    std::vector<std::string> tags = tag_texts(get(deployment, "tags", Value::list()));
    const auto it = std::find(tags.begin(), tags.end(), HIDDEN_TAG);
    // Nothing to remove, so the orchestrator is not written to.
    if (it == tags.end()) return;
    // Removes the first match only, which suffices for what hide does, as it never adds the tag
    // where it is present.
    tags.erase(it);
    engine::update_deployment_tags(deployment_id, tags);
    logger.info("Deployment unhidden successfully: " + deployment_id);
  } catch (const std::exception& e) {
    logger.error("Error unhiding deployment " + deployment_id + ": " + e.what());
    throw;
  }
}

}  // namespace vx::api
