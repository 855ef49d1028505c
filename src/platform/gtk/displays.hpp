#pragma once
// The attached displays, read afresh from the X server's active RandR configuration on
// every call, or from GDK's outputs on Wayland. Main thread only.
#include <gdk/gdk.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/display.hpp"

namespace morvane::gtk {

class WaylandOutputs;

struct Monitor {
  DisplayInfo info;
  GdkRectangle frame;             // in logical pixels, root coordinates
  GdkMonitor* monitor = nullptr;  // GDK's own, on Wayland (a layer surface is placed on it)
  std::string connector;          // the output's name ("DUMMY1", "HDMI-1"), as desktops' settings name it
};

// `outputs` names the outputs of a Wayland display; nothing on X11.
std::vector<Monitor> list_monitors(WaylandOutputs* outputs);

// The first attached monitor whose identity is `identity`; nothing when no attached
// monitor has it (the display was unplugged).
std::optional<Monitor> find_monitor(std::string_view identity, WaylandOutputs* outputs);

}  // namespace morvane::gtk
