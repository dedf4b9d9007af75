/*
 * Defines the preferences record and the limits its values must keep. Besides the lower bounds on
 * chunk sizes and the row limit, display_timezone is looked up in the zone database of the date
 * library, so a bad name is refused with the record and not at a later run.
 */
#include "api/schemas/preferences.hpp"

#include <date/tz.h>

#include "backend/core/model_schema.hpp"

namespace vx::api::schemas {

namespace {

// Execution names are formed in this zone: a name the zone database does
// not know would fail every run, so it is refused here.
model::Check known_time_zone() {
  return model::Check{[](const Value& v) -> std::optional<model::CheckFailure> {
    // Only text can be looked up; for another kind of value this check reports nothing.
    if (!v.is_string()) return std::nullopt;
    // locate_zone signals an unknown name by throwing, so the zone it returns is dropped and only
    // the outcome counts. "UTC" passes; "Mars/Base" ends in the catch and gives "Value error,
    // unknown time zone 'Mars/Base'".
    try {
      (void)date::locate_zone(v.as_string());
      return std::nullopt;
    } catch (const std::exception&) {
      return model::CheckFailure{"Value error, unknown time zone '" + v.as_string() + "'", "value_error"};
    }
  }};
}

}  // namespace

// The three styles, display_timezone and is_docker are not marked required; their members start as
// null, "UTC" and false.
const model::SchemaBase& Preferences::model_schema() {
  using C = Preferences;
  // A chunk size or row limit of 0 would stall every extraction.
  static const auto& schema =
      model::Schema<C>::define("Preferences")
          .field("project_directory", &C::project_directory).required()
          .field("template_directory", &C::template_directory).required()
          .field("log_directory", &C::log_directory).required()
          .field("adaptors_directory", &C::adaptors_directory).required()
          .field("connections_directory", &C::connections_directory).required()
          .field("csv_chunk_size", &C::csv_chunk_size).required().check(model::ge(1))
          .field("csv_row_load_limit", &C::csv_row_load_limit).required().check(model::ge(1))
          .field("database_chunk_size", &C::database_chunk_size).required().check(model::ge(1))
          .field("debug_mode", &C::debug_mode).required()
          .field("local_port", &C::local_port).required()
          .field("multiple_executions", &C::multiple_executions).required()
          .field("allow_execute_with_validation_errors", &C::allow_execute_with_validation_errors).required()
          .field("background_style", &C::background_style)
          .field("sidebar_style", &C::sidebar_style)
          .field("header_style", &C::header_style)
          .field("display_timezone", &C::display_timezone).check(known_time_zone())
          .field("is_docker", &C::is_docker);
  return schema;
}

}  // namespace vx::api::schemas
