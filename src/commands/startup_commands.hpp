#pragma once
// Launch at login as the pages see it: the command that changes the wish, and the
// "startup" member of every desktop status (so of every evidence file too).
#include "commands/bridge.hpp"
#include "host/host_state.hpp"
#include "platform/core/shell.hpp"
#include "startup/backend.hpp"
#include "startup/startup_state.hpp"

namespace morvane::startup {

// Control window, worker: `set` → the desktop status. Changes are serialised by the
// state's own lock, not by the host's mutation lock.
commands::Result set_launch_at_login(StartupState& startup, Backend& backend, host::HostState& state,
                                     const commands::Arguments& args);

void route_startup_commands(commands::Bridge& bridge, StartupState& startup, Backend& backend, host::HostState& state);

// From now on the desktop status carries `status` of the launch-at-login state.
void show_in_status(host::HostState& state, Shell& shell, StartupState& startup, Backend& backend);

}  // namespace morvane::startup
