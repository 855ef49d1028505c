#pragma once
// The relay over HTTP: one event loop reads requests and writes answers, with limits on every
// connection (header size and time, body size and time, idle time) and on the bodies held at
// once; the checks that need the database, keys or large JSON run on the worker threads.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "site/db/database.hpp"
#include "site/relay/rate_limit.hpp"
#include "site/relay/store.hpp"
#include "site/server/http_common.hpp"

namespace morvane::site {

struct RelayOptions {
  std::vector<std::string> origins;
  bool log_times = false;
  RateLimits rate_limits;
  std::vector<std::string> trusted_proxies;
  // Bodies read at once, in all and per client network; what passes waits its turn refused.
  std::size_t bodies_in_flight = 256u * 1024 * 1024;
  std::size_t bodies_in_flight_per_client = 64u * 1024 * 1024;
};

class RelayServer {
 public:
  RelayServer(boost::asio::io_context& loop, boost::asio::thread_pool& workers, Database& db, RelayStore& store, Log& log, RelayOptions options);
  ~RelayServer();
  // Listens; throws with the system's message when the address cannot be had.
  void listen(const std::string& host, int port);
  int port() const;
  // Takes no new connections, answers the requests under way, closes idle connections, and
  // calls `done` once every connection has closed or `grace` has passed.
  void stop(std::chrono::milliseconds grace, std::function<void()> done);

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace morvane::site
