/*
 * Adapts formula::Expression to the projects::Expression interface and registers a factory that
 * builds the adapter from a formula's text.
 */
#include "backend/formula/formula_expressions.hpp"

#include "backend/formula/expression.hpp"
#include "backend/formula/record_view.hpp"
#include "backend/projects/expression.hpp"
#include "backend/projects/variables.hpp"
#include "backend/util/utils.hpp"

namespace vx::formula {

namespace {

class ProjectExpression final : public projects::Expression {
 public:
  explicit ProjectExpression(const std::string& text) : expression_(text) {}

  Value evaluate(const Record* source_record, const ValueMap* variable_dict) override {
    // Without a record the evaluator must get a null pointer, since a RecordView needs a record to
    // refer to. Otherwise the view lives on the stack just for this one evaluation.
    if (source_record == nullptr) return expression_.evaluate(nullptr, variable_dict);
    const RecordView view(*source_record);
    return expression_.evaluate(&view, variable_dict);
  }

  projects::VariableSet uses_variables(const std::vector<std::shared_ptr<projects::Variable>>& possible) override {
    projects::VariableSet used;
    // Null entries are skipped; matching is by whole word in the text, without evaluating it.
    for (const auto& v : possible)
      if (v && word_in_string(v->name, expression_.expression_string())) used.insert(v);
    return used;
  }

 private:
  formula::Expression expression_;
};

}  // namespace

void install_formula_expressions() {
  projects::install_expression_factory(
      [](const std::string& text) -> std::unique_ptr<projects::Expression> { return std::make_unique<ProjectExpression>(text); });
}

}  // namespace vx::formula
