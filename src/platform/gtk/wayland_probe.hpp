#pragma once
// Asks a Wayland compositor which globals it offers, over a connection of its own that is
// closed again before GTK opens the display.
#include <chrono>
#include <expected>
#include <string>

#include "platform/core/desktop_session.hpp"

namespace morvane::gtk {

// `display` as in WAYLAND_DISPLAY (a name in XDG_RUNTIME_DIR, or a path). A compositor that
// does not answer within `limit` counts as unreachable.
std::expected<WaylandProbe, std::string> probe_wayland(const std::string& display, std::chrono::milliseconds limit);

}  // namespace morvane::gtk
