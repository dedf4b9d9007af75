#include "backend/projects/procedure.hpp"

#include <algorithm>

#include "backend/core/model_schema.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/step_group.hpp"
#include "backend/util/utils.hpp"

namespace vx::projects {

namespace {

std::size_t text_length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The system variables' id: the name in lower case, "_" as "-".
std::string system_variable_id(std::string_view name) {
  std::string id;
  for (char c : name) {
    id += c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return id;
}

VariablePtr new_system_variable(const std::string& name, const Value& value) {
  VariableInit init;
  init.id = system_variable_id(name);
  init.name = name;
  init.data_type = variable_type("datetime");
  init.is_system = true;
  VariablePtr v = Variable::make(std::move(init));
  // Kept as given: the run hands over its own timestamps.
  v->value = value;
  v->default_value = value;
  return v;
}

}  // namespace

const std::vector<std::string>& adaptor_action_values() {
  static const std::vector<std::string> values = {
      "extract",           "extract_single",    "source_count",
      "insert",            "insert_multiple",   "update",
      "update_multiple",   "extract_attachment_metadata", "extract_attachment",
      "insert_attachment", "field_metadata",    "choice_field_metadata",
      "execution_setup"};
  return values;
}

Procedure::Procedure() : id(id_generator()), execution_settings(std::make_shared<ExecutionSettings>()) {}

Procedure::~Procedure() = default;

const model::SchemaBase& Procedure::model_schema() {
  using P = Procedure;
  static const auto& schema = model::Schema<P>::define("Procedure")
      .field("id", &P::id)
      .field("name", &P::name).describe("The procedure's name (1 to 100 characters); messages and logs give it.").required().check(model::min_length(1)).check(model::max_length(100))
      .field("description", &P::description).describe("Free text about the procedure (at most 10,000 characters).").check(model::max_length(10000))
      .field("variables", &P::variables).describe("The procedure's input variables.")
      .field("return_variable", &P::return_variable).describe("The variable whose value a run of the procedure gives back; null for none.")
      .field("steps", &P::steps).describe("The procedure's steps, in the order a run takes them, each told apart by its `type_name`.")
      .field("execution_settings", &P::execution_settings).describe("Settings of every run of the procedure: log level, report level and whether steps run at once.")
      .field("adaptor_action", &P::adaptor_action).describe("In an adaptor's project: the table action of the adaptor (or its execution setup) the procedure carries out.")
      .check([](const Value& v) -> std::optional<std::string> {
        if (v.is_none()) return std::nullopt;
        const auto& allowed = adaptor_action_values();
        if (v.is_string() && std::find(allowed.begin(), allowed.end(), v.as_string()) != allowed.end()) {
          return std::nullopt;
        }
        std::string listed;
        for (const auto& a : allowed) listed += (listed.empty() ? "'" : ", '") + a + "'";
        return "adaptor_action must be one of " + listed;
      })
      .field("validation_issues", &P::validation_issues).describe("Findings about the procedure, kept with it as they were received.");
  return schema;
}

std::shared_ptr<Procedure> Procedure::from_value(const Value& v) {
  auto p = std::make_shared<Procedure>();
  model::ReadContext ctx;
  model_schema().read_into(p.get(), v, ctx);
  if (ctx.issue_count() > 0) throw model::ModelValidationError(model_schema().name(), ctx.issues());
  p->model_post_init();
  return p;
}

Value Procedure::to_value() const { return model_schema().write(this); }

void Procedure::model_post_init() {
  for (const auto& s : steps) s->procedure = this;
  initialize_system_variables();
}

const ConnectionList& Procedure::connections() const {
  static const ConnectionList none;
  return project ? project->connections : none;
}

std::filesystem::path Procedure::executions_folder() const {
  if (project == nullptr) throw ValueError("Procedure '" + name + "' belongs to no project: it has no executions folder.");
  const std::filesystem::path base = std::filesystem::path(project->executions_folder_path()).lexically_normal();
  const std::filesystem::path relative(name);
  const std::filesystem::path joined = (base / relative).lexically_normal();
  // The name is a path below the executions folder, never a way out of it.
  const std::filesystem::path inside = joined.lexically_relative(base);
  const bool escapes = relative.is_absolute() || relative.has_root_name() || relative.has_root_directory() ||
                       inside.empty() || inside == "." || *inside.begin() == "..";
  if (escapes) {
    throw ValueError("Procedure name '" + name + "' leads outside the executions folder of the project.");
  }
  return joined;
}

// ---- editing ------------------------------------------------------------------------

void Procedure::save_project() {
  if (project != nullptr) ProjectService::save(*project);
}

void Procedure::update(const std::string& new_name, const std::string& new_description) {
  // A name or description outside these limits would make the saved project
  // unreadable, so it is refused here.
  const std::size_t name_length = text_length(new_name);
  if (name_length < 1 || name_length > 100) {
    throw ValueError("Procedure name must be between 1 and 100 characters long.");
  }
  if (text_length(new_description) > 10000) {
    throw ValueError("Procedure description must be at most 10000 characters long.");
  }
  logger.info("Updating procedure '" + name + "' to '" + new_name + "'.");
  name = new_name;
  description = new_description;
  save_project();
}

StepPtr Procedure::add_step(StepPtr step, bool auto_save) {
  if (auto_save) logger.info("Adding step '" + step->identifier + "' to procedure '" + name + "'.");
  step->procedure = this;
  if (steps.empty()) {
    step->input_variables = variables;
  } else {
    step->input_variables = std::make_shared<VariableList>(steps.back()->resulting_variables());
  }
  steps.push_back(step);
  if (auto_save) save_project();
  return step;
}

StepPtr Procedure::get_step(std::string_view step_identifier) const {
  for (const auto& s : steps) {
    if (s->identifier == step_identifier || s->id == step_identifier) return s;
  }
  throw NotFound("No step exists with identifier '" + std::string(step_identifier) + "'.");
}

void Procedure::delete_step(const Step& step) {
  logger.info("Deleting step '" + step.identifier + "' from procedure '" + name + "'.");
  auto it = std::find_if(steps.begin(), steps.end(), [&](const StepPtr& s) { return s->equals(step); });
  if (it == steps.end()) throw NotFound("Step '" + step.identifier + "' is not in procedure '" + name + "'.");
  steps.erase(it);
  save_project();
}

namespace {

void move_procedure(Procedure& self, const Procedure& target, bool below) {
  if (self.project == nullptr) throw ValueError("Procedure '" + self.name + "' belongs to no project.");
  auto& list = self.project->procedures;
  auto is = [](const Procedure& p) { return [&p](const ProcedurePtr& q) { return q.get() == &p; }; };
  if (std::find_if(list.begin(), list.end(), is(target)) == list.end()) {
    throw NotFound("Procedure '" + target.name + "' is not in the project.");
  }
  if (&self == &target) return;  // moving next to itself leaves the list as it was
  auto own = std::find_if(list.begin(), list.end(), is(self));
  if (own == list.end()) throw NotFound("Procedure '" + self.name + "' is not in the project.");
  ProcedurePtr moving = *own;
  list.erase(own);
  auto at = std::find_if(list.begin(), list.end(), is(target));
  if (below) ++at;
  list.insert(at, std::move(moving));
  ProjectService::save(*self.project);
}

}  // namespace

void Procedure::move_above(const Procedure& target_procedure) { move_procedure(*this, target_procedure, false); }
void Procedure::move_below(const Procedure& target_procedure) { move_procedure(*this, target_procedure, true); }

// ---- variables ---------------------------------------------------------------------------

VariablePtr Procedure::add_empty_variable() {
  VariableInit init;
  init.name = "";
  init.data_type = variable_type("string");
  VariablePtr v = Variable::make(std::move(init));
  variables->push_back(v);
  return v;
}

void Procedure::set_variables(VariableListPtr new_variables) {
  logger.info("Resetting variables for procedure '" + name + "'.");
  variables = new_variables ? std::move(new_variables) : std::make_shared<VariableList>();
  if (steps.empty()) return;
  steps.front()->input_variables = variables;
  for (std::size_t i = 1; i < steps.size(); ++i) {
    steps[i]->input_variables = std::make_shared<VariableList>(steps[i - 1]->resulting_variables());
  }
}

VariablePtr Procedure::get_variable(std::string_view variable_name) const {
  for (const auto& v : *variables) {
    if (v->name == variable_name) return v;
  }
  throw NotFound("No variable exists with name '" + std::string(variable_name) + "'.");
}

void Procedure::update_variable(const std::string& variable_name, const Value& value,
                                std::string_view /*data_type_name: every variable made here is a date-time*/) {
  for (const auto& v : *variables) {
    if (v->name != variable_name) continue;
    if (!v->override_enabled) v->value = value;
    v->default_value = value;
    v->is_system = true;
    return;
  }
  variables->push_back(new_system_variable(variable_name, value));
}

void Procedure::initialize_system_variables() {
  for (std::string_view name : {CURRENT_EXECUTION_TIMESTAMP, LAST_EXECUTION_TIMESTAMP}) {
    auto it = std::find_if(variables->begin(), variables->end(), [&](const VariablePtr& v) { return v->name == name; });
    if (it != variables->end()) {
      (*it)->is_system = true;
    } else {
      variables->push_back(new_system_variable(std::string(name), Value()));
    }
  }
}

void Procedure::remove_variable(const Variable& variable) {
  logger.info("Removing variable '" + variable.name + "' from procedure '" + name + "'.");
  auto it = std::find_if(variables->begin(), variables->end(), [&](const VariablePtr& v) { return v->id == variable.id; });
  if (!variable.name.empty()) {
    std::string users;
    for (const auto& s : variable_used_in_steps(variable)) users += (users.empty() ? "" : ", ") + s->identifier;
    if (!users.empty()) {
      throw ValueError("Variable '" + variable.name + "' is used in step(s): " + users +
                       ". Please remove it from these steps before deleting it.");
    }
  }
  if (it == variables->end()) throw NotFound("Variable '" + variable.name + "' is not in procedure '" + name + "'.");
  variables->erase(it);
}

VariableList Procedure::resulting_variables() const {
  if (steps.empty()) return *variables;
  return steps.back()->resulting_variables();
}

std::vector<StepPtr> Procedure::variable_used_in_steps(const Variable& variable) const {
  std::vector<StepPtr> out;
  for (const auto& s : steps) {
    if (s->uses_variables().contains(variable.id)) out.push_back(s);
  }
  return out;
}

ConnectionPtr Procedure::get_connection(std::string_view _id, const ConnectionList& registry) const {
  if (project == nullptr) throw ValueError("Procedure '" + name + "' belongs to no project.");
  return project->get_connection(_id, registry);
}

// ---- run planning ------------------------------------------------------------------------------

std::vector<std::shared_ptr<StepGroup>> Procedure::independent_step_groups() {
  std::vector<std::vector<StepPtr>> groups;
  for (const auto& step : steps) {
    if (!step->enabled) continue;
    if (groups.empty() || runs_child_procedure(*step) || runs_child_procedure(*groups.back().front())) {
      groups.push_back({step});
      continue;
    }
    auto& latest = groups.back();
    const auto deps = step->dependencies();
    const bool depends_on_latest = std::any_of(deps.begin(), deps.end(), [&](const StepPtr& d) {
      return std::any_of(latest.begin(), latest.end(), [&](const StepPtr& m) { return m->equals(*d); });
    });
    if (depends_on_latest) {
      groups.push_back({step});
    } else {
      latest.push_back(step);
    }
  }
  std::vector<std::shared_ptr<StepGroup>> out;
  out.reserve(groups.size());
  for (auto& g : groups) out.push_back(std::make_shared<StepGroup>(*this, std::move(g)));
  return out;
}

ConnectionSet Procedure::connection_usage(bool heavy_only, ProcedureIdSet* visited) const {
  ProcedureIdSet own;
  if (visited == nullptr) visited = &own;
  if (visited->contains(id)) {
    logger.debug("Cycle detected in connection_usage: procedure '" + name + "' already visited, skipping.");
    return {};
  }
  visited->insert(id);
  ConnectionSet out;
  for (const auto& s : steps) {
    if (s->enabled) out.merge(s->connection_usage(heavy_only, visited));
  }
  return out;
}

}  // namespace vx::projects
