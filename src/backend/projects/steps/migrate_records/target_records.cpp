#include "backend/projects/steps/migrate_records/target_records.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "backend/core/errors.hpp"
#include "backend/core/free_date_parser.hpp"
#include "backend/core/normalised_price.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/data_types.hpp"
#include "backend/data_model/record.hpp"
#include "backend/data_model/record_data.hpp"
#include "backend/data_model/surrogate_text.hpp"
#include "backend/data_model/table.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/steps/failure_trace.hpp"
#include "backend/projects/steps/field_mappings/formula.hpp"
#include "backend/projects/steps/field_mappings/simple.hpp"
#include "backend/projects/steps/migrate_records/custom_validations.hpp"
#include "backend/projects/steps/migrate_records/migrate_records.hpp"
#include "backend/projects/steps/migrate_records_report/debug_info.hpp"
#include "backend/projects/steps/migrate_records_report/debug_steps.hpp"
#include "backend/python/python_object.hpp"

namespace vx::projects {

namespace {

// Why `variable` cannot take `value` from its record, in words naming both;
// none when it takes it.
std::optional<std::string> refusal_of(Variable& variable, const Value& value) {
  try {
    variable.set(value, /*from_record_data=*/true);
    return std::nullopt;
  } catch (const NoTextFormError& e) {
    return e.what();
  } catch (const TypeError& e) {
    return e.what();
  } catch (const InvalidValueError&) {
    return variable.refusal(value);
  } catch (const OverflowError& e) {
    // A number no date-time or duration reaches ('1e400' seconds).
    return variable.refusal(value, e.what());
  } catch (const std::exception& e) {
    if (!variable.data_type->is_parse_failure(e)) throw;
    return variable.refusal(value, e.what());
  }
}

bool is_active(const Record& record) {
  const auto& status = record.record_report().status;
  return !status || (*status != RecordStatus::ERROR && *status != RecordStatus::SKIPPED);
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void debug_line(const TargetBuildContext& context, const std::string& text) {
  if (context.logger != nullptr) context.logger->debug(text);
}

ApplyContext apply_context(const std::vector<VariableList>& variables, const TargetBuildContext& context) {
  ApplyContext apply;
  apply.variables = &variables;
  apply.procedure_variables = &context.procedure_variables;
  apply.logger = context.logger;
  apply.stop_check = context.stop_check;
  apply.execution = context.execution;
  apply.next_source_records = context.next_source_records;
  apply.after_next_source_records = context.after_next_source_records;
  return apply;
}

// Runs one mapping over the chunk: the activity message first; any failure,
// a stop seen inside the mapping included, is logged and thrown as
// RuntimeError "Error applying field mapping '<target_field>': <error>".
template <class F>
decltype(auto) run_mapping(const FieldMapping& mapping, const TargetBuildContext& context, F&& f) {
  try {
    if (context.step_execution != nullptr) {
      context.step_execution->set_activity_message("Applying " + lower_ascii(mapping.type_name()) +
                                                   " mapping for field '" + mapping.target_field + "'...");
    }
    return f();
  } catch (const std::exception& e) {
    const std::string message = "Error applying field mapping '" + mapping.target_field + "': " + e.what();
    if (context.logger != nullptr) {
      context.logger->info(failure_trace(e));
      context.logger->error(message);
    }
    throw RuntimeError(message);
  }
}

// Why a mapping's value cannot be the value of field `field`: it is, or its
// lists and mappings hold, a Python str with a lone surrogate in it, an
// object that is no value (an iterator, a function), or Python objects
// (a dict's view, an exception) holding bytes that are not UTF-8. No target
// holds such a str as text, and its str() would put the characters of the
// surrogate's escape in its place; an iterator's or a function's str() is
// its address, and the others' show such bytes by their escapes. `whole`
// is the mapping's value, which the message shows. None when it can be.
std::optional<std::string> python_value_failure(const std::string& field, const Value& value, const Value& whole) {
  if (value.is_object()) {
    if (std::optional<std::string> text = python::lone_surrogate_text(value)) {
      return surrogate_failure(field, Value(std::move(*text)));
    }
    if (std::optional<std::string> bytes = python::bytes_without_text_in(value)) {
      return bytes_text_message("field '" + field + "'", py_str(whole), *bytes);
    }
    if (std::optional<python::Valueless> valueless = python::valueless_in(value)) {
      return valueless_message("field '" + field + "'", valueless->iterator, valueless->type);
    }
  } else if (value.is_list()) {
    for (const Value& item : value.as_list().items) {
      if (auto failure = python_value_failure(field, item, whole)) return failure;
    }
  } else if (value.is_map()) {
    for (const auto& [key, item] : value.as_map()) {
      if (auto failure = python_value_failure(field, key, whole)) return failure;
      if (auto failure = python_value_failure(field, item, whole)) return failure;
    }
  }
  return std::nullopt;
}

// One field mapping's answer for the chunk: a response per record, or, for
// a source-field mapping when no debug details are kept, the bare values.
struct FieldAnswer {
  FieldMappingResponses responses;
  std::vector<Value> values;
  bool bare = false;
  bool coerced = false;  // the bare values are already the target field's
};

// The working state of one build: the active records with their mapping
// variables, the debug entries and the group counters.
class ChunkBuild {
 public:
  ChunkBuild(const std::vector<RecordPtr>& source_records, const TargetBuildContext& context)
      : context_(context), active_(filter_active(source_records)), variables_(active_.size()) {}

  std::vector<RecordPtr> run();

 private:
  void stop_check() const {
    if (context_.stop_check) context_.stop_check();
  }
  void narrow() { filter_active(active_, variables_); }
  std::vector<FieldMappingResponses> apply_group(const std::vector<const FieldMapping*>& mappings);
  void process_mapping_variables(const std::vector<MappingVariablePtr>& group);
  void process_field_mappings(const std::vector<FieldMappingPtr>& group);
  FieldAnswer answer(const FieldMapping& mapping);
  void answer_group(const std::vector<const FieldMapping*>& mappings,
                    const std::vector<TargetFieldCoercion>& coercions, std::vector<FieldAnswer>& answers);
  static void store(RecordData& data, std::int32_t& slot, const std::string& field_name, Value value);
  void make_target_records();
  void targets_ready() {
    if (assembly_.valid()) assembly_.get();
  }
  void record_debug(const Record& source, const std::string& field_name, const FieldMapping* mapping,
                    std::int64_t group_index, const Value& value, const Value& details);
  void attach_debug_info();
  void apply_custom_validations();

  const TargetBuildContext& context_;
  std::vector<RecordPtr> active_;
  std::vector<VariableList> variables_;
  std::vector<RecordPtr> targets_;
  // Each active record's attachments when it has any, read before the
  // assembly starts.
  std::vector<const std::vector<Attachment>*> source_attachments_;
  std::unordered_map<const Record*, std::vector<FieldMappingDebugEntry>> debug_entries_;
  std::int64_t mv_group_index_ = 0;
  std::int64_t fm_group_index_ = 0;
  // Last: a build left by an error waits here for the assembly it started.
  std::future<void> assembly_;
};

std::vector<RecordPtr> ChunkBuild::run() {
  for (const auto& group : context_.mapping_variable_groups) {
    stop_check();
    narrow();
    process_mapping_variables(group);
  }
  narrow();
  // The target records are assembled on another thread while the first
  // group's mappings are answered, and awaited before its values are
  // stored. The assembly reads the active records and their variables and
  // writes only the targets and each source's link to its target, which no
  // mapping reads; a stop or a failure meanwhile waits for it on the way out.
  if (!context_.target_table) throw RuntimeError("The step has no target table to build records for.");
  // A record's attachments are read here, not beside the mappings: a
  // mapping may make the record's extra parts (a lookup stores its
  // matches there) while the assembly runs.
  source_attachments_.assign(active_.size(), nullptr);
  for (std::size_t i = 0; i < active_.size(); ++i) {
    const Record& source = *active_[i];
    if (!source.attachments().empty()) source_attachments_[i] = &source.attachments();
  }
  assembly_ = std::async(std::launch::async, [this] { make_target_records(); });
  stop_check();
  bool first = true;
  for (const auto& group : context_.field_mapping_groups) {
    stop_check();
    // Nothing has changed a record's status since the narrowing above.
    if (!first) narrow();
    first = false;
    process_field_mappings(group);
  }
  targets_ready();
  stop_check();
  if (context_.capture_debug) attach_debug_info();
  if (context_.validation_settings != nullptr) apply_custom_validations();

  std::vector<RecordPtr> out;
  out.reserve(targets_.size());
  for (auto& target : targets_) {
    const RecordPtr source = target->source_record();
    if (!source || is_active(*source)) out.push_back(std::move(target));
  }
  return out;
}

// The group's mappings are applied one after another in group order, each
// to the whole chunk. The first failure ends the group: the mappings after
// it are never started, so nothing of a failed group runs on unobserved.
std::vector<FieldMappingResponses> ChunkBuild::apply_group(const std::vector<const FieldMapping*>& mappings) {
  std::vector<FieldMappingResponses> responses;
  responses.reserve(mappings.size());
  for (const FieldMapping* mapping : mappings) {
    responses.push_back(do_field_mapping(*mapping, active_, variables_, context_));
  }
  return responses;
}

void ChunkBuild::process_mapping_variables(const std::vector<MappingVariablePtr>& group) {
  debug_line(context_, "Processing mapping variable mappings for " + std::to_string(group.size()) +
                           " mapping variables.");
  std::string names;
  for (const auto& mv : group) {
    if (!names.empty()) names += ", ";
    names += mv->name;
  }
  debug_line(context_, "Processing mapping variable mappings for '" + names + "'.");

  const auto type_of = [](const MappingVariable& mv) {
    return variable_type(mv.data_type != nullptr ? mv.data_type->name() : std::string_view("other"));
  };
  // A variable without a mapping is None on every active record; all
  // records share the one (read-only) variable.
  for (const auto& mv : group) {
    if (mv->field_mapping) continue;
    VariableInit init;
    init.id = mv->id;
    init.name = mv->name;
    init.data_type = type_of(*mv);
    const VariablePtr none = Variable::make(std::move(init));
    for (auto& list : variables_) list.push_back(none);
  }

  std::vector<const MappingVariable*> active_mvs;
  std::vector<const FieldMapping*> mappings;
  for (const auto& mv : group) {
    if (!mv->field_mapping) continue;
    active_mvs.push_back(mv.get());
    mappings.push_back(mv->field_mapping.get());
  }
  const auto responses = apply_group(mappings);

  for (std::size_t m = 0; m < active_mvs.size(); ++m) {
    const MappingVariable& mv = *active_mvs[m];
    const VariableTypePtr type = type_of(mv);
    const FieldMappingResponses& group_responses = responses[m];
    const std::size_t n = std::min({active_.size(), group_responses.size(), variables_.size()});
    for (std::size_t i = 0; i < n; ++i) {
      Record& source = *active_[i];
      if (!is_active(source)) continue;
      const FieldMappingResponse& response = *group_responses[i];
      if (response.ignore) continue;
      VariableInit init;
      init.id = mv.id;
      init.name = mv.name;
      init.data_type = type;
      // Set after it is made, as a value from its record: a value its type
      // refuses (text that is no date, a mapping for a list, text with a
      // lone surrogate, a local path for a file) fails its record, naming
      // it and the variable, where a variable made with it would be left
      // without a value and the record written as if the source had none.
      VariablePtr variable = Variable::make(std::move(init));
      if (std::optional<std::string> failure = refusal_of(*variable, response.value)) {
        source.record_report().error(*failure);
        continue;
      }
      variables_[i].push_back(std::move(variable));
      if (context_.capture_debug) {
        record_debug(source, mv.name, mv.field_mapping.get(), mv_group_index_, response.value,
                     response.debug_details);
      }
    }
  }
  ++mv_group_index_;
}

void ChunkBuild::make_target_records() {
  const std::shared_ptr<Table>& table = context_.target_table;
  if (!table) throw RuntimeError("The step has no target table to build records for.");
  // One layout for the whole chunk; when the mapped keys are exactly the
  // table's fields in its order, the table's own layout already gives each
  // record its None entries.
  const auto table_layout = table->record_layout();
  const bool table_shaped = table_layout->names() == context_.field_mapping_names;
  const auto layout = table_shaped ? table_layout : FieldLayout::make(context_.field_mapping_names);

  targets_.reserve(active_.size());
  for (std::size_t i = 0; i < active_.size(); ++i) {
    const RecordPtr& source = active_[i];
    RecordInit init;
    init.table = table;
    if (source_attachments_[i] != nullptr) init.attachments = *source_attachments_[i];
    init.source_record = source;
    for (const auto& variable : variables_[i]) init.mapping_variables.set(Value(variable->name), variable->value);
    RecordPtr target = Record::make(std::move(init));
    if (!table_shaped) target->data() = RecordData(layout, std::vector<Value>(layout->size()));
    targets_.push_back(std::move(target));
  }
}

void ChunkBuild::process_field_mappings(const std::vector<FieldMappingPtr>& group) {
  debug_line(context_, "Processing field mappings for " + std::to_string(group.size()) + " field mappings.");
  const Table& table = *context_.target_table;
  std::vector<const FieldMapping*> mappings;
  std::vector<TargetFieldCoercion> coercions;
  for (const auto& mapping : group) {
    const Field* field = table.fields.find(mapping->target_field);
    if (field == nullptr) continue;
    mappings.push_back(mapping.get());
    coercions.emplace_back(*field);
  }
  std::vector<FieldAnswer> answers(mappings.size());
  answer_group(mappings, coercions, answers);
  targets_ready();
  const std::int64_t group_index = mv_group_index_ + fm_group_index_;

  // Stored record by record, each record's fields in group order, so a
  // record's memory is visited once rather than once per mapping. A mapping
  // writes its own field only, so every record meets each mapping in the
  // same state as when the mappings were stored one after another.
  std::vector<std::int32_t> slots(mappings.size(), -1);
  for (std::size_t i = 0; i < active_.size(); ++i) {
    Record& source = *active_[i];
    if (!is_active(source)) continue;
    const RecordPtr& target = source.target_record();
    if (!target) continue;
    RecordData& data = target->data();
    for (std::size_t m = 0; m < mappings.size(); ++m) {
      const FieldMapping& mapping = *mappings[m];
      const std::string& field_name = mapping.target_field;
      FieldAnswer& answer = answers[m];
      // A value that no target can hold as the mapping gave it fails its
      // record, naming it; the record's other fields are not stored.
      const auto held = [&](const Value& value) {
        const std::optional<std::string> failure = python_value_failure(field_name, value, value);
        if (failure) source.record_report().error(*failure);
        return !failure;
      };
      if (answer.bare) {
        if (i < answer.values.size()) {
          Value value =
              answer.coerced ? std::move(answer.values[i]) : coercions[m].coerce(std::move(answer.values[i]));
          if (!held(value)) break;
          store(data, slots[m], field_name, std::move(value));
        }
        continue;
      }
      if (i >= answer.responses.size()) continue;
      FieldMappingResponse& response = *answer.responses[i];
      if (response.ignore) {
        data.erase(field_name);
        if (context_.capture_debug) {
          record_debug(source, field_name, &mapping, group_index, Value("(ignored)"), response.debug_details);
        }
        continue;
      }
      // A response held at this position alone, and not read again for
      // debug details, gives its value up instead of a copy.
      const bool sole = !context_.capture_debug && answer.responses[i].use_count() == 1;
      Value value = sole ? coercions[m].coerce(std::move(response.value)) : coercions[m].coerce(response.value);
      if (context_.capture_debug) {
        record_debug(source, field_name, &mapping, group_index, response.value, response.debug_details);
      }
      if (!held(value)) break;
      store(data, slots[m], field_name, std::move(value));
    }
  }
  ++fm_group_index_;
}

// In group order, as apply_group; the first failure ends the group. A
// source-field mapping whose every record has the field reads nothing but
// the source records and says nothing, so while mappings of other kinds
// after it run here (formulas, which hold the interpreter), its values and
// their coercion to the target field are made on another thread: the same
// values as in turn, and the same messages, in the same order.
void ChunkBuild::answer_group(const std::vector<const FieldMapping*>& mappings,
                              const std::vector<TargetFieldCoercion>& coercions, std::vector<FieldAnswer>& answers) {
  bool other_kinds = false;
  for (const FieldMapping* mapping : mappings) other_kinds = other_kinds || !dynamic_cast<const SimpleMapping*>(mapping);
  const bool beside_allowed = other_kinds && !context_.capture_debug;
  std::vector<std::size_t> beside;
  std::vector<std::exception_ptr> failures(mappings.size());
  std::vector<char> served(mappings.size(), 0);
  // The group's formulas run together, record by record, when the first of
  // them has its turn; each mapping's responses, error handling and failure
  // are still taken at its own turn.
  std::vector<const FormulaMapping*> formula_mappings;
  std::vector<std::size_t> formula_index(mappings.size(), 0);
  for (std::size_t m = 0; m < mappings.size(); ++m) {
    const auto* formula = dynamic_cast<const FormulaMapping*>(mappings[m]);
    if (formula == nullptr) continue;
    formula_index[m] = formula_mappings.size();
    formula_mappings.push_back(formula);
  }
  const ApplyContext apply = apply_context(variables_, context_);
  FormulaGroup formulas(formula_mappings, active_, apply);
  bool formulas_ran = false;
  // Declared last: an error thrown here waits for the lane before the
  // answers it writes go away.
  std::future<void> lane;
  for (std::size_t m = 0; m < mappings.size(); ++m) {
    const auto* simple = beside_allowed && !lane.valid() ? dynamic_cast<const SimpleMapping*>(mappings[m]) : nullptr;
    if (simple != nullptr &&
        run_mapping(*mappings[m], context_, [&] { return simple->source_field_everywhere(active_); })) {
      beside.push_back(m);
      continue;
    }
    if (!beside.empty() && !lane.valid()) {
      lane = std::async(std::launch::async, [this, &mappings, &coercions, &answers, &failures, &served, &beside] {
        for (const std::size_t b : beside) {
          try {
            FieldAnswer& out = answers[b];
            if (!static_cast<const SimpleMapping*>(mappings[b])->source_field_values(active_, out.values)) continue;
            for (Value& value : out.values) value = coercions[b].coerce(std::move(value));
            out.bare = out.coerced = true;
            served[b] = 1;
          } catch (...) {
            failures[b] = std::current_exception();
            return;
          }
        }
      });
    }
    if (dynamic_cast<const FormulaMapping*>(mappings[m]) != nullptr) {
      FieldAnswer& out = answers[m];
      run_mapping(*mappings[m], context_, [&] {
        if (!formulas_ran) {
          formulas_ran = true;
          formulas.run();
        }
        out.bare = formulas.take_values(formula_index[m], out.values);
        if (!out.bare) out.responses = formulas.take(formula_index[m]);
      });
      continue;
    }
    answers[m] = answer(*mappings[m]);
  }
  if (lane.valid()) lane.get();
  for (const std::size_t b : beside) {
    if (failures[b]) run_mapping(*mappings[b], context_, [&] { std::rethrow_exception(failures[b]); });
    if (!served[b]) answers[b] = answer(*mappings[b]);
  }
}

FieldAnswer ChunkBuild::answer(const FieldMapping& mapping) {
  FieldAnswer out;
  if (!context_.capture_debug) {
    if (const auto* simple = dynamic_cast<const SimpleMapping*>(&mapping)) {
      out.bare = run_mapping(mapping, context_, [&] { return simple->source_field_values(active_, out.values); });
      if (out.bare) return out;
    }
  }
  out.responses = do_field_mapping(mapping, active_, variables_, context_);
  return out;
}

// Records of the chunk share a layout: the slot is found once per mapping.
void ChunkBuild::store(RecordData& data, std::int32_t& slot, const std::string& field_name, Value value) {
  if (slot < 0 && data.layout()) slot = data.layout()->slot_of(field_name);
  if (slot >= 0 && data.layout() && static_cast<std::size_t>(slot) < data.layout()->size()) {
    data.set_slot(static_cast<std::size_t>(slot), std::move(value));
  } else {
    data.set(field_name, std::move(value));
  }
}

void ChunkBuild::record_debug(const Record& source, const std::string& field_name, const FieldMapping* mapping,
                              std::int64_t group_index, const Value& value, const Value& details) {
  const std::string type_name = mapping != nullptr ? std::string(mapping->type_name()) : std::string();
  debug_entries_[&source].push_back(
      build_field_mapping_entry(group_index, field_name, type_name, value, details, mapping));
}

void ChunkBuild::attach_debug_info() {
  for (const auto& source : active_) {
    auto info = std::make_shared<RecordDebugInfo>();
    if (auto it = debug_entries_.find(source.get()); it != debug_entries_.end()) {
      info->field_mappings = std::move(it->second);
    }
    sort_field_mapping_entries(info->field_mappings);
    source->record_report().debug_info = std::move(info);
  }
}

void ChunkBuild::apply_custom_validations() {
  ValueMap variables;
  for (const auto& variable : context_.procedure_variables) variables.set(Value(variable->name), variable->value);
  const auto results = context_.validation_settings->apply_custom_validations(targets_, variables, context_.logger);
  if (context_.step_execution == nullptr) return;
  for (const auto& result : results) context_.step_execution->merge_validation_result(result);
}

}  // namespace

TargetBuildContext target_build_context(const MigrateRecords& step, Execution& execution,
                                        StepExecution& step_execution) {
  if (!step.ordered_mapping_variables) {
    throw RuntimeError("Cannot build target records: the mapping variables have no run order.");
  }
  if (!step.ordered_field_mappings) {
    throw RuntimeError("Cannot build target records: the field mappings have no run order.");
  }
  TargetBuildContext context;
  context.mapping_variable_groups = *step.ordered_mapping_variables;
  context.field_mapping_groups = *step.ordered_field_mappings;
  context.field_mapping_names.reserve(step.field_mappings.size());
  for (const auto& [name, mapping] : step.field_mappings) context.field_mapping_names.push_back(name);
  context.target_table = step.target_table();
  context.procedure_variables = step.input_variables();
  for (auto& variable : execution.execution_variables()) context.procedure_variables.push_back(std::move(variable));
  context.validation_settings = step.options.validation_settings ? &*step.options.validation_settings : nullptr;
  context.logger = &execution.get_logger();
  context.stop_check = execution.stop_check_fn();
  context.execution = &execution;
  context.step_execution = &step_execution;
  context.capture_debug = captures_debug_info(&execution);
  return context;
}

FieldMappingResponses do_field_mapping(const FieldMapping& mapping, const std::vector<RecordPtr>& source_records,
                                       const std::vector<VariableList>& variables,
                                       const TargetBuildContext& context) {
  return run_mapping(mapping, context, [&] { return mapping.apply(source_records, apply_context(variables, context)); });
}

std::vector<RecordPtr> build_target_records(const std::vector<RecordPtr>& source_records,
                                            const TargetBuildContext& context) {
  debug_line(context, "Building target records for " + std::to_string(source_records.size()) + " source records.");
  ChunkBuild build(source_records, context);
  return build.run();
}

std::vector<RecordPtr> filter_active(const std::vector<RecordPtr>& records) {
  std::vector<RecordPtr> kept;
  kept.reserve(records.size());
  for (const auto& record : records) {
    if (is_active(*record)) kept.push_back(record);
  }
  return kept;
}

void filter_active(std::vector<RecordPtr>& records, std::vector<VariableList>& lists) {
  const std::size_t n = std::min(records.size(), lists.size());
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_active(*records[i])) continue;
    if (kept != i) {
      records[kept] = std::move(records[i]);
      lists[kept] = std::move(lists[i]);
    }
    ++kept;
  }
  records.resize(kept);
  lists.resize(kept);
}

