#pragma once
// The first version of an adaptor script: per table action a template whose
// text documents the context the action gets, the connection's
// authentication data, the classes the script works with, the request
// operation and the expected result, with an example, and whose body
// returns a stub value. The second line, "Script action for: <Label>",
// names the action; the script listing reads it back.
//
// Templates are stored as format texts: "{adaptor_name}",
// "{connection_auth_ref}" and, in the generic one, "{action_name}" are
// fields; every brace the generated text shows is stored doubled.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vx::adaptors::api {

using TemplateTable = std::vector<std::pair<std::string, std::string>>;

// Action name -> stored template, in the order of the action labels.
[[nodiscard]] const TemplateTable& action_templates();
// The template of any other action name.
[[nodiscard]] const std::string& generic_template();
// Action name -> one sentence on what the action's script does.
[[nodiscard]] const TemplateTable& action_descriptions();

// The connection block of a generated script, from the adaptor's first
// authentication scheme (its type name and connection fields, none without
// a scheme) and the adaptor's variable names.
[[nodiscard]] std::string build_connection_auth_ref(const std::optional<std::string>& auth_type_name = std::nullopt,
                                                    const std::optional<std::vector<std::string>>& connection_fields =
                                                        std::nullopt,
                                                    const std::optional<std::vector<std::string>>& variable_names =
                                                        std::nullopt);

// The source text of a new script for `action_name`.
[[nodiscard]] std::string generate_script(std::string_view action_name, std::string_view adaptor_name = "",
                                          const std::optional<std::string>& auth_type_name = std::nullopt,
                                          const std::optional<std::vector<std::string>>& connection_fields =
                                              std::nullopt,
                                          const std::optional<std::vector<std::string>>& variable_names =
                                              std::nullopt);

// Writes a generated script as "<adaptor_directory>/scripts/<name>.py" (the
// ".py" added unless the name ends with it) and returns "scripts/<file>".
// ValueError "Invalid script filename" for a name that would leave the
// scripts folder (nothing made); FileExists "Script file already exists:
// scripts/<file>" when anything has that path (the scripts folder is made
// by then). The file appears whole or not at all.
[[nodiscard]] std::string create_script_file(const std::string& adaptor_directory, const std::string& script_name,
                                             std::string_view action_name, std::string_view adaptor_name = "",
                                             const std::optional<std::string>& auth_type_name = std::nullopt,
                                             const std::optional<std::vector<std::string>>& connection_fields =
                                                 std::nullopt,
                                             const std::optional<std::vector<std::string>>& variable_names =
                                                 std::nullopt);

}  // namespace vx::adaptors::api
