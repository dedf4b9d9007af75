/*
 * Turns requests about projects into calls on ProjectService and its helpers for archives and run
 * starts, and their results into JSON. A handler typically reads its query and body first,
 * refusing bad input as a validation error, and then does the work inside http::guard, whose
 * options decide how a failure is answered. Projects are found either by folder path, with a
 * service built for that one request, or by id in the shared PROJECTS registry, which has to be
 * loaded by ensure_loaded before it is searched.
 */
#include "api/routers/projects.hpp"
#include "api/http/route_doc.hpp"
#include "api/schemas/answers.hpp"

#include <filesystem>

#include "api/globals.hpp"
#include "api/http/model_body.hpp"
#include "api/schemas/execution_summary.hpp"
#include "api/schemas/project.hpp"
#include "api/schemas/schedule.hpp"
#include "api/services/projects.hpp"
#include "api/services/projects_archive.hpp"
#include "api/services/run_start.hpp"
#include "api/validation.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/model.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/projects/procedure.hpp"
#include "settings/settings.hpp"

namespace vx::api {
namespace {
namespace fs = std::filesystem;
using projects::Project;
using projects::ProjectPtr;

// The failure row of most project routes: every failure, an HTTP error
// included (as "<status>: <detail>"), is logged under the route's prefix and
// answered 400 with that line.
http::GuardOptions row() { return http::every_failure_as(400); }

// A query value the file system is given as a path (a project's folder, a
// location, a template): refused, naming it, when it is not text the file
// system can be told as sent; a NUL would end the path early and reach
// another folder.
std::optional<std::string> path_query(const http::Request& req, std::string_view name) {
  // An absent value passes through as an empty optional, so optional and required parameters can
  // share the check; whether absence is allowed is up to the caller.
  std::optional<std::string> value = req.query(name);
  if (value) {
    if (auto problem = path_text_problem(*value)) {
      throw http::ValidationError({{{"query", std::string(name)}, "Value error, " + *problem, "value_error"}});
    }
  }
  return value;
}

std::string path_query_required(const http::Request& req, std::string_view name) {
  (void)req.query_required(name);
  // The dereference relies on the call above, which refuses a request without the parameter.
  // Without that call an absent value would be read from an empty optional.
  return *path_query(req, name);
}

// The archive routes let their own refusals through as raised.
http::GuardOptions passing_http_errors() {
  http::GuardOptions o = row();
  // The rest of the row stays in force, so failures that are not HTTP errors are still answered
  // 400.
  o.catch_http_errors = false;
  return o;
}

// The steps of a procedure are found by id (a run's reports and artifacts
// are kept under it): a second step of an id is refused, naming it.
void refuse_repeated_step_ids(const Project& project) {
  // Walks by index because the refusal names the procedure's position. Ids are compared within one
  // procedure, so two procedures may each hold a step of the same id.
  for (std::size_t p = 0; p < project.procedures.size(); ++p) {
    const auto& procedure = project.procedures[p];
    // A list entry may be null and is passed over, since there are no steps to look at.
    if (!procedure) continue;
    // `at` is the position of the repeating step. With step ids a, b, a in the first procedure it
    // is 2, and the refusal points at body, procedures, 0, steps, 2, id.
    if (auto at = first_repeated_id(procedure->steps)) {
      throw http::ValidationError({http::ValidationIssue{
          {"body", "procedures", std::to_string(p), "steps", std::to_string(*at), "id"},
          "Value error, another step of the procedure has the id '" + procedure->steps[*at]->id + "'",
          "value_error"}});
    }
  }
}

// A step names a connection through one of the project's references, and
// the reference names the machine's connection by its id: a reference of
// an empty id names none, and a run of a step that names it finds no
// connection. Refused, naming it, where a project is saved through the
// API; a stored project holding one still loads.
void refuse_empty_connection_references(const Project& project) {
  // Stops at the first reference that names nothing, so a body with several is refused for one of
  // them at a time. The label in the refusal's place tells which.
  for (const auto& [label, slot] : project.connection_dict) {
    // Blanks alone name no connection either.
    if (slot.connection_id.find_first_not_of(" \t\r\n\f\v") != std::string::npos) continue;
    throw http::ValidationError({http::ValidationIssue{{"body", "connection_dict", label, "connection_id"},
                                                       "String should have at least 1 character", "string_too_short"}});
  }
}

// A project body; `own_id` when its id is the one the project is stored
// under (a copy is given a new one).
ProjectPtr read_project_body(const http::Request& req, bool own_id) {
  // Reads and checks in a fixed order: the body must first become a Project, then its own id is
  // checked if asked for, then the step ids and the connection references. The caller receives a
  // project that has passed these, before any of it is written.
  ProjectPtr project = http::read_body_with(req, [](const Value& body) {
    // The body is read against the connections loaded on this machine, handed in so that the
    // project's references can be matched to them.
    return Project::from_value(body, projects::loaded_connections());
  });
  // A save writes under the id sent, so that id has to be acceptable. A copy skips the check, and
  // an id that would be refused in a save does not stop a save-as.
  if (own_id) {
    if (auto problem = own_id_problem(project->id)) {
      throw http::ValidationError({http::ValidationIssue{{"body", "id"}, problem->msg, problem->type}});
    }
  }
  refuse_repeated_step_ids(*project);
  refuse_empty_connection_references(*project);
  return project;
}

// Works for item types that model::to_value accepts, keeping their order. An empty vector gives an
// empty JSON array, not null.
template <class T>
Value models_to_value(const std::vector<T>& items) {
  std::vector<Value> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(model::to_value(item));
  return http::array(std::move(out));
}

// Recent items are service records without a schema of their own here, so their fields are copied
// into the answer's schema one by one. A field added to the answer has to be added to this list
// too, in the schema's order.
Value recent_to_value(const std::vector<RecentProjectItem>& items) {
  std::vector<Value> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    out.push_back(model::to_value(schemas::RecentProject{item.id, item.name, item.path, item.last_viewed}));
  }
  return http::array(std::move(out));
}

// Lists one level only, so a client opens a tree by asking again with the path of the child it
// wants.
http::Response list_directories(const http::Request& req, const fs::path& base) {
  const std::string path = path_query(req, "path").value_or("");
  std::error_code ec;
  // A root folder that is not there yet gives an empty list instead of a failure. The error code
  // form keeps the check from throwing, and an error counts as not there.
  if (!fs::exists(base, ec)) return http::Response::json(http::array());
  return http::Response::json(models_to_value(ProjectService::list_directory_children(base, path)));
}

// The folder whose children are listed, relative to the listing's root;
// the root itself when absent.
http::QueryParam lazy_path_param() {
  // The empty default matches the fallback in list_directories; both mean the root itself.
  return {.name = "path", .default_value = Value(""),
          .description = "A folder below the listing's root; the root itself when empty."};
}

}  // namespace

