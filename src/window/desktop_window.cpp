#include "window/desktop_window.hpp"

#include <signal.h>

#include <cstring>
#include <httplib.h>
#include <thread>

#include "backend/core/errors.hpp"
#include "backend/util/spawn.hpp"
#include "settings/settings.hpp"
#include "window/gtk_layer.hpp"
#include "window/webview_check.hpp"
#include "window/webview_window.hpp"

namespace vx::window {
namespace {

// GET with a 60 s time-out; the answer itself is not looked at.
void prefetch(const std::string& url) {
  const std::string prefix = "http://";
  const size_t path_at = url.find('/', prefix.size());
  const std::string authority = url.substr(prefix.size(), path_at - prefix.size());
  const size_t colon = authority.rfind(':');
  httplib::Client client(authority.substr(0, colon), std::stoi(authority.substr(colon + 1)));
  client.set_connection_timeout(60, 0);
  client.set_read_timeout(60, 0);
  client.set_write_timeout(60, 0);
  auto res = client.Get(url.substr(path_at));
  if (!res) throw vx::OSError(httplib::to_string(res.error()));
}

// The file manager through xdg-open, not waited for.
void open_folder(const std::filesystem::path& folder) {
  const int rc = spawn_detached("xdg-open", {folder.string()}, false);
  if (rc != 0) throw vx::OSError("[Errno " + std::to_string(rc) + "] " + std::strerror(rc) + ": 'xdg-open'");
}

#ifdef VX_HAVE_WEBKIT
class WebviewDesktopWindow : public DesktopWindow {
 public:
  void run(int port, const ShellServices& shell) override {
    const auto& s = vx::settings();
    WebviewServices services;
    services.shell = shell;
    services.app_dir = s.APP_DIR;
    services.config_dir = s.CONFIG_DIR;
    services.log_dir = std::filesystem::path(s.log_file()).parent_path();
    services.version = vx::get_version();
    services.is_windows = false;
    services.webview2_installed = webview2_installed();
    services.prefetch = prefetch;
    services.open_folder = open_folder;
    services.spawn_daemon = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
    // Handler threads may still hold the layer after the loop has ended, up
    // to the process's exit: it is never destroyed.
    static WindowLayer* layer = make_gtk_layer().release();
    start_webview_window(*layer, port, services);
  }
};
#endif

}  // namespace

std::unique_ptr<DesktopWindow> load_desktop_window() {
#ifdef VX_HAVE_WEBKIT
  // GTK, D-Bus and WebKit start threads of their own from here on. The stop
  // signals are blocked first, so every such thread inherits the mask and
  // SIGINT/SIGTERM reach only the shell's signal thread.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  if (!webview2_installed()) return nullptr;
  return std::make_unique<WebviewDesktopWindow>();
#else
  return nullptr;
#endif
}

}  // namespace vx::window
