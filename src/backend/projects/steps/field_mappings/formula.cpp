#include "backend/projects/steps/field_mappings/formula.hpp"

#include <exception>
#include <utility>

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
  FormulaGroup group({this}, source_records, context);
  group.run();
  return group.take(0);
}

// ---- FormulaGroup ---------------------------------------------------------------------

// What each mapping answered, record by record: its values, the messages of
// its failed records (their handling waits for the mapping's turn) and, when
// the run keeps them, the debug details.
struct FormulaGroup::State {
  std::vector<const FormulaMapping*> mappings;
  const std::vector<RecordPtr>& records;
  const ApplyContext& context;
  bool with_debug = false;
  std::vector<std::vector<Value>> values;                                 // per mapping, per record
  std::vector<std::vector<std::pair<std::size_t, std::string>>> errors;  // per mapping, by record
  std::vector<std::vector<Value>> debug;                                  // per mapping, per record
  std::vector<std::size_t> done;                                          // per mapping: the records it finished
  std::vector<std::exception_ptr> failures;                               // per mapping

  State(std::vector<const FormulaMapping*> m, const std::vector<RecordPtr>& r, const ApplyContext& c)
      : mappings(std::move(m)), records(r), context(c) {}
};

FormulaGroup::FormulaGroup(std::vector<const FormulaMapping*> mappings, const std::vector<RecordPtr>& source_records,
                           const ApplyContext& context)
    : state_(std::make_unique<State>(std::move(mappings), source_records, context)) {}

FormulaGroup::~FormulaGroup() = default;

void FormulaGroup::run() {
  State& st = *state_;
  const ApplyContext& context = st.context;
  const std::size_t n_mappings = st.mappings.size();
  const std::size_t count = paired_count(st.records, context);
  st.values.assign(n_mappings, {});
  st.errors.assign(n_mappings, {});
  st.debug.assign(n_mappings, {});
  st.done.assign(n_mappings, 0);
  st.failures.assign(n_mappings, nullptr);
  if (count == 0) return;

  // Mappings [0, live) are still going; one that fails stops itself and
  // every mapping after it, which would not have started before it failed.
  std::size_t live = n_mappings;
  for (std::size_t m = 0; m < live; ++m) {
    if (st.mappings[m]->expression_instance) continue;
    st.failures[m] = std::make_exception_ptr(
        RuntimeError("The formula of mapping '" + st.mappings[m]->target_field + "' was not built."));
    live = m;
  }
  // The per-record debug map is read only when the run keeps debug details;
  // a run below DEBUG never builds it.
  st.with_debug = context.execution == nullptr || captures_debug_info(context.execution);
  std::vector<std::unique_ptr<ExpressionDebugBuilder>> debug_builders;
  for (std::size_t m = 0; m < live; ++m) {
    st.values[m].resize(count);
    if (!st.with_debug) continue;
    st.debug[m].resize(count);
    debug_builders.push_back(
        std::make_unique<ExpressionDebugBuilder>(st.mappings[m]->expression_instance->expression_string()));
  }

  // A procedure variable replaces a record variable of the same name.
  const ValueMap procedure_values = variable_values(procedure_variables_of(context));
  // The chunk's records mostly share one layout: the formulas' field
  // references are bound to its slots once for the chunk.
  formula::LayoutSlots slots(st.records.front()->data().layout());

  python::Gil gil;  // once for the chunk and group
  for (std::size_t i = 0; i < count && live > 0; ++i) {
    Record& record = *st.records[i];
    const VariableList& own = (*context.variables)[i];
    ValueMap merged;
    if (!own.empty()) {
      merged.reserve(own.size() + procedure_values.size());
      for (const auto& v : own)
        if (v) merged.set(Value(v->name), v->value);
      for (const auto& [name, value] : procedure_values) merged.set(name, value);
    }
    const ValueMap& values = own.empty() ? procedure_values : merged;
    const formula::RecordView view(record, &slots);

    for (std::size_t m = 0; m < live; ++m) {
      const FormulaMapping& mapping = *st.mappings[m];
      try {
        Value* debug = nullptr;
        if (st.with_debug) {
          debug = &st.debug[m][i];
          *debug = debug_builders[m]->build(record, values);
        }
        try {
          st.values[m][i] = mapping.expression_instance->evaluate(&view, &values);
        } catch (const ExecutionCancelled&) {
          throw;
        } catch (const std::exception& e) {
          if (debug != nullptr && debug->is_map()) debug->as_map().set(Value("error"), Value(std::string(e.what())));
          st.errors[m].emplace_back(i, "Error processing formula mapping '" +
                                           mapping.expression_instance->expression_string() + "' for '" +
                                           mapping.target_field + "': " + e.what());
        }
        st.done[m] = i + 1;
        if (context.stop_check) context.stop_check();
      } catch (...) {
        st.failures[m] = std::current_exception();
        live = m;
      }
    }
  }
}

bool FormulaGroup::take_values(std::size_t k, std::vector<Value>& values) {
  State& st = *state_;
  if (st.failures[k] || !st.errors[k].empty() || st.with_debug) return false;
  values = std::move(st.values[k]);
  values.resize(st.done[k]);
  return true;
}

FieldMappingResponses FormulaGroup::take(std::size_t k) {
  State& st = *state_;
  const FormulaMapping& mapping = *st.mappings[k];
  FieldMappingResponses responses;
  responses.reserve(st.done[k]);
  auto error = st.errors[k].begin();
  for (std::size_t i = 0; i < st.done[k]; ++i) {
    FieldMappingResponsePtr response;
    if (error != st.errors[k].end() && error->first == i) {
      response = mapping.handle_error(*st.records[i], error->second, st.context.logger);
      ++error;
    } else {
      response = std::make_shared<FieldMappingResponse>();
      response->value = std::move(st.values[k][i]);
    }
    if (st.with_debug) response->debug_details = std::move(st.debug[k][i]);
    responses.push_back(std::move(response));
  }
  st.values[k] = {};
  st.errors[k] = {};
  st.debug[k] = {};
  if (st.failures[k]) std::rethrow_exception(st.failures[k]);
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
