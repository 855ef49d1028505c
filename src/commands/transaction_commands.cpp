/*
 * Hands the connection record and the end of a delivery to the host state, which does the work.
 * Saving and finishing answer null and leave the windows alone; aborting also syncs the windows
 * and answers with the new status.
 */
#include "commands/transaction_commands.hpp"

#include "host/sync.hpp"

namespace morvane::transaction {

using commands::Arguments;
using commands::Call;
using commands::Result;

Result connection_load(host::HostState& state) { return state.connection_record(); }

Result connection_save(host::HostState& state, const Arguments& args) {
  if (auto saved = state.save_connection(args.at("connection")); !saved) return std::unexpected(saved.error());
  return nullptr;
}

Result delivery_finish(host::HostState& state, const Arguments& args) {
  // The bridge let only non-negative integers through, so this conversion cannot turn a negative
  // number into a huge one.
  const auto generation = args.at("generation").get<std::uint64_t>();
  if (auto finished = state.finish_delivery(args.string("id"), generation, args.at("connection")); !finished) {
    return std::unexpected(finished.error());
  }
  return nullptr;
}

Result delivery_abort(host::HostState& state, const Arguments& args) {
  if (auto aborted = state.abort_delivery(args.string("id")); !aborted) return std::unexpected(aborted.error());
  // The sync has to follow the abort, because the windows are brought in line with the state the
  // abort leaves behind.
  if (auto synced = host::sync_windows(state); !synced) return std::unexpected(synced.error());
  return state.status();
}

void route_transaction_commands(commands::Bridge& bridge, host::HostState& state) {
  bridge.route("connection_load", [&state](const Call&) { return connection_load(state); });
  bridge.route("connection_save", [&state](const Call& call) { return connection_save(state, call.args); });
  bridge.route("delivery_finish", [&state](const Call& call) { return delivery_finish(state, call.args); });
  bridge.route("delivery_abort", [&state](const Call& call) { return delivery_abort(state, call.args); });
}

}  // namespace morvane::transaction
