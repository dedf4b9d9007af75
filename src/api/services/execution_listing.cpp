// The listing half of ExecutionService: the rows of the executions table,
// from the run folders on disk (desktop mode) or the orchestrator's flow
// runs (container mode).
//
// The desktop scan reads every "execution.json" of every loaded project on
// every call, so it keeps what it needs of each file (its top-level scalar
// keys, read without building the nested step records) in a cache keyed by
// path and checked against the file's inode, size and modification time: a
// worker's save replaces the file, and the next scan reads it again.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "api/globals.hpp"
#include "api/services/executions.hpp"
#include "api/services/projects.hpp"
#include "backend/core/json_keys.hpp"
#include "backend/core/pytext.hpp"
#include "backend/execution_engine/orchestrator.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/projects/procedure.hpp"
#include "backend/util/file_stamp.hpp"

namespace vx::api {

namespace fs = std::filesystem;
using schemas::ExecutionSummary;
using schemas::ExecutionSummaryPage;

namespace {

// The keys of "execution.json" a row is made of.
bool wanted_key(std::string_view key) {
  // Only the keys named here survive the scan, so a key that get_native_executions looks up must
  // be in this set or it reads as absent. The views point at string literals, which live as long
  // as the program.
  static const std::unordered_set<std::string_view> kKeys = {
      "execution_name", "flow_run_id", "procedure_id", "execution_type", "status",
      "error_message",  "start_time",  "end_time",     "duration_seconds"};
  return kKeys.contains(key);
}

// One cached run file. The map is const and shared, so a caller may go on reading it after the
// lock is released, even when another call replaces or erases the entry.
struct CachedKeys {
  FileStamp stamp;
  std::shared_ptr<const ValueMap> keys;
};

// Guards key_cache(). run_file_keys and keep_only take it around their cache accesses only, so
// reading a file from a slow disk does not hold up other listings.
std::mutex& cache_mutex() {
  static std::mutex m;
  return m;
}
// Keyed by the path text of the run file. The scan puts the same file.string() into its seen set,
// and keep_only relies on the two spellings being equal.
std::unordered_map<std::string, CachedKeys>& key_cache() {
  static std::unordered_map<std::string, CachedKeys> cache;
  return cache;
}

// The wanted keys of one run file; nullptr (after the warning) when the
// file is not valid JSON. A file that cannot be opened raises.
std::shared_ptr<const ValueMap> run_file_keys(const fs::path& file) {
  // The stamp is taken before the file is opened so that it can be compared with one taken after
  // the read. Without a stamp the cache is neither consulted nor filled.
  const std::optional<FileStamp> before = FileStamp::of(file);
  if (before) {
    std::lock_guard lock(cache_mutex());
    auto it = key_cache().find(file.string());
    if (it != key_cache().end() && it->second.stamp == *before) return it->second.keys;
  }
  // Read without the file's lock: a half-written file reads as invalid
  // JSON and is skipped for this one call.
  std::ifstream in(file, std::ios::binary);
  if (!in) throw OSError("Could not open " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  json::TopLevelKeys scanned = json::scan_top_level_keys(text.str(), wanted_key);
  if (!scanned.ok()) {
    logger.warning("Failed to read execution " + file.string() + ": " + scanned.error);
    return nullptr;
  }
  // Unlike malformed text, a valid document whose top level is, say, a list raises instead of
  // returning nullptr.
  if (!scanned.top_is_object) throw ValueError("Not an execution record: " + file.string());
  auto keys = std::make_shared<const ValueMap>(std::move(scanned.keys));
  // Cached only when the file did not change while it was read.
  if (const auto after = FileStamp::of(file); before && after && *before == *after) {
    // The lock was released during the read, so two calls that both missed may each store an
    // entry. That does no harm: an entry whose stamp no longer matches the file only causes
    // another read.
    std::lock_guard lock(cache_mutex());
    key_cache()[file.string()] = CachedKeys{*before, keys};
  }
  return keys;
}

// Forgets the files a full scan did not meet (removed runs and projects).
void keep_only(const std::unordered_set<std::string>& seen) {
  // Needs the set of a complete walk, since a partial one would drop entries still in use. An
  // entry dropped too early costs one more read, not a wrong row.
  std::lock_guard lock(cache_mutex());
  std::erase_if(key_cache(), [&](const auto& entry) { return !seen.contains(entry.first); });
}

// The error_code overload turns a missing path or a refused access into false instead of an
// exception, so one bad folder is passed over. Links are followed.
bool folder_exists(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The fallback covers an absent key only: a key that is present with a None value returns None,
// not the fallback.
Value key_or(const ValueMap& keys, std::string_view key, Value fallback) {
  const Value* v = keys.find(key);
  return v ? *v : std::move(fallback);
}

// Missing, None and "" count as empty. This is narrower than a truth test: the number 0 or an
// empty list is still a value here.
bool empty_value(const Value* v) {
  return v == nullptr || v->is_none() || (v->is_string() && v->as_string().empty());
}

// A run record's value as the row's text: times the engine hands over as
// date-times are written as ISO 8601 text.
Value as_row_text(const Value* v) {
  if (v == nullptr) return Value();
  if (v->is_datetime()) return Value(py_isoformat(v->as_datetime()));
  return *v;
}

std::string lower(std::string s) {
  // The cast to unsigned char is required because std::tolower is undefined for negative values,
  // which plain char can give for bytes above 127.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

void ensure_projects_loaded() {
  ProjectService::ensure_loaded();
}

void set(ValueMap& m, const char* key, Value v) { m.set(Value(key), std::move(v)); }

// Reads the number of a duration tag and accepts it only when nothing but white space follows:
// "12.5 " gives 12.5, while "12.5s" gives nullopt. Empty text and numbers out of range make
// std::stod throw, which also ends as nullopt.
std::optional<double> duration_tag_value(const std::string& text) {
  try {
    std::size_t used = 0;
    const std::string trimmed = text;
    // std::stod stops quietly at the first character it cannot use, so the consumed length in used
    // is what reveals trailing text.
    const double d = std::stod(trimmed, &used);
    while (used < trimmed.size() && std::isspace(static_cast<unsigned char>(trimmed[used]))) ++used;
    if (used != trimmed.size()) return std::nullopt;
    return d;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Cuts one page out of rows that are already filtered. total_count is the number of all kept rows,
// not of those on the page. The vector is taken by value so that its rows can be moved out.
ExecutionSummaryPage slice(std::vector<ExecutionSummary> kept, std::int64_t offset, std::int64_t limit) {
  ExecutionSummaryPage page;
  const auto n = static_cast<std::int64_t>(kept.size());
  page.total_count = n;
  // Python's slice rules for the unchecked bounds: negative values count
  // from the end.
  auto clamp = [n](std::int64_t i) { return i < 0 ? std::max<std::int64_t>(0, n + i) : std::min(i, n); };
  // With 5 rows, offset 3 and limit 10 give begin 3 and end min(13, 5) = 5, so two rows. Offset -2
  // with limit 10 gives begin 3 and end 5, the same two rows.
  const std::int64_t begin = clamp(offset);
  const std::int64_t end = clamp(offset + limit);
  // When begin is not below end, as with an offset past the last row, the loop does not run and
  // the page is empty but still carries the total.
  for (std::int64_t i = begin; i < end; ++i) page.executions.push_back(std::move(kept[static_cast<std::size_t>(i)]));
  return page;
}

}  // namespace

// Walks executions/<procedure>/<run>/execution.json of the loaded projects and builds a row per
// run that passes the filters. The filters come after the file is read and after end_if_abandoned,
// so even a narrow query visits the whole tree; keep_only at the end depends on that.
std::vector<ExecutionSummary> ExecutionService::get_native_executions(const std::optional<std::string>& flow_run_id,
                                                                      const std::optional<std::string>& procedure_id) {
  std::vector<ExecutionSummary> out;
  std::unordered_set<std::string> seen;
  for (const auto& project : PROJECTS.snapshot()) {
    if (!project) continue;
    const fs::path executions = fs::path(project->path) / "executions";
    // A project without runs may have no such folder, and the directory_iterator constructor below
    // throws on a missing path.
    if (!folder_exists(executions)) continue;
    for (const auto& procedure_entry : fs::directory_iterator(executions)) {
      if (!folder_exists(procedure_entry.path())) continue;
      const fs::path procedure_folder = procedure_entry.path();
      for (const auto& entry : fs::directory_iterator(procedure_folder)) {
        const std::string folder_name = entry.path().filename().string();
        const fs::path execution_folder = procedure_folder / folder_name;
        const fs::path file = execution_folder / "execution.json";
        // This also drops stray files lying beside the run folders, because no file can exist
        // below a regular file.
        if (!file_exists(file)) continue;
        // Recorded before the file is parsed or filtered, so a run that this call leaves out keeps
        // its cache entry for the next one.
        seen.insert(file.string());
        std::shared_ptr<const ValueMap> keys = run_file_keys(file);
        if (!keys) continue;
        // A run left unfinished by an application that stopped ends before
        // it is listed.
        if (const Value* status = keys->find("status"); status != nullptr && status->is_string() &&
                                                          end_if_abandoned(execution_folder.string(), status->as_string(),
                                                                           !empty_value(keys->find("end_time")))) {
          // The keys in hand were read before end_if_abandoned acted, so the row must be built
          // from a second read. The file may be invalid or half-written by now, hence the repeated
          // null check.
          keys = run_file_keys(file);
          if (!keys) continue;
        }
        // The folder name stands in for the run's name only when the key is absent.
        const Value name = key_or(*keys, "execution_name", Value(folder_name));
        const Value* run_flow_id = keys->find("flow_run_id");
        const Value run_procedure_id = key_or(*keys, "procedure_id", Value(""));
        // A record whose flow_run_id is missing, None or empty gets no row, whatever the filters
        // are.
        if (run_flow_id == nullptr || !run_flow_id->truthy()) continue;
        // An empty filter text means no filter. With a filter set, an id that is not a string
        // cannot match.
        if (flow_run_id && !flow_run_id->empty() && !(run_flow_id->is_string() && run_flow_id->as_string() == *flow_run_id)) {
          continue;
        }
        if (procedure_id && !procedure_id->empty() &&
            !(run_procedure_id.is_string() && run_procedure_id.as_string() == *procedure_id)) {
          continue;
        }
        projects::ProcedurePtr procedure;
        // A lookup that throws must not cost the row: the run stays listed, and the name of its
        // procedure folder is shown in place of the procedure's own name.
        try {
          if (run_procedure_id.is_string()) procedure = project->get_procedure(run_procedure_id.as_string());
        } catch (const std::exception&) {
          procedure = nullptr;
        }
        // The deployment fields are fixed or derived for desktop runs: a run named "load1" gets
        // the deployment name "native-load1". The execution path is the folder the scan found, not
        // anything the record says.
        ValueMap f;
        set(f, "flow_run_id", *run_flow_id);
        set(f, "deployment_id", Value("native-local"));
        set(f, "deployment_name", Value("native-" + py_str(name)));
        set(f, "project_id", Value(project->id));
        set(f, "project_name", Value(project->name()));
        set(f, "project_path", Value(project->path));
        set(f, "procedure_id", run_procedure_id);
        set(f, "procedure_name", Value(procedure ? procedure->name : procedure_folder.filename().string()));
        set(f, "execution_name", name);
        set(f, "execution_path", Value(execution_folder.string()));
        set(f, "execution_type", key_or(*keys, "execution_type", Value("immediate")));
        set(f, "status", key_or(*keys, "status", Value("Unknown")));
        set(f, "message", key_or(*keys, "error_message", Value()));
        set(f, "start_time", key_or(*keys, "start_time", Value()));
        set(f, "end_time", key_or(*keys, "end_time", Value()));
        set(f, "vx_duration_seconds", key_or(*keys, "duration_seconds", Value()));
        out.push_back(ExecutionSummary::from_fields(f));
      }
    }
  }
  // Reached only after the walk has finished. An exception on the way leaves the cache untouched,
  // which is right because seen would then be incomplete.
  keep_only(seen);
  // Newest first by the start time's text; none sorts as "" (last); equal
  // keys keep their scan order.
  std::stable_sort(out.begin(), out.end(), [](const ExecutionSummary& a, const ExecutionSummary& b) {
    // Comparing text gives time order only while the start times share one ISO layout and offset.
    // The comparison must stay strict: with >= equal rows would each sort before the other, which
    // the sort does not allow.
    return a.start_time.value_or("") > b.start_time.value_or("");
  });
  return out;
}

// Builds the row of one orchestrator run. The project and procedure come from the deployment
// parameters, the path and name from the parameters or else the tags, and gaps are filled with
// defaults, so a run of a project that is not loaded still gets a row.
ExecutionSummary ExecutionService::create_execution_summary(const Value& run_data,
                                                            const std::vector<projects::ProjectPtr>& projects) {
  // Stands in for a run or parameter value that is not a map, so the lookups below find nothing
  // and the defaults apply. It is static because the references bound to it must stay valid
  // through the whole call.
  static const ValueMap kEmpty;
  const ValueMap& run = run_data.is_map() ? run_data.as_map() : kEmpty;
  const Value* params_value = run.find("deployment_parameters");
  const ValueMap& params = params_value && params_value->is_map() ? params_value->as_map() : kEmpty;
  const Value* project_id = params.find("project_id");
  const Value* project_path = params.find("project_path");
  const Value procedure_id = key_or(params, "procedure_id", Value("unknown"));

  projects::ProjectPtr project;
  // The id is tried first. The path is a second chance, used also when an id was given but no
  // loaded project has it.
  if (!empty_value(project_id)) {
    for (const auto& p : projects) {
      if (p && project_id->is_string() && p->id == project_id->as_string()) {
        project = p;
        break;
      }
    }
  }
  if (!project && !empty_value(project_path)) {
    for (const auto& p : projects) {
      if (p && project_path->is_string() && p->path == project_path->as_string()) {
        project = p;
        break;
      }
    }
  }
  projects::ProcedurePtr procedure;
  if (project && procedure_id.is_string()) procedure = project->get_procedure(procedure_id.as_string());

  std::optional<std::string> tag_path, tag_name;
  std::optional<double> duration;
  if (const Value* tags = run.find("tags"); tags && tags->is_list()) {
    for (const Value& tag : tags->as_list().items) {
      if (!tag.is_string()) continue;
      const std::string& t = tag.as_string();
      // Splits at the first colon only, so a value may contain colons itself: "execution_name:a:b"
      // gives "a:b". When a prefix occurs twice, the later tag wins.
      const std::string value = t.find(':') == std::string::npos ? std::string() : t.substr(t.find(':') + 1);
      if (t.starts_with("execution_path:")) {
        tag_path = value;
      } else if (t.starts_with("execution_name:")) {
        tag_name = value;
      } else if (t.starts_with("vx_duration:") || t.starts_with("vxn_duration:")) {
        // A tag that does not parse leaves a duration found earlier in place; only a warning is
        // logged.
        if (const auto d = duration_tag_value(value)) {
          duration = d;
        } else {
          logger.warning("Invalid duration tag format: " + t);
        }
      }
    }
  }
  const Value* param_path = params.find("execution_path");
  const Value* param_name = params.find("execution_name");
  // A parameter outranks the tag of the same meaning. The tag is used when the parameter is
  // missing, None or "".
  const Value raw_path = !empty_value(param_path) ? *param_path : (tag_path ? Value(*tag_path) : Value());
  const Value execution_name = !empty_value(param_name) ? *param_name : (tag_name ? Value(*tag_name) : Value());

  Value resolved = raw_path;
  // The recorded path may not exist here. If the run was stored under /old/p and the project is at
  // /new/p, the path is rebuilt as /new/p/executions/<procedure>/<run>, the layout the desktop
  // scan walks. It replaces the recorded one only when the rebuilt folder exists and the recorded
  // one does not.
  if (project && procedure && !empty_value(&raw_path) && !empty_value(project_id) && !empty_value(&execution_name) &&
      execution_name.is_string()) {
    const fs::path rebuilt = fs::path(project->path) / "executions" / procedure->name / execution_name.as_string();
    const bool raw_exists = raw_path.is_string() && folder_exists(raw_path.as_string());
    if (folder_exists(rebuilt) && !raw_exists) resolved = Value(rebuilt.string());
  }

  const Value state_name = key_or(run, "state_name", Value("Unknown"));
  const Value* state_message = run.find("state_message");
  const std::string message_text =
      state_message && state_message->is_string() ? state_message->as_string() : std::string();
  Value reason;
  // Only cancelled and failed runs get a reason, found by searching the message without regard to
  // case. The order of the tests decides: "Execution cancelled: concurrency limit" gives
  // concurrency_limit, since that test comes before the one for user_cancelled. Without a match
  // the reason stays None.
  if (state_name.is_string()) {
    const std::string state = upper(state_name.as_string());
    if (state == "CANCELLED" || state == "FAILED") {
      const std::string m = lower(message_text);
      if (m.find("schedule was deactivated") != std::string::npos) {
        reason = Value("schedule_deactivated");
      } else if (m.find("concurrency limit") != std::string::npos) {
        reason = Value("concurrency_limit");
      } else if (m.find("execution cancelled") != std::string::npos) {
        reason = Value("user_cancelled");
      }
    }
  }
  const Value* execution_type = params.find("execution_type");
  const Value* schedule_type = params.find("schedule_type");
  const Value* tags = run.find("tags");

  // For an unknown project the raw id and path from the parameters are kept, so the row can still
  // be traced although its name reads "Unknown Project". The status keeps the spelling the run
  // has; the upper-case copy served only the comparison.
  ValueMap f;
  set(f, "flow_run_id", key_or(run, "flow_run_id", Value("")));
  set(f, "deployment_id", key_or(run, "deployment_id", Value("")));
  set(f, "deployment_name", key_or(run, "deployment_name", Value("Unknown")));
  set(f, "project_id", project ? Value(project->id) : (project_id ? *project_id : Value()));
  set(f, "project_name", project ? Value(project->name()) : Value("Unknown Project"));
  set(f, "project_path", project ? Value(project->path) : (!empty_value(project_path) ? *project_path : Value("Unknown")));
  set(f, "procedure_id", procedure_id);
  set(f, "procedure_name", procedure ? Value(procedure->name) : Value("Unknown Procedure"));
  set(f, "execution_name", execution_name);
  set(f, "execution_path", resolved);
  set(f, "execution_type", !empty_value(execution_type) ? *execution_type : Value("immediate"));
  set(f, "schedule_type", !empty_value(schedule_type) ? *schedule_type : Value());
  set(f, "status", state_name);
  set(f, "message", message_text.empty() ? Value() : Value(message_text));
  set(f, "cancellation_reason", reason);
  set(f, "created_at", as_row_text(run.find("created")));
  set(f, "start_time", as_row_text(run.find("start_time")));
  set(f, "end_time", as_row_text(run.find("end_time")));
  set(f, "expected_start_time", as_row_text(run.find("expected_start_time")));
  set(f, "total_run_time", key_or(run, "total_run_time", Value()));
  set(f, "vx_duration_seconds", duration ? Value(*duration) : Value());
  set(f, "tags", tags && !tags->is_none() ? *tags : Value::list());
  return ExecutionSummary::from_fields(f);
}

// Desktop mode applies the flow run and procedure filters. Container mode passes the flow run id
// and limit to the orchestrator and then filters by procedure and deployment, so fewer rows than
// the limit can come back. A failure is logged and answered with an empty list.
std::vector<ExecutionSummary> ExecutionService::get_executions_filtered(const std::optional<std::string>& flow_run_id,
                                                                        const std::optional<std::string>& procedure_id,
                                                                        const std::optional<std::string>& deployment_id,
                                                                        const std::optional<std::int64_t>& limit) {
  try {
    // Must come before the snapshot below and before the desktop scan, as both see only projects
    // that are already loaded.
    ensure_projects_loaded();
    if (execution_engine::native_mode()) return get_native_executions(flow_run_id, procedure_id);
    std::vector<ExecutionSummary> out;
    const auto projects = PROJECTS.snapshot();
    for (const Value& run : execution_engine::get_flow_runs(flow_run_id, limit)) {
      // The filters look at the raw run first, which spares rejected runs the project search and
      // folder checks of create_execution_summary.
      if ((procedure_id && !procedure_id->empty()) || (deployment_id && !deployment_id->empty())) {
        const ValueMap* params = nullptr;
        if (run.is_map()) {
          if (const Value* p = run.as_map().find("deployment_parameters"); p && p->is_map()) params = &p->as_map();
        }
        // The default equals the one in create_execution_summary, so filtering by "unknown" finds
        // exactly the runs whose row shows that id.
        const Value run_procedure = params ? key_or(*params, "procedure_id", Value("unknown")) : Value("unknown");
        if (procedure_id && !procedure_id->empty() &&
            !(run_procedure.is_string() && run_procedure.as_string() == *procedure_id)) {
          continue;
        }
        // There is no text default here: a run without a deployment id fails any deployment
        // filter.
        const Value run_deployment = run.is_map() ? key_or(run.as_map(), "deployment_id", Value()) : Value();
        if (deployment_id && !deployment_id->empty() &&
            !(run_deployment.is_string() && run_deployment.as_string() == *deployment_id)) {
          continue;
        }
      }
      out.push_back(create_execution_summary(run, projects));
    }
    logger.info("Returning " + std::to_string(out.size()) + " filtered executions");
    return out;
  } catch (const std::exception& e) {
    logger.error(std::string("Error fetching filtered executions: ") + e.what());
    return {};
  }
}

// Takes one of three routes. Desktop mode filters a full scan and slices it; a type filter in
// container mode builds rows first and slices what remains; otherwise the orchestrator does the
// paging. Errors are logged and end in an empty page.
ExecutionSummaryPage ExecutionService::get_executions_paginated(std::int64_t offset, std::int64_t limit,
                                                                const std::optional<std::vector<std::string>>& state_types,
                                                                const std::optional<std::string>& execution_type) {
  try {
    ensure_projects_loaded();
    const bool by_type = execution_type && !execution_type->empty();
    if (execution_engine::native_mode()) {
      std::vector<ExecutionSummary> kept;
      for (auto& s : get_native_executions()) {
        // States are compared as exact text, including case. A missing or empty list lets every
        // state through.
        if (state_types && !state_types->empty() &&
            std::find(state_types->begin(), state_types->end(), s.status) == state_types->end()) {
          continue;
        }
        if (by_type && s.execution_type != *execution_type) continue;
        kept.push_back(std::move(s));
      }
      return slice(std::move(kept), offset, limit);
    }
    const auto projects = PROJECTS.snapshot();
    if (by_type) {
      // Only the newest 10,000 matching runs are considered on this path.
      auto [runs, ignored] = execution_engine::get_flow_runs_paginated(0, 10000, state_types);
      (void)ignored;
      std::vector<ExecutionSummary> kept;
      // The type is known only once the row is built, because it comes from the parameters with
      // "immediate" as default. Paging and the total must therefore be worked out from the kept
      // rows, not from the orchestrator's count.
      for (const Value& run : runs) {
        ExecutionSummary s = create_execution_summary(run, projects);
        if (s.execution_type == *execution_type) kept.push_back(std::move(s));
      }
      return slice(std::move(kept), offset, limit);
    }
    // The runs already are the requested page, so slice must not be applied: it would take the
    // offset off a second time.
    auto [runs, total] = execution_engine::get_flow_runs_paginated(offset, limit, state_types);
    ExecutionSummaryPage page;
    for (const Value& run : runs) page.executions.push_back(create_execution_summary(run, projects));
    page.total_count = total;
    return page;
  } catch (const std::exception& e) {
    logger.error(std::string("Error fetching paginated executions: ") + e.what());
    return {};
  }
}

}  // namespace vx::api
