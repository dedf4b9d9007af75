#pragma once
// The run being executed, as the connection layer reads it: its settings'
// log level. Deliberately minimal; the full execution record replaces this
// class; keep the member.
#include "backend/logging/csv_logging.hpp"

namespace vx::projects {

struct ExecutionSettings {
  LogLevel log_level = LogLevel::INFO;
};

class Execution {
 public:
  virtual ~Execution() = default;
  ExecutionSettings settings;
};

}  // namespace vx::projects
