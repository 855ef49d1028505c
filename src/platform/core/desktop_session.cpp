#include "platform/core/desktop_session.hpp"

namespace morvane {

std::expected<DesktopBackend, std::string> choose_backend(const SessionFacts& facts) {
  const bool wayland = !facts.wayland_display.empty();
  if (!facts.x_display.empty()) return wayland ? DesktopBackend::xwayland : DesktopBackend::x11;
  if (wayland) {
    return std::unexpected(std::string(
        "this Wayland session offers no X display (XWayland) to put the wallpapers on; DISPLAY is not set"));
  }
  return std::unexpected(std::string("no desktop session: neither WAYLAND_DISPLAY nor DISPLAY is set"));
}

std::string_view backend_name(DesktopBackend backend) {
  switch (backend) {
    case DesktopBackend::x11: return "x11";
    case DesktopBackend::xwayland: return "xwayland";
  }
  return "x11";
}

std::string_view gdk_backends_for(DesktopBackend backend) {
  switch (backend) {
    case DesktopBackend::x11:
    case DesktopBackend::xwayland: return "x11";
  }
  return "x11";
}

}  // namespace morvane
