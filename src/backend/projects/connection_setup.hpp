#pragma once
// What a run needs of a REST connection to prepare the remote system before
// the procedure starts: the REST connection kind implements it (its
// adaptor's execution-setup procedure runs as a child run of `execution`).
#include <memory>
#include <vector>

namespace vx {
class Table;
}  // namespace vx

namespace vx::projects {

class Execution;

class ExecutionSetupConnection {
 public:
  virtual ~ExecutionSetupConnection() = default;
  // Drops the connection's whole in-memory cache of small tables.
  virtual void clear_in_memory_cache() = 0;
  // Prepares the remote system for a run that reads `source_tables` and
  // writes `target_tables`; true when it is ready.
  virtual bool execution_setup(Execution& execution, const std::vector<std::shared_ptr<Table>>& source_tables,
                               const std::vector<std::shared_ptr<Table>>& target_tables) = 0;
};

}  // namespace vx::projects
