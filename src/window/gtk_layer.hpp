#pragma once
// The web-view layer on GTK 3 and WebKitGTK 4.1. Only in builds that have
// them (VX_HAVE_WEBKIT); GTK must already be initialised on the calling
// thread, which becomes the GUI thread.
#include <memory>

#include "window/window_layer.hpp"

namespace vx::window {

#ifdef VX_HAVE_WEBKIT
[[nodiscard]] std::unique_ptr<WindowLayer> make_gtk_layer();
#endif

}  // namespace vx::window
