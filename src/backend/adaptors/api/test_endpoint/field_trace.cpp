/*
 * Runs sample records through the formatting stages field by field and keeps a display copy of the
 * value after each one. append_record_traces builds one table, wraps each sample in a Record on
 * that table, and hands it to trace_record_transformations. There the working value passes from
 * the data format set to the field format scheme to the exclusion test. The stages work on the
 * real values, and only the copies made by to_display_value go into the steps. Cancellation is
 * rethrown wherever other exceptions are caught.
 */
#include "backend/adaptors/api/test_endpoint/field_trace.hpp"

#include <set>
#include <utility>

#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/adaptors/api/field_format_scheme.hpp"
#include "backend/adaptors/api/table.hpp"
#include "backend/adaptors/api/test_endpoint/interpretation.hpp"
#include "backend/adaptors/api/test_endpoint/sample_records.hpp"
#include "backend/adaptors/api/test_endpoint/scheme_debug.hpp"
#include "backend/adaptors/api/test_endpoint/table_metadata.hpp"
#include "backend/adaptors/api/test_endpoint/variables.hpp"
#include "backend/core/errors.hpp"
#include "backend/data_model/data_format.hpp"
#include "backend/data_model/record.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/projects/steps/failure_trace.hpp"

namespace vx::adaptors::api::test_endpoint {
namespace {

using test_endpoint::FieldTransformationStep;

// Keys are kept as they are; a list or map value that cannot be written as JSON becomes its repr
// text.
Value display_map(const ValueMap& variables) {
  auto shown = std::make_shared<ValueMap>();
  for (const auto& [key, value] : variables) shown->set(key, to_display_value(value));
  return Value(shown);
}

}  // namespace

std::vector<FieldTransformationStep> trace_record_transformations(const AbstractInsertEndpoint& endpoint,
                                                                  const Record& record,
                                                                  const APIConnection& connection,
                                                                  const std::optional<std::string>& table_name) {
  const DataFormatSet* data_format_set = endpoint.data_format_set;
  const FieldFormatScheme* scheme = endpoint.field_format_scheme;
  const std::set<std::string, std::less<>> excluded(endpoint.exclude_fields.begin(), endpoint.exclude_fields.end());
  // The record must carry a table: it is dereferenced here, and append_record_traces sets it
  // before the call.
  const Table& table = *record.table();

  std::vector<FieldTransformationStep> steps;
  steps.reserve(record.data().size());
  record.data().for_each([&](std::string_view name_view, const Value& value) {
    const std::string name(name_view);
    const Field* field = table.fields.find(name);
    FieldTransformationStep step;
    step.field_name = name;
    // A non-empty type declared through the connection wins over the field's own type name. With
    // neither, field_type stays unset.
    if (auto declared = resolve_connection_field_type(connection, table_name, name); declared && !declared->empty()) {
      step.field_type = std::move(declared);
    } else if (field != nullptr) {
      step.field_type = std::string(field->type_name());
    }
    step.original_value = to_display_value(value);

    Value data_formatted = value;
    if (data_format_set != nullptr) {
      try {
        data_formatted = data_format_set->format_value(value);
      } catch (const ExecutionCancelled&) {
        throw;
      } catch (const std::exception& e) {
        logger.debug("Data format set failed on '" + name + "': " + e.what());
        // After a failure the scheme still runs, on the unformatted value.
        data_formatted = value;
      }
    }
    step.data_formatted_value = to_display_value(data_formatted);

    Value field_formatted = data_formatted;
    // The variables come from the Field, so a sample key the table does not have skips the scheme
    // and keeps its data-formatted value.
    if (scheme != nullptr && field != nullptr) {
      const ValueMap condition_variables = field_format_variables(*field);
      // A copy, so that "value" is added for the formats only; the conditions and the displayed
      // variables go without that addition.
      ValueMap format_variables = condition_variables;
      format_variables.set(Value("value"), data_formatted);
      step.scheme_variables = display_map(condition_variables);
      RowWalk walk = evaluate_field_format_rows(*scheme, name, condition_variables, format_variables, data_formatted);
      field_formatted = std::move(walk.final_value);
      step.row_evaluations = std::move(walk.evaluations);
      // The first matched row is the one reported: with matches false, true, true, the second
      // evaluation gives index and label. Without a match both stay unset.
      for (const auto& evaluation : step.row_evaluations) {
        if (!evaluation.matched) continue;
        step.matched_row_index = evaluation.row_index;
        step.matched_row_label = evaluation.row_label;
        break;
      }
    }
    step.field_formatted_value = to_display_value(field_formatted);

    // The exclude list is tested first: a field both listed and null shows
    // the list as its reason.
    if (excluded.contains(name)) {
      step.excluded = true;
      step.exclusion_reason = std::string(EXCLUDED_BY_LIST);
    } else if (endpoint.remove_null_fields && field_formatted.is_none()) {
      step.excluded = true;
      step.exclusion_reason = std::string(EXCLUDED_AS_NULL);
    }
    // Excluded fields get a step too, with their stage values filled in.
    steps.push_back(std::move(step));
  });
  return steps;
}

void append_record_traces(const AbstractInsertEndpoint& endpoint, const APIConnection& connection,
                          const test_endpoint::TestEndpointRequest& request,
                          std::vector<test_endpoint::RecordSchemeDebug>& records) {
  if (!request.sample_records || request.sample_records->empty()) return;
  try {
    const auto primary_key = resolve_primary_key_field_name(connection, request.table_name);
    const auto table = build_sample_table(request, primary_key, connection);
    const auto& samples = *request.sample_records;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      RecordInit init;
      init.table = table;
      // A sample that is not a map still yields a record, with default data, so record_index keeps
      // matching the sample's position: for a map, a number and a map, the indexes are 0, 1 and 2.
      if (samples[i].is_map()) init.data = RecordData::from_map(samples[i].as_map());
      const RecordPtr record = Record::make(std::move(init));
      test_endpoint::RecordSchemeDebug debug;
      debug.record_index = static_cast<std::int64_t>(i);
      debug.field_transformations = trace_record_transformations(endpoint, *record, connection, request.table_name);
      // Appended only once its trace is complete, so a throw midway leaves no partial entry for
      // that record.
      records.push_back(std::move(debug));
    }
  } catch (const ExecutionCancelled&) {
    throw;
  } catch (const std::exception& e) {
    logger.warning(std::string("Failed to build per-record scheme debug: ") + e.what());
    logger.debug(projects::failure_trace(e));
  }
}

}  // namespace vx::adaptors::api::test_endpoint
