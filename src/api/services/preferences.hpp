#pragma once
// PreferencesService: between the Preferences record and the process-wide
// settings, which store the preferences in config/preferences.json.
#include "api/schemas/preferences.hpp"

namespace vx::api {

class PreferencesService {
 public:
  // The current preferences with the process's own folders and mode; a
  // stored value that does not fit the record is a ValueError.
  [[nodiscard]] static schemas::Preferences load();
  // Assigns the eleven writable fields (the folders and is_docker are facts
  // of the process and ignored), then saves the file. The values stay in
  // effect when the write fails.
  static void save(const schemas::Preferences& pref);
};

}  // namespace vx::api
