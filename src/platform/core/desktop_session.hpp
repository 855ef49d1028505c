#pragma once
// Which kind of desktop session the program serves, decided before GTK opens a display.
// GTK would pick its Wayland backend whenever WAYLAND_DISPLAY is set, yet a wallpaper needs
// a place at desktop level: the layer-shell protocol on Wayland, or an X server (XWayland
// in a Wayland session without layer-shell, as on GNOME).
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

enum class DesktopBackend {
  x11,          // an X server of its own
  xwayland,     // a Wayland session's X server, where the compositor has no layer-shell
  layer_shell,  // a Wayland compositor's layer-shell protocol
};

// What a Wayland compositor told a probe connection: the names of its globals.
struct WaylandProbe {
  std::vector<std::string> globals;
};

struct SessionFacts {
  std::string wayland_display;  // WAYLAND_DISPLAY, empty when unset
  std::string x_display;        // DISPLAY, empty when unset
  // What the compositor at `wayland_display` answered, or why it could not be asked.
  std::optional<std::expected<WaylandProbe, std::string>> wayland;
};

// The backend for the session, or the one message that says why none fits.
std::expected<DesktopBackend, std::string> choose_backend(const SessionFacts& facts);

// How the backend is named in the desktop status and the evidence file.
std::string_view backend_name(DesktopBackend backend);

// The GDK backend list that opens the chosen display and nothing else.
std::string_view gdk_backends_for(DesktopBackend backend);

}  // namespace morvane
