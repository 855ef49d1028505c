/*
 * Decides by geometry whether stacked windows hide a rectangle, and builds the script that passes
 * the verdict to a page. Windows that may let something show through are discarded first; the rest
 * cut the area into a grid, and each cell must lie inside some frame. No state is kept between
 * calls.
 */
#include "platform/core/seen.hpp"

#include <algorithm>
#include <vector>

namespace morvane {

namespace {

bool counts_as_cover(const StackedWindow& window) {
  return window.viewable && !window.input_only && !window.desktop_type && !window.translucent && !window.shaped &&
         window.frame.width > 0 && window.frame.height > 0;
}

}  // namespace

bool fully_covered(const ScreenRect& area, std::span<const StackedWindow> above) {
  // An empty area counts as not covered, so covering alone never marks it unseen.
  if (area.width <= 0 || area.height <= 0) return false;
  const long right = static_cast<long>(area.x) + area.width;
  const long bottom = static_cast<long>(area.y) + area.height;
  std::vector<ScreenRect> covers;
  std::vector<long> xs{area.x, right};
  std::vector<long> ys{area.y, bottom};
  for (const auto& window : above) {
    if (!counts_as_cover(window)) continue;
    const auto& frame = window.frame;
    const long frame_right = static_cast<long>(frame.x) + frame.width;
    const long frame_bottom = static_cast<long>(frame.y) + frame.height;
    if (frame_right <= area.x || frame.x >= right || frame_bottom <= area.y || frame.y >= bottom) continue;
    covers.push_back(frame);
    // Edges are clamped to the area so that no grid cell lies outside it.
    xs.push_back(std::clamp<long>(frame.x, area.x, right));
    xs.push_back(std::clamp<long>(frame_right, area.x, right));
    ys.push_back(std::clamp<long>(frame.y, area.y, bottom));
    ys.push_back(std::clamp<long>(frame_bottom, area.y, bottom));
  }
  if (covers.empty()) return false;
  std::ranges::sort(xs);
  xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
  std::ranges::sort(ys);
  ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
  // Every cell of the grid the frame edges cut the area into is inside one frame or the
  // area is not covered; a handful of windows make a small grid.
  for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
    for (std::size_t j = 0; j + 1 < ys.size(); ++j) {
      const long cell_x = xs[i];
      const long cell_y = ys[j];
      // No frame edge runs through a cell, so testing its top-left corner settles the whole cell.
      // For an area 100 wide with full-height frames spanning 0 to 60 and 50 to 100, xs is 0, 50,
      // 60, 100, and the corners at 0, 50 and 60 are all inside a frame.
      const bool inside = std::ranges::any_of(covers, [&](const ScreenRect& frame) {
        return frame.x <= cell_x && cell_x < static_cast<long>(frame.x) + frame.width && frame.y <= cell_y &&
               cell_y < static_cast<long>(frame.y) + frame.height;
      });
      if (!inside) return false;
    }
  }
  return true;
}

std::string seen_script(bool seen) {
  // The global is set before the event goes out, so a listener that reads it sees the new value.
  const char* value = seen ? "true" : "false";
  return std::string("window.__BRASTEL_VISIBLE__ = ") + value +
         "; window.dispatchEvent(new CustomEvent(\"brastel:visibility\", { detail: { visible: " + value + " } }));";
}

}  // namespace morvane
