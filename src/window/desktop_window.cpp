#include "window/desktop_window.hpp"

namespace vx::window {

std::unique_ptr<DesktopWindow> load_desktop_window() { return nullptr; }

}  // namespace vx::window
