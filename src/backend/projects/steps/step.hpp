#pragma once
// What every step of a procedure shares: the stored fields and their JSON
// form, the back-reference to its procedure, the validation result a run
// checks, renaming with a project save, input-variable values, the flow of
// variables to the next step, dependencies on earlier steps and the guarded
// moves up and down. Kinds derive from `Step`; the registry of kinds
// (steps/list.hpp) reads a stored step back as the kind its `type_name`
// names.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "backend/core/model.hpp"
#include "backend/core/value.hpp"
#include "backend/core/value_map.hpp"
#include "backend/projects/validation.hpp"
#include "backend/projects/variables.hpp"

namespace vx {
class Table;
}  // namespace vx

namespace vx::adaptors {
class Connection;
}  // namespace vx::adaptors

namespace vx::projects {

class Execution;
class StepExecution;
class Procedure;
class Project;

using ConnectionPtr = std::shared_ptr<adaptors::Connection>;
using VariableList = std::vector<VariablePtr>;
// A list of variables several holders share: the procedure and its first
// step hold the same list, so a variable added to the procedure shows in
// that step at once.
using VariableListPtr = std::shared_ptr<VariableList>;
// Procedure ids met on a walk over procedures that call one another.
using ProcedureIdSet = std::unordered_set<std::string>;

// Connections as set members: one per `id`, in the order first added.
class ConnectionSet {
 public:
  bool insert(const ConnectionPtr& c);
  void merge(const ConnectionSet& other);
  [[nodiscard]] bool contains(const adaptors::Connection& c) const;
  [[nodiscard]] std::size_t size() const noexcept { return items_.size(); }
  [[nodiscard]] bool empty() const noexcept { return items_.empty(); }
  [[nodiscard]] auto begin() const noexcept { return items_.begin(); }
  [[nodiscard]] auto end() const noexcept { return items_.end(); }
  [[nodiscard]] const std::vector<ConnectionPtr>& items() const noexcept { return items_; }
  // "{Connection(name=..., adaptor=..., id=...), ...}", or "set()" when empty.
  [[nodiscard]] std::string to_string() const;

 private:
  std::vector<ConnectionPtr> items_;
};

// Threads one step may use on each connection it works with, in the order
// granted. Connections are matched by `id`.
class ConnectionThreads {
 public:
  void set(const ConnectionPtr& c, std::int64_t threads);
  [[nodiscard]] std::optional<std::int64_t> get(const adaptors::Connection& c) const;
  [[nodiscard]] std::size_t size() const noexcept { return items_.size(); }
  [[nodiscard]] bool empty() const noexcept { return items_.empty(); }
  [[nodiscard]] auto begin() const noexcept { return items_.begin(); }
  [[nodiscard]] auto end() const noexcept { return items_.end(); }
  [[nodiscard]] const std::vector<std::pair<ConnectionPtr, std::int64_t>>& items() const noexcept { return items_; }
  friend bool operator==(const ConnectionThreads& a, const ConnectionThreads& b);

 private:
  std::vector<std::pair<ConnectionPtr, std::int64_t>> items_;
};

// A step's condition: a formula text (empty: the step always runs) and the
// findings kept with it, stored as its own object.
struct StepCondition {
  std::string expression_string;
  Value validation_issues = Value::list();
  static const model::SchemaBase& model_schema();
};

// The outcome of a guarded move: refused moves list one message per
// blocking variable.
struct MoveResult {
  bool success = true;
  std::vector<std::string> errors;
};

class Step;
using StepPtr = std::shared_ptr<Step>;

class Step {
 public:
  Step();
  virtual ~Step() = default;
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;

  // --- stored fields (in their JSON order, after "type_name") -------------
  std::string id;          // 12 lower-case hexadecimal characters unless given
  std::string identifier;  // 1 to 100 characters
  std::string description;  // at most 1000 characters
  StepCondition condition;
  bool enabled = true;
  VariableList output_variables;
  std::vector<std::string> variables_used;  // a set, kept in the order read
  std::vector<ValidationIssue> validation_issues;

  // --- never written ------------------------------------------------------
  Procedure* procedure = nullptr;  // the owner; set by the procedure once built
  VariableListPtr input_variables = std::make_shared<VariableList>();
  bool valid = true;
  std::vector<std::string> invalid_reasons;

  // --- what a kind declares ------------------------------------------------
  [[nodiscard]] virtual std::string_view type_name() const = 0;
  // The kind's class name, as the text form shows it ("AssignVariables").
  [[nodiscard]] virtual std::string_view class_name() const = 0;
  [[nodiscard]] virtual std::string_view type_description() const = 0;
  [[nodiscard]] virtual bool advanced() const { return false; }

  // Starts from no reasons, appends one per problem, sets `valid`; returns it.
  virtual bool validate() = 0;
  // The variables the step's configuration refers to.
  [[nodiscard]] virtual VariableSet uses_variables() const = 0;
  // The target fields that this step's ID mappings of the correlation
  // `correlation_id` take from its target records (what the correlation's
  // target lookup must read). Steps without field mappings have none.
  [[nodiscard]] virtual std::vector<std::string> correlation_target_fields(
      std::string_view /*correlation_id*/) const {
    return {};
  }
  // The connections the step works with; with `heavy_only`, only those it
  // works heavily (a single request is light use). Kinds that run another
  // procedure pass `visited` on. The base uses none.
  [[nodiscard]] virtual ConnectionSet connection_usage(bool heavy_only = true,
                                                       ProcedureIdSet* visited = nullptr) const;

