#pragma once
// What one synchronisation pass must change so that every wanted display has exactly one
// wallpaper window. Pure: the caller supplies the displays and the windows it trusts.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "model/display.hpp"

namespace morvane {

struct ReconcilePlan {
  std::vector<DisplayInfo> create;    // wanted displays without a healthy window
  std::vector<DisplayInfo> reattach;  // wanted displays whose window sits on stale display facts
  std::vector<std::string> close;     // identities of healthy windows nobody wants any more

  bool operator==(const ReconcilePlan&) const = default;
};

// `healthy` maps a display identity to the display its window was last attached to.
// Of displays sharing one frame (mirroring) only the first wanted one gets a window, the
// primary display ahead of the rest. Paused wants nothing.
ReconcilePlan reconcile(const std::vector<DisplayInfo>& displays, const std::map<std::string, DisplayInfo>& healthy,
                        const std::set<std::string>& disabled, bool paused);

}  // namespace morvane
