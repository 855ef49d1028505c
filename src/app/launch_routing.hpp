#pragma once
#include <string>
#include <vector>

#include "app/single_instance.hpp"

namespace morvane {

// What the running copy does with a later start's hand-over. The program's URLs among its
// arguments are open-URL events, in order: the browser starts the program to open a link,
// and a link alone brings no window up (the link handler decides that). Any other later
// start brings the control window up, unless the launch-at-login facility made it.
struct HandoverAction {
  bool show_control;
  std::vector<std::string> urls;
};

HandoverAction route_handover(const Handover& handover);

}  // namespace morvane
