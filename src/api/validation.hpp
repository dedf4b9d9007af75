#pragma once
// Whether a name typed by a user can serve as a file or folder name on
// common filesystems, Windows included. Checked before a user-given name
// becomes part of a path.
#include <string_view>

namespace vx::api {

// False for: an empty or all-white-space name; a name made only of dots
// ("." and ".." name folders that already exist); any of < > : " / \ | ? *
// or NUL; a Windows device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, any
// case) before the last extension; more than 255 characters.
[[nodiscard]] bool is_valid_filename(std::string_view filename);

}  // namespace vx::api
