#include "backend/projects/steps/field_mappings/lookup.hpp"

#include <algorithm>

#include "backend/core/errors.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/record.hpp"
#include "backend/data_model/table.hpp"
#include "backend/filter/query.hpp"
#include "backend/lookup/lookup.hpp"
#include "backend/projects/steps/field_mappings/mapping_support.hpp"
#include "backend/projects/steps/field_mappings/reference_actions.hpp"

namespace vx::projects {

const model::SchemaBase& LookupMapping::model_schema() {
  static const auto& schema = model::Schema<LookupMapping>::define("LookupMapping")
                                  .constant("type_name", Value(std::string(kTypeName))).describe("The kind of mapping.")
                                  .inherit<FieldMapping>(FieldMapping::base_schema())
                                  .field("lookup_id", &LookupMapping::lookup_id).describe("The id of the step's lookup whose found record gives the value.")
                                  .field("lookup_field", &LookupMapping::lookup_field).describe("The field of the found record whose value fills the target field.")
                                  .field("no_match_action", &LookupMapping::no_match_action).describe("What is done when the lookup finds no record.")
                                  .field("multi_match_action", &LookupMapping::multi_match_action).describe("What is done when the lookup finds several records.")
                                  .field("no_match_warning", &LookupMapping::no_match_warning).describe("Whether finding no record also puts a warning on the record's report.")
                                  .field("multi_match_warning", &LookupMapping::multi_match_warning).describe("Whether finding several records also puts a warning on the record's report.");
  return schema;
}

std::shared_ptr<lookup::Lookup> LookupMapping::lookup() const {
  if (migrate_records == nullptr || !lookup_id) return nullptr;
  for (const auto& l : migrate_records->lookups())
    if (l && l->id == *lookup_id) return l;
  return nullptr;
}

bool LookupMapping::mapping_variable_is_used(std::string_view variable_name) const {
  auto l = lookup();
  return l && l->variable_is_used(std::string(variable_name));
}

VariableSet LookupMapping::uses_variables(const MappingOwner& step) const {
  auto l = lookup();
  if (!l || !l->query) return {};
  return l->query->uses_variables(step.input_variables());
}

SourceFieldSet LookupMapping::uses_source_fields(const MappingOwner& step) const {
  auto l = lookup();
  if (!l) return {};
  const auto* owner = dynamic_cast<const lookup::LookupStep*>(&step);
  if (owner == nullptr) return {};
  const auto fields = l->uses_source_fields(*owner);
  return SourceFieldSet(fields.begin(), fields.end());
}

bool LookupMapping::can_run_concurrently_with(const FieldMapping& other) const {
  const auto* o = dynamic_cast<const LookupMapping*>(&other);
  if (o == nullptr) return true;
  auto mine = lookup();
  auto theirs = o->lookup();
  if (!mine || !theirs) return true;
  return mine->connection_id != theirs->connection_id;
}

std::string LookupMapping::to_string() const {
  auto l = lookup();
  return (l ? l->name : std::string("Undefined")) + " / " + lookup_field.value_or("None");
}

namespace {
std::string lookup_tail(const LookupMapping& m, const Record& record) {
  auto l = m.related_record();
  return "lookup mapping '" + (l ? l->name : std::string("None")) + "' / '" + m.lookup_field.value_or("None") +
         "' with source record '" + record.to_string() + "'.";
}
}  // namespace

FieldMappingResponsePtr LookupMapping::handle_no_match(Record& source_record, Logging* logger,
                                                       Value& debug_details) const {
  const std::string tail = lookup_tail(*this, source_record);
  const ReferenceTexts texts{"No matches found for " + tail, "No matches found for " + tail,
                             "Error: no matches found for " + tail};
  return reference_no_match(*this, no_match_action, no_match_warning, false, source_record, logger, Value(),
                            debug_details, texts);
}

FieldMappingResponsePtr LookupMapping::handle_multi_match(Record& source_record,
                                                          const std::vector<RecordPtr>& match_records,
                                                          Logging* logger, Value& debug_details) const {
  const std::string tail = lookup_tail(*this, source_record);
  const ReferenceTexts texts{"Multiple matches (" + std::to_string(match_records.size()) + ") found for " + tail,
                             "Multiple matches found for " + tail, "Error: multiple matches found for " + tail};
  return reference_multi_match(*this, multi_match_action, multi_match_warning, true, source_record, match_records,
                               lookup_field.value_or(""), logger, debug_details, texts);
}

namespace {

VariablePtr field_variable(const std::string& variable_name, const Value& value) {
  VariableInit init;
  init.id = variable_name;  // per record and field: no random ids
  init.name = variable_name;
  init.data_type = variable_type("string");
  init.value = value;
  return Variable::make(std::move(init));
}

// Mapping variables, then procedure variables, then one "source_<safe>"
// variable per field the record's table defines.
lookup::Variables record_variables(const Record& record, const VariableList& own, const VariableList& procedure) {
  lookup::Variables out(own.begin(), own.end());
  out.insert(out.end(), procedure.begin(), procedure.end());
  const auto& table = record.table();
  if (!table) return out;
  const auto names = table->field_names();
  const SafeNameMap raw_to_safe = table->raw_to_safe_field_map();
  record.data().for_each([&](const std::string& raw, const Value& value) {
    if (std::find(names.begin(), names.end(), raw) == names.end()) return;
    std::string safe = raw;
    for (const auto& [r, s] : raw_to_safe) {
      if (r == raw) {
        safe = s;
        break;
      }
    }
    out.push_back(field_variable("source_" + safe, value));
  });
  return out;
}

}  // namespace

FieldMappingResponses LookupMapping::apply(const std::vector<RecordPtr>& source_records,
                                           const ApplyContext& context) const {
  FieldMappingResponses out;
  auto l = lookup();
  Logging* logger = context.logger;
  if (!l) {
    for (const auto& record : source_records)
      out.push_back(handle_error(*record, "Error processing lookup mapping: no lookup defined.", logger));
    return out;
  }
  const std::size_t count = paired_count(source_records, context);
  std::vector<lookup::Variables> lists;
  lists.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    lists.push_back(record_variables(*source_records[i], (*context.variables)[i], procedure_variables_of(context)));

  bool cached = true;
  for (std::size_t i = 0; i < count && cached; ++i)
    cached = source_records[i]->lookup_records().count(l->name) != 0;
  std::vector<const lookup::LookupResult*> results(count, nullptr);
  lookup::LookupResults fetched;
  if (cached) {
    log_line(logger, LogLevel::DEBUG, "Using cached lookup results for related record '" + l->name + "'.");
  } else {
    // Records are told apart by position: keys never collide within a chunk.
    lookup::VariableLists variable_lists;
    variable_lists.reserve(count);
    for (std::size_t i = 0; i < count; ++i) variable_lists.emplace_back(std::to_string(i), lists[i]);
    fetched = l->fetch(logger, variable_lists, context.stop_check, context.execution);
    for (std::size_t i = 0; i < count; ++i) {
      results[i] = fetched.find(std::to_string(i));
      auto& stored = source_records[i]->lookup_records();
      if (results[i] != nullptr && results[i]->records) {
        stored[l->name] = *results[i]->records;
      } else {
        stored.erase(l->name);
      }
    }
  }
  if (context.stop_check) context.stop_check();

  const auto& used = l->variables_used;
  for (std::size_t i = 0; i < count; ++i) {
    Record& record = *source_records[i];
    const lookup::LookupResult* result = results[i];
    std::optional<std::vector<RecordPtr>> found;
    if (auto it = record.lookup_records().find(l->name); it != record.lookup_records().end()) found = it->second;
    Value debug = Value::map();
    ValueMap& d = debug.as_map();
    d.set(Value("lookup"), Value(l->name));
    d.set(Value("lookup_field"), lookup_field ? Value(*lookup_field) : Value());
    d.set(Value("cached"), Value(cached));
    Value cache_size;
    try {
      if (l->cache_enabled) cache_size = Value(static_cast<std::int64_t>(l->cache_size()));
    } catch (const std::exception&) {
    }
    d.set(Value("cache_size"), cache_size);
    if (l->query && used && !used->empty()) {
      Value params = Value::map();
      for (const auto& v : lists[i])
        if (v && std::find(used->begin(), used->end(), v->name) != used->end())
          params.as_map().set(Value(v->name), v->value);
      if (!params.as_map().empty()) d.set(Value("query_params"), std::move(params));
    }
    if (result != nullptr && result->result_type == lookup::LookupResultType::error) {
      out.push_back(handle_error(record, result->message.value_or(""), logger));
      continue;
    }
    if (!found && (l->null_parameter_action == lookup::NullParameterAction::RETURN_NULL ||
                   l->null_parameter_action == lookup::NullParameterAction::IGNORE)) {
      auto r = std::make_shared<FieldMappingResponse>();
      d.set(Value("match_count"), Value(std::int64_t{0}));
      if (l->null_parameter_action == lookup::NullParameterAction::RETURN_NULL) {
        log_line(logger, LogLevel::DEBUG, "Applying null parameter option - setting '" + target_field + "' to null.");
        d.set(Value("action"), Value("null_parameter: return null"));
      } else {
        log_line(logger, LogLevel::DEBUG, "Applying null parameter option - ignoring '" + target_field + "'.");
        d.set(Value("action"), Value("null_parameter: ignore"));
        r->ignore = true;
      }
      r->debug_details = std::move(debug);
      out.push_back(std::move(r));
      continue;
    }
    try {
      const std::string tail = l->name + "' / '" + lookup_field.value_or("None") + "' with source record '" +
                               record.to_string() + "'.";
      if (!found || found->empty()) {
        log_line(logger, LogLevel::DEBUG, "No matches found for lookup mapping '" + tail);
        d.set(Value("match_count"), Value(std::int64_t{0}));
        out.push_back(handle_no_match(record, logger, debug));
      } else if (found->size() > 1) {
        log_line(logger, LogLevel::DEBUG, "Multiple matches found for lookup mapping '" + tail);
        d.set(Value("match_count"), Value(static_cast<std::int64_t>(found->size())));
        out.push_back(handle_multi_match(record, *found, logger, debug));
      } else {
        Value value;
        if (lookup_field) {
          if (const Value* v = found->front()->data().find(*lookup_field)) value = *v;
        }
        d.set(Value("match_count"), Value(std::int64_t{1}));
        d.set(Value("action"), Value("single match"));
        auto r = std::make_shared<FieldMappingResponse>();
        r->value = multi_match_action == MultiMatchAction::LIST ? Value::list({value}) : value;
        r->debug_details = std::move(debug);
        out.push_back(std::move(r));
      }
    } catch (const ExecutionCancelled&) {
      throw;
    } catch (const std::exception& e) {
      out.push_back(handle_error(record,
                                 "Error processing lookup mapping '" + l->name + "' / '" +
                                     lookup_field.value_or("None") + "' for '" + target_field + "': " + e.what(),
                                 logger));
    }
  }
  return out;
}

}  // namespace vx::projects
