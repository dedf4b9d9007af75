#include "backend/projects/steps/field_mappings/formula.hpp"

#include "backend/core/model_schema.hpp"
#include "backend/data_model/record.hpp"
#include "backend/formula/expression.hpp"
#include "backend/formula/record_view.hpp"
#include "backend/projects/steps/field_mappings/mapping_support.hpp"
#include "backend/projects/steps/migrate_records_report/debug_info.hpp"
#include "backend/python/gil.hpp"
#include "backend/util/utils.hpp"

namespace vx::projects {

const model::SchemaBase& FormulaMapping::model_schema() {
  static const auto& schema = model::Schema<FormulaMapping>::define("FormulaMapping")
                                  .constant("type_name", Value(std::string(kTypeName)))
                                  .inherit<FieldMapping>(FieldMapping::base_schema())
                                  .field("expression", &FormulaMapping::expression);
  return schema;
}

void FormulaMapping::model_post_init() { expression_instance = std::make_shared<formula::Expression>(expression); }

FieldMappingResponses FormulaMapping::apply(const std::vector<RecordPtr>& source_records,
                                            const ApplyContext& context) const {
  FieldMappingResponses responses;
  const std::size_t count = paired_count(source_records, context);
  if (count == 0) return responses;
  if (!expression_instance) throw RuntimeError("The formula of mapping '" + target_field + "' was not built.");
  const std::string& text = expression_instance->expression_string();

  // A procedure variable replaces a record variable of the same name.
  const ValueMap procedure_values = variable_values(procedure_variables_of(context));
  ExpressionDebugBuilder debug_builder(text);
  // The per-record debug map is read only when the run keeps debug details;
  // a run below DEBUG never builds it.
  const bool with_debug = context.execution == nullptr || captures_debug_info(context.execution);
  responses.reserve(count);

  python::Gil gil;  // once for the chunk
  for (std::size_t i = 0; i < count; ++i) {
    Record& record = *source_records[i];
    const VariableList& own = (*context.variables)[i];
    ValueMap merged;
    if (!own.empty()) {
      merged.reserve(own.size() + procedure_values.size());
      for (const auto& v : own)
        if (v) merged.set(Value(v->name), v->value);
      for (const auto& [name, value] : procedure_values) merged.set(name, value);
    }
    const ValueMap& values = own.empty() ? procedure_values : merged;

    Value debug = with_debug ? debug_builder.build(record, values) : Value();
    FieldMappingResponsePtr response;
    try {
      const formula::RecordView view(record);
      response = std::make_shared<FieldMappingResponse>();
      response->value = expression_instance->evaluate(&view, &values);
    } catch (const ExecutionCancelled&) {
      throw;
    } catch (const std::exception& e) {
      if (debug.is_map()) debug.as_map().set(Value("error"), Value(std::string(e.what())));
      response = handle_error(record,
                              "Error processing formula mapping '" + text + "' for '" + target_field + "': " + e.what(),
                              context.logger);
    }
    response->debug_details = std::move(debug);
    responses.push_back(std::move(response));
    if (context.stop_check) context.stop_check();
  }
  return responses;
}

bool FormulaMapping::variable_is_used(std::string_view variable_name) const {
  return word_in_string(variable_name, expression);
}

VariableSet FormulaMapping::uses_variables(const MappingOwner& step) const {
  VariableSet used;
  for (const auto& v : step.input_variables())
    if (v && variable_is_used(v->name)) used.insert(v);
  return used;
}

SourceFieldSet FormulaMapping::uses_source_fields(const MappingOwner& step) const {
  return expression_uses_source_fields(expression, step);
}

}  // namespace vx::projects
