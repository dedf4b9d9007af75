/*
 * Moves variables and lists of them to and from JSON, keeps small connection collections matched
 * by id, and carries out what all kinds of step share. A step finds its place through its
 * `procedure` back-pointer: `index` scans that procedure's steps, and the dependency walk and both
 * moves start from the position it gives. Variables are shared pointers, so a value set through
 * one step shows to every holder of that variable. A kind's run passes through the base `execute`,
 * which relies on `valid` and `invalid_reasons` as the last validation left them.
 */
#include "backend/projects/steps/step.hpp"

#include <algorithm>

#include "backend/adaptors/connection.hpp"
#include "backend/core/helpers.hpp"
#include "backend/core/model_loader.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/procedure.hpp"
#include "backend/projects/project.hpp"
#include "backend/util/utils.hpp"

namespace vx::model {

bool Codec<projects::VariablePtr, void>::read(const Value& v, projects::VariablePtr& out, ReadContext& ctx) {
  // Null is a success here, not an error, which is what lets an optional variable be absent. The
  // list codec therefore has to test for null itself before it calls this.
  if (v.is_none()) {
    out = nullptr;
    return true;
  }
  // The assignment happens only after `from_json` has returned, so a throw from it leaves `out` as
  // it was.
  return read_by_loader(ctx, [&] { out = projects::Variable::from_json(v); });
}

Value Codec<projects::VariablePtr, void>::json_schema(JsonSchemaBuilder& b) {
  return detail::json_nullable(projects::variable_schema_ref(b));
}

// Refers to the plain variable schema and not to the nullable one of the single-variable codec, so
// the schema agrees with `read`, which refuses null items.
Value Codec<projects::VariableList, void>::json_schema(JsonSchemaBuilder& b) {
  return detail::json_array_of(projects::variable_schema_ref(b));
}

Value Codec<projects::VariableListPtr, void>::json_schema(JsonSchemaBuilder& b) {
  return Codec<projects::VariableList>::json_schema(b);
}

Value Codec<projects::VariablePtr, void>::write(const projects::VariablePtr& variable) {
  return variable ? variable->to_json() : Value();
}

// The list codec of the kit, with null items refused: a null reads as no
// variable only where a variable is optional (a return variable).
bool Codec<projects::VariableList, void>::read(const Value& v, projects::VariableList& out, ReadContext& ctx) {
  if (!v.is_list()) {
    ctx.error("Input should be a valid list", "list_type");
    return false;
  }
  // Cleared only once the value is known to be a list; a value of another type leaves `out`
  // untouched.
  out.clear();
  bool ok = true;
  std::int64_t i = 0;
  for (const auto& item : v.as_list().items) {
    // The index advances for refused items too, so an error carries the item's position in the
    // JSON array. The scope has to stay alive for the whole pass, since the errors below are
    // reported inside it.
    ReadContext::Scope at(ctx, i++);
    projects::VariablePtr variable;
    // Code that walks these lists, such as `find_variable`, dereferences each entry without a
    // check, so no null may get in.
    if (item.is_none()) {
      ctx.error("Input should be a valid dictionary or instance of Variable", "model_type");
      ok = false;
    } else if (Codec<projects::VariablePtr>::read(item, variable, ctx)) {
      out.push_back(std::move(variable));
    } else {
      // Reading goes on after a bad item so that one pass reports them all. With [good, null,
      // good], `out` ends with two variables, the error stands at index 1 and the result is false;
      // callers must not use `out` then.
      ok = false;
    }
  }
  return ok;
}

Value Codec<projects::VariableList, void>::write(const projects::VariableList& variables) {
  std::vector<Value> items;
  items.reserve(variables.size());
  // A null entry would be written as null, which `read` refuses, so a list that is to be read back
  // must hold none.
  for (const auto& v : variables) items.push_back(Codec<projects::VariablePtr>::write(v));
  return Value::list(std::move(items));
}

bool Codec<projects::VariableListPtr, void>::read(const Value& v, projects::VariableListPtr& out, ReadContext& ctx) {
  // Reads into a fresh list and hands it over only on success, so a failed read keeps the old
  // pointer. Other holders of the old list are not changed: they go on sharing that one, not the
  // new one.
  auto list = std::make_shared<projects::VariableList>();
  if (!Codec<projects::VariableList>::read(v, *list, ctx)) return false;
  out = std::move(list);
  return true;
}

Value Codec<projects::VariableListPtr, void>::write(const projects::VariableListPtr& variables) {
  // A null pointer is written as an empty array, so it reads back as an empty list and not as
  // null.
  return variables ? Codec<projects::VariableList>::write(*variables) : Value::list();
}

}  // namespace vx::model

