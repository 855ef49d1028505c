#pragma once
// The built morvane-site run as a process of the test's own, and plain HTTP/1.1 calls to it:
// for the tests that stop its PostgreSQL server under load and look only at what clients see.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morvane::site::testing {

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

/** One request on a connection of its own ("Connection: close"); every wait bounded by `timeout`. */
std::expected<HttpReply, std::string> http_call(int port, const std::string& method, const std::string& path,
                                                const std::vector<std::pair<std::string, std::string>>& headers,
                                                const std::string& body,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(15));

class SiteProcess {
 public:
  /**
   * Starts `program --config FILE` (FILE holding `settings_json`) with the database and the
   * relay on a free loopback port, and waits for its "ready" line.
   */
  static std::expected<std::unique_ptr<SiteProcess>, std::string> start(const std::string& program, const std::string& folder,
                                                                        const std::string& database,
                                                                        const std::string& settings_json);
  SiteProcess(const SiteProcess&) = delete;
  SiteProcess& operator=(const SiteProcess&) = delete;
  ~SiteProcess();

  int relay_port() const { return port_; }
  /** Whether the process is still running (it has not crashed). */
  bool running();
  /** SIGTERM, then its exit status (SIGKILL after 10 s). */
  int stop();
  std::string output();

 private:
  SiteProcess() = default;
  void read_output(int fd);

  pid_t pid_ = -1;
  int port_ = 0;
  int exit_status_ = -1;
  std::mutex mutex_;
  std::string output_;
  std::thread reader_;
};

}  // namespace morvane::site::testing
