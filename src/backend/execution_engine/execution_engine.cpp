#include "backend/execution_engine/execution_engine.hpp"

namespace vx::execution_engine {

void init_prefect_work_pool() {}

void shutdown() {}

}  // namespace vx::execution_engine
