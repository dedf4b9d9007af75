#pragma once
// What every field mapping of a Migrate Records step shares: the stored
// fields and their JSON form, the per-record response, the error policy
// `on_error`, conversion of a produced value towards the target field's data
// type, and the analysis of formulas shared by the formula-based kinds
// (which source fields a formula refers to, and the debug map of one
// evaluation).
//
// A mapping is applied to a whole chunk at once and answers one response
// per record, in record order. A failure that concerns one record becomes
// that record's response (and marks its report); only failures of the whole
// call are thrown.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backend/core/model.hpp"
#include "backend/core/value.hpp"
#include "backend/core/value_map.hpp"
#include "backend/projects/steps/field_mappings/actions.hpp"
#include "backend/projects/validation.hpp"
#include "backend/projects/variables.hpp"

namespace vx {
class DataType;
class FieldLayout;
class Logging;
class Record;
class Table;
struct SafeFieldNames;
using RecordPtr = std::shared_ptr<Record>;
}  // namespace vx

namespace vx::lookup {
class Lookup;
}  // namespace vx::lookup

namespace vx::projects {

class Execution;
class Project;
using VariableList = std::vector<VariablePtr>;

// What a mapping needs of the Migrate Records step that owns it. The step
// implements it; tests use an owner of their own.
class MappingOwner {
 public:
  virtual ~MappingOwner() = default;
  [[nodiscard]] virtual std::vector<VariablePtr> input_variables() const = 0;
  // The step's source table, or none. May throw when the step cannot reach
  // its source connection (a step outside any project).
  [[nodiscard]] virtual std::shared_ptr<Table> source_table() const = 0;
  // The project of the step's procedure, or none (a step outside one).
  [[nodiscard]] virtual Project* project() const { return nullptr; }
  // The step's lookups, in stored order.
  [[nodiscard]] virtual std::vector<std::shared_ptr<lookup::Lookup>> lookups() const { return {}; }
};

// The outcome of one mapping on one record.
struct FieldMappingResponse {
  Value value;          // null is a value: the field is set to null
  bool ignore = false;  // leave the target field unassigned
  bool skip = false;
  bool error = false;
  std::optional<std::string> message;
  Value debug_details;  // None, or a map from text to value

  static const model::SchemaBase& model_schema();
};
// Responses are shared: a mapping whose value is the same for every record
// answers one response at every position. Consumers only read them.
using FieldMappingResponsePtr = std::shared_ptr<FieldMappingResponse>;
using FieldMappingResponses = std::vector<FieldMappingResponsePtr>;

using SourceFieldSet = std::set<std::string>;

// The inputs of one `apply` call.
struct ApplyContext {
  const std::vector<VariableList>* variables = nullptr;  // one list per source record
  const VariableList* procedure_variables = nullptr;     // for the whole chunk
  Logging* logger = nullptr;
  std::function<void()> stop_check;  // throws ExecutionCancelled
  Execution* execution = nullptr;
  // The records of the chunk after this one, where the caller knows them
  // and nothing it does before that chunk can change what a mapping reads
  // for it: a mapping may begin that chunk's reads early.
  const std::vector<RecordPtr>* next_source_records = nullptr;
  // The records of the chunk after that one, known likewise (only with
  // `next_source_records`).
  const std::vector<RecordPtr>* after_next_source_records = nullptr;
};

class FieldMapping {
 public:
  FieldMapping() = default;
  virtual ~FieldMapping() = default;
  FieldMapping(const FieldMapping&) = delete;
  FieldMapping& operator=(const FieldMapping&) = delete;

  // --- stored fields, in their JSON order after "type_name" ---------------
  std::string target_field;
  std::optional<std::string> target_field_label;
  const DataType* target_data_type = nullptr;  // a shared registry instance
  OnErrorAction on_error = OnErrorAction::ERROR;
  Value default_value;
  std::vector<std::string> variables_used;  // a set, kept in the order read
  std::optional<std::string> error;
  std::optional<std::string> warning;
  bool invalid_target = false;
  std::string notes;
  std::vector<ValidationIssue> validation_issues;
  bool exclude_from_sampling = false;

  // --- never written ------------------------------------------------------
  const MappingOwner* migrate_records = nullptr;

  // The kind's tag: "Formula", "ID", "Lookup", "Match", "Simple".
  [[nodiscard]] virtual std::string_view type_name() const = 0;

  // The construction step, run once the fields are read (or set in code):
  // decodes `default_value` through the target data type. Kinds with a
  // construction step of their own replace it. Throws the data type's error.
  virtual void model_post_init();
  // The stored form of the default: the target data type's JSON form.
  [[nodiscard]] virtual Value serialize_default_value(const Value& value) const;