  // Runs the step inside `execution` and returns its output values by
  // variable name, which the procedure merges into the run's values.
  // `allocation` holds the threads granted per connection (nullptr: each
  // connection's own `max_threads`, see `allocated_threads`).
  //
  // Every kind's execute first calls `Step::execute(execution, allocation)`,
  // the base part, and goes on only when it returns: it raises
  // ExecutionCancelled when a stop was requested (nothing logged or
  // changed), logs "Executing step '<identifier>'" on the run's log, sets
  // the step's record to progress 5, and refuses a step whose last
  // validation failed ("Cannot execute invalid step:" and the reasons). It
  // returns an empty map, which is not part of the kind's result.
  //
  // A failure the kind handles itself goes into its record's
  // `error_message` (the procedure then stops the run); anything else
  // raises. Steps of one group run on threads of their own: shared state
  // (the run's variable values, values of shared input variables) is read
  // through `input_values` and changed under `execution.lock()`.
  virtual ValueMap execute(Execution& execution, const ConnectionThreads* allocation) = 0;

  // The step's own record in `execution` (ValueError when it has none).
  [[nodiscard]] std::shared_ptr<StepExecution> step_execution(const Execution& execution) const;
  // Name -> value of every input variable (a later one of the same name
  // wins), copied under the run's lock so that steps running beside this
  // one cannot change a value half-read.
  [[nodiscard]] ValueMap input_values(const Execution& execution) const;
  // The threads this step may use on `connection`: its entry in
  // `allocation`, else the connection's `max_threads`; at least 1.
  [[nodiscard]] static std::int64_t allocated_threads(const ConnectionThreads* allocation,
                                                      const adaptors::Connection& connection);
  // The table that `connection` has already loaded under exactly
  // `table_name`; nullptr without a connection, a name or loaded tables.
  // Never loads tables.
  [[nodiscard]] static std::shared_ptr<Table> loaded_table(const ConnectionPtr& connection,
                                                           const std::optional<std::string>& table_name);

  // The stored form of the kind, "type_name" first.
  [[nodiscard]] virtual Value to_value() const = 0;

  // --- the base's own operations -------------------------------------------
  // The project of the step's procedure, or nullptr.
  [[nodiscard]] Project* project() const;
  // Position in the procedure's steps (by step equality); ValueError when
  // the step has no procedure or is not among its steps.
  [[nodiscard]] std::size_t index() const;
  // Renames the step and saves its project; an absent identifier changes
  // nothing. The rename stays in memory when the save fails.
  void update(const std::optional<std::string>& new_identifier, const Value& data = Value());
  void set_input_variable_values(const ValueMap& variable_values);
  // The first input variable named exactly so; NotFound otherwise.
  [[nodiscard]] VariablePtr find_variable(std::string_view variable_name) const;
  [[nodiscard]] bool has_variable(std::string_view variable_name) const;

  [[nodiscard]] std::vector<StepPtr> dependencies() const;
  [[nodiscard]] VariableList resulting_variables() const;
  MoveResult move_above(const Step& target_step);
  MoveResult move_below(const Step& target_step);

  // Same kind and same id.
  [[nodiscard]] bool equals(const Step& other) const noexcept {
    return type_name() == other.type_name() && id == other.id;
  }
  friend bool operator==(const Step& a, const Step& b) noexcept { return a.equals(b); }
  [[nodiscard]] std::size_t hash() const noexcept;
  // "AssignVariables(identifier=Set flags, id=0a1b2c3d4e5f, enabled=True)"
  [[nodiscard]] std::string to_string() const;

  // The base's fields, for the kinds' schemas to inherit.
  static const model::SchemaBase& base_schema();
  // The union of kinds by `type_name` (steps/list.cpp).
  static const model::UnionBase<Step>& model_union();
};

}  // namespace vx::projects

namespace vx::model {

template <class X, class Enable>
struct Codec;

// A variable in its own JSON form (Variable::to_json / from_json); null
// reads as no variable.
template <>
struct Codec<projects::VariablePtr, void> {
  static Value json_schema(JsonSchemaBuilder& b);
  static bool read(const Value& v, projects::VariablePtr& out, ReadContext& ctx);
  static Value write(const projects::VariablePtr& variable);
};

// A list of variables, as a JSON array; a null item is refused.
template <>
struct Codec<projects::VariableList, void> {
  static Value json_schema(JsonSchemaBuilder& b);
  static bool read(const Value& v, projects::VariableList& out, ReadContext& ctx);
  static Value write(const projects::VariableList& variables);
};

// A shared variable list, as a JSON array.
template <>
struct Codec<projects::VariableListPtr, void> {
  static Value json_schema(JsonSchemaBuilder& b);
  static bool read(const Value& v, projects::VariableListPtr& out, ReadContext& ctx);
  static Value write(const projects::VariableListPtr& variables);
};

}  // namespace vx::model
