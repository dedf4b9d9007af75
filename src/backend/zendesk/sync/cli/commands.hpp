#pragma once
// The help-centre tool's commands and its command line: the section
// listing, the rehash, the stand-alone link check and the sync run, each
// returning the tool's exit status; main() parses the arguments, runs one
// command and maps failures to messages and statuses.
#include <atomic>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "backend/zendesk/client.hpp"
#include "backend/zendesk/sync/cli/conflicts.hpp"
#include "backend/zendesk/sync/config.hpp"
#include "backend/zendesk/sync/records.hpp"

namespace vx::zendesk::sync::cli {

// The usage line's fixed name of the tool.
inline constexpr const char* kProgramName = "vexilon-helpcentre";

// Where the help centre is and how it is reached: from the process
// environment once at start, before any .env file is read (so a .env
// beside a configuration cannot redirect credentials).
//   VX_HELPCENTRE_DOMAIN      the hosting domain (default zendesk.com)
//   VX_HELPCENTRE_CA_FILE     one more trusted authority (PEM)
//   VX_HELPCENTRE_CONNECT_TO  curl CONNECT_TO entries, comma-separated
struct ToolSettings {
  std::string domain;
  std::filesystem::path extra_ca_file;
  std::vector<std::string> connect_to;
  // Seconds for the link checks' connect and inactivity bounds.
  double link_timeout = 15.0;
  [[nodiscard]] static ToolSettings from_environment();
};

// What the commands print to and read from, and the run's interrupt token.
struct Console {
  std::ostream& out;
  std::ostream& err;
  InputFn input;
  // Set by the interrupt handler; the run polls it. `executing` is true
  // while the plan is carried out, when a first interrupt only stops.
  SyncToken* token = nullptr;
  std::atomic<bool>* executing = nullptr;
  // Whether "Checking links: <n>/<m>" is shown on `err` (a terminal).
  bool progress = false;
  // Whether answers can be asked for (standard input is a terminal): a
  // conflict's side is chosen only at one, else the conflict is left.
  bool interactive = true;
};

// Either {subdomain, oauth_token} or {subdomain, email, api_token}.
struct ClientArgs {
  std::string subdomain;
  std::string email;
  std::string api_token;
  std::string oauth_token;
  friend bool operator==(const ClientArgs&, const ClientArgs&) = default;
};
[[nodiscard]] ClientArgs make_client_kwargs(const SyncConfig& config);

// A client from the arguments plus the configuration's locale.
[[nodiscard]] std::unique_ptr<ZendeskHelpCenterClient> make_client(const SyncConfig& config,
                                                                   const ToolSettings& settings);

int list_sections(const std::string& config_path, const ToolSettings& settings, Console& console);
int rehash(const std::string& config_path, Console& console);
int validate_links(const std::string& config_path, const ToolSettings& settings, Console& console);
int run_sync(const std::string& config_path, bool plan_only, bool verbose, bool skip_link_validation,
             const ToolSettings& settings, Console& console);

// Parses `args` (without the program name), runs one command, reports a
// failure; returns the exit status (0, 1, 2 or 130).
int main(const std::vector<std::string>& args, const ToolSettings& settings, Console& console);

}  // namespace vx::zendesk::sync::cli