namespace vx::projects {

// ---- ConnectionSet, ConnectionThreads -------------------------------------------

bool ConnectionSet::insert(const ConnectionPtr& c) {
  // Keeping null out here is what allows `contains` and `to_string` to dereference every item. For
  // a second connection with the same id, the object added first stays.
  if (!c || contains(*c)) return false;
  items_.push_back(c);
  return true;
}

void ConnectionSet::merge(const ConnectionSet& other) {
  // Merging a set into itself is harmless: every item is already contained, so the vector does not
  // grow while it is being walked.
  for (const auto& c : other.items_) insert(c);
}

bool ConnectionSet::contains(const adaptors::Connection& c) const {
  return std::any_of(items_.begin(), items_.end(), [&](const ConnectionPtr& p) { return p->id == c.id; });
}

std::string ConnectionSet::to_string() const {
  if (items_.empty()) return "set()";
  std::string out = "{";
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (i > 0) out += ", ";
    out += items_[i]->repr();
  }
  return out + "}";
}

void ConnectionThreads::set(const ConnectionPtr& c, std::int64_t threads) {
  // `c` must not be null, as its id is read here and by later lookups. An existing entry keeps its
  // place and its connection object; only the count changes.
  for (auto& [conn, n] : items_) {
    if (conn->id == c->id) {
      n = threads;
      return;
    }
  }
  items_.emplace_back(c, threads);
}

std::optional<std::int64_t> ConnectionThreads::get(const adaptors::Connection& c) const {
  for (const auto& [conn, n] : items_) {
    if (conn->id == c.id) return n;
  }
  return std::nullopt;
}

bool operator==(const ConnectionThreads& a, const ConnectionThreads& b) {
  if (a.items_.size() != b.items_.size()) return false;
  // Order does not matter. Checking one direction is enough because the sizes are equal and `set`
  // keeps ids unique; a connection absent from `b` gives nullopt, which differs from any count.
  for (const auto& [conn, n] : a.items_) {
    if (b.get(*conn) != n) return false;
  }
  return true;
}

// ---- the stored form ----------------------------------------------------------------

const model::SchemaBase& StepCondition::model_schema() {
  // Built on the first call and reused afterwards. The schema's name is "Expression", not the name
  // of the C++ type.
  static const auto& schema = model::Schema<StepCondition>::define("Expression")
      .field("expression_string", &StepCondition::expression_string).describe("The formula's text.")
      .field("validation_issues", &StepCondition::validation_issues).describe("Findings about the formula, kept with it.");
  return schema;
}

const model::SchemaBase& Step::base_schema() {
  // Only `identifier` is marked required; the constructor has already given `id` a generated
  // value. Members not listed here, such as `procedure`, `input_variables` and `valid`, are not
  // part of the stored form.
  static const auto& schema = model::Schema<Step>::define("Step")
      .field("id", &Step::id)
      .field("identifier", &Step::identifier).describe("The step's name, as messages, logs and reports give it (1 to 100 characters).").required().check(model::min_length(1)).check(model::max_length(100))
      .field("description", &Step::description).describe("Free text about the step (at most 1,000 characters).").check(model::max_length(1000))
      .field("condition", &Step::condition).describe("A formula over the procedure's variables worked out just before the step would start: when it is false the step does not run and is `SKIPPED`. Empty: the step always runs.")
      .field("enabled", &Step::enabled).describe("Whether the step is part of its procedure's runs; a step that is not enabled is passed over.")
      .field("output_variables", &Step::output_variables).describe("The variables the step sets for the steps after it.")
      .field("variables_used", &Step::variables_used).describe("The names of the variables the step refers to, kept with it.")
      .field("validation_issues", &Step::validation_issues).describe("Findings about the step, kept with it as they were received.");
  return schema;
}

// ---- the base's operations -------------------------------------------------------------

Step::Step() : id(id_generator()) {}

ConnectionSet Step::connection_usage(bool /*heavy_only*/, ProcedureIdSet* /*visited*/) const { return {}; }

Project* Step::project() const { return procedure ? procedure->project : nullptr; }

