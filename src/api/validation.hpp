#pragma once
// Whether a name typed by a user can serve as a file or folder name on
// common filesystems, Windows included. Checked before a user-given name
// becomes part of a path.
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vx::api {

// False for: an empty or all-white-space name; a name made only of dots
// ("." and ".." name folders that already exist); any of < > : " / \ | ? *
// or NUL; a Windows device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, any
// case) before the last extension; more than 255 characters.
[[nodiscard]] bool is_valid_filename(std::string_view filename);

// Why the characters of `name` cannot become the name of a file or folder
// we create, or nothing when they can: it must be UTF-8 text without
// control characters (U+0000 to U+001F, U+007F to U+009F). is_valid_filename
// lets those through, but other tools and file systems cannot show, type or
// even store them.
[[nodiscard]] std::optional<std::string> name_characters_problem(std::string_view name);

// Why a text from a request that becomes a file or folder name, or a path
// to one, cannot be used, or nothing when it can: bytes that are not UTF-8
// (an encoded or escaped lone surrogate among them) cannot be told to the
// file system as the text the caller sent, and a NUL ends every name the
// operating system is given, so "a\0b" would reach the file "a".
[[nodiscard]] std::optional<std::string> path_text_problem(std::string_view text);

// Why a script's text from a request can be neither parsed nor run, or
// nothing: the same two rules (the interpreter decodes a script as UTF-8,
// and refuses source that holds a NUL), said of the script.
[[nodiscard]] std::optional<std::string> script_text_problem(std::string_view text);

// Why an id a request body gives the object it saves cannot be stored, or
// nothing when it can: an empty id names no object (every lookup by id
// would miss it, and an empty id is what services are built with when they
// are given none), and the text rule of path_text_problem, since ids travel
// into stored files, answers and lookups as the names do.
struct MemberProblem {
  std::string text;  // the problem in words, for a message of the caller's own
  std::string msg;   // and as a request validation issue has it
  std::string type;
};
[[nodiscard]] std::optional<MemberProblem> own_id_problem(std::string_view id);

// own_id_problem for an id that is also one segment of the paths the
// object is reached by (/api/adaptors/{adaptor_id}/...): a "/" or "\"
// would split it, and a "." or ".." segment is taken away by every URL
// client before the request is sent, so such an object could never be
// fetched, exported or changed again.
[[nodiscard]] std::optional<MemberProblem> path_segment_id_problem(std::string_view id);

// The position of the first item whose id an earlier item of `items` (a
// list of pointers to objects with an `id`) already has, or nothing: lookups
// by id take the first, so a second item of one id could never be reached,
// and what is kept under its id (a step's report, its artifacts) would be
// the first one's.
template <class Items>
[[nodiscard]] std::optional<std::size_t> first_repeated_id(const Items& items) {
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i] && !seen.insert(items[i]->id).second) return i;
  }
  return std::nullopt;
}

// A name from a request that a new file or folder is to be given:
// is_valid_filename, and no name_characters_problem.
[[nodiscard]] bool is_valid_new_filename(std::string_view name);

}  // namespace vx::api
