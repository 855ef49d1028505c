#pragma once
// The PostgreSQL address as the configuration gives it:
// postgres://USER:PASSWORD@HOST:PORT/NAME (or postgresql://), with libpq's own parameters
// after a "?". libpq reads the address itself; this only checks it and says it without secrets.
#include <expected>
#include <string>
#include <string_view>

namespace morvane::site::postgres {

/** Whether `text` names a PostgreSQL server at all (its scheme), valid or not. */
bool is_postgres_url(std::string_view text);

/** The address when libpq can read it; otherwise why not (never quoting the address itself). */
std::expected<std::string, std::string> parse_postgres_url(std::string_view text);

/** The address with its password (in the user part or as a parameter) shown as "***", for logs and messages. */
std::string describe_postgres_url(std::string_view url);

}  // namespace morvane::site::postgres