TargetFieldCoercion::TargetFieldCoercion(const Field& field) {
  const FieldKindId kind = field.kind().id;
  numeric_ = kind == FieldKindId::Numeric;
  integer_ = kind == FieldKindId::Integer;
  try {
    text_type_ = DataTypes::fetch_by_field_class(kind);
  } catch (const ValueError&) {
    text_type_ = nullptr;  // a kind no data type claims keeps its text
  }
  // The text type decodes a text to itself: no decoding, no copy.
  if (text_type_ == &DataTypes::String()) text_type_ = nullptr;
}

Value TargetFieldCoercion::coerce(Value value) const {
  // Text that names no whole date is no date: read as one, its missing
  // year, month or day would be the day of the run's. It is written as it
  // is, as text the field's type cannot read is.
  const bool dated = text_type_ == &DataTypes::Date() || text_type_ == &DataTypes::DateTime();
  if (value.is_string() && text_type_ != nullptr &&
      !(dated && borrows_date_parts(value.as_string(), free_date_options_today()))) {
    try {
      value = text_type_->str_decode(value);
    } catch (const ValueError&) {
      // Text the field's type cannot read is written as it is.
    }
  }
  if (value.is_price() && (numeric_ || integer_)) {
    const Value& amount = value.as_price().amount;
    if (amount.is_none()) return {};
    if (numeric_) return Value(amount);
    return DataTypes::Integer().str_decode(amount);
  }
  return value;
}

}  // namespace vx::projects
