/*
 * Works out which windows to close, create and reattach by comparing two maps keyed by display
 * identity. wanted_displays first reduces the system's list to one entry per frame, then reconcile
 * walks both maps and puts the differences into a plan, leaving out displays whose facts are
 * unchanged.
 */
#include "model/reconcile.hpp"

#include <algorithm>

namespace morvane {
namespace {

bool same_frame(const DisplayInfo& a, const DisplayInfo& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

std::map<std::string, DisplayInfo> wanted_displays(const std::vector<DisplayInfo>& displays,
                                                   const std::set<std::string>& disabled, bool paused) {
  std::map<std::string, DisplayInfo> wanted;
  if (paused) return wanted;
  auto ordered = displays;
  // Stable, so the displays after the primary keep the system's order.
  std::ranges::stable_sort(ordered, std::greater<>{}, &DisplayInfo::primary);
  for (const auto& display : ordered) {
    // Disabled displays drop out before the mirror test, so a disabled one does not hide an
    // enabled twin with the same frame.
    if (disabled.contains(display.id)) continue;
    const bool mirrored = std::ranges::any_of(wanted, [&](const auto& item) { return same_frame(item.second, display); });
    if (!mirrored) wanted.try_emplace(display.id, display);
  }
  return wanted;
}

}  // namespace

ReconcilePlan reconcile(const std::vector<DisplayInfo>& displays, const std::map<std::string, DisplayInfo>& healthy,
                        const std::set<std::string>& disabled, bool paused) {
  const auto wanted = wanted_displays(displays, disabled, paused);
  ReconcilePlan plan;
  // While paused, wanted is empty, so every healthy window lands in close.
  for (const auto& [id, display] : healthy) {
    if (!wanted.contains(id)) plan.close.push_back(id);
  }
  for (const auto& [id, display] : wanted) {
    const auto window = healthy.find(id);
    if (window == healthy.end()) {
      plan.create.push_back(display);
    } else if (window->second != display) {
      plan.reattach.push_back(display);
    }
  }
  return plan;
}

}  // namespace morvane
