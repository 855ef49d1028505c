#pragma once
// Which kind of desktop session the program serves, decided before GTK opens a display.
// GTK would pick its Wayland backend whenever WAYLAND_DISPLAY is set, yet the wallpaper
// windows need a display server that lets a window live at desktop level.
#include <expected>
#include <string>
#include <string_view>

namespace morvane {

enum class DesktopBackend {
  x11,       // an X server of its own
  xwayland,  // a Wayland session's X server (XWayland)
};

struct SessionFacts {
  std::string wayland_display;  // WAYLAND_DISPLAY, empty when unset
  std::string x_display;        // DISPLAY, empty when unset
};

// The backend for the session, or the one message that says why none fits.
std::expected<DesktopBackend, std::string> choose_backend(const SessionFacts& facts);

// How the backend is named in the desktop status and the evidence file.
std::string_view backend_name(DesktopBackend backend);

// The GDK backend list that opens the chosen display and nothing else.
std::string_view gdk_backends_for(DesktopBackend backend);

}  // namespace morvane
