/*
 * Copies the preferences field by field between the API's record and the process-wide settings.
 * Loading joins the stored preferences with the folders and the Docker flag of the settings
 * object, and refuses when a required one has no value. Saving builds a whole new set, then
 * installs and writes it under one mutex.
 */
#include "api/services/preferences.hpp"

#include <mutex>

#include "backend/core/errors.hpp"
#include "settings/settings.hpp"

namespace vx::api {

namespace {

// Unwraps a stored value, testing only that it is there, not its range. A missing PORT raises a
// three-line message that names "local_port" and says the input should be a valid integer.
template <class T>
T required(const std::optional<T>& stored, const char* field, const char* kind) {
  if (!stored) {
    throw ValueError(std::string("1 validation error for Preferences\n") + field + "\n  Input should be a valid " +
                     kind);
  }
  return *stored;
}

}  // namespace

schemas::Preferences PreferencesService::load() {
  Settings& s = settings();
  // One copy is taken, so the preference fields below come from the same set.
  const vx::Preferences p = s.preferences();
  schemas::Preferences out;
  out.project_directory = s.PROJECTS.string();
  out.template_directory = s.TEMPLATES.string();
  out.log_directory = s.LOG.string();
  out.adaptors_directory = s.ADAPTORS.string();
  out.connections_directory = s.CONNECTIONS.string();
  out.csv_chunk_size = p.CSV_CHUNK_SIZE;
  out.csv_row_load_limit = p.CSV_ROW_LOAD_LIMIT;
  out.database_chunk_size = p.DATABASE_CHUNK_SIZE;
  out.debug_mode = required(p.DEBUG, "debug_mode", "boolean");
  out.local_port = required(p.PORT, "local_port", "integer");
  out.multiple_executions = required(p.ALLOW_MULTI_EXECUTE, "multiple_executions", "boolean");
  out.allow_execute_with_validation_errors =
      required(p.ALLOW_EXECUTE_WITH_VALIDATION_ERRORS, "allow_execute_with_validation_errors", "boolean");
  out.background_style = p.BACKGROUND_STYLE;
  out.sidebar_style = p.SIDEBAR_STYLE;
  out.header_style = p.HEADER_STYLE;
  out.display_timezone = required(p.DISPLAY_TIMEZONE, "display_timezone", "string");
  out.is_docker = s.IS_DOCKER;
  return out;
}

void PreferencesService::save(const schemas::Preferences& pref) {
  // Starts from a fresh set, not from the stored one: a preference that is not assigned below
  // would go back to its default on each save.
  vx::Preferences p;
  p.CSV_ROW_LOAD_LIMIT = pref.csv_row_load_limit;
  p.CSV_CHUNK_SIZE = pref.csv_chunk_size;
  p.DATABASE_CHUNK_SIZE = pref.database_chunk_size;
  p.DEBUG = pref.debug_mode;
  p.PORT = pref.local_port;
  p.ALLOW_MULTI_EXECUTE = pref.multiple_executions;
  p.ALLOW_EXECUTE_WITH_VALIDATION_ERRORS = pref.allow_execute_with_validation_errors;
  p.BACKGROUND_STYLE = pref.background_style;
  p.SIDEBAR_STYLE = pref.sidebar_style;
  p.HEADER_STYLE = pref.header_style;
  p.DISPLAY_TIMEZONE = pref.display_timezone;
  // Two saves never interleave: the file always holds one save's values.
  static std::mutex saving;
  std::lock_guard lock(saving);
  Settings& s = settings();
  s.set_preferences(p);
  s.save();
}

}  // namespace vx::api
