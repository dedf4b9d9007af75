#pragma once
// The /adaptors router: the adaptor list, the database types, upgrades,
// one adaptor, save, new, load, upload, export and an adaptor's scripts.
// Routes are registered in a fixed order, which decides the ambiguous
// paths: the fixed words stand before "/{adaptor_id}", and the script
// descriptions before "/{adaptor_id}/scripts/{filename}". The
// administration routes answer every failure of their call 400 with their
// own message (a bare message for an upgrade refused as a bad value);
// upload and export let their own HTTP errors through. Of the script
// routes only create catches failures (409 for a script that exists, 400
// otherwise); the others answer their own 404s and 400s and leave the rest
// to the server's 500.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "api/http/http.hpp"

namespace vx::adaptors::api {
class APIAdaptor;
}

namespace vx::api {

[[nodiscard]] http::Router adaptors_router();

// The suffix of an uploaded file's name, lower-cased: the tail of its last
// path component from the last "." on, unless that dot is the component's
// first or last character ("adaptor", "adaptor." and ".json" have none).
[[nodiscard]] std::string upload_suffix(std::string_view filename);

// The adaptor's name fit for a download: each character other than a
// letter, a character with a numeric value, ".", "_", "-" or a blank
// becomes one "_".
[[nodiscard]] std::string safe_download_name(std::string_view name);

// --- what the script routes stand on ---------------------------------------------

// The loaded REST adaptor whose scripts a route works on: HttpError 404
// "Adaptor <id> not found", 400 "Script actions are only supported for API
// adaptors" or 400 "Adaptor has no directory configured".
[[nodiscard]] std::shared_ptr<adaptors::api::APIAdaptor> script_adaptor(const std::string& adaptor_id);

// `filename` inside "<adaptor_directory>/scripts": UTF-8 text without
// control characters, whose join's textual normal form lies below the
// scripts folder (the folder itself is no script) and whose real path
// (links resolved) lies inside it, else HttpError 400 "Invalid script
// filename".
[[nodiscard]] std::filesystem::path safe_script_path(const std::filesystem::path& adaptor_directory,
                                                     const std::string& filename);

// Replaces the script at `path` whole: the new text goes to a temporary
// name beside it, then takes the script's place by rename, so a failure
// leaves the previous text.
void replace_script(const std::filesystem::path& path, const std::string& code);

}  // namespace vx::api
