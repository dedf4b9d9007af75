#pragma once
// A project for run records under test: procedures given as plain facts,
// its folder in a temporary directory, and a snapshot text that the test
// loader turns back into the same project.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backend/projects/execution.hpp"

namespace vx::test {

class FakeProject final : public projects::ExecutionProject {
 public:
  std::string id = "proj00000001";
  std::string name = "Orders";
  std::filesystem::path path;
  std::vector<projects::ProcedureFacts> procedures;

  [[nodiscard]] std::string project_id() const override { return id; }
  [[nodiscard]] std::string project_name() const override { return name; }
  [[nodiscard]] std::string project_path() const override { return path.string(); }
  [[nodiscard]] std::string executions_folder_path() const override { return (path / "executions").string(); }
  [[nodiscard]] std::optional<projects::ProcedureFacts> find_procedure(std::string_view key) const override {
    for (const auto& p : procedures) {
      if (p.id == key || p.name == key) return p;
    }
    return std::nullopt;
  }
  [[nodiscard]] std::string snapshot_json() const override {
    return "{\n    \"id\": \"" + id + "\",\n    \"name\": \"" + name + "\"\n}";
  }

  // A procedure named `proc_name` with the given steps; its runs go to
  // "<project>/executions/<proc_name>".
  projects::ProcedureFacts& add_procedure(const std::string& proc_id, const std::string& proc_name,
                                          std::vector<projects::StepFacts> steps) {
    projects::ProcedureFacts p;
    p.id = proc_id;
    p.name = proc_name;
    p.executions_folder = (path / "executions" / proc_name).string();
    p.execution_settings = std::make_shared<projects::ExecutionSettings>();
    p.steps = std::move(steps);
    procedures.push_back(std::move(p));
    return procedures.back();
  }
};

}  // namespace vx::test
