#pragma once
// A connection carried as a file: the ZIP export of one loaded connection
// (credentials only on request and only encrypted) and the import of such
// an archive, or of a bare connection JSON file, as a new connection.
#include <string>

#include "api/schemas/export_import.hpp"

namespace vx::api {
namespace http {
class UploadedFile;
}

struct ConnectionExport {
  std::string zip_bytes;
  std::string download_name;  // "<safe name>.zip"
};

// HttpError 404 "Connection <id> not found" when it is not loaded.
[[nodiscard]] ConnectionExport export_connection(const std::string& connection_id, bool include_credentials,
                                                 bool include_cache);

// The refusals of the import are HttpErrors (400); any other failure raises
// as it is. Nothing is kept of a failed import: the folder is staged under a
// hidden name and renamed into place only when complete.
[[nodiscard]] schemas::ImportResult import_connection(http::UploadedFile& file);

}  // namespace vx::api
