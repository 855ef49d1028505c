#pragma once
// Host names of a PostgreSQL address looked up before libpq connects, within the connection's
// deadline: libpq resolves names with a blocking call that only the system resolver's own
// timeouts end. The names stay (TLS checks them); libpq is given the addresses beside them.
#include "site/db/postgres_connection.hpp"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace morvane::site::postgres {

/** libpq's "host", "hostaddr" and "port" lists, one entry per address to try, in order. */
struct ResolvedHosts {
  std::string host;
  std::string hostaddr;
  std::string port;
};

/**
 * The addresses of the address's host names, or nullopt when there is nothing to look up
 * (sockets, numeric addresses, or "hostaddr" given already). Fails as unavailable when a name
 * has no address or no answer came by `deadline`.
 */
std::expected<std::optional<ResolvedHosts>, Failure> resolve_hosts(const std::string& url, Deadline deadline);

/** Splits a libpq list on commas (a list of one for text without any). */
std::vector<std::string> split_list(const std::string& text);

}  // namespace morvane::site::postgres
