#pragma once
// What a run record needs of the project whose procedure it runs, kept
// apart from the record so that the project model can provide it without
// pulling in the record's own headers.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::projects {

struct ExecutionSettings;
using ExecutionSettingsPtr = std::shared_ptr<ExecutionSettings>;

// A step as the run record sees it.
struct StepFacts {
  std::string id;
  std::string type_name;
  std::string identifier;
  bool enabled = true;
};

// A procedure as the run record sees it.
struct ProcedureFacts {
  std::string id;
  std::string name;
  std::string executions_folder;  // where the folders of its runs go
  ExecutionSettingsPtr execution_settings;
  std::vector<StepFacts> steps;  // every step, in order

  // By id first, then by identifier; nullopt when none matches.
  [[nodiscard]] std::optional<StepFacts> get_step(std::string_view id_or_identifier) const;
};

// The project whose procedure a record runs, as the record uses it.
class ExecutionProject {
 public:
  virtual ~ExecutionProject() = default;
  [[nodiscard]] virtual std::string project_id() const = 0;
  [[nodiscard]] virtual std::string project_name() const = 0;
  [[nodiscard]] virtual std::string project_path() const = 0;
  // "<project folder>/executions".
  [[nodiscard]] virtual std::string executions_folder_path() const = 0;
  // The first procedure, in the project's order, whose id or name equals
  // `id_or_name`.
  [[nodiscard]] virtual std::optional<ProcedureFacts> find_procedure(std::string_view id_or_name) const = 0;
  // The project's JSON form, indented by 4 spaces: the run's snapshot.
  [[nodiscard]] virtual std::string snapshot_json() const = 0;
};
using ExecutionProjectPtr = std::shared_ptr<ExecutionProject>;

// Builds a project back from its snapshot text; throws the project's
// validation error for text that is not a valid project. The project module
// installs it once per process.
using ProjectLoader = std::function<ExecutionProjectPtr(const std::string& json_text)>;
void set_project_loader(ProjectLoader loader);

}  // namespace vx::projects
