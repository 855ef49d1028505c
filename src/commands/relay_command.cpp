/*
 * Packs the decoded arguments into one relay request and returns the relay's answer as JSON, or
 * the client's error.
 */
#include "commands/relay_command.hpp"

namespace morvane::connection {

commands::Result relay_request(const RelayClient& client, const commands::Arguments& args) {
  RelayRequest call{args.string("method"), args.string("path"), args.string("token"), std::nullopt};
  // An absent or null body stays nullopt; other JSON goes on as it came.
  if (args.has("body")) call.body = args.at("body");
  auto answer = client.request(call);
  if (!answer) return std::unexpected(answer.error());
  return std::move(*answer).to_json();
}

void route_relay_request(commands::Bridge& bridge, const RelayClient& client) {
  bridge.route("relay_request", [&client](const commands::Call& call) { return relay_request(client, call.args); });
}

}  // namespace morvane::connection
