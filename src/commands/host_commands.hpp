#pragma once
// The bridge commands owned by the host state and the wallpaper windows. The bridge has
// already checked the caller's window and decoded the argument types when these run.
#include <ostream>

#include "commands/bridge.hpp"
#include "host/host_state.hpp"

namespace morvane::host {

inline constexpr std::string_view invalid_display_selection = "Invalid display selection";

// set_preferences(paused) → sync_windows → status.
commands::Result set_paused(HostState& state, const commands::Arguments& args);
// check → set_preferences(disabled) → sync_windows → status.
commands::Result set_disabled_displays(HostState& state, const commands::Arguments& args);
// validate → update_snapshot → sync_windows → status.
commands::Result apply_snapshot(HostState& state, const commands::Arguments& args);
// The snapshot on the desktop; while a delivery is pending, the one it would roll back to.
commands::Result snapshot_current(HostState& state);

// Routes the commands above, desktop_status and wallpaper_report (one main-thread step
// each), and the pending-pairing slot commands.
void route_host_commands(commands::Bridge& bridge, HostState& state);

// The tray's pause item, run on a worker: toggle, then synchronise. A failed toggle is
// one line on `errors` and nothing else.
void toggle_pause_from_tray(HostState& state, std::ostream& errors);

}  // namespace morvane::host
