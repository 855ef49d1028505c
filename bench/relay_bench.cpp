// relay_request on a 24 MiB JSON answer from a local relay: the command through the command
// bridge (worker pool, caller check, argument decoding, forwarding, JSON parse) and the
// result written out as text, as the GTK shell hands it to the page. Prints the median of
// a few runs in milliseconds; bench/relay_bench.sh sets up the relay and compares with curl.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/bridge.hpp"
#include "connection/relay.hpp"
#include "connection/relay_command.hpp"
#include "platform/core/worker_pool.hpp"

int main(int argc, char** argv) {
  using namespace morvane;
  const int runs = argc > 1 ? std::stoi(argv[1]) : 7;
  WorkerPool workers(2);
  commands::Bridge bridge(workers);
  connection::RelayClient client;
  connection::route_relay_request(bridge, client);
  const nlohmann::json args = {{"method", "GET"},
                               {"path", "/v1/devices/0c8a2f0e-0000-4000-8000-000000000001/inbox"},
                               {"token", std::string(43, 'T')}};
  std::vector<double> times;
  std::size_t bytes = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    std::promise<commands::Result> done;
    bridge.dispatch("control", "relay_request", args, [&](commands::Result result) { done.set_value(std::move(result)); });
    auto result = done.get_future().get();
    if (!result) {
      std::fprintf(stderr, "relay_request failed: %s\n", result.error().c_str());
      return 1;
    }
    const std::string text = result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    bytes = text.size();
  }
  std::ranges::sort(times);
  std::printf("relay_request %.2f %zu\n", times[times.size() / 2], bytes);
  return 0;
}
