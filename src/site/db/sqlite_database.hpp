#pragma once
// The embedded engine: one SQLite file. WAL lets readers go on while a write commits;
// synchronous=FULL syncs the log at every commit, so an answered write survives a killed process
// and a lost machine alike.
#include <memory>
#include <string>

#include "site/db/database.hpp"

namespace morvane::site {

struct SqliteOptions {
  std::string path;  // the file, or ":memory:"
  int busy_timeout_ms = 5'000;
};

std::unique_ptr<Database> open_sqlite(const SqliteOptions& options);

}  // namespace morvane::site
