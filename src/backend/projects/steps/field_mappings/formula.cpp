#include "backend/projects/steps/field_mappings/formula.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <string_view>
#include <utility>

#include "backend/core/model_schema.hpp"
#include "backend/data_model/record.hpp"
#include "backend/formula/expression.hpp"
#include "backend/formula/record_view.hpp"
#include "backend/formula/scope.hpp"
#include "backend/projects/steps/field_mappings/mapping_support.hpp"
#include "backend/projects/steps/migrate_records_report/debug_info.hpp"
#include "backend/python/gil.hpp"
#include "backend/util/utils.hpp"

namespace vx::projects {

const model::SchemaBase& FormulaMapping::model_schema() {
  static const auto& schema = model::Schema<FormulaMapping>::define("FormulaMapping")
                                  .constant("type_name", Value(std::string(kTypeName))).describe("The kind of mapping.")
                                  .inherit<FieldMapping>(FieldMapping::base_schema())
                                  .field("expression", &FormulaMapping::expression).describe("The formula worked out for each record; its value fills the target field.");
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

namespace {

// The variables a group's formulas see on one record: the record's own list
// and the procedure's, a procedure variable winning over a record variable
// of the same name and a later one of a name over an earlier one, as one map
// of them merged in that order would give. They are read where they stand
// rather than merged per record: each name a formula reads is bound, when
// first met, to its place in the procedure's variables (the same for the
// whole chunk) or in the record's list; a record whose list holds something
// else there is searched by name, and the place found is kept.
class ChunkVariables final : public formula::FormulaVariables {
 public:
  explicit ChunkVariables(const VariableList& procedure) : procedure_(variable_values(procedure)) {}

  void set_record(const VariableList& own) {
    own_ = &own;
    own_live_ = std::any_of(own.begin(), own.end(), [](const VariablePtr& v) { return v != nullptr; });
    merged_ready_ = false;
  }

  [[nodiscard]] const Value* find(std::uint32_t key, std::string_view name) const override {
    if (key == 0) {
      if (const Value* v = procedure_.find(name)) return v;
      std::int32_t place = -1;
      return own_value(place, name);
    }
    Binding& b = binding(key, name);
    if (b.procedure >= 0) return &procedure_.entries()[static_cast<std::size_t>(b.procedure)].second;
    return own_value(b.own, name);
  }

  [[nodiscard]] bool empty() const override { return procedure_.empty() && !own_live_; }

  void for_each(const std::function<void(std::string_view, const Value&)>& visit) const override {
    formula::ValueMapVariables(&merged()).for_each(visit);
  }

  // The variables as one map (debug details show them so).
  [[nodiscard]] const ValueMap& merged() const {
    if (!own_live_) return procedure_;
    if (!merged_ready_) {
      merged_ = ValueMap();
      merged_.reserve(own_->size() + procedure_.size());
      for (const auto& v : *own_)
        if (v) merged_.set(Value(v->name), v->value);
      for (const auto& [name, value] : procedure_) merged_.set(name, value);
      merged_ready_ = true;
    }
    return merged_;
  }

 private:
  struct Binding {
    std::uint32_t key = 0;  // 0: a free entry
    std::int32_t procedure = -1;
    std::int32_t own = -1;  // where the record last read had it; -1: nowhere
  };

  // Open addressing over the keys met so far, kept at most half full.
  Binding& binding(std::uint32_t key, std::string_view name) const {
    if (bindings_.empty() || (bound_ + 1) * 2 > bindings_.size()) grow();
    const std::size_t mask = bindings_.size() - 1;
    for (std::size_t i = key * 2654435761U & mask;; i = (i + 1) & mask) {
      Binding& b = bindings_[i];
      if (b.key == key) return b;
      if (b.key != 0) continue;
      b.key = key;
      const auto& entries = procedure_.entries();
      for (std::size_t e = 0; e < entries.size(); ++e)
        if (entries[e].first.is_string() && entries[e].first.as_string() == name) b.procedure = static_cast<std::int32_t>(e);
      ++bound_;
      return b;
    }
  }

  void grow() const {
    std::vector<Binding> old = std::move(bindings_);
    bindings_.assign(old.empty() ? 16 : old.size() * 2, Binding{});
    const std::size_t mask = bindings_.size() - 1;
    for (const Binding& b : old) {
      if (b.key == 0) continue;
      std::size_t i = b.key * 2654435761U & mask;
      while (bindings_[i].key != 0) i = (i + 1) & mask;
      bindings_[i] = b;
    }
  }

  // The last variable of `name` in the record's list, looked for at `place`
  // first; `place` is left where it was found.
  const Value* own_value(std::int32_t& place, std::string_view name) const {
    if (!own_live_) return nullptr;
    const VariableList& own = *own_;
    const auto named = [&](std::size_t i) { return own[i] != nullptr && own[i]->name == name; };
    if (place >= 0 && static_cast<std::size_t>(place) < own.size() && named(static_cast<std::size_t>(place))) {
      bool later = false;
      for (std::size_t i = static_cast<std::size_t>(place) + 1; i < own.size() && !later; ++i) later = named(i);
      if (!later) return &own[static_cast<std::size_t>(place)]->value;
    }
    for (std::size_t i = own.size(); i-- > 0;) {
      if (named(i)) {
        place = static_cast<std::int32_t>(i);
        return &own[i]->value;
      }
    }
    place = -1;
    return nullptr;
  }

  ValueMap procedure_;
  const VariableList* own_ = nullptr;
  bool own_live_ = false;
  mutable std::vector<Binding> bindings_;
  mutable std::size_t bound_ = 0;
  mutable ValueMap merged_;
  mutable bool merged_ready_ = false;
};

}  // namespace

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
  ChunkVariables variables(procedure_variables_of(context));
  // The chunk's records mostly share one layout: the formulas' field
  // references are bound to its slots once for the chunk.
  formula::LayoutSlots slots(st.records.front()->data().layout());

  python::Gil gil;  // once for the chunk and group
  for (std::size_t i = 0; i < count && live > 0; ++i) {
    Record& record = *st.records[i];
    variables.set_record((*context.variables)[i]);
    const formula::RecordView view(record, &slots);
    // Made once for the record and every formula of the group.
    const formula::Scope scope(&variables, &view);

    for (std::size_t m = 0; m < live; ++m) {
      const FormulaMapping& mapping = *st.mappings[m];
      try {
        Value* debug = nullptr;
        if (st.with_debug) {
          debug = &st.debug[m][i];
          *debug = debug_builders[m]->build(record, variables.merged());
        }
        try {
          st.values[m][i] = mapping.expression_instance->evaluate(scope, &view);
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
