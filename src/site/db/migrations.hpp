#pragma once
// The relay's schema: one list of versioned steps per engine, applied in order at start. A step
// is never edited once released: a change is a new step, so an old file or database is upgraded
// in place and never dropped.
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "site/db/database.hpp"

namespace morvane::site {

struct Migration {
  int version;
  std::string name;
  std::vector<std::string> sqlite;
  std::vector<std::string> postgres;
};

struct MigrationResult {
  int from = 0;
  int to = 0;
};

std::span<const Migration> migrations();
int schema_version();

// Brings the schema up to `up_to` (default: the newest) in one transaction, so a failed step
// leaves the database as it was. A database newer than this program is refused, not touched.
MigrationResult migrate(Database& db, int up_to = std::numeric_limits<int>::max());
MigrationResult migrate(Database& db, int up_to, std::span<const Migration> steps);

}  // namespace morvane::site
