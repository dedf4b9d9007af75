// The adaptor's execution setup procedure, run as a child of a run before
// the run's own procedure starts, on the adaptor's project bound to this
// connection.
#include <string>
#include <utility>
#include <vector>

#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/api/authentication/applier.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/core/pytext.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/procedure.hpp"
#include "backend/projects/project.hpp"

namespace vx::adaptors::api {

namespace {

// Separates with a comma and a space from the second name on: tables `a` and `b` give `a, b`, and
// an empty list gives an empty text.
std::string joined_names(const std::vector<std::shared_ptr<Table>>& tables) {
  std::string out;
  for (const auto& t : tables) out += (out.empty() ? "" : ", ") + t->name;
  return out;
}

}  // namespace

// Built on the first call and kept, with the mutex held throughout so that two callers cannot each
// build one. A null result is not kept: while the adaptor or its project is absent, every call
// looks again.
std::shared_ptr<projects::Project> APIConnection::adaptor_project() {
  std::lock_guard lock(adaptor_project_mutex_);
  if (adaptor_project_) return adaptor_project_;
  const auto owner = api_adaptor();
  if (!owner || !owner->project) return nullptr;
  // The connection's own copy of the adaptor's procedures, its one slot
  // bound to this connection.
  Value form = owner->project->to_value();
  ValueMap& m = form.as_map();
  m.set("path", Value(std::string()));
  m.set("is_template", Value(false));
  m.set("is_adaptor_project", Value(true));
  m.set("adaptor_id", Value(owner->id));
  m.set("adaptor_name", Value(owner->name));
  Value slot_value = Value::map();
  ValueMap& slot = slot_value.as_map();
  slot.set("id", Value("placeholder_id"));
  slot.set("connection_id", Value(id));
  slot.set("adaptor_id", Value(owner->id));
  slot.set("adaptor_name", Value(owner->name));
  Value slots = Value::map();
  slots.as_map().set("Placeholder", std::move(slot_value));
  // Replaces the form's whole connection map, so `Placeholder` is the one slot the copy has,
  // whatever the adaptor's project listed.
  m.set("connection_dict", std::move(slots));
  adaptor_project_ = projects::Project::from_value(form, CONNECTIONS.snapshot());
  // Still under the lock, so no other caller gets the project before it carries this connection's
  // id.
  adaptor_project_->adaptor_connection_id = id;
  return adaptor_project_;
}

// True means the run may go on: the procedure completed, or there was none to run. Each false
// follows a logged error. The steps go from lookup to credentials to connection test, and only
// then is a child execution created, so a failure in the earlier steps adds no child to the
// parent.
bool APIConnection::execution_setup(projects::Execution& execution,
                                    const std::vector<std::shared_ptr<Table>>& source_tables,
                                    const std::vector<std::shared_ptr<Table>>& target_tables) {
  const auto owner = api_adaptor();
  if (!owner || !owner->execution_setup_procedure_id || owner->execution_setup_procedure_id->empty()) return true;
  const std::string& procedure_id = *owner->execution_setup_procedure_id;
  Logging& log = execution.get_logger();
  log.info("Running execution setup procedure for connection '" + name + "'...");
  // Copied out of the lambda because the request state it is found in ends with it. It is read
  // before the credentials are applied below, and stays a null value when the state has no such
  // key.
  const Value username = [&] {
    const RequestState state = request_state();
    const Value* v = state.variable_dictionary.find(std::string_view("username"));
    return v ? *v : Value();
  }();
  log.debug("Username: " + (username.is_string() ? username.as_string() : py_str(username)));
  log.debug("Source tables: " + joined_names(source_tables));
  log.debug("Target tables: " + joined_names(target_tables));

  const auto project = adaptor_project();
  // A missing project and an unknown procedure id both end as null here and share the one error
  // below.
  const auto procedure = project ? project->get_procedure(procedure_id) : nullptr;
  if (!procedure) {
    log.error("Cannot run execution setup procedure - no procedure with ID " + procedure_id +
              " found on the adaptor project.");
    return false;
  }
  if (const auto auth = applier()) auth->apply();
  if (!test_connection()) {
    log.error("Connection test failed for connection '" + name + "' - cannot run execution setup procedure.");
    return false;
  }

  projects::ExecutionInit init;
  init.execution_name = "Setup connection " + name;
  init.project = project;
  init.procedure_id = procedure->id;
  init.settings = execution.settings();
  init.parent = &execution;
  init.is_setup_execution = true;
  auto child = projects::Execution::create(std::move(init));
  // Added to the parent before it runs, so a child that fails is on the parent too.
  execution.add_connection_setup_execution(child);

  // Tables travel in their JSON form: the procedure's formulas read them as
  // mappings.
  auto tables_value = [](const std::vector<std::shared_ptr<Table>>& tables) {
    Value list = Value::list();
    for (const auto& t : tables) list.as_list().items.push_back(t->to_json());
    return list;
  };
  // Keeps the order of the tables, so a name and its table's JSON form stand at the same index in
  // their two lists.
  auto names_value = [](const std::vector<std::shared_ptr<Table>>& tables) {
    Value list = Value::list();
    for (const auto& t : tables) list.as_list().items.push_back(Value(t->name));
    return list;
  };
  ValueMap values;
  values.set("username", username);
  values.set("adaptor_directory", Value(owner->directory().string()));
  values.set("source_tables", tables_value(source_tables));
  values.set("source_table_names", names_value(source_tables));
  values.set("target_tables", tables_value(target_tables));
  values.set("target_table_names", names_value(target_tables));
  // The map lives in this call's frame and the status is read on the next line, so the run has to
  // be over when this returns.
  child->execute(&values);
  if (child->status() != projects::ExecutionStatus::COMPLETED) {
    // The child's error text may quote a request, so it is masked before it reaches the parent's
    // log.
    log.error(mask_credentials("Execution setup procedure '" + procedure->name +
                               "' failed with error: " + child->error_message().value_or("None")));
    return false;
  }
  return true;
}

}  // namespace vx::adaptors::api
