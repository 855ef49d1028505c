/*
 * Connects the launch-at-login state to the pages in both directions: a command changes it, and a
 * callback adds it to the desktop status.
 */
#include "commands/startup_commands.hpp"

namespace morvane::startup {

commands::Result set_launch_at_login(StartupState& startup, Backend& backend, host::HostState& state,
                                     const commands::Arguments& args) {
  if (auto changed = startup.set(args.boolean("enabled"), backend); !changed) return std::unexpected(changed.error());
  return state.status();
}

void route_startup_commands(commands::Bridge& bridge, StartupState& startup, Backend& backend, host::HostState& state) {
  bridge.route("set_launch_at_login", [&startup, &backend, &state](const commands::Call& call) {
    return set_launch_at_login(startup, backend, state, call.args);
  });
}

// The callback outlives this call and holds references, so the shell, startup state and backend
// must last as long as `state` may use it.
void show_in_status(host::HostState& state, Shell& shell, StartupState& startup, Backend& backend) {
  // The status is computed on the main thread, where the shell may be asked.
  state.set_startup_status([&shell, &startup, &backend] {
    // A visibility the shell cannot tell counts as not visible.
    return startup.status(backend, shell.control_window_visible().value_or(false));
  });
}

}  // namespace morvane::startup
