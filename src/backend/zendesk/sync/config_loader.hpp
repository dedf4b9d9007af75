#pragma once
// Loading the tool's configuration file: a `.env` file beside it fills the
// process environment (never overriding a set variable), ${NAME}
// placeholders in the whole text are filled from the environment, and the
// text is parsed as one safe YAML document and validated as a SyncConfig
// (SyncConfig::from_yaml, defined with these helpers).
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/zendesk/sync/config.hpp"

namespace vx::zendesk::sync {

// Every ${NAME} whose NAME is set in the environment replaced by its value
// (also when empty); unset names stay as written. No escapes, no defaults.
[[nodiscard]] std::string resolve_env_vars(std::string_view value);

// The KEY=VALUE entries of a .env text in file order: blank and "#" lines
// skipped, an optional "export " prefix, single quotes literal, double
// quotes with \n \t \" \\ escapes, unquoted values trimmed and cut at " #".
[[nodiscard]] std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text);

// Sets each entry of the .env file `file` that the environment lacks.
// Nothing happens when the file does not exist.
void load_dotenv(const std::filesystem::path& file);

// The name Python gives the kind of a parsed YAML value ("NoneType",
// "list", "dict", "str", "int", "float", "bool", "date", "datetime").
[[nodiscard]] std::string yaml_kind_name(const Value& value);

}  // namespace vx::zendesk::sync