std::size_t Step::index() const {
  if (procedure == nullptr) throw ValueError("Step '" + identifier + "' belongs to no procedure.");
  const auto& steps = procedure->steps;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // Compares kind and id, not addresses, so an equal step object also finds the position. The
    // number holds only until the procedure's steps are next reordered.
    if (steps[i]->equals(*this)) return i;
  }
  throw ValueError("Step '" + identifier + "' is not in procedure '" + procedure->name + "'.");
}

void Step::update(const std::optional<std::string>& new_identifier, const Value& /*data*/) {
  if (!new_identifier) return;
  // Set before the project check, so the error below names the step by its new identifier and the
  // rename stays in memory.
  identifier = *new_identifier;
  Project* owner = project();
  if (owner == nullptr) throw ValueError("Step '" + identifier + "' belongs to no project to save.");
  ProjectService::save(*owner);
}

void Step::set_input_variable_values(const ValueMap& variable_values) {
  for (const auto& v : *input_variables) {
    // Writes into the shared variable object, so other holders see the value too; names missing
    // from the map keep their old value. No lock is taken here: during a run the caller must hold
    // the execution's lock.
    if (const Value* value = variable_values.find(std::string_view(v->name))) v->value = *value;
  }
}

VariablePtr Step::find_variable(std::string_view variable_name) const {
  for (const auto& v : *input_variables) {
    if (v->name == variable_name) return v;
  }
  throw NotFound("No variable exists with name '" + std::string(variable_name) + "'.");
}

bool Step::has_variable(std::string_view variable_name) const {
  try {
    (void)find_variable(variable_name);
    return true;
  } catch (const NotFound&) {
    return false;
  }
}

std::vector<StepPtr> Step::dependencies() const {
  std::vector<StepPtr> result;
  // Throws ValueError for a step outside a procedure, so `procedure` can be dereferenced below.
  const std::size_t position = index();
  const auto& steps = procedure->steps;
  // Matches by name and takes every earlier step that outputs it, not just the nearest: if steps 0
  // and 1 both output "x" and step 2 uses "x", both are returned. The order follows
  // `variables_used` first and step position second.
  for (const auto& name : variables_used) {
    for (std::size_t i = 0; i < position; ++i) {
      const StepPtr& earlier = steps[i];
      const bool outputs = std::any_of(earlier->output_variables.begin(), earlier->output_variables.end(),
                                       [&](const VariablePtr& v) { return v->name == name; });
      const bool listed =
          std::any_of(result.begin(), result.end(), [&](const StepPtr& s) { return s->equals(*earlier); });
      if (outputs && !listed) result.push_back(earlier);
    }
  }
  return result;
}

VariableList Step::resulting_variables() const {
  // A copy, so replacing entries below does not touch the input list that the procedure may share.
  VariableList result(input_variables->begin(), input_variables->end());
  if (!enabled) return result;
  for (const auto& output : output_variables) {
    if (has_variable(output->name)) {
      // An output takes the place of the input with its name, but at the end of the list: inputs
      // [a, b] with an output named a give [b, new a]. The lookup is by name, the removal by id.
      const VariablePtr replaced = find_variable(output->name);
      // An input variable already replaced by an earlier output of the same
      // name is no longer listed; nothing more to take out then.
      auto it = std::find_if(result.begin(), result.end(), [&](const VariablePtr& v) { return v->id == replaced->id; });
      if (it != result.end()) result.erase(it);
    }
    result.push_back(output);
  }
  return result;
}

namespace {

bool outputs_variable(const Step& step, const Variable& variable) {
  // Matches by id, unlike `dependencies`, so two variables that merely share a name do not block a
  // move.
  return std::any_of(step.output_variables.begin(), step.output_variables.end(),
                     [&](const VariablePtr& v) { return v->id == variable.id; });
}

// Takes the step at `from` out and puts it at `to` (a position in the list
// as it was before the removal).
void move_step(std::vector<StepPtr>& steps, std::size_t from, std::size_t to) {
  // Holds the step while it is out of the list. With [A, B, C, D], moving 3 to 1 gives [A, D, B,
  // C], just above B; moving 0 to 2 gives [B, C, A, D], just below C, because the removal shifts C
  // down by one.
  StepPtr moving = steps[from];
  steps.erase(steps.begin() + static_cast<std::ptrdiff_t>(from));
  steps.insert(steps.begin() + static_cast<std::ptrdiff_t>(to), std::move(moving));
}

}  // namespace

