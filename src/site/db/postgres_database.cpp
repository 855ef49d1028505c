#include "site/db/postgres_database.hpp"

// Stands in until the libpq engine lands: a PostgreSQL address is refused at start.
namespace morvane::site {

std::unique_ptr<Database> open_postgres(const PostgresOptions&) {
  throw DatabaseUnavailable("this build has no PostgreSQL engine yet");
}

}  // namespace morvane::site
