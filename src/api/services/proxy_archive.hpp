#pragma once
// One proxy carried out of the system as a ZIP file and brought back in.
// Neither form ever holds the user name or the password in clear.
#include <string>

#include "api/schemas/export_import.hpp"

namespace vx::api {

namespace http {
class UploadedFile;
}

struct ProxyExport {
  std::string zip_bytes;
  std::string download_name;  // the proxy's name made safe, with ".zip"
};

// HttpError 404 "Proxy <id> not found" when the registry (as it stands, not
// filled from disk) has no such proxy.
[[nodiscard]] ProxyExport export_proxy(const std::string& proxy_id, bool include_credentials);

// A ".zip" holding "proxy.json" at its root, or the bare ".json" document,
// stored under a new id and the first free name. The plain refusals are
// HttpErrors 400; any other failure is thrown as it is.
[[nodiscard]] schemas::ImportResult import_proxy(http::UploadedFile& file);

}  // namespace vx::api