  // One response per source record, in record order (kinds may pair records
  // with `variables` and stop at the shorter list). Changes nothing of the
  // mapping.
  [[nodiscard]] virtual FieldMappingResponses apply(const std::vector<RecordPtr>& source_records,
                                                    const ApplyContext& context) const = 0;

  [[nodiscard]] virtual bool mapping_variable_is_used(std::string_view variable_name) const = 0;
  // The former name of mapping_variable_is_used.
  [[nodiscard]] bool temporary_variable_is_used(std::string_view variable_name) const {
    return mapping_variable_is_used(variable_name);
  }
  [[nodiscard]] virtual VariableSet uses_variables(const MappingOwner& step) const = 0;
  [[nodiscard]] virtual SourceFieldSet uses_source_fields(const MappingOwner& step) const = 0;

  // `value` converted towards the target data type; unchanged when it
  // already has the type's class or cannot be converted.
  [[nodiscard]] Value coerce_to_target(const Value& value) const;
  // Refreshes the kind's type findings in `validation_issues`; nothing here.
  virtual void populate_type_compatibility_issues() {}
  [[nodiscard]] virtual bool can_run_concurrently_with(const FieldMapping& /*other*/) const { return true; }
  // The response for a record whose value failed, by `on_error`; marks the
  // record's report for SKIP and ERROR. Writes no log line.
  [[nodiscard]] FieldMappingResponsePtr handle_error(Record& source_record, const std::string& error_message,
                                                     Logging* logger) const;

  // The mapping as text (the formula, "Field: ...", ...).
  [[nodiscard]] virtual std::string to_string() const = 0;

  // The base fields, for the kinds' schemas to inherit.
  static const model::SchemaBase& base_schema();
  // The union of kinds (steps/field_mappings/list.cpp).
  static const model::UnionBase<FieldMapping>& model_union();
};

using FieldMappingPtr = std::shared_ptr<FieldMapping>;

// The raw names of the step's source-table fields that `expression_string`
// refers to as [raw], [safe], source["raw"] or source['raw'] (plain text
// containment, case-sensitive). Empty when the step has no source table.
[[nodiscard]] SourceFieldSet expression_uses_source_fields(const std::string& expression_string,
                                                          const MappingOwner& step);

// The debug map of one evaluation: "expression", then "source_fields" (the
// reference as written -> the record's value) and "variables" (name ->
// value) when not empty.
[[nodiscard]] Value build_expression_debug(const std::string& expression_string, const Record& source_record,
                                           const ValueMap& variable_dict);

// build_expression_debug for many records of one formula: what depends only
// on the text and a chunk's field layout (which field is referred to, and
// how; which variable names occur) is worked out once, and per record only
// the values are filled in. One builder serves one `apply` call; it is not
// shared between threads.
class ExpressionDebugBuilder {
 public:
  explicit ExpressionDebugBuilder(const std::string& expression_string);
  ~ExpressionDebugBuilder();
  ExpressionDebugBuilder(const ExpressionDebugBuilder&) = delete;
  ExpressionDebugBuilder& operator=(const ExpressionDebugBuilder&) = delete;

  [[nodiscard]] Value build(const Record& source_record, const ValueMap& variable_dict);

 private:
  struct LayoutRefs;
  const LayoutRefs& refs_for(const std::shared_ptr<const FieldLayout>& layout,
                             const std::shared_ptr<const SafeFieldNames>& safe);
  [[nodiscard]] std::optional<std::string> reference_for(const std::string& raw, const SafeFieldNames* safe) const;
  bool variable_occurs(const std::string& name);

  const std::string& text_;
  std::vector<std::unique_ptr<LayoutRefs>> layouts_;
  const Table* last_table_ = nullptr;
  std::shared_ptr<const SafeFieldNames> last_safe_;
  std::unordered_map<std::string, bool> variable_hits_;
};

// A value as text through the data type of its exact class (String when no
// type claims it); null gives the empty text. Integers give their digits,
// Booleans "True" and "False", texts themselves.
[[nodiscard]] std::string encode_by_value_class(const Value& value);

// The reference to a field that a formula text contains, tested in the
// order [raw], [safe], source["raw"], source['raw']; none when it holds none.
[[nodiscard]] std::optional<std::string> field_reference_in(const std::string& expression_string,
                                                            const std::string& raw_name,
                                                            const std::string& safe_name);

}  // namespace vx::projects
