// relay_request on a 24 MiB JSON answer from a local relay: the command through the command
// bridge (worker pool, caller check, argument decoding, forwarding, the JSON check) and the
// result written out as text, as the GTK shell hands it to the page. Prints the median of
// a few runs in milliseconds; bench/relay_bench.sh sets up the relay and compares with curl.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_writer.hpp"
#include "commands/bridge.hpp"
#include "commands/relay_command.hpp"
#include "connection/relay.hpp"
#include "platform/core/worker_pool.hpp"

int main(int argc, char** argv) {
  using namespace morvane;
  const int runs = argc > 1 ? std::stoi(argv[1]) : 7;
  // What first use of fresh memory the size of the answer costs on this machine: the answer
  // is held whole (received bytes, parsed value, text for the page), curl -o /dev/null is not.
  double touch_ms = 0;
  {
    const auto start = std::chrono::steady_clock::now();
    std::string fresh(connection::max_relay_answer_bytes, 'x');
    touch_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (fresh[fresh.size() / 2] != 'x') return 1;
  }
  WorkerPool workers(2);
  commands::Bridge bridge(workers);
  connection::RelayClient client;
  connection::route_relay_request(bridge, client);
  const nlohmann::json args = {{"method", "GET"},
                               {"path", "/v1/devices/0c8a2f0e-0000-4000-8000-000000000001/inbox"},
                               {"token", std::string(43, 'T')}};
  std::vector<double> times;
  std::vector<double> operation_times;
  std::vector<double> writer_times;
  std::size_t bytes = 0;
  const connection::RelayRequest inbox{"GET", args["path"], args["token"], std::nullopt};
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto answer = client.request(inbox);
    const auto received = std::chrono::steady_clock::now();
    if (!answer) {
      std::fprintf(stderr, "request failed: %s\n", answer.error().c_str());
      return 1;
    }
    const std::string text = write_json(std::move(*answer).to_json());
    operation_times.push_back(std::chrono::duration<double, std::milli>(received - start).count());
    writer_times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - received).count());
  }
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    std::promise<commands::Result> done;
    bridge.dispatch("control", "relay_request", args, [&](commands::Result result) { done.set_value(std::move(result)); });
    auto result = done.get_future().get();
    if (!result) {
      std::fprintf(stderr, "relay_request failed: %s\n", result.error().c_str());
      return 1;
    }
    const std::string text = write_json(*result);
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    bytes = text.size();
  }
  const auto median = [](std::vector<double>& values) {
    std::ranges::sort(values);
    return values[values.size() / 2];
  };
  std::printf("relay_request %.2f %zu %.2f %.2f %.2f\n", median(times), bytes, median(operation_times),
              median(writer_times), touch_ms);
  return 0;
}
