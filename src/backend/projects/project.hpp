#pragma once
// A project: a folder holding "project.json" (its connection slots,
// procedures and table correlations), "executions" and "versions". Built
// only from field values or the file's JSON object; every construction binds
// the slots to the machine's connections (the registry the caller passes)
// and gives every procedure and table correlation its back-reference.
//
// Projects are shared (`std::shared_ptr<Project>`) and never copied or
// moved, so the back-references of their procedures stay valid.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/concurrency/registry.hpp"
#include "backend/core/model.hpp"
#include "backend/core/temporal.hpp"
#include "backend/core/value.hpp"
#include "backend/projects/execution_project.hpp"

namespace vx::adaptors {
class Connection;
}  // namespace vx::adaptors

namespace vx::projects {

class Execution;
class Procedure;
class Project;

using ConnectionPtr = std::shared_ptr<adaptors::Connection>;
// The machine's loaded connections, in load order (a snapshot of CONNECTIONS).
using ConnectionList = std::vector<ConnectionPtr>;

// A connection slot: steps name the slot by `id`, the slot names a machine
// connection by `connection_id`.
struct ProjectConnection {
  std::string id;  // new unless given
  std::string connection_id;
  std::optional<std::string> adaptor_name;
  std::optional<std::string> adaptor_id;
  bool is_project_default_source = false;
  bool is_project_default_target = false;
  std::optional<std::string> warning;  // set by binding, saved with the project
  std::int64_t schema_version = 1;

  ProjectConnection();
  static const model::SchemaBase& model_schema();
};

// Entries without "schema_version" are older: "connection_id" comes from
// "id" when missing, and a missing or null "adaptor_id" is looked up among
// `registry`. Returns false (the entry cannot be upgraded) when neither
// "connection_id" nor "id" is there.
bool upgrade_project_connection(ValueMap& entry, const ConnectionList& registry);

// Table correlations: backend/projects/table_correlation/table_correlation.hpp.
class TableCorrelation;

using ProcedurePtr = std::shared_ptr<Procedure>;
using TableCorrelationPtr = std::shared_ptr<TableCorrelation>;
using ConnectionSlots = std::vector<std::pair<std::string, ProjectConnection>>;  // label -> slot, in order

// A project is what its runs see of it: a run reaches it through
// `ExecutionProject` and casts back to `Project` where it needs the model.
class Project : public ExecutionProject, public std::enable_shared_from_this<Project> {
 public:
  Project();
  ~Project() override;
  Project(const Project&) = delete;
  Project& operator=(const Project&) = delete;

  // --- fields, in the file's key order ---------------------------------------
  std::string id;
  std::string path;
  std::string description;
  ConnectionSlots connection_dict;
  ConnectionSlots missing_connections;  // never written
  ConnectionList connections;           // never written
  std::vector<ProcedurePtr> procedures;
  std::vector<TableCorrelationPtr> table_correlations;
  bool is_template = false;
  bool is_adaptor_project = false;
  std::optional<std::string> adaptor_id;
  std::optional<std::string> adaptor_name;
  std::optional<std::string> adaptor_connection_id;  // never written
  DateTime created;
  DateTime modified;
  std::string vxn_version;

  // --- construction ---------------------------------------------------------
  // Reads the project (ModelValidationError naming every bad field; an old
  // slot that cannot be upgraded refuses the whole record), then binds its
  // slots against `registry` and sets the back-references.
  [[nodiscard]] static std::shared_ptr<Project> from_value(const Value& v, const ConnectionList& registry);
  [[nodiscard]] static std::shared_ptr<Project> from_json(std::string_view text, const ConnectionList& registry);
  // The file's JSON object: the fields, then "name", "location",
  // "project_json_path".
  [[nodiscard]] Value to_value() const;
  // UTF-8, indented by 4, non-ASCII as itself.
  [[nodiscard]] std::string to_json() const;
  static const model::SchemaBase& model_schema();

  // --- connection slots -------------------------------------------------------
  void initialise_connections(const ConnectionList& registry);
  // The machine connection behind a slot id (or a machine connection id
  // given directly); `fallback` when none.
  [[nodiscard]] ConnectionPtr get_connection(std::string_view _id, const ConnectionList& registry,
                                             ConnectionPtr fallback = nullptr) const;

