#pragma once
// The /adaptors router: the adaptor list, the database types, upgrades,
// one adaptor, save, new, load, upload and export. Routes are registered in
// a fixed order, which decides the ambiguous paths: the fixed words stand
// before "/{adaptor_id}". The administration routes answer every failure of
// their call 400 with their own message (a bare message for an upgrade
// refused as a bad value); upload and export let their own HTTP errors
// through.
#include <string>
#include <string_view>

#include "api/http/http.hpp"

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

}  // namespace vx::api
