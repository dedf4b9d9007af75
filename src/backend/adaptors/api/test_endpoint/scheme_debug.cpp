#include "backend/adaptors/api/test_endpoint/scheme_debug.hpp"

#include <memory>
#include <utility>

#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/adaptors/api/field_format_scheme.hpp"
#include "backend/adaptors/api/record_format_methods.hpp"
#include "backend/adaptors/api/test_endpoint/field_trace.hpp"
#include "backend/adaptors/api/test_endpoint/interpretation.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/data_format.hpp"
#include "backend/logging/csv_logging.hpp"

namespace vx::adaptors::api::test_endpoint {
namespace {

using test_endpoint::FieldFormatRowEvaluation;
using test_endpoint::SchemeDebug;

void put(ValueMap& m, std::string_view key, Value value) { m.set(Value(std::string(key)), std::move(value)); }

template <class Option>
Value option_summary(Option option) {
  return Value(std::string(option_name(option)));
}

// A format text as the summary shows it; an empty one counts as none.
Value format_text(const std::string& text) { return text.empty() ? Value() : Value(text); }

// The unmapped-field action by its stored value text, as the adaptor file
// writes it.
Value unmapped_action_value(const AbstractInsertEndpoint& endpoint) {
  const Value stored = endpoint.to_json();
  const Value* action = stored.is_map() ? stored.as_map().find("unmapped_field_action") : nullptr;
  return action != nullptr ? *action : Value();
}

}  // namespace

Value summarise_data_format_set(const DataFormatSet* set) {
  if (set == nullptr) return Value();
  auto summary = std::make_shared<ValueMap>();
  put(*summary, "id", Value(set->id));
  put(*summary, "name", Value(set->name));
  put(*summary, "null_format", option_summary(set->null_format));
  put(*summary, "boolean_format", option_summary(set->boolean_format));
  put(*summary, "string_format", option_summary(set->string_format));
  put(*summary, "numeric_format", option_summary(set->numeric_format));
  put(*summary, "datetime_format", format_text(set->datetime_format.format_string));
  put(*summary, "date_format", format_text(set->date_format.format_string));
  put(*summary, "time_format", format_text(set->time_format.format_string));
  put(*summary, "duration_format", format_text(set->duration_format.format_formula.expression_string));
  put(*summary, "list_format", format_text(set->list_format.format_formula.expression_string));
  put(*summary, "currency_format", format_text(set->currency_format.format_formula.expression_string));
  return Value(summary);
}

Value summarise_field_format_scheme(const FieldFormatScheme* scheme) {
  if (scheme == nullptr) return Value();
  std::vector<Value> rows;
  rows.reserve(scheme->rows.size());
  for (const auto& row : scheme->rows) {
    auto entry = std::make_shared<ValueMap>();
    put(*entry, "label", Value(row.label));
    put(*entry, "condition", Value(expression_string(row.condition)));
    put(*entry, "format", Value(expression_string(row.format)));
    rows.emplace_back(entry);
  }
  auto summary = std::make_shared<ValueMap>();
  put(*summary, "id", Value(scheme->id));
  put(*summary, "name", Value(scheme->name));
  put(*summary, "rows", Value::list(std::move(rows)));
  return Value(summary);
}

std::string expression_string(const FieldFormatFormula& expression) {
  const std::string& text = expression.stored.expression_string;
  if (!text.empty()) return text;
  // The formula's own text form, so an empty condition still shows as
  // something the author can recognise.
  return "expression_string=" + py_repr(Value(text)) + " validation_issues=[]";
}

RowWalk evaluate_field_format_rows(const FieldFormatScheme& scheme, std::string_view field_name,
                                   const ValueMap& condition_variables, const ValueMap& format_variables,
                                   const Value& initial_value) {
  RowWalk walk{initial_value, {}};
  walk.evaluations.reserve(scheme.rows.size());
  bool matched = false;
  auto failed = [&](std::size_t index, std::string_view stage, const std::exception& e) {
    logger.debug("FFS row " + std::to_string(index) + " " + std::string(stage) + " failed on '" +
                 std::string(field_name) + "': " + e.what());
    return std::string(e.what());
  };
  for (std::size_t i = 0; i < scheme.rows.size(); ++i) {
    const FieldFormatRow& row = scheme.rows[i];
    FieldFormatRowEvaluation evaluation;
    evaluation.row_index = static_cast<std::int64_t>(i);
    if (!row.label.empty()) evaluation.row_label = row.label;
    evaluation.condition_expression = expression_string(row.condition);
    evaluation.format_expression = expression_string(row.format);
    if (matched) {
      // The real formatting never reaches such rows.
      evaluation.skipped_after_match = true;
      walk.evaluations.push_back(std::move(evaluation));
      continue;
    }
    try {
      evaluation.condition_result = row.condition.compiled->evaluate(nullptr, &condition_variables).truthy();
    } catch (const ExecutionCancelled&) {
      throw;
    } catch (const std::exception& e) {
      evaluation.condition_error = failed(i, "condition", e);
      walk.evaluations.push_back(std::move(evaluation));
      continue;
    }
    if (!*evaluation.condition_result) {
      walk.evaluations.push_back(std::move(evaluation));
      continue;
    }
    evaluation.matched = true;
    matched = true;
    try {
      Value formatted = row.format.compiled->evaluate(nullptr, &format_variables);
      evaluation.format_result = to_display_value(formatted);
      walk.final_value = std::move(formatted);
    } catch (const ExecutionCancelled&) {
      throw;
    } catch (const std::exception& e) {
      evaluation.format_error = failed(i, "format", e);
    }
    walk.evaluations.push_back(std::move(evaluation));
  }
  return walk;
}

SchemeDebug build_scheme_debug(const Endpoint& endpoint, const APIConnection& connection,
                               const test_endpoint::TestEndpointRequest& request) {
  SchemeDebug debug;
  const auto* insert = dynamic_cast<const AbstractInsertEndpoint*>(&endpoint);
  if (insert == nullptr) {
    debug.applicable = false;
    debug.reason = "Endpoint type '" + std::string(endpoint.name()) +
                   "' does not run records through a data format set or field format scheme. Schemes only apply "
                   "to Insert, Update, Insert Multiple, and Update Multiple endpoints.";
    return debug;
  }
  debug.applicable = true;
  debug.data_format_set = summarise_data_format_set(insert->data_format_set);
  debug.field_format_scheme = summarise_field_format_scheme(insert->field_format_scheme);
  if (insert->record_format_method) debug.record_format_method = std::string(insert->record_format_method->type());
  if (const Value action = unmapped_action_value(*insert); action.is_string()) {
    debug.unmapped_field_action = action.as_string();
  }
  if (request.sample_records && !request.sample_records->empty()) {
    append_record_traces(*insert, connection, request, debug.records);
  }
  debug.remove_null_fields = insert->remove_null_fields;
  debug.exclude_fields = insert->exclude_fields;
  return debug;
}

}  // namespace vx::adaptors::api::test_endpoint