  // --- look-ups ------------------------------------------------------------------
  // The first procedure whose id or name is `procedure_id`; nullptr.
  [[nodiscard]] ProcedurePtr get_procedure(std::string_view procedure_id) const;
  // An id match anywhere wins over a name match; nullptr.
  [[nodiscard]] TableCorrelationPtr get_correlation(std::string_view correlation_id) const;

  // --- the folder ------------------------------------------------------------------
  // Trailing slashes and backslashes dropped; none changes nothing.
  void set_path(const std::optional<std::string>& new_path);
  [[nodiscard]] std::string name() const;
  [[nodiscard]] std::string location() const;
  [[nodiscard]] std::string project_json_path() const;
  [[nodiscard]] std::string executions_folder_path() const override;
  [[nodiscard]] std::string versions_folder_path() const;

  // --- what its runs use (ExecutionProject) -----------------------------------------
  [[nodiscard]] std::string project_id() const override { return id; }
  [[nodiscard]] std::string project_name() const override { return name(); }
  [[nodiscard]] std::string project_path() const override { return path; }
  // The procedure's names, run folder, shared run settings and steps.
  [[nodiscard]] std::optional<ProcedureFacts> find_procedure(std::string_view id_or_name) const override;
  [[nodiscard]] std::string snapshot_json() const override { return to_json(); }

  // Projects are the same project when their folders are.
  friend bool operator==(const Project& a, const Project& b) { return a.path == b.path; }

  // Reads `v` into `*target` (a Project or a ProjectVersion, as `schema`
  // says) after upgrading old slots; then binds and attaches.
  template <class P>
  static void read_into(P& target, const Value& v, const ConnectionList& registry) {
    model::ReadContext ctx;
    const Value input = upgrade_slots(v, registry, ctx);
    P::model_schema().read_into(&target, input, ctx);
    finish_reading(target, ctx, P::model_schema().name(), registry);
  }
  static Value upgrade_slots(const Value& v, const ConnectionList& registry, model::ReadContext& ctx);
  static void finish_reading(Project& target, const model::ReadContext& ctx, const std::string& model_name,
                             const ConnectionList& registry);

  // Gives procedures and correlations their back-reference (and procedures
  // their steps'); the after-construction order.
  void attach_children();
};

using ProjectPtr = std::shared_ptr<Project>;

// A saved version: the project with a name and a description of its own,
// kept in "versions/<version name>.json".
class ProjectVersion final : public Project {
 public:
  std::string version_name;
  std::string version_description;

  [[nodiscard]] static std::shared_ptr<ProjectVersion> from_value(const Value& v, const ConnectionList& registry);
  // The project's keys up to "vxn_version", then "version_name" and
  // "version_description", then the derived paths.
  [[nodiscard]] Value to_value() const;
  static const model::SchemaBase& model_schema();
  // A new project from the version's written fields (bound afresh).
  [[nodiscard]] ProjectPtr to_project(const ConnectionList& registry) const;
};

// The project a run record runs, or nullptr when it has none or it is not
// a `Project`.
[[nodiscard]] ProjectPtr project_of(const ExecutionProjectPtr& project);
// The machine's loaded connections (a snapshot of CONNECTIONS).
[[nodiscard]] ConnectionList loaded_connections();
// Lets run records restore their project from its snapshot against the
// loaded connections. Done once when the program starts; tests that put
// their own reader in place call it again to go back.
void install_project_loader();

// The process's loaded projects.
extern Registry<Project> PROJECTS;

// Writes projects to their folders.
class ProjectService {
 public:
  // Logs "Saving project: <name> to <path>." (or "Saving template project:
  // ..."), sets `vxn_version` and `modified`, refuses a vanished folder
  // (FileNotFound "Project directory does not exist: <path>. The project
  // may have been renamed or moved — reload the project list and try
  // again."), records the project among the recent ones, writes
  // "project.json" (temporary name, then rename) and puts the project in
  // place of the first entry of `projects` with its path.
  static void save(Project& project, Registry<Project>& projects = PROJECTS);
};

}  // namespace vx::projects
