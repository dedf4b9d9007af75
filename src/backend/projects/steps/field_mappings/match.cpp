#include "backend/projects/steps/field_mappings/match.hpp"

#include "backend/core/model_schema.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/record.hpp"
#include "backend/formula/record_view.hpp"
#include "backend/projects/steps/field_mappings/mapping_support.hpp"
#include "backend/util/utils.hpp"

namespace vx::projects {

namespace {

// A pair's key or value: text, integer, Boolean or null, as stored.
model::Check match_value_kind() {
  return model::Check{[](const Value& v) -> std::optional<model::CheckFailure> {
    if (v.is_none() || v.is_bool() || v.is_integer() || v.is_string()) return std::nullopt;
    return model::CheckFailure{"Input should be a valid string, integer, boolean or null", "union_type"};
  }};
}

}  // namespace

const model::SchemaBase& MatchItem::model_schema() {
  static const auto& schema = model::Schema<MatchItem>::define("MatchItem")
                                  .field("key", &MatchItem::key).describe("The source value this pair stands for: a text, a whole number, true or false, or null.")
                                  .required()
                                  .check(match_value_kind())
                                  .field("value", &MatchItem::value).describe("The value the target field receives when the source value matches: a text, a whole number, true or false, or null.")
                                  .required()
                                  .check(match_value_kind());
  return schema;
}

const model::SchemaBase& MatchMapping::model_schema() {
  static const auto& schema = model::Schema<MatchMapping>::define("MatchMapping")
                                  .constant("type_name", Value(std::string(kTypeName))).describe("The kind of mapping.")
                                  .inherit<FieldMapping>(FieldMapping::base_schema())
                                  .field("source_expression", &MatchMapping::source_expression).describe("The formula whose value is looked up among `matches`.")
                                  .field("matches", &MatchMapping::matches).describe("Pairs of a value the formula may give (`key`) and the value the target field then gets (`value`).")
                                  .field("no_match_action", &MatchMapping::no_match_action).describe("What is done when the formula's value is none of the keys.")
                                  .field("enable_source_free_text", &MatchMapping::enable_source_free_text).describe("Kept for the editor of the pairs; it changes nothing in a run.")
                                  .field("enable_target_free_text", &MatchMapping::enable_target_free_text).describe("Kept for the editor of the pairs; it changes nothing in a run.");
  return schema;
}

const Value* MatchTable::find(const std::string& key) const {
  auto it = index.find(key);
  return it == index.end() ? nullptr : &values[it->second];
}

void MatchMapping::model_post_init() {
  FieldMapping::model_post_init();
  source_expression_instance = std::make_shared<formula::Expression>(source_expression.expression_string);
}

std::string MatchMapping::encode_match_key(const Value& key) { return encode_by_value_class(key); }

MatchTable MatchMapping::match_dict() const {
  MatchTable table;
  for (const auto& item : matches) {
    std::string key = encode_match_key(item.key);
    auto [it, added] = table.index.emplace(key, table.keys.size());
    if (added) {
      table.keys.push_back(std::move(key));
      table.values.push_back(item.value);
    } else {
      table.values[it->second] = item.value;
    }
  }
  return table;
}

std::string MatchMapping::no_match_message(const Record& source_record, const std::string& source_value,
                                           const std::vector<std::string>& keys) const {
  std::string candidates;
  if (keys.empty()) {
    candidates = " No matches were configured.";
  } else {
    std::string listed;
    const std::size_t shown = std::min(keys.size(), max_keys_in_message);
    for (std::size_t i = 0; i < shown; ++i) {
      if (i > 0) listed += ", ";
      listed += py_repr_string(keys[i]);
    }
    if (keys.size() > max_keys_in_message)
      listed += ", ... (" + std::to_string(keys.size() - max_keys_in_message) + " more)";
    candidates = " Available matches (" + std::to_string(keys.size()) + "): " + listed + ".";
  }
  return "No match found for match mapping on field '" + target_field + "' for source record '" +
         source_record.to_string() + "'. Failed to match value: '" + source_value + "'." + candidates;
}

FieldMappingResponsePtr MatchMapping::handle_no_match(Record& source_record, Logging* logger,
                                                      const std::string& source_value, Value debug_details) const {
  const MatchTable table = match_dict();
  return no_match(source_record, logger, source_value, debug_details, table.keys);
}

FieldMappingResponsePtr MatchMapping::no_match(Record& source_record, Logging* logger, const std::string& source_value,
                                               Value& debug_details, const std::vector<std::string>& keys) const {
  const std::string message = no_match_message(source_record, source_value, keys);
  auto response = std::make_shared<FieldMappingResponse>();
  std::string action;
  switch (no_match_action) {
    case NoMatchAction::SET_NONE:
      log_line(logger, LogLevel::DEBUG, "Applying no match action - setting '" + target_field + "' to None.");
      action = "no match: set none (source: '" + source_value + "')";
      break;
    case NoMatchAction::SET_DEFAULT:
      log_line(logger, LogLevel::DEBUG,
               "Applying no match action - setting '" + target_field + "' to default value.");
      action = "no match: set default (" + py_str(default_value) + ")";
      response->value = default_value;
      break;
    case NoMatchAction::IGNORE:
      log_line(logger, LogLevel::DEBUG, "Applying no match action - ignoring '" + target_field + "'.");
      action = "no match: ignore (source: '" + source_value + "')";
      response->ignore = true;
      break;
    case NoMatchAction::SKIP:
      log_line(logger, LogLevel::DEBUG, "Applying no match action - skipping the record.");
      source_record.record_report().skipped(message);
      action = "no match: skip record (source: '" + source_value + "')";
      response->skip = true;
      response->message = message;
      break;
    case NoMatchAction::USE_SOURCE:
      log_line(logger, LogLevel::DEBUG,
               "Applying no match action - using source value for '" + target_field + "'.");
      action = "no match: use source ('" + source_value + "')";
      response->value = coerce_to_target(Value(source_value));
      break;
    case NoMatchAction::ERROR:
      log_line(logger, LogLevel::ERROR, message);
      source_record.record_report().error(message);
      action = "no match: error (source: '" + source_value + "')";
      response->error = true;
      response->message = message;
      break;
  }
  if (debug_details.is_map()) {
    debug_details.as_map().set(Value("action"), Value(std::move(action)));
    response->debug_details = debug_details;
  }
  return response;
}

FieldMappingResponses MatchMapping::apply(const std::vector<RecordPtr>& source_records,
                                          const ApplyContext& context) const {
  FieldMappingResponses responses;
  const std::size_t count = paired_count(source_records, context);
  if (count == 0) return responses;
  if (!source_expression_instance)
    throw RuntimeError("The source expression of mapping '" + target_field + "' was not built.");
  const std::string& text = source_expression_instance->expression_string();
  const MatchTable table = match_dict();
  Value match_keys;  // the same list for every record without a match
  const ValueMap procedure_values = variable_values(procedure_variables_of(context));
  ExpressionDebugBuilder debug_builder(text);
  responses.reserve(count);

  python::Gil gil;  // once for the chunk
  for (std::size_t i = 0; i < count; ++i) {
    if (context.stop_check) context.stop_check();
    Record& record = *source_records[i];
    const VariableList& own = (*context.variables)[i];
    // A record variable replaces a procedure variable of the same name.
    ValueMap merged;
    if (!own.empty()) {
      merged.reserve(own.size() + procedure_values.size());
      merged = procedure_values;
      for (const auto& v : own)
        if (v) merged.set(Value(v->name), v->value);
    }
    const ValueMap& values = own.empty() ? procedure_values : merged;

    Value debug = debug_builder.build(record, values);
    Value result;
    try {
      const formula::RecordView view(record);
      result = source_expression_instance->evaluate(&view, &values);
    } catch (const ExecutionCancelled&) {
      throw;
    } catch (const std::exception& e) {
      debug.as_map().set(Value("error"), Value(std::string(e.what())));
      auto response = handle_error(record, std::string("Error evaluating source expression: ") + e.what(), context.logger);
      response->debug_details = std::move(debug);
      responses.push_back(std::move(response));
      continue;
    }
    const std::string source = encode_match_key(result);
    ValueMap& details = debug.as_map();
    details.set(Value("source_value"), Value(source));
    if (const Value* target = table.find(source)) {
      auto response = std::make_shared<FieldMappingResponse>();
      response->value = coerce_to_target(*target);
      details.set(Value("action"), Value("matched '" + source + "' -> '" + py_str(response->value) + "'"));
      response->debug_details = std::move(debug);
      responses.push_back(std::move(response));
      continue;
    }
    if (match_keys.is_none()) {
      std::vector<Value> keys(table.keys.begin(), table.keys.end());
      match_keys = Value::list(std::move(keys));
    }
    // Each record gets its own copy of the key list, so a consumer that
    // changes one record's details leaves the others alone.
    details.set(Value("match_keys"), match_keys.deep_copy());
    details.set(Value("match_count"), Value(static_cast<std::int64_t>(table.keys.size())));
    responses.push_back(no_match(record, context.logger, source, debug, table.keys));
  }
  return responses;
}

bool MatchMapping::mapping_variable_is_used(std::string_view variable_name) const {
  return word_in_string(variable_name, source_expression.expression_string);
}

VariableSet MatchMapping::uses_variables(const MappingOwner& step) const {
  VariableSet used;
  for (const auto& v : step.input_variables())
    if (v && word_in_string(v->name, source_expression.expression_string)) used.insert(v);
  return used;
}

SourceFieldSet MatchMapping::uses_source_fields(const MappingOwner& step) const {
  return expression_uses_source_fields(source_expression.expression_string, step);
}

}  // namespace vx::projects
