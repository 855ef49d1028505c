/*
 * Turns a database location into an open handle whose schema has been migrated.
 */
#include "site/db/open.hpp"

#include "site/db/postgres_database.hpp"
#include "site/db/sqlite_database.hpp"

namespace morvane::site {

OpenedDatabase open_database(const DatabaseLocation& location) {
  std::unique_ptr<Database> db = location.engine == DatabaseLocation::Engine::sqlite
                                     ? open_sqlite(SqliteOptions{.path = location.path})
                                     : open_postgres(PostgresOptions{.url = location.url});
  try {
    const MigrationResult migrated = migrate(*db);
    return {std::move(db), migrated};
  } catch (...) {
    // An exception from close() is dropped so that the rethrow below still delivers the upgrade's
    // own error.
    try {
      db->close();
    } catch (...) {
    }
    throw;
  }
}

}  // namespace morvane::site
