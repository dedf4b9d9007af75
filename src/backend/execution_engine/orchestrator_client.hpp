#pragma once
// The outside workflow orchestrator, reached over its HTTP JSON API.
//
// In container mode runs and schedules live on the orchestrator: pools,
// deployments and flow runs. One `OrchestratorClient` serves one engine
// operation and is dropped when it returns; every client operation is one
// HTTP request (the flow's `deploy` two: the flow, then its deployment).
// Objects come back as the orchestrator's JSON, parsed into Values (maps
// with the orchestrator's own field names); the engine operations in
// orchestrator.hpp read them.
//
// The address and the bearer key are settings of the environment
// (VX_ORCHESTRATOR_URL, VX_ORCHESTRATOR_API_KEY). The key goes only into the
// Authorization header of requests to that address and never into a log
// line or an error message; like every credential of the environment, the
// program holds it outside its environment (secret_variables.hpp).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/core/errors.hpp"
#include "backend/core/value.hpp"

namespace vx::execution_engine {

inline constexpr const char* ORCHESTRATOR_URL_VARIABLE = "VX_ORCHESTRATOR_URL";
inline constexpr const char* ORCHESTRATOR_KEY_VARIABLE = "VX_ORCHESTRATOR_API_KEY";
// The flow run a process runs in: the orchestrator's worker starts the flow
// role with it in the environment.
inline constexpr const char* FLOW_RUN_ID_VARIABLE = "VX_FLOW_RUN_ID";

// The most runs or deployments the orchestrator answers in one request.
inline constexpr std::int64_t ORCHESTRATOR_PAGE_LIMIT = 200;

struct OrchestratorConfig {
  // A desktop installation: no operation contacts the orchestrator.
  bool native_mode = true;
  // The API root, e.g. "http://127.0.0.1:4200/api"; empty: not configured.
  std::string api_url;
  // Sent as "Authorization: Bearer <key>" when not empty.
  std::string api_key;
  long connect_timeout_seconds = 10;
  long timeout_seconds = 60;
};

// The process's configuration: native mode from the settings' IS_DOCKER,
// address and key from the environment, read once on first use.
[[nodiscard]] OrchestratorConfig orchestrator_config();
// vx::RuntimeError naming ORCHESTRATOR_URL_VARIABLE when no address is set.
void require_orchestrator_address(const OrchestratorConfig& config);
// Replaces the process's configuration (tests, and programs embedding the
// engine that configure it themselves).
void set_orchestrator_config(OrchestratorConfig config);

// A failed request: the HTTP status (0 when no answer came) and the
// orchestrator's detail.
class OrchestratorError : public Error {
 public:
  OrchestratorError(const std::string& message, long status) : Error(message), status_(status) {}
  [[nodiscard]] const char* kind() const noexcept override { return "OrchestratorError"; }
  [[nodiscard]] long status() const noexcept { return status_; }

 private:
  long status_;
};

// Python's uuid.UUID(text) as its canonical text (lower case, hyphenated);
// vx::ValueError "badly formed hexadecimal UUID string" otherwise.
[[nodiscard]] std::string parse_uuid(std::string_view text);

// A flow-run query. Each criterion left unset is not sent, so the
// orchestrator's default applies (its default page for an unset limit).
struct FlowRunQuery {
  std::optional<std::vector<std::string>> state_types;      // flow_runs.state.type.any_
  std::optional<bool> deployment_id_is_null;                // flow_runs.deployment_id.is_null_
  std::optional<std::vector<std::string>> deployment_ids;   // deployments.id.any_
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
  std::optional<std::string> sort;                          // "START_TIME_DESC", ...
};

// What the flow's deploy sends.
struct DeploymentRequest {
  std::string flow_name;
  std::string name;
  std::string work_pool_name;
  std::string entrypoint;       // the flow's module path
  std::string entrypoint_type;  // "MODULE_PATH"
  bool build = false;
  std::optional<std::string> rrule;  // sent unchanged when set, empty text included
  std::int64_t concurrency_limit = 1;
  std::string collision_strategy;    // "CANCEL_NEW"
  Value parameters;                  // a map, passed to the flow unchanged
};

class OrchestratorClient {
 public:
  // vx::RuntimeError when no address is configured.
  explicit OrchestratorClient(OrchestratorConfig config);
  ~OrchestratorClient();
  OrchestratorClient(const OrchestratorClient&) = delete;
  OrchestratorClient& operator=(const OrchestratorClient&) = delete;

  // Every operation throws OrchestratorError for a failed request (a
  // missing object is status 404) and vx::ValueError for an answer that is
  // not the JSON it should be.
  Value read_work_pool(const std::string& name);
  Value create_work_pool(const std::string& name, const std::string& type, const Value& base_job_template);

  Value read_flow_run(const std::string& flow_run_id);
  [[nodiscard]] std::vector<Value> read_flow_runs(const FlowRunQuery& query);
  [[nodiscard]] std::int64_t count_flow_runs(const FlowRunQuery& query);
  // The two above sent together, the count without the paging: the page
  // and the total of runs that match.
  [[nodiscard]] std::pair<std::vector<Value>, std::int64_t> read_flow_runs_and_count(const FlowRunQuery& query);
  // `force` unset: not sent (the orchestrator's transition rules apply).
  void set_flow_run_state(const std::string& flow_run_id, const std::string& state_type,
                          const std::optional<std::string>& message, std::optional<bool> force);
  // Replaces the run's tags.
  void update_flow_run(const std::string& flow_run_id, const std::vector<std::string>& tags);
  Value create_flow_run_from_deployment(const std::string& deployment_id);

  [[nodiscard]] std::vector<Value> read_deployments(std::int64_t limit, std::int64_t offset);
  Value read_deployment(const std::string& deployment_id);
  void pause_deployment(const std::string& deployment_id);
  void resume_deployment(const std::string& deployment_id);
  // Replaces the deployment's tags.
  void update_deployment(const std::string& deployment_id, const std::vector<std::string>& tags);

  // Registers the flow (by name) and creates the deployment; returns the
  // deployment's id as the orchestrator gives it.
  [[nodiscard]] std::string deploy(const DeploymentRequest& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vx::execution_engine
