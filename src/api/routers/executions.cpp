/*
 * Answers requests about runs by handing their query values to ExecutionService and sending back
 * the records, projects or pages it returns as JSON. A route that names a run first has its path
 * resolved to a folder, and a path that cannot be resolved ends there as a refusal. Query values
 * are read before http::guard is entered, so a refusal of one leaves the handler as raised, while
 * failures of the guarded work become answers shaped by the route's GuardOptions. Handlers keep no
 * state between requests: a service is built for the folder at hand and dropped again.
 */
#include "api/routers/executions.hpp"
#include "api/http/route_doc.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "api/routers/execution_reports.hpp"
#include "api/services/execution_paths.hpp"
#include "api/schemas/execution_summary.hpp"
#include "api/services/executions.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/projects/project.hpp"

namespace vx::api {

namespace fs = std::filesystem;

namespace {

// Every failure is one answer of the route: logged under its prefix and
// answered with `status`, an HTTP error included.
http::GuardOptions failing_with(int status) { return http::every_failure_as(status); }

// The run folder a request names, or the route's refusal of a path that is
// not one: the caller's mistake (400), logged under the route's line, with
// nothing read.
std::optional<http::Response> refuse_unless_run_folder(std::string_view doing, const std::string& execution_path,
                                                       http::GuardOptions options, std::string& folder) {
  // `folder` is assigned only when the path resolves. An empty optional therefore means "go on,
  // the folder is set", and a filled one is the answer to return at once with `folder` left as it
  // was.
  try {
    folder = resolve_execution_path(execution_path);
    return std::nullopt;
  } catch (const ValueError&) {
    // `options` is a copy, so this 400 stays inside the function. A load passes 500: a path
    // refused with ValueError is answered 400, a different failure while resolving keeps 500, and
    // the caller's later guard is unaffected.
    options.status = 400;
    return http::answer_failure(doing, options);
  } catch (...) {
    // answer_failure is handed no exception, so it is called from within the handler, where the
    // exception is still the current one.
    return http::answer_failure(doing, options);
  }
}

// How long a load waits before its second look for a missing file.
constexpr std::chrono::seconds kLoadRetryPause{3};

// Looks for the record at most twice. The first look is guarded and can end in a record or a 500;
// a missing file leads to the pause and a second look. If a worker writes its file one second
// after the first look, the request still waits out its three seconds and then answers the record;
// if the file is still absent, the answer is 202.
http::Response load(http::Request& req) {
  const std::string execution_path = req.query_required("execution_path");
  const std::string doing = "loading execution " + execution_path;
  std::string folder;
  if (auto refused = refuse_unless_run_folder(doing, execution_path, failing_with(500), folder)) return *refused;
  bool missing = false;
  http::Response first = http::guard(doing, [&] {
    // The missing file is caught inside the guarded function, because the guard would otherwise
    // treat it as a failure and answer 500 before a retry could happen.
    try {
      return http::Response::json(ExecutionService(folder).load(true)->to_value());
    } catch (const FileNotFound&) {
      missing = true;
      // This empty response only gives the function something to return; with `missing` set it is
      // dropped and never sent.
      return http::Response();
    }
  }, failing_with(500));
  // A record or a failure from the first look goes out without delay, so the pause is paid only
  // for a missing file.
  if (!missing) return first;

  // The worker may not have written the file yet: one more look after a
  // pause. A failure of that look other than a missing file is not this
  // route's answer.
  logger.debug("Execution file not found at " + execution_path + ", waiting and retrying...");
  execution_sleep(kLoadRetryPause);
  try {
    // Builds a new service for the second look, since the first one ended with the guarded
    // function. The folder resolved above is used again, so the path is not checked twice.
    const projects::ExecutionPtr execution = ExecutionService(folder).load(true);
    logger.debug("Successfully loaded execution after retry: " + execution->execution_name());
    return http::Response::json(execution->to_value());
  } catch (const FileNotFound&) {
    logger.warning("Execution file still not found after retry at " + execution_path);
    // Answered as 202 and logged as a warning, not an error: a run that has just been started may
    // have no file yet, and the client is expected to ask again.
    return http::Response::detail(202, "Execution starting, please retry in a moment");
  }
}

// Looks in two places, in order: the project.json snapshot in the run's folder, then the project
// embedded in the run's record. The record is not read at all when a snapshot exists.
http::Response project(http::Request& req) {
  const std::string execution_path = req.query_required("execution_path");
  http::GuardOptions o;
  // These options are filled in here instead of through failing_with because the text of the
  // answer is set too. The path check receives a copy of them, so a bad path is answered 400 with
  // the same "Error loading project: " wording.
  o.status = 500;
  o.map_known_errors = false;
  o.detail = [](const std::string&, const std::string& message) { return "Error loading project: " + message; };
  const std::string doing = "loading project for execution " + execution_path;
  std::string folder;
  if (auto refused = refuse_unless_run_folder(doing, execution_path, o, folder)) return *refused;
  return http::guard(doing, [&] {
    const fs::path snapshot = fs::path(folder) / "project.json";
    std::error_code ec;
    // With an error code given, exists reports a failed check as false instead of throwing, and
    // the route then turns to the run's record.
    if (fs::exists(snapshot, ec)) {
      std::ifstream in(snapshot, std::ios::binary);
      // A snapshot that exists but does not open is raised as a failure; it does not fall back to
      // the record, which would hide the unreadable file.
      if (!in) throw OSError("Could not read " + snapshot.string());
      std::ostringstream text;
      text << in.rdbuf();
      const projects::ProjectPtr p =
          projects::Project::from_value(json::parse(text.str()), projects::loaded_connections());
      return http::Response::json(p->to_value());
    }
    ExecutionService service(folder);
    projects::ExecutionPtr execution;
    try {
      execution = service.load();
    } catch (const FileNotFound&) {
      // Neither a snapshot nor a record: the path names a folder that holds
      // no run (a procedure's folder, a run folder never written), which is
      // the caller's mistake, answered like any other path that is no run.
      http::GuardOptions refused = o;
      refused.status = 400;
      // The refusal is returned from the guarded function as an ordinary response, so the guard
      // passes it on and its own 500 is not applied. Changing a copy of the options keeps `o` at
      // 500 for the other failures.
      return http::answer_failure(doing, refused);
    }
    // The cast gives null both when the record carries no project and when what it carries is not
    // a Project, so the two cases share the error below.
    if (const auto embedded = std::dynamic_pointer_cast<projects::Project>(execution->project())) {
      return http::Response::json(embedded->to_value());
    }
    throw http::HttpError(404, "Project not found for execution");
  }, o);
}

// The path is resolved inside the guard here, unlike in the two handlers above: a bad path and a
// failed cancel both get 400, so no separate refusal step is needed.
http::Response cancel(http::Request& req) {
  const std::string execution_path = req.query_required("execution_path");
  return http::guard("cancelling execution " + execution_path, [&] {
    ExecutionService service(resolve_execution_path(execution_path));
    return http::Response::json(service.cancel()->to_value());
  }, failing_with(400));
}

// A page's start and size count rows: a negative one has no meaning, and
// would reach the slicing of the listing as a position from its end.
std::int64_t page_figure(const http::Request& req, std::string_view name, std::int64_t fallback) {
  // The fallback stands in for an absent figure only. An offset of 0 passes, while -1 is refused
  // with the place "query", "offset".
  const std::int64_t value = req.query_int(name).value_or(fallback);
  if (value < 0) {
    throw http::ValidationError({http::ValidationIssue{
        {"query", std::string(name)}, "Input should be greater than or equal to 0", "greater_than_equal"}});
  }
  return value;
}

http::Response paginated(http::Request& req) {
  // Both figures are read ahead of the guard so that the refusal of a negative one is not folded
  // into the guard's 400. The fallbacks 0 and 50 are repeated as default values in the route's
  // declaration and must change together with it.
  const std::int64_t offset = page_figure(req, "offset", 0);
  const std::int64_t limit = page_figure(req, "limit", 50);
  std::optional<std::vector<std::string>> state_types;
  // A filter that names no state is passed on as absent, not as an empty list, which could be read
  // as "match none of them".
  if (auto list = req.query_list("state_type"); !list.empty()) state_types = std::move(list);
  const std::optional<std::string> execution_type = req.query("execution_type");
  return http::guard("fetching paginated executions", [&] {
    return http::Response::json(
        ExecutionService::get_executions_paginated(offset, limit, state_types, execution_type).to_value());
  }, failing_with(400));
}

// Absent filters stay empty optionals, so the service can tell "not given" from an empty text. No
// default limit is put in here, unlike the paginated route's 50.
http::Response list(http::Request& req) {
  const std::optional<std::string> flow_run_id = req.query("flow_run_id");
  const std::optional<std::string> procedure_id = req.query("procedure_id");
  const std::optional<std::string> deployment_id = req.query("deployment_id");
  const std::optional<std::int64_t> limit = req.query_int("limit");
  return http::guard("fetching executions", [&] {
    std::vector<Value> rows;
    for (const auto& s : ExecutionService::get_executions_filtered(flow_run_id, procedure_id, deployment_id, limit)) {
      rows.push_back(s.to_value());
    }
    return http::Response::json(http::array(std::move(rows)));
  }, failing_with(400));
}

}  // namespace

// Pairs each handler with its description for the API documentation. The handlers read the query
// themselves, so a parameter renamed, made optional or given another default has to be changed in
// both places.
http::Router executions_router() {
  http::Router router("/executions", "executions");
  // 202 stands among the refusals because that answer carries a detail message instead of the
  // record the route otherwise gives.
  router.get("/load", load, {.summary = "Load one run's record.",
.description = "The record of one run: its status, progress, times, error message and one entry per step, as its progress file holds it, read again at every request.",
.query = {{.name = "execution_path", .required = true, .description = "The run's folder, as the run's `execution_path` gives it."}},
.answer = http::model_of<projects::Execution>,
.refusals = {202, 400, 500}});
  router.get("/project", project, {.summary = "The project snapshot taken when the run started.",
.query = {{.name = "execution_path", .required = true, .description = "The run's folder, as the run's `execution_path` gives it."}},
.answer = http::model_of<projects::Project>,
.refusals = {400, 500}});
  router.post("/cancel", cancel, {.summary = "Ask a run to stop.",
.description = "Asks a run to stop and answers its record: a running run is `CANCELLING` until its worker has stopped, and then `CANCELLED`.",
.query = {{.name = "execution_path", .required = true, .description = "The run's folder, as the run's `execution_path` gives it."}},
.answer = http::model_of<projects::Execution>,
.refusals = {400}});
  // The report routes go on this same router and so share its /executions prefix.
  add_execution_report_routes(router);
  router.get("/paginated", paginated, {.summary = "One page of runs with the total count.",
.query = {{.name = "offset", .type = http::QueryParam::Type::Integer, .default_value = Value(0),
           .keywords = http::object({{"minimum", 0}})},
          {.name = "limit", .type = http::QueryParam::Type::Integer, .default_value = Value(50),
           .keywords = http::object({{"minimum", 0}})},
          {.name = "state_type", .type = http::QueryParam::Type::StringList}, {.name = "execution_type"}},
.answer = http::model_of<schemas::ExecutionSummaryPage>,
.refusals = {400}});
  router.get("", list, {.summary = "Every listed run, optionally filtered.",
.description = "The runs listed in the data folder, optionally only those of one procedure (`procedure_id`), and at most `limit` of them.",
.query = {{.name = "flow_run_id", .description = "Only the run of this id."}, {.name = "procedure_id", .description = "Only the runs of the procedure of this id."}, {.name = "deployment_id", .description = "Only the runs of this deployment, when runs are kept by an orchestrator; runs made by this application's own workers all belong to `native-local`, and the filter is not applied to them."}, {.name = "limit", .type = http::QueryParam::Type::Integer, .description = "At most this many runs, when runs are kept by an orchestrator; the runs made by this application's own workers are all listed."}},
.answer = http::list_of<schemas::ExecutionSummary>,
.refusals = {400}});
  return router;
}

}  // namespace vx::api
