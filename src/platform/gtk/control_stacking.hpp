#pragma once
// Where the control window stands among the user's windows while it asks about a pairing:
// the window the user was in when the request came (the browser, as a rule) is noted, and
// once the user has answered it gets the front back. X11 only; elsewhere nothing is noted
// and stepping back does nothing a compositor would not decide for itself.
#include <gtk/gtk.h>

#include <cstdint>

namespace morvane::gtk {

// The window manager's active window (_NET_ACTIVE_WINDOW), unless it is `own` or unknown: 0.
std::uint64_t active_window_other_than(GtkWindow* own);

// Lowers `own` behind the user's other windows and asks the window manager to activate
// `came_from` (raise and focus it) when it is not 0 and still shown. Drops any keep-above
// state and urgency `own` had.
void step_back_behind(GtkWindow* own, std::uint64_t came_from);

}  // namespace morvane::gtk
