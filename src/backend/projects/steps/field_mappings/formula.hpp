#pragma once
// The "Formula" mapping: the target field takes the result of a formula
// evaluated on each source record, with the record's mapping variables and
// the procedure's variables in view (a procedure variable wins over a
// record variable of the same name).
#include <memory>
#include <string>
#include <vector>

#include "backend/projects/steps/field_mappings/base.hpp"

namespace vx::formula {
class Expression;
}  // namespace vx::formula

namespace vx::projects {

class FormulaMapping final : public FieldMapping {
 public:
  static constexpr std::string_view kTypeName = "Formula";

  std::string expression;
  // Built from `expression` by model_post_init and only there: a later
  // change of `expression` is seen by the analysis at once, by `apply` only
  // once the mapping is built again.
  std::shared_ptr<const formula::Expression> expression_instance;

  [[nodiscard]] std::string_view type_name() const override { return kTypeName; }
  // Builds the formula object. The default value is kept as given: it is
  // not decoded through the target data type.
  void model_post_init() override;
  [[nodiscard]] FieldMappingResponses apply(const std::vector<RecordPtr>& source_records,
                                            const ApplyContext& context) const override;
  // The name stands in `expression` as a whole word.
  [[nodiscard]] bool variable_is_used(std::string_view variable_name) const;
  [[nodiscard]] bool mapping_variable_is_used(std::string_view variable_name) const override {
    return variable_is_used(variable_name);
  }
  [[nodiscard]] VariableSet uses_variables(const MappingOwner& step) const override;
  [[nodiscard]] SourceFieldSet uses_source_fields(const MappingOwner& step) const override;
  [[nodiscard]] std::string to_string() const override { return expression; }

  static const model::SchemaBase& model_schema();
};

// The formula mappings of one group applied to one chunk together, record
// by record under one hold of the interpreter: each record, its variables
// and its fields are read once for all of them. What each mapping reports is
// what applying it alone would report: its responses, the error handling of
// its failed records (applied at its turn, in record order) and its failure,
// if any. A mapping that fails keeps the mappings after it from going on, so
// the first failure in group order is the one a caller meets first.
class FormulaGroup {
 public:
  // The mappings (in group order), the records and the context must outlive
  // the group.
  FormulaGroup(std::vector<const FormulaMapping*> mappings, const std::vector<RecordPtr>& source_records,
               const ApplyContext& context);
  ~FormulaGroup();
  FormulaGroup(const FormulaGroup&) = delete;
  FormulaGroup& operator=(const FormulaGroup&) = delete;

  // Evaluates the mappings over the chunk; a mapping's failure is kept for
  // its turn.
  void run();
  // The responses of mapping `k`, as FormulaMapping::apply gives them, or
  // its failure thrown. Once per mapping, in group order, after run().
  [[nodiscard]] FieldMappingResponses take(std::size_t k);
  // Mapping `k`'s bare values, one per record, in place of its responses
  // when every record succeeded and no debug details are kept: then the
  // responses would say no more than the values. False otherwise, and
  // take(k) is to be called.
  [[nodiscard]] bool take_values(std::size_t k, std::vector<Value>& values);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vx::projects
