#pragma once
// The attached displays as GDK (RandR under X11) sees them. Main thread only.
#include <gdk/gdk.h>

#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <string>
#include <vector>

#include "model/display.hpp"

namespace morvane::gtk {

struct Monitor {
  DisplayInfo info;
  GdkMonitor* monitor;  // owned by GDK; valid until the next display change is processed
};

std::vector<Monitor> list_monitors();

// Applies `f` to the first attached monitor whose identity is `identity`; nothing when no
// attached monitor has it (the display was unplugged).
template <typename F>
auto with_screen(std::string_view identity, F f) -> std::optional<decltype(f(std::declval<GdkMonitor*>()))> {
  for (const auto& monitor : list_monitors()) {
    if (monitor.info.id == identity) return f(monitor.monitor);
  }
  return std::nullopt;
}

}  // namespace morvane::gtk
