/*
 * Builds a SyncConfig in a fixed order: the .env file is loaded first because the placeholder pass
 * reads the process environment, and only the expanded text reaches the YAML parser. Expansion
 * works on raw text, so an environment value that holds YAML syntax is parsed as YAML. Both files
 * go through the same whole-file read and UTF-8 check, and problems surface as exceptions.
 */
#include "backend/zendesk/sync/config_loader.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"
#include "backend/zendesk/sync/links.hpp"
#include "backend/zendesk/sync/yaml.hpp"

namespace fs = std::filesystem;

namespace vx::zendesk::sync {

namespace {

std::string read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno is captured before anything else runs, since building the message could change it.
    std::error_code ec(errno, std::generic_category());
    throw OSError("[Errno " + std::to_string(ec.value()) + "] " + ec.message() + ": " + py_repr(Value(path.string())));
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The position of the first byte that does not start a well-formed UTF-8
// sequence, or npos.
std::size_t first_invalid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so two bytes. A stray
    // continuation byte such as 0x80 gives 0.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // 0xC0 and 0xC1 could only start overlong forms, and above 0xF4 lies beyond U+10FFFF. The last
    // test catches a sequence cut off by the end of the text, so the loop below stays in bounds.
    if (len == 0 || c == 0xC0 || c == 0xC1 || c > 0xF4 || i + len > s.size()) return i;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return i;
    }
    auto c1 = static_cast<unsigned char>(s[i + 1 < s.size() ? i + 1 : i]);
    // These second bytes pass the continuation test but are still ill-formed: overlong forms after
    // 0xE0 and 0xF0, surrogates after 0xED, values above U+10FFFF after 0xF4.
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F))
      return i;
    i += len;
  }
  return std::string_view::npos;
}

std::string decode_utf8(std::string text) {
  std::size_t bad = first_invalid_utf8(text);
  if (bad == std::string_view::npos) return text;
  char byte[8];
  std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(text[bad]));
  throw ValueError("'utf-8' codec can't decode byte " + std::string(byte) + " in position " + std::to_string(bad) +
                   ": invalid utf-8");
}

std::string_view trim(std::string_view s) {
  // '\r' is in the set so that lines of a CRLF file lose it; '\n' is not needed, as lines are
  // already split there.
  const char* ws = " \t\r\f\v";
  std::size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

// One pass from left to right: inserted values are not scanned again, so a value that itself
// contains ${B} keeps it as text. An unclosed "${" ends the loop and the rest is copied as is.
std::string resolve_env_vars(std::string_view value) {
  std::string out;
  std::size_t at = 0;
  while (at < value.size()) {
    std::size_t open = value.find("${", at);
    if (open == std::string_view::npos) break;
    std::size_t close = value.find('}', open + 2);
    if (close == std::string_view::npos) break;
    if (close == open + 2) {  // "${}" is no placeholder; go on after "${"
      out.append(value.substr(at, open + 2 - at));
      at = open + 2;
      continue;
    }
    out.append(value.substr(at, open - at));
    std::string name(value.substr(open + 2, close - open - 2));
    // getenv stops at a NUL and would look up a shorter name, so such a name counts as unset.
    const char* set = name.find('\0') == std::string::npos ? std::getenv(name.c_str()) : nullptr;
    out.append(set ? std::string_view(set) : value.substr(open, close + 1 - open));
    at = close + 1;
  }
  out.append(value.substr(at));
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> entries;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t eol = text.find('\n', at);
    std::string_view line = trim(text.substr(at, eol == std::string_view::npos ? text.size() - at : eol - at));
    // One past the end marks the last line as done. For "A=1\nB=2" (7 bytes) the position goes 0,
    // 4, 8 and the loop stops.
    at = eol == std::string_view::npos ? text.size() + 1 : eol + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.substr(0, 7) == "export ") line = trim(line.substr(7));
    // The first '=' splits, so "URL=a=b" gives the key URL and the value "a=b".
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(trim(line.substr(0, eq)));
    if (key.empty()) continue;
    std::string_view raw = trim(line.substr(eq + 1));
    std::string value;
    // Text after the closing quote is ignored. Without a closing quote the value falls to the
    // unquoted branch and keeps its quote.
    if (raw.size() >= 2 && raw.front() == '\'' && raw.find('\'', 1) != std::string_view::npos) {
      value = std::string(raw.substr(1, raw.find('\'', 1) - 1));
    } else if (raw.size() >= 2 && raw.front() == '"') {
      std::size_t i = 1;
      // Ends at the first unescaped quote, or at the line's end if there is none. An unknown
      // escape keeps its backslash.
      for (; i < raw.size() && raw[i] != '"'; ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) {
          char e = raw[++i];
          if (e == 'n') value += '\n';
          else if (e == 't') value += '\t';
          else if (e == '"' || e == '\\') value += e;
          else value.append({'\\', e});
        } else {
          value += raw[i];
        }
      }
    } else {
      // The space is required: "a#b" stays whole, "a #b" becomes "a".
      std::size_t hash = raw.find(" #");
      value = std::string(trim(hash == std::string_view::npos ? raw : raw.substr(0, hash)));
    }
    entries.emplace_back(std::move(key), std::move(value));
  }
  return entries;
}

void load_dotenv(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return;
  for (const auto& [key, value] : parse_dotenv(decode_utf8(read_whole_file(file)))) {
    // With overwrite at 0, the first of several entries with the same key wins, as the later ones
    // find it set.
    if (key.find('=') != std::string::npos || key.find('\0') != std::string::npos) continue;
    ::setenv(key.c_str(), value.c_str(), /*overwrite=*/0);
  }
}

std::string yaml_kind_name(const Value& value) {
  if (value.is_none()) return "NoneType";
  if (value.is_bool()) return "bool";
  if (value.is_integer()) return "int";
  if (value.is_float()) return "float";
  if (value.is_string()) return "str";
  if (value.is_bytes()) return "bytes";
  if (value.is_list()) return "list";
  if (value.is_map()) return "dict";
  if (value.is_datetime()) return "datetime";
  if (value.is_date()) return "date";
  return "object";
}

SyncConfig SyncConfig::from_yaml(const fs::path& path) {
  const std::string shown = path.string();
  std::error_code ec;
  // Checked before the .env file is loaded, so a missing config leaves the environment unchanged.
  if (!fs::is_regular_file(path, ec)) throw FileNotFound("Sync config not found: " + shown);
  load_dotenv(resolve_path(path).parent_path() / ".env");
  // Decoding comes before expansion, so a reported byte position is one in the file itself.
  std::string text = resolve_env_vars(decode_utf8(read_whole_file(path)));
  Value document;
  try {
    document = yaml::load(text);
  } catch (const yaml::YAMLError& e) {
    throw ValueError("Invalid YAML in " + shown + ": " + e.what());
  }
  if (!document.is_map()) throw ValueError("Expected a YAML mapping in " + shown + ", got " + yaml_kind_name(document));
  // Outside the try block, so validation errors are not reported as invalid YAML.
  return SyncConfig::from_value(document);
}

}  // namespace vx::zendesk::sync
