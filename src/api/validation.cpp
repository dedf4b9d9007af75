/*
 * Decides whether a text may serve as a file name, path, script or id. The file name checks answer
 * yes or no, while the others return nothing for a text that passes and a problem otherwise. They
 * build on each other: the path segment check starts with the general id check, which itself
 * relies on the path text check.
 */
#include "api/validation.hpp"

#include <array>
#include <vector>
#include <string>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "backend/core/helpers.hpp"
#include "backend/core/utf8.hpp"

namespace vx::api {
namespace {

// str.isspace(): the White_Space characters plus the information separators
// U+001C..U+001F, which Python also strips.
bool is_python_space(UChar32 c) { return u_isUWhiteSpace(c) || (c >= 0x1C && c <= 0x1F); }

constexpr std::array<std::string_view, 22> kReserved = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

}  // namespace

bool is_valid_filename(std::string_view filename) {
  const icu::UnicodeString name = icu::UnicodeString::fromUTF8(icu::StringPiece(filename.data(), static_cast<int32_t>(filename.size())));
  std::vector<UChar32> cps;
  // Steps by whole code points, so a character stored as a surrogate pair counts once, also
  // towards the limit of 255 at the end.
  for (int32_t i = 0; i < name.length(); i = name.moveIndex32(i, 1)) cps.push_back(name.char32At(i));

  bool only_space = true;
  bool only_dots = true;
  for (const UChar32 c : cps) {
    only_space = only_space && is_python_space(c);
    only_dots = only_dots && c == '.';
  }
  if (cps.empty() || only_space || only_dots) return false;

  for (const UChar32 c : cps) {
    switch (c) {
      case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*': case 0:
        return false;
      default:
        break;
    }
  }

  // The stem ends at the last "." that has something other than dots
  // before it.
  std::size_t stem_end = cps.size();
  // Only the last dot is examined. "con.txt" gives the stem "con", "a.b.c" gives "a.b", and ".con"
  // has nothing but dots before its last dot, so the whole name stays the stem.
  for (std::size_t k = cps.size(); k-- > 0;) {
    if (cps[k] != '.') continue;
    bool real_before = false;
    for (std::size_t j = 0; j < k && !real_before; ++j) real_before = cps[j] != '.';
    if (real_before) stem_end = k;
    break;
  }
  icu::UnicodeString stem;
  for (std::size_t i = 0; i < stem_end; ++i) stem.append(cps[i]);
  std::string upper;
  stem.toUpper(icu::Locale::getRoot()).toUTF8String(upper);
  // The whole uppercased stem must match: "aux.log" is refused through AUX, while "COM10" passes.
  for (const auto reserved : kReserved) {
    if (upper == reserved) return false;
  }

  return cps.size() <= 255;
}

std::optional<std::string> name_characters_problem(std::string_view name) {
  if (!is_valid_utf8(name)) return "the name is not valid UTF-8 text";
  const char* p = name.data();
  const char* end = p + name.size();
  while (p < end) {
    const char32_t c = utf8::decode(p, end);
    // Tested on decoded characters, not bytes: "À" is C3 80 in UTF-8, and its second byte alone
    // would look like a control character.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return "the name cannot contain control characters";
  }
  return std::nullopt;
}

namespace {

// The one rule of text the file system or the interpreter is given,
// `what` naming the text in the answer.
std::optional<std::string> text_problem(std::string_view text, std::string_view what) {
  if (!is_valid_utf8(text)) return "the " + std::string(what) + " is not valid UTF-8 text";
  // C interfaces end a string at the first NUL, so a path "a", NUL, "b" would be taken there as
  // just "a".
  if (text.find('\0') != std::string_view::npos) return "the " + std::string(what) + " cannot contain a NUL character";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> path_text_problem(std::string_view text) { return text_problem(text, "value"); }

std::optional<std::string> script_text_problem(std::string_view text) { return text_problem(text, "script"); }

std::optional<MemberProblem> own_id_problem(std::string_view id) {
  // Emptiness needs its own test, since the text check below accepts an empty text.
  if (id.empty()) return MemberProblem{"the id is empty", "String should have at least 1 character", "string_too_short"};
  if (auto problem = path_text_problem(id)) return MemberProblem{*problem, "Value error, " + *problem, "value_error"};
  return std::nullopt;
}

std::optional<MemberProblem> path_segment_id_problem(std::string_view id) {
  if (auto problem = own_id_problem(id)) return problem;
  std::optional<std::string> text;
  if (id.find_first_of("/\\") != std::string_view::npos) text = "the id cannot contain '/' or '\\'";
  // Only these two exact ids are refused here; "..." and "a..b" pass.
  if (id == "." || id == "..") text = "the id cannot be '.' or '..'";
  if (!text) return std::nullopt;
  return MemberProblem{*text, "Value error, " + *text, "value_error"};
}

// The second check is needed because the first turns malformed UTF-8 into replacement characters
// and accepts controls such as a tab inside a name.
bool is_valid_new_filename(std::string_view name) { return is_valid_filename(name) && !name_characters_problem(name); }

}  // namespace vx::api
