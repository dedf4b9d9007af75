#pragma once
// A project carried as a file: the ZIP export of one project's
// "project.json", and the import of such an archive, or of a bare project
// JSON file, as a new project folder with a new id.
#include <string>

#include "api/http/http.hpp"
#include "api/schemas/export_import.hpp"

namespace vx::api {

struct ProjectExport {
  std::string zip_bytes;
  std::string download_name;  // "<safe name>.zip"
};

// The stored "project.json" of the folder (the project's JSON when the file
// is gone); loads the project first when it is not registered.
[[nodiscard]] ProjectExport export_project(const std::string& project_path);

// The upload's refusals are HttpErrors (400); any other failure raises as it
// is. The folder is staged under a hidden name, loaded, and only then given
// its free name and registered, so a failed import leaves nothing.
[[nodiscard]] schemas::ImportResult import_project(http::UploadedFile& file, const std::string& location);

// Imported JSON bytes are read as request bodies are.
using http::json_bytes_to_utf8;

}  // namespace vx::api
