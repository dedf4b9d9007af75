#pragma once
// A real project in a temporary folder for run tests: procedures read from
// JSON, steps added in code (probe steps or real kinds), run records made as
// the executions API makes them, and the run's log read back.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backend/core/json.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/procedure.hpp"
#include "backend/projects/project.hpp"
#include "backend/projects/probe_step.hpp"
#include "settings/settings.hpp"
#include "support/temp_dir.hpp"

namespace vx::test {

struct RunProject {
  // Inside the projects folder, where run folders may receive cancel flags.
  TempDir tmp{settings().PROJECTS};
  projects::ProjectPtr project;

  // `procedures_json`: the "procedures" array of the project file.
  explicit RunProject(const std::string& procedures_json = R"([{"id": "main", "name": "Main"}])",
                      const projects::ConnectionList& connections = {}) {
    std::filesystem::create_directories(tmp / "P");
    project = projects::Project::from_json(
        R"({"path": )" + json::dump(Value((tmp / "P").string())) + R"(, "procedures": )" + procedures_json + "}",
        connections);
  }

  [[nodiscard]] std::shared_ptr<projects::Procedure> procedure(const std::string& id = "main") const {
    return project->get_procedure(id);
  }

  // A probe step added at the end of the procedure (no save).
  std::shared_ptr<ProbeStep> add_probe(const std::string& identifier, const std::string& procedure_id = "main") {
    auto step = ProbeStep::make(identifier);
    procedure(procedure_id)->add_step(step, false);
    return step;
  }

  // A top-level record as the executions API builds it; the run folder is
  // made so its log can be written.
  projects::ExecutionPtr run(const std::string& procedure_id = "main", const std::string& name = "Execution 1") {
    auto e = projects::Execution::create({.project = project, .procedure_id = procedure_id, .execution_name = name});
    std::filesystem::create_directories(*e->execution_path());
    return e;
  }

  // The messages of the run's log at `level` and above, oldest first.
  static std::vector<std::string> messages(projects::Execution& e, LogLevel level = LogLevel::DEBUG) {
    std::vector<std::string> out;
    for (const auto& row : e.get_logger().rows(level, std::nullopt, std::nullopt)) out.push_back(row.message.value_or(""));
    return out;
  }
};

}  // namespace vx::test
