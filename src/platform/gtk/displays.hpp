#pragma once
// The attached displays, read afresh from the X server's active RandR configuration on
// every call (GDK's list elsewhere). Main thread only.
#include <gdk/gdk.h>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "model/display.hpp"

namespace morvane::gtk {

struct Monitor {
  DisplayInfo info;
  GdkRectangle frame;  // in logical pixels, root coordinates
};

std::vector<Monitor> list_monitors();

// Applies `f` to the frame of the first attached monitor whose identity is `identity`;
// nothing when no attached monitor has it (the display was unplugged).
template <typename F>
auto with_screen(std::string_view identity, F f) -> std::optional<decltype(f(std::declval<const GdkRectangle&>()))> {
  for (const auto& monitor : list_monitors()) {
    if (monitor.info.id == identity) return f(monitor.frame);
  }
  return std::nullopt;
}

}  // namespace morvane::gtk
