#pragma once
// The attached displays as GDK (RandR under X11) sees them. Main thread only.
#include <gdk/gdk.h>

#include <expected>
#include <string>
#include <vector>

#include "model/display.hpp"

namespace morvane::gtk {

struct Monitor {
  DisplayInfo info;
  GdkMonitor* monitor;  // owned by GDK; valid until the next display change is processed
};

std::vector<Monitor> list_monitors();

// The live frame of the display with this identity, if it is still attached.
std::optional<GdkRectangle> live_frame(std::string_view identity);

}  // namespace morvane::gtk
