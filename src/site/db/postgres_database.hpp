#pragma once
// The engine for many relay instances: PostgreSQL through libpq. Every wait has a limit
// (connecting, each statement, waiting for a pooled connection); a connection found dead is
// replaced on the next call, after a short backoff.
#include <memory>
#include <string>

#include "site/db/database.hpp"

namespace morvane::site {

struct PostgresOptions {
  std::string url;
  int pool_size = 10;              // connections this process keeps to the server
  int connect_timeout_seconds = 5;
  int statement_timeout_ms = 10'000;
  int pool_wait_ms = 5'000;        // a call waits this long for a free connection at most
};

// Throws DatabaseUnavailable when the server cannot be reached.
std::unique_ptr<Database> open_postgres(const PostgresOptions& options);

}  // namespace morvane::site