MoveResult Step::move_above(const Step& target_step) {
  const std::size_t own = index();
  // Comes from the target's own procedure but is used on this step's list, so both steps must
  // belong to the same procedure.
  const std::size_t target = target_step.index();
  if (target >= own) throw ValueError("Target step must precede this step in order to move 'above'.");
  auto& steps = procedure->steps;
  MoveResult result;
  const VariableSet used = uses_variables();
  // Checks each step that would end up after this one, the target included: moving position 3
  // above 1 checks 1 and 2. All conflicts are collected before deciding, and any one of them
  // leaves the order unchanged.
  for (std::size_t i = target; i < own; ++i) {
    for (const auto& variable : used) {
      if (outputs_variable(*steps[i], *variable)) {
        result.errors.push_back("Cannot move step '" + identifier + "' above step '" + steps[i]->identifier +
                                "' as there is a dependency on the variable '" + variable->name + "'.");
      }
    }
  }
  result.success = result.errors.empty();
  if (result.success) move_step(steps, own, target);
  return result;
}

MoveResult Step::move_below(const Step& target_step) {
  const std::size_t own = index();
  const std::size_t target = target_step.index();
  if (target <= own) throw ValueError("Target step must follow this step in order to move 'below'.");
  auto& steps = procedure->steps;
  MoveResult result;
  // The mirror case: the steps after this one up to and including the target would now run first,
  // so none may use what this step outputs. Moving 0 below 2 checks 1 and 2.
  for (std::size_t i = own + 1; i <= target; ++i) {
    for (const auto& output : output_variables) {
      if (steps[i]->uses_variables().contains(output->id)) {
        result.errors.push_back("Cannot move step '" + identifier + "' below step '" + steps[i]->identifier +
                                "' as there is a dependency on the variable '" + output->name + "'.");
      }
    }
  }
  result.success = result.errors.empty();
  // Only the order changes here; nothing is validated again or saved, and `input_variables` is not
  // recomputed.
  if (result.success) move_step(steps, own, target);
  return result;
}

// ---- the run ----------------------------------------------------------------------------

ValueMap Step::execute(Execution& execution, const ConnectionThreads* /*allocation*/) {
  execution.stop_check();
  execution.get_logger().info("Executing step '" + identifier + "'");
  step_execution(execution)->set_progress(std::int64_t{5});
  // Nothing is validated at this point, so `validate` must have run since the last change that
  // matters. A refused step has already had its progress set to 5.
  if (valid) return {};
  const std::string reasons = join(invalid_reasons, "\n");
  execution.get_logger().error("Error executing step: " + reasons);
  throw RuntimeError("Cannot execute invalid step:\n" + reasons);
}

std::shared_ptr<StepExecution> Step::step_execution(const Execution& execution) const {
  return execution.find_step_execution(id, type_name());
}

ValueMap Step::input_values(const Execution& execution) const {
  ValueMap out;
  auto lock = execution.lock();
  for (const auto& v : *input_variables) out.set(Value(v->name), v->value);
  return out;
}

std::int64_t Step::allocated_threads(const ConnectionThreads* allocation, const adaptors::Connection& connection) {
  std::int64_t threads = connection.max_threads;
  if (allocation != nullptr) {
    // The floor below applies to a granted number as well: a grant of 0 gives 1, while without an
    // entry a `max_threads` of 4 gives 4.
    if (auto granted = allocation->get(connection)) threads = *granted;
  }
  return std::max<std::int64_t>(threads, 1);
}

std::shared_ptr<Table> Step::loaded_table(const ConnectionPtr& connection,
                                          const std::optional<std::string>& table_name) {
  if (!connection || !table_name || table_name->empty()) return nullptr;
  const auto tables = connection->tables();
  if (!tables) return nullptr;
  for (const auto& [key, t] : *tables) {
    if (key == *table_name) return t;
  }
  return nullptr;
}

std::size_t Step::hash() const noexcept {
  const std::size_t a = std::hash<std::string_view>{}(type_name());
  const std::size_t b = std::hash<std::string>{}(id);
  // Mixes the same two parts that `equals` compares, so equal steps hash alike; a change to one
  // must be made in the other.
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

std::string Step::to_string() const {
  return std::string(class_name()) + "(identifier=" + identifier + ", id=" + id +
         ", enabled=" + (enabled ? "True" : "False") + ")";
}

}  // namespace vx::projects
