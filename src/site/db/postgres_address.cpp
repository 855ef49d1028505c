/*
 * Turns the host names of a connection string into matching lists of names, addresses and ports.
 * resolve_hosts has libpq parse the string, looks the names up one after another against a single
 * shared deadline, and adds one entry per address found. Each lookup runs on a detached thread
 * that shares a Lookup with the waiting caller. An empty optional tells the caller to let libpq
 * use the string as it stands, which is different from a failure.
 */
#include "site/db/postgres_address.hpp"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace morvane::site::postgres {
namespace {

struct OptionsFree {
  void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};

// The buffer fits an IPv6 address, the larger of the two; the parsed bytes are not used, only
// whether parsing worked.
bool numeric_address(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// One lookup on a thread of its own, so that the caller can stop waiting at its deadline; a
// lookup left behind finishes by the resolver's own timeouts and frees what it holds.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done;
  // Set under the mutex together with the status and addresses, so a caller that sees it true sees
  // both results.
  bool finished = false;
  int status = 0;
  std::vector<std::string> addresses;
};

std::expected<std::vector<std::string>, Failure> look_up(const std::string& host, Deadline deadline) {
  // Shared ownership lets the thread write its result even after the caller has timed out and
  // returned; for the same reason the host is captured by copy.
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may return the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    std::vector<std::string> addresses;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
      char text[INET6_ADDRSTRLEN] = {};
      const void* address = entry->ai_family == AF_INET
                                ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr)
                                : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr);
      if ((entry->ai_family == AF_INET || entry->ai_family == AF_INET6) && inet_ntop(entry->ai_family, address, text, sizeof text)) {
        const std::string numeric = text;
        bool seen = false;
        for (const auto& known : addresses) seen = seen || known == numeric;
        // Keeps the resolver's order, which becomes the order in which addresses are tried.
        if (!seen) addresses.push_back(numeric);
      }
    }
    if (found != nullptr) ::freeaddrinfo(found);
    // Locked only after the slow lookup, so the caller can get the mutex and start its timed wait
    // meanwhile.
    std::lock_guard lock(lookup->mutex);
    lookup->status = status;
    lookup->addresses = std::move(addresses);
    lookup->finished = true;
    lookup->done.notify_all();
  }).detach();

  std::unique_lock lock(lookup->mutex);
  // The predicate covers an answer that came before the wait began as well as spurious wakeups.
  // Once the deadline has passed, the call returns without waiting.
  if (!lookup->done.wait_until(lock, deadline, [&] { return lookup->finished; })) {
    return std::unexpected(unreachable("no address for the database host \"" + host + "\" within the connect timeout"));
  }
  if (lookup->status != 0 || lookup->addresses.empty()) {
    return std::unexpected(unreachable("the database host \"" + host + "\" has no address (" +
                                       std::string(lookup->status != 0 ? gai_strerror(lookup->status) : "none") + ")"));
  }
  return lookup->addresses;
}

}  // namespace

// Empty parts are kept so that positions still match between lists: "a,,b" gives "a", "" and "b",
// and empty text gives one empty part.
std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return parts;
}

std::expected<std::optional<ResolvedHosts>, Failure> resolve_hosts(const std::string& url, Deadline deadline) {
  char* error = nullptr;
  const std::unique_ptr<PQconninfoOption, OptionsFree> options(PQconninfoParse(url.c_str(), &error));
  if (!options) {
    PQfreemem(error);
    return std::optional<ResolvedHosts>();  // libpq says what is wrong when it connects
  }
  std::string host, hostaddr, port;
  for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
    const std::string keyword = option->keyword;
    const std::string value = option->val == nullptr ? "" : option->val;
    if (keyword == "host") host = value;
    if (keyword == "hostaddr") hostaddr = value;
    if (keyword == "port") port = value;
  }
  if (host.empty() || !hostaddr.empty()) return std::optional<ResolvedHosts>();
  const std::vector<std::string> hosts = split_list(host);
  const std::vector<std::string> ports = split_list(port);
  // Hosts "a,b" with ports "1,2" pair up by position, while a single port serves every host. An
  // unset port splits into one empty part, so the entries carry an empty port.
  const bool port_each = ports.size() == hosts.size() && hosts.size() > 1;

  ResolvedHosts resolved;
  bool looked_up = false;  // any entry added yet
  auto add = [&](const std::string& name, const std::string& address, const std::string& entry_port) {
    // The three lists grow in step, so the same position in each describes one target: "db" with
    // two addresses on port 1 gives host "db,db" and port "1,1". A flag is used because an entry's
    // strings may themselves be empty.
    if (looked_up) {
      resolved.host += ',';
      resolved.hostaddr += ',';
      resolved.port += ',';
    }
    resolved.host += name;
    resolved.hostaddr += address;
    resolved.port += entry_port;
    looked_up = true;
  };
  bool any_name = false;
  std::optional<Failure> failed;
  for (std::size_t index = 0; index < hosts.size(); ++index) {
    const std::string& name = hosts[index];
    const std::string entry_port = port_each ? ports[index] : (ports.size() == 1 ? ports[0] : "");
    // A socket folder, an abstract socket or a numeric address needs no lookup.
    if (name.empty() || name.front() == '/' || name.front() == '@' || numeric_address(name)) {
      add(name, "", entry_port);
      continue;
    }
    // A name without an address is left out, as libpq goes on to the next host too.
    auto addresses = look_up(name, deadline);
    // Set before the result is checked, so that failed lookups are not mistaken for having had no
    // names.
    any_name = true;
    if (!addresses) {
      if (!failed) failed = addresses.error();
      continue;
    }
    for (const auto& address : *addresses) add(name, address, entry_port);
  }
  if (!any_name) return std::optional<ResolvedHosts>();
  // Nothing was added although a name was tried, so at least one lookup failed and `failed` holds
  // the first error. If any entry was added, failures of other names are not reported.
  if (!looked_up) return std::unexpected(*failed);
  return std::optional<ResolvedHosts>(std::move(resolved));
}

}  // namespace morvane::site::postgres
