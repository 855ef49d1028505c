#pragma once
#include "commands/bridge.hpp"
#include "connection/relay.hpp"

namespace morvane::connection {

// `relay_request`: the bridge has checked the caller and the argument types; the call goes
// to the relay fixed at build time. It runs on a worker and touches no host state.
commands::Result relay_request(const RelayClient& client, const commands::Arguments& args);

void route_relay_request(commands::Bridge& bridge, const RelayClient& client);

}  // namespace morvane::connection
