#pragma once
// The bridge commands of the delivery transaction and the connection record. The bridge
// has already checked the caller's window and decoded the argument types when these run.
#include "commands/bridge.hpp"
#include "host/host_state.hpp"

namespace morvane::transaction {

commands::Result connection_load(host::HostState& state);
commands::Result connection_save(host::HostState& state, const commands::Arguments& args);
commands::Result delivery_finish(host::HostState& state, const commands::Arguments& args);
// abort → sync_windows → status.
commands::Result delivery_abort(host::HostState& state, const commands::Arguments& args);

// Routes the four commands above.
void route_transaction_commands(commands::Bridge& bridge, host::HostState& state);

}  // namespace morvane::transaction