// Registers the project routes, with the description of each beside its handler. The descriptions
// repeat what the handlers read, so a parameter or default changed in one must be changed in the
// other.
http::Router projects_router() {
  http::Router router("/projects", "projects");

  router.get("/recent", [](http::Request& req) {
    (void)req.query_required("count");
    // The dereference is sound only after the query_required above, which has already refused a
    // request without a count.
    const std::int64_t count = *req.query_int("count");
    return http::guard("fetching recent projects", [&] {
      return http::Response::json(recent_to_value(ProjectService::recent(static_cast<int>(count))));
    }, row());
  }, {.summary = "The recently opened projects, newest first.",
.query = {{.name = "count", .type = http::QueryParam::Type::Integer, .required = true}},
.answer = http::list_of<schemas::RecentProject>,
.refusals = {400}});

  router.get("/all", [](http::Request& req) {
    const bool force_fetch = req.query_bool("force_fetch", false);
    return http::guard("fetching all projects", [&] {
      return http::Response::json(models_to_value(ProjectService::all(force_fetch)));
    }, row());
  }, {.summary = "Every project and template.",
.query = {{.name = "force_fetch", .type = http::QueryParam::Type::Boolean, .default_value = Value(false)}},
.answer = http::list_of<schemas::ProjectLight>,
.refusals = {400}});

  router.get("/list-project-directories-lazy", [](http::Request& req) {
    // The root is taken from the settings at the time of the request and not stored in the router.
    // The template route below differs only in its root.
    return http::guard("listing project directories", [&] { return list_directories(req, settings().PROJECTS); },
                       row());
  }, {.summary = "List immediate children of a directory (lazy loading).",
.query = {lazy_path_param()},
.answer = http::list_of<schemas::DirectoryItem>,
.refusals = {400}});

  router.get("/list-template-directories-lazy", [](http::Request& req) {
    return http::guard("listing template directories", [&] { return list_directories(req, settings().TEMPLATES); },
                       row());
  }, {.summary = "List immediate children of a directory (lazy loading).",
.query = {lazy_path_param()},
.answer = http::list_of<schemas::DirectoryItem>,
.refusals = {400}});

  router.post("/new", [](http::Request& req) {
    const std::string name = req.query_required("name");
    const std::string location = path_query_required(req, "location");
    // An absent template stays an empty optional, which is how the service is told to make an
    // empty project.
    const std::optional<std::string> template_path = path_query(req, "template_path");
    return http::guard("creating new project", [&] {
      return http::Response::json(ProjectService::new_project(name, location, template_path)->to_value());
    }, row());
  }, {.summary = "Create a project, empty or from a template.",
.description = "Creates a project named `name` in a folder of that name under `location`, empty or as a copy of the template at `template_path`, and answers the new project with its id.",
.query = {{.name = "name", .required = true, .description = "The project's name, also the name of its folder."},
          {.name = "location", .required = true, .description = "The folder the project's folder is made in."},
          {.name = "template_path", .description = "The folder of a template to copy; an empty project when not given."}},
.answer = http::model_of<Project>,
.refusals = {400}});

  // Accepts an id or a path. If both are sent the id wins: the path sent is replaced by the one of
  // the project found, and is not used as a fallback when the id is unknown.
  router.get("/load", [](http::Request& req) {
    const std::string project_id = req.query("project_id").value_or("");
    const std::string project_path = path_query(req, "project_path").value_or("");
    const bool force_fetch = req.query_bool("force_fetch", false);
    http::GuardOptions o = row();
    o.catch_http_errors = false;  // its own 400 and 404 reach the client as they are
    return http::guard("loading project", [&] {
      // Tested after both values have been turned into texts, so an empty parameter such as
      // project_id= counts the same as one left out.
      if (project_id.empty() && project_path.empty()) {
        throw http::HttpError(400, "Either project_id or project_path is required");
      }
      // Has to come before the search below, which looks only at what the registry holds.
      ProjectService::ensure_loaded();
      std::string path = project_path;
      if (!project_id.empty()) {
        auto by_id = [&](const Project& p) { return p.id == project_id; };
        ProjectPtr found = PROJECTS.find_first(by_id);
        // An id the registry does not know gets a second chance: the listing is fetched for its
        // effect on the registry, its result dropped, and the search repeated. Only then is the
        // project reported as not found.
        if (!found) {
          (void)ProjectService::all(false);
          found = PROJECTS.find_first(by_id);
        }
        if (!found) throw http::HttpError(404, "Project with id '" + project_id + "' not found");
        // From here on loading by id and loading by path are the same: the service is built on a
        // folder.
        path = found->path;
      }
      ProjectService service(path, force_fetch);
      return http::Response::json(service.load()->to_value());
    }, o);
  }, {.summary = "Load a project by id or path (when opening the project from the filesystem).",
.query = {{.name = "project_id"}, {.name = "project_path"}, {.name = "force_fetch", .type = http::QueryParam::Type::Boolean, .default_value = Value(false)}},
.answer = http::model_of<Project>,
.refusals = {400}});

  router.post("/save", [](http::Request& req) {
    // Read outside the guard, so a project that fails its checks is refused at the place of the
    // error and the save is never reached. `true` asks for the id check, as this project is stored
    // under the id it carries.
    const ProjectPtr project = read_project_body(req, true);
    return http::guard("saving project", [&] {
      ProjectService::save(*project);
      return http::Response::json(Value());
    }, row());
  }, {.summary = "Save a project into its folder.",
.description = "Writes the project sent, whole, into its folder (`path`): its connections, procedures and their steps. The project is checked first; one that does not read is refused with 422 and nothing is written.",
.body = http::model_of<Project>,
.answer = http::nothing,
.refusals = {400}});

  router.post("/save-as", [](http::Request& req) {
    // `false` leaves the project's own id unchecked, as the copy gets another. The step ids and
    // the connection references are still checked, since they are carried into the copy.
    const ProjectPtr project = read_project_body(req, false);
    const std::string new_name = req.query_required("new_name");
    const std::string new_location = path_query_required(req, "new_location");
    const bool as_template = req.query_bool("as_template", false);
    return http::guard("saving project as", [&] {
      // Answers the project that save_as returns, not the one sent, so the client can go on with
      // the copy and its new id.
      return http::Response::json(
          ProjectService::save_as(*project, new_name, new_location, as_template)->to_value());
    }, row());
  }, {.summary = "Copy a project into a new folder, as a project or a template.",
.query = {{.name = "new_name", .required = true}, {.name = "new_location", .required = true}, {.name = "as_template", .type = http::QueryParam::Type::Boolean, .default_value = Value(false)}},
.body = http::model_of<Project>,
.answer = http::model_of<Project>,
.refusals = {400}});

  // Runs or schedules a procedure of a project that is already stored. The request carries ids and
  // no project body, so unsaved changes in the client play no part in the run.
  router.post("/execute", [](http::Request& req) {
    const std::string project_id = req.query_required("project_id");
    const std::string procedure_id = req.query_required("procedure_id");
    const std::optional<std::string> rrule = req.query("rrule");
    const std::optional<std::string> schedule_name = req.query("schedule_name");
    // An rrule sent empty counts as none. The word chosen here only shapes log lines and messages:
    // a request with a rule is reported as "scheduling failed", one without as "executing failed".
    // The choice between the two is made by execute_or_schedule, which is given the rule itself.
    const std::string operation = rrule && !rrule->empty() ? "scheduling" : "executing";
    // The registry's load, the unknown id and the template refusal are
    // answered as raised; only the service's failures become the 400 below.
    ProjectService::ensure_loaded();
    // Searches the registry once, without the wider fetch the load route falls back on. That is
    // why the 404 below tells the client to save the project first.
    const ProjectPtr project = PROJECTS.find_first([&](const Project& p) { return p.id == project_id; });
    if (!project) {
      logger.error(operation + " failed. Project with id '" + project_id + "' not found");
      throw http::HttpError(404, "Project with id '" + project_id + "' not found. Ensure the project is saved before " +
                                     operation + ".");
    }
    // Checked before a service is built, so a template never gets as far as starting a run or
    // making a schedule.
    if (project->is_template) {
      logger.warning("Attempted to execute template: " + project_id);
      throw http::HttpError(400, "Templates cannot be executed. Save the template as a project first.");
    }
    return http::guard(operation + " procedure", [&] {
      // The registry's project gives only the folder here; what runs is the project held by the
      // service opened on that folder.
      ProjectService service(project->path);
      return http::Response::json(execute_or_schedule(service.project, procedure_id, rrule, schedule_name));
    }, row());
  }, {.summary = "Run a procedure now, or put it on a schedule (container mode).",
.description = "Starts a run of one procedure of a saved project, in a worker process of its own, and answers at once with the new run's record; its `execution_path` names the run in every later request about it.",
.query = {{.name = "project_id", .required = true, .description = "The id of a saved project."},
          {.name = "procedure_id", .required = true, .description = "The id of the project's procedure to run."},
          {.name = "rrule", .description = "In container mode, a recurrence rule that schedules the procedure instead of running it now."},
          {.name = "schedule_name", .description = "The name of the schedule `rrule` makes."}},
.answer = http::any_of<schemas::ExecutionSummary, schemas::Schedule>,
.refusals = {400}});

  router.get("/versions", [](http::Request& req) {
    // The path is checked before the guard, so an unusable one is refused by name and no service
    // is opened on it.
    const std::string project_path = path_query_required(req, "project_path");
    return http::guard("fetching project versions", [&] {
      std::vector<Value> out;
      for (const auto& v : ProjectService(project_path).get_versions()) out.push_back(v->to_value());
      return http::Response::json(http::array(std::move(out)));
    }, row());
  }, {.summary = "The saved versions of a project.",
.query = {{.name = "project_path", .required = true}},
.answer = http::list_of<projects::ProjectVersion>,
.refusals = {400}});

  router.post("/save-as-version", [](http::Request& req) {
    // The body is a version, not a plain project, and is read by its own from_value against the
    // loaded connections. The version's name therefore travels in the body, and the query only
    // says which project it belongs to.
    const auto version = http::read_body_with(req, [](const Value& body) {
      return projects::ProjectVersion::from_value(body, projects::loaded_connections());
    });
    // A version can later be restored as the project, so a reference that names no connection is
    // refused here as well, before it is stored.
    refuse_empty_connection_references(*version);
    const std::string project_path = path_query_required(req, "project_path");
    return http::guard("saving project as version", [&] {
      ProjectService(project_path).save_as_version(*version);
      return http::Response::json(Value());
    }, row());
  }, {.summary = "Save the project's state as a named version.",
.query = {{.name = "project_path", .required = true}},
.body = http::model_of<projects::ProjectVersion>,
.answer = http::nothing,
.refusals = {400}});

  router.post("/revert-to-version", [](http::Request& req) {
    const std::string project_path = path_query_required(req, "project_path");
    const std::string version_name = req.query_required("version_name");
    return http::guard("reverting project to version", [&] {
      // Answers the project as the revert returns it, so the client can replace the state it shows
      // without loading again.
      return http::Response::json(ProjectService(project_path).revert_to_version(version_name)->to_value());
    }, row());
  }, {.summary = "Restore the project from a saved version.",
.query = {{.name = "project_path", .required = true}, {.name = "version_name", .required = true}},
.answer = http::model_of<Project>,
.refusals = {400}});

  router.del("/delete-version", [](http::Request& req) {
    const std::string project_path = path_query_required(req, "project_path");
    const std::string version_name = req.query_required("version_name");
    return http::guard("deleting project version", [&] {
      // Opens the project first and then deletes by name. A failure of either step is answered
      // through the same row, as 400.
      ProjectService(project_path).delete_version(version_name);
      return http::Response::json(Value());
    }, row());
  }, {.summary = "Delete a saved version.",
.query = {{.name = "project_path", .required = true}, {.name = "version_name", .required = true}},
.answer = http::nothing,
.refusals = {400}});

  router.get("/export", [](http::Request& req) {
    const std::string project_path = path_query_required(req, "project_path");
    return http::guard("exporting project", [&] {
      // The archive is built whole in memory before the response is made, so a failure on the way
      // becomes an ordinary error answer and not a download cut short.
      ProjectExport out = export_project(project_path);
      // Only the bytes are moved out of `out`; its download name is still intact for the header
      // set next.
      http::Response r = http::Response::text(std::move(out.zip_bytes), "application/zip");
      r.set_header("Content-Disposition", http::download_disposition(out.download_name));
      return r;
    }, passing_http_errors());
  }, {.summary = "Download the project as a ZIP file.",
.description = "A ZIP file holding the project file of the project in the folder `project_path`. The connections and adaptors it uses are exported on their own routes.",
.query = {{.name = "project_path", .required = true, .description = "The project's folder."}},
.answer_type = "application/zip",
.refusals = {400}});

  router.post("/import", [](http::Request& req) {
    // A reference into the request, which owns the upload. The import finishes within this
    // handler, so the file outlives its use; work put off until later would need its own copy.
    http::UploadedFile& file = req.file_required("file");
    // An absent location is passed on as an empty text, which leaves the choice of the default
    // folder to import_project.
    const std::string location = path_query(req, "location").value_or("");
    return http::guard("importing project", [&] {
      return http::Response::json(model::to_value(import_project(file, location)));
    }, passing_http_errors());
  }, {.summary = "Import a project from a .zip or .json file.",
.description = "Adds a project from a file that `GET /api/projects/export` wrote (or a project file) into the folder `location`. A connection of the project that this data folder lacks is linked to the one connection here of the same name and adaptor where there is exactly one; `warnings` names every connection linked or left unlinked.",
.query = {{.name = "location", .description = "The folder to put the project in; the data folder's Projects folder when not given."}},
.form = {{.name = "file", .description = "The project: a `.zip` file an export wrote, or a project file (`.json`)."}},
.answer = http::model_of<schemas::ImportResult>,
.refusals = {400}});

  router.del("/delete", [](http::Request& req) {
    const std::string project_path = path_query_required(req, "project_path");
    http::GuardOptions o = row();
    // Turns off the stack trace for this route's failures; status and wording stay those of the
    // row.
    o.stack_trace = false;
    return http::guard("deleting project", [&] {
      // An optional lets the service be built inside the try and used after it. This keeps the 404
      // to a project that is not found on opening: a FileNotFound raised by remove itself goes to
      // the guard and is answered 400.
      std::optional<ProjectService> service;
      try {
        service.emplace(project_path);
      } catch (const FileNotFound& e) {
        // Returned as a plain response, so the guard does not treat it as a failure and the 404 is
        // kept.
        return http::Response::detail(404, e.what());
      }
      service->remove();
      return http::Response::json(Value());
    }, o);
  }, {.summary = "Delete a project and its folder.",
.query = {{.name = "project_path", .required = true}},
.answer = http::nothing,
.refusals = {400}});

  router.post("/rename", [](http::Request& req) {
    const std::string project_path = path_query_required(req, "project_path");
    const std::string new_name = req.query_required("new_name");
    return http::guard("renaming project", [&] {
      // Renaming changes the folder and with it the path that names the project in other requests,
      // so the client should go on with the project answered here and not with the path it sent.
      return http::Response::json(ProjectService(project_path).rename(new_name)->to_value());
    }, row());
  }, {.summary = "Give the project's folder a new name.",
.query = {{.name = "project_path", .required = true}, {.name = "new_name", .required = true}},
.answer = http::model_of<Project>,
.refusals = {400}});

  router.post("/match-fields", [](http::Request& req) {
    // The request is turned into its schema before the guard, so a body that does not fit is
    // refused as such and is not counted as a failed match.
    const auto request = http::read_body_with(req, [](const Value& body) {
      return model::from_value<schemas::FieldMatchRequest>(body);
    });
    http::GuardOptions o = http::every_failure_as(500);
    // Splits the failures of the match in two: values the matching cannot work with are the
    // caller's mistake and get 400, while other failures keep the 500 set above. The other project
    // routes answer both kinds with 400.
    o.value_error_status = 400;
    return http::guard("performing field matching", [&] {
      return http::Response::json(model::to_value(ProjectService::match_fields(request)));
    }, o);
  }, {.summary = "Propose source fields for target fields of a step.",
.body = http::model_of<schemas::FieldMatchRequest>,
.answer = http::model_of<schemas::FieldMatchResponse>,
.refusals = {400, 500}});

  return router;
}

}  // namespace vx::api
