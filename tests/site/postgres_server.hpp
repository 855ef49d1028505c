#pragma once
// A PostgreSQL server of the tests' own: Debian's server binaries, a cluster made by initdb in
// a temporary folder, listening on a free loopback port and a socket in that folder. The server
// refuses to run as root, so as root (CI) it runs as Debian's "postgres" account.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace morvane::site::testing {

class PostgresServer {
 public:
  /** The folder of initdb and pg_ctl, or nullopt when Debian's server is not installed. */
  static std::optional<std::filesystem::path> binaries();

  /** initdb and start; `durable` keeps fsync on (for tests that stop and restart the server). */
  static std::expected<PostgresServer, std::string> start(bool durable = false);

  PostgresServer(PostgresServer&&) noexcept;
  PostgresServer& operator=(PostgresServer&&) = delete;
  PostgresServer(const PostgresServer&) = delete;
  ~PostgresServer();

  int port() const { return port_; }
  std::string url(const std::string& database = "postgres") const;
  /** The same server through its Unix socket (the folder, percent-encoded, as the host). */
  std::string socket_url(const std::string& database = "postgres") const;
  /** A new empty database; its URL. */
  std::expected<std::string, std::string> create_database();

  /** pg_ctl stop with this mode ("fast": sessions cut, clean shutdown; "immediate": no shutdown at all). */
  std::expected<void, std::string> stop(const std::string& mode = "fast");
  std::expected<void, std::string> restart();
  std::string log() const;

 private:
  PostgresServer(std::filesystem::path folder, std::filesystem::path bin, int port, bool as_postgres);
  std::expected<void, std::string> run(const std::string& tool, std::vector<std::string> arguments) const;

  std::filesystem::path folder_;
  std::filesystem::path bin_;
  int port_ = 0;
  bool as_postgres_ = false;
  std::string options_;
  int databases_ = 0;
  bool owned_ = true;
};

}  // namespace morvane::site::testing
