/*
 * Connects the engine to the orchestrator in container mode: it hands over runs, lists, cancels
 * and tags them, and turns raw flow runs and deployments into the application's own maps. An entry
 * point typically reads the configuration, leaves early in native mode and builds a client for
 * that one call, so no client or run is kept between calls. Raw answers go through the small field
 * readers into the conversions. The run listings first cancel pending runs of paused deployments,
 * then read. Status, tag and cancel updates only log their failures, while hand-over and
 * deployment changes let them reach the caller.
 */
#include "backend/execution_engine/orchestrator.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "backend/core/environment.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/helpers.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/value_map.hpp"
#include "backend/execution_engine/execution_engine.hpp"
#include "backend/execution_engine/orchestrator_client.hpp"
#include "backend/logging/csv_logging.hpp"

namespace vx::execution_engine {

namespace {

Value object(std::initializer_list<ValueMap::Entry> entries) {
  return Value(std::make_shared<ValueMap>(entries));
}

// A field the orchestrator's object must have (it may be null): a missing
// one fails the conversion, as a missing attribute would.
const Value& field(const Value& object, const char* name) {
  // The returned reference points into the object's own map, so it must not outlive that object;
  // callers here read it from a value they hold.
  if (!object.is_map()) throw TypeError(std::string("Orchestrator object is not a mapping (reading '") + name + "')");
  return object.as_map().at(Value(name));
}

// A field that may be null: an answer that leaves it out means null too.
Value optional_field(const Value& object, const char* name) {
  if (!object.is_map()) throw TypeError(std::string("Orchestrator object is not a mapping (reading '") + name + "')");
  // Returns a Value rather than a reference, so a caller may pass a temporary, as
  // update_flow_run_tags does with the client's answer.
  const Value* v = object.as_map().find(name);
  return v ? *v : Value();
}

std::string id_text(const Value& id) {
  if (id.is_string()) return id.as_string();
  return py_str(id);
}

// An orchestrator timestamp as a DateTime value; null stays None.
Value timestamp(const Value& v) {
  // A value that is already a DateTime passes unchanged, so both raw text and converted values may
  // come in.
  if (v.is_none() || v.is_datetime()) return v;
  if (!v.is_string()) throw TypeError("Orchestrator timestamp is not text: " + py_repr(v));
  return Value(datetime_fromisoformat(v.as_string()));
}

// The same as ISO 8601 text; null stays None.
Value iso_text(const Value& v) {
  // Text is parsed and written out again rather than passed through, so the views show timestamps
  // in one form whatever form the answer used.
  const Value t = timestamp(v);
  if (t.is_none()) return t;
  return Value(py_isoformat(t.as_datetime()));
}

// A run time in seconds as a Duration; null and zero give None.
Value run_time(const Value& v) {
  if (v.is_none()) return v;
  if (v.is_duration()) return v.as_duration().total_microseconds() == 0 ? Value() : v;
  if (!v.is_number()) throw TypeError("Orchestrator run time is not a number: " + py_repr(v));
  const double seconds = v.is_float() ? v.as_float() : static_cast<double>(v.as_int());
  // Rounds to whole microseconds before the zero test: 1.5 s becomes 1500000, while 0.0000004 s is
  // 0.4 microseconds, rounds to 0 and gives None like a true zero.
  const auto micros = static_cast<std::int64_t>(std::llround(seconds * 1e6));
  if (micros == 0) return Value();
  return Value(Duration::from_microseconds(micros));
}

// Gives a list of plain strings for callers that edit tags before sending them back; null tags
// mean an empty list, and an entry that is not text is turned into text.
std::vector<std::string> tags_of(const Value& tags) {
  std::vector<std::string> out;
  if (tags.is_none()) return out;
  for (const Value& t : tags.as_list().items) out.push_back(t.is_string() ? t.as_string() : py_str(t));
  return out;
}

Value tags_value(const Value& tags) {
  if (tags.is_none()) return Value::list();
  // A deep copy, so that a later change to the view's tags cannot reach the orchestrator's answer
  // it was made from.
  return tags.deep_copy();
}

// The state's name and message; absent or null state: none.
const Value* state_of(const Value& run) {
  // The result points into `run`, so it is valid only while that value lives unchanged.
  if (!run.is_map()) throw TypeError("Orchestrator flow run is not a mapping");
  const Value* state = run.as_map().find("state");
  return !state || state->is_none() ? nullptr : state;
}

std::string error_text(const std::exception& e) { return e.what(); }

OrchestratorConfig container_config() { return orchestrator_config(); }

// What stands for loading the orchestrator's client library: a container
// without an orchestrator address cannot reach it at all. The listings let
// that reach their callers rather than answer as if there were no runs.
void require_configured(const OrchestratorConfig& config) { require_orchestrator_address(config); }

}  // namespace

bool native_mode() { return orchestrator_config().native_mode; }

// --- conversions --------------------------------------------------------------

// The state, times and tags of a flow run, as every view of a run shows them.
static void add_run_state(Value& out, const Value& run, const char* state_when_missing) {
  // `out` must already be a map; the keys are added to it in place. The fallback name is used only
  // when there is no state at all: a state that is present must have a name, and only its message
  // may be left out.
  const Value* state = state_of(run);
  ValueMap& m = out.as_map();
  m.set(Value("state_name"), state ? field(*state, "name") : Value(state_when_missing));
  m.set(Value("state_message"), state ? optional_field(*state, "message") : Value());
  m.set(Value("created"), iso_text(optional_field(run, "created")));
  m.set(Value("start_time"), iso_text(optional_field(run, "start_time")));
  m.set(Value("end_time"), iso_text(optional_field(run, "end_time")));
  m.set(Value("expected_start_time"), iso_text(optional_field(run, "expected_start_time")));
  m.set(Value("total_run_time"), run_time(optional_field(run, "total_run_time")));
  m.set(Value("tags"), tags_value(optional_field(run, "tags")));
}

// A None deployment is allowed and gives an empty deployment id, the name "Unknown" and empty
// parameters. With a deployment, its id and name must be present.
Value flow_run_to_dict(const Value& run, const Value& deployment) {
  const bool with = !deployment.is_none();
  Value parameters = with ? optional_field(deployment, "parameters") : Value::map();
  // A deployment whose parameters are null shows an empty map, so readers of the view need no null
  // check.
  if (parameters.is_none()) parameters = Value::map();
  Value out = object({
      {"flow_run_id", id_text(field(run, "id"))},
      {"deployment_id", with ? Value(id_text(field(deployment, "id"))) : Value("")},
      {"deployment_name", with ? field(deployment, "name") : Value("Unknown")},
      {"deployment_parameters", parameters},
  });
  add_run_state(out, run, "Unknown");
  return out;
}

Value deployment_to_dict(const Value& deployment) {
  Value parameters = optional_field(deployment, "parameters");
  if (parameters.is_none() || (parameters.is_map() && parameters.as_map().empty())) parameters = Value::map();
  Value tags = optional_field(deployment, "tags");
  if (tags.is_none() || (tags.is_list() && tags.as_list().items.empty())) tags = Value::list();
  Value rrule;
  Value timezone;
  const Value schedules = optional_field(deployment, "schedules");
  // An empty list is not truthy, which is what makes front() below valid.
  if (schedules.truthy()) {
    // Only the first schedule is shown; further entries of the list are ignored.
    const Value& entry = schedules.is_list() ? schedules.as_list().items.front() : schedules;
    const Value* schedule = entry.is_map() ? entry.as_map().find("schedule") : nullptr;
    if (schedule && schedule->is_map()) {
      // The two keys are read independently: a schedule of another kind, with a timezone but no
      // rrule, leaves rrule None and still shows its timezone.
      if (const Value* r = schedule->as_map().find("rrule")) rrule = *r;
      if (const Value* z = schedule->as_map().find("timezone")) timezone = *z;
    }
  }
  // `created` stays a DateTime value here, whereas the flow run views carry their times as ISO
  // text.
  return object({
      {"id", id_text(field(deployment, "id"))},
      {"name", field(deployment, "name")},
      {"parameters", parameters},
      {"paused", field(deployment, "paused")},
      {"tags", tags},
      {"work_pool_name", optional_field(deployment, "work_pool_name")},
      {"created", timestamp(optional_field(deployment, "created"))},
      {"rrule", rrule},
      {"timezone", timezone},
  });
}

// --- work pool and run hand-over ---------------------------------------------

void init_prefect_work_pool() {
  const OrchestratorConfig config = container_config();
  if (config.native_mode) return;
  logger.info("Initializing Prefect work pool...");
  OrchestratorClient client(config);
  // The read serves only as a test that the pool exists; its answer is dropped. The creation
  // stands after the catch, so a failure to create the pool does reach the caller.
  try {
    (void)client.read_work_pool(WORK_POOL_NAME);
    return;
  } catch (const std::exception&) {
    // Missing or unreadable: either way the pool is created below.
  }
  (void)client.create_work_pool(WORK_POOL_NAME, WORK_POOL_TYPE,
                                object({{"job_configuration", object({{"working_dir", WORK_POOL_WORKING_DIR}})}}));
  logger.info(std::string("Created work pool '") + WORK_POOL_NAME + "' with working_dir=" + WORK_POOL_WORKING_DIR);
}

// Nothing is caught here, so a failed request reaches the caller. If the deployment succeeds and
// starting the run then fails, the deployment stays in place.
DeployResult deploy_and_run(const std::string& deployment_name, const Value& deployment_params,
                            const std::optional<std::string>& rrule) {
  const OrchestratorConfig config = container_config();
  if (config.native_mode) throw RuntimeError("deploy_and_run is not available in native mode");
  OrchestratorClient client(config);
  DeploymentRequest request;
  request.flow_name = FLOW_NAME;
  request.name = deployment_name;
  request.work_pool_name = WORK_POOL_NAME;
  request.entrypoint = FLOW_ENTRYPOINT;
  request.entrypoint_type = "MODULE_PATH";
  request.build = false;
  request.rrule = rrule;
  // One run of a deployment at a time: with CANCEL_NEW, a run that comes due while another is
  // still active is cancelled instead of waiting in a queue.
  request.concurrency_limit = 1;
  request.collision_strategy = "CANCEL_NEW";
  request.parameters = deployment_params;
  DeployResult result;
  result.deployment_id = client.deploy(request);
  // A deployment with a rule is left to its schedule, and the result then holds only the
  // deployment id. Without a rule, or with an empty one, a run is started at once.
  if (rrule && !rrule->empty()) return result;

  const Value run = client.create_flow_run_from_deployment(result.deployment_id);
  const std::string run_id = id_text(field(run, "id"));
  logger.info("Triggered immediate flow run: " + run_id);
  result.flow_run_id = run_id;
  Value info = object({});
  // A new run answered without a state is shown as "Scheduled", where the listings would say
  // "Unknown".
  add_run_state(info, run, "Scheduled");
  result.flow_run_info = std::move(info);
  return result;
}

// Counts the runs that one query returns, so ACTIVE_RUN_READ_LIMIT bounds the answer. Errors are
// not turned into 0: a caller would otherwise take an unreachable orchestrator for an idle one.
std::int64_t check_active_flow_runs(bool exclude_current) {
  const OrchestratorConfig config = container_config();
  if (config.native_mode) return 0;
  std::vector<Value> runs;
  {
    OrchestratorClient client(config);
    FlowRunQuery query;
    query.state_types = std::vector<std::string>{"RUNNING", "PENDING"};
    query.limit = ACTIVE_RUN_READ_LIMIT;
    runs = client.read_flow_runs(query);
  }
  const auto count = static_cast<std::int64_t>(runs.size());
  if (!exclude_current) return count;
  // With three active runs and this process's own among them, the answer is 2. A process not
  // started for a flow run has no id to leave out and gets the full count.
  const auto current = get_current_flow_run_id();
  if (!current) return count;
  return std::count_if(runs.begin(), runs.end(),
                       [&](const Value& run) { return id_text(field(run, "id")) != *current; });
}

std::pair<std::optional<std::string>, std::optional<std::string>> get_flow_run_context_ids() {
  if (native_mode()) return {std::nullopt, std::nullopt};
  try {
    // The run context is the flow run the orchestrator's worker started this
    // process for. Runs have no task runs, so there is never a task run's id.
    std::pair<std::optional<std::string>, std::optional<std::string>> ids;
    // A variable that is set but empty counts as not set, so no caller gets an empty id.
    if (auto value = get_environment(FLOW_RUN_ID_VARIABLE); value && !value->empty()) ids.first = std::move(*value);
    return ids;
  } catch (const std::exception&) {
    return {std::nullopt, std::nullopt};
  }
}

std::optional<std::string> get_current_flow_run_id() {
  const auto [flow_run_id, task_run_flow_run_id] = get_flow_run_context_ids();
  // A task run's flow run would take precedence; as the second id is not filled in above, the
  // result is the flow run id or nothing.
  return task_run_flow_run_id ? task_run_flow_run_id : flow_run_id;
}

void update_flow_run_tags(const std::optional<std::string>& flow_run_id,
                          const std::vector<std::pair<std::string, std::string>>& new_tags,
                          const std::optional<std::vector<std::string>>& remove_prefixes) {
  const OrchestratorConfig config = container_config();
  // No run id means there is nothing to tag, so callers may pass on what get_current_flow_run_id
  // gave them without a check.
  if (config.native_mode || !flow_run_id || flow_run_id->empty()) return;
  try {
    OrchestratorClient client(config);
    const std::string id = parse_uuid(*flow_run_id);
    // The update below sends a complete list, so it starts from the tags the run has now; sending
    // only the new ones would drop the others.
    std::vector<std::string> tags = tags_of(optional_field(client.read_flow_run(id), "tags"));
    // Removal comes before adding, or new tags with a listed prefix would be removed too. Tags
    // "a:1" and "ab:2", with prefix "a" removed and the pair a, 3 added, become "ab:2" and "a:3":
    // the colon is part of the match, so "ab:2" stays.
    if (remove_prefixes && !remove_prefixes->empty()) {
      std::erase_if(tags, [&](const std::string& tag) {
        return std::any_of(remove_prefixes->begin(), remove_prefixes->end(),
                           [&](const std::string& prefix) { return tag.starts_with(prefix + ":"); });
      });
    }
    for (const auto& [prefix, value] : new_tags) tags.push_back(prefix + ":" + value);
    client.update_flow_run(id, tags);
  } catch (const std::exception& e) {
    logger.error("Failed to update flow run tags: " + error_text(e));
  }
}

// None has several causes: native mode, no run id, a run that has not started, or a failed read.
// Only the failed read leaves a warning in the log.
Value get_flow_run_start_time(const std::optional<std::string>& flow_run_id) {
  const OrchestratorConfig config = container_config();
  if (config.native_mode || !flow_run_id || flow_run_id->empty()) return Value();
  try {
    OrchestratorClient client(config);
    return timestamp(optional_field(client.read_flow_run(parse_uuid(*flow_run_id)), "start_time"));
  } catch (const std::exception& e) {
    logger.warning("Failed to retrieve flow run start time: " + error_text(e));
    return Value();
  }
}

// --- cancellation ---------------------------------------------------------------

void cancel_flow_run(const std::string& flow_run_id) {
  // A failure is logged and not raised, so a normal return does not prove that the orchestrator
  // cancelled the run.
  try {
    OrchestratorClient client(container_config());
    client.set_flow_run_state(parse_uuid(flow_run_id), "CANCELLED", std::string("Execution cancelled by user."), true);
  } catch (const std::exception& e) {
    logger.warning("Failed to set Prefect flow run state: " + error_text(e));
  }
}

// Meant to be asked while a run goes on. A final state counts as a stop as well as CANCELLING,
// since a run the orchestrator already holds as over has no reason to continue.
bool flow_run_stop_requested(const std::string& flow_run_id) {
  try {
    OrchestratorClient client(container_config());
    const Value run = client.read_flow_run(parse_uuid(flow_run_id));
    const Value* state = state_of(run);
    if (state == nullptr) return false;
    // Decides by the state's type, not by its display name. A type that is missing or not text
    // becomes an empty string, which matches none of the types below.
    const Value type = optional_field(*state, "type");
    const std::string name = type.is_string() ? type.as_string() : std::string();
    static const std::set<std::string_view> kFinal = {"COMPLETED", "FAILED", "CANCELLED", "CRASHED"};
    return name == "CANCELLING" || kFinal.contains(name);
  } catch (const std::exception&) {
    // When the orchestrator cannot be asked, the answer is that no stop was requested, so a lost
    // connection does not end a running execution.
    return false;
  }
}

// --- status sync ----------------------------------------------------------------

void sync_execution_status(const std::optional<std::string>& flow_run_id, std::string_view status,
                           const std::optional<std::string>& error_message, std::optional<double> duration_seconds) {
  const OrchestratorConfig config = container_config();
  if (config.native_mode || !flow_run_id || flow_run_id->empty()) return;
  try {
    // Only final statuses are sent, and the match is exact and in upper case: "RUNNING" or
    // "failed" gets a warning and changes nothing.
    static const std::set<std::string_view> kSynced = {"COMPLETED", "FAILED", "CRASHED", "CANCELLED"};
    if (!kSynced.contains(status)) {
      logger.warning("Unknown status '" + std::string(status) + "' \u2014 cannot sync to Prefect");
      return;
    }
    const std::string state_type(status);  // the state types bear the statuses' names
    OrchestratorClient client(config);
    // An empty message is treated like a missing one: FAILED without a message gives "Execution
    // failed".
    const std::string message = error_message && !error_message->empty()
                                    ? *error_message
                                    : "Execution " + lower_ascii(status);
    const std::string id = parse_uuid(*flow_run_id);
    // The state goes first because it matters more than the tag: if a tag request below fails, the
    // state is already set and only the duration is missing.
    client.set_flow_run_state(id, state_type, message, true);
    logger.info("Synced Prefect flow run status to " + state_type);
    if (duration_seconds) {
      // One decimal place: 12.34 s gives a tag ending in "12.3". A duration of 0 is still written,
      // as "0.0", since only an absent one is skipped.
      const std::string seconds = py_format_fixed(Value(*duration_seconds), 1);
      std::vector<std::string> tags = tags_of(optional_field(client.read_flow_run(id), "tags"));
      // Old duration tags are taken out under both prefixes, so a repeated sync leaves one
      // duration on the run instead of adding another.
      std::erase_if(tags, [](const std::string& tag) {
        return tag.starts_with(DURATION_TAG_PREFIX) || tag.starts_with("vxn_duration:");
      });
      tags.push_back(DURATION_TAG_PREFIX + seconds);
      client.update_flow_run(id, tags);
      logger.debug("Synced VX duration (" + seconds + "s) to Prefect tags");
    }
  } catch (const std::exception& e) {
    logger.error("Failed to sync status to Prefect: " + error_text(e));
  }
}

// --- flow-run listing -------------------------------------------------------------

std::int64_t cancel_stuck_pending_runs(OrchestratorClient& client) {
  // Uses the caller's client. Errors are caught at two levels: a failure on one run's deployment
  // or state is logged and the next run is tried, while a failure of the listing ends the pass.
  // Neither is raised, so the listings that call this still go on.
  std::int64_t cancelled = 0;
  try {
    FlowRunQuery pending;
    pending.state_types = std::vector<std::string>{"PENDING"};
    for (const Value& run : client.read_flow_runs(pending)) {
      const Value deployment_id = optional_field(run, "deployment_id");
      // A run without a deployment has no schedule that could have been paused, so it is left
      // alone.
      if (deployment_id.is_none() || (deployment_id.is_string() && deployment_id.as_string().empty())) continue;
      const std::string run_id = id_text(field(run, "id"));
      try {
        const Value deployment = client.read_deployment(id_text(deployment_id));
        if (!field(deployment, "paused").truthy()) continue;
        logger.info("Cancelling stuck PENDING flow run " + run_id);
        client.set_flow_run_state(run_id, "CANCELLED", "Schedule was deactivated while run was pending", std::nullopt);
        // Counted after the state change returned, so a run whose cancellation raised is not in
        // the result.
        ++cancelled;
      } catch (const std::exception& e) {
        logger.warning("Error checking pending run " + run_id + ": " + error_text(e));
      }
    }
  } catch (const std::exception& e) {
    logger.error("Error detecting stuck PENDING runs: " + error_text(e));
  }
  if (cancelled > 0) logger.info("Cancelled " + std::to_string(cancelled) + " stuck PENDING flow run(s)");
  return cancelled;
}

namespace {

// A missing, null or empty deployment id all mean that the run was not made from a deployment.
bool has_deployment(const Value& run) {
  const Value id = optional_field(run, "deployment_id");
  return !id.is_none() && !(id.is_string() && id.as_string().empty());
}

// Gives one view, or an empty list when the run cannot be read. Unlike the full listing, it keeps
// a run without a readable deployment and shows it with the name "Unknown".
std::vector<Value> single_flow_run(OrchestratorClient& client, const std::string& flow_run_id) {
  try {
    const Value run = client.read_flow_run(parse_uuid(flow_run_id));
    Value deployment;
    if (has_deployment(run)) {
      try {
        deployment = client.read_deployment(id_text(field(run, "deployment_id")));
      } catch (const std::exception&) {
        // Listed without its deployment.
        deployment = Value();
      }
    }
    return {flow_run_to_dict(run, deployment)};
  } catch (const std::exception& e) {
    logger.error("Error fetching flow run " + flow_run_id + ": " + error_text(e));
    return {};
  }
}

}  // namespace

std::vector<Value> get_flow_runs(const std::optional<std::string>& flow_run_id,
                                 const std::optional<std::int64_t>& limit) {
  const OrchestratorConfig config = container_config();
  if (config.native_mode) return {};
  // Stands before the try on purpose: inside it, a missing address would be logged and answered as
  // an empty list.
  require_configured(config);
  // Declared outside the try, so an error while the views are being built still returns those
  // already made. An error while pages are being read returns none, since no view exists yet.
  std::vector<Value> result;
  try {
    OrchestratorClient client(config);
    (void)cancel_stuck_pending_runs(client);
    // With a run id, `limit` plays no part.
    if (flow_run_id && !flow_run_id->empty()) return single_flow_run(client, *flow_run_id);

    std::vector<Value> fetched;
    std::int64_t offset = 0;
    while (true) {
      const std::int64_t fetched_count = static_cast<std::int64_t>(fetched.size());
      // The last page asks only for what is left. If the page limit were 200 and the limit 250,
      // the pages would be 200 at offset 0 and 50 at offset 200.
      const std::int64_t this_page_size =
          limit ? std::min(ORCHESTRATOR_PAGE_LIMIT, *limit - fetched_count) : ORCHESTRATOR_PAGE_LIMIT;
      FlowRunQuery page;
      page.limit = this_page_size;
      page.offset = offset;
      page.sort = "START_TIME_DESC";
      std::vector<Value> runs = client.read_flow_runs(page);
      const auto got = static_cast<std::int64_t>(runs.size());
      for (Value& run : runs) fetched.push_back(std::move(run));
      // A page shorter than asked for is the last one.
      if (got < this_page_size) break;
      // Without this check, a limit reached by a full page would lead to a further request for 0
      // runs.
      if (limit && static_cast<std::int64_t>(fetched.size()) >= *limit) break;
      offset += this_page_size;
    }
    // The limit was applied to the runs read, and runs are dropped only here, so the result can be
    // shorter than the limit although more runs exist.
    for (const Value& run : fetched) {
      if (!has_deployment(run)) continue;
      Value deployment;
      try {
        deployment = client.read_deployment(id_text(field(run, "deployment_id")));
      } catch (const std::exception&) {
        continue;  // a run whose deployment cannot be read is not listed
      }
      if (deployment.is_none()) continue;
      result.push_back(flow_run_to_dict(run, deployment));
    }
  } catch (const std::exception& e) {
    logger.error("Error fetching flow runs from Prefect: " + error_text(e));
  }
  return result;
}

std::pair<std::vector<Value>, std::int64_t> get_flow_runs_paginated(
    std::int64_t offset, std::int64_t limit, const std::optional<std::vector<std::string>>& state_types) {
  const OrchestratorConfig config = container_config();
  if (config.native_mode) return {{}, 0};
  require_configured(config);
  try {
    OrchestratorClient client(config);
    (void)cancel_stuck_pending_runs(client);
    FlowRunQuery query;
    // Leaves runs without a deployment out on the orchestrator's side, so they take no room in a
    // page and are not in the total.
    query.deployment_id_is_null = false;
    // An empty list of state types means no filter, the same as no list.
    if (state_types && !state_types->empty()) query.state_types = *state_types;
    query.sort = "START_TIME_DESC";
    // The orchestrator answers at most a page limit of runs per request,
    // and callers ask for more at once (10000 for a filtered listing): a
    // larger page is read as consecutive pages of that limit.
    query.offset = offset;
    query.limit = std::min(limit, ORCHESTRATOR_PAGE_LIMIT);
    // The total comes from this first request alone; the further pages below read only runs.
    auto [runs, total] = client.read_flow_runs_and_count(query);
    std::int64_t next = offset + *query.limit;
    // More pages are needed only if the caller wants more than one page holds and the first came
    // back full.
    bool more = limit > ORCHESTRATOR_PAGE_LIMIT && static_cast<std::int64_t>(runs.size()) == *query.limit;
    while (more) {
      // If the page limit were 200, a limit of 450 from offset 0 would read 200 at 0, 200 at 200
      // and 50 at 400. The loop then ends because 450 runs are held, or earlier at a short page.
      const std::int64_t wanted = std::min(ORCHESTRATOR_PAGE_LIMIT, limit - static_cast<std::int64_t>(runs.size()));
      query.offset = next;
      query.limit = wanted;
      std::vector<Value> page = client.read_flow_runs(query);
      const auto got = static_cast<std::int64_t>(page.size());
      for (Value& run : page) runs.push_back(std::move(run));
      next += wanted;
      more = got == wanted && static_cast<std::int64_t>(runs.size()) < limit;
    }

    // Gathers each deployment id once, in order of first appearance, so a page of many runs from
    // few deployments costs one deployment request for each id and not for each run.
    std::vector<std::string> deployment_ids;
    for (const Value& run : runs) {
      if (!has_deployment(run)) continue;
      const std::string id = id_text(field(run, "deployment_id"));
      if (std::find(deployment_ids.begin(), deployment_ids.end(), id) == deployment_ids.end()) {
        deployment_ids.push_back(id);
      }
    }
    std::vector<std::pair<std::string, Value>> deployment_cache;
    for (const std::string& id : deployment_ids) {
      try {
        // A deployment that cannot be read gets no entry, and its runs are then skipped below.
        deployment_cache.emplace_back(id, client.read_deployment(id));
      } catch (const std::exception& e) {
        logger.warning("Failed to load deployment " + id + ": " + error_text(e));
      }
    }
    std::vector<Value> summaries;
    for (const Value& run : runs) {
      if (!has_deployment(run)) continue;
      const std::string id = id_text(field(run, "deployment_id"));
      const auto it = std::find_if(deployment_cache.begin(), deployment_cache.end(),
                                   [&](const auto& entry) { return entry.first == id; });
      if (it == deployment_cache.end() || it->second.is_none()) continue;
      summaries.push_back(flow_run_to_dict(run, it->second));
    }
    // The total is passed on unchanged, so it still includes runs skipped for an unreadable
    // deployment, and a page may hold fewer views than asked for.
    return {std::move(summaries), total};
  } catch (const std::exception& e) {
    logger.error("Error fetching paginated flow runs: " + error_text(e));
    return {{}, 0};
  }
}

// --- deployments ------------------------------------------------------------------

std::vector<Value> get_all_deployments() {
  const OrchestratorConfig config = container_config();
  if (config.native_mode) return {};
  require_configured(config);
  try {
    OrchestratorClient client(config);
    std::vector<Value> deployments;
    std::int64_t offset = 0;
    while (true) {
      std::vector<Value> page = client.read_deployments(ORCHESTRATOR_PAGE_LIMIT, offset);
      const auto got = static_cast<std::int64_t>(page.size());
      for (Value& d : page) deployments.push_back(std::move(d));
      // When the count is an exact multiple of the page limit, the end shows only in one more,
      // empty page: 400 deployments in pages of 200 would take three reads.
      if (got < ORCHESTRATOR_PAGE_LIMIT) break;
      offset += ORCHESTRATOR_PAGE_LIMIT;
    }
    std::vector<Value> records;
    records.reserve(deployments.size());
    // All or nothing: an error in converting one deployment goes to the catch below, and the
    // answer is an empty list.
    for (const Value& d : deployments) records.push_back(deployment_to_dict(d));
    return records;
  } catch (const std::exception& e) {
    logger.error("Error fetching deployments: " + error_text(e));
    return {};
  }
}

// Unlike the listings, this lets a failed read or conversion reach the caller; None stands only
// for native mode.
Value read_deployment(const std::string& deployment_id) {
  const OrchestratorConfig config = container_config();
  if (config.native_mode) return Value();
  OrchestratorClient client(config);
  return deployment_to_dict(client.read_deployment(deployment_id));
}

void update_deployment_tags(const std::string& deployment_id, const std::vector<std::string>& tags) {
  const OrchestratorConfig config = container_config();
  if (config.native_mode) return;
  OrchestratorClient client(config);
  // The list is sent as given and nothing is merged with the present tags, so a caller who wants
  // to keep those must include them. Errors reach the caller.
  client.update_deployment(parse_uuid(deployment_id), tags);
  logger.info("Updated tags on deployment " + deployment_id);
}

void pause_deployment(const std::string& deployment_id) {
  const OrchestratorConfig config = container_config();
  if (config.native_mode) return;
  OrchestratorClient client(config);
  // Pausing comes before the pending runs are read, so that the schedule does not add another
  // behind the reading. If pausing fails, the error reaches the caller and no run is cancelled.
  client.pause_deployment(deployment_id);
  logger.info("Paused deployment " + deployment_id);
  FlowRunQuery pending;
  pending.deployment_ids = std::vector<std::string>{deployment_id};
  pending.state_types = std::vector<std::string>{"PENDING"};
  for (const Value& run : client.read_flow_runs(pending)) {
    // Declared outside the try so the warning can name the run; it stays "?" when the id itself
    // could not be read. One failed cancellation does not stop the others.
    std::string run_id = "?";
    try {
      run_id = id_text(field(run, "id"));
      client.set_flow_run_state(run_id, "CANCELLED", "Schedule was deactivated", std::nullopt);
      logger.info("Cancelled PENDING flow run " + run_id);
    } catch (const std::exception& e) {
      logger.warning("Failed to cancel pending run " + run_id + ": " + error_text(e));
    }
  }
}

void resume_deployment(const std::string& deployment_id) {
  const OrchestratorConfig config = container_config();
  if (config.native_mode) return;
  OrchestratorClient client(config);
  // Only the deployment is resumed; runs that pause_deployment cancelled are not brought back.
  client.resume_deployment(deployment_id);
  logger.info("Resumed deployment " + deployment_id);
}

std::vector<Value> get_deployment_flow_runs(const std::string& deployment_id,
                                            const std::vector<std::string>& state_types, std::int64_t limit,
                                            const std::string& sort) {
  const OrchestratorConfig config = container_config();
  if (config.native_mode) return {};
  require_configured(config);
  try {
    OrchestratorClient client(config);
    // One request with the caller's limit and order; no further pages are read here.
    FlowRunQuery query;
    query.deployment_ids = std::vector<std::string>{deployment_id};
    query.state_types = state_types;
    query.limit = limit;
    query.sort = sort;
    std::vector<Value> records;
    for (const Value& run : client.read_flow_runs(query)) {
      // Only the two times are kept, as DateTime values, and either is None when the run has none,
      // as a start time is before the run starts.
      records.push_back(object({{"expected_start_time", timestamp(optional_field(run, "expected_start_time"))},
                                {"start_time", timestamp(optional_field(run, "start_time"))}}));
    }
    return records;
  } catch (const std::exception& e) {
    logger.warning("Could not fetch flow runs for deployment " + deployment_id + ": " + error_text(e));
    // A failed read looks to the caller like a deployment without matching runs; only the warning
    // tells them apart.
    return {};
  }
}

}  // namespace vx::execution_engine
