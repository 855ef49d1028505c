#pragma once
// Opening the configured database and bringing its schema up to date.
#include <memory>

#include "site/db/database.hpp"
#include "site/db/migrations.hpp"

namespace morvane::site {

struct OpenedDatabase {
  std::unique_ptr<Database> db;
  MigrationResult migrated;
};

// Picks the engine from the location, opens it and migrates it; a failed upgrade closes it
// again. Throws DatabaseUnavailable or std::runtime_error with a message for the log.
OpenedDatabase open_database(const DatabaseLocation& location);

}  // namespace morvane::site
