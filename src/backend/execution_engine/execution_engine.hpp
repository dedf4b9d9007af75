#pragma once
// The execution engine's process-level hooks. Until executions run in
// worker processes there is nothing to prepare or to stop; the shell calls
// these at the right moments so the engine only has to fill them in.
namespace vx::execution_engine {

// Container mode prepares the orchestrator's work pool; desktop mode nothing.
void init_prefect_work_pool();

// Ends every live execution worker and records it as cancelled.
void shutdown();

}  // namespace vx::execution_engine
