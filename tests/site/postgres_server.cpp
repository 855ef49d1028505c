#include "site/postgres_server.hpp"

#include "site/db/postgres_connection.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

namespace morvane::site::testing {
namespace fs = std::filesystem;
namespace {

constexpr const char* kClusterUser = "morvane";

std::expected<int, std::string> free_port() {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return std::unexpected("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool bound = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(probe);
  if (!bound) return std::unexpected("no free loopback port");
  return ntohs(address.sin_port);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::optional<fs::path> PostgresServer::binaries() {
  const fs::path root = "/usr/lib/postgresql";
  std::error_code error;
  int newest = -1;
  for (const auto& entry : fs::directory_iterator(root, error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    if (fs::exists(entry.path() / "bin" / "initdb")) newest = std::max(newest, std::stoi(name));
  }
  if (newest < 0) return std::nullopt;
  return root / std::to_string(newest) / "bin";
}

PostgresServer::PostgresServer(fs::path folder, fs::path bin, int port, bool as_postgres)
    : folder_(std::move(folder)), bin_(std::move(bin)), port_(port), as_postgres_(as_postgres) {}

PostgresServer::PostgresServer(PostgresServer&& other) noexcept
    : folder_(std::move(other.folder_)),
      bin_(std::move(other.bin_)),
      port_(other.port_),
      as_postgres_(other.as_postgres_),
      options_(std::move(other.options_)),
      databases_(other.databases_),
      owned_(std::exchange(other.owned_, false)) {}

std::expected<PostgresServer, std::string> PostgresServer::start(bool durable) {
  const auto bin = binaries();
  if (!bin) return std::unexpected("PostgreSQL's server is not installed (scripts/setup.sh installs Debian's postgresql)");
  const auto port = free_port();
  if (!port) return std::unexpected(port.error());
  std::string pattern = (fs::temp_directory_path() / "morvane-postgres-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected("mkdtemp failed");
  const bool as_postgres = ::geteuid() == 0;
  if (as_postgres) {
    const passwd* account = ::getpwnam("postgres");
    if (account == nullptr) return std::unexpected("running as root, but there is no postgres account to run the server as");
    if (::chown(pattern.c_str(), account->pw_uid, account->pw_gid) != 0) return std::unexpected("chown failed");
  }
  PostgresServer server(pattern, *bin, *port, as_postgres);
  if (auto made = server.run("initdb", {"-D", (server.folder_ / "data").string(), "-A", "trust", "-U", kClusterUser, "-E",
                                        "UTF8", "--locale=C", "--no-sync"});
      !made) {
    return std::unexpected(made.error());
  }
  server.options_ = "-p " + std::to_string(server.port_) + " -k " + server.folder_.string() +
                    " -c listen_addresses=127.0.0.1 -c max_connections=300";
  if (!durable) server.options_ += " -c fsync=off -c synchronous_commit=off -c full_page_writes=off";
  if (auto started = server.restart(); !started) return std::unexpected(started.error());
  return server;
}

PostgresServer::~PostgresServer() {
  if (!owned_) return;
  if (fs::exists(folder_ / "data" / "postmaster.pid")) (void)stop("immediate");
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

std::string PostgresServer::url(const std::string& database) const {
  return "postgres://" + std::string(kClusterUser) + "@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

std::string PostgresServer::socket_url(const std::string& database) const {
  std::string host;
  for (const char c : folder_.string()) host += c == '/' ? std::string("%2F") : std::string(1, c);
  return "postgres://" + std::string(kClusterUser) + "@" + host + ":" + std::to_string(port_) + "/" + database;
}

std::expected<std::string, std::string> PostgresServer::create_database() {
  databases_ += 1;
  const std::string name = "relay_" + std::to_string(::getpid()) + "_" + std::to_string(databases_);
  const auto deadline = postgres::Clock::now() + std::chrono::seconds(30);
  auto admin = postgres::Connection::open(url(), {}, deadline);
  if (!admin) return std::unexpected(admin.error().message);
  if (auto made = admin->run_simple(("CREATE DATABASE " + name).c_str(), deadline); !made) {
    return std::unexpected(made.error().message);
  }
  return url(name);
}

std::expected<void, std::string> PostgresServer::stop(const std::string& mode) {
  return run("pg_ctl", {"-D", (folder_ / "data").string(), "-m", mode, "-w", "-t", "30", "stop"});
}

std::expected<void, std::string> PostgresServer::restart() {
  return run("pg_ctl", {"-D", (folder_ / "data").string(), "-l", (folder_ / "server.log").string(), "-w", "-t", "30",
                        "-o", options_, "start"});
}

std::string PostgresServer::log() const { return read_file(folder_ / "server.log"); }

std::expected<void, std::string> PostgresServer::run(const std::string& tool, std::vector<std::string> arguments) const {
  std::vector<std::string> command;
  if (as_postgres_) command = {"/usr/sbin/runuser", "-u", "postgres", "--"};
  command.push_back((bin_ / tool).string());
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& part : command) argv.push_back(part.data());
  argv.push_back(nullptr);
  const fs::path output = folder_ / (tool + ".out");

  const pid_t child = ::fork();
  if (child < 0) return std::unexpected("fork failed");
  if (child == 0) {
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // pg_ctl bounds its own waits (-t 30); this bounds the rest.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return std::unexpected(tool + " did not finish within 90 s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return std::unexpected(tool + " failed: " + read_file(output) + "\n" + log());
}

}  // namespace morvane::site::testing
