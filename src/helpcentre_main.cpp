// vexilon-helpcentre: syncs a tree of Markdown articles with a help centre
// from a YAML configuration (see README).
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <iostream>

#include "backend/logging/application_log_file.hpp"
#include "backend/zendesk/sync/cli/commands.hpp"
#include "backend/zendesk/sync/links.hpp"
#include "settings/settings.hpp"

namespace {

vx::zendesk::sync::SyncToken g_token;
std::atomic<bool> g_executing{false};
std::atomic<int> g_presses{0};
std::atomic<bool> g_terminated{false};

// While the plan is carried out, a first Ctrl-C lets the current item
// finish and the state be saved; otherwise, and at a second press, the
// run ends at once.
extern "C" void on_interrupt(int) {
  if (g_presses.fetch_add(1) == 0 && g_executing.load()) {
    g_token.request_stop();
  } else {
    g_token.request_abort();
  }
}

// A termination request (kill, a time-out, a container stopping) is
// answered as a first Ctrl-C, every time: an article being created is
// finished and its id kept, where dying at once would leave it to be
// created again. Only SIGKILL ends the run where it stands.
extern "C" void on_terminate(int) {
  g_terminated.store(true);
  if (g_executing.load()) {
    g_token.request_stop();
  } else {
    g_token.request_abort();
  }
}

// The tool writes its log lines into the workbench's application log, but
// it is no workbench: it lays out none of the data folder (projects,
// connections, ...), only the folders the log file itself needs; a data
// root made here is the user's alone, as the workbench makes it.
void use_the_workbench_log() {
  namespace fs = std::filesystem;
  const vx::SettingsPaths paths = vx::SettingsPaths::from(vx::process_environment());
  std::error_code ec;
  if (!fs::exists(paths.ROOT, ec) && fs::create_directories(paths.ROOT, ec)) {
    fs::permissions(paths.ROOT, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  vx::use_application_log_file((paths.LOG / "log.csv").string());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vx::zendesk::sync;
  use_the_workbench_log();
  // Read before any .env file can fill the environment.
  const cli::ToolSettings settings = cli::ToolSettings::from_environment();
  set_help_centre_domain(settings.domain);

  // No SA_RESTART: a console read in progress returns, so a prompt ends too.
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  struct sigaction terminate {};
  terminate.sa_handler = on_terminate;
  sigemptyset(&terminate.sa_mask);
  sigaction(SIGTERM, &terminate, nullptr);

  cli::Console console{std::cout, std::cerr, cli::console_input(std::cout), &g_token, &g_executing,
                       ::isatty(STDERR_FILENO) == 1, ::isatty(STDIN_FILENO) == 1};
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = cli::main(args, settings, console);
  std::cout.flush();
  // Ended by a termination request: the status a shell gives SIGTERM.
  if (status == 130 && g_terminated.load()) status = 128 + SIGTERM;
  return status;
}
