#include "window/webview_check.hpp"

#ifdef VX_HAVE_WEBKIT
#include <gtk/gtk.h>
#endif

namespace vx::window {

bool is_webview2_installed() {
#ifdef VX_HAVE_WEBKIT
  // gtk_init_check opens the display (X11 or Wayland); without one there is
  // no window to show a page in.
  return gtk_init_check(nullptr, nullptr) != FALSE;
#else
  return false;
#endif
}

bool webview2_installed() {
  static const bool installed = is_webview2_installed();
  return installed;
}

}  // namespace vx::window
